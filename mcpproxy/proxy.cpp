#include "mcpproxy/proxy.h"

#include "mcpproxy/toollist.h"
#include "pkg/runtime/runtime.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace mcpproxy {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 4096;
// How often the reader looks at the serving context while the host is quiet.
constexpr int kReadPollMs = 200;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Threads for fan-outs, kept between them: starting a thread per daemon
// and per message cost more than the exchanges themselves (a stack mapped
// and unmapped each time). The pool grows to the widest fan-out in flight,
// so a fan-out never waits for a thread. Up to kKeptThreads of them stay for
// the next; the others end with their job, or one call that names a NAS
// thousands of times would leave as many threads behind for the rest of the
// run.
class FanOutPool {
 public:
  static constexpr size_t kKeptThreads = 32;

  // Runs fn(0..n-1) each on a pool thread and waits for all of them.
  void Run(size_t n, const std::function<void(size_t)>& fn) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    size_t left = n;
    {
      std::lock_guard lk(mu_);
      // Threads first: when one cannot be started, nothing queued refers to
      // this frame yet.
      while (idle_ < queue_.size() + n) {
        std::thread([this] { Work(); }).detach();
        ++idle_;
      }
      for (size_t i = 0; i < n; ++i) {
        queue_.push_back([&, i] {
          fn(i);
          std::lock_guard dl(done_mu);
          if (--left == 0) done_cv.notify_one();
        });
      }
    }
    cv_.notify_all();
    std::unique_lock dl(done_mu);
    done_cv.wait(dl, [&] { return left == 0; });
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !queue_.empty(); });
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lk.unlock();
      job();  // an exception ends the program, as on a thread of its own
      job = nullptr;
      lk.lock();
      if (idle_ >= kKeptThreads) return;
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for a job, or about to take one
};

// Runs fn(0..n-1) in parallel and waits for all of them.
void RunParallel(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 1) return fn(0);  // nothing to wait for beside it
  // Never destroyed: its threads wait for work until the process ends.
  static FanOutPool* pool = new FanOutPool();
  pool->Run(n, fn);
}

}  // namespace

McpProxy::McpProxy(ProxyOptions options)
    : log_(tlog::With("module", "mcpproxy")), opts_(std::move(options)) {}

McpProxy::~McpProxy() { clients_.clear(); }

std::optional<std::string> McpProxy::Run(const ContextPtr& ctx) {
  std::string last;
  try {
    const fs::path home = opts_.home.empty() ? fs::current_path() : fs::path(opts_.home);
    last = home.string();
    log_.Infof("Starting from configuration home: {}", home.string());
    {
      std::lock_guard lk(ctx_mu_);
      ctx_ = ctx;
    }
    std::error_code ec;
    std::vector<std::string> folders;
    fs::directory_iterator it(home, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec)) folders.push_back(it->path().filename().string());
    }
    if (ec) {
      std::string err = "open " + home.string() + ": " + ec.message();
      log_.Errorf("Failed to read configuration home directory: {}", err);
      return err;
    }
    std::sort(folders.begin(), folders.end());

    ClientOptions co;
    co.version = opts_.version;
    co.timeout = opts_.post_timeout;
    co.reconnect_delay = opts_.reconnect_delay;
    for (const auto& name : folders) {
      last = (home / name).string();
      std::string why;
      std::unique_ptr<McpClient> c = McpClient::New(last, co, &why);
      if (!c) {
        if (!why.empty()) Report("Skipping " + last + ": " + why);
        continue;
      }
      if (auto err = c->Start(ctx)) {
        log_.With("error", *err).Errorf("Failed to start client {}", c->GetName());
        Report("Failed to start client " + c->GetName() + " (" + last + "): " + *err);
        continue;
      }
      c->OnNotification([this](const mcp::jsonrpc::Message& m) { Relay(m); });
      log_.Infof("Loaded client: {}", c->String());
      const std::string alias = c->GetName();
      clients_[alias] = std::move(c);
    }
    if (clients_.empty()) return std::string("no valid configurations found");
    return ServeStdio();
  } catch (const std::exception& e) {
    log_.Errorf("Recovered from panic: {}", e.what());
    Report(std::string("Recovered from panic: ") + e.what());
    const std::string error = "Connection error: Please check you configuration " + last;
    const std::string line = error + "\n";
    std::lock_guard lk(out_mu_);
    (void)!::write(opts_.out_fd, line.data(), line.size());
    // A start that ends here failed: the caller must not take it for success.
    return error;
  }
}

