#include "pkg/nas/webif.h"

#include "pkg/encoding/encoding.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Builds a value from parser events the way the JSON library's own parser
// does: a repeated key keeps its last value.
class TreeBuilder {
 public:
  void Value(nlohmann::json&& v) { (void)Put(std::move(v)); }
  void Open(nlohmann::json&& container) { open_.push_back(Put(std::move(container))); }
  void Key(std::string& key) { slot_ = &(*open_.back())[std::move(key)]; }
  void Close() { open_.pop_back(); }
  nlohmann::json Take() {
    nlohmann::json out = std::move(root_);
    root_ = nullptr;
    return out;
  }

 private:
  // The containers held here stay in place while they are open: an array
  // grows only while it is the innermost one.
  nlohmann::json* Put(nlohmann::json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& in = *open_.back();
    if (in.is_array()) {
      in.push_back(std::move(v));
      return &in.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  nlohmann::json* slot_ = nullptr;  // the member named by the last key
};

// Parser events (the library's SAX interface) for a reply read with an
// ArrayStream: the elements of the top-level object's streamed member are
// built one at a time and handed over; everything else makes the reply's
// value.
class StreamingReader {
 public:
  explicit StreamingReader(ArrayStream& s) : s_(s) {}
  nlohmann::json Take() { return top_.Take(); }

  bool null() { return Scalar(nullptr); }
  bool boolean(bool v) { return Scalar(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return Scalar(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Scalar(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return Scalar(v); }
  bool string(std::string& v) { return Scalar(std::move(v)); }
  bool binary(nlohmann::json::binary_t& v) { return Scalar(nlohmann::json::binary(std::move(v))); }

  bool start_object(size_t) {
    ++depth_;
    if (in_member_) {
      element_.Open(nlohmann::json::object());
      return true;
    }
    if (depth_ == 1) top_object_ = true;
    named_ = false;
    top_.Open(nlohmann::json::object());
    return true;
  }
  bool key(std::string& k) {
    if (in_member_) {
      element_.Key(k);
      return true;
    }
    named_ = depth_ == 1 && top_object_ && k == s_.member;
    if (named_) {
      s_.streamed = false;
      if (s_.restart) s_.restart();
    }
    top_.Key(k);
    return true;
  }
  bool end_object() { return End(); }
  bool start_array(size_t) {
    ++depth_;
    if (in_member_) {
      element_.Open(nlohmann::json::array());
      return true;
    }
    top_.Open(nlohmann::json::array());
    if (named_) {
      in_member_ = true;
      s_.streamed = true;
    }
    named_ = false;
    return true;
  }
  bool end_array() {
    if (in_member_ && depth_ == 2) {
      in_member_ = false;
      --depth_;
      top_.Close();
      return true;
    }
    return End();
  }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  // The streamed member's array is at depth 2; its elements start there.
  template <typename V>
  bool Scalar(V&& v) {
    if (in_member_) {
      element_.Value(nlohmann::json(std::forward<V>(v)));
      if (depth_ == 2) Hand();
      return true;
    }
    named_ = false;
    top_.Value(nlohmann::json(std::forward<V>(v)));
    return true;
  }
  bool End() {
    --depth_;
    if (in_member_) {
      element_.Close();
      if (depth_ == 2) Hand();
      return true;
    }
    top_.Close();
    return true;
  }
  void Hand() { s_.each(element_.Take()); }

  ArrayStream& s_;
  TreeBuilder top_, element_;
  size_t depth_ = 0;         // containers open
  bool top_object_ = false;  // the reply is an object
  bool named_ = false;       // the last key was the member's, at the top
  bool in_member_ = false;   // inside the member's array
};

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

DecodedReply DecodeReply(int status, std::string_view content_type, std::string_view body, XmlAs xml_as,
                         ArrayStream* stream) {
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
    auto parse = [&r, stream](std::string_view text) {
      if (stream == nullptr) {
        r.data = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        return;
      }
      stream->streamed = false;
      StreamingReader reader(*stream);
      const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
      r.data = ok ? reader.Take() : nlohmann::json(nlohmann::json::value_t::discarded);
      if (!ok) stream->streamed = false;
    };
    // The parser refuses text that is not UTF-8, but the NAS sends names as
    // its file system holds them: one such name must not fail a whole
    // listing, so its bad bytes become U+FFFD (as they would on the way out).
    // The same goes for a name written as an escape of half a surrogate pair.
    std::string valid;
    std::string_view text = body;
    if (!encoding::ValidUTF8(text)) {
      valid = encoding::ToValidUTF8(text);
      text = valid;
    }
    if (std::optional<std::string> paired = encoding::ReplaceLoneSurrogateEscapes(text)) {
      valid = std::move(*paired);
      text = valid;
    }
    parse(text);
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
