// NAS status and storage: system information and monitor figures, the event
// log centre, the application list, the surveillance application, the
// high-availability API and the disk-management CGI.
//
// State under "nasstatus" (see nasstatus_fixture.json):
//   "sysinfo":    {"model": {...}, "firmware": {...}, "hostname": "...", "root": {...}}
//   "sysmonitor": {"sys_memory_info": {...}, "sys_cpu_info": {...}}  absent: the monitor request is refused
//   "event_logs": [LogRaw...]   served newest first as listed
//   "apps":       {"model": {...}, "firmware": {...}, "services": [{...}]}
//   "optel":      {"entry": {...fw_web_ui_prefix...}, "csv": "..."}  absent: 404 (not installed)
//   "ha":         {...}                                              absent: 404 (no HA API)
//   "storage":    {"model", "firmware", "pools": [row], "volumes": [row],
//                  "volume_details": [row], "raids": [row], "disks": [row]}
//   "raw":        {"<path>" or "<path>?<store|subfunc>=<value>":
//                  {"status": 200, "content_type": "...", "body": "..."}}
//                 answers that call verbatim (malformed replies for tests)
// Objects render as XML elements, arrays as repeated elements, values as CDATA.
#include "tests/doubles/fakenas/fakenas.h"

#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace fakenas {

namespace {

// One entry of the status area, nullptr when absent; under the state's lock.
const nlohmann::json* FindEntry(const StateData& d, const char* key) {
  auto area = d.extra.find("nasstatus");
  if (area == d.extra.end() || !area->is_object()) return nullptr;
  auto e = area->find(key);
  // The pointer leads into d itself, so it must not be used once the With callback that supplied d
  // has returned.
  return e == area->end() ? nullptr : &*e;
}

// A copy of one entry of the status area, null when absent. Only that
// entry is copied: the area holds every status fixture at once.
nlohmann::json StatusEntry(FakeNas& nas, const char* key) {
  return nas.state.With([key](StateData& d) {
    const nlohmann::json* e = FindEntry(d, key);
    // An entry stored as JSON null comes back just like an absent one, so callers test is_null()
    // for both.
    return e ? *e : nlohmann::json();
  });
}

// Text form of a JSON value for matching against request parameters: strings lose their quotes,
// booleans become 1 or 0, null becomes empty, and the rest is dumped as JSON, so the number 3
// equals the parameter "3".
std::string Scalar(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_null()) return "";
  return v.dump();
}

// Joins the members without a wrapping element. nlohmann::json keeps object keys sorted, so
// elements come out in key order, not fixture order. A value that is not an object gives an empty
// string.
std::string RenderChildren(const nlohmann::json& obj) {
  std::string out;
  if (obj.is_object()) {
    for (const auto& [k, v] : obj.items()) out += XmlFromJson(k, v);
  }
  return out;
}

// Answers a "raw" entry for this call when there is one.
bool Raw(web::Context& c, FakeNas& nas) {
  std::vector<std::string> keys{c.req().path};  // the most specific last
  // With store=lvList the keys are the bare path and then the path followed by "?store=lvList". A
  // subfunc key is added last, so it wins over a store key when a call has both.
  for (const char* sel : {"store", "subfunc"}) {
    if (auto v = Param(c, sel)) keys.push_back(c.req().path + "?" + sel + "=" + *v);
  }
  std::optional<nlohmann::json> found = nas.state.With([&keys](StateData& d) -> std::optional<nlohmann::json> {
    const nlohmann::json* raw = FindEntry(d, "raw");
    if (raw == nullptr || !raw->is_object()) return std::nullopt;
    // Walking backwards tries the selector keys before the bare path, which serves as the fallback
    // for the whole route.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
      if (auto e = raw->find(*k); e != raw->end()) return *e;
    }
    return std::nullopt;
  });
  if (!found) return false;
  const nlohmann::json& r = *found;
  // A raw entry must be an object, as value() throws on other types. Absent fields fall back to
  // status 200, plain text and an empty body.
  c.Data(r.value("status", 200), r.value("content_type", "text/plain"), r.value("body", ""));
  return true;
}

