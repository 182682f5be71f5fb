/*
 * Turns values into text and parses some of them back: JSON, timestamps, durations, hex, base64,
 * URL forms, CSV, UTF-8 repair and quoted strings. The functions share no mutable state, and most
 * encoders build their result by appending to one std::string. Times pass through Instant, whole
 * seconds plus nanoseconds: formatters go from Time to Instant to a civil date, and ParseTime goes
 * the other way through Scanner. The strictness of DecodeRune about malformed UTF-8 decides what
 * the CSV, validation and quoting functions accept.
 */
#include "pkg/encoding/encoding.h"

#include <cstdio>

#include <time.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace encoding {

// ---------------------------------------------------------------- JSON out

namespace {

// The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be negative and
// the range tests would mean something else. Non-ASCII bytes take the slow path because only the
// full escaper checks that they form valid UTF-8.
bool NeedsFullEscape(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return true;
  }
  return false;
}

// `dumped` is nlohmann's rendering of a string value, quotes included. Its
// escapes never contain '<', '>' or '&', so a plain rewrite is safe.
void AppendHtmlSafe(std::string& out, std::string_view dumped) {
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

// Plain ASCII is copied between quotes without building a temporary JSON value. Object keys go
// through here as well as string values.
void AppendString(std::string& out, std::string_view s) {
  if (!NeedsFullEscape(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Reusing nlohmann's escaper keeps control characters and invalid UTF-8
  // (replaced by U+FFFD) handled exactly as in the rest of the library.
  std::string dumped;
  {
    nlohmann::json tmp = std::string(s);
    dumped = tmp.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }  // the copy is freed before `out` grows
  // `out` grows once, to the size it will have (a long text, a whole tool
  // answer, would otherwise be copied at each doubling), with room for the
  // few characters that usually close the document after it.
  size_t html = 0;
  // Each of the three characters grows from one byte to six, hence five extra. For a<b the dumped
  // text is 5 bytes with its quotes, and the result is 10.
  for (char c : dumped) html += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  out.reserve(out.size() + dumped.size() + html + 64);
  AppendHtmlSafe(out, dumped);
}

void AppendFloat(std::string& out, double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // The limits keep fixed notation short enough for the buffer, whereas 1e300 in fixed form would
  // need 301 digits. So 1e20 is written out in full and 1e-7 becomes 1e-07. Zero is excluded by
  // hand because it is below 1e-6 too.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, d, fmt);
  out.append(buf, res.ptr);
}

// Writes one value and recurses once per nesting level, so stack use follows the depth of the
// document. J is either nlohmann type, and members come out in that container's iteration order:
// sorted for json, insertion order for ordered_json. An indent of 0 gives compact text; depth
// serves only to compute the indentation.
template <typename J>
void Write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Empty containers stay on one line even when indenting; the general path would put a line
      // break between the braces.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(depth + 1);
        AppendString(out, it.key());
        out += indent > 0 ? ": " : ":";
        Write(out, it.value(), indent, depth + 1);
      }
      // The closing brace lines up with the line that opened the object, one level less than its
      // members.
      if (indent > 0) newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    // Kept apart from the signed case so that values above the int64 maximum don't turn negative.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::binary:
      // Not produced by our models; nlohmann's own rendering is valid JSON.
      out += v.dump();
      return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string MarshalJSON(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}

// Appends to what the caller already has in out, which avoids a temporary string when a document
// is assembled in pieces.
void AppendJSON(std::string& out, const nlohmann::ordered_json& v) { Write(out, v, 0, 0); }

std::string MarshalJSON(const nlohmann::json& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}

std::string MarshalJSONIndent(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v, 2, 0);
  return out;
}

// The object type of ordered_json is built on a vector, so room for the members can be reserved
// and adding that many causes no reallocation. The value must already be an object when get_ref is
// called, since a mismatched type throws.
nlohmann::ordered_json OrderedObject(size_t members) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return j;
}

