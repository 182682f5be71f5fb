// Reading tool arguments by the rule every tool shares: a text counts only
// when it is a JSON string, a whole number is a JSON number with its
// fraction dropped or a text holding a decimal integer, an array keeps only
// its string elements; anything else, or a missing argument, is absent (the
// tool's default). Null or a non-object `args` holds no argument.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mcpmodels {

// Saturated at the 64-bit range. nullopt: absent or another kind.
std::optional<int64_t> WholeArg(const nlohmann::ordered_json& args, const std::string& key);
// A JSON number, or a text holding a decimal number (no "nan", "inf" or hex).
std::optional<double> NumberArg(const nlohmann::ordered_json& args, const std::string& key);
// A JSON string only.
std::optional<std::string> TextArg(const nlohmann::ordered_json& args, const std::string& key);
// The string elements of a JSON array in order; nullopt when not an array.
std::optional<std::vector<std::string>> StringsArg(const nlohmann::ordered_json& args, const std::string& key);

// Truncation toward zero that cannot overflow: saturated at the 64-bit
// range, NaN gives 0.
int64_t SaturatingTrunc(double v);

}  // namespace mcpmodels
