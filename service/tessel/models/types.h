// Permission names and the list type that a credential keeps in one column.
#pragma once

#include "pkg/errors/errors.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tesselmodels {

// One permission name, e.g. "files". Tools name the permissions they need
// with these; a credential carries its own as a map from name to true.
using PermissionType = std::string;

// The only valid permission names. The management API refuses any other
// when a credential is created or updated; nothing else consults the list.
inline constexpr std::array<std::string_view, 7> AllowedPermissionTypes = {
    "files", "sharedfolder", "usergroup", "scoutra", "mirrolo", "nasstatus", "write",
};

// Whether name is one of AllowedPermissionTypes (case-sensitive: "Files" is not).
bool IsAllowedPermissionType(std::string_view name);

// A column value as the database reports it (sqlite3_column_type), so the
// storage code can hand over exactly what it read.
struct ColumnText {
  std::string text;
};
struct ColumnBlob {
  std::string bytes;
};
using ColumnValue = std::variant<std::nullptr_t, std::int64_t, double, ColumnText, ColumnBlob>;

// A list of texts kept in one column as a JSON array of strings. Rows are
// written as BLOB and only BLOB is read back: a row edited by hand with a
// text value is unreadable on purpose, since that is what stored files of
// earlier versions rely on.
//
// "Absent" (the default) and "empty" differ: absent is stored as null,
// empty as [].
class StringSlice {
 public:
  StringSlice() = default;  // absent
  StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}  // NOLINT: implicit on purpose
  StringSlice(std::initializer_list<std::string> items) : items_(std::vector<std::string>(items)) {}

  bool IsAbsent() const { return !items_.has_value(); }
  // The texts; empty when absent.
  const std::vector<std::string>& Items() const;

  // The bytes to bind as a BLOB: a compact JSON array of strings ('<', '>',
  // '&', U+2028 and U+2029 escaped as \uXXXX, invalid UTF-8 replaced by
  // U+FFFD), or "null" when absent.
  ColumnBlob Value() const;

  // Reads a column value. Only a BLOB is accepted; any other kind fails with
  // "type assertion to []byte failed". The bytes are decoded as JSON: null
  // makes the list absent, an array of strings replaces it, anything else
  // fails with the decoder's message. On failure the list is unchanged.
  errors::ErrorPtr Scan(const ColumnValue& value);

  friend bool operator==(const StringSlice&, const StringSlice&) = default;

 private:
  std::optional<std::vector<std::string>> items_;
};

}  // namespace tesselmodels
