/*
 * Serves the HTTP routes that list, create, change, delete and download credentials. One handler
 * object stands behind the five routes, and a request passes authentication and the administrator
 * check before its handler runs on the worker pool. Handlers turn the JSON body or URL parameters
 * into checked values, look records up directly in the repository, and leave creation, change and
 * deletion to the certificate authority. The calls they make report failure through an ErrorPtr,
 * where null is success, and the handlers turn that into a thrown HTTP error. Credential names
 * have to pass CheckName before they reach the store or a file path.
 */
#include "service/tessel/endpoints/http/credentials.h"

#include "pkg/auth/context_keys.h"
#include "pkg/auth/middleware.h"
#include "pkg/log/log.h"
#include "service/chronel/chronelger.h"
#include "service/tessel/certs/files.h"
#include "service/tessel/endpoints/http/bundle.h"
#include "service/tessel/endpoints/http/reply.h"
#include "service/tessel/repo/repo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace tesselapi {

namespace {

using errors::ErrBadParameter;
using errors::ErrCredentialNameExists;
using errors::ErrInternalServer;
using errors::ErrItemNotFound;
using tesselmodels::Certificate;


// The wording is part of the reply and is compared literally by clients of the text.
// RequiredError("CertificateRequest", "Type") gives "Key: 'CertificateRequest.Type' Error:Field
// validation for 'Type' failed on the 'required' tag".
std::string RequiredError(const char* record, const char* field) {
  return std::string("Key: '") + record + "." + field + "' Error:Field validation for '" + field +
         "' failed on the 'required' tag";
}

// Names the JSON type that was sent, not its value: "isEnabled": "no" gives "json: cannot
// unmarshal string into field isEnabled of type bool".
std::string TypeError(const char* key, const char* want, const nlohmann::json& got) {
  return std::string("json: cannot unmarshal ") + got.type_name() + " into field " + key + " of type " + want;
}

// A list of texts; nullopt for null. Throws on another JSON type.
std::optional<std::vector<std::string>> TextList(const nlohmann::json& body, const char* key) {
  // On a body that is no object, find returns end() and the key would merely look absent, so the
  // binders refuse such bodies first.
  auto it = body.find(key);
  // An absent key and null both give nullopt, while [] gives an empty list. Update relies on that
  // difference to store absent and empty permissions differently.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument(TypeError(key, "[]string", *it));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One wrong element refuses the whole list: ["files", 1] throws instead of yielding just
    // "files".
    if (!v.is_string()) throw std::invalid_argument(TypeError(key, "string", v));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Absent, null and "" all come back as "", so a caller cannot tell them apart. That is why a
// required text is tested with empty() after binding.
std::string Text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(TypeError(key, "string", *it));
  return it->get<std::string>();
}

// An empty list passes, since there is nothing to refuse. Callers that need at least one
// permission must test for that themselves, as Post does.
bool AllAllowed(const std::vector<std::string>& permissions) {
  for (const auto& p : permissions) {
    if (!tesselmodels::IsAllowedPermissionType(p)) return false;
  }
  return true;
}

// Seconds tried after the current one for a credential's name.
constexpr int kNameAttempts = 5;

// Separates "no such record", which is an ordinary answer to a lookup, from a store that failed.
// Handlers turn the second into an internal error.
bool IsNotFound(const errors::ErrorPtr& err) { return errors::Is(err, *repo::ErrCertificateNotFound); }

// "2025-10-17 09:30:00 CEST" in the daemon's local zone.
std::string LocalTimeText(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  // Handlers run on several worker threads, so the result goes into a local struct; localtime
  // would share one static buffer between them.
  localtime_r(&t, &tm);
  char buf[96];
  // strftime returns 0 if the text does not fit and leaves the buffer unspecified. Building the
  // string from n bytes then gives "" instead of garbage.
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}


// Names come from URLs or user names and become file names under "certs"
// and part of the bundle's Content-Disposition header, where a control
// character could start a header of its own.
void CheckName(const std::string& name) {
  bool control = false;
  // The bytes are read as unsigned because a signed char of 0x80 or above is negative, would count
  // as below 0x20, and would make UTF-8 names look like control characters.
  for (unsigned char ch : name) control = control || ch < 0x20 || ch == 0x7f;
  if (control || !tesselcerts::IsValidCredentialName(name)) throw ErrBadParameter.Join("Invalid certificate name");
}

errors::ErrorPtr SystemHostname(std::string* out) {
  // The buffer starts zeroed and gethostname is told one byte less than its size, so the text
  // stays terminated even if a long name is cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errors::New(std::string("gethostname: ") + strerror(errno));
  *out = buf;
  return nullptr;
}

// stat follows symbolic links, so a link to a regular file counts. A directory, a missing path and
// a failed stat all give false.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Holds the handlers behind the routes. One instance serves concurrent requests without a lock of
// its own, which works because d_ is not changed after the constructor; per-request state belongs
// in local variables.
class CredentialHandlers {
 public:
  explicit CredentialHandlers(CredentialDeps deps) : d_(std::move(deps)) {
    // Calling an empty std::function throws, so the default is filled in once here. The agent
    // folder's default is instead worked out at each download.
    if (!d_.hostname) d_.hostname = SystemHostname;
  }

