// The search application's query language, as far as the fake needs it to
// answer the daemon's queries: field:"value" clauses (category, size, path,
// name), a "quoted phrase", bare words, -word, and parenthesised groups of
// alternatives joined by OR. Inside double quotes a backslash takes the next
// character literally. A top-level OR is an ordinary word.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fakenas {

struct SearchTerm {
  std::string field;  // "", "category", "size", "path" or "name"
  std::string value;  // unescaped
  bool quoted = false;
  bool negated = false;
};
// Groups that must all match; a group matches when one of its alternatives
// (terms that must all match) does.
using SearchQuery = std::vector<std::vector<std::vector<SearchTerm>>>;

// Throws std::invalid_argument, with the reason, for text the application
// refuses: unbalanced quotes or parentheses, a quote inside a bare word (as
// an unescaped quote in a value leaves behind), an empty group "()", a dangling
// OR or minus sign, a nested group, a size other than ">N" with KB, MB, GB or
// no unit.
SearchQuery ParseSearchQuery(std::string_view q);

// Matching an item of the application's index (an object with "name",
// "title", "content", "highlight.content", "path", "size", "category"):
// category exact; size greater than; path a prefix ending at a slash (leading
// slashes ignored); name, phrases and words case-folded substrings of the
// name, title and texts.
bool SearchItemMatches(const SearchQuery& q, const nlohmann::json& item);

// Whether `haystack` holds `needle`, ASCII letters compared without case:
// how the fake matches names against keywords everywhere.
bool FoldedContains(std::string haystack, std::string needle);

// Readers that tolerate missing keys and keys of another type ("" and 0).
std::string SearchItemText(const nlohmann::json& item, const char* key);
int64_t SearchItemSize(const nlohmann::json& item);

}  // namespace fakenas
