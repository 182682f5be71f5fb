/*
 * Converts a list of texts to the JSON bytes of a database column and back, checks permission
 * names, and builds the error for undecodable rows. Value and Scan mirror each other: an absent
 * list travels as null and stays distinct from an empty one, written as []. Scan returns plain
 * decoding errors; UnreadableCredential adds the mark that errors::Is can match.
 */
#include "service/tessel/models/types.h"

#include "service/tessel/models/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tesselmodels {

bool IsAllowedPermissionType(std::string_view name) {
  return std::find(AllowedPermissionTypes.begin(), AllowedPermissionTypes.end(), name) !=
         AllowedPermissionTypes.end();
}

const std::vector<std::string>& StringSlice::Items() const {
  // Static, so the returned reference stays valid; absent and empty lists look alike here.
  static const std::vector<std::string> kNone;
  return items_ ? *items_ : kNone;
}

namespace {

// Rows written by earlier versions escape these; keeping the same bytes
// keeps stored rows comparable.
std::string EscapeLikeStoredRows(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 take three bytes in UTF-8, so the two after the lead byte are skipped as
      // well.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

ColumnBlob StringSlice::Value() const {
  if (!items_) return ColumnBlob{"null"};
  nlohmann::json arr = nlohmann::json::array();
  for (const std::string& s : *items_) arr.push_back(s);
  return ColumnBlob{EscapeLikeStoredRows(arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
}

errors::ErrorPtr StringSlice::Scan(const ColumnValue& value) {
  const ColumnBlob* blob = std::get_if<ColumnBlob>(&value);
  if (blob == nullptr) return errors::New("type assertion to []byte failed");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(blob->bytes);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(e.what());
  }
  if (doc.is_null()) {
    items_.reset();
    return nullptr;
  }
  if (!doc.is_array()) {
    return errors::New(std::string("cannot unmarshal ") + doc.type_name() + " into a list of texts");
  }
  // Collected aside, so a bad element leaves the previous list untouched.
  std::vector<std::string> items;
  items.reserve(doc.size());
  for (const auto& el : doc) {
    if (!el.is_string()) {
      return errors::New(std::string("cannot unmarshal ") + el.type_name() + " into a text of the list");
    }
    items.push_back(el.get<std::string>());
  }
  items_ = std::move(items);
  return nullptr;
}

const errors::ErrorPtr ErrUnreadableCredential = errors::New("unreadable credential record");

namespace {

// Keeps the decoder's text (what the logs should show) while matching the
// sentinel.
class unreadableCredential final : public errors::Error {
 public:
  // The base reads the message before cause is moved from; cause must not be null.
  explicit unreadableCredential(errors::ErrorPtr cause) : Error(cause->Message()), cause_(std::move(cause)) {}
  std::vector<errors::ErrorPtr> Unwrap() const override { return {cause_, ErrUnreadableCredential}; }
  errors::ErrorPtr Clone() const override { return std::make_shared<unreadableCredential>(*this); }

 private:
  errors::ErrorPtr cause_;
};

}  // namespace

errors::ErrorPtr UnreadableCredential(const errors::ErrorPtr& cause) {
  // No error stays no error, so a result can be passed through unchecked.
  if (!cause) return nullptr;
  return std::make_shared<unreadableCredential>(cause);
}

}  // namespace tesselmodels
