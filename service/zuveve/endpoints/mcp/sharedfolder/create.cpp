// Creating a shared folder on the NAS's edition: the standard edition
// (a folder on an existing volume), the ZFS edition (a folder on its own
// dataset in a pool) and a ZFS cluster (the storage REST API), each followed
// by the wait until the NAS shows the folder ready, then the permissions.
#include "pkg/encoding/encoding.h"
#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace sharedfolder::internal {

namespace {

// Turns one request into a shared folder: it checks the name, the storage, the users and the
// groups, then sends a single creation call, polls the NAS until the folder is ready and
// overwrites its permissions. The refusals that need no creation come first, since nothing here
// deletes a folder once it is made. CreateSharedFolder picks the edition, and CreateZenith passes
// on to CreateHA when the NAS is a cluster. The three creators end in WaitForFolder, so the
// permissions are not touched before the folder is listed with a volume. Errors travel back as
// pointers, where null means success.
constexpr const char* kVolumes = "/api/storage/v1/volumes";
// Quotas are counted in bytes, and both bounds are allowed values themselves.
constexpr int64_t kMinQuota = int64_t{1} << 30;  // 1 GB
// 2^49 is 512 times 2^40. The int64_t is needed, as a shift by 49 does not fit an int.
constexpr int64_t kMaxQuota = int64_t{1} << 49;  // 512 TB

using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::ErrInvalidResponse;
using mcpmodels::ErrTimeout;
using nasservice::NasReply;

// The six counted lists of both creation forms, numbered from 0.
void AddCountedLists(encoding::KeyValues& form, const CreateZenithSharedFolderRequest& req) {
  // Pairs a key prefix with one of the request's lists. The list is held by reference, so a
  // Counted must not outlive `req`.
  struct Counted {
    const char* prefix;
    const std::vector<std::string>& names;
  };
  const Counted lists[] = {{"userw", req.ReadWriteUsers},   {"userd", req.ReadOnlyUsers},
                           {"useno", req.DenyUsers},        {"grouprw", req.ReadWriteGroups},
                           {"grouprd", req.ReadOnlyGroups}, {"groupno", req.DenyGroups}};
  for (const Counted& l : lists) {
    // Two read-only users u1 and u2 become userd_len=2, userd0=u1 and userd1=u2. An empty list
    // still sends its length, as userd_len=0, with no numbered pairs after it.
    form.emplace_back(fmt::format("{}_len", l.prefix), std::to_string(l.names.size()));
    for (size_t i = 0; i < l.names.size(); ++i) form.emplace_back(fmt::format("{}{}", l.prefix, i), l.names[i]);
  }
}

// The pairs both editions' forms start with.
encoding::KeyValues CommonPairs(const char* recycle_bin) {
  // The recycle bin is the one setting that differs: ZenithForm passes "1" and HalosForm passes
  // "0". A change to any other pair reaches both editions.
  return {{"guest", "deny"},
          {"hidden", "0"},
          {"oplocks", "1"},
          {"EncryptData", "0"},
          {"showSnapshots", "1"},
          {"wizard_filter", ""},
          {"user_wizard_filter", ""},
          {"group_wizard_filter", ""},
          {"access_r", "setup_users"},
          {"img_file_path", ""},
          {"path_type", "auto"},
          {"quotaSettings", ""},
          {"quota_size", ""},
          {"recycle_bin", recycle_bin},
          {"recycle_bin_administrators_only", "0"},
          {"quotaRadio", "0"},
          {"addToMediaFolder", "0"},
          {"mirrolo", "0"},
          {"timemachine", "0"},
          {"share_strict_sync", "0"},
          {"hide_unreadable", "0"},
          {"share_enumeration", "0"}};
}

encoding::KeyValues ZenithForm(const CreateZenithSharedFolderRequest& req) {
  encoding::KeyValues form = CommonPairs("1");
  // Settings of the folder's own dataset. Compression, fast copy, read acceleration and the record
  // size carry the same values in HAVolumeBody, so a change here usually belongs there too.
  const encoding::KeyValues dataset = {{"vol_type", "1"},
                                       {"snapshot_enable_default_func", "0"},
                                       {"vol_dedup", "0"},
                                       {"vol_compress", "1"},
                                       {"vol_read_cache", "0"},
                                       {"vol_fast_copy", "1"},
                                       {"vol_sync", "0"},
                                       {"vol_record_size", "131072"},
                                       {"vol_worm_type", "0"},
                                       {"vol_worm_ret_year", "0"},
                                       {"read_acc", "1"}};
  form.insert(form.end(), dataset.begin(), dataset.end());
  form.emplace_back("share_name", req.FolderName);
  form.emplace_back("comment", req.Comment);
  form.emplace_back("poolID", req.PoolID);
  // Sent in bytes, so a quota of 1 GB goes out as 1073741824. CreateSharedFolder has checked the
  // range by now.
  form.emplace_back("vol_size", std::to_string(req.QuotaSize));
  AddCountedLists(form, req);
  return form;
}

// The folder goes onto a volume that exists already, so the form names that volume and carries
// neither a pool nor a quota.
encoding::KeyValues HalosForm(const CreateZenithSharedFolderRequest& req) {
  encoding::KeyValues form = CommonPairs("0");
  form.emplace_back("share_name", req.FolderName);
  form.emplace_back("comment", req.Comment);
  form.emplace_back("vol_no", req.VolID);
  AddCountedLists(form, req);
  return form;
}

// Carries no users or groups, unlike the two forms. On a cluster the rights therefore come solely
// from the permission update at the end of CreateSharedFolder.
nlohmann::ordered_json HAVolumeBody(const CreateZenithSharedFolderRequest& req, int64_t pool) {
  nlohmann::ordered_json body;
  body["capacity"] = req.QuotaSize;
  // An empty comment leaves the member out altogether, where the forms send an empty text.
  if (!req.Comment.empty()) body["description"] = req.Comment;
  body["label"] = req.FolderName;
  // A JSON number, which is why CreateHA has to parse the text of the request first.
  body["pool_id"] = pool;
  body["type"] = "dataset";
  body["provision_type"] = "thin";
  body["sync_io"] = 0;
  body["zfs"] = {{"compress", true}, {"fast_copy", true}, {"read_acceleration", true}, {"record_size", 131072}};
  body["worm"] = {{"worm_type", 0}};
  return body;
}

// A base-10 signed 64-bit integer: an optional sign and digits, nothing
// else. Otherwise nullopt, with the reason in *why.
std::optional<int64_t> ParseInt64(std::string_view s, std::string* why) {
  // `d` loses the sign while `s` stays whole, so the reason quotes the input as it was given.
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  // Refuses a lone sign, a second sign, blanks and trailing text: "-", "+-5", " 5" and "5a" all
  // end here. What passes is digits alone, so from_chars below cannot stop halfway.
  if (d.empty() || !std::all_of(d.begin(), d.end(), encoding::IsAsciiDigit)) {
    *why = "strconv.ParseInt: parsing " + encoding::Quote(s) + ": invalid syntax";
    return std::nullopt;
  }
  // The minus has to be back in the text before the conversion: -9223372036854775808 is a valid
  // value, but its digits without the sign are one too large.
  std::string text = (neg ? "-" : "") + std::string(d);  // from_chars takes no plus
  int64_t v = 0;
  // The syntax is settled above, so the error left to meet is a number outside 64 bits.
  if (std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) {
    *why = "strconv.ParseInt: parsing " + encoding::Quote(s) + ": value out of range";
    return std::nullopt;
  }
  return v;
}

// Decodes the cluster's reply: an object whose members volume_id, status and
// message are texts where present. The error text otherwise.
std::string CheckHAVolumeReply(const std::string& body) {
  // Runs on the raw text before the parse, so that a reply nested beyond the limit never becomes a
  // JSON tree.
  if (encoding::JSONTooDeep(body, nas::kMaxDepth)) return "reply nested too deeply";
  // With exceptions switched off a bad text gives a discarded value, which the next line turns
  // into a reason.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return body.empty() ? "unexpected end of JSON input" : "invalid JSON";
  // A bare null counts as a reply with no members, and is accepted.
  if (j.is_null()) return "";
  if (!j.is_object()) return std::string("cannot decode ") + j.type_name() + " into an object";
  // Missing and null members pass. Just the kinds are checked and the values are not used: whether
  // the folder was made is left to WaitForFolder.
  for (const char* key : {"volume_id", "status", "message"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null() && !it->is_string()) return std::string(key) + " is not a text";
  }
  return "";
}

}  // namespace

