// libFuzzer entry for reading NAS replies: any bytes, as XML or as JSON,
// must decode or fail with an error, never crash or exhaust the stack; what
// decodes must write out and read back as the same value; the log cut of
// the body stays small.
#include "pkg/nas/webif.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Written out (invalid UTF-8 from XML replaced) and read back unchanged.
void RoundTrips(const nlohmann::json& v, bool from_xml) {
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json back = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  Check(!back.is_discarded());
  if (!from_xml) Check(back == v);
}

void CheckReply(const nas::DecodedReply& r, bool from_xml) {
  Check(r.kind == nas::DecodedReply::kDecoded || r.kind == nas::DecodedReply::kFailed);
  if (r.failed()) {
    Check(!r.error.empty() && r.data.is_null());
    return;
  }
  RoundTrips(r.data, from_xml);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  nas::JsonResult x = nas::XmlToJson(body);
  Check(x.error.empty() != x.value.is_null());
  if (x) Check(x.value.is_object() && x.value.size() == 1);

  nas::DecodedReply as_json = nas::DecodeReply(200, "text/xml; charset=utf-8", body);
  CheckReply(as_json, true);
  // Kept as a document, the same bytes pass or fail alike.
  nas::DecodedReply as_doc = nas::DecodeReply(200, "text/xml; charset=utf-8", body, nas::XmlAs::kDocument);
  Check(as_doc.kind == as_json.kind && as_doc.error == as_json.error && as_doc.data.is_null());
  Check((as_doc.xml != nullptr) == !as_doc.failed());
  nas::DecodedReply plain = nas::DecodeReply(200, "application/json", body);
  CheckReply(plain, false);
  // With its "datas" streamed, the same reply passes or fails alike, and the
  // elements put back in place make the same value.
  nlohmann::json elements = nlohmann::json::array();
  nas::ArrayStream stream;
  stream.member = "datas";
  stream.restart = [&elements] { elements = nlohmann::json::array(); };
  stream.each = [&elements](nlohmann::json&& e) { elements.push_back(std::move(e)); };
  nas::DecodedReply streamed = nas::DecodeReply(200, "application/json", body, nas::XmlAs::kJson, &stream);
  Check(streamed.kind == plain.kind && streamed.error == plain.error);
  if (stream.streamed) {
    Check(!streamed.failed() && streamed.data.is_object() && streamed.data["datas"] == nlohmann::json::array());
    streamed.data["datas"] = std::move(elements);
  }
  Check(streamed.data == plain.data);

  std::string cut = nas::CutForLog(body);
  if (body.size() <= nas::kLogCutBytes) {
    Check(cut == body);
  } else {
    size_t kept = cut.rfind("... (cut, ");
    Check(kept != std::string::npos && kept <= nas::kLogCutBytes && kept + 3 >= nas::kLogCutBytes);
    Check(cut.size() <= nas::kLogCutBytes + 64 && body.substr(0, kept) == std::string_view(cut).substr(0, kept));
  }
  Check(nas::DecodeReply(500, "text/html", body).detail == cut);
  return 0;
}
