// Local dates, the XML reply reader and the small conversions of the readers.
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"

#include "pkg/encoding/encoding.h"
#include "pkg/nas/webif.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

namespace nasstatus::internal {

namespace {

// Escapes only the quote and the backslash, so a"b becomes "a\"b"; other bytes are copied as they
// are.
std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Century years need divisibility by 400: 2000 is a leap year, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  // month indexes the table and must be 1 to 12; ParseLocal has rejected other months before it
  // calls.
  return kDays[month - 1];
}

// Local broken-down time of t.
std::tm LocalTm(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// A Time holds about 292 years around 1970 in nanoseconds. Dates beyond
// that (a year 2999 is a valid date) are saturated a month inside the range,
// so that adding a day or going back a week cannot overflow either.
Time FromTimeT(std::time_t tt) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  constexpr std::time_t kMargin = 30 * 86400;
  const std::time_t max = duration_cast<seconds>(Time::max().time_since_epoch()).count() - kMargin;
  const std::time_t min = duration_cast<seconds>(Time::min().time_since_epoch()).count() + kMargin;
  // Clamped while still in seconds, because the conversion to the clock's finer unit is what would
  // overflow.
  return std::chrono::system_clock::from_time_t(std::clamp(tt, min, max));
}

}  // namespace

int64_t WholeMinutes(double minutes) { return mcpmodels::SaturatingTrunc(minutes); }

// Walks layout and value side by side: a layout element consumes digits from the value, and other
// layout text must match literally. The first mismatch or out-of-range field returns with error
// set and time left at its default. Parts that the layout lacks keep their starting values, so a
// plain date means midnight.
ParsedTime ParseLocal(std::string_view layout, std::string_view value) {
  ParsedTime out;
  const std::string full_layout(layout);
  const std::string full_value(value);
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return fmt::format("parsing time {} as {}: cannot parse {} as {}", QuoteGo(full_value), QuoteGo(full_layout),
                       QuoteGo(value_elem), QuoteGo(layout_elem));
  };
  auto range = [&](std::string_view what) {
    return fmt::format("parsing time {}: {} out of range", QuoteGo(full_value), what);
  };
  // Up to two digits; `fixed` demands exactly two.
  auto getnum = [](std::string_view& s, bool fixed, int* n) {
    // With fixed unset, "7:05" yields 7 and leaves ":05"; with it set, "8-20" is refused because
    // the second character is no digit.
    if (s.empty() || !encoding::IsAsciiDigit(s[0])) return false;
    if (s.size() < 2 || !encoding::IsAsciiDigit(s[1])) {
      if (fixed) return false;
      *n = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    *n = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  };

  int year = 1, month = 1, day = 1, hour = 0, minute = 0;
  std::string_view l = layout, v = value;
  static const std::string_view kElems[] = {"2006", "01", "02", "15", "04"};
  while (!l.empty()) {
    std::string_view elem;
    for (auto e : kElems) {
      // substr shortens itself near the end of the layout, so a short remainder simply fails to
      // match.
      if (l.substr(0, e.size()) == e) {
        elem = e;
        break;
      }
    }
    if (elem.empty()) {
      // A literal: everything up to the next element.
      size_t n = 1;
      while (n < l.size()) {
        bool starts = false;
        // The literal stops where an element begins, so in kMinuteLayout the literals are "-",
        // "-", " " and ":", each matched on its own.
        for (auto e : kElems) starts = starts || l.substr(n, e.size()) == e;
        if (starts) break;
        ++n;
      }
      std::string_view lit = l.substr(0, n);
      // A value that ends early fails here too: "2025-08-20" read with kMinuteLayout has "" left
      // where " " is due.
      if (v.substr(0, lit.size()) != lit) {
        out.error = cannot(v, lit);
        return out;
      }
      v.remove_prefix(lit.size());
      l.remove_prefix(n);
      continue;
    }
    std::string_view hold = v;
    l.remove_prefix(elem.size());
    bool ok = true;
    std::string_view range_err;
    if (elem == "2006") {
      ok = v.size() >= 4 && std::all_of(v.begin(), v.begin() + 4, encoding::IsAsciiDigit);
      if (ok) {
        year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
        v.remove_prefix(4);
      }
    } else if (elem == "01") {
      ok = getnum(v, true, &month);
      if (ok && (month < 1 || month > 12)) range_err = "month";
    } else if (elem == "02") {
      ok = getnum(v, true, &day);
      // Only a coarse limit, since the length of the month is applied after the whole value has
      // been read. Day 00 also passes here and is refused there.
      if (ok && day > 31) range_err = "day";
    } else if (elem == "15") {
      ok = getnum(v, false, &hour);
      if (ok && hour > 23) range_err = "hour";
    } else {
      ok = getnum(v, true, &minute);
      if (ok && minute > 59) range_err = "minute";
    }
    if (!range_err.empty()) {
      out.error = range(range_err);
      return out;
    }
    if (!ok) {
      out.error = cannot(hold, elem);
      return out;
    }
  }
  if (!v.empty()) {
    out.error = fmt::format("parsing time {}: extra text: {}", QuoteGo(full_value), QuoteGo(v));
    return out;
  }
  // Needs the final year and month: 2025-02-30 passed the limit of 31 but exceeds the 28 days of
  // that February, while 2024-02-29 is accepted.
  if (day < 1 || day > DaysIn(month, year)) {
    out.error = range("day");
    return out;
  }
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so August 2025 is stored as 125 and 7.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out whether summer time applies on that date; a fixed 0 would put summer
  // times an hour off.
  tm.tm_isdst = -1;
  out.time = FromTimeT(std::mktime(&tm));
  return out;
}

