#include "cmd/tessel/host.h"
#include "pkg/runtime/runtime.h"

int main(int argc, char** argv) {
  host::BlockStopSignals();
  // Large answers' blocks go back to the system once freed.
  rt::MapLargeBlocks();
  return host::Main(argc, argv);
}
