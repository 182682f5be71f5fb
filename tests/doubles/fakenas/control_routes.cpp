// Routes for tests: replace or read the state, read the request record,
// inject failures. They are neither recorded nor faulted.
#include "tests/doubles/fakenas/fakenas.h"

#include <charconv>

namespace fakenas {

namespace {

// Accepts strings as well as integers because Args delivers query parameters as strings: count=3
// arrives as "3" and gives 3. A missing key or a value of another type, such as null or a
// fraction, gives def.
int IntOr(const nlohmann::json& j, const char* key, int def) {
  if (!j.contains(key)) return def;
  const auto& v = j.at(key);
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    int out = def;
    const std::string& s = v.get_ref<const std::string&>();
    // On text that is no number, or one too large for int, from_chars leaves out untouched, so def
    // is returned.
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
  }
  return def;
}

// A JSON body, or the query parameters as an object.
nlohmann::json Args(web::Context& c) {
  // A body that is not empty wins, and the query is then ignored.
  if (!c.req().body.empty()) {
    try {
      return c.BindJSON();
    } catch (const std::exception&) {
      // Null is not an object, so the is_object checks of the callers turn a bad body into a 400
      // reply.
      return nullptr;
    }
  }
  nlohmann::json out = nlohmann::json::object();
  // Values stay strings here. For a repeated key the last one read is kept.
  for (const auto& [k, v] : c.req().Query()) out[k] = v;
  return out;
}

}  // namespace

void RegisterControlRoutes(web::Engine& engine, FakeNas& nas) {
  engine.GET("/__fake/state", web::Sync([&nas](web::Context& c) { c.JSON(200, nas.state.Dump()); }));
  engine.POST("/__fake/state", web::Sync([&nas](web::Context& c) {
    nlohmann::json body = Args(c);
    // Load returns an empty string on success and otherwise the error text, having left the old
    // state in place. A POST with neither body nor query passes an empty object, which resets to
    // the default state with its single admin user.
    std::string err = body.is_object() ? nas.state.Load(body) : "body must be a JSON object";
    if (!err.empty()) {
      c.JSON(400, nlohmann::json{{"error", err}});
      return;
    }
    c.JSON(200, nlohmann::json{{"ok", true}});
  }));
  engine.GET("/__fake/requests", web::Sync([&nas](web::Context& c) { c.JSON(200, nas.recorder.All()); }));
  engine.DELETE("/__fake/requests", web::Sync([&nas](web::Context& c) {
    nas.recorder.Clear();
    c.JSON(200, nlohmann::json{{"ok", true}});
  }));
  // Call faults (README): {"<call>": rule | [rules] | null} sets or, with
  // null, removes the rules of those calls; the others stay.
  engine.POST("/__fake/faults", web::Sync([&nas](web::Context& c) {
    nlohmann::json a = Args(c);
    if (!a.is_object()) {
      c.JSON(400, nlohmann::json{{"error", "body must be a JSON object"}});
      return;
    }
    // Checks every entry before the first change, so one bad entry leaves all the rules as they
    // were.
    for (const auto& [call, rules] : a.items()) {
      if (!rules.is_null() && !rules.is_object() && !rules.is_array()) {
        c.JSON(400, nlohmann::json{{"error", "faults of " + call + " must be an object, an array or null"}});
        return;
      }
    }
    nas.state.With([&a](StateData& d) {
      nlohmann::json& faults = d.extra["faults"];
      // The key may be new, and thus null, or a loaded state may have put something else there.
      // Erasing by key throws on a value that is not an object.
      if (!faults.is_object()) faults = nlohmann::json::object();
      for (const auto& [call, rules] : a.items()) {
        if (rules.is_null()) {
          faults.erase(call);
        } else {
          // Replaces the whole value for this call: rules left from before, with their remaining
          // counts, are gone.
          faults[call] = rules;
        }
      }
    });
    c.JSON(200, nlohmann::json{{"ok", true}});
  }));
  engine.DELETE("/__fake/faults", web::Sync([&nas](web::Context& c) {
    nas.state.With([](StateData& d) { d.extra.erase("faults"); });
    c.JSON(200, nlohmann::json{{"ok", true}});
  }));
  // The peaks come from ServeCall, which notes only replies held back by a delay_ms fault rule.
  engine.GET("/__fake/in-flight", web::Sync([&nas](web::Context& c) { c.JSON(200, nas.in_flight.Peaks()); }));
  engine.DELETE("/__fake/in-flight", web::Sync([&nas](web::Context& c) {
    nas.in_flight.Clear();
    c.JSON(200, nlohmann::json{{"ok", true}});
  }));
  // {"count": N, "status": 500} or {"count": N, "hang_seconds": S}; also as
  // query parameters. count 0 clears.
  engine.POST("/__fake/fail", web::Sync([&nas](web::Context& c) {
    nlohmann::json a = Args(c);
    if (!a.is_object()) {
      c.JSON(400, nlohmann::json{{"error", "body must be a JSON object"}});
      return;
    }
    int count = IntOr(a, "count", 1);
    int hang = IntOr(a, "hang_seconds", 0);
    // A hang without a status means status 0: the middleware then delays the reply but lets the
    // route answer. So {"hang_seconds": 5} delays one request, and {"count": 2} answers two
    // requests with 500.
    int status = IntOr(a, "status", hang > 0 ? 0 : 500);
    if (count < 0 || hang < 0 || (status != 0 && (status < 100 || status > 599))) {
      c.JSON(400, nlohmann::json{{"error", "bad count, status or hang_seconds"}});
      return;
    }
    // Set replaces an earlier fault together with what was left of its count.
    nas.faults.Set(count, status, std::chrono::seconds(hang));
    c.JSON(200, nlohmann::json{{"ok", true}});
  }));
}

}  // namespace fakenas
