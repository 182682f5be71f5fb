// Pieces of the user and group provider shared by its files and tested on
// their own: the manager's class, reply reading, forms and JSON answers.
#pragma once

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/usergroup/usergroup.h"
#include "service/zuveve/nasservice/request.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace usergroup::internal {

using nlohmann::ordered_json;

inline constexpr const char* kPrivRequest = "/cgi-bin/priv/privRequest.cgi";
inline constexpr const char* kPrivWizard = "/cgi-bin/priv/privWizard.cgi";
inline constexpr const char* kWizReq = "/cgi-bin/wizReq.cgi";
// Pause between two polls of the NAS while a change settles.
inline constexpr std::chrono::seconds kPollPause{1};

// ---- JSON answers

ordered_json ToJSON(const UserResponse& u);
ordered_json ToJSON(const GroupResponse& g);
ordered_json ToJSON(const GetUserResponse& u);
ordered_json ToJSON(const GetGroupResponse& g);
// {"data": [...], "total": n}; an empty list as null.
ordered_json Envelope(const ListUserResponse& users);
ordered_json Envelope(const ListGroupResponse& groups);

// ---- Rights

// "RW", "RO" or "Deny" for exactly W, R or I; "NoSetting" for anything else.
std::string RightOfLetter(std::string_view letter);
// A group's entry: `type`'s right, "NoSetting" read as "Deny".
SharedFolder GroupRight(std::string name, std::string_view type);
// A user's entry: own right from `type`, group right from `preview`
// ("NoSetting" read as "Deny"), effective = own unless "NoSetting".
UserSharedFolder UserRight(std::string name, std::string_view type, std::string_view preview);

// ---- Reading replies (each throws mcpmodels::DecodeFailure when a field
// does not decode). `root` is the reply's document element, or an empty
// node for a reply that was not XML.

// The user list's users and `userroot`/`ret`.
ListUserResponse ParseUsers(pugi::xml_node root, std::string* ret);
// The group list's groups and `grouproot`/`ret`.
ListGroupResponse ParseGroups(pugi::xml_node root, std::string* ret);
// The share-rights reply's `share` entries and `shareroot`/`ret`.
struct ShareEntry {
  std::string name, type, preview;
};
std::vector<ShareEntry> ParseShares(pugi::xml_node root, std::string* ret);
// Names of a "a, b" list (split at ", ", empty pieces dropped).
std::vector<std::string> SplitNames(std::string_view text);
// A group's membership against the one asked for: `add` holds the names of
// `wanted` that `current` lacks (in the order of `wanted`), `remove` those
// of `current` that `wanted` lacks (in the order of `current`). Either list
// may name every user of the NAS, so each name is looked up in a set of the
// other list: the work grows with their sizes, not with their product.
struct MemberChange {
  std::vector<std::string> add, remove;
};
MemberChange CompareMembers(const std::vector<std::string>& current, const std::vector<std::string>& wanted);
// An integer element as the NAS's create reply holds it: blanks around it
// ignored, empty or absent 0, anything else that is not a decimal integer
// throws DecodeFailure.
int64_t ChildInteger(pugi::xml_node n, const char* name);

// ---- Checks

// The e-mail pattern ^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$,
// matched without a backtracking engine (a long text costs linear time).
bool ValidEmail(std::string_view email);
// One of the 19 characters a group name cannot hold: *@[\]=+|;:"<>,/?%'
// and the space.
bool HasInvalidGroupChar(std::string_view name);

// ---- Forms (encoding::EncodeForm writes them with keys in order)

encoding::KeyValues CreateUserRequestBody(const CreateUserRequest& req);
encoding::KeyValues CreateGroupRequestBody(const CreateGroupRequest& req);
encoding::KeyValues UpdateGroupSFRequestBody(const std::string& group, const SharedFoldersPermission& lists);
// The members form: `add` under select_user, `remove` under unselect_user
// (one empty unselect_user when none is removed).
encoding::KeyValues UpdateGroupUsersBody(const std::string& group, const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove);

// ---- Calling the NAS

// One NAS reply as the operations read it.
struct Reply {
  enum Kind {
    kOk,         // status below 400; `root` holds the document (empty when not XML)
    kTransport,  // no reply, or one that does not decode: `failure` says why
    kStatus,     // status 400 or above: `detail` is the body for the log
  } kind = kOk;
  std::string failure;
  std::string detail;
  std::string body;  // kOk: the reply body, for a log line
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node root;
};

