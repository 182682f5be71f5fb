// Reply decoding, the answers' JSON, name checks and tool arguments.
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/internal.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

namespace sharedfolder {

using nlohmann::ordered_json;
using mcpmodels::ChildBool;
using mcpmodels::ChildInt;
using mcpmodels::ChildText;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f can be when char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The size test comes first so that the subtraction cannot wrap when the text is shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The result is a view into the caller's text and must not outlive it. For " 1\n" both searches
// stop at index 1, giving the one character "1"; a text of blanks alone gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The words of a boolean text; nullopt for any other.
std::optional<bool> ParseBoolWord(std::string_view s) {
  // Matching is exact, so "tRUE", "yes" and " 1" are in neither set and give nullopt. What that
  // means is left to the caller: XmlBool throws, while BoolArg passes the nullopt on.
  static const std::set<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(s)) return true;
  if (kFalse.count(s)) return false;
  return std::nullopt;
}

// Turns a stored code back into a word. Anything other than "1" or "2" reads as no access, so an
// unknown code never shows as a granted right.
std::string JsonPermission(const std::string& code) {
  if (code == "1") return "RO";
  if (code == "2") return "RW";
  return "NO";
}

}  // namespace

ordered_json ToJSON(const SharedFolderPermissionResponse& p) {
  ordered_json share;
  share["support"] = p.ShareSupport;
  share["enable"] = p.ShareEnable;
  // Starts as an object and not as null, so a folder without entries gives "list": {} and the
  // "node" key appears only when there is something in it.
  ordered_json list = ordered_json::object();
  if (!p.Nodes.empty()) {
    ordered_json nodes = ordered_json::array();
    for (const PermissionNode& n : p.Nodes) {
      ordered_json node;
      node["principal"] = n.Principal;
      node["name"] = n.Name;
      node["permission"] = JsonPermission(n.Permission);
      node["editable"] = n.Editable == "1";
      nodes.push_back(std::move(node));
    }
    list["node"] = std::move(nodes);
  }
  share["list"] = std::move(list);

  ordered_json j;
  j["trusted_domain"] = ordered_json{{"enable", p.TrustedDomainEnable}};
  j["owner"] = p.Owner;
  j["is_folder"] = p.IsFolder;
  j["individual"] = p.Individual;
  j["delegated_roles_right"] = p.DelegatedRolesRight;
  j["share"] = std::move(share);
  j["hidden_aces"] = p.HiddenAces;
  j["acl_max_aces"] = p.AclMaxAces;
  j["richacl_converting"] = p.RichaclConverting;
  j["protocol_convert"] = p.ProtocolConvert;
  return j;
}

// Volume details are laid flat beside the folder's own keys. When Vol is unset those seven keys
// are absent rather than zero, so a client can tell unknown capacity from none; volumeID is
// written either way.
ordered_json ToJSON(const SharedFolderResponse& r) {
  ordered_json j;
  j["name"] = r.Name;
  j["dir_count"] = r.DirCount;
  j["file_count"] = r.FileCount;
  j["hidden"] = r.Hidden;
  j["comment"] = r.Comment;
  j["worm_type"] = r.WormType;
  j["worm_ret_year"] = r.WormRetYear;
  j["worm_ret_month"] = r.WormRetMonth;
  j["worm_ret_day"] = r.WormRetDay;
  j["volumeID"] = r.VolumeID;
  if (r.Vol) {
    j["pool_id"] = r.Vol->PoolID;
    j["thin_volume"] = r.Vol->ThinVolume;
    j["capacity_bytes"] = r.Vol->CapacityBytes;
    j["freesize_bytes"] = r.Vol->FreesizeBytes;
    j["allocated_bytes"] = r.Vol->AllocatedBytes;
    j["used_percent"] = r.Vol->UsedPercent;
    j["available_percent"] = r.Vol->AvailablePercent;
  }
  return j;
}

