// The user operations: listing, reading, creating and deleting NAS users.
#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/xmlread.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>

namespace usergroup::internal {

namespace {

using mcpmodels::ChildInt;
using mcpmodels::ChildText;
using mcpmodels::DecodeFailure;
using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::ErrInternal;
using mcpmodels::ErrInvalidResponse;
using mcpmodels::ErrNotFound;

// Running out of this wait fails CreateUser, whereas running out of kDeleteLockWait only moves
// DeleteUser on to its final listing.
constexpr std::chrono::seconds kCreateWait{10};
constexpr std::chrono::seconds kDeleteLockWait{30};

// The comparison is exact, case included. CreateUser and DeleteUser both ask it before they send
// anything to the NAS.
bool Reserved(const std::string& name) { return name == "admin" || name == "guest"; }

// GetUser fills this by position, and the first five members are all strings, so a changed order
// would still compile and put values in the wrong fields.
struct UserInfo {
  std::string username, email, description, tel, tel_country_code;
  int64_t uid = 0;
};

}  // namespace

// Makes two requests, the user list and then the members of "administrators". The list in the pair
// can be filled even when the error is set, and its IsAdmin flags are then still false, so a
// caller has to look at the error first.
boost::asio::awaitable<Result<ListUserResponse>> UserGroupManagerImpl::ListUsers(const mcperror::ContextPtr& ctx) {
  encoding::KeyValues query = {{"subfunc", "user"}, {"force_2sv_flag", "0"}, {"getdata", "1"}, {"sort", "13"}};
  Reply reply = co_await Post(ctx, kPrivRequest, encoding::KeyValues(), query, Root::kVeltra);
  ListUserResponse users;
  errors::ErrorPtr err;
  if (reply.kind == Reply::kOk) {
    std::string ret;
    // A reply that cannot be decoded is turned into a transport failure, so it leaves through the
    // communication error below. The assignment has not happened by then, and users stays empty.
    try {
      users = ParseUsers(reply.root, &ret);
    } catch (const DecodeFailure& e) {
      reply.kind = Reply::kTransport;
      reply.failure = e.what();
    }
    // The first condition skips this check after a decode failure. Only the text "0" is success,
    // so an empty ret is an error as well.
    if (reply.kind == Reply::kOk && ret != "0") {
      log_.Errorf("Failed to list users: {}", ret);
      err = ErrInvalidResponse(ctx, "API error while listing users: " + ret).Clone();
    }
  }
  if (reply.kind == Reply::kTransport) {
    err = ErrCommunication(ctx, "communication error while listing users: " + reply.failure).Clone();
  } else if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to list users: {}", reply.detail);
    err = ErrInvalidResponse(ctx, "invalid response from NAS while listing users").Clone();
  }

  // The administrators lookup runs whatever the list gave, and its failure
  // is the one reported.
  auto [admins, admin_err] = co_await getGroupUsers(ctx, "administrators");
  if (admin_err) {
    log_.Error("Failed to get administrators group users");
    co_return Result<ListUserResponse>{
        std::move(users), ErrCommunication(ctx, "failed to get administrators group users").Clone()};
  }
  // The error kept from the list request, reported only once the administrators lookup has
  // succeeded.
  if (err) co_return Result<ListUserResponse>{std::move(users), err};
  // A set: a walk of the administrators for every user would cost the
  // product of two lists that can both be long.
  const std::unordered_set<std::string_view> admin_names(admins.begin(), admins.end());
  // The views in admin_names point into admins, which must stay unchanged until this loop is done.
  // Names match exactly: with administrators admin and bob, a user "bob" gets true and "Bob"
  // false.
  for (UserResponse& u : users) u.IsAdmin = admin_names.count(u.Username) > 0;
  co_return Result<ListUserResponse>{std::move(users), nullptr};
}