  void List(web::Context& c) {
    std::vector<Certificate> certs;
    if (auto err = d_.repo->ListCertificates(&certs)) {
      throw ErrInternalServer.Join(err, "Failed to list client certificates");
    }
    // A default-constructed JSON value is null; starting from an array makes a store without
    // credentials answer [] instead.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& cert : certs) list.push_back(repo::CertificateJSON(cert));
    c.JSON(200, Data(std::move(list)));
  }

  // Validates the request, settles the description, then searches for a free name and creates the
  // credential. The reply holds just the name; a secret's value has to be fetched through
  // Download.
  void Post(web::Context& c) {
    CertificateRequest req;
    try {
      req = BindCertificateRequest(c.BindJSON());
    } catch (const std::invalid_argument& e) {
      // The binders know nothing of HTTP and throw std::invalid_argument; here that becomes a
      // bad-parameter reply with the same text.
      throw ErrBadParameter.Join(e.what());
    }
    // A missing or empty type was already refused by the binder, so this catches a type that is
    // present but unknown, such as "token".
    if (req.Type != tesselmodels::kCredentialTypeSecret && req.Type != tesselmodels::kCredentialTypeCertificate) {
      throw ErrBadParameter.Join("Invalid request",
                                 "Key: 'CertificateRequest.Type' Error:Field validation for 'Type' failed on the "
                                 "'oneof' tag");
    }
    // The emptiness test is needed because AllAllowed accepts an empty list. Update does accept
    // one, as a way to take the permissions away.
    if (req.Permissions.empty() || !AllAllowed(req.Permissions)) throw ErrBadParameter.Join("Invalid permissions");

    const std::string* caller = c.GetAs<std::string>(auth::kUsernameKey);
    // A user name in the body wins over the caller's for both the credential name and the record.
    // The default description below still names the caller.
    std::string username = req.Username.empty() ? (caller ? *caller : "") : req.Username;
    // Read once, so that the default description and the first name tried come from the same
    // instant.
    const auto now = std::chrono::system_clock::now();
    if (req.Description.empty()) {
      if (!caller) throw errors::ErrUnauthenticated;
      // The text is exact to the second, so a second default description of the same caller within
      // that second is refused as a duplicate below. Moving on to the next second applies to names
      // alone.
      req.Description = "Created by " + *caller + " on " + LocalTimeText(now);
    }

    Certificate existing;
    // The empty second argument leaves no credential out of the search. A null error means that a
    // record was found, so here success is the refusal and "not found" is the way on.
    if (auto err = d_.repo->GetCertificateByDescription(req.Description, "", &existing); !err) {
      throw ErrCredentialNameExists;
    } else if (!IsNotFound(err)) {
      Log().Errorf("Failed to look up credential description: {}", err->Message());
      throw ErrInternalServer.Join("Failed to list client certificates");
    }

    // The name carries the creation second. A second credential of the
    // same user within that second takes the next free second instead of
    // failing on the first one's name (whose files and row stay untouched):
    // a name in use is skipped, and a creation that lost the name to a
    // concurrent one tries the next.
    chronel::ChronelgerPtr events = RequestEvents(c, "certificate");
    // Whole seconds since the epoch; the fraction is cut off, so 1000.9 s becomes 1000.
    std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string name;
    errors::ErrorPtr err;
    // Tries the current second and the four after it: from 1000 the names end in 1000 to 1004. The
    // loop leaves err null after a creation and set in the other cases, which is what the test
    // after it relies on.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++second) {
      name = "client-" + username + "-" + std::to_string(second);
      // The name contains the user name from the body, so it is checked before the lookup and
      // before Create can make files from it. A bad one, as from "a/b", throws straight out of the
      // loop.
      CheckName(name);
      bool in_use = false;
      // The store could not tell whether the name is free, so trying further names would be no
      // better.
      if ((err = NameInUse(name, &in_use))) break;
      if (in_use) {
        // Set so that running out of attempts ends as a failure; with err left null the request
        // would answer with a name it did not create.
        err = errors::New("credential name in use");
        continue;
      }
      if (!(err = Create(events, req, username, name))) break;
      // A failure of its own, not a name lost to a concurrent creation.
      if (NameInUse(name, &in_use) || !in_use) break;
    }
    if (err) {
      // The cause goes to the log alone; the client gets the general message. The name is the last
      // one tried.
      Log().Errorf("Failed to generate client certificate {}: {}", name, err->Message());
      throw ErrInternalServer.Join("Failed to generate client certificate");
    }
    c.JSON(200, Data(name));
  }

