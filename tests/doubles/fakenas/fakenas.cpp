/*
 * Implements a NAS double for tests: its users and sessions, the request record, injected faults,
 * reply builders and the dispatch of calls that share a path. A request outside /__fake/ first
 * passes the middleware in InstallRoutes, which records it and may answer it with a global fault.
 * Shared paths then go through ServeCall, which picks the call, applies a fault rule kept in the
 * state, checks the session and runs the handler. State, Recorder, Faults and InFlight each guard
 * their data with a mutex of their own. InstallRoutes must register the routes in its given order,
 * since RegisterCallRoutes walks nas.calls once.
 */
#include "tests/doubles/fakenas/fakenas.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

namespace fakenas {

namespace {

// The casts to unsigned char are needed because std::tolower is undefined for negative char
// values.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// With equal sizes, the prefix test covers the whole string.
bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

// Writes one 64-bit random number as 16 hex digits, lowest digit first: 0x1f gives "f1" and
// fourteen zeros. The mutex is needed because the generator is shared by all threads and changes
// with every draw.
std::string NewSid() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  static const char* kHex = "0123456789abcdef";
  std::string s;
  uint64_t v = gen();
  for (int i = 0; i < 16; ++i) s += kHex[(v >> (i * 4)) & 0xf];
  return s;
}

// {k: v} or {k: [v1, v2]} for repeated keys.
template <typename Pairs>
nlohmann::json PairsToJson(const Pairs& pairs) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : pairs) {
    auto it = out.find(k);
    if (it == out.end()) {
      out[k] = v;
    } else if (it->is_array()) {
      // For a=1, a=2, a=3 the value starts as "1", becomes ["1", "2"] at the second pair and grows
      // here at the third.
      it->push_back(v);
    } else {
      *it = nlohmann::json::array({*it, v});
    }
  }
  return out;
}

