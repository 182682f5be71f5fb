// The six error builders through which tools make their errors. The detail
// of a bad request or a missing item reaches the client; the detail of an
// internal failure (a NAS reply, a decoding error) goes only to the process
// log, under the field module=mcperrors.
//
//   throw mcpmodels::ErrBadRequest(ctx, "path %s is not a folder", path);
//   throw mcpmodels::ErrCommunication(ctx, err, "GET /x");   // logs "timeout: GET /x"
//
// Composing the text from the arguments (ComposeErrorText):
//  - none: the builder's default text;
//  - first argument a text (std::string, string_view, const char*): alone it
//    is the text, used verbatim even when it holds '%'; with further
//    arguments it is a printf-style format applied to them (below);
//  - first argument anything else: its text form, then each further
//    argument appended after ": ".
// Text forms: a text unchanged; an error (errors::Error, ErrorPtr, any
// std::exception) by its message, a null ErrorPtr as "<nil>"; bool as
// true/false; integers in decimal; floats with the fewest digits that read
// back, in exponent form from 1e+06 on and below 1e-04 ("1e+06", "2.5e-05");
// anything else by operator<<.
//
// Format directives: %s %v (text form), %d (integers), %f (floats, default
// precision 6), %q (a text or error message in double quotes with escapes),
// %% (a percent sign). Flags '-' and '0', a width and a precision (".2") are
// understood. A directive that does not fit its argument prints
// "%!d(string=abc)"; a missing argument "%!d(MISSING)"; arguments left over
// "%!(EXTRA int=1, string=x)"; a lone '%' at the end "%!(NOVERB)".
#pragma once

#include "pkg/errors/errors.h"
#include "service/zuveve/mcperror/mcperror.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mcpmodels {

// One builder argument, reduced to what composing needs.
struct ErrorArg {
  enum class Kind { kText, kError, kInt, kUint, kFloat, kBool, kOther };
  Kind kind = Kind::kOther;
  std::string text;  // kText, kError, kOther
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
};

template <typename T>
ErrorArg MakeErrorArg(const T& v) {
  using D = std::decay_t<T>;
  ErrorArg a;
  if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      a.text = "<nil>";
    } else {
      a.kind = ErrorArg::Kind::kText;
      a.text = v;
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = ErrorArg::Kind::kText;
    a.text = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = ErrorArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = ErrorArg::Kind::kInt;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = ErrorArg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = ErrorArg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = ErrorArg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_base_of_v<errors::Error, D>) {
    a.kind = ErrorArg::Kind::kError;
    a.text = v.Message();
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    a.kind = ErrorArg::Kind::kError;
    a.text = v.what();
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.text = "<nil>";
  } else if constexpr (requires { v.get(); requires std::is_base_of_v<errors::Error, std::decay_t<decltype(*v)>>; }) {
    if (v) {
      a.kind = ErrorArg::Kind::kError;
      a.text = v->Message();
    } else {
      a.text = "<nil>";
    }
  } else {
    std::ostringstream os;
    os << v;
    a.text = os.str();
  }
  return a;
}

// The composing rule above; default_text when args is empty.
std::string ComposeErrorText(std::string_view default_text, const std::vector<ErrorArg>& args);
// The printf-style part alone.
std::string FormatErrorText(std::string_view format, const std::vector<ErrorArg>& args);

namespace detail {
mcperror::McpBadRequest BadRequest(const mcperror::ContextPtr& ctx, const std::vector<ErrorArg>& args);
mcperror::McpNotFoundError NotFound(const mcperror::ContextPtr& ctx, const std::vector<ErrorArg>& args);
mcperror::McpInternalError Internal(const mcperror::ContextPtr& ctx, std::string_view fixed,
                                    const std::vector<ErrorArg>& args);
}  // namespace detail

inline constexpr std::string_view kBadRequestText = "Check the parameters.";
inline constexpr std::string_view kNotFoundText = "Data not found, please check the parameters or if the data exists.";
inline constexpr std::string_view kCommunicationText = "Communication error with the NAS, try again later.";
inline constexpr std::string_view kInvalidResponseText =
    "Invalid response from the NAS, try again later or contact support if the issue persists.";
inline constexpr std::string_view kInternalText =
    "Internal error, try again later or contact support if the issue persists.";
inline constexpr std::string_view kTimeoutText = "Timeout, please wait a moment then check the status again.";

// Message: the composed text. Logged at warning level.
template <typename... Args>
mcperror::McpBadRequest ErrBadRequest(const mcperror::ContextPtr& ctx, const Args&... args) {
  return detail::BadRequest(ctx, {MakeErrorArg(args)...});
}

// Message: the composed text. Not logged.
template <typename... Args>
mcperror::McpNotFoundError ErrNotFound(const mcperror::ContextPtr& ctx, const Args&... args) {
  return detail::NotFound(ctx, {MakeErrorArg(args)...});
}

// The four below always carry their fixed message; the composed text (the
// fixed text when there are no arguments) is logged at warning level.
template <typename... Args>
mcperror::McpInternalError ErrCommunication(const mcperror::ContextPtr& ctx, const Args&... args) {
  return detail::Internal(ctx, kCommunicationText, {MakeErrorArg(args)...});
}
template <typename... Args>
mcperror::McpInternalError ErrInvalidResponse(const mcperror::ContextPtr& ctx, const Args&... args) {
  return detail::Internal(ctx, kInvalidResponseText, {MakeErrorArg(args)...});
}
template <typename... Args>
mcperror::McpInternalError ErrInternal(const mcperror::ContextPtr& ctx, const Args&... args) {
  return detail::Internal(ctx, kInternalText, {MakeErrorArg(args)...});
}
template <typename... Args>
mcperror::McpInternalError ErrTimeout(const mcperror::ContextPtr& ctx, const Args&... args) {
  return detail::Internal(ctx, kTimeoutText, {MakeErrorArg(args)...});
}

}  // namespace mcpmodels
