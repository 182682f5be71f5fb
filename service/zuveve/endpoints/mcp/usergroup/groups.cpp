// The group operations: listing, reading, creating, changing and deleting
// NAS groups.
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/xmlread.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>

namespace usergroup::internal {

namespace {

using mcpmodels::ChildText;
using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::ErrInternal;
using mcpmodels::ErrInvalidResponse;
using mcpmodels::ErrNotFound;

// DeleteGroup polls until this much time has passed on the manager's clock. With kPollPause at one
// second and reads that take no time, that makes ten polls, at 0 to 9 seconds, before it gives up.
constexpr std::chrono::seconds kDeleteWait{10};

// Exact, case-sensitive match by a walk of the list. That is enough for a single lookup; for many
// names use a set, as FirstUnknownUser does.
bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Tells whether a share request names no folder in any of its four lists. It matters whether this
// is asked before or after validateAndNormalizeSharedFolders, since that step appends the unnamed
// folders to Default.
bool AllEmpty(const SharedFoldersPermission& l) {
  return l.ReadWrite.empty() && l.ReadOnly.empty() && l.NoAccess.empty() && l.Default.empty();
}

// The first of `names` that the NAS's users lack; "" when all are known.
// Both lists may hold every user of the NAS: the names are looked up in a
// set, not by a walk of the user list each.
std::string FirstUnknownUser(const ListUserResponse& users, const std::vector<std::string>& names) {
  // The set holds views into the Username strings of `users`, so it must not outlive that list or
  // see it change. With users admin and bob, the names bob, eve, zed give "eve": the walk follows
  // the order of `names` and stops at the first miss.
  std::unordered_set<std::string_view> known;
  known.reserve(users.size());
  for (const UserResponse& u : users) known.insert(u.Username);
  for (const std::string& n : names) {
    if (!known.count(n)) return n;
  }
  return "";
}

}  // namespace

// A failure can reach the caller in two ways: as the error half of the Result for transport,
// status and API errors, or as an exception, since Post throws NoSession and ParseGroups throws
// DecodeFailure. Callers that check only the error let the exceptions pass through.
boost::asio::awaitable<Result<ListGroupResponse>> UserGroupManagerImpl::ListGroups(const mcperror::ContextPtr& ctx) {
  encoding::KeyValues form = {{"lower", "0"}, {"upper", "100"}, {"type", "0"}, {"refresh", "0"}};
  encoding::KeyValues query = {{"subfunc", "group"}, {"getdata", "1"}, {"sort", "13"}};
  Reply reply = co_await Post(ctx, kPrivRequest, form, query, Root::kVeltra);
  if (reply.kind == Reply::kTransport) {
    co_return Result<ListGroupResponse>{{}, ErrCommunication(ctx, reply.failure).Clone()};
  }
  // The reply's detail goes to the log alone; the caller gets a fixed text without the NAS's body.
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to list groups: {}", reply.detail);
    co_return Result<ListGroupResponse>{
        {}, ErrInvalidResponse(ctx, "invalid response from NAS while listing groups").Clone()};
  }
  std::string ret;
  ListGroupResponse groups = ParseGroups(reply.root, &ret);
  // A status below 400 is not yet success: the NAS puts its own result code in the document, and a
  // code other than the text "0" discards whatever groups were parsed.
  if (ret != "0") {
    co_return Result<ListGroupResponse>{{}, ErrInvalidResponse(ctx, "API error while listing groups: %s", ret).Clone()};
  }
  co_return Result<ListGroupResponse>{std::move(groups), nullptr};
}

