#include "cmd/tessel/host.h"

int main(int argc, char** argv) {
  host::BlockStopSignals();
  return host::Main(argc, argv);
}
