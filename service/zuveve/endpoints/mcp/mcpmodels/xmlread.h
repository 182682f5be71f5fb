// Reading elements of NAS XML replies (pugixml) into the fields of a record,
// shared by the tool providers.
#pragma once

#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"

#include <pugixml.hpp>

#include <string>

namespace mcpmodels {

// Concatenated character data of an element's direct children.
std::string Text(pugi::xml_node n);
// Text of the first child element `name` ("" when absent).
std::string ChildText(pugi::xml_node n, const char* name);
// An AnyBool from the child `name`: absent keeps false; present decodes by
// the XML rule (DecodeFailure on any other text).
AnyBool ChildBool(pugi::xml_node n, const char* name);
// Lenient numbers from the child `name` (absent: 0); they never fail.
AnyInt ChildInt(pugi::xml_node n, const char* name);
AnyFloat ChildFloat(pugi::xml_node n, const char* name);

}  // namespace mcpmodels
