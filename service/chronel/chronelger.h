// The event logger: records what an operator should see (start and stop,
// credential and settings changes, tool calls, refusals, blacklisting).
//
// Each event is written as one info line of the process log, stored in the
// event-log database, and - when it carries a message id - handed to the NAS
// notification centre through its notify tool, which fills the unfilled
// format itself ("[%s] " + format, "Corvel", values...).
//
// Loggers are cheap and made per use (one per request, per gRPC event, per
// start or stop event); a logger is never shared between threads. With()
// changes the logger it is called on, so later events through it keep the
// values.
//
//   chronel::New("system", "system")->Infof("%s started (Version: %s Date: %s)", "Halcyon", v, d);
//   chronel::FromHttpContext("settings", "system", c)->With(chronel::MessageID{100}).Info("Settings updated");
#pragma once

#include "pkg/encoding/printf.h"
#include "service/chronel/repo.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace web {
class Context;
}

namespace chronel {

// NAS notification message ids.
inline constexpr int64_t kMsgCredentialCreated = 1;
inline constexpr int64_t kMsgCredentialUpdated = 2;
inline constexpr int64_t kMsgCredentialDeleted = 3;
inline constexpr int64_t kMsgSettingsUpdated = 100;
inline constexpr int64_t kMsgServerCertificateUpdated = 101;
inline constexpr int64_t kMsgAddressBlacklisted = 200;
inline constexpr int64_t kMsgToolRefused = 201;

// Values that With() understands; any other value is ignored.
struct User {  // the acting user and the client address of the request
  std::string Name;
  std::string Origin;
};
struct MessageID {  // notification message id (0 = none)
  int64_t id = 0;
};
struct MessageFormatedID {  // message id, and the text is a format the NAS fills
  int64_t id = 0;
};
struct CreatedAt {  // the event's time (zero = the moment of recording)
  Time time{};
};
using WithValue = std::variant<User, MessageID, MessageFormatedID, CreatedAt>;

// Category code the notification centre knows: "system" -> "C001",
// "security" -> "C002", anything else unchanged.
std::string CategoryCode(std::string_view category);

class Chronelger {
 public:
  virtual ~Chronelger() = default;

  // Each records one event and returns this logger. Severities: Error* ->
  // "error", Info* -> "info", Warn* -> "warning". A *f operation without
  // values, or on a logger set with MessageFormatedID, keeps the format
  // unfilled in the stored and logged text. Errorf also stores a "notice"
  // event "error notify". Notify/Notifyf only store a "notice" event
  // (no process line, no notification).
  virtual Chronelger& Error(std::string_view text) = 0;
  template <typename... Vs>
  Chronelger& Errorf(std::string_view format, const Vs&... values) {
    return ErrorfArgs(format, {encoding::FormatArg(values)...});
  }
  virtual Chronelger& Info(std::string_view text) = 0;
  template <typename... Vs>
  Chronelger& Infof(std::string_view format, const Vs&... values) {
    return InfofArgs(format, {encoding::FormatArg(values)...});
  }
  virtual Chronelger& Notify(std::string_view text) = 0;
  template <typename... Vs>
  Chronelger& Notifyf(std::string_view format, const Vs&... values) {
    return NotifyfArgs(format, {encoding::FormatArg(values)...});
  }
  virtual Chronelger& Warn(std::string_view text) = 0;
  template <typename... Vs>
  Chronelger& Warnf(std::string_view format, const Vs&... values) {
    return WarnfArgs(format, {encoding::FormatArg(values)...});
  }
  template <typename... Vs>
  Chronelger& With(const Vs&... values) {
    (ApplyIfKnown(values), ...);
    return *this;
  }

  // The same with the values as a list (callers that hold them as data).
  virtual Chronelger& ErrorfArgs(std::string_view format, std::vector<encoding::FormatArg> values) = 0;
  virtual Chronelger& InfofArgs(std::string_view format, std::vector<encoding::FormatArg> values) = 0;
  virtual Chronelger& NotifyfArgs(std::string_view format, std::vector<encoding::FormatArg> values) = 0;
  virtual Chronelger& WarnfArgs(std::string_view format, std::vector<encoding::FormatArg> values) = 0;
  virtual Chronelger& Apply(const WithValue& value) = 0;

 private:
  template <typename V>
  void ApplyIfKnown(const V& v) {
    if constexpr (std::is_same_v<V, User> || std::is_same_v<V, MessageID> || std::is_same_v<V, MessageFormatedID> ||
                  std::is_same_v<V, CreatedAt> || std::is_same_v<V, WithValue>) {
      Apply(WithValue(v));
    }
  }
};

using ChronelgerPtr = std::shared_ptr<Chronelger>;

// A fresh logger: no user, no message id, zero time.
ChronelgerPtr New(std::string origin, std::string category);

// A fresh logger for a management request: the user is the request value
// "username" set by the authentication middleware, the origin the first
// entry of X-Forwarded-For, else of X-Real-IP, else the remote address up to
// its first colon. Throws errors::ErrUnauthenticated when there is no user.
ChronelgerPtr FromHttpContext(std::string origin, std::string category, const web::Context& c);

// Carries a logger in a request under the key "chronelger", and reads it
// back (nullptr when absent).
void Context(web::Context& c, ChronelgerPtr logger);
ChronelgerPtr FromContext(const web::Context& c);

// How long one run of the notify tool may take before it is killed. The
// tool runs after the event is stored, on a thread of its own, one run at a
// time in the order of the events: the caller does not wait for it.
// Process-wide; tests shorten it.
std::chrono::milliseconds NotifyTimeout();
void SetNotifyTimeout(std::chrono::milliseconds timeout);
// Waits until every notify run queued so far has ended.
void WaitNotifications();
// At the end of the process: takes no more notify runs and drops the waiting
// ones. The run under way ends by itself or by nas::KillRunningTools.
void StopNotifications();

}  // namespace chronel