// Seconds are cut, not rounded: 13:45:59 prints as 13:45.
std::string FormatLocalMinute(Time t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string FormatLocalSeconds(Time t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Time LocalEndOfDay(Time t) {
  // Set on the clock rather than added to midnight: a day on which daylight
  // saving time begins or ends is 23 or 25 hours long.
  std::tm tm = LocalTm(t);
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // The flag copied from t may be wrong by evening: 00:30 on the day summer time begins still
  // carries winter time.
  tm.tm_isdst = -1;
  return FromTimeT(std::mktime(&tm));
}

Time AddLocalDays(Time t, int days) {
  std::tm tm = LocalTm(t);
  // tm holds whole seconds only, so the fraction is set aside here and added back to the result.
  auto sub = t - std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(t));
  // The day may leave the month's range, and mktime normalises it: 3 March 2025 less 7 days is day
  // -4, which becomes 24 February.
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return FromTimeT(std::mktime(&tm)) + sub;
}

XmlReply ReadXml(const nasservice::NasReply& reply) {
  XmlReply out;
  // A reply of another content type or a status outside 200 to 299 is no error here; it yields an
  // empty document.
  if (!nas::IsXmlContentType(reply.content_type) || reply.status < 200 || reply.status > 299) {
    out.doc = std::make_shared<pugi::xml_document>();
    out.root = out.doc->root();  // no children: every field reads empty
    return out;
  }
  // A request made with KeepXml brings the document parsed already.
  nas::VeltraDoc d = reply.xml ? nas::readVeltraDoc(reply.xml) : nas::readVeltraDoc(reply.body);
  if (!d) throw DecodeFailure(d.error);
  // root is only a handle into the document, so both travel together and doc must be kept as long
  // as root is used.
  out.doc = d.doc;
  out.root = d.root;
  return out;
}

int64_t AtoiOrZero(std::string_view s) {
  // Go's Atoi: an optional sign, then digits only.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Catches the empty text as well as a lone sign, which also makes reading s[0] below valid.
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (!encoding::IsAsciiDigit(s[k])) return 0;
  }
  std::string_view digits = s.substr(i);
  // from_chars refuses a '+' and reports overflow instead of wrapping.
  std::string text;
  if (s[0] == '-') text += '-';
  text.append(digits);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range gives 0, not the nearest limit as WholeArg does: "99999999999999999999" reads as
  // 0.
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

int64_t CPUCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it respects pinning: a process bound to 4 of 16
  // processors gets 4. The call can fail when the kernel's mask is larger than cpu_set_t, and then
  // the general count is used.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, so the result is kept at 1 or
  // more.
  return n > 0 ? n : 1;
}

}  // namespace nasstatus::internal
