// The nine tools of the user and group provider.
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/toolargs.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"

#include <fmt/format.h>

namespace usergroup::internal {

namespace {

using mcpmodels::Raise;
using mcpmodels::StringsArg;
using zuvevemodels::JSONAnswer;
using zuvevemodels::TextAnswer;
using zuvevemodels::RunResult;
using zuvevemodels::ToolOption;
using zuvevemodels::WithDescription;
using zuvevemodels::WithProperty;
using Strings = std::vector<std::string>;

// The folder lists of update_group replace every right of the group; the
// descriptions say so, lest a client name only the folders it means to
// change.
constexpr const char* kResetsOtherFolders =
    " When any of the four shared-folder lists names a folder, the group's rights on every shared folder are set "
    "anew: a folder named in no list returns to default access.";


// A text argument: a JSON string, else "".
std::string Text(const mcp::Json& args, const char* key) { return mcpmodels::TextArg(args, key).value_or(""); }

// The JSON schema entry of a plain string argument.
mcp::Json TextProperty(const std::string& description) {
  return mcp::Json{{"type", "string"}, {"description", description}};
}
// The schema entry of an array of strings, with item describing a single element. The inner braces
// become JSON objects because each pair in them starts with a string.
mcp::Json ListProperty(const std::string& description, const char* item) {
  return mcp::Json{
      {"type", "array"}, {"description", description}, {"items", {{"type", "string"}, {"description", item}}}};
}

// Every tool: permission usergroup (and write for the changing ones),
// administrators only.
class command : public zuvevemodels::Command {
 public:
  // Tools that only read pass false for writes, those that delete, create or update pass true; the
  // flag decides nothing but the permissions.
  command(std::shared_ptr<UserGroupManager> m, bool writes) : m_(std::move(m)), writes_(writes) {}
  std::vector<tesselmodels::PermissionType> Permissions() const override {
    // A changing tool lists write in addition to usergroup, not instead of it.
    if (writes_) return {"usergroup", "write"};
    return {"usergroup"};
  }
  // Holds for the reading tools too; none of the subclasses here overrides it.
  bool RequireAdmin() const override { return true; }

 protected:
  // Shared ownership keeps the manager alive for as long as a registered tool exists.
  std::shared_ptr<UserGroupManager> m_;

 private:
  bool writes_;
};

// The reading tools follow this pattern: ask the manager, raise its error, answer with JSON. Code
// after Raise uses the result without another check, so Raise must not return.
class listUsersCommand final : public command {
 public:
  explicit listUsersCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), false) {}
  std::string Name() const override { return "list_users"; }
  std::vector<ToolOption> Options() const override { return {WithDescription("List all users")}; }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) override {
    auto [users, err] = co_await m_->ListUsers(ctx);
    if (err) Raise(err);
    // Answers with data and total, where data is null and not [] when there are no users.
    co_return JSONAnswer(Envelope(users));
  }
};

class deleteUserCommand final : public command {
 public:
  explicit deleteUserCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), true) {}
  std::string Name() const override { return "delete_user"; }
  std::vector<ToolOption> Options() const override {
    return {WithDescription("Delete a user"), WithProperty("name", TextProperty("Username to delete"), true)};
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    // A missing or non-string name becomes "" and is handed to the manager as it is. The local
    // copy is needed again for the answer text.
    std::string name = Text(req.arguments, "name");
    errors::ErrorPtr err = co_await m_->DeleteUser(ctx, name);
    if (err) Raise(err);
    co_return TextAnswer(fmt::format("User {} deleted successfully", name));
  }
};