// Splits at semicolons, drops leading spaces and cuts at the first equals sign, so a value may
// contain more of them: "a=1; b=x=y" gives a with "1" and b with "x=y". Parts without an equals
// sign are skipped.
std::vector<std::pair<std::string, std::string>> ParseCookies(const std::string& header) {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream ss(header);
  std::string part;
  while (std::getline(ss, part, ';')) {
    size_t b = part.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    part = part.substr(b);
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  return out;
}

// A prefix test, so that a parameter after the type, such as a charset, does not matter.
bool IsForm(const web::Request& req) {
  return StartsWithNoCase(req.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
}

// Only the name is required. A missing name or a value of the wrong type throws, and State::Load
// turns that into its error text. A uid of -1 means that none was given, and Load then assigns
// one.
User UserFromJson(const nlohmann::json& j) {
  User u;
  u.name = j.at("name").get<std::string>();
  u.password = j.value("password", "");
  u.groups = j.value("groups", std::vector<std::string>{});
  u.uid = j.value("uid", -1);
  for (const auto& r : j.value("roles", nlohmann::json::array())) {
    u.roles.push_back(Role{r.value("name", ""), r.value("desc", ""), r.value("id", "")});
  }
  u.email = j.value("email", "");
  u.description = j.value("description", "");
  u.tel = j.value("tel", "");
  u.tel_country_code = j.value("tel_country_code", "");
  u.enabled = j.value("enabled", true);
  return u;
}

// Uses the same keys as UserFromJson, password included, so that a dumped state can be loaded
// again.
nlohmann::json UserToJson(const User& u) {
  nlohmann::json roles = nlohmann::json::array();
  for (const auto& r : u.roles) roles.push_back({{"name", r.name}, {"desc", r.desc}, {"id", r.id}});
  return {{"name", u.name},
          {"password", u.password},
          {"groups", u.groups},
          {"uid", u.uid},
          {"roles", roles},
          {"email", u.email},
          {"description", u.description},
          {"tel", u.tel},
          {"tel_country_code", u.tel_country_code},
          {"enabled", u.enabled}};
}

}  // namespace

// Membership alone decides; the user name "admin" gives no rights by itself.
bool User::IsAdmin() const { return MemberOf("administrators"); }

// Each user belongs to "everyone" without having it in the groups list.
bool User::MemberOf(const std::string& group) const {
  return group == "everyone" || std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The pointer leads into the users vector, so it is valid only while the vector stays unchanged;
// State uses it under its lock and copies what it returns. With duplicate names the first user
// wins.
const User* StateData::FindUser(const std::string& name) const {
  for (const auto& u : users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

// ---- State

State::State() { Load(nlohmann::json::object()); }

// Builds the new state in a local object and moves it in under the lock at the end. A bad fixture
// therefore changes nothing, and no reader sees a half-loaded state. Keys that are missing keep
// the defaults of StateData. The sessions file setting is not part of the fixture and stays.
std::string State::Load(const nlohmann::json& fixture) {
  if (!fixture.is_object()) return "state must be a JSON object";
  StateData d;
  try {
    d.hostname = fixture.value("hostname", d.hostname);
    d.model = fixture.value("model", d.model);
    if (fixture.contains("users")) {
      int next_uid = 500;
      for (const auto& j : fixture.at("users")) {
        User u = UserFromJson(j);
        // For admin, bob and eve without uids this gives 0, 500 and 501. A uid that was given is
        // kept and does not advance the counter.
        if (u.uid < 0) u.uid = u.name == "admin" ? 0 : next_uid++;
        d.users.push_back(std::move(u));
      }
    } else {
      // Only a missing "users" key brings in the default admin; an empty array gives a state
      // without users.
      User admin;
      admin.name = admin.password = "admin";
      admin.groups = {"administrators"};
      d.users.push_back(admin);
    }
    if (fixture.contains("sessions")) {
      d.sessions = fixture.at("sessions").get<std::map<std::string, std::string>>();
    }
    // Unknown keys are kept in extra, where other code finds its own data, such as the call fault
    // rules under "faults".
    for (const auto& [k, v] : fixture.items()) {
      if (k != "hostname" && k != "model" && k != "users" && k != "sessions") d.extra[k] = v;
    }
  } catch (const std::exception& e) {
    return std::string("bad state: ") + e.what();
  }
  std::lock_guard<std::mutex> lock(mu_);
  data_ = std::move(d);
  return "";
}

nlohmann::json State::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Starts from the extra keys and puts the known ones on top, which gives back the flat shape
  // that Load accepts.
  nlohmann::json out = data_.extra;
  out["hostname"] = data_.hostname;
  out["model"] = data_.model;
  out["users"] = nlohmann::json::array();
  for (const auto& u : data_.users) out["users"].push_back(UserToJson(u));
  out["sessions"] = data_.sessions;
  return out;
}

// Forgets the cached stamp and sessions too, so nothing read from the former file can answer for
// the new one.
void State::SetSessionsFile(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_file_ = std::move(path);
  file_stamp_.reset();
  file_sessions_.clear();
}

// An unknown user, a wrong password and a disabled account all give nullopt, so callers cannot
// tell them apart. Each success adds a new session, and earlier ones of the same user stay.
std::optional<std::string> State::Login(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  const User* u = data_.FindUser(user);
  // A disabled account cannot log in.
  if (u == nullptr || u->password != password || !u->enabled) return std::nullopt;
  std::string sid = NewSid();
  data_.sessions[sid] = user;
  return sid;
}

// A session holds only a user name, and the user is looked up on each call. Changes to the user
// therefore show at once, and a session whose user is gone counts as none. Sessions in the state
// come before those in the file. The result is a copy, usable after the lock is released.
std::optional<User> State::SessionUser(const std::string& sid) const {
  if (sid.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  std::string name;
  if (auto it = data_.sessions.find(sid); it != data_.sessions.end()) {
    name = it->second;
  } else if (!sessions_file_.empty()) {
    name = FileSessionUser(sid);
  }
  if (name.empty()) return std::nullopt;
  const User* u = data_.FindUser(name);
  if (u == nullptr) return std::nullopt;
  return *u;
}

// Reads lines of sid, tab and user name, and keeps them until the file changes. The caller must
// hold mu_, because this const method updates the cached stamp and sessions.
std::string State::FileSessionUser(const std::string& sid) const {
  struct stat st;
  if (::stat(sessions_file_.c_str(), &st) != 0) {
    // When stat fails, the cache is dropped: sids from a deleted file stop working, and a file
    // that comes back is read afresh.
    file_stamp_.reset();
    file_sessions_.clear();
    return "";
  }
  // Device and inode catch a file replaced by a rename; size and time catch one changed in place.
  // The time is one number of nanoseconds: 2 s and 5 ns give 2000000005.
  FileStamp now{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  if (file_stamp_ != now) {
    // Stamped before it is read: a write while reading changes the stamp,
    // and the next lookup reads the file again.
    file_sessions_.clear();
    std::ifstream in(sessions_file_);
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos) file_sessions_.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    file_stamp_ = now;
  }
  auto it = file_sessions_.find(sid);
  return it == file_sessions_.end() ? "" : it->second;
}

// Erasing an unknown sid does nothing, so logging out twice is harmless.
void State::Logout(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.sessions.erase(sid);
}

// ---- Recorder

Recorder::Recorder(std::string path, size_t keep) : path_(std::move(path)), keep_(keep) {}

// Turns the request into a JSON entry before taking the lock, which then covers just the append.
// The body must have been read already; the middleware in InstallRoutes sees to that.
void Recorder::Record(const web::Request& req) {
  nlohmann::json e;
  e["method"] = req.method;
  e["path"] = req.path;
  e["query"] = PairsToJson(req.Query());
  e["raw_query"] = req.raw_query;
  nlohmann::json headers = nlohmann::json::object();
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& [name, value] : req.headers.All()) {
    // Only these headers are kept: the content type, and those that may carry a session or start
    // with X- or NAS.
    if (EqualsNoCase(name, "Content-Type") || EqualsNoCase(name, "Cookie") || EqualsNoCase(name, "Sid") ||
        StartsWithNoCase(name, "X-") || StartsWithNoCase(name, "NAS")) {
      headers[name] = value;
    }
    // A request may have several Cookie headers; their cookies are gathered into one list.
    if (EqualsNoCase(name, "Cookie")) {
      auto more = ParseCookies(value);
      cookies.insert(cookies.end(), more.begin(), more.end());
    }
  }
  e["headers"] = headers;
  e["cookies"] = PairsToJson(cookies);
  if (IsForm(req)) {
    e["form"] = PairsToJson(web::ParseQuery(req.body));
    e["raw_form"] = req.body;
  } else {
    // "form" is present even for other content types, so readers of the record can index it
    // without a check. The body then goes under "body", if there is one.
    e["form"] = nlohmann::json::object();
    if (!req.body.empty()) e["body"] = req.body;
  }
  // The line is written only when there is a record file.
  std::string line = path_.empty() ? "" : e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The line has to exist by now, since the next statement moves e away. Its replace handler puts
  // U+FFFD for invalid UTF-8, where the default would throw. One lock covers both appends, so the
  // file keeps the order of the entries.
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(e));
  while (entries_.size() > keep_) entries_.pop_front();
  // The keep_ limit applies to memory only; the file grows with each request. The stream closes at
  // the end of this block, which flushes the line before the request is answered.
  if (!path_.empty()) {
    std::ofstream out(path_, std::ios::app);
    out << line << '\n';
  }
}

// Returns a copy as an array, oldest entry first.
nlohmann::json Recorder::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nlohmann::json(entries_);
}

// Empties the memory only; lines already in the record file stay.
void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

// ---- Faults

void Faults::Set(int count, int status, std::chrono::milliseconds hang) {
  // Count and fault change under one lock, so Take cannot pair a new count with an old fault.
  std::lock_guard<std::mutex> lock(mu_);
  count_ = count;
  fault_ = Fault{status, hang};
}

// Hands out the fault count_ times: after Set with count 2, two calls get it and the third gets
// nullopt. Counting down under the lock keeps concurrent requests from taking the same one.
std::optional<Faults::Fault> Faults::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ <= 0) return std::nullopt;
  --count_;
  return fault_;
}

