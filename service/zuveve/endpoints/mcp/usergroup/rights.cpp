// Reading the shared-folder rights of a user and of a group, and checking
// the shared-folder lists a caller gives against the folders the NAS has.
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"

#include <fmt/format.h>

#include <set>

namespace usergroup::internal {

namespace {

using mcpmodels::ErrCommunication;
using mcpmodels::ErrInvalidResponse;

// The share entries of a rights reply; `whose` is "user" or "group".
errors::ErrorPtr ReadShares(const mcperror::ContextPtr& ctx, const tlog::Entry& log, const Reply& reply,
                            const char* whose, std::vector<ShareEntry>* entries) {
  // The two failures are told apart: a transport failure is passed to the caller with its text,
  // while the detail of a status failure goes to the log and the caller gets the general
  // invalid-response error.
  if (reply.kind == Reply::kTransport) return ErrCommunication(ctx, reply.failure).Clone();
  if (reply.kind == Reply::kStatus) {
    log.Errorf("Failed to get {} shared folders: {}", whose, reply.detail);
    return ErrInvalidResponse(ctx).Clone();
  }
  std::string ret;
  *entries = ParseShares(reply.root, &ret);
  // Compared as text, so anything but exactly "0" is a failure. The entries have already been
  // stored by then.
  if (ret != "0") {
    log.Errorf("Failed to get {} shared folders, error code: {}", whose, ret);
    return ErrInvalidResponse(ctx).Clone();
  }
  return nullptr;
}

}  // namespace

// Posts to the rights wizard and turns each share into a UserSharedFolder with its own, group and
// effective right. Entries may be filled even when the error is set, so callers must look at the
// error first.
boost::asio::awaitable<Result<std::vector<UserSharedFolder>>> UserGroupManagerImpl::getUserSharedFolders(
    const mcperror::ContextPtr& ctx, std::string user) {
  encoding::KeyValues form = {{"lower", "0"}, {"upper", "100"}, {"filter", ""},
                              {"type", "0"},  {"getdata", "1"}, {"userName", user}};
  encoding::KeyValues query = {{"wiz_func", "user_share_edit"}};
  Reply reply = co_await Post(ctx, kPrivWizard, form, query, Root::kVeltra);
  std::vector<ShareEntry> entries;
  errors::ErrorPtr err = ReadShares(ctx, log_, reply, "user", &entries);
  std::vector<UserSharedFolder> out;
  for (ShareEntry& e : entries) out.push_back(UserRight(std::move(e.name), e.type, e.preview));
  co_return Result<std::vector<UserSharedFolder>>{std::move(out), err};
}

// Uses the same wizard function as for a user; the groupName field in place of userName selects
// the group, and here getdata goes in the query and not in the form.
boost::asio::awaitable<Result<std::vector<SharedFolder>>> UserGroupManagerImpl::getGroupSharedFolders(
    const mcperror::ContextPtr& ctx, std::string group) {
  encoding::KeyValues form = {{"filter", ""}, {"type", "0"}, {"lower", "0"}, {"upper", "100"}, {"groupName", group}};
  encoding::KeyValues query = {{"wiz_func", "user_share_edit"}, {"getdata", "1"}};
  Reply reply = co_await Post(ctx, kPrivWizard, form, query, Root::kVeltra);
  std::vector<ShareEntry> entries;
  errors::ErrorPtr err = ReadShares(ctx, log_, reply, "group", &entries);
  std::vector<SharedFolder> out;
  for (ShareEntry& e : entries) out.push_back(GroupRight(std::move(e.name), e.type));
  co_return Result<std::vector<SharedFolder>>{std::move(out), err};
}

// Turns the caller's four lists into a full assignment, where folders nobody named are added to
// Default. Works on its own copy of the lists, and the first unknown folder ends it with an error
// and empty lists.
boost::asio::awaitable<Result<SharedFoldersPermission>> UserGroupManagerImpl::validateAndNormalizeSharedFolders(
    const mcperror::ContextPtr& ctx, SharedFoldersPermission lists) {
  // Points into the by-value parameter, so both loops below edit or check the lists that are
  // returned at the end.
  std::vector<std::string>* all[] = {&lists.ReadWrite, &lists.ReadOnly, &lists.NoAccess, &lists.Default};
  for (std::vector<std::string>* list : all) {
    for (std::string& name : *list) {
      // Takes off one slash only: "/Public" becomes "Public". This has to come before the lookup,
      // which compares exact names.
      if (!name.empty() && name.front() == '/') name.erase(0, 1);
    }
  }
  // The folders listed for the administrators group serve as the list of folders the NAS has, so
  // no validation is possible if that group cannot be read.
  auto [admins, err] = co_await GetGroup(ctx, "administrators");
  if (err) {
    co_return Result<SharedFoldersPermission>{
        {}, errors::Wrap(err, "failed to get administrators group for shared folder validation")};
  }
  std::set<std::string> known, named;
  for (const SharedFolder& f : admins.SharedFolders) known.insert(f.Name);
  for (std::vector<std::string>* list : all) {
    for (const std::string& name : *list) {
      if (name.empty()) continue;
      if (!known.count(name)) {
        co_return Result<SharedFoldersPermission>{{}, errors::New(fmt::format("shared folder '{}' does not exist", name))};
      }
      named.insert(name);
    }
  }
  // In the NAS's order, so that the forms are the same from call to call.
  for (const SharedFolder& f : admins.SharedFolders) {
    // insert reports false for a folder already named, which skips it. With Public, Media and
    // Projects on the NAS and only Public named, Media and Projects go to Default in that order.
    if (named.insert(f.Name).second) lists.Default.push_back(f.Name);
  }
  co_return Result<SharedFoldersPermission>{std::move(lists), nullptr};
}

}  // namespace usergroup::internal