  // Whether a credential of this name exists (also one whose row no longer
  // decodes); an error when the store cannot tell.
  errors::ErrorPtr NameInUse(const std::string& name, bool* in_use) {
    Certificate cert;
    // Three outcomes: a readable or an undecodable record means in use, "not found" means free,
    // and another error is handed back with in_use false.
    errors::ErrorPtr err = d_.repo->GetCertificate(name, &cert);
    *in_use = !err || errors::Is(err, *tesselmodels::ErrUnreadableCredential);
    // The condition groups as (in use or not found), so null says that in_use can be relied on.
    return *in_use || IsNotFound(err) ? nullptr : err;
  }

  // Returns the error instead of throwing, so that Post can decide between giving up and trying
  // the next name.
  errors::ErrorPtr Create(const chronel::ChronelgerPtr& events, const CertificateRequest& req,
                          const std::string& username, const std::string& name) {
    // Post has already limited the type to two values, so whatever is not a certificate is a
    // secret.
    if (req.Type == tesselmodels::kCredentialTypeCertificate) {
      tesselmodels::CreateCertificateOption opt;
      opt.CommonName = name;
      opt.Organization = {"MyOrg"};
      opt.ValidityDays = tesselcerts::kDefaultValidityDays;
      opt.Overwrite = true;
      opt.IsClient = true;
      opt.Username = username;
      opt.Permissions = req.Permissions;
      opt.Description = req.Description;
      return d_.ca->CreateCertificate(events, opt);
    }
    tesselmodels::CreateSecretOption opt;
    opt.CommonName = name;
    opt.Username = username;
    opt.Permissions = req.Permissions;
    opt.Description = req.Description;
    return d_.ca->CreateSecret(events, opt);
  }

  // Does not look the record up first: deleting an unknown name is answered by the certificate
  // authority, and without an error from it the reply is "ok".
  void Delete(web::Context& c) {
    std::string name = c.Param("certname");
    if (name.empty()) throw ErrBadParameter.Join("Certificate name is required");
    CheckName(name);
    // A record that could not be removed leaves the credential in force:
    // that is no success.
    if (d_.ca->DeleteCertificate(RequestEvents(c, "certificate"), name)) {
      throw ErrInternalServer.Join("Failed to delete client certificate");
    }
    c.JSON(200, Data("ok"));
  }

  // Loads the record, changes the requested fields in that copy and hands the whole copy back.
  // Refusals are thrown before the store is written, so a refused request changes nothing.
  void Update(web::Context& c) {
    std::string name = c.Param("certname");
    if (name.empty()) throw ErrBadParameter.Join("Certificate name is required");
    CheckName(name);
    UpdateCertificateRequest req;
    try {
      req = BindUpdateCertificateRequest(c.BindJSON());
    } catch (const std::invalid_argument& e) {
      throw ErrBadParameter.Join("invalid json", e.what());
    }
    // An empty description leaves the description as it is, so it cannot
    // collide with another credential's. The credential itself is left out
    // of the search: should it share the description with another (two
    // creations at once can make that), the other one still counts.
    if (!req.Description.empty()) {
      // This runs before the credential itself is loaded, so an unknown name sent with a taken
      // description is answered as a duplicate, not as "not found".
      Certificate other;
      if (auto err = d_.repo->GetCertificateByDescription(req.Description, name, &other); !err) {
        throw ErrCredentialNameExists;
      } else if (!IsNotFound(err)) {
        throw ErrInternalServer.Join("Failed to list client certificates", err);
      }
    }
    // The stored record is the base of the change, so fields that the request cannot name, such as
    // type and secret, go back as they were.
    Certificate cert;
    if (auto err = d_.repo->GetCertificate(name, &cert)) {
      if (IsNotFound(err)) throw ErrItemNotFound.Join("Certificate not found");
      throw ErrInternalServer.Join("Failed to list client certificates", err);
    }
    if (!req.Description.empty()) cert.Description = req.Description;
    if (req.Permissions && !AllAllowed(*req.Permissions)) throw ErrBadParameter.Join("Invalid permissions");
    // A list replaces the old one, [] stores an empty list, and no list at all stores "absent".
    // Leaving permissions out therefore clears them; it does not keep them.
    cert.Permissions = req.Permissions ? tesselmodels::StringSlice(*req.Permissions) : tesselmodels::StringSlice();
    // The flag is optional so that an explicit false disables the credential while leaving it out
    // keeps the current state.
    if (req.IsEnabled) cert.IsEnabled = *req.IsEnabled;
    if (auto err = d_.ca->UpdateCertificate(RequestEvents(c, "certificate"), name, cert)) {
      throw ErrInternalServer.Join("Failed to update certificate", err);
    }
    c.JSON(200, Data("ok"));
  }