// Returns null when the folder exists and its rights are set. The order matters: the local checks
// and the NAS lookups are done before the creation, so a request refused by them leaves the NAS
// unchanged.
boost::asio::awaitable<errors::ErrorPtr> Manager::CreateSharedFolder(const mcperror::ContextPtr& ctx,
                                                                      CreateZenithSharedFolderRequest req) {
  // Done before any check, so that the name tested, the name sent to the NAS and the name waited
  // for are the same text.
  req.FolderName = StripSlash(std::move(req.FolderName));
  const std::string name = req.FolderName;
  if (name.empty()) co_return Ptr(ErrBadRequest(ctx, "folder_name cannot be empty"));
  if (HasIllegalFolderChars(name)) {
    co_return Ptr(ErrBadRequest(ctx, "folder_name cannot contain any of these characters: / | \\ : ? < > * \""));
  }
  // The permission overwrite at the end refuses these names: refused here,
  // before the NAS creates a folder that would then be left without rights.
  if (UnsafeFolderName(name)) co_return UnsafeFolderNameError(ctx, name);

  auto [list, lerr] = co_await ListSharedFolders(ctx);
  if (lerr) co_return lerr;
  for (const SharedFolderWrap& s : list.Info.Shares) {
    // An exact comparison, in which upper and lower case differ.
    if (s.ShareName == name) co_return Ptr(ErrBadRequest(ctx, "shared folder with this name already exists"));
  }

  std::shared_ptr<nasstatus::StorageManager> storage = nasstatus::NewStorageManager(Current());
  auto [pools, perr] = co_await storage->ListPools(ctx);
  if (perr) co_return perr;
  // Asked on both editions, so a failing volume list also ends a creation on a pool.
  auto [volumes, verr] = co_await storage->ListVolumes(ctx);
  if (verr) co_return verr;
  const bool zenith = pools.IsZenith();
  if (zenith) {
    if (!pools.FindPool(req.PoolID)) co_return Ptr(ErrBadRequest(ctx, "pool_id does not exist"));
    if (req.QuotaSize < kMinQuota) co_return Ptr(ErrBadRequest(ctx, "folder_quota must be at least 1GB"));
    if (req.QuotaSize > kMaxQuota) co_return Ptr(ErrBadRequest(ctx, "folder_quota must not exceed 512TB"));
  } else {
    // Points into `volumes`, which stays alive in this coroutine for as long as the pointer is
    // used.
    const nasstatus::VolumeInfo* vol = nullptr;
    for (const nasstatus::VolumeInfo& v : volumes.Volumes) {
      if (v.VolNo == req.VolID) {
        vol = &v;
        break;
      }
    }
    if (!vol) co_return Ptr(ErrBadRequest(ctx, "vol_id does not exist"));
    // One free byte is enough to pass. QuotaSize plays no part on this edition: it is neither
    // checked nor sent.
    if (vol->FreesizeBytes.Value() < 1) co_return Ptr(ErrBadRequest(ctx, "vol_id does not have enough free space"));
  }

  // The three lists are joined so that a name given twice is found both within one list and across
  // two, such as a user who is to be read-only and denied at once.
  std::vector<std::string> users = req.ReadWriteUsers;
  users.insert(users.end(), req.ReadOnlyUsers.begin(), req.ReadOnlyUsers.end());
  users.insert(users.end(), req.DenyUsers.begin(), req.DenyUsers.end());
  if (FirstDuplicate(users)) co_return Ptr(ErrBadRequest(ctx, "duplicate users found in request"));
  if (errors::ErrorPtr err = CheckNoComma(ctx, "user", users)) co_return err;
  std::vector<std::string> groups = req.ReadWriteGroups;
  groups.insert(groups.end(), req.ReadOnlyGroups.begin(), req.ReadOnlyGroups.end());
  groups.insert(groups.end(), req.DenyGroups.begin(), req.DenyGroups.end());
  if (FirstDuplicate(groups)) co_return Ptr(ErrBadRequest(ctx, "duplicate groups found in request"));
  if (errors::ErrorPtr err = CheckNoComma(ctx, "group", groups)) co_return err;

  auto [nas_users, uerr] = co_await ListUsers(ctx);
  if (uerr) co_return uerr;
  std::set<std::string> known_users;
  for (const usergroup::UserResponse& u : nas_users) known_users.insert(u.Username);
  // Set by a mention in any of the three lists. A request that denies admin is therefore kept as
  // it stands.
  bool admin = false, guest = false;
  for (const std::string& u : users) {
    if (!known_users.count(u)) co_return Ptr(ErrBadRequest(ctx, "user %s does not exist", u));
    admin = admin || u == "admin";
    guest = guest || u == "guest";
  }
  // The administrator keeps access and guests are kept out unless the
  // request says otherwise.
  if (!admin) req.ReadWriteUsers.push_back("admin");
  if (!guest) req.DenyUsers.push_back("guest");

  auto [nas_groups, gerr] = co_await ListGroups(ctx);
  if (gerr) co_return gerr;
  std::set<std::string> known_groups;
  for (const usergroup::GroupResponse& g : nas_groups) known_groups.insert(g.Groupname);
  for (const std::string& g : groups) {
    if (!known_groups.count(g)) co_return Ptr(ErrBadRequest(ctx, "group %s does not exist", g));
  }

  errors::ErrorPtr cerr;
  if (zenith) {
    // The creators take the request by value and it is not moved into them, because its lists are
    // needed again for the rights below.
    cerr = co_await CreateZenith(ctx, req);
  } else {
    cerr = co_await CreateHalos(ctx, req);
  }
  // Ends here on a timed-out wait as well, in which case the rights are not set even if the folder
  // appears later.
  if (cerr) co_return cerr;

  // Built from the request after the defaults were added, so it names the same people as the form
  // did.
  UpdatePermissionRequest rights;
  rights.SharedFolderName = name;
  rights.UsersRW = req.ReadWriteUsers;
  rights.UsersRO = req.ReadOnlyUsers;
  rights.UsersNo = req.DenyUsers;
  rights.GroupsRW = req.ReadWriteGroups;
  rights.GroupsRO = req.ReadOnlyGroups;
  rights.GroupsNo = req.DenyGroups;
  auto [applied, rerr] = co_await UpdateSharedFolderPermission(ctx, std::move(rights));
  // An error at this point means that the folder exists but its rights were not applied; the
  // folder is not removed. On success this is null.
  co_return rerr;
}

