// The fake NAS web server: in-memory state, a request record, fault
// injection, and route tables per area of the NAS web interface.
//
// An area is one file (auth_routes.cpp, ...) with one Register function that
// adds its routes to the engine; later areas (users and groups, shared
// folders, file manager, logs, storage) add their own file the same way and
// keep their state in StateData::extra under their own key.
#pragma once

#include "pkg/web/web.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakenas {

struct Role {
  std::string name, desc, id;
};

struct User {
  std::string name;
  std::string password;
  std::vector<std::string> groups;  // first = the user's group name
  int uid = 0;
  std::vector<Role> roles;
  // Account details that the user pages of the web interface show.
  std::string email, description, tel, tel_country_code;
  bool enabled = true;

  bool IsAdmin() const;
  // Every user belongs to "everyone", named or not.
  bool MemberOf(const std::string& group) const;
  std::string Group() const { return groups.empty() ? "everyone" : groups.front(); }
};

struct StateData {
  std::string hostname = "fakenas";
  std::string model = "FAKE-4BAY";
  std::vector<User> users;
  std::map<std::string, std::string> sessions;       // sid -> user name
  nlohmann::json extra = nlohmann::json::object();  // other areas' state by top-level key

  const User* FindUser(const std::string& name) const;
};

// Thread-safe holder of the state. Fixture format (every key optional):
//   {"hostname": "...", "model": "...",
//    "users": [{"name", "password", "groups": [...], "uid", "roles": [{"name","desc","id"}],
//               "email", "description", "tel", "tel_country_code", "enabled"}],
//    "sessions": {"<sid>": "<user>"}, ...other areas' keys kept as they are}
// Without "users" the state has one user admin/admin in "administrators".
class State {
 public:
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Replaces the whole state. Returns "" or an error text (then nothing changed).
  std::string Load(const nlohmann::json& fixture);
  nlohmann::json Dump() const;

  // Sessions handed out by the util stand-in ("sid<TAB>user" lines), read on
  // every lookup so that "util remove" takes effect at once.
  void SetSessionsFile(std::string path);

  // Checks name and password; returns a new session id, or nullopt.
  std::optional<std::string> Login(const std::string& user, const std::string& password);
  // The session's user, from memory or the sessions file.
  std::optional<User> SessionUser(const std::string& sid) const;
  void Logout(const std::string& sid);

  // Runs fn(StateData&) under the lock.
  template <typename F>
  auto With(F fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(data_);
  }

 private:
  // The user of `sid` in the sessions file; "" when none.
  std::string FileSessionUser(const std::string& sid) const;

  mutable std::mutex mu_;
  StateData data_;
  std::string sessions_file_;
  // The sessions file as last read, and the stamp it had just before: it is
  // read again when its identity, size or modification time changed.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  mutable std::optional<FileStamp> file_stamp_;
  mutable std::map<std::string, std::string, std::less<>> file_sessions_;
};

// The request record: one JSON object per request (control routes excluded),
// the last `keep` of them kept in memory (a development fake NAS runs for
// days), and every one appended as one line to a file when one is given:
//   {"method","path","query":{k:v},"raw_query","form":{k:v},"raw_form"?,
//    "headers":{name:value},"cookies":{k:v},"body"?}
// A key with several values maps to an array of them. "headers" holds
// Content-Type, Cookie, Sid and every header starting with "X-" or "NAS"
// (names as received). "form" is filled for form-encoded bodies, whose text
// is kept as "raw_form"; other non-empty bodies are kept as "body".
// "raw_query" and "raw_form" are the texts as received, so a test can check
// the order of keys and how values were escaped.
class Recorder {
 public:
  static constexpr size_t kKeep = 10000;
  explicit Recorder(std::string path = "", size_t keep = kKeep);
  void Record(const web::Request& req);
  nlohmann::json All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string path_;
  size_t keep_;
  std::deque<nlohmann::json> entries_;
};

// The next `count` requests fail with `status`, or are answered only after
// `hang`.
class Faults {
 public:
  void Set(int count, int status, std::chrono::milliseconds hang);
  struct Fault {
    int status = 0;  // 0: no failure
    std::chrono::milliseconds hang{0};
  };
  // Takes one fault for the current request, if any is left.
  std::optional<Fault> Take();

 private:
  std::mutex mu_;
  int count_ = 0;
  Fault fault_;
};

// The parameters of a request to a shared CGI path: the form-encoded body and
// the query, form first (the NAS reads either).
struct CallRequest {
  web::Values form;
  web::Values query;

