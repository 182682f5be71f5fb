// The two guards of the MCP routes, keyed by the client address: a rate
// limiter that holds (never refuses) requests beyond a per-address rate, and
// an address blacklist fed by authentication failures, kept in a JSON file
// that survives restarts.
//
// Both act in the HTTP server's admission step (GuardAdmission): a listed
// address is refused and an over-limit request is held on a timer before a
// worker ever sees it, so neither costs a thread.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/web/web.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zuveve {

// The client address of a remote address as every guard and the credential
// check see it: the host part of "host:port" (split at the last colon, the
// brackets of an IPv6 host removed); the whole text when it holds no colon
// ("" for unix sockets).
std::string ClientAddress(std::string_view remoteAddr);

// Sliding-window rate limiter: at most `limit` admissions per `window` per
// key. Thread-safe; the lock is held only for the list work, never while a
// request is held back.
class slidingWindowLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  slidingWindowLimiter(int limit, std::chrono::milliseconds window);
  slidingWindowLimiter(const slidingWindowLimiter&) = delete;
  slidingWindowLimiter& operator=(const slidingWindowLimiter&) = delete;

  // Admits and records the request when fewer than `limit` admissions lie
  // in the window ending now (one exactly at the window's start still
  // counts); otherwise records nothing and answers the time until the
  // oldest of them leaves the window.
  std::pair<bool, std::chrono::nanoseconds> Limit(const std::string& key);
  std::pair<bool, std::chrono::nanoseconds> LimitAt(const std::string& key, Clock::time_point now);

  // The limiter's decision for a request keyed by its client address:
  // proceed, or hold it for the wait plus one second, after which it is
  // served without being recorded. Nothing is ever refused.
  web::Admission Admit(const web::Request& req);

  // Admits `n` more requests of the key as if they had come one after the
  // other: each is recorded when the window has room, else waited for (a
  // timer) until it has.
  boost::asio::awaitable<void> Charge(std::string key, size_t n);

  // Keys on record (idle ones are forgotten within two windows).
  size_t Tracked();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> requests_;
  Clock::time_point nextSweep_{};
  int limit_;
  std::chrono::nanoseconds window_;
};

// The address blacklist. Addresses are IP addresses in text form.
class BlackLimiter {
 public:
  // What one counted failure did.
  enum class Count {
    kIgnored,        // not an IP address: nothing recorded
    kCounting,       // recorded; the address is not listed
    kListed,         // this failure put the address on the list
    kAlreadyListed,  // the address was listed before
  };

  virtual ~BlackLimiter() = default;

  // Counts one authentication failure; answers whether the address is
  // listed after the call.
  virtual bool AddCount(const std::string& addr) = 0;
  // Same, telling apart the failure that lists the address, so that the
  // blacklisting is announced once.
  virtual Count CountFailure(const std::string& addr) = 0;
  // Addresses with failures on record that are not listed (those whose
  // failures have all left the window are forgotten within two windows).
  virtual size_t Counting() = 0;
  virtual bool IsBlocked(const std::string& addr) = 0;
  // The listed addresses, in no particular order.
  virtual std::vector<std::string> List() = 0;
  // Replaces the list with the file's contents (no file: nothing changes).
  virtual errors::ErrorPtr Load() = 0;
  // Takes an address off the list and saves in the background; the error
  // "IP not in blacklist: <addr>" when it is not listed.
  virtual errors::ErrorPtr Remove(const std::string& addr) = 0;
  // Writes the whole list to the file now. Saves never overlap: each
  // writes a unique temporary file in the file's folder, flushes it and
  // renames it over the list.
  virtual errors::ErrorPtr Save() = 0;
  // Waits until every background save started so far has finished.
  virtual void Flush() = 0;
};

struct BlackLimiterOptions {
  int threshold = 5;
  std::chrono::milliseconds timeWindow{std::chrono::seconds(60)};
  std::string persistPath = "./zuveve-blacklist.json";  // "" keeps the list in memory only
  std::function<std::chrono::system_clock::time_point()> now;  // unset: the system clock
  // Measures the failure window, which must not stretch or shrink when the
  // wall clock is set; unset: the steady clock. `now` only stamps listings.
  std::function<std::chrono::steady_clock::time_point()> elapsed;
};

// Makes the list and loads the file; a load failure is logged ("Failed to
// load blacklist: %v", module blacklimiter) and the list starts empty. The
// object owns its background saver and joins it when destroyed, after the
// pending save has been written.
std::shared_ptr<BlackLimiter> NewBlackLimiter(int threshold, std::chrono::milliseconds timeWindow,
                                              std::string persistPath);
std::shared_ptr<BlackLimiter> NewBlackLimiter(BlackLimiterOptions options);

// The admission check of the MCP server object's routes, outermost first:
// a request to one of `guardedPaths` from a listed address is answered 403
// "Forbidden: IP address is blacklisted\n" (text/plain); a request to one of
// `limitedPaths` then passes the limiter. A path outside both sets is no
// route: its plain 404 is neither held nor counted against the address.
// Either guard may be null.
web::AdmissionFunc GuardAdmission(std::shared_ptr<BlackLimiter> blacklist,
                                  std::shared_ptr<slidingWindowLimiter> limiter, std::set<std::string> guardedPaths,
                                  std::set<std::string> limitedPaths);

inline constexpr std::string_view kBlacklistedBody = "Forbidden: IP address is blacklisted\n";

}  // namespace zuveve
