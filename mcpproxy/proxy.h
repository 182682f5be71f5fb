// The agent's proxy: it connects to every daemon of its configuration home
// (one folder each, in name order) and serves MCP to its host over standard
// input and output, one JSON-RPC message per line, one message at a time.
//
//   tools/list          the merged tool list (toollist.h), cached until any
//                       daemon sends a notification
//   tools/call          list_managed_nas is answered here; any other tool is
//                       posted at once to every NAS its `nas` argument names
//                       (every daemon without one) and the outcomes merged
//   notifications/initialized  posted to every daemon, nothing answered
//   any notification (no id)   the same: a notification is never answered
//   anything else       posted to every daemon; the default NAS's answer is
//                       written when it answered, else another's
//
// Daemons' notifications are written to the host as they come. Every line
// written (answers, notifications) is whole: one lock covers it and its
// line feed. Every post has a time-out, so a hung daemon costs one message
// at most that long and shows up as that daemon's error.
#pragma once

#include "mcpproxy/client.h"
#include "mcpproxy/context.h"
#include "mcpproxy/messages.h"
#include "pkg/log/log.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mcpproxy {

struct ProxyOptions {
  std::string version;  // the agent's build version (X-Tessel-Version, clientInfo)
  std::string home;     // configuration home; "" = the working directory
  int in_fd = 0;        // the host's messages
  int out_fd = 1;       // the agent's answers and relayed notifications
  std::chrono::milliseconds post_timeout{120000};
  std::chrono::milliseconds reconnect_delay{1000};
  // Also told, one text each, why a folder of the home serves nothing (its
  // files are unreadable or invalid, its daemon refuses the session) and of
  // an unexpected failure; the agent writes them to standard error, which
  // its host shows, where the log file goes unseen. May be empty.
  std::function<void(const std::string&)> report;
};

class McpProxy {
 public:
  explicit McpProxy(ProxyOptions options);
  ~McpProxy();  // ends every daemon's event stream
  McpProxy(const McpProxy&) = delete;
  McpProxy& operator=(const McpProxy&) = delete;

  // Scans the home, starts a client per usable folder (a later folder with
  // the same alias replaces an earlier one), then serves. Returns the error
  // text: the home cannot be listed, "no valid configurations found", or
  // what ServeStdio returned. An unexpected failure is logged, reported on
  // the output as a connection error naming the last folder, and returned
  // as that connection error.
  std::optional<std::string> Run(const ContextPtr& ctx);

  // Serves until the input ends (no error) or Shutdown / the context of Run
  // cancels serving ("context canceled").
  std::optional<std::string> ServeStdio();

  // Cancels serving; does nothing before serving has started.
  void Shutdown(const ContextPtr& ctx);

 private:
  // Serves one host line; returns the length of the answer written (0: none).
  size_t HandleLine(const std::string& line);
  struct Outcome {
    std::string out;
    std::optional<std::string> error;
  };
  Outcome Dispatch(const std::string& line, const MpcRequest& req);
  Outcome CallTool(const std::string& line, const MpcRequest& req);
  Result CallOne(const std::string& alias, const std::string& line);
  std::string Broadcast(const std::string& line, const Json& id);
  void PostAll(const std::string& line);
  // The cached tool list, collected first when none is cached.
  std::shared_ptr<const std::string> GetListChangedResponse();
  void Relay(const mcp::jsonrpc::Message& m);
  void WriteLine(std::string_view text);
  void Report(const std::string& text) const;

  const tlog::Entry log_;
  const ProxyOptions opts_;

  std::mutex ctx_mu_;
  ContextPtr ctx_;        // given to Run
  ContextPtr serve_ctx_;  // made by ServeStdio

  std::string default_nas_;
  std::mutex out_mu_;

  std::mutex cache_mu_;
  std::shared_ptr<const std::string> tools_cache_;
  uint64_t cache_generation_ = 0;  // bumped by every notification

  // Last member: destroyed first, so no event stream outlives the rest.
  std::map<std::string, std::unique_ptr<McpClient>> clients_;
};

}  // namespace mcpproxy
