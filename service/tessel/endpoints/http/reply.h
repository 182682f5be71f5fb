// What the handlers of the management REST API share: the reply envelope,
// the package's logger and the request's event logger.
#pragma once

#include "pkg/log/log.h"
#include "pkg/web/web.h"
#include "service/chronel/chronelger.h"

#include <nlohmann/json.hpp>

namespace tesselapi {

// {"data": v}
inline nlohmann::ordered_json Data(nlohmann::ordered_json v) {
  nlohmann::ordered_json j;
  j["data"] = std::move(v);
  return j;
}

inline tlog::Entry Log() { return tlog::With("origin", "tesselapi"); }

// The request's event logger (category "system", the caller as user), also
// handed on in the request under "chronelger". Raises ErrUnauthenticated
// without an authenticated caller.
inline chronel::ChronelgerPtr RequestEvents(web::Context& c, const char* origin) {
  chronel::ChronelgerPtr events = chronel::FromHttpContext(origin, "system", c);
  chronel::Context(c, events);
  return events;
}

}  // namespace tesselapi