// Reads the member names of one group without checking that the group exists; GetGroup looks it up
// in the group list first. updateGroupUsers calls this before its change to work out the
// difference and again afterwards to verify it.
boost::asio::awaitable<Result<std::vector<std::string>>> UserGroupManagerImpl::getGroupUsers(
    const mcperror::ContextPtr& ctx, std::string group) {
  encoding::KeyValues form = {{"lower", "0"}, {"upper", "1000"}, {"filter", ""}, {"type", "0"}};
  encoding::KeyValues query = {
      {"wiz_func", "group_user_edit"}, {"getdata", "1"}, {"refresh", "0"}, {"sort", "13"}, {"groupname", group}};
  Reply reply = co_await Post(ctx, kPrivWizard, form, query, Root::kVeltra);
  if (reply.kind == Reply::kTransport) {
    co_return Result<std::vector<std::string>>{{}, ErrCommunication(ctx, reply.failure).Clone()};
  }
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to get group users: {}", reply.detail);
    co_return Result<std::vector<std::string>>{{}, ErrInvalidResponse(ctx).Clone()};
  }
  // pugixml answers an empty node for a missing child, so this chain needs no check at each step.
  // The result code sits under `userroot`, while the names are one text in its sibling `ownUser`.
  pugi::xml_node own = reply.root.child("func").child("ownContent");
  std::string ret = ChildText(own.child("userroot"), "ret");
  if (ret != "0") {
    log_.Errorf("Failed to get group users, error code: {}", ret);
    co_return Result<std::vector<std::string>>{{}, ErrInvalidResponse(ctx).Clone()};
  }
  // The names come as one text: "admin, bob" becomes the two entries admin and bob, and an empty
  // text becomes an empty list, since SplitNames drops empty pieces.
  co_return Result<std::vector<std::string>>{SplitNames(ChildText(own, "ownUser")), nullptr};
}

// Finds the group in the full list by exact name, then reads its members and its shared folders.
// An error in any of the three reads fails the whole call, so a caller that uses it as an
// existence check also depends on the last two. An empty name is thrown, not returned.
boost::asio::awaitable<Result<GetGroupResponse>> UserGroupManagerImpl::GetGroup(const mcperror::ContextPtr& ctx,
                                                                            std::string name) {
  if (name.empty()) throw ErrBadRequest(ctx, "name parameter is required");
  auto [groups, err] = co_await ListGroups(ctx);
  if (err) co_return Result<GetGroupResponse>{{}, err};
  // `it` points into `groups` and is still read after the two later awaits. `groups` therefore has
  // to stay alive and unchanged in this coroutine until the answer is filled.
  auto it = std::find_if(groups.begin(), groups.end(), [&](const GroupResponse& g) { return g.Groupname == name; });
  if (it == groups.end()) co_return Result<GetGroupResponse>{{}, ErrNotFound(ctx, "group %s not found", name).Clone()};

  auto [users, users_err] = co_await getGroupUsers(ctx, name);
  if (users_err) co_return Result<GetGroupResponse>{{}, users_err};
  auto [shares, shares_err] = co_await getGroupSharedFolders(ctx, name);
  if (shares_err) co_return Result<GetGroupResponse>{{}, shares_err};
  GetGroupResponse out;
  out.Name = it->Groupname;
  out.Gid = it->Groupid.Value();
  out.Description = it->Description;
  out.Users = std::move(users);
  out.SharedFolders = std::move(shares);
  co_return Result<GetGroupResponse>{std::move(out), nullptr};
}