// ---- InFlight

void InFlight::Note(const std::string& call, std::chrono::milliseconds delay) {
  // Estimates how many delayed replies of a call overlap, from their due times alone; nothing
  // reports when a reply is really sent. With delays of 100 ms noted at 0, 50 and 120 ms, the list
  // holds 1, then 2, then again 2 entries, as the first fell due at 100. The peak is 2.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto& due = due_[call];
  due.erase(std::remove_if(due.begin(), due.end(), [now](auto t) { return t <= now; }), due.end());
  due.push_back(now + delay);
  peak_[call] = std::max(peak_[call], static_cast<int>(due.size()));
}

nlohmann::json InFlight::Peaks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

// Drops the due times as well, so replies still waiting do not count towards the next peak.
void InFlight::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  due_.clear();
  peak_.clear();
}

// ---- helpers

std::optional<std::string> Param(web::Context& c, std::string_view key) {
  // A form field wins over a query parameter of the same name; a form without the key falls back
  // to the query.
  if (IsForm(c.req())) {
    if (auto v = c.PostForm(key)) return v;
  }
  return c.Query(key);
}

// Takes all values from one source: the query is read only if the form gave none.
// CallRequest::All, in contrast, joins both.
std::vector<std::string> Params(web::Context& c, std::string_view key) {
  std::vector<std::string> out;
  auto collect = [&](const web::Values& values) {
    auto [b, e] = values.equal_range(std::string(key));
    for (auto it = b; it != e; ++it) out.push_back(it->second);
  };
  if (IsForm(c.req())) collect(web::ParseQuery(c.req().body));
  if (out.empty()) collect(c.req().Query());
  return out;
}

