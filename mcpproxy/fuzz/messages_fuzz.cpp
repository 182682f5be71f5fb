// libFuzzer entry for what the agent reads from its host and from its
// daemons: any bytes, as a host line or as a daemon's answer, must decode or
// be refused with a reason, never crash; a text content the merged answer
// embeds must leave that answer one JSON value, holding the content's own
// value; a tool list taken in gives a merged list that is JSON and asks for
// `nas` everywhere; a log form of a JSON text is JSON again.
#include "mcpproxy/messages.h"
#include "mcpproxy/toollist.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The one JSON value `text` holds, read as the daemon and the agent read a
// peer's text; discarded when it holds none.
mcp::Json Read(std::string_view text) {
  mcp::Json v;
  if (mcp::jsonrpc::ReadValue(text, &v) != mcp::jsonrpc::ValueDefect::kNone) {
    return mcp::Json(mcp::Json::value_t::discarded);
  }
  return v;
}

// What the host reads in the merged answer: its own parser, which has no
// depth limit of ours (wrapping a value nests it one level deeper).
mcp::Json HostRead(const std::string& text) { return mcp::Json::parse(text, nullptr, /*allow_exceptions=*/false); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const mcp::Json value = Read(text);

  std::string why;
  auto req = mcpproxy::DecodeRequest(text, &why);
  Check(req.has_value() != !why.empty());
  if (req) Check(req->id.is_number_integer() || req->id.is_string());
  why.clear();
  auto res = mcpproxy::DecodeResponse(text, &why);
  Check(res.has_value() != !why.empty());
  (void)mcpproxy::IsAnswerTo(text, mcp::Json(1));

  // Compacted, the text is the same value and nothing but it.
  auto compact = mcpproxy::CompactJSON(text);
  // A byte order mark is skipped by the reader but is no part of a JSON text.
  const bool json_text = !value.is_discarded() && !text.starts_with("\xEF\xBB\xBF");
  Check(compact.has_value() == json_text);
  if (compact) {
    mcp::Json wrapped = HostRead("[" + *compact + "]");
    Check(wrapped.is_array() && wrapped.size() == 1 && wrapped[0] == value);
  }

  // A daemon's one text content, and the same twice, merged into the answer.
  mcpproxy::Result one;
  one.content.push_back(mcpproxy::Content{std::nullopt, "text", std::string(text)});
  mcpproxy::Result two = one;
  two.content.push_back(two.content[0]);
  std::map<std::string, mcpproxy::Result> outcomes{{"a", one}, {"b", two}};
  mcp::Json merged = HostRead(mcpproxy::MergeResults(outcomes));
  Check(merged.is_object() && merged.size() == 2 && merged["b"].is_array() && merged["b"].size() == 2);
  if (compact) {
    Check(merged["a"] == value && merged["b"][1] == value);
  } else {
    Check(merged["a"].is_object() && merged["a"]["type"] == "text" && merged["a"]["text"].is_string());
  }

  why.clear();
  auto tools = mcpproxy::DecodeToolsList(text, &why);
  Check(tools.has_value() != !why.empty());
  if (tools) {
    mcpproxy::ToolTable table;
    for (auto& t : tools->tools) table.Add(std::move(t));
    mcp::Json list = HostRead(table.Encode());
    Check(list.is_array() && list.size() == table.size() + 1);
    for (auto& t : list) {
      const auto& required = t["inputSchema"]["required"];  // null for the agent's own tool
      Check(t["inputSchema"]["properties"].contains("nas"));
      if (t["name"] == mcpproxy::kListManagedNas) continue;
      Check(std::find(required.begin(), required.end(), "nas") != required.end());
    }
  }

  std::string redacted = mcpproxy::RedactForLog(text);
  if (!value.is_discarded()) Check(!Read(redacted).is_discarded());
  return 0;
}