// Creates the user and then reads it back, so the answer shows what the NAS stored and not what
// the client asked for. A client that retries after a failed read-back would be creating a user
// that already exists.
class createUserCommand final : public command {
 public:
  explicit createUserCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), true) {}
  std::string Name() const override { return "create_user"; }
  std::vector<ToolOption> Options() const override {
    mcp::Json groups = ListProperty("(Optional) groups the user belongs to", "Group name");
    // The explicit array call keeps the one-element default a JSON array, where bare braces could
    // be taken as a plain string. It is part of the schema only: Run passes an empty list when
    // groups is absent.
    groups["default"] = mcp::Json::array({"everyone"});
    return {
        WithDescription("Create a new user"),
        WithProperty("name", TextProperty("(Required) Username to create"), true),
        WithProperty("password", TextProperty("(Required) User's password"), true),
        WithProperty("sharedfolders_readwrite",
                     ListProperty("(Optional) List of shared folders with read-write access", "Shared folder name")),
        WithProperty("sharedfolders_readonly",
                     ListProperty("(Optional) List of shared folders with read-only access", "Shared folder name")),
        WithProperty("sharedfolders_noaccess",
                     ListProperty("(Optional) List of shared folders with deny access", "Shared folder name")),
        WithProperty("groups", groups),
        WithProperty("email", TextProperty("(Optional) User's email address")),
        WithProperty("description", TextProperty("(Optional) User's description")),
        WithProperty("telphone_country_code", TextProperty("(Optional) User's telephone country code")),
        WithProperty("telphone", TextProperty("(Optional) User's telephone number")),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const mcp::Json& a = req.arguments;
    CreateUserRequest r;
    r.Name = Text(a, "name");
    r.Password = Text(a, "password");
    r.Email = Text(a, "email");
    r.Description = Text(a, "description");
    r.TelphoneCountryCode = Text(a, "telphone_country_code");
    r.Telphone = Text(a, "telphone");
    // Absent lists become empty ones, so the request does not record whether the client gave the
    // argument.
    r.SharedFoldersRW = StringsArg(a, "sharedfolders_readwrite").value_or(Strings());
    r.SharedFoldersRO = StringsArg(a, "sharedfolders_readonly").value_or(Strings());
    r.SharedFoldersNo = StringsArg(a, "sharedfolders_noaccess").value_or(Strings());
    r.Groups = StringsArg(a, "groups").value_or(Strings());
    // Copied before r is moved into the call below; r.Name must not be read after that.
    std::string name = r.Name;
    errors::ErrorPtr err = co_await m_->CreateUser(ctx, std::move(r));
    if (err) Raise(err);
    // The user exists from here on: a failed read-back is reported, not
    // raised, so that the client sees it as a failure of the call itself.
    auto [user, get_err] = co_await m_->GetUser(ctx, name);
    if (get_err) co_return RunResult{mcp::CallToolResult(), errors::Wrap(get_err, "failed to retrieve created user")};
    co_return JSONAnswer(ToJSON(user));
  }
};

// Gives the same JSON as a successful create_user, as both use ToJSON on what GetUser returns.
class getUserCommand final : public command {
 public:
  explicit getUserCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), false) {}
  std::string Name() const override { return "get_user"; }
  std::vector<ToolOption> Options() const override {
    return {WithDescription("Get complete user information including groups and shared folders"),
            WithProperty("name", TextProperty("Username"), true)};
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    // The temporary name lives until the co_await expression is finished, so passing it directly
    // is fine.
    auto [user, err] = co_await m_->GetUser(ctx, Text(req.arguments, "name"));
    if (err) Raise(err);
    co_return JSONAnswer(ToJSON(user));
  }
};

// The group counterpart of list_users, with the same data and total envelope.
class listGroupsCommand final : public command {
 public:
  explicit listGroupsCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), false) {}
  std::string Name() const override { return "list_groups"; }
  std::vector<ToolOption> Options() const override { return {WithDescription("List all groups")}; }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) override {
    auto [groups, err] = co_await m_->ListGroups(ctx);
    if (err) Raise(err);
    co_return JSONAnswer(Envelope(groups));
  }
};

// Works like delete_user: the answer is a plain sentence, sent only when the manager reports no
// error.
class deleteGroupCommand final : public command {
 public:
  explicit deleteGroupCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), true) {}
  std::string Name() const override { return "delete_group"; }
  std::vector<ToolOption> Options() const override {
    return {WithDescription("Delete a group"), WithProperty("name", TextProperty("Group name to delete"), true)};
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    std::string name = Text(req.arguments, "name");
    errors::ErrorPtr err = co_await m_->DeleteGroup(ctx, name);
    if (err) Raise(err);
    co_return TextAnswer(fmt::format("Group {} deleted successfully", name));
  }
};

// Creates a group with members and folder rights in one call, then reads it back for the answer.
// The deny list is called sharedfolders_no here but sharedfolders_deny in update_group.
class createGroupCommand final : public command {
 public:
  explicit createGroupCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), true) {}
  std::string Name() const override { return "create_group"; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Create a new group with optional shared folder permissions"),
        WithProperty("name", TextProperty("Group name to create"), true),
        WithProperty("description", TextProperty("Group description")),
        WithProperty("users", ListProperty("Users to add to the group", "username")),
        WithProperty("sharedfolders_rw",
                     ListProperty("List of shared folders with read-write access", "Shared folder name")),
        WithProperty("sharedfolders_ro",
                     ListProperty("List of shared folders with read-only access", "Shared folder name")),
        WithProperty("sharedfolders_no", ListProperty("List of shared folders with deny access", "Shared folder name")),
        WithProperty("sharedfolders_default",
                     ListProperty("List of shared folders with default access", "Shared folder name")),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const mcp::Json& a = req.arguments;
    CreateGroupRequest r;
    r.Name = Text(a, "name");
    r.Description = Text(a, "description");
    r.Users = StringsArg(a, "users").value_or(Strings());
    // These keys must match the ones declared in Options above; a misspelt key would simply read
    // as an empty list.
    r.SharedFolders.ReadWrite = StringsArg(a, "sharedfolders_rw").value_or(Strings());
    r.SharedFolders.ReadOnly = StringsArg(a, "sharedfolders_ro").value_or(Strings());
    r.SharedFolders.NoAccess = StringsArg(a, "sharedfolders_no").value_or(Strings());
    r.SharedFolders.Default = StringsArg(a, "sharedfolders_default").value_or(Strings());
    // Keeps the name for the read-back, because r is moved away in the next call.
    std::string name = r.Name;
    errors::ErrorPtr err = co_await m_->CreateGroup(ctx, std::move(r));
    if (err) Raise(err);
    auto [group, get_err] = co_await m_->GetGroup(ctx, name);
    // Raised here, unlike in create_user, where a failed read-back is returned inside the
    // RunResult. By this point CreateGroup has already reported success.
    if (get_err) Raise(get_err);
    // The group is wrapped in a data object, whereas get_group answers with the bare group.
    co_return JSONAnswer(ordered_json{{"data", ToJSON(group)}});
  }
};