std::optional<User> Caller(web::Context& c, FakeNas& nas) { return nas.state.SessionUser(SessionId(c)); }

// Splits a comma-separated id list. "1,2,2" gives {"1", "2"} and an empty string gives an empty
// set, so a request without ids selects no rows. Spaces are kept, so "1, 2" holds " 2".
std::set<std::string> SplitSet(const std::string& s) {
  std::set<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ',')) out.insert(part);
  return out;
}

// A null storage contains nothing, so a fixture without that entry yields empty lists rather than
// an error. The result is a copy, which lets callers loop directly over the returned temporary.
nlohmann::json Rows(const nlohmann::json& storage, const char* list) {
  return storage.contains(list) ? storage[list] : nlohmann::json::array();
}

std::string RowsXml(const nlohmann::json& rows) {
  std::string out;
  for (const auto& r : rows) out += XmlFromJson("row", r);
  return out;
}

// Checks the session first, then picks the reply by the store parameter. Refused logins show in
// authPassed, an unknown store in result.
void DiskManage(web::Context& c, FakeNas& nas) {
  if (!Caller(c, nas)) {
    XmlDoc(c, "<authPassed><![CDATA[0]]></authPassed>");
    return;
  }
  const nlohmann::json st = StatusEntry(nas, "storage");
  std::string store = Param(c, "store").value_or("");
  std::string head = "<authPassed><![CDATA[1]]></authPassed><result><![CDATA[0]]></result>";
  if (store == "lvList") {
    XmlDoc(c, head + "<Volume_Index>" + RowsXml(Rows(st, "volumes")) + "</Volume_Index>");
  } else if (store == "volumeInfo") {
    std::set<std::string> wanted = SplitSet(Param(c, "volumeID").value_or(""));
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : Rows(st, "volume_details")) {
      // The default is wrapped in json so that value() returns json whatever the type of vol_no; a
      // plain string default would throw on a numeric id. Scalar then lets 1 and "1" both match
      // volumeID=1.
      if (wanted.count(Scalar(r.value("vol_no", nlohmann::json("")))) > 0) rows.push_back(r);
    }
    XmlDoc(c, head + "<Volume_Info>" + RowsXml(rows) + "</Volume_Info>");
  } else if (store == "poolList") {
    std::string rows;
    // The list carries ids alone; the full pool rows come from poolInfo.
    for (const auto& p : Rows(st, "pools")) rows += XmlFromJson("row", {{"poolID", p.value("poolID", nlohmann::json(""))}});
    XmlDoc(c, head + "<Pool_Index>" + rows + "</Pool_Index>");
  } else if (store == "poolInfo") {
    std::set<std::string> wanted = SplitSet(Param(c, "poolID").value_or(""));
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& p : Rows(st, "pools")) {
      if (wanted.count(Scalar(p.value("poolID", nlohmann::json("")))) > 0) rows.push_back(p);
    }
    // Built without head, because this reply has no result element and puts the model and firmware
    // before the pools.
    std::string inner = "<authPassed><![CDATA[1]]></authPassed>";
    if (st.contains("model")) inner += XmlFromJson("model", st["model"]);
    if (st.contains("firmware")) inner += XmlFromJson("firmware", st["firmware"]);
    XmlDoc(c, inner + "<Pool_Index>" + RowsXml(rows) + "</Pool_Index>");
  } else if (store == "encRaidList") {
    XmlDoc(c, head + "<Raid_Info>" + RowsXml(Rows(st, "raids")) + "</Raid_Info>");
  } else if (store == "encDiskList") {
    XmlDoc(c, head + "<Enclosure_Info><Disk_Info>" + RowsXml(Rows(st, "disks")) + "</Disk_Info></Enclosure_Info>");
  } else {
    XmlDoc(c, "<authPassed><![CDATA[1]]></authPassed><result><![CDATA[-1]]></result>");
  }
}

