// The provider's four tools.
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/internal.h"

#include <algorithm>
#include <array>

namespace sharedfolder {

namespace {

using internal::BoolArg;
using internal::Manager;
using internal::NamesArg;
using mcpmodels::ErrBadRequest;
using mcpmodels::Raise;
using mcpmodels::TextArg;
using mcpmodels::WholeArg;
using nlohmann::ordered_json;
using zuvevemodels::JSONAnswer;
using zuvevemodels::TextAnswer;
using zuvevemodels::RunResult;
using zuvevemodels::ToolOption;
using zuvevemodels::WithDescription;
using zuvevemodels::WithProperty;


// The six lists of names of the two changing tools, in their order: users
// with read-write, read-only and no access, then groups likewise. The tools
// name the properties differently but describe them alike.
using ListKeys = std::array<const char*, 6>;
// A list's position is the only link between its key, its description in AddListProperties and its
// target vector in ReadLists, so the order must change in all of these places together. Index 2,
// for example, is the users without access, read as deny_users when creating and as users_deny
// when updating.
constexpr ListKeys kCreateLists = {"readwrite_users",  "readonly_users",  "deny_users",
                                   "readwrite_groups", "readonly_groups", "deny_groups"};
constexpr ListKeys kUpdateLists = {"users_readwrite",  "users_readonly",  "users_deny",
                                   "groups_readwrite", "groups_readonly", "groups_deny"};

// Appends to the options the caller has already built, so the six lists follow the tool's own
// properties. They are added without the final true that folder_name gets.
void AddListProperties(std::vector<ToolOption>& options, const ListKeys& keys) {
  // Each pair holds the text for the list itself and the text for one item in it, at the same
  // index as the key it describes.
  static const std::array<std::pair<const char*, const char*>, 6> kTexts = {{
      {"List of users with read-write access", "Username with read-write access"},
      {"List of users with read-only access", "Username with read-only access"},
      {"List of users with deny access", "Username with deny access"},
      {"List of groups with read-write access", "Group name with read-write access"},
      {"List of groups with read-only access", "Group name with read-only access"},
      {"List of groups with deny access", "Group name with deny access"},
  }};
  for (size_t i = 0; i < keys.size(); ++i) {
    options.push_back(WithProperty(keys[i], {{"type", "array"},
                                             {"description", kTexts[i].first},
                                             {"items", {{"type", "string"}, {"description", kTexts[i].second}}}}));
  }
}

// Overwrites each target vector. A key that is absent gives an empty vector, so the code after
// this cannot tell a list left out from a list sent empty.
void ReadLists(const ordered_json& args, const ListKeys& keys, const std::array<std::vector<std::string>*, 6>& out) {
  for (size_t i = 0; i < keys.size(); ++i) *out[i] = NamesArg(args, keys[i]);
}

// Builds the short form that get_shared_folder puts under its own "permissions" key, so the
// entries end up at permissions.permissions in that answer. ToJSON for the same type gives the
// longer form used by the update tool.
ordered_json Simplified(const SharedFolderPermissionResponse& p) {
  ordered_json j;
  j["owner"] = p.Owner;
  j["individual"] = p.Individual;
  // A folder without entries gets null here rather than an empty array, and a client has to expect
  // both kinds of value.
  if (p.Nodes.empty()) {
    j["permissions"] = nullptr;
    return j;
  }
  ordered_json list = ordered_json::array();
  for (const PermissionNode& n : p.Nodes) {
    ordered_json e;
    e["principal"] = n.Principal;
    e["name"] = n.Name;
    // The same mapping as JsonPermission in records.cpp: "1" is read-only, "2" is read-write, and
    // "0" or an unknown code falls to no access. The two must be changed together, or the tools
    // would report one right differently.
    e["permission"] = n.Permission == "1" ? "RO" : n.Permission == "2" ? "RW" : "NO";
    // Whether the NAS lets the entry be changed: its own flag, whatever the
    // right it grants.
    e["editable"] = n.Editable == "1";
    list.push_back(std::move(e));
  }
  j["permissions"] = std::move(list);
  return j;
}

// Every tool of the provider answers to administrators only.
class folderCommand : public zuvevemodels::Command {
 public:
  // Each command shares ownership of the manager, so the manager lives at least as long as any
  // command still registered or running.
  explicit folderCommand(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  bool RequireAdmin() const override { return true; }

 protected:
  std::shared_ptr<Manager> m_;
};

class listSharedFoldersCommand final : public folderCommand {
 public:
  using folderCommand::folderCommand;
  std::string Name() const override { return "list_shared_folder"; }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"sharedfolder"}; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Retrieves a list of all shared folders. Detailed attributes (e.g., visibility, access "
                        "control settings) are included only when accessed by a user in the administrators group."),
        WithProperty("limit", {{"type", "number"},
                               {"description", "Maximum number of shared folders to return"},
                               {"default", 10}}),
        WithProperty("offset",
                     {{"type", "number"}, {"description", "Offset for pagination of shared folders"}, {"default", 0}}),
        WithProperty("detailed",
                     {{"type", "boolean"},
                      {"description",
                       "Return detailed information(volume, pool, size, comment...) about each shared folder"},
                      {"default", false}}),
    };
  }
  // Fetches the whole listing, sorts it, cuts out one page and converts only the rows of that
  // page. Paging is done here and not by the NAS, so each call costs a full listing however small
  // the limit is.
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const auto& a = req.arguments;
    int64_t offset = WholeArg(a, "offset").value_or(0);
    int64_t limit = WholeArg(a, "limit").value_or(10);
    bool detailed = BoolArg(a, "detailed").value_or(false);
    // Refused before the NAS is asked. The check also keeps the later cast of limit to size_t from
    // turning a negative number into a huge one.
    if (limit <= 0) throw ErrBadRequest(ctx, "limit must be > 0");
    auto [list, err] = co_await m_->ListSharedFolders(ctx);
    if (err) Raise(err);
    // Moves out only the rows. The OS and the ACL flags stay in list and are still read for the
    // answer below.
    std::vector<SharedFolderWrap> rows = std::move(list.Info.Shares);
    // Sorting comes before the cut so that successive offsets walk through one consistent order,
    // whatever order the NAS replied in. Names compare byte by byte, so "Photos" comes before
    // "backup", and rows with equal names keep the order of the reply.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SharedFolderWrap& x, const SharedFolderWrap& y) { return x.ShareName < y.ShareName; });
    // Comes after the listing, so a failed listing is reported ahead of a negative offset. It has
    // to stay before the cast to size_t, where -1 would become an enormous index.
    if (offset < 0) throw ErrBadRequest(ctx, "offset must be >= 0");
    // A page beyond the end is an empty object and not an error, and it lacks the os and ACL keys
    // too. With 25 folders, offset 25 ends here, and so does offset 0 when there are no folders.
    if (offset >= static_cast<int64_t>(rows.size())) co_return TextAnswer("{}");
    size_t first = static_cast<size_t>(offset);
    // With 25 rows, offset 20 and limit 10, this is min(5, 10) = 5 rows. The subtraction cannot
    // wrap because offset is already known to be below the row count.
    size_t n = std::min(rows.size() - first, static_cast<size_t>(limit));