// Runs the checks first and posts the creation only when all of them pass, so a refused request
// changes nothing on the NAS. After the post come a read to confirm the group and a separate call
// for the share rights. Nothing is rolled back: an error from those later steps can leave the
// group in place.
boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::CreateGroup(const mcperror::ContextPtr& ctx,
                                                                       CreateGroupRequest req) {
  const std::string& name = req.Name;
  if (name.empty()) co_return ErrBadRequest(ctx, "name parameter is required").Clone();
  if (HasInvalidGroupChar(name)) co_return ErrBadRequest(ctx, "group name %s contains invalid characters", name).Clone();
  // A name of 128 passes and one of 129 is refused; the empty name was already turned away above.
  if (name.size() > 128) {
    co_return ErrBadRequest(ctx, "group name %s must be between 1 and 128 characters", name).Clone();
  }
  {
    auto [groups, err] = co_await ListGroups(ctx);
    if (err) co_return err;
    for (const GroupResponse& g : groups) {
      if (g.Groupname == name) co_return ErrBadRequest(ctx, "group %s already exists", name).Clone();
    }
  }
  // Without initial members the user list is not fetched at all, which saves a call to the NAS.
  if (!req.Users.empty()) {
    auto [users, err] = co_await ListUsers(ctx);
    if (err) co_return err;
    std::string unknown = FirstUnknownUser(users, req.Users);
    if (!unknown.empty()) co_return ErrBadRequest(ctx, "user %s does not exist", unknown).Clone();
  }
  SharedFoldersPermission lists;
  {
    // The lists are passed by copy, so `req` keeps them as the client wrote them for the form
    // below. The normalized result is kept apart in `lists` and sent after the group exists.
    auto [normal, err] = co_await validateAndNormalizeSharedFolders(ctx, req.SharedFolders);
    if (err) co_return ErrBadRequest(ctx, "invalid shared folder: %v", err).Clone();
    lists = std::move(normal);
  }

  encoding::KeyValues form = CreateGroupRequestBody(req);
  encoding::KeyValues query = {{"wiz_func", "user_group_create"}, {"action", "add_group"}};
  // With Root::kNone only the status is looked at, so a good reply says nothing about what the NAS
  // did. The GetGroup call below is what confirms the creation.
  Reply reply = co_await Post(ctx, kWizReq, std::move(form), query, Root::kNone);
  if (reply.kind == Reply::kTransport) co_return ErrCommunication(ctx, reply.failure).Clone();
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to create group: {}", reply.detail);
    co_return ErrInvalidResponse(ctx, "invalid response from NAS while creating group").Clone();
  }
  {
    auto [created, err] = co_await GetGroup(ctx, name);
    if (err) co_return ErrInvalidResponse(ctx, "group %s was not found after creation: %v", name, err).Clone();
  }
  // Normalizing puts each known folder that the request left out into Default, so a request
  // without folders still gets here with filled lists when the NAS has any. The share call is
  // skipped only when there is nothing to set.
  if (AllEmpty(lists)) co_return nullptr;
  errors::ErrorPtr err = co_await updateGroupSharedFolders(ctx, name, std::move(lists));
  if (err) {
    co_return ErrInvalidResponse(ctx, "failed to set shared folder permissions for group %s: %v", name, err).Clone();
  }
  co_return nullptr;
}

// Applies description, members and share rights in that order, each only when the request asks for
// it. They are separate calls to the NAS, so when a later one fails the earlier ones stay applied.
// An empty name is thrown, and a failed first read goes to Raise; the later checks return their
// errors.
boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::UpdateGroup(const mcperror::ContextPtr& ctx,
                                                                       std::string name, UpdateGroupRequest req) {
  if (name.empty()) throw ErrBadRequest(ctx, "name parameter is required");
  auto [group, get_err] = co_await GetGroup(ctx, name);
  if (get_err) mcpmodels::Raise(get_err);
  if (name == "everyone") co_return ErrBadRequest(ctx, "group 'everyone' cannot be updated").Clone();
  // Applies only when the request carries a user list. An empty list for administrators is refused
  // here too, before the membership step below that would otherwise have skipped it.
  if (name == "administrators" && req.Users && !Contains(*req.Users, "admin")) {
    co_return ErrBadRequest(ctx, "administrators group must include 'admin' user").Clone();
  }
  // Posting an unchanged description is avoided by comparing with the one just read. An absent
  // description keeps the old one, while an empty one that differs is sent and clears it.
  if (req.Description && *req.Description != group.Description) {
    errors::ErrorPtr err = co_await updateGroupDescription(ctx, name, *req.Description);
    if (err) co_return ErrCommunication(ctx, "failed to update group description: %v", err).Clone();
  }
  // An empty list keeps the members: only a named membership replaces it.
  if (req.Users && !req.Users->empty()) {
    auto [users, err] = co_await ListUsers(ctx);
    if (err) co_return err;
    std::string unknown = FirstUnknownUser(users, *req.Users);
    if (!unknown.empty()) co_return ErrBadRequest(ctx, "user %s does not exist", unknown).Clone();
    errors::ErrorPtr set_err = co_await updateGroupUsers(ctx, name, *req.Users);
    if (set_err) co_return ErrCommunication(ctx, "failed to update group users: %v", set_err).Clone();
  }
  SharedFoldersPermission lists;
  lists.ReadWrite = req.ReadWriteSharedFolders.value_or(std::vector<std::string>());
  lists.ReadOnly = req.ReadOnlySharedFolders.value_or(std::vector<std::string>());
  lists.NoAccess = req.NoAccessSharedFolders.value_or(std::vector<std::string>());
  lists.Default = req.DefaultSharedFolders.value_or(std::vector<std::string>());
  // Asked before normalizing, unlike in CreateGroup. Normalizing would move all unnamed folders
  // into Default, so without this test an update of the description alone would also rewrite the
  // group's share rights.
  if (!AllEmpty(lists)) {
    auto [normal, err] = co_await validateAndNormalizeSharedFolders(ctx, std::move(lists));
    if (err) co_return ErrBadRequest(ctx, "invalid shared folder: %v", err).Clone();
    errors::ErrorPtr set_err = co_await updateGroupSharedFolders(ctx, name, std::move(normal));
    if (set_err) co_return ErrCommunication(ctx, "failed to update group shared folders: %v", set_err).Clone();
  }
  co_return nullptr;
}