// Looks at the sid parameter, then the two headers, then the NAS_SID cookie. Empty values are
// passed over, so a blank parameter does not hide a session given further on. With none found it
// returns an empty string, which State::SessionUser rejects.
std::string SessionId(web::Context& c) {
  if (auto v = Param(c, "sid"); v && !v->empty()) return *v;
  for (const char* h : {"X-Veltra-SID", "sid"}) {
    std::string v = c.req().headers.Get(h);
    if (!v.empty()) return v;
  }
  for (const auto& cookie : c.req().headers.Values("Cookie")) {
    for (const auto& [k, v] : ParseCookies(cookie)) {
      if (k == "NAS_SID" && !v.empty()) return v;
    }
  }
  return "";
}

namespace {

// The writers below append to one string: a reply is built without the
// temporaries that concatenating returned pieces costs.
void AppendCData(std::string& out, std::string_view s) {
  // "]]>" cannot stand inside one CDATA section: split it across two.
  out += "<![CDATA[";
  size_t pos = 0;
  // Each cut falls after the two brackets, so the closing sequence is never whole within a
  // section. For "a]]>b", f is 1: the first section gets "a]]", pos becomes 3 and the second
  // section gets ">b".
  for (size_t f; (f = s.find("]]>", pos)) != std::string_view::npos; pos = f + 2) {
    out.append(s, pos, f + 2 - pos);
    out += "]]><![CDATA[";
  }
  out.append(s, pos);
  out += "]]>";
}

// Writes a JSON value as an element, calling itself for children. An array repeats the element
// without a wrapper, so [1, 2] under "id" gives two id elements and an empty array gives nothing.
// Null and empty strings give an empty element, booleans 1 or 0, and numbers their JSON text.
void AppendXml(std::string& out, const std::string& name, const nlohmann::json& v) {
  if (v.is_array()) {
    for (const auto& e : v) AppendXml(out, name, e);
    return;
  }
  auto open = [&] { out.append("<").append(name).append(">"); };
  auto close = [&] { out.append("</").append(name).append(">"); };
  open();
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) AppendXml(out, k, child);
  } else if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    if (!t.empty()) AppendCData(out, t);
  } else if (v.is_boolean()) {
    AppendCData(out, v.get<bool>() ? "1" : "0");
  } else if (!v.is_null()) {
    std::string t = v.dump();
    if (!t.empty()) AppendCData(out, t);
  }
  close();
}

}  // namespace

// An empty string still gives an empty CDATA section here, whereas AppendXml leaves the section
// out.
std::string CData(const std::string& s) {
  std::string out;
  AppendCData(out, s);
  return out;
}