// Counts open brackets in one pass without parsing or recursing, so the check itself needs no more
// stack for deep input. With a limit of 2, [[1]] passes and [[[ returns true at the third bracket.
// It does not check that the text is valid JSON or that bracket kinds match.
bool JSONTooDeep(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : s) {
    // Brackets inside strings are text and must not count. The escaped flag covers exactly one
    // character after a backslash, so an escaped quote does not end the string, while a quote
    // after an escaped backslash does.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket would otherwise wrap the unsigned counter.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// ---------------------------------------------------------------- Times

namespace {

constexpr std::int64_t kNanos = 1000000000;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr std::int64_t kZeroTimeUnix = -62135596800;

// An instant as whole seconds since the epoch plus nanoseconds in [0, 1e9).
struct Instant {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

Instant ToInstant(Time t) {
  // The zero time is a marker, not a real count: 64-bit nanoseconds reach only about 292 years
  // either side of 1970, so year 1 has to be supplied as a constant.
  if (IsZero(t)) return {kZeroTimeUnix, 0};
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so -1 ns first gives 0 seconds and remainder -1, which the
  // correction below turns into second -1 and 999999999 ns.
  std::int64_t sec = ns / kNanos;
  std::int64_t rem = ns % kNanos;
  if (rem < 0) {  // floor, so times before 1970 keep a positive fraction
    rem += kNanos;
    sec -= 1;
  }
  return {sec, rem};
}

// The inverse of ToInstant. It returns nullopt when the instant does not fit in 64-bit
// nanoseconds; the product is formed in 128 bits because a four-digit year such as 9999 would
// overflow before it could be tested.
std::optional<Time> FromInstant(Instant in) {
  if (in.sec == kZeroTimeUnix && in.nsec == 0) return kZeroTime;
  // Time::min() itself is reserved for the zero time.
  __int128 ns = static_cast<__int128>(in.sec) * kNanos + in.nsec;
  if (ns > std::numeric_limits<std::int64_t>::max() || ns <= std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns))));
}

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day is the last day of its year and does not
  // shift the months after it. January and February therefore belong to the previous year.
  y -= m <= 2;
  // The adjustment makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // From March on, month lengths repeat in groups of five months with 153 days, which this formula
  // reproduces. For 1970-01-01 the year is 1969 and the month index 10, so doy is 306, doe is
  // 135080, and with era 4 the sum is 719468, giving day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same 400-year eras of 146097 days and years starting in
// March. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and month index 10, which is 1970-01-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365; without them the last days of
  // an era or year could land in the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds toward negative infinity, where plain division rounds toward zero. One second before the
// epoch must be day -1 at second 86399, not day 0 at second -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Pads with zeros to at least width digits and never cuts a longer number. The sign is not counted
// in the width, so -5 at width 4 gives -0005.
void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64, which has no positive
  // counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Expects nsec in [0, 1e9) and writes nothing for zero. The leading zeros matter, so all nine
// digits are laid out before the trailing zeros are dropped: 50000000 becomes .05.
void AppendFrac(std::string& out, std::int64_t nsec) {
  if (nsec == 0) return;
  char digits[9];
  std::int64_t v = nsec;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<size_t>(len));
}

// "yyyy-mm-dd<sep>hh:mm:ss[.f]" of the instant shifted by offset seconds.
void AppendCivil(std::string& out, Instant in, int offset, char sep, Frac frac) {
  // Shifting the seconds first and then splitting them as if they were UTC lets the date change
  // too: 23:30 UTC with offset 3600 is 00:30 on the next day.
  std::int64_t local = in.sec + offset;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t sod = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  AppendDigits(out, y, 4);
  out += '-';
  AppendDigits(out, m, 2);
  out += '-';
  AppendDigits(out, d, 2);
  out += sep;
  AppendDigits(out, sod / 3600, 2);
  out += ':';
  AppendDigits(out, sod / 60 % 60, 2);
  out += ':';
  AppendDigits(out, sod % 60, 2);
  if (frac == Frac::kTrimmed) AppendFrac(out, in.nsec);
}

// The sign is written first and the rest works on the magnitude, so -16200 gives -04:30. A zero
// offset gives +00:00; RFC3339 writes Z for that case instead of calling this.
void AppendOffset(std::string& out, int offset) {
  out += offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  AppendDigits(out, a / 3600, 2);
  out += ':';
  AppendDigits(out, a / 60 % 60, 2);
}