// Joins a listing row to its volume. A null volumes pointer means that the caller has no volume
// data, and the folder is then converted from the row alone.
SharedFolderResponse ConvertFolder(const SharedFolderWrap& row, const nasstatus::ListVolumesResponse* volumes) {
  SharedFolderResponse r;
  r.Name = row.ShareName;
  r.DirCount = row.DCnt.Value();
  r.FileCount = row.FCnt.Value();
  r.Hidden = row.Hidden.Value();
  r.Comment = row.Cmt;
  // "1" and "2" name the two WORM modes; any other text, including an empty one, is reported as
  // disabled.
  r.WormType = row.WormType == "1" ? "enterprise" : row.WormType == "2" ? "compliance" : "disabled";
  r.WormRetYear = row.WormRetYear.Value();
  r.WormRetMonth = row.WormRetMonth.Value();
  r.WormRetDay = row.WormRetDay.Value();
  r.VolumeID = row.SelectVolume;
  if (volumes) {
    for (const nasstatus::VolumeInfo& v : volumes->Volumes) {
      // The volume number is the join key and the first match wins. If no volume matches, Vol
      // stays unset and ToJSON leaves its keys out.
      if (v.VolNo != row.SelectVolume) continue;
      // The values are given by position, so they must follow the order in which Volume declares
      // its fields.
      r.Vol = Volume{v.PoolID,
                     v.ThinVolume.Value(),
                     v.CapacityBytes.Value(),
                     v.FreesizeBytes.Value(),
                     v.AllocatedBytes.Value(),
                     v.UsedPercent.Value(),
                     v.AvailablePercent.Value()};
      break;
    }
  }
  return r;
}

