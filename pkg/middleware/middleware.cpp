/*
 * Builds coroutine steps that wrap the rest of an HTTP handler chain: one logs each request with
 * its latency, one turns exceptions into JSON replies, one adds cross-origin headers. Each step
 * passes control on with c.Next() and shares its result through the web::Context, whose response
 * status and error list the logging step reads afterwards. The order of the steps matters:
 * recovery has to run inside logging, or the log sees the raw exception and records 500 even where
 * the reply is, say, 404. The remaining functions format the log text and the request dump.
 */
#include "pkg/middleware/middleware.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/encoding/encoding.h"

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <typeinfo>
#include <nlohmann/json.hpp>

namespace middleware {
namespace {

// Counts code points the way a terminal does for column alignment (each
// UTF-8 sequence is one column), so "812µs" lines up with "1.52ms".
size_t Columns(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx and are skipped, so "812µs" is 6 bytes but 5
  // columns.
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// Text already at or over the width comes back whole, never cut, so a long value shifts the
// columns after it.
std::string PadLeft(std::string s, size_t width) {
  size_t cols = Columns(s);
  if (cols < width) s.insert(0, width - cols, ' ');
  return s;
}

std::string PadRight(std::string s, size_t width) {
  size_t cols = Columns(s);
  if (cols < width) s.append(width - cols, ' ');
  return s;
}

// Only the incoming name is lowercased, so entries in kHidden must be written in lower case to
// match.
bool IsCredentialHeader(std::string_view name) {
  static constexpr std::string_view kHidden[] = {"authorization", "cookie", "nas_sid", "nas_password"};
  for (std::string_view h : kHidden) {
    if (h.size() != name.size()) continue;
    bool same = true;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (size_t i = 0; i < h.size() && same; ++i)
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))) == h[i];
    if (same) return true;
  }
  return false;
}

// Text of a value caught by catch(...) that is no std::exception: its type.
std::string UnknownValueText() {
  // Gives a type only while an exception is being handled, so this must be called from within a
  // catch block.
  std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown value";
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
  // fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return std::string("value of type ") + (status == 0 && name ? name.get() : t->name());
}

void WriteDiagnostic(const web::Request& req, const std::string& value_text) {
  // C++ unwinds the raising frames before any handler runs, so the stack of
  // the raising point no longer exists here.
  std::string text = fmt::format("panic recovered:\n\n{}{}\n\n{}{}", DumpRequestHead(req), value_text,
                                 "stack trace unavailable\n", "\x1b[0m");
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once because stdout may be buffered when it is not a terminal.
  std::fflush(stdout);
}

void ReplyError(web::Context& c, int status, int code, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  c.AbortWithStatusJSON(status, body);
}

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds d) {
  // Above one minute the fraction is dropped, not rounded: 61.7s becomes 61s. Exactly one minute
  // keeps its precision.
  if (d > std::chrono::minutes(1)) d = std::chrono::duration_cast<std::chrono::seconds>(d);
  return encoding::FormatDuration(d);
}

std::string FormatAccessText(std::string_view local_time, int status, std::chrono::nanoseconds latency,
                             std::string_view method, std::string_view path_and_query,
                             const std::vector<std::string>& errors) {
  std::string text = fmt::format("[TESSEL]{} | {:>3} | {} | {}  {}\n", local_time, status,
                                 PadLeft(FormatLatency(latency), 13), PadRight(std::string(method), 7),
                                 encoding::Quote(path_and_query));
  // Every error gets its own newline-terminated line, numbered from 01, which AccessLog later
  // splits into separate entries.
  for (size_t i = 0; i < errors.size(); ++i) text += fmt::format("Error #{:02}: {}\n", i + 1, errors[i]);
  return text;
}

std::string DumpRequestHead(const web::Request& req) {
  std::string out = fmt::format("{} {} HTTP/1.{}\r\n", req.method, req.target, req.version == 10 ? 0 : 1);
  for (const auto& [name, value] : req.headers.All()) {
    out += name;
    out += ": ";
    out += IsCredentialHeader(name) ? "*" : value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

web::HandlerFunc AccessLog() {
  return [](web::Context& c) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    // Path and method are copied before the chain runs, so the entry shows them as they were on
    // arrival.
    std::string path = c.req().path;
    if (!c.req().raw_query.empty()) path += "?" + c.req().raw_query;
    std::string method = c.req().method;
    auto write = [&](int status) {
      auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      std::string text = FormatAccessText(encoding::FormatLocalDateTime(std::chrono::system_clock::now()), status, latency, method, path, c.Errors());
      size_t from = 0;
      // tlog::Access escapes line breaks, so the text is handed over one line at a time. The final
      // newline leaves from at text.size(), which ends the loop without an empty entry.
      while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        tlog::Access(std::string_view(text).substr(from, nl - from));
        from = nl + 1;
      }
    };
    try {
      co_await c.Next();
    } catch (...) {
      // Without a recovery step inside, the server answers 500 itself.
      write(500);
      throw;
    }
    write(c.res().status);
  };
}

web::HandlerFunc Recovery() {
  return [](web::Context& c) -> boost::asio::awaitable<void> {
    try {
      co_await c.Next();
    } catch (const errors::HttpError& e) {
      ReplyError(c, e.Status(), e.Code(), e.Message());
    } catch (const std::string& s) {
      // A thrown string is shown to the client as the message, with HTTP status 417 and code 500
      // in the body.
      ReplyError(c, 417, 500, s);
    } catch (const char* s) {
      ReplyError(c, 417, 500, s ? s : "");
    } catch (const boost::system::system_error& e) {
      // The client went away while the handler waited: nobody to answer.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      WriteDiagnostic(c.req(), e.what());
      // The client gets a fixed text; the exception's own text goes only to the diagnostic on
      // stdout.
      c.AbortWithStatusJSON(500, nlohmann::ordered_json{{"message", "internal error"}});
    } catch (const std::exception& e) {
      WriteDiagnostic(c.req(), e.what());
      c.AbortWithStatusJSON(500, nlohmann::ordered_json{{"message", "internal error"}});
    } catch (...) {
      WriteDiagnostic(c.req(), UnknownValueText());
      c.AbortWithStatusJSON(500, nlohmann::ordered_json{{"message", "internal error"}});
    }
  };
}

web::HandlerFunc Cors() {
  return [](web::Context& c) -> boost::asio::awaitable<void> {
    auto& h = c.res().headers;
    h.Add("Access-Control-Allow-Origin", "*");
    h.Add("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PUT");
    h.Set("Access-Control-Allow-Headers",
          "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
          "Cache-Control, X-Requested-With");
    // A preflight request is answered here with 204 and the headers set above; c.Next() is not
    // called.
    if (c.req().method == "OPTIONS") {
      c.AbortWithStatus(204);
      co_return;
    }
    co_await c.Next();
  };
}

}  // namespace middleware