// Sets the text and proves it by reading the group back, because the post is judged by status
// only. Its errors are wrapped again by UpdateGroup, which puts its own prefix before them.
boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::updateGroupDescription(const mcperror::ContextPtr& ctx,
                                                                                  std::string group,
                                                                                  std::string description) {
  if (group.empty()) co_return ErrBadRequest(ctx, "groupName parameter is required").Clone();
  {
    auto [current, err] = co_await GetGroup(ctx, group);
    if (err) co_return err;
  }
  if (group == "everyone") co_return ErrBadRequest(ctx, "group 'everyone' description cannot be updated").Clone();
  // This call carries its function in the body and nothing in the query.
  encoding::KeyValues form = {{"wiz_func", "group_user_detail"},
                              {"action", "group_user_edit"},
                              {"groupname", group},
                              {"a_description", description},
                              {"quotasize", "0"}};
  Reply reply = co_await Post(ctx, kPrivWizard, form, encoding::KeyValues(), Root::kNone);
  if (reply.kind == Reply::kTransport) co_return ErrCommunication(ctx, reply.failure).Clone();
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to update group description for {}: {}", group, reply.detail);
    co_return ErrInvalidResponse(ctx, "invalid response from NAS while updating group description").Clone();
  }
  auto [updated, err] = co_await GetGroup(ctx, group);
  if (err) co_return errors::Wrap(err, "failed to verify group description update");
  // The comparison is exact, so a description that the NAS stores in any altered form, for example
  // with a trailing blank cut off, is reported as a failed update.
  if (updated.Description != description) {
    co_return errors::New(fmt::format("group description was not updated as expected. Expected: '{}', Got: '{}'",
                                      description, updated.Description));
  }
  co_return nullptr;
}