void ManaRequest(web::Context& c, FakeNas& nas) {
  if (!Caller(c, nas)) {
    XmlDoc(c, "<authPassed><![CDATA[0]]></authPassed>");
    return;
  }
  std::string subfunc = Param(c, "subfunc").value_or("");
  // Rendered from the entry in place, under the state's lock.
  std::optional<std::string> inner = nas.state.With([&subfunc](StateData& d) -> std::optional<std::string> {
    // Without this check a subfunc such as "apps" would find that entry and be rendered as
    // sysinfo.
    if (subfunc != "sysinfo" && subfunc != "sysmonitor") return std::nullopt;
    const nlohmann::json* e = FindEntry(d, subfunc.c_str());
    if (e == nullptr || e->is_null()) return std::nullopt;
    const nlohmann::json& s = *e;
    std::string inner = "<authPassed><![CDATA[1]]></authPassed>";
    if (subfunc == "sysmonitor") {
      inner += "<func><name><![CDATA[sysmonitor]]></name><ownContent>" + RenderChildren(s) + "</ownContent></func>";
      return inner;
    }
    for (const char* k : {"model", "firmware", "hostname"}) {
      if (s.contains(k)) inner += XmlFromJson(k, s[k]);
    }
    // A named constant keeps both branches of the conditional below as references; a temporary
    // there would force a copy of root.
    static const nlohmann::json kNoRoot = nlohmann::json::object();
    auto root = s.find("root");
    inner += "<func><name><![CDATA[sysinfo]]></name><ownContent>" +
             XmlFromJson("root", root != s.end() ? *root : kNoRoot) + "</ownContent></func>";
    return inner;
  });
  // An unknown subfunc or an absent entry gets the same reply as a missing session.
  XmlDoc(c, inner ? *inner : "<authPassed><![CDATA[0]]></authPassed>");
}

void EventLogs(web::Context& c, FakeNas& nas) {
  if (!Caller(c, nas)) {
    c.JSON(401, nlohmann::json{{"error_code", 401}, {"error_message", "unauthorized"}});
    return;
  }
  nlohmann::json logs = StatusEntry(nas, "event_logs");
  if (logs.is_null()) logs = nlohmann::json::array();
  // Reads an integer from the query. stol throws on text that is not a number and on values out of
  // range, and both then give the default.
  auto num = [&](const char* key, long def) {
    try {
      return std::stol(c.Query(key).value_or(std::to_string(def)));
    } catch (...) {
      return def;
    }
  };
  long offset = num("offset", 0), limit = num("limit", 50), mask = num("level2s", 7);
  std::string message = c.Query("message").value_or("");
  // One leading tilde is dropped, so "~disk" searches for "disk" as a case-sensitive substring.
  if (!message.empty() && message[0] == '~') message.erase(0, 1);
  nlohmann::json matched = nlohmann::json::array();
  nlohmann::json severity = {{"info", 0}, {"warn", 0}, {"error", 0}};
  int64_t latest = 0;
  for (const auto& l : logs) {
    int64_t level = l.value("level", 0);
    // The highest id and the severity counts are taken before the filters, so they describe the
    // whole log, not the selection.
    latest = std::max<int64_t>(latest, l.value("id", 0));
    if (level == 1) severity["info"] = severity["info"].get<int>() + 1;
    if (level == 2) severity["warn"] = severity["warn"].get<int>() + 1;
    if (level == 4) severity["error"] = severity["error"].get<int>() + 1;
    // Levels 1, 2 and 4 are bits of the mask: level2s=6 drops level 1, since 1 & 6 is 0. Levels
    // above 4 pass whatever the mask, while level 0 or a missing level is dropped.
    if ((level & mask) == 0 && level <= 4) continue;
    if (!message.empty() && l.value("message", "").find(message) == std::string::npos) continue;
    matched.push_back(l);
  }
  // With five matches, offset=2 and limit=2 give the entries at index 2 and 3, while total stays
  // 5. A negative offset counts as 0, and a limit of 0 or less gives an empty page.
  nlohmann::json page = nlohmann::json::array();
  // Compared as a count from the offset, so that a huge limit cannot overflow.
  for (long i = std::max(0L, offset); i < static_cast<long>(matched.size()) && i - std::max(0L, offset) < limit; ++i) {
    page.push_back(matched[i]);
  }
  c.JSON(200, nlohmann::json{{"data", page},
                             {"total", matched.size()},
                             {"severity", severity},
                             {"latest", latest},
                             {"change", 0},
                             {"online", true},
                             {"error_code", 0},
                             {"error_message", ""}});
}

}  // namespace