// How a reply is read: as a VeltraDocRoot document, as a document with any
// document element, or for its status only (the body is not looked at, so
// a body that does not decode is no failure).
enum class Root { kVeltra, kAny, kNone };

// The thrown error of an operation that got no request object.
class NoSession final : public errors::Error {
 public:
  NoSession() : errors::Error("failed to create authenticated request") {}
  errors::ErrorPtr Clone() const override { return std::make_shared<NoSession>(*this); }
};


class UserGroupManagerImpl final : public UserGroupManager, public std::enable_shared_from_this<UserGroupManagerImpl> {
 public:
  UserGroupManagerImpl(std::shared_ptr<nasservice::NasRequestProvider> provider, std::shared_ptr<rt::Clock> clock);

  boost::asio::awaitable<errors::ErrorPtr> CreateGroup(const mcperror::ContextPtr& ctx,
                                                       CreateGroupRequest req) override;
  boost::asio::awaitable<errors::ErrorPtr> CreateUser(const mcperror::ContextPtr& ctx, CreateUserRequest req) override;
  boost::asio::awaitable<errors::ErrorPtr> DeleteGroup(const mcperror::ContextPtr& ctx, std::string name) override;
  boost::asio::awaitable<errors::ErrorPtr> DeleteUser(const mcperror::ContextPtr& ctx, std::string name) override;
  boost::asio::awaitable<Result<GetGroupResponse>> GetGroup(const mcperror::ContextPtr& ctx,
                                                            std::string name) override;
  std::string GetName() const override { return "McpProviderUserGroupManagerEndpoint"; }
  boost::asio::awaitable<Result<GetUserResponse>> GetUser(const mcperror::ContextPtr& ctx, std::string name) override;
  boost::asio::awaitable<Result<ListGroupResponse>> ListGroups(const mcperror::ContextPtr& ctx) override;
  boost::asio::awaitable<Result<ListUserResponse>> ListUsers(const mcperror::ContextPtr& ctx) override;
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override;
  boost::asio::awaitable<errors::ErrorPtr> UpdateGroup(const mcperror::ContextPtr& ctx, std::string name,
                                                       UpdateGroupRequest req) override;

 private:
  // One POST with a fresh request of the calling user; throws NoSession
  // when there is none.
  boost::asio::awaitable<Reply> Post(const mcperror::ContextPtr& ctx, std::string path, encoding::KeyValues form,
                                     encoding::KeyValues query, Root root) const;

  boost::asio::awaitable<Result<std::vector<std::string>>> getUserGroups(const mcperror::ContextPtr& ctx,
                                                                         std::string user);
  boost::asio::awaitable<Result<std::vector<std::string>>> getGroupUsers(const mcperror::ContextPtr& ctx,
                                                                         std::string group);
  boost::asio::awaitable<Result<std::vector<UserSharedFolder>>> getUserSharedFolders(const mcperror::ContextPtr& ctx,
                                                                                     std::string user);
  boost::asio::awaitable<Result<std::vector<SharedFolder>>> getGroupSharedFolders(const mcperror::ContextPtr& ctx,
                                                                                  std::string group);
  // The lists with one leading "/" removed from each name and every known
  // folder that no list names appended to the default list; a plain error
  // for an unknown folder or a failed administrators lookup.
  boost::asio::awaitable<Result<SharedFoldersPermission>> validateAndNormalizeSharedFolders(
      const mcperror::ContextPtr& ctx, SharedFoldersPermission lists);
  boost::asio::awaitable<errors::ErrorPtr> updateGroupDescription(const mcperror::ContextPtr& ctx, std::string group,
                                                                  std::string description);
  boost::asio::awaitable<errors::ErrorPtr> updateGroupUsers(const mcperror::ContextPtr& ctx, std::string group,
                                                            std::vector<std::string> users);
  boost::asio::awaitable<errors::ErrorPtr> updateGroupSharedFolders(const mcperror::ContextPtr& ctx,
                                                                    std::string group, SharedFoldersPermission lists);

  std::shared_ptr<nasservice::NasRequestProvider> provider_;
  std::shared_ptr<rt::Clock> clock_;
  tlog::Entry log_ = tlog::With("module", "zuveve");
};

}  // namespace usergroup::internal
