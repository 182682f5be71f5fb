/*
 * Reads the text of pugixml elements and decodes it into strings, booleans and numbers, with
 * ChildText and the typed readers all going through Text.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/xmlread.h"

namespace mcpmodels {

std::string Text(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // Text inside nested elements is left out: <a>1<b>2</b>3</a> gives "13".
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string ChildText(pugi::xml_node n, const char* name) { return Text(n.child(name)); }

AnyBool ChildBool(pugi::xml_node n, const char* name) {
  AnyBool b;
  pugi::xml_node c = n.child(name);
  if (!c) return b;
  // Turns the decoder's returned error into an exception, so a bad boolean ends the caller's whole
  // decoding.
  if (errors::ErrorPtr err = b.DecodeXML(Text(c))) throw DecodeFailure(err->Message());
  return b;
}

AnyInt ChildInt(pugi::xml_node n, const char* name) {
  AnyInt v;
  if (pugi::xml_node c = n.child(name)) v.DecodeXML(Text(c));
  return v;
}

AnyFloat ChildFloat(pugi::xml_node n, const char* name) {
  AnyFloat v;
  if (pugi::xml_node c = n.child(name)) v.DecodeXML(Text(c));
  return v;
}

}  // namespace mcpmodels
