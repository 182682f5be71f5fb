// An MCP client over streamable HTTP, as the desktop agent needs it: the
// initialize handshake, the session id, posting raw messages inside the
// session, and a long-lived event stream for server notifications.
//
// Blocking (libcurl underneath): call from plain threads, never from an I/O
// thread.
#pragma once

#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"
#include "pkg/httpclient/httpclient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mcp {

struct ClientOptions {
  std::string url;  // the MCP endpoint, e.g. "https://host:8443/proxy"
  httpclient::TlsOptions tls;
  Implementation client_info;
  std::string protocol_version = std::string(kVersion20250326);
  std::chrono::milliseconds timeout{30000};  // per POST; 0 = none
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds reconnect_delay{1000};
  // Between event stream requests that the server refused (401, 403).
  std::chrono::milliseconds refused_delay{60000};
};

// Reads server-sent events from a byte stream fed in arbitrary chunks.
class SSEReader {
 public:
  // Calls fn(event name, data) for each complete event; the name is
  // "message" when the event names none.
  void Feed(std::string_view chunk, const std::function<void(const std::string&, const std::string&)>& fn);

 private:
  std::string buf_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

class Client {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using MessageFunc = std::function<void(const jsonrpc::Message&)>;
  // Told the id of a session the server no longer knows; answers whether a
  // session other than that one is current afterwards.
  using LostFunc = std::function<bool(const std::string& stale)>;

  explicit Client(ClientOptions options);
  ~Client();  // StopListening()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `initialize` (without a session id), keeps the session id the
  // reply names, and sends "notifications/initialized". Called again, it
  // opens a new session that replaces the current one once it is open.
  // Returns the error text on failure.
  std::optional<std::string> Initialize(InitializeResult* result = nullptr);

  // The session id ("" before Initialize set one).
  std::string SessionId() const;

  // Posts one raw JSON-RPC text inside the session (Content-Type and
  // Mcp-Session-Id set; `extra` added). The status is not examined.
  httpclient::Result Post(const std::string& body, const Headers& extra = {}) const;

  // Keeps a GET event stream open on a thread of its own and hands every
  // server message to `on_message` (from that thread). Server pings are
  // answered. A stream that ends or cannot be opened is retried after
  // reconnect_delay; a 405 ends listening for good. A 404 (the server no
  // longer knows the session) goes to `on_lost`, which may open a new
  // session; while it cannot, the retries slow down to one a minute. A
  // refused credential (401, 403), also in answer to a ping on an open
  // stream, ends the stream and is asked again after refused_delay.
  // REQUIRES: Initialize succeeded; not already listening.
  void StartListening(MessageFunc on_message, LostFunc on_lost = nullptr);
  // Ends the stream and joins its thread. Idempotent.
  void StopListening();

 private:
  httpclient::Request MakeRequest(std::string method) const;
  // The POST request of Post.
  httpclient::Request PostRequest(const std::string& body, const Headers& extra = {}) const;
  void Listen(const MessageFunc& on_message, const LostFunc& on_lost);

  const ClientOptions opts_;
  mutable std::mutex mu_;
  std::string session_id_;
  std::atomic<int64_t> next_id_{1};

  std::atomic<bool> stop_{false};
  std::condition_variable stop_cv_;
  std::thread listener_;
};

}  // namespace mcp