namespace internal {

const tlog::Entry& Log() {
  // Built on the first call and then shared; C++ guarantees that this happens once even when
  // several threads call at the same time.
  static const tlog::Entry entry = tlog::With("module", "zuveve");
  return entry;
}

// A failed reply of kind kStatus is deliberately not counted, so callers can tell it from the
// other failures.
bool TransportFailed(const nasservice::NasReply& r) { return !r.ok() && r.kind != nasservice::NasReply::kStatus; }

// Turns a DecodeFailure from reading the XML into an error value. The reply beside an error is
// only a default one, so check the error first. Other exceptions pass through, as do those thrown
// later while fields are parsed.
Result<nasstatus::internal::XmlReply> ReadReply(const nasservice::NasReply& r) {
  try {
    return {nasstatus::internal::ReadXml(r), nullptr};
  } catch (const DecodeFailure& e) {
    return {{}, errors::New(e.what())};
  }
}

// Element names are matched case-sensitively, and the NAS mixes its styles ("shareName",
// "valid_path", "EncryptData"), so they must be kept exactly as written. Counts and flags stay in
// their wrappers until ConvertFolder calls Value().
SharedFolderWrap ParseShareRow(pugi::xml_node s) {
  SharedFolderWrap w;
  w.Checkbox = ChildText(s, "checkbox");
  w.ShareName = ChildText(s, "shareName");
  w.LTime = ChildText(s, "lTime");
  w.SizeRaw = ChildText(s, "sizeRaw");
  w.USize = ChildText(s, "uSize");
  w.DCnt = ChildInt(s, "dCnt");
  w.FCnt = ChildInt(s, "fCnt");
  w.Hidden = ChildBool(s, "hidden");
  w.ARight = ChildText(s, "aRight");
  w.Cmt = ChildText(s, "cmt");
  w.Unit = ChildText(s, "unit");
  w.Webdav = ChildText(s, "webdav");
  w.ValidPath = ChildText(s, "valid_path");
  w.NoSupportACL = ChildText(s, "noSupportACL");
  w.EncryptData = ChildText(s, "EncryptData");
  w.EnableKsmbd = ChildText(s, "enable_ksmbd");
  w.WormType = ChildText(s, "worm_type");
  w.WormRetYear = ChildInt(s, "worm_ret_year");
  w.WormRetMonth = ChildInt(s, "worm_ret_month");
  w.WormRetDay = ChildInt(s, "worm_ret_day");
  w.Encrypted = ChildText(s, "encrypted");
  w.SaveKey = ChildText(s, "saveKey");
  w.OnDemandTiering = ChildText(s, "on_demand_tiering");
  w.SelectVolume = ChildText(s, "selectVolume");
  return w;
}

// Looking up a missing child in pugixml gives a null node, not a failure, so a reply without
// shareInfo yields a listing with no rows rather than an error.
ListSharedFolder ParseListing(pugi::xml_node root) {
  ListSharedFolder l;
  // Only the end of the firmware name counts, in any case: a name ending in "Zenith" gives
  // "zenith". Every other name, or none at all, is taken as "halos".
  l.OS = EndsWith(Lower(ChildText(root.child("firmware"), "name")), "zenith") ? "zenith" : "halos";
  pugi::xml_node si = root.child("shareInfo");
  ShareInfo& i = l.Info;
  i.SupportACL = ChildBool(si, "supportACL");
  i.ACLEnabled = ChildBool(si, "ACLEnabled");
  i.WinACLSupport = ChildBool(si, "WinACLSupport");
  i.WinACLEnabled = ChildBool(si, "WinACLEnabled");
  i.ABEEnabled = ChildBool(si, "ABEEnabled");
  i.SupportDmPc = ChildText(si, "supportDmPc");
  i.DefShareCount = ChildInt(si, "defShareCount");
  i.DefShareList = ChildText(si, "defShareList");
  i.NoDelCount = ChildInt(si, "no_del_count");
  for (pugi::xml_node n : si.child("no_del_list").children("no_del_info")) {
    i.NoDelList.push_back(NoDelInfo{ChildText(n, "share_name"), ChildText(n, "service_name")});
  }
  i.NoSetupCount = ChildInt(si, "no_setup_count");
  for (pugi::xml_node n : si.child("no_setup_list").children("no_setup_info")) {
    i.NoSetupList.push_back(ChildText(n, "share_name"));
  }
  i.ShareCount = ChildText(si, "shareCount");
  for (pugi::xml_node s : si.child("data").children("share")) i.Shares.push_back(ParseShareRow(s));
  i.Ret = ChildText(si, "ret");
  return l;
}

// The detail reply nests shareInfo under func and ownContent, while the listing has it directly
// below the root. Only the first share element is read.
ShareDetail ParseDetail(pugi::xml_node root) {
  pugi::xml_node si = root.child("func").child("ownContent").child("shareInfo");
  pugi::xml_node s = si.child("data").child("share");
  ShareDetail d;
  d.Ret = ChildText(si, "ret");
  d.DCnt = ChildInt(s, "dCnt");
  d.FCnt = ChildInt(s, "fCnt");
  d.Hidden = ChildBool(s, "hidden");
  d.Cmt = ChildText(s, "cmt");
  return d;
}

// The result is always "0", "1" or "2", whether the reply used digits or words. Words must be
// upper case: "RW" becomes "2", but "rw" falls through to "0", no access, like any other unknown
// text.
std::string NormalisePermission(std::string_view t) {
  if (t == "0" || t == "1" || t == "2") return std::string(t);
  if (t == "NO") return "0";
  if (t == "RO") return "1";
  if (t == "RW") return "2";
  return "0";
}

// Leans the other way from NormalisePermission: a missing or unknown flag becomes "1", so the
// entry counts as editable.
std::string NormaliseEditable(std::string_view t) {
  if (t == "0" || t == "1") return std::string(t);
  if (t == "TRUE" || t == "True" || t == "true") return "1";
  if (t == "FALSE" || t == "False" || t == "false") return "0";
  return "1";
}

bool XmlBool(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return false;
  if (std::optional<bool> b = ParseBoolWord(t)) return *b;
  // Blank text is false, but a word such as "maybe" throws. ReadReply's catch covers only the
  // reading of the XML, so whoever calls ParseAccessControl must be ready for this exception.
  throw DecodeFailure("strconv.ParseBool: parsing " + encoding::Quote(t) + ": invalid syntax");
}

// Rights and editable flags are normalised here, on the way in, so the JSON builders can compare
// against the plain codes "1" and "2".
SharedFolderPermissionResponse ParseAccessControl(pugi::xml_node c) {
  SharedFolderPermissionResponse p;
  p.TrustedDomainEnable = ChildText(c.child("trustedDomain"), "enable");
  p.Owner = ChildText(c, "owner");
  p.IsFolder = ChildText(c, "is_folder");
  p.Individual = XmlBool(ChildText(c, "individual"));
  p.DelegatedRolesRight = ChildText(c, "delegated_roles_right");
  pugi::xml_node share = c.child("share");
  p.ShareSupport = ChildText(share, "support");
  p.ShareEnable = ChildText(share, "enable");
  for (pugi::xml_node n : share.child("list").children("node")) {
    p.Nodes.push_back(PermissionNode{ChildText(n, "principal"), ChildText(n, "name"),
                                     NormalisePermission(ChildText(n, "permission")),
                                     NormaliseEditable(ChildText(n, "editable"))});
  }
  p.HiddenAces = ChildText(c, "hidden_aces");
  p.AclMaxAces = ChildText(c, "acl_max_aces");
  p.RichaclConverting = ChildText(c, "richacl_converting");
  p.ProtocolConvert = ChildText(c, "protocol_convert");
  return p;
}

// Fills the same structure as ParseAccessControl from a reply of another shape, with letters for
// rights: "R" becomes "1", "W" becomes "2" and the rest "0". Fields this reply is not read for,
// such as IsFolder and AclMaxAces, keep their defaults.
SharedFolderPermissionResponse ParseWizardAcl(pugi::xml_node info) {
  auto code = [](const std::string& letter) -> std::string {
    if (letter == "R") return "1";
    if (letter == "W") return "2";
    return "0";
  };
  SharedFolderPermissionResponse p;
  p.Owner = ChildText(info, "owner");
  p.Individual = ChildBool(info, "sticky").Value();
  // Both are set to "1" whatever the reply holds, as no element is read for them.
  p.ShareSupport = "1";
  p.ShareEnable = "1";
  for (pugi::xml_node e : info.children("ownUserandGroup")) {
    std::string kind = ChildText(e, "groupOrUser");
    std::string principal = kind == "1" ? "group" : kind == "2" ? "user" : "";
    // Entries that are neither group ("1") nor user ("2") are dropped, since they could not be
    // given a principal.
    if (principal.empty()) continue;
    p.Nodes.push_back(PermissionNode{principal, ChildText(e, "name"), code(ChildText(e, "action")), "1"});
  }
  // Guest access has an element of its own and is added last as a normal user entry. Nodes is
  // therefore never empty after this parser, even when the reply lists nobody.
  p.Nodes.push_back(PermissionNode{"user", "guest", code(ChildText(info.child("guest"), "type")), "1"});
  return p;
}

std::string StripSlash(std::string name) {
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name;
}

// Neither this test nor UnsafeFolderName covers the other: "a:b" is caught only here, while ".."
// and control characters are caught only there.
bool HasIllegalFolderChars(std::string_view name) { return name.find_first_of("/|\\:?<>*\"") != std::string_view::npos; }

bool UnsafeFolderName(std::string_view name) {
  if (name == "." || name == "..") return true;
  return std::any_of(name.begin(), name.end(), [](char c) {
    // The comparison has to be unsigned. With a signed char, the bytes of a UTF-8 name such as "é"
    // would be negative, hence below 0x20, and the name would be refused. An empty name passes, so
    // callers test for that themselves.
    unsigned char u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

// Returns the error instead of throwing it, leaving the choice to the caller; get_shared_folder
// passes it to Raise.
errors::ErrorPtr UnsafeFolderNameError(const mcperror::ContextPtr& ctx, const std::string& name) {
  return Ptr(mcpmodels::ErrBadRequest(
      ctx, "invalid shared folder name %q: it must not contain \"/\", \"\\\" or control characters, nor be \".\" or \"..\"",
      name));
}

// Stops at the first name with a comma and reports that one; kind only words the message. Null
// means that all names passed, as it does for an empty list.
errors::ErrorPtr CheckNoComma(const mcperror::ContextPtr& ctx, const char* kind,
                              const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (n.find(',') != std::string::npos) {
      return Ptr(mcpmodels::ErrBadRequest(ctx, "invalid %s name %q: it must not contain \",\"", kind, n));
    }
  }
  return nullptr;
}

// Gives the name whose second occurrence comes first: for a, b, b, a that is "b". Names that
// differ only in case count as different.
std::optional<std::string> FirstDuplicate(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& n : names) {
    if (!seen.insert(n).second) return n;
  }
  return std::nullopt;
}

// Lenient about type: 0 is false, any other number is true, and the words of ParseBoolWord are
// accepted. Anything else, null included, gives nullopt, so a value like "yes" quietly takes the
// tool's default instead of raising an error.
std::optional<bool> BoolArg(const nlohmann::ordered_json& args, const std::string& key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return ParseBoolWord(it->get_ref<const std::string&>());
  return std::nullopt;
}

std::vector<std::string> NamesArg(const nlohmann::ordered_json& args, const std::string& key) {
  return mcpmodels::StringsArg(args, key).value_or(std::vector<std::string>{});
}

// One gigabyte is 2^30 bytes here, so 5 gives 5368709120. From 8589934592 (2^33) upwards the
// product no longer fits in 64 signed bits and the largest value is returned; a negative input
// that is too large gives the smallest.
int64_t QuotaBytes(int64_t gigabytes) {
  int64_t bytes;
  // On overflow the builtin leaves a wrapped number in bytes, which is why that branch returns a
  // limit and never uses it.
  if (__builtin_mul_overflow(gigabytes, int64_t{1} << 30, &bytes)) {
    return gigabytes < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return bytes;
}

}  // namespace internal

}  // namespace sharedfolder
