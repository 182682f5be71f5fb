/*
 * Gives errors an identity or a value to be compared by, and searches chains of wrapped errors for
 * a target. New, Wrap and Join build errors that hold a shared token, and copies of such an error
 * carry the same token. HttpError compares by its fields instead, or by the shape of its message.
 * Is asks both questions of an error, then goes on to whatever that error's Unwrap returns.
 */
#include "pkg/errors/errors.h"

namespace errors {
namespace {

// Errors made by New, Wrap and Join are compared by identity, as values that
// callers keep and compare against. A copy (Clone) is the same error, so the
// identity is a token shared by all copies rather than the object's address.
class IdentifiedError : public Error {
 public:
  // Every construction from a text allocates a fresh token, so two errors with the same text stay
  // different. The implicit copy constructor, which the Clone methods use, copies the pointer and
  // with it the identity.
  explicit IdentifiedError(std::string message)
      : Error(std::move(message)), identity_(std::make_shared<const char>('\0')) {}

  bool Equals(const Error& target) const override {
    auto* other = dynamic_cast<const IdentifiedError*>(&target);
    return other != nullptr && other->identity_ == identity_;
  }

 private:
  // Only the address counts; the character is never read. Shared ownership keeps that address from
  // being reused while a copy still holds it.
  std::shared_ptr<const char> identity_;
};

class PlainError final : public IdentifiedError {
 public:
  using IdentifiedError::IdentifiedError;
  ErrorPtr Clone() const override { return std::make_shared<PlainError>(*this); }
};

// The cause is shared, not cloned, so a search through the wrapper meets the very error that was
// wrapped.
class WrapError final : public IdentifiedError {
 public:
  WrapError(std::string message, ErrorPtr cause) : IdentifiedError(std::move(message)), cause_(std::move(cause)) {}
  std::vector<ErrorPtr> Unwrap() const override { return {cause_}; }
  ErrorPtr Clone() const override { return std::make_shared<WrapError>(*this); }

 private:
  ErrorPtr cause_;
};

class JoinError final : public IdentifiedError {
 public:
  JoinError(std::string message, std::vector<ErrorPtr> errs)
      : IdentifiedError(std::move(message)), errs_(std::move(errs)) {}
  std::vector<ErrorPtr> Unwrap() const override { return errs_; }
  ErrorPtr Clone() const override { return std::make_shared<JoinError>(*this); }

 private:
  std::vector<ErrorPtr> errs_;
};

bool HasPrefix(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
// The size test must come first: with a longer p the unsigned subtraction would wrap and substr
// would throw.
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

// An identical message is left to Equals, since each shape here needs a separator. That separator
// keeps "no permissions" from matching "no permission", while "no permission: a: b" matches both
// "no permission" and "no permission: a".
bool HttpError::Matches(const Error& target) const {
  auto* t = dynamic_cast<const HttpError*>(&target);
  if (t == nullptr) return false;
  const std::string& m = Message();
  const std::string& name = t->Message();
  return HasPrefix(m, name + ": ") || HasSuffix(m, ": " + name) ||
         m.find(": " + name + ":") != std::string::npos;
}

bool HttpError::Equals(const Error& target) const {
  auto* t = dynamic_cast<const HttpError*>(&target);
  return t != nullptr && t->status_ == status_ && t->code_ == code_ && t->Message() == Message();
}

const HttpError ErrBadParameter(400, 400, "bad parameter");
const HttpError ErrUnauthenticated(401, 401, "unauthenticated");
const HttpError ErrNoPermission(403, 403, "no permission");
const HttpError ErrItemNotFound(404, 404, "item not found");
const HttpError ErrInternalServer(500, 50000, "internal error");
// This code, 10000, is also used by ErrCredentialNameExists, so the code alone does not tell the
// two apart; their statuses are 423 and 400.
const HttpError ErrResourceBusy(423, 10000, "resource is busy");
const HttpError ErrCredentialNameExists(400, 10000,
                                        "A credential with this name already exists. Please choose a different name.");
const HttpError ErrHttpPortInUse(400, 10001, "HTTP port is already in use.");
const HttpError ErrHttpsPortInUse(400, 10002, "HTTPS port is already in use.");
const HttpError ErrPortSettingsInvalid(400, 10003, "Port settings are invalid.");

bool Is(const Error& err, const Error& target) {
  if (err.Equals(target) || err.Matches(target)) return true;
  for (const ErrorPtr& inner : err.Unwrap()) {
    if (inner && Is(*inner, target)) return true;
  }
  return false;
}

bool Is(const ErrorPtr& err, const Error& target) { return err != nullptr && Is(*err, target); }

ErrorPtr New(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

ErrorPtr Wrap(const ErrorPtr& err, std::string text) {
  // No error stays no error, so a caller can wrap a result without testing it first.
  if (!err) return nullptr;
  text += ": ";
  text += err->Message();
  return std::make_shared<WrapError>(std::move(text), err);
}

ErrorPtr Join(std::vector<ErrorPtr> errs) {
  std::vector<ErrorPtr> kept;
  std::string text;
  for (ErrorPtr& e : errs) {
    if (!e) continue;
    // Testing kept rather than the position avoids a stray separator after leading nulls: {null,
    // a, b} gives "a: b".
    if (!kept.empty()) text += ": ";
    text += e->Message();
    // The move empties e, so its message has to be read before this.
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return nullptr;
  // Even a single remaining error gets a new JoinError with its own identity; Is still finds the
  // member through Unwrap.
  return std::make_shared<JoinError>(std::move(text), std::move(kept));
}

}  // namespace errors