// The handlers keep a reference to nas, so it must live as long as the engine can call them.
void RegisterStatusRoutes(web::Engine& engine, FakeNas& nas) {
  // Every route below first answers a "raw" entry of its call.
  auto with_raw = [&nas](web::SyncHandlerFunc h) {
    // The handler h is captured by value because it runs after with_raw has returned. A raw answer
    // skips it entirely, including its session check.
    return web::Sync([&nas, h](web::Context& c) {
      if (!Raw(c, nas)) h(c);
    });
  };
  auto disk = [&nas](web::Context& c) { DiskManage(c, nas); };
  engine.GET("/cgi-bin/disk/disk_manage.cgi", with_raw(disk));
  engine.POST("/cgi-bin/disk/disk_manage.cgi", with_raw(disk));

  auto mana = [&nas](web::Context& c) { ManaRequest(c, nas); };
  engine.GET("/cgi-bin/management/manaRequest.cgi", with_raw(mana));
  engine.POST("/cgi-bin/management/manaRequest.cgi", with_raw(mana));

  engine.GET("/brevik/v1/local/event/logs", with_raw([&nas](web::Context& c) { EventLogs(c, nas); }));

  engine.GET("/cgi-bin/sysinfoReq.cgi", with_raw([&nas](web::Context& c) {
    nlohmann::json apps = StatusEntry(nas, "apps");
    // value() below throws on null, so an absent entry becomes an empty object and the reply holds
    // an empty service list.
    if (!apps.is_object()) apps = nlohmann::json::object();
    std::string inner;
    for (const char* k : {"model", "firmware"}) {
      if (apps.contains(k)) inner += XmlFromJson(k, apps[k]);
    }
    std::string services;
    for (const auto& s : apps.value("services", nlohmann::json::array())) services += XmlFromJson("service", s);
    XmlDoc(c, inner + "<serivceList>" + services + "</serivceList>");
  }));

  engine.GET("/optelentry", with_raw([&nas](web::Context& c) {
    const nlohmann::json optel = StatusEntry(nas, "optel");
    if (optel.is_null()) {
      c.String(404, "404 page not found\n");
      return;
    }
    // The entry's fw_web_ui_prefix is the first path segment that the log file route below
    // accepts.
    c.JSON(200, optel.value("entry", nlohmann::json::object()));
  }));
  engine.GET("/:prefix/logs/logs/file", with_raw([&nas](web::Context& c) {
    const nlohmann::json optel = StatusEntry(nas, "optel");
    if (optel.is_null() ||
        optel.value("entry", nlohmann::json::object()).value("fw_web_ui_prefix", "") != c.Param("prefix")) {
      c.String(404, "404 page not found\n");
      return;
    }
    // The session comes from the scauth_token query parameter here. The empty test runs first, so
    // the optional is dereferenced only when a token was sent. A wrong prefix has already given
    // 404, whatever the token.
    if (c.Query("scauth_token").value_or("").empty() || !nas.state.SessionUser(*c.Query("scauth_token"))) {
      c.String(401, "unauthorized\n");
      return;
    }
    c.Data(200, "text/csv", optel.value("csv", ""));
  }));

  engine.GET("/api/ha/v1", with_raw([&nas](web::Context& c) {
    const nlohmann::json ha = StatusEntry(nas, "ha");
    // Only an absent or null entry gives 404; an empty object is served as {} with status 200.
    if (ha.is_null()) {
      c.String(404, "404 page not found\n");
      return;
    }
    c.JSON(200, ha);
  }));
}

}  // namespace fakenas
