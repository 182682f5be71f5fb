// The error model: an error base class with identity matching through
// wrapped errors, HttpError with its table of named errors, and the helpers
// New, Wrap and Join.
//
// Errors are immutable values. A function that "returns an error" returns an
// ErrorPtr (nullptr for none); a handler that "raises" throws the error
// object itself (e.g. `throw errors::ErrNoPermission.Join("x")`).
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace errors {

class Error;

// An error value: nullptr for none. The type is [[nodiscard]]: a function
// that returns an error cannot have it dropped unseen; a caller that means
// to ignore one says so with (void).
class [[nodiscard]] ErrorPtr : public std::shared_ptr<const Error> {
 public:
  using std::shared_ptr<const Error>::shared_ptr;
  ErrorPtr() = default;
  // From the base itself (the inherited constructors leave that one out).
  ErrorPtr(std::shared_ptr<const Error> p) : std::shared_ptr<const Error>(std::move(p)) {}  // NOLINT: implicit
};

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  ~Error() override = default;

  const std::string& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // This error's own answer to "is it target?" (beyond equality); the chain
  // walk is errors::Is. Default: no.
  virtual bool Matches(const Error& target) const { return false; }
  // Equality as a value (same kind and fields). Default: same object.
  virtual bool Equals(const Error& target) const { return this == &target; }
  // The errors this one wraps (none by default).
  virtual std::vector<ErrorPtr> Unwrap() const { return {}; }
  // A heap copy of this error, keeping its dynamic kind.
  virtual ErrorPtr Clone() const = 0;

 private:
  std::string message_;
};

// Whether err, or any error it wraps (depth first), equals target or
// matches it through its own Matches.
bool Is(const Error& err, const Error& target);
bool Is(const ErrorPtr& err, const Error& target);

// Text of any value for Join-style details: a text unchanged, an error by
// its message, a null pointer as "<nil>", anything streamable by operator<<.
template <typename T>
std::string DetailText(const T& v) {
  using D = std::decay_t<T>;
  using P = std::remove_cv_t<T>;  // a C string held in a pointer (not an array)
  // Null pointers first: both nullptr and a null C string convert to
  // string_view, which would read through the null pointer.
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<P, const char*> || std::is_same_v<P, char*>) {
    return v != nullptr ? std::string(v) : std::string("<nil>");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_base_of_v<Error, D>) {
    return v.Message();
  } else if constexpr (std::is_same_v<D, ErrorPtr>) {
    return v ? v->Message() : std::string("<nil>");
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

// An HTTP-facing error: status, application code and message.
class HttpError final : public Error {
 public:
  HttpError(int status, int code, std::string message) : Error(std::move(message)), status_(status), code_(code) {}

  int Status() const { return status_; }
  int Code() const { return code_; }

  // A copy with ": " and the text of each value appended to the message.
  template <typename... Vs>
  HttpError Join(const Vs&... values) const {
    std::string m = Message();
    ((m += ": ", m += DetailText(values)), ...);
    return HttpError(status_, code_, std::move(m));
  }

  // True when target is an HttpError whose message T this message starts
  // with as "T: ...", ends with as "...: T", or holds as "...: T:...".
  bool Matches(const Error& target) const override;
  bool Equals(const Error& target) const override;
  ErrorPtr Clone() const override { return std::make_shared<HttpError>(*this); }

 private:
  int status_;
  int code_;
};

extern const HttpError ErrBadParameter;          // 400 400 "bad parameter"
extern const HttpError ErrUnauthenticated;       // 401 401 "unauthenticated"
extern const HttpError ErrNoPermission;          // 403 403 "no permission"
extern const HttpError ErrItemNotFound;          // 404 404 "item not found"
extern const HttpError ErrInternalServer;        // 500 50000 "internal error"
extern const HttpError ErrResourceBusy;          // 423 10000 "resource is busy"
extern const HttpError ErrCredentialNameExists;  // 400 10000
extern const HttpError ErrHttpPortInUse;         // 400 10001
extern const HttpError ErrHttpsPortInUse;        // 400 10002
extern const HttpError ErrPortSettingsInvalid;   // 400 10003

// A plain error with a text.
ErrorPtr New(std::string text);
// nullptr for a null err; else "text: <err's message>" wrapping err.
ErrorPtr Wrap(const ErrorPtr& err, std::string text);
// Drops null errors; nullptr when none is left; else one error whose text is
// the members' texts joined by ": " and which wraps all of them.
ErrorPtr Join(std::vector<ErrorPtr> errs);

}  // namespace errors
