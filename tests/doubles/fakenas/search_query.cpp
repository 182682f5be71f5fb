/*
 * Turns a search query into groups of alternatives of terms and tests index items against the
 * result. The token reader deals with quotes, escapes and minus signs, while the loop above it
 * builds the groups and refuses bad nesting. A parsed query is plain data, so one parse can serve
 * many items. Matching walks the groups and stops at the first one that fails.
 */
#include "tests/doubles/fakenas/search_query.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace fakenas {

namespace {

using json = nlohmann::json;
using Alternative = std::vector<SearchTerm>;
using Group = std::vector<Alternative>;

// ">10MB": a greater-than sign, digits, and an optional unit.
int64_t SizeLimit(std::string_view v) {
  const std::invalid_argument bad("size takes >N with KB, MB, GB or no unit");
  if (v.size() < 2 || v[0] != '>') throw bad;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data() + 1, v.data() + v.size(), n);
  // from_chars accepts a minus sign, so ">-5" has to be refused by the n < 0 test. A number too
  // large for int64_t shows up as an error in ec.
  if (ec != std::errc() || n < 0) throw bad;
  std::string_view unit(end, static_cast<size_t>(v.data() + v.size() - end));
  // For ">10MB" n is 10 and the unit "MB", which gives 10 << 20 = 10485760. Units are matched in
  // upper case, so "mb" reaches the final throw.
  if (unit.empty()) return n;
  if (unit == "KB") return n << 10;
  if (unit == "MB") return n << 20;
  if (unit == "GB") return n << 30;
  throw bad;
}

// Reads "(a OR b c) -d" as two groups: one with the alternatives {a} and {b, c}, one with the
// negated term d. It holds only a view, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view q) : q_(q) {}

  SearchQuery Parse() {
    SearchQuery out;
    for (Token t = Next(); t.kind != Token::kEnd; t = Next()) {
      if (t.kind == Token::kClose) throw std::invalid_argument("unbalanced )");
      if (t.kind == Token::kOr) t = Token{Token::kTerm, SearchTerm{"", "OR"}};
      if (t.kind == Token::kTerm) {
        out.push_back(Group{Alternative{std::move(t.term)}});
        continue;
      }
      Group g;
      Alternative cur;
      for (;;) {
        Token in = Next();
        if (in.kind == Token::kEnd) throw std::invalid_argument("missing )");
        if (in.kind == Token::kOpen) throw std::invalid_argument("nested group");
        if (in.kind == Token::kClose) break;
        if (in.kind == Token::kOr) {
          if (cur.empty()) throw std::invalid_argument("OR without a left side");
          g.push_back(std::move(cur));
          cur.clear();
          continue;
        }
        cur.push_back(std::move(in.term));
      }
      // An empty alternative at the closing parenthesis means "()" when no alternative was stored
      // before it, and "(a OR )" otherwise.
      if (cur.empty()) throw std::invalid_argument(g.empty() ? "empty group" : "OR without a right side");
      g.push_back(std::move(cur));
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  struct Token {
    enum Kind { kEnd, kOpen, kClose, kOr, kTerm } kind = kEnd;
    SearchTerm term;
  };

  Token Next() {
    while (i_ < q_.size() && q_[i_] == ' ') ++i_;
    Token t;
    if (i_ >= q_.size()) return t;
    if (q_[i_] == '(' || q_[i_] == ')') {
      t.kind = q_[i_++] == '(' ? Token::kOpen : Token::kClose;
      return t;
    }
    t.kind = Token::kTerm;
    if (q_[i_] == '-') {
      t.term.negated = true;
      ++i_;
    }
    for (std::string_view field : {"category", "size", "path", "name"}) {
      // Any other field name falls through to the bare word below, so title:"x" is refused there
      // for its stray quote.
      if (q_.substr(i_, field.size() + 2) == std::string(field) + ":\"") {
        i_ += field.size() + 1;
        t.term.field = std::string(field);
        t.term.value = Quoted();
        t.term.quoted = true;
        // Called only for its exception: a bad size must fail the parse, not a later match.
        if (field == "size") SizeLimit(t.term.value);
        return t;
      }
    }
    if (i_ < q_.size() && q_[i_] == '"') {
      t.term.value = Quoted();
      t.term.quoted = true;
      return t;
    }
    const size_t start = i_;
    while (i_ < q_.size() && q_[i_] != ' ' && q_[i_] != '(' && q_[i_] != ')') ++i_;
    t.term.value = std::string(q_.substr(start, i_ - start));
    if (t.term.value.empty()) throw std::invalid_argument("a minus sign without a word");
    // A quote inside a word is one that a value should have escaped.
    if (t.term.value.find('"') != std::string::npos) throw std::invalid_argument("stray quote");
    // A negated -OR stays an ordinary word.
    if (t.term.value == "OR" && !t.term.negated) t.kind = Token::kOr;
    return t;
  }

  std::string Quoted() {
    ++i_;  // the opening quote
    std::string out;
    while (i_ < q_.size()) {
      char ch = q_[i_++];
      if (ch == '"') return out;
      if (ch == '\\') {
        if (i_ >= q_.size()) break;
        ch = q_[i_++];
      }
      out += ch;
    }
    throw std::invalid_argument("unterminated quote");
  }

  std::string_view q_;
  size_t i_ = 0;
};

bool TermMatches(const SearchTerm& t, const json& item) {
  bool hit = false;
  if (t.field == "category") {
    auto cats = item.find("category");
    hit = cats != item.end() && cats->is_array() && std::find(cats->begin(), cats->end(), json(t.value)) != cats->end();
  } else if (t.field == "size") {
    hit = SearchItemSize(item) > SizeLimit(t.value);
  } else if (t.field == "path") {
    std::string path = SearchItemText(item, "path");
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    // The value "Public/a" matches "Public/a" and "Public/a/b" but not "Public/ab", because the
    // next character must be a slash.
    hit = path.rfind(t.value, 0) == 0 && (path.size() == t.value.size() || path[t.value.size()] == '/');
  } else if (t.field == "name") {
    hit = FoldedContains(SearchItemText(item, "name"), t.value);
  } else {
    std::string text =
        SearchItemText(item, "name") + " " + SearchItemText(item, "title") + " " + SearchItemText(item, "content");
    if (auto h = item.find("highlight"); h != item.end() && h->is_object()) text += " " + SearchItemText(*h, "content");
    hit = FoldedContains(text, t.value);
  }
  return hit != t.negated;
}

}  // namespace

SearchQuery ParseSearchQuery(std::string_view q) { return Parser(q).Parse(); }

bool FoldedContains(std::string haystack, std::string needle) {
  auto fold = [](std::string& s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  };
  fold(haystack);
  fold(needle);
  return haystack.find(needle) != std::string::npos;
}

bool SearchItemMatches(const SearchQuery& q, const json& item) {
  for (const auto& group : q) {
    bool any = false;
    for (const auto& alt : group) {
      any = any || std::all_of(alt.begin(), alt.end(), [&](const SearchTerm& t) { return TermMatches(t, item); });
    }
    if (!any) return false;
  }
  // A query without groups matches every item.
  return true;
}

std::string SearchItemText(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t SearchItemSize(const json& item) {
  auto it = item.find("size");
  if (it == item.end()) return 0;
  if (it->is_number()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  int64_t v = 0;
  // Text without leading digits leaves v at 0, and "12 KB" reads as 12.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace fakenas
