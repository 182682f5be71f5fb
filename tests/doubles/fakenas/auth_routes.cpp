// Login, session check, logout and the sysRequest entry point.
#include "tests/doubles/fakenas/fakenas.h"

namespace fakenas {

namespace {

// Runs in two steps: State::Login checks the credentials and creates the session, then SessionUser
// copies the user behind the new sid. The steps lock the state separately, so the user is looked
// up again and not assumed. Both failures give the same reply.
void Login(web::Context& c, FakeNas& nas, const std::string& user) {
  std::string password;
  if (auto pwd = Param(c, "pwd")) {
    // The password travels in Base64; anything else cannot match.
    if (auto plain = Base64Decode(*pwd)) password = *plain;
  }
  auto sid = nas.state.Login(user, password);
  std::optional<User> u;
  if (sid) u = nas.state.SessionUser(*sid);  // empty when the state was replaced meanwhile
  if (!u) {
    XmlReply(c, {{"authPassed", "0"}, {"errorValue", "-1"}});
    return;
  }
  // The lambda returns a copy, so the reply keeps no reference into StateData once With returns.
  std::string model = nas.state.With([](StateData& d) { return d.model; });
  XmlReply(c,
           {{"doQuick", ""},
            {"is_booting", "0"},
            {"zenith_model", model},
            {"authPassed", "1"},
            {"isAdmin", u->IsAdmin() ? "1" : "0"},
            {"username", u->name},
            {"groupname", u->Group()},
            {"authSid", *sid}},
           RolesXml(u->roles));
}

// Answers for the session that the request carries. State::SessionUser rejects an empty sid, so a
// request without a session gets authPassed 0. Unlike Login, the reply gives the uid and the
// hostname and does not repeat the sid.
void SessionCheck(web::Context& c, FakeNas& nas, const std::string& sid) {
  auto u = nas.state.SessionUser(sid);
  if (!u) {
    XmlReply(c, {{"authPassed", "0"}});
    return;
  }
  // Both values are copied in one With call, so they belong to the same state even if a test
  // replaces it meanwhile.
  auto [hostname, model] = nas.state.With([](StateData& d) { return std::make_pair(d.hostname, d.model); });
  XmlReply(c,
           {{"authPassed", "1"},
            {"zenith_model", model},
            {"isAdmin", u->IsAdmin() ? "1" : "0"},
            {"username", u->name},
            {"groupname", u->Group()},
            {"userid", std::to_string(u->uid)},
            {"hostname", hostname}},
           RolesXml(u->roles));
}

}  // namespace

// The handlers capture nas by reference, so it must outlive the engine.
void RegisterAuthRoutes(web::Engine& engine, FakeNas& nas) {
  // A login names "user"; otherwise the request checks the session it carries.
  auto auth_login = [&nas](web::Context& c) {
    if (auto user = Param(c, "user")) {
      Login(c, nas, *user);
    } else {
      SessionCheck(c, nas, SessionId(c));
    }
  };
  engine.GET("/cgi-bin/authLogin.cgi", web::Sync(auth_login));
  engine.POST("/cgi-bin/authLogin.cgi", web::Sync(auth_login));

  auto auth_logout = [&nas](web::Context& c) {
    nas.state.Logout(SessionId(c));
    XmlReply(c, {{"authPassed", "0"}});
  };
  engine.GET("/cgi-bin/authLogout.cgi", web::Sync(auth_logout));
  engine.POST("/cgi-bin/authLogout.cgi", web::Sync(auth_logout));

  // The user argument is ignored because sys_request has already checked the session before it
  // calls an entry of this map.
  nas.sys_subfuncs["sys_setting"] = [&nas](web::Context& c, const User&) {
    std::string hostname = nas.state.With([](StateData& d) { return d.hostname; });
    XmlReply(c, {{"authPassed", "1"}, {"hostname", hostname}});
  };

  // The session is checked before subfunc: without a session the answer is authPassed 0 whatever
  // was asked. With one, an unknown subfunc gives authPassed 1 and result -1.
  auto sys_request = [&nas](web::Context& c) {
    auto u = nas.state.SessionUser(SessionId(c));
    if (!u) {
      XmlReply(c, {{"authPassed", "0"}});
      return;
    }
    std::string subfunc = Param(c, "subfunc").value_or("");
    auto it = nas.sys_subfuncs.find(subfunc);
    if (it == nas.sys_subfuncs.end()) {
      XmlReply(c, {{"authPassed", "1"}, {"result", "-1"}});
      return;
    }
    it->second(c, *u);
  };
  engine.GET("/cgi-bin/sys/sysRequest.cgi", web::Sync(sys_request));
  engine.POST("/cgi-bin/sys/sysRequest.cgi", web::Sync(sys_request));
}

}  // namespace fakenas