// Fields are written in the given order with their values in CDATA. Names and raw are inserted as
// they are, so raw must already be well-formed XML, such as the result of RolesXml.
void XmlReply(web::Context& c, const std::vector<std::pair<std::string, std::string>>& fields, const std::string& raw,
              int status) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VeltraDocRoot>\n";
  for (const auto& [k, v] : fields) body += "<" + k + ">" + CData(v) + "</" + k + ">\n";
  body += raw;
  body += "</VeltraDocRoot>\n";
  c.Data(status, "text/xml", std::move(body));
}

std::string RolesXml(const std::vector<Role>& roles) {
  if (roles.empty()) return "<role_delegation></role_delegation>\n";
  std::string out = "<role_delegation>\n";
  for (const auto& r : roles) {
    out += "<role><name>" + CData(r.name) + "</name><desc>" + CData(r.desc) + "</desc><id>" + CData(r.id) +
           "</id></role>\n";
  }
  out += "</role_delegation>\n";
  return out;
}

// Strict decoder: the length must be a multiple of 4, and spaces, line breaks and the URL-safe
// characters are refused. Empty input is valid and gives an empty string, not nullopt.
std::optional<std::string> Base64Decode(std::string_view in) {
  auto val = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = in[i + k];
      // Padding is accepted only in the last two places of the last group. Once it has begun, the
      // next branch refuses everything else, so "ab=c" fails.
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = val(ch)) < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make three bytes, less one for each padding sign. "TWE=" gives 19, 22, 4
    // and 0, so n is 0x4D6100; with pad 1 the first two bytes are written, "Ma".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Puts inner into the root element unescaped; build it with XmlText, XmlNode or XmlFromJson, which
// wrap text values in CDATA or nest finished elements.
void XmlDoc(web::Context& c, const std::string& inner, int status) {
  c.Data(status, "text/xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VeltraDocRoot>" + inner + "</VeltraDocRoot>\n");
}

std::string XmlText(const std::string& name, const std::string& value) {
  return "<" + name + ">" + CData(value) + "</" + name + ">";
}

// For nested elements: inner is taken as XML, so plain text belongs in XmlText.
std::string XmlNode(const std::string& name, const std::string& inner) { return "<" + name + ">" + inner + "</" + name + ">"; }

std::string XmlFromJson(const std::string& name, const nlohmann::json& v) {
  std::string out;
  AppendXml(out, name, v);
  return out;
}

// ---- calls that share a path

CallRequest CallRequest::From(const web::Request& req) {
  // Parses the form and the query once, so that the match functions and the handler of a call
  // share the result. The form stays empty for other content types.
  CallRequest r;
  if (IsForm(req)) r.form = web::ParseQuery(req.body);
  r.query = req.Query();
  return r;
}

// A key with an empty value counts as present; Get alone cannot tell that from a missing key.
bool CallRequest::Has(std::string_view key) const {
  std::string k(key);
  return form.count(k) > 0 || query.count(k) > 0;
}

std::string CallRequest::Get(std::string_view key) const {
  std::string k(key);
  if (auto it = form.find(k); it != form.end()) return it->second;
  if (auto it = query.find(k); it != query.end()) return it->second;
  return "";
}

// Joins both sources, form values first, while Get stops at the form.
std::vector<std::string> CallRequest::All(std::string_view key) const {
  std::string k(key);
  std::vector<std::string> out;
  for (const web::Values* vs : {&form, &query}) {
    auto [b, e] = vs->equal_range(k);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
  }
  return out;
}

// The whole value must be a number that fits into long: "12" gives 12, while "12x", an empty value
// or an overflow gives def.
long CallRequest::Int(std::string_view key, long def) const {
  if (!Has(key)) return def;
  std::string v = Get(key);
  long out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() ? out : def;
}