boost::asio::awaitable<errors::ErrorPtr> Manager::CreateZenith(const mcperror::ContextPtr& ctx,
                                                                CreateZenithSharedFolderRequest req) {
  std::shared_ptr<nasstatus::HAStatusManager> ha = nasstatus::NewHAStatusManager(Current());
  bool cluster = false;
  errors::ErrorPtr haerr;
  // IsHA reports a failure by throwing, where the other calls here return an error. Clone makes a
  // copy that lasts beyond the handler, and the answer is given after it.
  try {
    cluster = co_await ha->IsHA(ctx);
  } catch (const errors::Error& e) {
    haerr = e.Clone();
  }
  if (haerr) co_return Ptr(ErrCommunication(ctx, haerr));
  // The cluster path leaves before any form is built. `req` is moved, so nothing after this line
  // may rely on it in that case.
  if (cluster) co_return co_await CreateHA(ctx, std::move(req));

  encoding::KeyValues form = ZenithForm(req);
  encoding::KeyValues query = {{"action", "add_snapshot_share"}, {"wiz_func", "share_create"}};
  auto [reply, err] = co_await Post(ctx, kWizReq, form, query);
  if (err) co_return err;
  // An error status is an answer the NAS did give, so it is reported as an invalid response with
  // its detail, apart from a lost connection or a timeout.
  if (reply.kind == NasReply::kStatus) {
    co_return Ptr(ErrInvalidResponse(ctx, "error response when creating shared folder: " + reply.detail));
  }
  // Only the status tells here: a body the request object could not decode
  // came with a status the NAS accepted, and the wait shows what it made.
  if (reply.kind == NasReply::kTransport || reply.kind == NasReply::kTimeout) {
    co_return Ptr(ErrCommunication(ctx, reply.error));
  }
  // The 20 seconds cover both stages of WaitForFolder together, not 20 for each.
  Wait wait{std::chrono::seconds(20), std::chrono::seconds(1), "Waiting for shared folder to be created...",
            "timeout while waiting for shared folder to be created"};
  co_return co_await WaitForFolder(ctx, req.FolderName, wait);
}