boost::asio::awaitable<Result<std::vector<std::string>>> UserGroupManagerImpl::getUserGroups(
    const mcperror::ContextPtr& ctx, std::string user) {
  encoding::KeyValues form = {{"lower", "0"}, {"upper", "100"}, {"filter", ""}, {"type", "0"}, {"userName", user}};
  encoding::KeyValues query = {{"wiz_func", "user_group_edit"}, {"getdata", "1"}, {"refresh", "0"}, {"sort", "13"}};
  Reply reply = co_await Post(ctx, kPrivWizard, form, query, Root::kVeltra);
  if (reply.kind == Reply::kTransport) {
    co_return Result<std::vector<std::string>>{{}, ErrCommunication(ctx, reply.failure).Clone()};
  }
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to get user groups: {}", reply.detail);
    co_return Result<std::vector<std::string>>{{}, ErrInvalidResponse(ctx).Clone()};
  }
  // In pugixml, child() on a missing element gives a null node, so the chain needs no check
  // between its steps.
  co_return Result<std::vector<std::string>>{
      SplitNames(ChildText(reply.root.child("func").child("ownContent"), "ownGroup")), nullptr};
}

// Reads the account in three steps, each awaited before the next: the user's own data, the groups,
// the shared folder rights. The first failure ends it with an empty record. CreateUser and
// DeleteUser use it as their existence test, so for them a failure in any of the three steps
// counts as the user not being there.
boost::asio::awaitable<Result<GetUserResponse>> UserGroupManagerImpl::GetUser(const mcperror::ContextPtr& ctx,
                                                                          std::string name) {
  // Thrown rather than returned, so it surfaces at the caller's co_await. CreateUser and
  // DeleteUser turn away empty names themselves before they call this.
  if (name.empty()) throw ErrBadRequest(ctx, "name parameter is required");
  encoding::KeyValues form = {{"type", "0"}, {"userName", name}};
  encoding::KeyValues query = {{"wiz_func", "user_edit"}};
  Reply reply = co_await Post(ctx, kPrivWizard, form, query, Root::kVeltra);
  if (reply.kind == Reply::kTransport) {
    co_return Result<GetUserResponse>{{}, ErrCommunication(ctx, reply.failure).Clone()};
  }
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to get user info: {}", reply.detail);
    co_return Result<GetUserResponse>{{}, ErrInvalidResponse(ctx).Clone()};
  }
  pugi::xml_node n = reply.root.child("userInfo");
  UserInfo info{ChildText(n, "username"), ChildText(n, "email"), ChildText(n, "description"), ChildText(n, "tel"),
                ChildText(n, "tel_country_code"), ChildInt(n, "uid").Value()};
  // An unknown user comes back as a normal reply whose uid is -1, so only this check tells it from
  // an existing one.
  if (info.uid == -1) co_return Result<GetUserResponse>{{}, ErrNotFound(ctx, "user %s not found", name).Clone()};

  auto [groups, groups_err] = co_await getUserGroups(ctx, name);
  if (groups_err) {
    // Whatever kind of error getUserGroups gave, the caller sees a communication error with the
    // first one's text inside. The shared folder step below does the same.
    co_return Result<GetUserResponse>{{}, ErrCommunication(ctx, "failed to get user groups: %v", groups_err).Clone()};
  }
  auto [shares, shares_err] = co_await getUserSharedFolders(ctx, name);
  if (shares_err) {
    co_return Result<GetUserResponse>{
        {}, ErrCommunication(ctx, "failed to get user shared folders: %v", shares_err).Clone()};
  }
  GetUserResponse out;
  // The name is the one in the NAS's reply, not the argument.
  out.Name = info.username;
  out.SharedFolderSettings = std::move(shares);
  out.Groups = std::move(groups);
  out.Telphone = info.tel;
  out.TelphoneCountryCode = info.tel_country_code;
  out.Email = info.email;
  out.Description = info.description;
  out.Uid = info.uid;
  co_return Result<GetUserResponse>{std::move(out), nullptr};
}