// Reads a counted list: with a count of 2 and the prefix "u" it needs u0 and u1, and fails if u2
// is present as well. A missing count means 0, so any numbered field is then an error. On failure
// err says why, and out may hold the values read so far.
bool CallRequest::Numbered(const std::string& len_key, const std::string& prefix, std::vector<std::string>& out,
                           std::string& err) const {
  out.clear();
  // The default of -1 sends an unreadable count down the same error path as a negative one.
  long n = Has(len_key) ? Int(len_key, -1) : 0;
  if (n < 0) {
    err = len_key + " is not a count";
    return false;
  }
  for (long i = 0; i < n; ++i) {
    std::string key = prefix + std::to_string(i);
    if (!Has(key)) {
      err = len_key + " is " + std::to_string(n) + " but " + key + " is missing";
      return false;
    }
    out.push_back(Get(key));
  }
  // A field beyond the count means the count is wrong.
  for (const web::Values* vs : {&form, &query}) {
    for (const auto& [k, v] : *vs) {
      // The name must go on after the prefix. What follows counts only if all of it is a number,
      // so with the prefix "u" a field "user" is ignored.
      if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view rest = std::string_view(k).substr(prefix.size());
      long i = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), i);
      if (ec == std::errc() && p == rest.data() + rest.size() && i >= n) {
        err = len_key + " is " + std::to_string(n) + " but " + k + " is present";
        return false;
      }
    }
  }
  return true;
}

namespace {

// Takes the first fault rule configured under extra["faults"][call] that
// applies to the subject, counting it down; a rule whose count runs out is
// removed.
std::optional<nlohmann::json> TakeCallFault(StateData& d, const std::string& call, const std::string& subject) {
  // Changes the rules in place, so it must run inside State::With, as ServeCall does.
  auto all = d.extra.find("faults");
  if (all == d.extra.end() || !all->is_object()) return std::nullopt;
  auto it = all->find(call);
  if (it == all->end()) return std::nullopt;
  // A single rule is stored as an array of one, so the loop below has one shape to handle.
  if (it->is_object()) *it = nlohmann::json::array({*it});
  if (!it->is_array()) return std::nullopt;
  nlohmann::json& rules = *it;
  for (size_t i = 0; i < rules.size(); ++i) {
    nlohmann::json& rule = rules[i];
    if (!rule.is_object()) continue;
    // A rule without a name applies to whatever subject the call has.
    if (rule.contains("name") && rule["name"] != subject) continue;
    // Copied first, because rule refers to an element that may be erased below.
    nlohmann::json taken = rule;
    if (rule.contains("count")) {
      // With a count of 2, the first match leaves 1 and the second removes the rule, and both
      // return it. A count that is zero, negative or not an integer removes the rule without a
      // fault. A rule without a count stays until it is deleted.
      int left = rule["count"].is_number_integer() ? rule["count"].get<int>() : 0;
      if (left <= 1) {
        rules.erase(i);
        // Removes the call's key along with its last rule, so no empty array shows up in the
        // dumped state.
        if (rules.empty()) all->erase(it);
        if (left <= 0) return std::nullopt;
      } else {
        rule["count"] = left - 1;
      }
    }
    return taken;
  }
  return std::nullopt;
}

// Answers a fault that replaces the reply; true when it did.
bool AnswerFault(web::Context& c, const Call& call, const nlohmann::json& f) {
  // Either key is enough: a body alone is sent with status 200. This case comes first, so it wins
  // over "malformed".
  if (f.contains("status") || f.contains("body")) {
    int status = f.value("status", 200);
    c.Data(status, f.value("content_type", "text/plain; charset=utf-8"), f.value("body", "fault injected\n"));
    return true;
  }
  // Sends a success status with a body cut off midway, in the format of the call, so that the
  // client's parser is what fails.
  if (f.value("malformed", false)) {
    if (call.json) {
      c.Data(200, "application/json", "{\"volume_id\": ");
    } else {
      c.Data(200, "text/xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VeltraDocRoot><authPassed><![CDATA[1]]></authPassed><ret>");
    }
    return true;
  }
  return false;
}

// The fault comes before the session check, so a request without a valid session can also be
// faulted and uses up a count.
void ServeCall(web::Context& c, FakeNas& nas, const std::vector<Call>& calls) {
  CallRequest r = CallRequest::From(c.req());
  const Call* call = nullptr;
  // The first match wins, so a call with a narrow match must stand before a broader one on the
  // same path.
  for (const auto& candidate : calls) {
    if (candidate.match(r)) {
      call = &candidate;
      break;
    }
  }
  if (call == nullptr) {
    // No call is known here, so the first one of the path decides between a JSON and an XML error.
    if (!calls.empty() && calls.front().json) {
      c.JSON(404, nlohmann::json{{"error_code", 404}, {"message", "not found"}});
    } else {
      XmlDoc(c, XmlText("authPassed", "1") + XmlText("result", "-1"));
    }
    return;
  }
  std::string subject = call->subject.empty() ? "" : r.Get(call->subject);
  // The state is held only while the rule is taken; the copy is then applied outside With.
  auto fault = nas.state.With([&](StateData& d) { return TakeCallFault(d, call->name, subject); });
  CallFault left;
  if (fault) {
    // A delay combines with the other keys of the rule: it is set before the reply is chosen,
    // whichever that turns out to be. Zero, negative and non-integer values are ignored.
    if (auto d = fault->find("delay_ms"); d != fault->end() && d->is_number_integer() && d->get<int64_t>() > 0) {
      std::chrono::milliseconds delay(d->get<int64_t>());
      c.DelayResponse(delay);
      nas.in_flight.Note(call->name, delay);
    }
    if (AnswerFault(c, *call, *fault)) return;
    if (fault->contains("result")) {
      const nlohmann::json& v = (*fault)["result"];
      // A string is passed without its JSON quotes; other values use their JSON text, so -5
      // becomes "-5".
      left.result = v.is_string() ? v.get<std::string>() : v.dump();
    }
    left.noop = fault->value("noop", false);
  }
  if (!nas.state.SessionUser(SessionId(c))) {
    if (call->json) {
      c.JSON(401, nlohmann::json{{"error_code", 401}, {"message", "unauthorized"}});
    } else {
      XmlDoc(c, XmlText("authPassed", "0"));
    }
    return;
  }
  // What is left of the fault, result and noop, goes to the handler, which has to apply it.
  call->handle(c, r, left);
}

}  // namespace