boost::asio::awaitable<errors::ErrorPtr> Manager::CreateHalos(const mcperror::ContextPtr& ctx,
                                                               CreateZenithSharedFolderRequest req) {
  encoding::KeyValues form = HalosForm(req);
  encoding::KeyValues query = {{"action", "add_share"}, {"wiz_func", "share_create"}};
  auto [reply, err] = co_await Post(ctx, kWizReq, form, query);
  if (err) co_return err;
  if (reply.kind == NasReply::kStatus) {
    co_return Ptr(ErrInvalidResponse(ctx, "error response when creating shared folder: " + reply.detail));
  }
  // Stricter than in CreateZenith: a reply that could not be decoded is an error here, because the
  // next step reads its body.
  if (!reply.ok()) co_return Ptr(ErrCommunication(ctx, reply.error));
  auto [xml, xerr] = ReadReply(reply);
  if (xerr) co_return Ptr(ErrCommunication(ctx, xerr));
  // A NAS can accept the request and still say in the body that the session was not; without this
  // test the wait would run to its end and report a timeout.
  if (mcpmodels::ChildText(xml.root, "authPassed") != "1") {
    co_return Ptr(ErrInvalidResponse(ctx, "authentication failed or invalid response from HALOS"));
  }
  Wait wait{std::chrono::seconds(20), std::chrono::seconds(1), "Waiting for HALOS shared folder to be created...",
            "timeout while waiting for HALOS shared folder to be created"};
  co_return co_await WaitForFolder(ctx, req.FolderName, wait);
}

