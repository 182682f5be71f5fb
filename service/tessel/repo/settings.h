// The listener settings, kept as compact JSON in the configs row "settings".
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "pkg/errors/errors.h"
#include "service/tessel/models/records.h"

namespace repo {

inline constexpr const char* kSettingsKey = "settings";

// Field order is the stored key order. The initializers are the defaults
// that apply when no usable row is stored. The ports are as wide as the
// record's integers: a whole number past 65535 decodes as such, and the
// port check refuses it as an invalid port rather than a malformed body.
struct Settings {
  bool EnableHttp = true;
  int64_t HttpPort = 8442;
  bool HttpLocalhostOnly = false;
  bool EnableHttps = true;
  int64_t HttpsPort = 8443;
  bool HttpsLocalhostOnly = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// {"enableHttp":..,"httpPort":..,"httpLocalhostOnly":..,"enableHttps":..,
//  "httpsPort":..,"httpsLocalhostOnly":..}
nlohmann::ordered_json SettingsJSON(const Settings& s);

// Decodes stored or received JSON into *out, which starts all false and 0:
// a key that is missing (or null) stays false or 0 rather than taking its
// default; unknown keys are ignored. A value of the wrong JSON type (a
// fraction for a port, a number for a flag) or text that is not JSON is an
// error, and *out is then unchanged.
errors::ErrorPtr DecodeSettings(std::string_view json, Settings* out);

// The stored settings. Never fails: with no row, the defaults; with a read
// error (logged at warning level) or an undecodable row (logged at error
// level), the defaults too. The row itself is left as it is.
Settings GetSettings(tesselmodels::Repository& repo);

// Stores s as it is (the caller validates the ports), then calls
// restart_server so the listeners follow; a restart failure is logged and
// does not fail the update. Returns the storage error.
errors::ErrorPtr UpdateSettings(tesselmodels::Repository& repo, const Settings& s,
                                const std::function<errors::ErrorPtr()>& restart_server);

}  // namespace repo