  // Answers a secret credential with JSON and a certificate credential with a ZIP. For the ZIP it
  // checks the parameters, finds the files, reads them into memory and sends the archive last.
  void Download(web::Context& c) {
    const std::string os = c.DefaultQuery("os", "");
    const std::string arch = c.DefaultQuery("arch", "");
    const std::string server_url = c.DefaultQuery("server_url", "");
    const std::string name = c.Param("certname");
    if (name.empty()) {
      throw ErrBadParameter.Join("invalid uri", RequiredError("DownloadCertificateRequest", "CertName"));
    }
    CheckName(name);

    Certificate cert;
    if (auto err = d_.repo->GetCertificate(name, &cert)) {
      if (IsNotFound(err)) throw ErrItemNotFound.Join("Certificate not found");
      Log().Errorf("Failed to look up credential {}: {}", name, err->Message());
      throw ErrInternalServer.Join("Failed to list client certificates");
    }
    // Returns before os, arch and server_url are looked at, so a secret can be fetched without
    // them or with malformed ones.
    if (cert.Type != tesselmodels::kCredentialTypeCertificate) {
      nlohmann::ordered_json secret;
      secret["name"] = cert.Name;
      secret["secret"] = cert.Secret;
      c.JSON(200, Data(std::move(secret)));
      return;
    }

    // The host becomes the agent's address of this daemon: without one
    // ("", "nas.local" without scheme) the agent could never connect.
    std::string url_host;
    if (!URLHostname(server_url, &url_host) || url_host.empty()) throw ErrBadParameter.Join("Invalid server URL");
    // Both values come from the query and become part of a file path next, so the check has to
    // stay ahead of that. For linux and amd64 the file is "brimlet_linux_amd64".
    if (!IsSupportedAgentPlatform(os, arch)) throw ErrBadParameter.Join("Unsupported OS or architecture");
    const std::string agent_dir = d_.agentDir.empty() ? DefaultAgentDir() : d_.agentDir;
    const std::string agent_path = agent_dir + "/brimlet_" + os + "_" + arch;
    // Tested ahead of the reading loop so that a missing agent build gets its own bad-parameter
    // message instead of the general internal error there.
    if (!IsRegularFile(agent_path)) {
      Log().Errorf("Proxy binary not found:{}", agent_path);
      throw ErrBadParameter.Join("Proxy binary not found");
    }

    std::string ca_path, cert_path, key_path;
    if (d_.ca->GetCACertificatePath(&ca_path)) throw ErrItemNotFound.Join("Failed to get CA certificate path");
    if (d_.ca->GetCertificatePath(name, &cert_path, &key_path)) {
      throw ErrItemNotFound.Join("Failed to get client certificate path");
    }
    std::string host;
    if (auto err = d_.hostname(&host)) {
      Log().Errorf("Failed to get hostname: {}", err->Message());
      throw ErrInternalServer.Join("Failed to get hostname");
    }
    const repo::Settings settings = d_.settings();
    const bool windows = os == "windows";
    // nullopt leaves the entry without a Unix mode, as for Windows. Elsewhere 0400 lets just the
    // owner read the certificates and the key once unpacked.
    const std::optional<mode_t> secret_mode = windows ? std::nullopt : std::optional<mode_t>(0400);

    std::vector<BundleEntry> entries;
    // The configuration is composed in memory, so it is added apart from the entries read from
    // disk. It goes into a folder named after the host, while the agent binary lands at the top of
    // the archive.
    entries.push_back({host + "/config.json", ComposeAgentConfig(host, url_host, settings.HttpsPort), std::nullopt});
    struct Source {
      std::string entry;
      std::string path;
      std::optional<mode_t> mode;
    };
    const Source sources[] = {
        {host + "/ca.cert", ca_path, secret_mode},
        {host + "/client.cert", cert_path, secret_mode},
        {host + "/client.key", key_path, secret_mode},
        {windows ? "tessel.exe" : "tessel", agent_path, windows ? std::nullopt : std::optional<mode_t>(0755)},
    };
    for (const Source& s : sources) {
      std::string content;
      if (auto err = tesselcerts::ReadWholeFile(s.path, &content)) {
        Log().Errorf("Failed to open file: {}, error: {}", s.path, err->Message());
        throw ErrInternalServer.Join("Failed to open file");
      }
      // The CA entry is the one whose content is not a plain copy: the daemon's own server
      // certificate is combined into it when there is one.
      if (s.path == ca_path) {
        // A missing server certificate adds nothing.
        std::string server_cert;
        (void)tesselcerts::ReadWholeFile(d_.ca->CertPath(tesselcerts::kServerCommonName), &server_cert);
        content = BundleCACertificate(content, server_cert);
      }
      entries.push_back({s.entry, std::move(content), s.mode});
    }

    // The archive is complete before the first byte goes out, so every
    // failure still reaches the client as an error reply.
    std::string zip, failure;
    // A true result means failure, with its text in failure.
    if (BuildZip(entries, &zip, &failure)) throw ErrInternalServer.Join(failure);
    c.Header("Content-Disposition", BundleDisposition(name));
    c.Data(200, "application/zip", std::move(zip));
  }