// The routes keep pointers to the lists inside nas.calls, so these must stay in place while the
// engine serves. A path added after this call gets no route.
void RegisterCallRoutes(web::Engine& engine, FakeNas& nas) {
  for (const auto& [path, calls] : nas.calls) {
    const std::vector<Call>* list = &calls;
    auto serve = web::Sync([&nas, list](web::Context& c) { ServeCall(c, nas, *list); });
    engine.GET(path, serve);
    engine.POST(path, serve);
  }
}

void InstallRoutes(web::Engine& engine, FakeNas& nas) {
  // Record and apply faults before any route of the NAS (also unknown ones,
  // which answer 404 as a NAS lacking that API does). Control routes are
  // neither recorded nor faulted.
  engine.Use([&nas](web::Context& c) -> boost::asio::awaitable<void> {
    // With position 0, rfind tests only the start of the path, which makes this a prefix check.
    if (c.req().path.rfind("/__fake/", 0) != 0) {
      // The record holds the body: read it before anything answers.
      bool read = co_await c.ReadBody();
      if (!read) co_return;
      // Recording comes before the fault, so requests that get an injected failure are in the
      // record too.
      nas.recorder.Record(c.req());
      if (auto f = nas.faults.Take()) {
        // With a hang and status 0 only the delay is set, and the request goes on to its normal
        // route.
        if (f->hang.count() > 0) c.DelayResponse(f->hang);
        if (f->status > 0) {
          c.String(f->status, "fault injected\n");
          // Next is awaited below in either case, so Abort is what keeps the route from answering
          // a second time.
          c.Abort();
        }
      }
    }
    co_await c.Next();
  });
  RegisterControlRoutes(engine, nas);
  RegisterAuthRoutes(engine, nas);
  RegisterStatusRoutes(engine, nas);
  RegisterAccountRoutes(nas);
  RegisterShareRoutes(nas);
  // Must stay after the registrations that fill nas.calls.
  RegisterCallRoutes(engine, nas);
  RegisterFilesRoutes(engine, nas);
}

}  // namespace fakenas