    // Stays empty unless details were asked for. ConvertFolder then gets a null pointer and the
    // volume keys are left out of each folder. A failed volume query ends this tool with an error,
    // whereas get_shared_folder carries on without the data.
    std::optional<nasstatus::ListVolumesResponse> volumes;
    if (detailed) {
      auto [v, verr] = co_await m_->ListVolumes(ctx);
      if (verr) Raise(verr);
      volumes = std::move(v);
    }
    ordered_json out;
    out["os"] = list.OS;
    out["acl_support"] = list.Info.SupportACL.Value();
    out["acl_enabled"] = list.Info.ACLEnabled.Value();
    out["support_win_acl"] = list.Info.WinACLSupport.Value();
    out["win_acl_enabled"] = list.Info.WinACLEnabled.Value();
    ordered_json folders = ordered_json::array();
    for (size_t i = first; i < first + n; ++i) {
      folders.push_back(ToJSON(ConvertFolder(rows[i], volumes ? &*volumes : nullptr)));
    }
    out["sharedfolders"] = std::move(folders);
    co_return JSONAnswer(out);
  }
};

class getSharedFolderCommand final : public folderCommand {
 public:
  using folderCommand::folderCommand;
  std::string Name() const override { return "get_shared_folder"; }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"sharedfolder"}; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Get shared folder information combined with permissions"),
        WithProperty("folder_name",
                     {{"type", "string"}, {"description", "Name of the shared folder to get information for"}}, true),
        WithProperty("include_permissions", {{"type", "boolean"},
                                             {"description", "Whether to include permissions information"},
                                             {"default", true}}),
        WithProperty("detailed",
                     {{"type", "boolean"},
                      {"description", "Return detailed information (size, comment...) about the shared folder"},
                      {"default", true}}),
    };
  }
  // Checks the name first, then finds the folder in the full listing, and only then asks for
  // volumes and permissions. Only the name checks and the listing can end the call with an error
  // raised here; the later two queries just leave their part out of the answer.
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const auto& a = req.arguments;
    // Accepts "/Public" as "Public". Only one slash is removed, so "//Public" still starts with
    // one and is refused by UnsafeFolderName. A missing folder_name becomes an empty string and is
    // refused just below.
    std::string name = internal::StripSlash(TextArg(a, "folder_name").value_or(""));
    bool with_permissions = BoolArg(a, "include_permissions").value_or(true);
    bool detailed = BoolArg(a, "detailed").value_or(true);
    if (name.empty()) throw ErrBadRequest(ctx, "folder_name cannot be empty");
    if (internal::UnsafeFolderName(name)) Raise(internal::UnsafeFolderNameError(ctx, name));
    auto [list, err] = co_await m_->ListSharedFolders(ctx);
    if (err) Raise(err);
    // Points into list, which lives in the coroutine frame and so survives the co_awaits below.
    // The rows must not be moved or changed while row is in use.
    const SharedFolderWrap* row = nullptr;
    for (const SharedFolderWrap& s : list.Info.Shares) {
      // An exact, case-sensitive match on the name without its slash.
      if (s.ShareName == name) {
        row = &s;
        break;
      }
    }
    if (!row) throw ErrBadRequest(ctx, "shared folder '%s' not found", name);

    // The volume data is a bonus here: without it the folder is still told.
    std::optional<nasstatus::ListVolumesResponse> volumes;
    if (detailed) {
      auto [v, verr] = co_await m_->ListVolumes(ctx);
      if (!verr) volumes = std::move(v);
    }
    ordered_json out = ToJSON(ConvertFolder(*row, volumes ? &*volumes : nullptr));
    if (with_permissions) {
      auto [p, perr] = co_await m_->GetSharedFolderPermission(ctx, name);
      if (perr) {
        // The folder is still answered, but without a "permissions" key. That differs from a
        // folder that has no entries, where the key is present and its inner list is null.
        internal::Log().Warnf("failed to get permissions for shared folder {}: {}", name, perr->Message());
      } else {
        out["permissions"] = Simplified(p);
      }
    }
    co_return JSONAnswer(out);
  }
};