void McpProxy::Report(const std::string& text) const {
  if (opts_.report) opts_.report(text);
}

void McpProxy::Shutdown(const ContextPtr&) {
  ContextPtr c;
  {
    std::lock_guard lk(ctx_mu_);
    c = serve_ctx_;
  }
  if (c) c->Cancel();
}

std::optional<std::string> McpProxy::ServeStdio() {
  ContextPtr serving;
  {
    std::lock_guard lk(ctx_mu_);
    serving = ctx_ ? ctx_->Child() : Context::Background();
    serve_ctx_ = serving;
  }
  default_nas_ = clients_.empty() ? std::string() : clients_.begin()->first;
  log_.Infof("default client: {}", default_nas_);

  // Lines go from the reader to the loop one at a time, as read.
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool done = false;  // the reader stopped
    std::optional<std::string> error;  // why, when not the end of input
    bool stop = false;  // the loop has finished
  };
  auto pipe = std::make_shared<Pipe>();
  serving->OnCancel([pipe] {
    std::lock_guard lk(pipe->mu);
    pipe->cv.notify_all();
  });

  std::thread reader([this, pipe, serving] {
    std::string buf;
    char chunk[kReadBuffer];
    auto finish = [&](std::optional<std::string> err) {
      std::lock_guard lk(pipe->mu);
      pipe->done = true;
      pipe->error = std::move(err);
      pipe->cv.notify_all();
    };
    while (true) {
      {
        std::lock_guard lk(pipe->mu);
        if (pipe->stop) return;
      }
      if (serving->Cancelled()) return finish(std::nullopt);
      pollfd pfd{opts_.in_fd, POLLIN, 0};
      int pr = ::poll(&pfd, 1, kReadPollMs);
      if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
      if (pr < 0) return finish(std::string("poll: ") + std::strerror(errno));
      ssize_t n = ::read(opts_.in_fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return finish(std::string("read: ") + std::strerror(errno));
      if (n == 0) return finish(std::nullopt);  // end of input; a last line without "\n" is dropped
      // The bytes held from earlier reads hold no line feed: only the new
      // ones are searched, or a long line would be searched anew at every
      // read.
      size_t from = buf.size();
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; start = from = nl + 1) {
        std::unique_lock lk(pipe->mu);
        pipe->cv.wait(lk, [&] { return pipe->lines.empty() || pipe->stop || serving->Cancelled(); });
        if (pipe->stop) return;
        pipe->lines.push_back(buf.substr(start, nl + 1 - start));
        pipe->cv.notify_all();
      }
      buf.erase(0, start);
      // The room a long line took is not needed for the next ones.
      if (buf.capacity() >= rt::kTrimAfterBytes && buf.size() < kReadBuffer) buf.shrink_to_fit();
    }
  });

  std::optional<std::string> result;
  while (true) {
    std::unique_lock lk(pipe->mu);
    pipe->cv.wait(lk, [&] { return serving->Cancelled() || !pipe->lines.empty() || pipe->done; });
    if (serving->Cancelled()) {
      result = kCanceled;
      break;
    }
    if (!pipe->lines.empty()) {
      std::string line = std::move(pipe->lines.front());
      pipe->lines.pop_front();
      pipe->cv.notify_all();
      lk.unlock();
      const size_t written = HandleLine(line);
      // A long host line or answer leaves the memory that held it and what
      // built it (the daemons' bodies, their parsed texts, the merged text)
      // in the arenas of the threads that touched it: handed back here.
      if (line.size() >= rt::kTrimAfterBytes || written >= rt::kTrimAfterBytes) {
        std::string().swap(line);
        rt::TrimFreedMemorySoon();
      }
      continue;
    }
    if (pipe->error) log_.Errorf("[stderr] {}", *pipe->error);
    break;
  }
  {
    std::lock_guard lk(pipe->mu);
    pipe->stop = true;
    pipe->cv.notify_all();
  }
  reader.join();
  return result;
}