  static CallRequest From(const web::Request& req);
  bool Has(std::string_view key) const;
  // First value ("" when absent).
  std::string Get(std::string_view key) const;
  // Every value, form values first, in order.
  std::vector<std::string> All(std::string_view key) const;
  // A decimal parameter; `def` when absent or not a number.
  long Int(std::string_view key, long def) const;
  // A counted list: "<len_key>" gives n, then "<prefix>0" .. "<prefix>n-1".
  // A missing count reads as 0. Returns false (and why in `err`) when the
  // count is not a number, a numbered field is missing, or a field numbered
  // n or beyond is present.
  bool Numbered(const std::string& len_key, const std::string& prefix, std::vector<std::string>& out,
                std::string& err) const;
};

// What a call fault leaves for the handler to do (faults that answer the
// call themselves never reach it).
struct CallFault {
  std::optional<std::string> result;  // put this in the call's success field and change nothing
  bool noop = false;                  // answer success and change nothing
  bool Skip() const { return noop || result.has_value(); }
};

// How many replies of each call were pending at once, for calls delayed by
// a "delay_ms" fault rule: a call counts as pending from its arrival until its
// delayed reply is due. Lets a test check how many requests a client keeps in
// flight without timing anything.
class InFlight {
 public:
  void Note(const std::string& call, std::chrono::milliseconds delay);
  nlohmann::json Peaks() const;  // {"<call>": peak}
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> due_;
  std::map<std::string, int> peak_;
};

// One NAS call among several that share a path, told apart by its
// parameters. Its faults are configured under its name (README: call faults).
struct Call {
  std::string name;
  std::function<bool(const CallRequest&)> match;
  // The parameter naming the user, group or folder the call is about, which
  // a fault's "name" selects on.
  std::string subject;
  bool json = false;  // a REST call: JSON replies, 401 without a session
  std::function<void(web::Context&, const CallRequest&, const CallFault&)> handle;
};

struct FakeNas {
  State state;
  Recorder recorder;
  Faults faults;
  InFlight in_flight;
  // "subfunc" handlers of /cgi-bin/sys/sysRequest.cgi, filled by the areas.
  // The handler runs only for a valid session.
  std::map<std::string, std::function<void(web::Context&, const User&)>> sys_subfuncs;
  // Calls by path, filled by the areas; RegisterCallRoutes serves them. The
  // first call whose match holds answers; a call runs only for a valid
  // session.
  std::map<std::string, std::vector<Call>> calls;

  explicit FakeNas(std::string record_path = "") : recorder(std::move(record_path)) {}
};

// Every route of the fake, with recording and faults in front of them.
void InstallRoutes(web::Engine& engine, FakeNas& nas);

// Areas.
void RegisterAuthRoutes(web::Engine& engine, FakeNas& nas);
void RegisterControlRoutes(web::Engine& engine, FakeNas& nas);
void RegisterStatusRoutes(web::Engine& engine, FakeNas& nas);
void RegisterAccountRoutes(FakeNas& nas);
void RegisterShareRoutes(FakeNas& nas);
// Serves FakeNas::calls; runs after the areas filled them.
void RegisterCallRoutes(web::Engine& engine, FakeNas& nas);
void RegisterFilesRoutes(web::Engine& engine, FakeNas& nas);

// ---- helpers shared by the areas

// A form field or query parameter (form first), nullopt when absent.
std::optional<std::string> Param(web::Context& c, std::string_view key);
// Every value of a repeated form field or query parameter, in order, taken
// from the same place Param takes them.
std::vector<std::string> Params(web::Context& c, std::string_view key);
// The session id a request carries: query or form "sid", header
// X-Veltra-SID, header sid, or cookie NAS_SID (first non-empty).
std::string SessionId(web::Context& c);
// Answers a VeltraDocRoot document (text/xml) with one element per field,
// each value in CDATA; `raw` is inserted as it is after the fields.
void XmlReply(web::Context& c, const std::vector<std::pair<std::string, std::string>>& fields,
              const std::string& raw = "", int status = 200);
// A VeltraDocRoot document (text/xml) around `inner`.
void XmlDoc(web::Context& c, const std::string& inner, int status = 200);
// <name><![CDATA[value]]></name>
std::string XmlText(const std::string& name, const std::string& value);
// <name>inner</name>
std::string XmlNode(const std::string& name, const std::string& inner);
// A JSON value as elements: an object's members as child elements, an array
// as the element repeated, a scalar as CDATA (true/false as 1/0, null and ""
// as an empty element).
std::string XmlFromJson(const std::string& name, const nlohmann::json& v);
// <role_delegation> with one <role> per role (empty element when none).
std::string RolesXml(const std::vector<Role>& roles);
std::string CData(const std::string& s);
// Standard Base64 with padding; nullopt when malformed.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace fakenas
