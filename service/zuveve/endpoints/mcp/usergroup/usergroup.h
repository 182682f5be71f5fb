// The user and group provider: nine tools over the NAS's accounts, and the
// manager behind them. Besides the tools, the manager's ListUsers and
// ListGroups serve the shared-folder provider and the management API's
// user listing; those callers build their own manager on the current NAS
// session service.
//
// Every operation is a coroutine that awaits the NAS with the session of
// the calling user (ctx's user name). An operation "returns an error" as
// the second member of its pair (or as its ErrorPtr): as a rule an mcperror
// kind built by the mcpmodels error builders; the tools raise it unchanged.
// A few refusals are raised (thrown) instead, where noted. When the NAS
// session service gives no request for the calling user, the operation
// sends nothing and throws a plain error (a tool then answers "Internal
// error occurred").
//
// The polls of CreateUser, DeleteUser and DeleteGroup pause on the
// manager's clock: timers, no thread is held while they wait.
#pragma once

#include "pkg/errors/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rt {
class Clock;
}

namespace usergroup {

template <typename T>
using Result = std::pair<T, errors::ErrorPtr>;

// ---- Records

// One user of the NAS's user list (XML element `user`). JSON keys written:
// name, uid, enabled, is_admin.
struct UserResponse {
  std::string Checkbox;
  std::string Username;        // "name"
  mcpmodels::AnyInt Userid;    // "uid"
  std::string QuotaSize, QuotaUsedSize, Fullname, Email, Description, TelCountryCode, Tel;
  mcpmodels::AnyBool Enable;   // "enabled"
  std::string UserAccountExpiry, Action;
  bool IsAdmin = false;        // "is_admin": a member of "administrators" (set by ListUsers)
};
using ListUserResponse = std::vector<UserResponse>;
// The four keys above, in that order, as the tools and the management API
// write a user.
nlohmann::ordered_json UserJSON(const UserResponse& u);

// One group of the NAS's group list (XML element `group`). JSON keys
// written: name, id, description.
struct GroupResponse {
  std::string Checkbox;
  std::string Groupname;       // "name"
  mcpmodels::AnyInt Groupid;   // "id"
  std::string Description;     // "description"
  std::string IsForce2svEn, Action;
};
using ListGroupResponse = std::vector<GroupResponse>;

// A group's right on one shared folder: "RW", "RO" or "Deny".
struct SharedFolder {
  std::string Name;        // "name"
  std::string Permission;  // "permission"
};

// A user's rights on one shared folder: "RW", "RO", "Deny" or "NoSetting".
struct UserSharedFolder {
  std::string Name;                 // "name"
  std::string UserPermission;       // "user_permission"
  std::string GroupPermission;      // "group_permission"
  std::string EffectivePermission;  // "effective_permission"
};

struct GetUserResponse {
  std::string Name;                                 // "name"
  std::vector<UserSharedFolder> SharedFolderSettings;  // "sharedfolder_settings" (empty: null)
  std::vector<std::string> Groups;                  // "groups" (empty: [])
  std::string Telphone;                             // "telphone"
  std::string TelphoneCountryCode;                  // "telphone_country_code"
  std::string Email;                                // "email"
  std::string Description;                          // "description"
  int64_t Uid = 0;                                  // "uid"
};

struct GetGroupResponse {
  std::string Name;                         // "name"
  int64_t Gid = 0;                          // "gid"
  std::string Description;                  // "description"
  std::vector<std::string> Users;           // "users" (empty: [])
  std::vector<SharedFolder> SharedFolders;  // "sharedfolders" (empty: null)
};

// ---- Requests (lists keep the caller's order)

struct SharedFoldersPermission {
  std::vector<std::string> ReadWrite, ReadOnly, NoAccess, Default;
};

struct CreateUserRequest {
  std::string Name;
  std::string Password;  // plain text: never logged, audited or put in an error text
  std::vector<std::string> SharedFoldersRW, SharedFoldersRO, SharedFoldersNo, SharedFoldersDefaultAccess;
  std::vector<std::string> Groups;
  std::string Telphone, TelphoneCountryCode, Email, Description;
};

struct CreateGroupRequest {
  std::string Name;
  std::string Description;
  std::vector<std::string> Users;
  SharedFoldersPermission SharedFolders;
};

struct UpdateGroupRequest {
  std::string Name;
  std::optional<std::string> Description;           // absent: unchanged
  std::optional<std::vector<std::string>> Users;    // absent: unchanged
  std::optional<std::vector<std::string>> ReadWriteSharedFolders, ReadOnlySharedFolders, NoAccessSharedFolders,
      DefaultSharedFolders;
};

// ---- The manager

class UserGroupManager : public zuvevemodels::McpEndpoint {
 public:
  virtual boost::asio::awaitable<errors::ErrorPtr> CreateGroup(const mcperror::ContextPtr& ctx,
                                                               CreateGroupRequest req) = 0;
  virtual boost::asio::awaitable<errors::ErrorPtr> CreateUser(const mcperror::ContextPtr& ctx,
                                                              CreateUserRequest req) = 0;
  virtual boost::asio::awaitable<errors::ErrorPtr> DeleteGroup(const mcperror::ContextPtr& ctx, std::string name) = 0;
  // Raises ErrBadRequest for an empty name.
  virtual boost::asio::awaitable<errors::ErrorPtr> DeleteUser(const mcperror::ContextPtr& ctx, std::string name) = 0;
  // Raises ErrBadRequest for an empty name; an unknown group is an
  // McpNotFoundError.
  virtual boost::asio::awaitable<Result<GetGroupResponse>> GetGroup(const mcperror::ContextPtr& ctx,
                                                                    std::string name) = 0;
  // "McpProviderUserGroupManagerEndpoint".
  std::string GetName() const override = 0;
  // Raises ErrBadRequest for an empty name; an unknown user is an
  // McpNotFoundError.
  virtual boost::asio::awaitable<Result<GetUserResponse>> GetUser(const mcperror::ContextPtr& ctx,
                                                                  std::string name) = 0;
  virtual boost::asio::awaitable<Result<ListGroupResponse>> ListGroups(const mcperror::ContextPtr& ctx) = 0;
  // Every user with IsAdmin filled from the administrators group.
  virtual boost::asio::awaitable<Result<ListUserResponse>> ListUsers(const mcperror::ContextPtr& ctx) = 0;
  // Hands the nine tools to `add` in their fixed order; never fails.
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override = 0;
  // Raises ErrBadRequest for an empty name, and GetGroup's error.
  virtual boost::asio::awaitable<errors::ErrorPtr> UpdateGroup(const mcperror::ContextPtr& ctx, std::string name,
                                                               UpdateGroupRequest req) = 0;
};

// `clock` times the polls; null: the system clock.
// REQUIRES: provider is not null.
std::shared_ptr<UserGroupManager> NewUserGroupManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                      std::shared_ptr<rt::Clock> clock = nullptr);

}  // namespace usergroup
