// Reading the replies of the NAS's web interface: XML documents under the
// root element VeltraDocRoot, JSON documents, and the status and content-type
// rules every caller shares.
#pragma once

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nas {

inline constexpr std::string_view kVeltraRoot = "VeltraDocRoot";

// Replies nested deeper than this (XML elements, JSON arrays and objects)
// are refused before anything is built from them: the conversion and every
// reader of the result recurse into the value.
inline constexpr size_t kMaxDepth = 256;

// How much of a reply body a log line may carry.
inline constexpr size_t kLogCutBytes = 4096;

// `text` as it may go into a log line: up to kLogCutBytes of it (never
// ending inside a UTF-8 sequence), followed by a note with the full size
// when it was longer.
std::string CutForLog(std::string_view text);

// A parsed XML reply. `root` stays valid as long as this value (or a copy)
// lives.
struct VeltraDoc {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node root;  // the VeltraDocRoot element; empty on error
  std::string error;    // "" on success

  explicit operator bool() const { return error.empty(); }
  // Text of the first child element `name` of the root ("" when absent).
  std::string Text(const char* name) const;
};

// Parses `body` as XML. Fails when it is not well-formed or its document
// element is not VeltraDocRoot.
VeltraDoc readVeltraDoc(std::string_view body);
// The same check of a document parsed already.
VeltraDoc readVeltraDoc(std::shared_ptr<pugi::xml_document> doc);

struct JsonResult {
  nlohmann::json value;
  std::string error;  // "" on success
  explicit operator bool() const { return error.empty(); }
};

// Turns an XML document into JSON. The document element becomes the one key
// of the top object. For every element:
//   - no attributes and no child elements: its text as a string (CDATA
//     included, kept as written; an empty element gives "");
//   - otherwise an object: each attribute as "@name" (string); each child
//     element under its name, several children of one name as an array in
//     document order (a single child stays a plain value, so readers of a
//     list accept both: see AsList); text that is not only white space as
//     "#text".
// Comments and processing instructions are dropped. Fails on malformed XML
// and on elements nested deeper than kMaxDepth (the document element is at
// depth 1).
JsonResult XmlToJson(std::string_view xml);

// A converted element read as a list: an array as it is, null or "" as no
// element, anything else as a list of one.
nlohmann::json AsList(const nlohmann::json& v);

// A web-interface reply classified by the rules all callers share.
struct DecodedReply {
  enum Kind {
    kDecoded,  // 2xx with a JSON or XML content type: `data` (or `xml`) holds the document
    kEmpty,    // 2xx with another content type, or 1xx/3xx: nothing to read
    kFailed,   // status >= 400, or a body that does not decode or nests too deeply
  } kind = kEmpty;
  int status = 0;
  nlohmann::json data;  // XML arrives converted (XmlToJson), JSON as parsed
  // XML decoded with XmlAs::kDocument: the parsed document (data stays null).
  std::shared_ptr<pugi::xml_document> xml;
  std::string error;    // for kFailed: a short text without the body
  std::string detail;   // for a status >= 400: the body cut by CutForLog, for the log only

  bool failed() const { return kind == kFailed; }
  // The NAS lacks this API: callers fall back or report it missing.
  bool not_found() const { return status == 404; }
};

// True when the content type names JSON or XML ("application/json",
// "text/xml; charset=utf-8", "application/problem+json", ...).
bool IsJsonContentType(std::string_view content_type);
bool IsXmlContentType(std::string_view content_type);

// How an XML reply is decoded: converted to JSON (XmlToJson), or kept as
// the parsed document for a caller that reads the XML itself (the same
// checks, without building the JSON it would not read).
enum class XmlAs { kJson, kDocument };

// One array member of a JSON reply's top-level object, read element by
// element while the reply is parsed instead of as part of
// DecodedReply::data (where the member stays, as an empty array). For
// replies that are mostly one long list: a folder listing of 10,000 entries
// is 7 MB of JSON, and as one tree it costs more to build and to free than
// to read. Elements come as the parser would have built them.
struct ArrayStream {
  std::string member;
  // Called where the reply names the member (again: as in `data`, its last
  // occurrence counts, so what came before is dropped).
  std::function<void()> restart;
  // Each element of the member's array, in order.
  std::function<void(nlohmann::json&& element)> each;
  // Set by DecodeReply: the last occurrence of the member was an array and
  // its elements went to `each`. False for a member that is absent or of
  // another kind (then `data` holds it).
  bool streamed = false;
};

// `stream`, when given, applies to a JSON reply (see ArrayStream). A reply
// that fails to parse fails as without it; the elements already handed
// over are then to be dropped.
DecodedReply DecodeReply(int status, std::string_view content_type, std::string_view body,
                         XmlAs xml_as = XmlAs::kJson, ArrayStream* stream = nullptr);

}  // namespace nas