// `users` is the complete membership wanted, not a list of additions. With admin and bob as
// members and admin and eve wanted, `change` adds eve and removes bob. An empty list would remove
// everybody, which is why UpdateGroup does not call this with one.
boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::updateGroupUsers(const mcperror::ContextPtr& ctx,
                                                                            std::string group,
                                                                            std::vector<std::string> users) {
  MemberChange change;
  {
    auto [current, err] = co_await getGroupUsers(ctx, group);
    if (err) co_return errors::Wrap(err, fmt::format("failed to get current users in group {}", group));
    change = CompareMembers(current, users);
  }
  // Membership already as wanted: no post and no second read.
  if (change.add.empty() && change.remove.empty()) co_return nullptr;

  encoding::KeyValues form = UpdateGroupUsersBody(group, change.add, change.remove);
  encoding::KeyValues query = {{"wiz_func", "group_user_edit"}, {"action", "group_user_edit"}};
  Reply reply = co_await Post(ctx, kPrivWizard, std::move(form), query, Root::kNone);
  if (reply.kind == Reply::kTransport) co_return ErrCommunication(ctx, reply.failure).Clone();
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to update group users: {}", reply.detail);
    co_return ErrInvalidResponse(ctx).Clone();
  }

  auto [now, err] = co_await getGroupUsers(ctx, group);
  if (err) co_return errors::Wrap(err, "failed to verify group users update");
  // The same comparison against a fresh read must now come out empty. A name still in `add` did
  // not get in and one still in `remove` did not leave; only the first such name is reported.
  MemberChange left = CompareMembers(now, users);
  if (!left.add.empty()) co_return errors::New(fmt::format("failed to add user {} to group {}", left.add[0], group));
  if (!left.remove.empty()) {
    co_return errors::New(fmt::format("failed to remove user {} from group {}", left.remove[0], group));
  }
  co_return nullptr;
}

// Expects lists that have been through validateAndNormalizeSharedFolders, as both callers pass
// them; folder names are not checked here. Success rests on the reply's status alone, as the
// rights are not read back.
boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::updateGroupSharedFolders(const mcperror::ContextPtr& ctx,
                                                                                    std::string group,
                                                                                    SharedFoldersPermission lists) {
  if (group == "everyone" && !lists.NoAccess.empty()) {
    co_return errors::New(
        fmt::format("group {} cannot include any no shared folders, because it means no one can access it", group));
  }
  encoding::KeyValues form = UpdateGroupSFRequestBody(group, lists);
  encoding::KeyValues query = {{"wiz_func", "group_share_edit"}, {"action", "group_share_edit"}};
  Reply reply = co_await Post(ctx, kPrivWizard, std::move(form), query, Root::kNone);
  if (reply.kind == Reply::kTransport) co_return ErrCommunication(ctx, reply.failure).Clone();
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to update group shared folders: {}", reply.detail);
    co_return ErrInvalidResponse(ctx).Clone();
  }
  co_return nullptr;
}

// Confirms that the group exists, refuses the two built-in groups, posts the deletion and then
// waits until GetGroup reports it as not found. A good status on the post is not taken as proof
// that the group is gone.
boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::DeleteGroup(const mcperror::ContextPtr& ctx,
                                                                       std::string name) {
  if (name.empty()) co_return ErrBadRequest(ctx, "name parameter is required").Clone();
  {
    auto [existing, err] = co_await GetGroup(ctx, name);
    if (err) co_return ErrBadRequest(ctx, "group %s does not exist", name).Clone();
  }
  if (name == "administrators" || name == "everyone") {
    co_return ErrBadRequest(ctx, "group %s cannot be deleted", name).Clone();
  }
  encoding::KeyValues form = {{"group_list", name}};
  encoding::KeyValues query = {{"subfunc", "group"}, {"apply", "1"}, {"del_cnt", "1"}};
  Reply reply = co_await Post(ctx, kPrivRequest, form, query, Root::kNone);
  if (reply.kind == Reply::kTransport) co_return ErrCommunication(ctx, reply.failure).Clone();
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to delete group: {}", reply.detail);
    co_return ErrInvalidResponse(ctx, "invalid response from NAS while deleting group").Clone();
  }

  // Only a not-found answer tells that the group is gone; any other failure
  // of the read means "not yet".
  const auto deadline = clock_->Now() + kDeleteWait;
  while (clock_->Now() < deadline) {
    auto [still, err] = co_await GetGroup(ctx, name);
    if (err && errors::Is(err, mcperror::McpNotFoundError())) co_return nullptr;
    co_await clock_->Sleep(kPollPause);
    if (clock_->Now() >= deadline) break;
  }
  co_return ErrInternal(ctx, "group %s is still in the system after deletion", name).Clone();
}

}  // namespace usergroup::internal