class createSharedFolderCommand final : public folderCommand {
 public:
  using folderCommand::folderCommand;
  std::string Name() const override { return "create_shared_folder"; }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"sharedfolder", "write"}; }
  std::vector<ToolOption> Options() const override {
    std::vector<ToolOption> options = {
        WithDescription("Create a new shared folder. You have to use `list_storages` to confirm it's HALOS or "
                        "Zenith. If HALOS, vol_id is required, if Zenith, pool_id and folder_quota is required."),
        WithProperty("folder_name", {{"type", "string"}, {"description", "Name of the shared folder to create"}},
                     true),
        WithProperty("comment", {{"type", "string"}, {"description", "Comment for the shared folder"}}),
        WithProperty("pool_id",
                     {{"type", "string"}, {"description", "Pool ID for the shared folder (Zenith mandatory)"}}),
        WithProperty("vol_id", {{"type", "string"}, {"description", "Pool ID for the shared folder (HALOS mandatory)"}}),
        WithProperty("folder_quota",
                     {{"type", "number"}, {"description", "folder quota in GB for the shared folder (Zenith mandatory)"}}),
    };
    AddListProperties(options, kCreateLists);
    return options;
  }
  // Copies the arguments into one request that has fields for both kinds of system, without
  // checking them here. The name, the pool or volume and the quota go to the manager's
  // CreateSharedFolder as they were given.
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const auto& a = req.arguments;
    CreateZenithSharedFolderRequest r;
    r.FolderName = TextArg(a, "folder_name").value_or("");
    r.Comment = TextArg(a, "comment").value_or("");
    r.PoolID = TextArg(a, "pool_id").value_or("");
    r.VolID = TextArg(a, "vol_id").value_or("");
    // A quota whose byte count does not fit saturates, so the ZFS edition's
    // limits refuse it in their turn and the standard edition ignores it.
    r.QuotaSize = internal::QuotaBytes(WholeArg(a, "folder_quota").value_or(0));
    // The targets must stand in the order of kCreateLists. Swapping two of them would compile and
    // silently grant the wrong right.
    ReadLists(a, kCreateLists,
              {&r.ReadWriteUsers, &r.ReadOnlyUsers, &r.DenyUsers, &r.ReadWriteGroups, &r.ReadOnlyGroups, &r.DenyGroups});
    // Copied before the request is moved into the manager, since the name is needed again for the
    // read that follows.
    const std::string given = r.FolderName;
    errors::ErrorPtr err = co_await m_->CreateSharedFolder(ctx, std::move(r));
    if (err) Raise(err);

    // The answer is get_shared_folder's, without a second pass through the
    // pipeline.
    getSharedFolderCommand get(m_);
    mcp::CallToolRequest read;
    read.name = "get_shared_folder";
    // The name is passed as the caller wrote it. A leading slash does no harm because the read
    // strips it again.
    read.arguments = {{"folder_name", given}, {"include_permissions", true}, {"detailed", true}};
    co_return co_await get.Run(ctx, read);
  }
};

