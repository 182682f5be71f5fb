// Readers of tool-call arguments, shared by the tool providers. Each takes
// the call's arguments (null or a non-object value holds no argument) and
// one key, and answers nullopt when the argument is absent or of a kind the
// reader does not take; the tool then applies its own default.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mcpmodels {

// A JSON number with its fraction dropped, or a text holding a decimal
// integer; saturated at the 64-bit range.
std::optional<int64_t> WholeArg(const nlohmann::ordered_json& args, const std::string& key);
// A JSON number, or a text holding a decimal number (no "nan", "inf" or hex).
std::optional<double> NumberArg(const nlohmann::ordered_json& args, const std::string& key);
// A JSON string only.
std::optional<std::string> TextArg(const nlohmann::ordered_json& args, const std::string& key);
// The string elements of a JSON array in order (others dropped); nullopt
// when not an array.
std::optional<std::vector<std::string>> StringsArg(const nlohmann::ordered_json& args, const std::string& key);

// Truncation toward zero that cannot overflow: saturated at the 64-bit
// range, NaN gives 0.
int64_t SaturatingTrunc(double v);

}  // namespace mcpmodels
