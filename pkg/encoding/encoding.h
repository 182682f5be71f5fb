// The encodings that peers and stored files see, one place each.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace encoding {

// Whether c is one of the ASCII digits 0-9 (whatever the locale).
inline constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ---- JSON out
// Compact JSON: keys in the value's own order (declaration order for
// ordered_json), '<' '>' '&' written as \u003c \u003e \u0026, invalid UTF-8
// replaced by U+FFFD instead of failing, whole floats without ".0" (50, not
// 50.0), other floats in the shortest form that reads back the same, with an
// exponent only below 1e-6 or from 1e21 on (1e-07, 1e+21).
std::string MarshalJSON(const nlohmann::ordered_json& v);
std::string MarshalJSON(const nlohmann::json& v);
// MarshalJSON(v) added to the end of `out`.
void AppendJSON(std::string& out, const nlohmann::ordered_json& v);
// The same with two-space indentation, one member per line, no final line feed.
std::string MarshalJSONIndent(const nlohmann::ordered_json& v);
// An empty ordered object with room for `members` members. The members of an
// ordered object are pairs with a const key, so each growth of its storage
// copies every member already in it, nested values included: an object that
// takes a large member (a list of entries) before others is given its room
// first.
nlohmann::ordered_json OrderedObject(size_t members);

// ---- JSON in
// True when the text nests arrays and objects deeper than `limit`. Brackets
// inside strings do not count; the text need not be valid JSON. Text from a
// peer is checked before it is parsed: the parser builds whatever it is
// given, and copying, comparing or writing out a value recurses into it.
bool JSONTooDeep(std::string_view s, size_t limit);

// ---- Times
using Time = std::chrono::system_clock::time_point;  // nanosecond resolution

// The zero time of stored records and JSON answers is 0001-01-01T00:00:00Z,
// which lies outside what a nanosecond Time can hold; it is represented by
// Time::min(). Every function below formats kZeroTime as that instant and
// parses that instant back to kZeroTime. A default-constructed Time{} is the
// Unix epoch, not the zero time.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

enum class Frac {
  kNone,     // whole seconds
  kTrimmed,  // up to nine fraction digits, trailing zeros dropped, no point when zero
};

// RFC 3339 in the zone `offset_seconds` east of UTC; "Z" when the offset is 0.
std::string FormatRFC3339(Time t, int offset_seconds, Frac frac = Frac::kNone);
// ... in the daemon's local time zone (its offset at t).
std::string FormatRFC3339Local(Time t, Frac frac = Frac::kNone);
// Whole seconds since the epoch in the zone `offset_seconds` east of UTC,
// or the local zone's offset at that instant; any instant of the years 1 to
// 9999 (one outside is held at their edge).
std::string FormatRFC3339Unix(std::int64_t unix_seconds, std::optional<int> offset_seconds = std::nullopt);
// ... in UTC ("Z").
std::string FormatRFC3339UTC(Time t, Frac frac = Frac::kNone);
// Parses RFC 3339 with an optional fraction and "Z" or "+hh:mm"/"-hh:mm".
// nullopt for malformed text or an instant a Time cannot hold (other than
// the zero time).
std::optional<Time> ParseRFC3339(std::string_view s);
// ... where an instant after 2262 or before 1677 is the latest or earliest
// one a Time holds (the zero time excepted): for bounds of a search.
std::optional<Time> ParseRFC3339Clamped(std::string_view s);
// Offset of the local time zone at t, in seconds east of UTC.
int LocalOffset(Time t);

// "2025-10-17 11:21:39": the daemon's local time zone, whole seconds, no
// zone; the time of log lines.
std::string FormatLocalDateTime(Time t);

// The time text of rows in our SQLite files: UTC, "2025-10-17 03:21:39.5+00:00"
// (up to nine fraction digits, trailing zeros dropped, no point when zero).
std::string FormatDBTime(Time t);
// Reads that form back; any "+hh:mm"/"-hh:mm" offset is accepted, and so is
// a 'T' in place of the blank.
std::optional<Time> ParseDBTime(std::string_view s);

// ---- Durations
// As logs show them: "0s", "812ns", "1.52ms", "812µs", "2.5s", "1m0s",
// "1h2m3.5s", "-1.5ms"; each unit's fraction without trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// ---- Forms and query strings, as the NAS expects them
using KeyValues = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x+y": keys in alphabetical order (stable for repeated keys), space
// as '+', everything but unreserved characters percent-encoded.
std::string EncodeForm(const KeyValues& kv);
// Standard Base64 with padding (the NAS's form for passwords in forms).
std::string Base64(std::string_view in);
// Lower-case hex, two digits per byte (digests, session ids).
std::string Hex(std::string_view bytes);
// One component with the same rules.
std::string QueryEscape(std::string_view s);
// One path segment: space as %20, '/' encoded.
std::string PathEscape(std::string_view s);

// ---- CSV
// One field: quoted when it holds a comma, a quote, CR, LF or starts with a
// blank; quotes doubled inside.
std::string CSVField(std::string_view field);
// One record with a final LF.
std::string CSVRecord(const std::vector<std::string>& fields);

// ---- UTF-8
bool ValidUTF8(std::string_view s);
// s with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by U+FFFD (overlong forms and surrogates are not well-formed).
std::string ToValidUTF8(std::string_view s);
// JSON text s with every \u escape of a lone UTF-16 surrogate (a high one not
// followed by a low one, or a low one by itself) written as \ufffd, so that a
// strict parser takes it; nullopt when s holds none.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view s);

// ---- Quoted texts in messages
// Double quotes, with \" \\ \a \b \f \n \r \t \v, other control characters and
// invalid UTF-8 bytes as \xNN, non-printing code points as \uNNNN or
// \UNNNNNNNN; printable UTF-8 kept as it is.
std::string Quote(std::string_view s);

}  // namespace encoding
