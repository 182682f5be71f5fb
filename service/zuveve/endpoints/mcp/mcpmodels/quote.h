// Quoting of texts for messages: double quotes, with \" \\ \a \b \f \n \r
// \t \v, other control characters and invalid UTF-8 bytes as \xNN, and
// non-printing code points as \uNNNN; printable UTF-8 kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace mcpmodels {

std::string QuoteText(std::string_view s);

}  // namespace mcpmodels