// The offset is looked up for the given instant rather than for now, because daylight saving
// changes it over the year. If the conversion fails, UTC is used.
int OffsetAtUnix(std::int64_t sec) {
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// A forward cursor over borrowed text, which must outlive it. A failed Eat or Number leaves the
// position unchanged, and pos_ never passes the end.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  char Next() { return pos_ < s_.size() ? s_[pos_++] : '\0'; }
  // Reads exactly width digits, with no sign or spaces. On failure v may be untouched or partly
  // built, so it is usable only after a true result. The subtraction cannot wrap because pos_ is
  // at most the size.
  bool Number(int width, int& v) {
    if (s_.size() - pos_ < static_cast<size_t>(width)) return false;
    v = 0;
    for (int i = 0; i < width; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += width;
    return true;
  }
  // One or more digits; the first nine count, the rest are truncated.
  bool Fraction(std::int64_t& nsec) {
    size_t start = pos_;
    nsec = 0;
    int used = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (used < 9) {
        nsec = nsec * 10 + (s_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    // Scales short fractions to nanoseconds: .5 reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (; used < 9; ++used) nsec *= 10;
    return pos_ > start;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly.
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// "yyyy-mm-dd<sep>hh:mm:ss[.f](Z|+hh:mm|-hh:mm)" where sep is one of `seps`.
// With `clamp`, an instant a Time cannot hold becomes the nearest one it can.
std::optional<Time> ParseTime(std::string_view s, std::string_view seps, bool clamp = false) {
  // Reads the fixed-width fields from left to right, checks their ranges once the whole text has
  // matched, and only then computes the UTC instant. Malformed text gives nullopt whether or not
  // clamp is set.
  Scanner sc(s);
  int y, mo, d, h, mi, se;
  if (!sc.Number(4, y) || !sc.Eat('-') || !sc.Number(2, mo) || !sc.Eat('-') || !sc.Number(2, d)) return std::nullopt;
  char sep = sc.Next();
  // Next returns a NUL at the end of the text, so text that stops after the date is refused here.
  if (sep == '\0' || seps.find(sep) == std::string_view::npos) return std::nullopt;
  if (!sc.Number(2, h) || !sc.Eat(':') || !sc.Number(2, mi) || !sc.Eat(':') || !sc.Number(2, se)) return std::nullopt;
  std::int64_t nsec = 0;
  // The fraction is optional, but a point must be followed by at least one digit.
  if (sc.Eat('.') && !sc.Fraction(nsec)) return std::nullopt;
  int offset = 0;
  if (sc.Eat('Z') || sc.Eat('z')) {
    offset = 0;
  } else {
    char sign = sc.Next();
    int oh, om;
    if ((sign != '+' && sign != '-') || !sc.Number(2, oh) || !sc.Eat(':') || !sc.Number(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!sc.Done()) return std::nullopt;
  // The month is tested before DaysIn uses it, and short-circuit evaluation makes that order
  // matter. A second of 60 is refused, so leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  Instant in;
  // The offset is subtracted because the text holds local time: 12:00:00+02:00 is 10:00:00 UTC.
  in.sec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
           offset;
  in.nsec = nsec;
  std::optional<Time> t = FromInstant(in);
  // The lower end is one tick above Time::min(), because Time::min() would read back as the zero
  // time.
  if (!t && clamp) t = in.sec < 0 ? Time::min() + Time::duration(1) : Time::max();
  return t;
}

// RFC 3339 text of an instant in the zone `offset` seconds east of UTC.
std::string RFC3339(Instant in, int offset, Frac frac) {
  std::string out;
  out.reserve(40);
  AppendCivil(out, in, offset, 'T', frac);
  if (offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(Time t, int offset_seconds, Frac frac) { return RFC3339(ToInstant(t), offset_seconds, frac); }

std::string FormatRFC3339Unix(std::int64_t unix_seconds, std::optional<int> offset_seconds) {
  // Years 1 to 9999 of the local date, all that RFC 3339 writes.
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  // This first clamp bounds the instant before the local zone is looked up for it.
  std::int64_t sec = std::clamp<std::int64_t>(unix_seconds, kZeroTimeUnix, kLast);
  const int offset = offset_seconds ? *offset_seconds : OffsetAtUnix(sec);
  // The second clamp takes the offset into account so that the local date also stays within years
  // 1 to 9999. With offset 7200 the upper bound drops by 7200 seconds, and the latest text is
  // still 9999-12-31T23:59:59.
  sec = std::clamp<std::int64_t>(sec, kZeroTimeUnix - std::min(offset, 0), kLast - std::max(offset, 0));
  return RFC3339(Instant{sec, 0}, offset, Frac::kNone);
}

std::string FormatRFC3339Local(Time t, Frac frac) {
  // The zero time is defined in UTC; a local rendering of year 1 would carry
  // the zone's historic mean-time offset, which nobody wants to read.
  if (IsZero(t)) return FormatRFC3339UTC(t, frac);
  return FormatRFC3339(t, LocalOffset(t), frac);
}

std::string FormatRFC3339UTC(Time t, Frac frac) { return FormatRFC3339(t, 0, frac); }

// Gives nullopt both for malformed text and for a valid date outside the range of Time; the
// clamped variant below differs only in the second case.
std::optional<Time> ParseRFC3339(std::string_view s) { return ParseTime(s, "Tt"); }

std::optional<Time> ParseRFC3339Clamped(std::string_view s) { return ParseTime(s, "Tt", true); }

int LocalOffset(Time t) { return OffsetAtUnix(ToInstant(t).sec); }

// The text carries no offset, so it cannot be turned back into an instant without knowing the
// zone.
std::string FormatLocalDateTime(Time t) {
  std::string out;
  out.reserve(20);
  AppendCivil(out, ToInstant(t), LocalOffset(t), ' ', Frac::kNone);
  return out;
}

// Always UTC, with a fixed +00:00 suffix that ParseDBTime reads back. Since '+' sorts before '.'
// and both sort before digits, comparing these texts byte by byte follows time order for
// four-digit years, even with trimmed fractions.
std::string FormatDBTime(Time t) {
  std::string out;
  out.reserve(40);
  AppendCivil(out, ToInstant(t), 0, ' ', Frac::kTrimmed);
  out += "+00:00";
  return out;
}

std::optional<Time> ParseDBTime(std::string_view s) { return ParseTime(s, " T"); }

// ---------------------------------------------------------------- Durations

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Below one second a single unit is used, from there on hours, minutes and seconds: 1500 ns is
  // 1.5µs, 90 s is 1m30s and one hour is 1h0m0s.
  if (d.count() == 0) return "0s";
  std::string out;
  uint64_t u;
  if (d.count() < 0) {
    out = "-";
    u = 0 - static_cast<uint64_t>(d.count());
  } else {
    u = static_cast<uint64_t>(d.count());
  }
  // Whole part, then the fraction with trailing zeros dropped.
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac == 0) return s;
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops. For 1050000 ns the fraction is 50000,
    // padded to 050000 and trimmed to give 1.05ms.
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  if (u < kUs) return out + std::to_string(u) + "ns";
  if (u < kMs) return out + with_fraction(u / kUs, u % kUs, 3) + "µs";
  if (u < kS) return out + with_fraction(u / kMs, u % kMs, 6) + "ms";
  uint64_t secs = u / kS, frac = u % kS;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even when they are zero.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + with_fraction(s, frac, 9) + "s";
}

// ---------------------------------------------------------------- Forms

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. A literal plus
// is escaped to %2B and cannot be confused with an encoded space. The slash is escaped too, so
// PathEscape suits a single path segment, not a whole path.
std::string Escape(std::string_view s, bool space_as_plus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The bound is written as an addition because in.size() - 2 would wrap for inputs shorter than
  // two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte is left over: its 8 bits fill two symbols, the low four bits of the second being
  // zero, and padding completes the group. The byte M (0x4D) gives TQ==.
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Sorts pointers, so the caller's list is neither copied nor reordered. The sort is stable to keep
// the values of a repeated key in their given order: b=1, a=2, b=0 gives a=2&b=1&b=0.
std::string EncodeForm(const KeyValues& kv) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(kv.size());
  for (const auto& p : kv) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    // An empty output reliably means the first pair, since every pair adds at least the equals
    // sign.
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, false); }

// ---------------------------------------------------------------- CSV

namespace {
// Declared early for BeginsWithSpace. The unnamed namespaces of one source file are the same
// namespace, so this names the function defined further down.
size_t DecodeRune(std::string_view s, size_t i, unsigned* cp);

// Whether the field begins with a white-space character (ASCII or Unicode).
bool BeginsWithSpace(std::string_view field) {
  if (field.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(field[0]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  unsigned cp = 0;
  if (DecodeRune(field, 0, &cp) == 0) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
}  // namespace

// Quotes a field that starts with white space or contains a comma, a quote or a line break; inner
// quotes are doubled, so a"b becomes "a""b". An empty field stays empty, without quotes.
std::string CSVField(std::string_view field) {
  bool quote = BeginsWithSpace(field);
  if (!quote) quote = field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string CSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += CSVField(fields[i]);
  }
  out += '\n';
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence (2 to 4 bytes) that starts at
// s[i], with its code point; 0 when none starts there (overlong forms and
// surrogates are malformed). Callers handle ASCII themselves.
size_t DecodeRune(std::string_view s, size_t i, unsigned* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // 0xC0 and 0xC1 could only start overlong two-byte forms and bytes above 0xF4 would exceed
  // U+10FFFF, so they get length 0, as continuation bytes do.
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  unsigned v = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    v = (v << 6) | (cc & 0x3F);
  }
  if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (len == 4 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  *cp = v;
  return len;
}

// Length of the valid UTF-8 prefix of s.
size_t ValidPrefix(std::string_view s) {
  size_t i = 0;
  unsigned cp = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (size_t len = DecodeRune(s, i, &cp); len > 0) {
      i += len;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool ValidUTF8(std::string_view s) { return ValidPrefix(s) == s.size(); }

// Each offending byte gets its own U+FFFD and scanning resumes right after it, so E2 82 41 becomes
// two replacement characters followed by A.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    size_t ok = ValidPrefix(s);
    out.append(s.substr(0, ok));
    if (ok == s.size()) break;
    out += "\xEF\xBF\xBD";
    s.remove_prefix(ok + 1);
  }
  return out;
}

namespace {

// The code unit of the \uXXXX escape at s[i] (s[i] is the backslash), or -1.
int EscapedUnit(std::string_view s, size_t i) {
  // The length test comes first, so callers may pass a position at or past the end, as the search
  // for a low surrogate does.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Works on raw JSON text and returns nullopt when nothing has to change, so that the caller can go
// on using its original without a copy.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view s) {
  std::optional<std::string> out;
  size_t copied = 0;  // s[0, copied) is in out already
  size_t i = s.find('\\');
  while (i != std::string_view::npos && i + 1 < s.size()) {
    const int unit = EscapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, "\\" included, is two characters long at least;
      // what follows its first two is ordinary text.
      i = s.find('\\', i + 2);
      continue;
    }
    if (unit <= 0xDBFF) {
      // A high surrogate is valid only when a low one follows directly; the pair is then skipped
      // as a whole, 12 characters. A low surrogate met on its own falls through to the
      // replacement.
      const int low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i = s.find('\\', i + 12);
        continue;
      }
    }
    if (!out) {
      out.emplace();
      out->reserve(s.size());
    }
    out->append(s.substr(copied, i - copied));
    *out += "\\ufffd";
    copied = i + 6;
    i = s.find('\\', copied);
  }
  if (out) out->append(s.substr(copied));
  return out;
}

// Builds a double-quoted, escaped form of any bytes, valid UTF-8 or not. Malformed bytes keep
// their value as \xNN, which sets them apart from a genuine U+FFFD in the text.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](const char* f, unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, f, v);
    out += b;
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex("\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Anything malformed is one \xNN byte.
    unsigned cp = 0;
    size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      hex("\\x%02x", c);
      ++i;
      continue;
    }
    // Escapes characters that would be invisible or ambiguous: C1 controls, the no-break space's
    // neighbour soft hyphen, line and paragraph separators, the byte order mark, private use
    // areas, and the two noncharacters ending each plane, which the mask matches together.
    bool printable = !(cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
                       (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE);
    if (printable) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      hex("\\u%04x", cp);
    } else {
      hex("\\U%08x", cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace encoding