size_t McpProxy::HandleLine(const std::string& line) {
  if (tlog::Enabled(tlog::Level::Debug)) log_.Debug("[Request] " + RedactForLog(Trim(line)));
  std::string why;
  std::optional<MpcRequest> req = DecodeRequest(line, &why);
  if (!req) {
    log_.Errorf("error unmarshalling JSON-RPC request: {}", why);
    return 0;
  }
  Outcome o;
  try {
    o = Dispatch(line, *req);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  if (o.error) {
    log_.Errorf("Error processing request: {}", *o.error);
    if (!req->notification) WriteLine(InternalErrorLine(req->id));
    return 0;
  }
  std::string_view out = Trim(o.out);
  if (!out.empty()) WriteLine(out);
  return out.size();
}

McpProxy::Outcome McpProxy::Dispatch(const std::string& line, const MpcRequest& req) {
  const std::string& m = req.method;
  // A notification gets no answer, whatever its method: one written with
  // the id 0 that stands in for the missing id would reach the host as a
  // second answer to its own request 0 (often its initialize). It is passed
  // on to the daemons, which answer none either.
  if (req.notification) {
    if (m != "notifications/initialized") log_.Warn("unhandled method: " + m);
    PostAll(line);
    return {};
  }
  if (m == "tools/list") return {ToolsListAnswer(req.id, *GetListChangedResponse()), std::nullopt};
  if (m == "tools/call") {
    if (req.params.is_object()) {
      auto name = req.params.find("name");
      if (name != req.params.end() && name->is_string() && name->get<std::string>() == kListManagedNas) {
        std::vector<NAS> list;
        for (const auto& [alias, c] : clients_) list.push_back(NAS{alias, c->GetHost()});
        return {ListManagedNasAnswer(req.id, list), std::nullopt};
      }
    }
    return CallTool(line, req);
  }
  if (m == "notifications/initialized") {
    PostAll(line);
    return {};
  }
  if (m != "initialize" && m != "prompts/list" && m != "resources/list") log_.Warn("unhandled method: " + m);
  return {Broadcast(line, req.id), std::nullopt};
}

McpProxy::Outcome McpProxy::CallTool(const std::string& line, const MpcRequest& req) {
  if (!req.params.is_object()) return {"", std::string("params of tools/call is not a JSON object")};
  std::vector<std::string> targets;
  auto args = req.params.find("arguments");
  if (args != req.params.end() && args->is_object()) {
    auto nas = args->find("nas");
    if (nas != args->end() && nas->is_array()) {
      for (const auto& item : *nas) {
        if (!item.is_string()) return {"", std::string("an item of the nas argument is not a string")};
        targets.push_back(item.get<std::string>());
      }
    }
  }
  if (targets.empty()) {
    log_.Debug("no nas found in arguments, using all clients");
    for (const auto& [alias, _] : clients_) targets.push_back(alias);
  }

  std::mutex mu;
  std::map<std::string, Result> outcomes;
  RunParallel(targets.size(), [&](size_t i) {
    Result r = CallOne(targets[i], line);
    std::lock_guard lk(mu);
    outcomes[targets[i]] = std::move(r);
  });
  return {TextAnswer(req.id, MergeResults(outcomes)), std::nullopt};
}

Result McpProxy::CallOne(const std::string& alias, const std::string& line) {
  log_.Debugf("calling {}", alias);
  Result r;
  auto it = clients_.find(alias);
  if (it == clients_.end()) {
    r.error = "client " + alias + " not found";
    return r;
  }
  httpclient::Result res = it->second->Post(line);
  if (!res.ok()) {
    log_.Warnf("error making request to {}: {}", alias, res.error->message);
    r.error = "error making request: " + res.error->message;
    return r;
  }
  std::string why;
  auto decoded = DecodeResponse(res.response->body, &why);
  if (!decoded) {
    r.error = "error unmarshalling response: " + why;
    // A refusal (401: the credential was deleted) has no JSON-RPC body: its
    // status tells what happened.
    const int status = res.response->status;
    if (status / 100 != 2) *r.error += " (HTTP status " + std::to_string(status) + ")";
  } else if (decoded->error_code != 0) {
    r.error = "error code=" + std::to_string(decoded->error_code) + ", error message: " + decoded->error_message;
  } else {
    r.content = std::move(decoded->content);
  }
  return r;
}

std::string McpProxy::Broadcast(const std::string& line, const Json& id) {
  log_.Infof("[request] {}", RedactForLog(Trim(line)));
  std::vector<McpClient*> clients;
  for (const auto& [_, c] : clients_) clients.push_back(c.get());
  std::vector<std::optional<std::string>> answers(clients.size());
  // In parallel, so that a hung daemon costs one time-out, not one each.
  RunParallel(clients.size(), [&](size_t i) {
    httpclient::Result res = clients[i]->Post(line);
    if (!res.ok()) {
      log_.Warnf("error making request to {}: {}", clients[i]->GetName(), res.error->message);
      return;
    }
    // The host is written answers to its requests only: a refusal's body (a
    // deleted credential, a blacklisted address) counts as no answer, so
    // that another daemon's answer reaches the host. An empty one (the
    // answer to a notification) stays the nothing it is.
    if (!Trim(res.response->body).empty() && !IsAnswerTo(res.response->body, id)) {
      log_.Warnf("error making request to {}: HTTP status {}, no JSON-RPC answer", clients[i]->GetName(),
                 res.response->status);
      return;
    }
    answers[i] = std::move(res.response->body);
  });
  std::optional<std::string> kept;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!answers[i]) continue;
    if (clients[i]->GetName() == default_nas_ || !kept) kept = answers[i];
    if (clients[i]->GetName() == default_nas_) break;
  }
  if (!kept) return {};
  log_.Infof("[response] {}", Trim(*kept).empty() ? std::string() : RedactForLog(Trim(*kept)));
  return *kept;
}