// All checks run before the creating form is sent, so a refused request changes nothing on the
// NAS. Their order decides which error is seen: an existing name given without a password is
// answered with "already exists".
boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::CreateUser(const mcperror::ContextPtr& ctx,
                                                                      CreateUserRequest req) {
  if (req.Name.empty()) co_return ErrBadRequest(ctx, "name parameter is required").Clone();
  if (req.Name.size() > 32) co_return ErrBadRequest(ctx, "username cannot be longer than 32 characters").Clone();
  if (Reserved(req.Name)) {
    co_return ErrBadRequest(ctx, "username '%s' is reserved and cannot be created", req.Name).Clone();
  }
  {
    // Any failure of this read counts as "no such user".
    auto [existing, err] = co_await GetUser(ctx, req.Name);
    if (!err) co_return ErrBadRequest(ctx, "user %s already exists", req.Name).Clone();
  }
  if (req.Password.empty()) co_return ErrBadRequest(ctx, "password parameter is required").Clone();
  if (!req.Email.empty() && !ValidEmail(req.Email)) {
    co_return ErrBadRequest(ctx, "email parameter is not a valid email address").Clone();
  }

  // Every new user is put in "everyone". It goes last, so the caller's own order is kept: staff
  // alone becomes staff, everyone.
  if (std::find(req.Groups.begin(), req.Groups.end(), "everyone") == req.Groups.end()) {
    req.Groups.push_back("everyone");
  }
  // Each name once, the first time it is given; the names seen are a set,
  // as the list comes from the caller and may be long.
  std::vector<std::string> groups;
  {
    std::unordered_set<std::string_view> seen;
    // The views in seen point into req.Groups, so that list must not change until this block has
    // ended. For example staff, ops, staff, everyone becomes staff, ops, everyone.
    for (const std::string& g : req.Groups) {
      if (seen.insert(g).second) groups.push_back(g);
    }
  }
  req.Groups = std::move(groups);
  {
    auto [nas_groups, err] = co_await ListGroups(ctx);
    if (err) co_return err;
    std::unordered_set<std::string_view> known;
    for (const GroupResponse& n : nas_groups) known.insert(n.Groupname);
    // The added "everyone" is checked like the rest. The first unknown name in the caller's order
    // is the one reported.
    for (const std::string& g : req.Groups) {
      if (!known.count(g)) co_return ErrBadRequest(ctx, "Group %s does not exist", g).Clone();
    }
  }
  {
    // Filled by position, so the four lists must follow the member order of
    // SharedFoldersPermission: read-write, read-only, no access, default.
    SharedFoldersPermission lists{req.SharedFoldersRW, req.SharedFoldersRO, req.SharedFoldersNo,
                                  req.SharedFoldersDefaultAccess};
    auto [normal, err] = co_await validateAndNormalizeSharedFolders(ctx, std::move(lists));
    // Any error from the validation is reported as a bad request, whatever its own kind was.
    if (err) co_return ErrBadRequest(ctx, "invalid shared folder: %v", err).Clone();
    req.SharedFoldersRW = std::move(normal.ReadWrite);
    req.SharedFoldersRO = std::move(normal.ReadOnly);
    req.SharedFoldersNo = std::move(normal.NoAccess);
    req.SharedFoldersDefaultAccess = std::move(normal.Default);
  }

  encoding::KeyValues query = {{"wiz_func", "user_create"}, {"action", "add_user"}};
  encoding::KeyValues form = CreateUserRequestBody(req);
  Reply reply = co_await Post(ctx, kWizReq, std::move(form), query, Root::kAny);
  int64_t result = 0;
  if (reply.kind == Reply::kOk) {
    // A missing or malformed answer must not pass as success, so a decode failure becomes a
    // transport failure here, while result is still 0.
    try {
      result = ChildInteger(reply.root, "setting_result");
    } catch (const DecodeFailure& e) {
      reply.kind = Reply::kTransport;
      reply.failure = e.what();
    }
  }
  if (reply.kind == Reply::kTransport) co_return ErrCommunication(ctx, reply.failure).Clone();
  if (reply.kind == Reply::kStatus || result != 0) {
    // What is logged comes from the reply and not from the form, since the form carries the
    // password.
    log_.Errorf("Failed to create user: {}", reply.kind == Reply::kStatus ? reply.detail : nas::CutForLog(reply.body));
    co_return ErrInternal(ctx, "invalid response from NAS while creating user").Clone();
  }

  // The NAS shows a new user a moment after it accepted the form.
  const auto deadline = clock_->Now() + kCreateWait;
  // The first look comes at once and a pause follows each miss. GetUser's error is not examined,
  // so a NAS that cannot be reached is simply asked again until the deadline.
  while (clock_->Now() < deadline) {
    auto [created, err] = co_await GetUser(ctx, req.Name);
    if (!err) co_return nullptr;
    co_await clock_->Sleep(kPollPause);
    if (clock_->Now() >= deadline) break;
  }
  // The NAS had already accepted the form, so the user may exist in spite of this error.
  co_return ErrInternal(ctx, "creating user timed out").Clone();
}