boost::asio::awaitable<errors::ErrorPtr> Manager::CreateHA(const mcperror::ContextPtr& ctx,
                                                            CreateZenithSharedFolderRequest req) {
  std::string why;
  // The pool was matched as text in CreateSharedFolder, and here it also has to be a number: "12"
  // becomes 12, while "pool1" is refused before anything is sent. The reason in `why` is not
  // passed on, as the error names the value itself.
  std::optional<int64_t> pool = ParseInt64(req.PoolID, &why);
  if (!pool) co_return Ptr(ErrBadRequest(ctx, "invalid pool_id: %s", req.PoolID));
  std::string body = encoding::MarshalJSON(HAVolumeBody(req, *pool));
  auto [request, err] = co_await Request(ctx);
  if (err) co_return err;
  encoding::KeyValues no_query;
  NasReply reply = co_await request->Do("POST", kVolumes, no_query, "application/json", body);
  // Checked before the body is read, so an error page is reported by its status and not as a parse
  // failure.
  if (reply.kind == NasReply::kStatus) {
    co_return Ptr(ErrInvalidResponse(ctx, "error response when creating HA shared folder: " + reply.detail));
  }
  // The body is read whatever its content type says, so a reply the request
  // object could not decode is a bad reply here, not a lost one.
  if (reply.kind == NasReply::kTransport || reply.kind == NasReply::kTimeout) {
    co_return Ptr(ErrCommunication(ctx, reply.error));
  }
  if (std::string bad = CheckHAVolumeReply(reply.body); !bad.empty()) {
    co_return Ptr(ErrInvalidResponse(ctx, "error parsing HA volume response: %v", bad));
  }
  // Longer and slower than the other two waits: if the checks took no time, there would be at most
  // 15 of them, at 0, 2 and so on up to 28 seconds.
  Wait wait{std::chrono::seconds(30), std::chrono::seconds(2), "Waiting for HA shared folder to be created...",
            "timeout while waiting for HA shared folder to be created"};
  co_return co_await WaitForFolder(ctx, req.FolderName, wait);
}

// Works in two stages under one deadline. First it asks until the folder exists, then it reads the
// listings until the folder shows a volume number of 0 or more. Null means ready.
boost::asio::awaitable<errors::ErrorPtr> Manager::WaitForFolder(const mcperror::ContextPtr& ctx, std::string name,
                                                                 Wait wait) {
  const std::shared_ptr<rt::Clock> clock = opts_.clock;
  // Fixed once, so time spent in the first stage is taken from the second.
  const auto deadline = clock->Now() + wait.deadline;
  // The existence checks and listings run under the deadline, so a NAS that
  // does not answer holds the wait no longer than it lasts. The pause is not
  // cut short by the deadline: a wait ends at the first check after it.
  const mcperror::ContextPtr bounded = WithDeadline(ctx, deadline);
  bool seen = false;
  while (!seen && clock->Now() < deadline) {
    auto [exists, err] = co_await IsSharedFolderExist(bounded, name);
    // An error counts as not there yet and is tried again after the pause. The second stage
    // differs: a listing that fails ends the wait.
    seen = !err && exists;
    // Skipped once the folder is seen, so the first listing follows at once.
    if (!seen) co_await clock->Sleep(wait.pause);
  }
  while (seen && clock->Now() < deadline) {
    auto [list, err] = co_await ListSharedFolders(bounded);
    if (err) co_return err;
    for (const SharedFolderWrap& s : list.Info.Shares) {
      if (s.ShareName != name) continue;
      std::string why;
      // "3" means ready and "-1" means not yet. An empty or other unreadable text is logged and
      // passed over, and the next round reads it afresh.
      std::optional<int64_t> volume = ParseInt64(s.SelectVolume, &why);
      if (!volume) {
        Log().Warnf("failed to parse selectVolume: {}", why);
        continue;
      }
      // Leaves the search through the list but not the wait: the pause follows, then a new
      // listing.
      if (*volume < 0) break;
      co_return nullptr;
    }
    Log().Debug(wait.round);
    co_await clock->Sleep(wait.pause);
  }
  // Reached when the folder never appeared and also when it appeared without a volume in time, so
  // the folder may exist after this error. The error is built on the caller's context and not on
  // the one whose deadline has passed.
  co_return Ptr(ErrTimeout(ctx, wait.timeout));
}

}  // namespace sharedfolder::internal
