/*
 * Converts the listener settings to and from JSON, and loads and saves them through the
 * repository. A read passes the stored text through a depth check, the JSON parser and one typed
 * reader per key; a read or decode error ends in a log line and the defaults. A write stores the
 * text first and asks for a restart only once that has succeeded. Decoding fills a local object
 * and copies it out at the end, so a caller gets a complete result or keeps what it had.
 */
#include "service/tessel/repo/settings.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"

namespace repo {
namespace {

tlog::Entry Log() { return tlog::With("origin", "tessel"); }

// For {"httpPort":"9000"} this gives "cannot unmarshal string into field httpPort of type int".
errors::ErrorPtr TypeError(const char* key, const nlohmann::json& v, const char* want) {
  return errors::New(std::string("cannot unmarshal ") + v.type_name() + " into field " + key + " of type " + want);
}

errors::ErrorPtr ReadBool(const nlohmann::json& doc, const char* key, bool* out) {
  auto it = doc.find(key);
  // An absent key and an explicit null both count as success and leave *out alone, so the caller's
  // starting value stands.
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return TypeError(key, *it, "bool");
  *out = it->get<bool>();
  return nullptr;
}

errors::ErrorPtr ReadInt(const nlohmann::json& doc, const char* key, int64_t* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  // A fraction or an exponent (9000.0, 9e3) is not an integer.
  if (!it->is_number_integer()) return TypeError(key, *it, "int");
  // The parser keeps non-negative integers as unsigned, so 9223372036854775808 passes the integer
  // check above, yet converting it to int64_t would turn it negative. Negative numbers are held as
  // signed and skip this test.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return TypeError(key, *it, "int");
  }
  *out = it->get<int64_t>();
  return nullptr;
}

}  // namespace

// An ordered_json keeps insertion order, so these assignments fix the stored key order; a plain
// json object would sort its keys.
nlohmann::ordered_json SettingsJSON(const Settings& s) {
  nlohmann::ordered_json j;
  j["enableHttp"] = s.EnableHttp;
  j["httpPort"] = s.HttpPort;
  j["httpLocalhostOnly"] = s.HttpLocalhostOnly;
  j["enableHttps"] = s.EnableHttps;
  j["httpsPort"] = s.HttpsPort;
  j["httpsLocalhostOnly"] = s.HttpsLocalhostOnly;
  return j;
}

errors::ErrorPtr DecodeSettings(std::string_view json, Settings* out) {
  // The settings are one flat object. A text nested deeper than this is
  // refused unread, as other request bodies are: a megabyte of "[" took some
  // 75 MB to parse.
  constexpr size_t kMaxDepth = 128;
  if (encoding::JSONTooDeep(json, kMaxDepth)) return errors::New("invalid JSON: nested too deeply");
  nlohmann::json doc;
  try {
    // The parser reports malformed text, empty text included, by throwing; the catch turns that
    // into a returned error.
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(e.what());
  }
  // Every field is spelled out because Settings{} would bring in the defaults, and a missing
  // enableHttp would then read as true.
  Settings s{false, 0, false, false, 0, false};
  // null decodes to nothing, leaving every field false or 0.
  if (!doc.is_null()) {
    if (!doc.is_object()) return errors::New(std::string("cannot unmarshal ") + doc.type_name() + " into settings");
    if (auto e = ReadBool(doc, "enableHttp", &s.EnableHttp)) return e;
    if (auto e = ReadInt(doc, "httpPort", &s.HttpPort)) return e;
    if (auto e = ReadBool(doc, "httpLocalhostOnly", &s.HttpLocalhostOnly)) return e;
    if (auto e = ReadBool(doc, "enableHttps", &s.EnableHttps)) return e;
    if (auto e = ReadInt(doc, "httpsPort", &s.HttpsPort)) return e;
    if (auto e = ReadBool(doc, "httpsLocalhostOnly", &s.HttpsLocalhostOnly)) return e;
  }
  *out = s;
  return nullptr;
}

Settings GetSettings(tesselmodels::Repository& repo) {
  std::string value;
  if (auto err = repo.ReadConfig(kSettingsKey, &value)) {
    Log().With("error", err->Message()).Warn("Failed to read settings, using defaults");
    return Settings{};
  }
  // An empty value means nothing is stored, which is normal and not logged. Passed on to
  // DecodeSettings, it would be a parse error.
  if (value.empty()) return Settings{};
  Settings s;
  if (auto err = DecodeSettings(value, &s)) {
    Log().With("error", err->Message()).Error("Failed to unmarshal settings, using defaults");
    return Settings{};
  }
  return s;
}

errors::ErrorPtr UpdateSettings(tesselmodels::Repository& repo, const Settings& s,
                                const std::function<errors::ErrorPtr()>& restart_server) {
  // Storing comes first because a restarted server reads its settings back from the store.
  if (auto err = repo.UpdateConfig(kSettingsKey, encoding::MarshalJSON(SettingsJSON(s)))) return err;
  // An empty function is allowed and means store only.
  if (restart_server) {
    if (auto err = restart_server()) {
      Log().With("error", err->Message()).Error("Failed to restart server after settings update");
    }
  }
  return nullptr;
}

}  // namespace repo