boost::asio::awaitable<errors::ErrorPtr> UserGroupManagerImpl::DeleteUser(const mcperror::ContextPtr& ctx,
                                                                      std::string name) {
  if (name.empty()) throw ErrBadRequest(ctx, "name parameter is required");
  if (Reserved(name)) co_return ErrBadRequest(ctx, "user %s cannot be deleted", name).Clone();
  {
    auto [existing, err] = co_await GetUser(ctx, name);
    // Any failure of the read is answered as not found, and nothing has been deleted by then.
    if (err) co_return ErrNotFound(ctx, "user %s not found", name).Clone();
  }

  encoding::KeyValues form = {
      {"subfunc", "user"}, {"apply", "1"}, {"fork_del", "1"}, {"del_cnt", "1"}, {"user_list", name}};
  // A good reply here does not yet prove the user is gone; that is settled by the listing at the
  // end.
  Reply reply = co_await Post(ctx, kPrivRequest, form, encoding::KeyValues(), Root::kNone);
  if (reply.kind == Reply::kTransport) {
    co_return ErrCommunication(ctx, "communication error while deleting user: " + reply.failure).Clone();
  }
  if (reply.kind == Reply::kStatus) {
    log_.Errorf("Failed to delete user: {}", reply.detail);
    co_return ErrInvalidResponse(ctx, "invalid response from NAS while deleting user").Clone();
  }

  // The NAS removes the user's files behind a lock; a lock that outlasts
  // the wait is not an error, the listing below decides.
  const auto deadline = clock_->Now() + kDeleteLockWait;
  while (clock_->Now() < deadline) {
    encoding::KeyValues status_form = {{"subfunc", "user"}, {"get_del_user_status", "1"}};
    Reply status = co_await Post(ctx, kPrivRequest, status_form, encoding::KeyValues(), Root::kAny);
    if (status.kind == Reply::kTransport) {
      co_return ErrCommunication(ctx, "communication error while checking delete user status: " + status.failure)
          .Clone();
    }
    if (status.kind == Reply::kStatus) {
      log_.Errorf("Failed to get delete user status: {}", status.detail);
      co_return ErrInvalidResponse(ctx, "invalid response from NAS while checking delete user status").Clone();
    }
    // Only "0" ends the wait early. Any other text, an empty one included, leads to another pause.
    if (ChildText(status.root, "del_user_locked") == "0") break;
    co_await clock_->Sleep(kPollPause);
  }

  // ListUsers also fails when its administrators lookup does, so this error can appear although
  // the user is already gone.
  auto [users, err] = co_await ListUsers(ctx);
  if (err) co_return ErrCommunication(ctx, "failed to verify user deletion: %v", err).Clone();
  for (const UserResponse& u : users) {
    if (u.Username == name) {
      co_return ErrCommunication(ctx, "user %s is still in the system after deletion", name).Clone();
    }
  }
  co_return nullptr;
}

}  // namespace usergroup::internal