void McpProxy::PostAll(const std::string& line) {
  std::vector<McpClient*> clients;
  for (const auto& [_, c] : clients_) clients.push_back(c.get());
  RunParallel(clients.size(), [&](size_t i) {
    httpclient::Result res = clients[i]->Post(line);
    if (!res.ok()) log_.Warnf("error making request to {}: {}", clients[i]->GetName(), res.error->message);
  });
}

std::shared_ptr<const std::string> McpProxy::GetListChangedResponse() {
  uint64_t generation;
  {
    std::lock_guard lk(cache_mu_);
    if (tools_cache_) return tools_cache_;
    generation = cache_generation_;
  }
  std::vector<McpClient*> clients;
  for (const auto& [_, c] : clients_) clients.push_back(c.get());
  std::mutex mu;
  ToolTable table;
  bool complete = true;
  const std::string request = ToolsListRequest();
  RunParallel(clients.size(), [&](size_t i) {
    const std::string& alias = clients[i]->GetName();
    httpclient::Result res = clients[i]->Post(request);
    if (!res.ok()) {
      log_.Warnf("error making request to client {}: {}", alias, res.error->message);
      std::lock_guard lk(mu);
      complete = false;
      return;
    }
    std::string why;
    auto decoded = DecodeToolsList(res.response->body, &why);
    std::lock_guard lk(mu);
    if (!decoded) {
      log_.With("error", why).Warnf("error unmarshalling tools list response from client {}: {}", alias,
                                    RedactForLog(res.response->body));
      complete = false;
      return;
    }
    if (decoded->is_error) {
      log_.Warnf("tools list request to client {} failed: {}", alias, RedactForLog(res.response->body));
      complete = false;
    }
    for (auto& tool : decoded->tools) {
      log_.Debugf("Tool from client {}: {}", alias, tool.value("name", ""));
      table.Add(std::move(tool));
    }
  });
  log_.Debugf("Total tools collected: {}, {}", table.size(), table.Names());
  auto list = std::make_shared<const std::string>(table.Encode());
  // A list that misses a daemon, or that a notification overtook, is used
  // once and collected again next time.
  if (complete) {
    std::lock_guard lk(cache_mu_);
    if (cache_generation_ == generation) tools_cache_ = list;
  }
  return list;
}

void McpProxy::Relay(const mcp::jsonrpc::Message& m) {
  if (!m.IsNotification()) return;
  {
    std::lock_guard lk(cache_mu_);
    tools_cache_.reset();
    ++cache_generation_;
  }
  const std::string line = NotificationLine(m.method, m.params);
  WriteLine(line);
  if (tlog::Enabled(tlog::Level::Debug)) log_.Debugf("Received notification: {}: {}", m.method, RedactForLog(line));
}

void McpProxy::WriteLine(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  std::lock_guard lk(out_mu_);
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(opts_.out_fd, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The host may share a standard output in non-blocking mode: wait for
      // room as a blocking write would, rather than drop or cut the line.
      pollfd p{opts_.out_fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) {
      log_.Errorf("Error writing response: {}", std::strerror(errno));
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace mcpproxy