// Changes only the parts the client gave. What is absent must stay distinguishable from what is
// empty, so the arguments are kept as optionals for longer than in the create tools.
class updateGroupCommand final : public command {
 public:
  explicit updateGroupCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), true) {}
  std::string Name() const override { return "update_group"; }
  std::vector<ToolOption> Options() const override {
    // Adds the warning about unnamed folders to each of the four list descriptions, so a client
    // sees it whichever list it looks at.
    auto folders = [](const std::string& what) {
      return ListProperty("List of shared folders with " + what + " access." + kResetsOtherFolders,
                          "Shared folder name");
    };
    return {
        WithDescription("Update a group's properties (users and/or shared folder permissions)"),
        WithProperty("name", TextProperty("Group name to update"), true),
        WithProperty("description", TextProperty("New group description")),
        WithProperty("users", ListProperty("The group's complete new membership: members left out of this list are "
                                           "removed from the group. An absent or empty list leaves the members "
                                           "unchanged.",
                                           "username")),
        WithProperty("sharedfolders_rw", folders("read-write")),
        WithProperty("sharedfolders_ro", folders("read-only")),
        WithProperty("sharedfolders_deny", folders("deny")),
        WithProperty("sharedfolders_default", folders("default")),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const mcp::Json& a = req.arguments;
    UpdateGroupRequest r;
    r.Name = Text(a, "name");
    // An empty description counts as not given, so this tool cannot blank a group's description.
    if (std::string d = Text(a, "description"); !d.empty()) r.Description = d;
    // Passed on as an optional, without value_or, so that UpdateGroup can see whether the list was
    // given at all.
    r.Users = StringsArg(a, "users");
    std::optional<Strings> rw = StringsArg(a, "sharedfolders_rw"), ro = StringsArg(a, "sharedfolders_ro"),
                           deny = StringsArg(a, "sharedfolders_deny"), def = StringsArg(a, "sharedfolders_default");
    // One given list is enough to set all four, the absent ones as empty lists. With only
    // sharedfolders_rw = [Public], the other three are set but empty; with none given, all four
    // stay unset and the rights are not part of the request.
    if (rw || ro || deny || def) {
      r.ReadWriteSharedFolders = rw.value_or(Strings());
      r.ReadOnlySharedFolders = ro.value_or(Strings());
      r.NoAccessSharedFolders = deny.value_or(Strings());
      r.DefaultSharedFolders = def.value_or(Strings());
    }
    // The name goes to UpdateGroup both as its own argument and inside r, and it is used once more
    // in the answer, hence the copy before the move.
    std::string name = r.Name;
    errors::ErrorPtr err = co_await m_->UpdateGroup(ctx, name, std::move(r));
    if (err) Raise(err);
    co_return TextAnswer(fmt::format("Group {} updated successfully", name));
  }
};

// Answers with the group's members and folder rights, without the data wrapper that create_group
// adds.
class getGroupCommand final : public command {
 public:
  explicit getGroupCommand(std::shared_ptr<UserGroupManager> m) : command(std::move(m), false) {}
  std::string Name() const override { return "get_group"; }
  std::vector<ToolOption> Options() const override {
    return {WithDescription("Get complete group information including users"),
            WithProperty("name", TextProperty("Group name"), true)};
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    auto [group, err] = co_await m_->GetGroup(ctx, Text(req.arguments, "name"));
    if (err) Raise(err);
    co_return JSONAnswer(ToJSON(group));
  }
};

}  // namespace

// Hands one object per tool to the callback, all sharing this manager. Registration itself reports
// no failure: the returned error is null in every case.
errors::ErrorPtr UserGroupManagerImpl::Register(const zuvevemodels::AddTool& add) {
  // Works only if a shared_ptr already owns the manager, as with NewUserGroupManager; on a manager
  // built in another way shared_from_this throws std::bad_weak_ptr.
  std::shared_ptr<UserGroupManager> self = shared_from_this();
  add(std::make_shared<listUsersCommand>(self));
  add(std::make_shared<deleteUserCommand>(self));
  add(std::make_shared<createUserCommand>(self));
  add(std::make_shared<getUserCommand>(self));
  add(std::make_shared<listGroupsCommand>(self));
  add(std::make_shared<deleteGroupCommand>(self));
  add(std::make_shared<createGroupCommand>(self));
  add(std::make_shared<updateGroupCommand>(self));
  add(std::make_shared<getGroupCommand>(self));
  return nullptr;
}

}  // namespace usergroup::internal