 private:
  CredentialDeps d_;
};

}  // namespace

// Reads the fields before testing for missing ones, so a wrong JSON type is reported first:
// {"permissions":"files"} complains about the list, not about the missing type.
CertificateRequest BindCertificateRequest(const nlohmann::json& body) {
  if (!body.is_object()) throw std::invalid_argument(TypeError("body", "CertificateRequest", body));
  CertificateRequest r;
  auto permissions = TextList(body, "permissions");
  r.Description = Text(body, "description");
  r.Username = Text(body, "username");
  r.Type = Text(body, "type");
  // Tests for presence alone; [] passes here and is refused by Post with "Invalid permissions".
  if (!permissions) throw std::invalid_argument(RequiredError("CertificateRequest", "Permissions"));
  if (r.Type.empty()) throw std::invalid_argument(RequiredError("CertificateRequest", "Type"));
  r.Permissions = std::move(*permissions);
  return r;
}

// No field is required: {} binds to no permissions list, an empty description and no flag.
UpdateCertificateRequest BindUpdateCertificateRequest(const nlohmann::json& body) {
  if (!body.is_object()) throw std::invalid_argument(TypeError("body", "UpdateCertificateRequest", body));
  UpdateCertificateRequest r;
  r.Permissions = TextList(body, "permissions");
  r.Description = Text(body, "description");
  auto it = body.find("isEnabled");
  // null counts as absent, as in the other fields; a text such as "true" is refused, not
  // converted.
  if (it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument(TypeError("isEnabled", "bool", *it));
    r.IsEnabled = it->get<bool>();
  }
  return r;
}

void RegisterCredentialRoutes(web::RouterGroup& v1, CredentialDeps deps) {
  // Each route's closure holds a copy of this pointer, so the handlers live as long as a route
  // that can call them.
  auto h = std::make_shared<CredentialHandlers>(std::move(deps));
  // This closure is used just within the function and may capture by reference. The inner one
  // outlives it and therefore copies h and the member pointer.
  auto route = [&](const char* method, const char* path, void (CredentialHandlers::*fn)(web::Context&)) {
    // Credentials live in SQLite and certificates are generated: the
    // handlers block, so they run on the worker pool.
    v1.Handle(method, path,
              {auth::Authenicate(), auth::IsAdmin(), web::Blocking([h, fn](web::Context& c) { ((*h).*fn)(c); })});
  };
  route("GET", "/certificates", &CredentialHandlers::List);
  route("GET", "/certificates/:certname", &CredentialHandlers::Download);
  route("POST", "/certificates", &CredentialHandlers::Post);
  route("DELETE", "/certificates/:certname", &CredentialHandlers::Delete);
  route("PUT", "/certificates/:certname", &CredentialHandlers::Update);
}

}  // namespace tesselapi
