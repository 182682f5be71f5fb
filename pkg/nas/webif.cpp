#include "pkg/nas/webif.h"

#include "pkg/encoding/encoding.h"

#include <algorithm>
#include <cctype>

namespace nas {

namespace {

// All character data directly inside `n`, CDATA included.
std::string OwnText(const pugi::xml_node& n) {
  std::string t;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
  }
  return t;
}

bool OnlySpace(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch) != 0; });
}

// Whether elements below the document element `top` (at depth 1) nest
// deeper than kMaxDepth. pugixml parses and walks without recursion, so
// this is safe on any document it accepted.
bool NestsTooDeep(pugi::xml_node top) {
  struct Walker : pugi::xml_tree_walker {
    bool deeper = false;
    bool for_each(pugi::xml_node& n) override {
      // Children of `top` are at walker depth 0, element depth 2.
      if (n.type() == pugi::node_element && static_cast<size_t>(depth()) + 2 > kMaxDepth) deeper = true;
      return !deeper;
    }
  } w;
  top.traverse(w);
  return w.deeper;
}

// Recursive: callers check NestsTooDeep first.
nlohmann::json Convert(const pugi::xml_node& n) {
  bool has_elements = false;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      has_elements = true;
      break;
    }
  }
  if (!has_elements && !n.first_attribute()) return OwnText(n);

  nlohmann::json obj = nlohmann::json::object();
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    obj[std::string("@") + a.name()] = a.value();
  }
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    nlohmann::json v = Convert(c);
    auto it = obj.find(c.name());
    if (it == obj.end()) {
      obj[c.name()] = std::move(v);
    } else if (it->is_array()) {
      // Only repeated children make arrays: an element never converts to one.
      it->push_back(std::move(v));
    } else {
      nlohmann::json first = std::move(*it);
      *it = nlohmann::json::array({std::move(first), std::move(v)});
    }
  }
  std::string text = OwnText(n);
  if (!text.empty() && !OnlySpace(text)) obj["#text"] = text;
  return obj;
}

std::string ParseError(const pugi::xml_parse_result& res) {
  return std::string("xml: ") + res.description() + " at offset " + std::to_string(res.offset);
}

std::string MediaType(std::string_view content_type) {
  std::string_view mt = content_type.substr(0, content_type.find(';'));
  std::string out(mt);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

}  // namespace

std::string CutForLog(std::string_view text) {
  if (text.size() <= kLogCutBytes) return std::string(text);
  size_t n = kLogCutBytes;
  // Step back over continuation bytes so the cut falls before a character.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  return std::string(text.substr(0, n)) + "... (cut, " + std::to_string(text.size()) + " bytes in all)";
}

std::string VeltraDoc::Text(const char* name) const {
  if (!root) return "";
  return OwnText(root.child(name));
}

VeltraDoc readVeltraDoc(std::string_view body) {
  VeltraDoc d;
  d.doc = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result res = d.doc->load_buffer(body.data(), body.size());
  if (!res) {
    d.error = ParseError(res);
    return d;
  }
  return readVeltraDoc(std::move(d.doc));
}

VeltraDoc readVeltraDoc(std::shared_ptr<pugi::xml_document> doc) {
  VeltraDoc d;
  d.doc = std::move(doc);
  pugi::xml_node el = d.doc->document_element();
  if (!el || kVeltraRoot != el.name()) {
    d.error = std::string("xml: root element is not ") + std::string(kVeltraRoot);
    return d;
  }
  d.root = el;
  return d;
}

namespace {

// Parses `xml` into doc by the rules of XmlToJson: "" or why it failed.
std::string ParseChecked(std::string_view xml, pugi::xml_document& doc) {
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size());
  if (!res) return ParseError(res);
  pugi::xml_node el = doc.document_element();
  if (!el) return "xml: no document element";
  if (NestsTooDeep(el)) return "xml: elements nested deeper than " + std::to_string(kMaxDepth) + " levels";
  return "";
}

}  // namespace

JsonResult XmlToJson(std::string_view xml) {
  JsonResult r;
  pugi::xml_document doc;
  r.error = ParseChecked(xml, doc);
  if (!r.error.empty()) return r;
  pugi::xml_node el = doc.document_element();
  r.value = nlohmann::json::object();
  r.value[el.name()] = Convert(el);
  return r;
}

nlohmann::json AsList(const nlohmann::json& v) {
  if (v.is_array()) return v;
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return nlohmann::json::array();
  return nlohmann::json::array({v});
}

bool IsJsonContentType(std::string_view content_type) {
  return MediaType(content_type).find("json") != std::string::npos;
}

bool IsXmlContentType(std::string_view content_type) {
  return MediaType(content_type).find("xml") != std::string::npos;
}

DecodedReply DecodeReply(int status, std::string_view content_type, std::string_view body, XmlAs xml_as) {
  DecodedReply r;
  r.status = status;
  if (status >= 400) {
    r.kind = DecodedReply::kFailed;
    r.error = "status " + std::to_string(status);
    r.detail = CutForLog(body);
    return r;
  }
  if (status < 200 || status > 299) return r;  // kEmpty
  if (IsJsonContentType(content_type)) {
    if (encoding::JSONTooDeep(body, kMaxDepth)) {
      r.kind = DecodedReply::kFailed;
      r.error = "json: reply nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return r;
    }
    // The parser refuses text that is not UTF-8, but the NAS sends names as
    // its file system holds them: one such name must not fail a whole
    // listing, so its bad bytes become U+FFFD (as they would on the way out).
    if (encoding::ValidUTF8(body)) {
      r.data = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    } else {
      std::string valid = encoding::ToValidUTF8(body);
      r.data = nlohmann::json::parse(valid.begin(), valid.end(), nullptr, /*allow_exceptions=*/false);
    }
    if (r.data.is_discarded()) {
      r.data = nullptr;
      r.kind = DecodedReply::kFailed;
      r.error = "json: reply does not parse";
      return r;
    }
    r.kind = DecodedReply::kDecoded;
    return r;
  }
  if (IsXmlContentType(content_type) && xml_as == XmlAs::kDocument) {
    auto doc = std::make_shared<pugi::xml_document>();
    r.error = ParseChecked(body, *doc);
    if (!r.error.empty()) {
      r.kind = DecodedReply::kFailed;
      return r;
    }
    r.xml = std::move(doc);
    r.kind = DecodedReply::kDecoded;
    return r;
  }
  if (IsXmlContentType(content_type)) {
    JsonResult j = XmlToJson(body);
    if (!j) {
      r.kind = DecodedReply::kFailed;
      r.error = j.error;
      return r;
    }
    r.data = std::move(j.value);
    r.kind = DecodedReply::kDecoded;
    return r;
  }
  return r;
}

}  // namespace nas