class updateSharedFolderPermissionCommand final : public folderCommand {
 public:
  using folderCommand::folderCommand;
  std::string Name() const override { return "update_shared_folder_permission"; }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"sharedfolder", "write"}; }
  std::vector<ToolOption> Options() const override {
    std::vector<ToolOption> options = {
        WithDescription("Update permissions for a shared folder that overwrites all existing permissions"),
        WithProperty("folder_name",
                     {{"type", "string"}, {"description", "Name of the shared folder to update permissions for"}},
                     true),
    };
    AddListProperties(options, kUpdateLists);
    return options;
  }
  // Sends the six lists as the complete new set of rights. Because the tool overwrites what
  // exists, a list the caller leaves out is sent empty and does not mean "keep as it is".
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const auto& a = req.arguments;
    UpdatePermissionRequest r;
    r.SharedFolderName = TextArg(a, "folder_name").value_or("");
    // Fixed here, as the tool offers no property for it.
    r.Individual = "0";
    ReadLists(a, kUpdateLists, {&r.UsersRW, &r.UsersRO, &r.UsersNo, &r.GroupsRW, &r.GroupsRO, &r.GroupsNo});
    const std::string given = r.SharedFolderName;
    auto [p, err] = co_await m_->UpdateSharedFolderPermission(ctx, std::move(r));
    if (err) Raise(err);
    // Answers with text that embeds the long JSON form from ToJSON, not the short one from
    // Simplified. The name appears as the caller typed it, including any leading slash.
    co_return TextAnswer("Permissions for shared folder " + given +
                     " updated successfully. Current permissions: " + encoding::MarshalJSON(ToJSON(p)));
  }
};

}  // namespace

namespace internal {

// Needs a manager already owned by a shared_ptr, as NewSharedFolderManager makes it; otherwise
// shared_from_this throws std::bad_weak_ptr. A null return means success, and a new tool has to be
// added here to be offered at all.
errors::ErrorPtr Manager::Register(const zuvevemodels::AddTool& add) {
  auto self = shared_from_this();
  add(std::make_shared<listSharedFoldersCommand>(self));
  add(std::make_shared<createSharedFolderCommand>(self));
  add(std::make_shared<updateSharedFolderPermissionCommand>(self));
  add(std::make_shared<getSharedFolderCommand>(self));
  return nullptr;
}

}  // namespace internal

// Hands out the manager through its public interface. make_shared is what lets Register call
// shared_from_this later.
std::shared_ptr<SharedFolderManager> NewSharedFolderManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                            Options opts) {
  return std::make_shared<internal::Manager>(std::move(provider), std::move(opts));
}

}  // namespace sharedfolder
