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
// Format directives: those of encoding::Sprintf (pkg/encoding/printf.h),
// with an error as a text (%s %v %q) and anything else (%s %v) by its text
// form.
#pragma once

#include "pkg/encoding/printf.h"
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

// One builder argument as the composing rule reads it.
template <typename T>
encoding::FormatArg MakeErrorArg(const T& v) {
  using D = std::decay_t<T>;
  using encoding::FormatArg;
  // A char array (a string literal) is never null.
  if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return FormatArg(static_cast<const char*>(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) return FormatArg::Other("<nil>");
    return FormatArg(static_cast<const char*>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return FormatArg(std::string(std::string_view(v)));
  } else if constexpr (std::is_arithmetic_v<D>) {
    return FormatArg(v);
  } else if constexpr (std::is_base_of_v<errors::Error, D>) {
    return FormatArg::Error(v.Message());
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return FormatArg::Error(v.what());
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return FormatArg::Other("<nil>");
  } else if constexpr (requires { v.get(); requires std::is_base_of_v<errors::Error, std::decay_t<decltype(*v)>>; }) {
    return v ? FormatArg::Error(v->Message()) : FormatArg::Other("<nil>");
  } else {
    std::ostringstream os;
    os << v;
    return FormatArg::Other(os.str());
  }
}

// The composing rule above; default_text when args is empty.
std::string ComposeErrorText(std::string_view default_text, const std::vector<encoding::FormatArg>& args);

namespace detail {
mcperror::McpBadRequest BadRequest(const mcperror::ContextPtr& ctx, const std::vector<encoding::FormatArg>& args);
mcperror::McpNotFoundError NotFound(const mcperror::ContextPtr& ctx, const std::vector<encoding::FormatArg>& args);
mcperror::McpInternalError Internal(const mcperror::ContextPtr& ctx, std::string_view fixed,
                                    const std::vector<encoding::FormatArg>& args);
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

// A plain (non-MCP) error raised by a tool: the pipeline shows it as its
// fixed internal-error text; the cause stays attached for matching.
class ToolFailure final : public errors::Error {
 public:
  explicit ToolFailure(errors::ErrorPtr cause) : errors::Error(cause ? cause->Message() : "<nil>"), cause_(cause) {}
  std::vector<errors::ErrorPtr> Unwrap() const override { return {cause_}; }
  errors::ErrorPtr Clone() const override { return std::make_shared<ToolFailure>(*this); }

 private:
  errors::ErrorPtr cause_;
};

}  // namespace mcpmodels
