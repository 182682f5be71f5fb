// libFuzzer entry for the JSON-RPC parser: parsing any bytes must neither
// crash nor leak, every element must come out as a message or an error
// reply, batches stay within their cap, and what we encode must parse back.
#include "mcp/jsonrpc.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  mcp::jsonrpc::ParseResult r = mcp::jsonrpc::Parse(body);
  if (r.items.empty()) std::abort();
  if (r.batch && r.items.size() > mcp::jsonrpc::kMaxBatch) std::abort();
  // No JSON text holds a NUL byte, wherever it stands.
  if (body.find('\0') != std::string_view::npos && !r.Unusable()) std::abort();
  for (const auto& item : r.items) {
    if (item.message.has_value() == item.reply.has_value()) std::abort();
    const mcp::jsonrpc::Message& m = item.message ? *item.message : *item.reply;
    auto again = mcp::jsonrpc::Parse(mcp::jsonrpc::Encode(m));
    if (again.batch || again.items.size() != 1 || !again.items[0].message) std::abort();
  }
  return 0;
}
