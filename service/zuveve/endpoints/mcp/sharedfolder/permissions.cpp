// A folder's rights through the access-control API, or the older wizard API
// where the NAS answers the former with 404, and the overwrite that reads
// the rights back until the NAS shows them.
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/internal.h"

#include <fmt/format.h>

#include <map>
#include <set>

namespace sharedfolder::internal {

namespace {

// Each endpoint serves both the read and the overwrite of a folder's rights. The request is told
// apart by func on this one and by wiz_func on the wizard.
constexpr const char* kAccessControl = "/cgi-bin/priv/AccessControl.cgi";
constexpr const char* kPrivWizard = "/cgi-bin/priv/privWizard.cgi";
// Counted from the start of Verify, after the NAS has accepted the overwrite. With the pause below
// and reads that take no time, this gives twenty reads, at seconds 0 to 19.
constexpr auto kVerifyDeadline = std::chrono::seconds(20);
constexpr auto kVerifyPause = std::chrono::seconds(1);

using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::ErrInvalidResponse;
using nasservice::NasReply;
using PermissionResult = Result<SharedFolderPermissionResponse>;

// Builds the comma lists of the access-control form: {"bob", "dora"} gives "bob,dora" and an empty
// list gives "". Nothing is escaped, so a name holding a comma would read as two;
// ValidatePermissionRequest refuses such names before they get here.
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

// Puts the three rights lists of one principal into a single list, so that a name given two
// different rights shows up as a duplicate.
std::vector<std::string> Concat(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                const std::vector<std::string>& c) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Writes one field per name, numbered from 0: prefix "rw_user" with {"bob", "dora"} adds
// rw_user0=bob and rw_user1=dora. An empty list adds no field; the matching _len field then says
// 0.
void AddNumbered(encoding::KeyValues& form, const char* prefix, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) form.emplace_back(fmt::format("{}{}", prefix, i), names[i]);
}

// Whether the set shows every requested name with its requested right.
bool ShowsRequest(const SharedFolderPermissionResponse& p, const UpdatePermissionRequest& req) {
  // The key pairs the principal with the name, because a user and a group may share a name and
  // hold different rights.
  std::map<std::pair<std::string, std::string>, std::string> index;
  for (const PermissionNode& n : p.Nodes) index[{n.Principal, n.Name}] = n.Permission;
  struct Expect {
    // References into req, not copies. The table lives only inside this call, so req outlives it.
    const std::vector<std::string>& names;
    const char* code;
    const char* principal;
  };
  // The codes are the ones PermissionNode carries: "2" for read and write, "1" for read only, "0"
  // for no access. A new kind of right needs a row here, or Verify would not wait for it.
  const Expect table[] = {{req.UsersRW, "2", "user"},   {req.UsersRO, "1", "user"},   {req.UsersNo, "0", "user"},
                          {req.GroupsRW, "2", "group"}, {req.GroupsRO, "1", "group"}, {req.GroupsNo, "0", "group"}};
  for (const Expect& e : table) {
    for (const std::string& name : e.names) {
      auto it = index.find({e.principal, name});
      if (it == index.end() || it->second != e.code) return false;
    }
  }
  // Entries beyond the request do not count against it. The wizard read can list guest with "0"
  // although the request never named it, and an empty request is met by the first set that can be
  // read.
  return true;
}

}  // namespace

boost::asio::awaitable<PermissionResult> Manager::GetSharedFolderPermission(const mcperror::ContextPtr& ctx,
                                                                            std::string name) {
  // The slash goes first, so that "/Public" and "Public" mean the same folder and "/" is caught as
  // empty by the next line.
  name = StripSlash(std::move(name));
  if (name.empty()) co_return PermissionResult{{}, Ptr(ErrBadRequest(ctx, "folder name cannot be empty"))};
  if (UnsafeFolderName(name)) co_return PermissionResult{{}, UnsafeFolderNameError(ctx, name)};
  auto [p, err] = co_await GetPermissionZenith(ctx, name);
  if (!err) co_return PermissionResult{std::move(p), nullptr};
  // Only the unsupported-API error, which a 404 produces, leads to the wizard API. A 500 or an
  // undecodable answer is reported instead, since it does not show that the API is absent.
  if (errors::Is(err, *mcperror::ErrUnsupportedArkiveAPI)) co_return co_await GetPermissionHALOS(ctx, name);
  co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, "failed to get shared folder permissions: " + err->Message()))};
}

boost::asio::awaitable<PermissionResult> Manager::GetPermissionZenith(const mcperror::ContextPtr& ctx,
                                                                      std::string name) {
  // Pages of a thousand entries, read on while a page comes back full: a
  // folder with more entries than a page would otherwise never show the
  // rest, and an overwrite of it could never be verified.
  constexpr size_t kPage = 1000;
  PermissionResult all;
  // The bounds move on together: 0-1000, then 1000-2000, then 2000-3000. An error on a later page
  // drops the entries already gathered, so a caller never takes a partial set for the whole one.
  for (size_t lower = 0;; lower += kPage) {
    auto [page, err] = co_await GetPermissionPage(ctx, name, lower, lower + kPage);
    if (err) co_return PermissionResult{{}, err};
    // Taken before the page is moved from below; the test for a full page at the end of the loop
    // still needs the count.
    const size_t got = page.Nodes.size();
    if (lower == 0) {
      // The first page is kept whole, with whatever the response holds besides its nodes. Later
      // pages add only their nodes.
      all.first = std::move(page);
    } else {
      // A NAS that does not page repeats its first page: nothing new there.
      if (got > 0 && !all.first.Nodes.empty() && page.Nodes.front().Principal == all.first.Nodes.front().Principal &&
          page.Nodes.front().Name == all.first.Nodes.front().Name) {
        break;
      }
      for (PermissionNode& n : page.Nodes) all.first.Nodes.push_back(std::move(n));
    }
    // A short or empty page is the last one. A folder with exactly 1000 entries costs a second
    // read, which comes back empty and ends the loop.
    if (got < kPage) break;
  }
  co_return all;
}

boost::asio::awaitable<PermissionResult> Manager::GetPermissionPage(const mcperror::ContextPtr& ctx,
                                                                    const std::string& name, size_t lower,
                                                                    size_t upper) {
  encoding::KeyValues query = {{"func", "get_share_permission"}, {"getdataex", "1"}};
  // The folder goes out under three fields in two spellings: for "Projects", share_name and target
  // are "Projects" and shareName is "/Projects". The wizard read uses the same two share fields
  // with other spellings, so the forms cannot be shared.
  encoding::KeyValues form = {{"root", "1"},
                              {"filter", ""},
                              {"type", "0"},
                              {"lower", std::to_string(lower)},
                              {"refresh", "0"},
                              {"upper", std::to_string(upper)},
                              {"share_name", name},
                              {"shareName", "/" + name},
                              {"target", name}};
  auto [reply, err] = co_await Post(ctx, kAccessControl, form, query);
  // Passed on as it came; GetSharedFolderPermission adds the context to the message.
  if (err) co_return PermissionResult{{}, err};
  if (reply.kind == NasReply::kStatus) {
    // The 404 becomes the error that GetSharedFolderPermission looks for with errors::Is. Turning
    // it into a communication error here would switch off the fallback to the wizard API.
    if (reply.not_found()) co_return PermissionResult{{}, mcperror::ErrUnsupportedArkiveAPI};
    co_return PermissionResult{
        {}, Ptr(ErrInvalidResponse(ctx, "error response when getting shared folder permissions: " + reply.detail))};
  }
  if (!reply.ok()) co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, reply.error))};
  auto [xml, xerr] = ReadReply(reply);
  if (xerr) co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, xerr))};
  try {
    co_return PermissionResult{ParseAccessControl(xml.root.child("func").child("ownContent")), nullptr};
  } catch (const DecodeFailure& e) {
    // The failure is carried out of the handler in xerr, so that it ends in the same communication
    // error as an unreadable reply. Only DecodeFailure is caught; another exception leaves the
    // coroutine.
    xerr = errors::New(e.what());
  }
  co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, xerr))};
}

boost::asio::awaitable<PermissionResult> Manager::GetPermissionHALOS(const mcperror::ContextPtr& ctx,
                                                                     std::string name) {
  // The wizard read is a single request without bounds, so there is no page loop around it.
  encoding::KeyValues query = {{"wiz_func", "get_acl_control"}};
  encoding::KeyValues form = {{"root", "1"}, {"share_name", "/share/" + name}, {"shareName", name}};
  auto [reply, err] = co_await Post(ctx, kPrivWizard, form, query);
  if (err) co_return PermissionResult{{}, err};
  if (reply.kind == NasReply::kStatus) {
    // There is no further API to try, so from GetSharedFolderPermission this error reaches the
    // caller unchanged: neither API exists on this NAS.
    if (reply.not_found()) co_return PermissionResult{{}, mcperror::ErrUnsupportedArkiveAPI};
    co_return PermissionResult{
        {}, Ptr(ErrInvalidResponse(ctx, "error response when getting HALOS shared folder permissions: " + reply.detail))};
  }
  if (!reply.ok()) co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, reply.error))};
  auto [xml, xerr] = ReadReply(reply);
  if (xerr) co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, xerr))};
  try {
    co_return PermissionResult{ParseWizardAcl(xml.root.child("func").child("ownContent").child("acl_info")), nullptr};
  } catch (const DecodeFailure& e) {
    xerr = errors::New(e.what());
  }
  co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, xerr))};
}

boost::asio::awaitable<PermissionResult> Manager::UpdateSharedFolderPermission(const mcperror::ContextPtr& ctx,
                                                                               UpdatePermissionRequest req) {
  // The stripped name is written back into the request, because the overwrite and its verification
  // take the folder name from there.
  req.SharedFolderName = StripSlash(std::move(req.SharedFolderName));
  const std::string name = req.SharedFolderName;
  if (name.empty()) co_return PermissionResult{{}, Ptr(ErrBadRequest(ctx, "shared folder name cannot be empty"))};
  if (UnsafeFolderName(name)) co_return PermissionResult{{}, UnsafeFolderNameError(ctx, name)};
  // The folder is checked before the accounts, so a request for an unknown folder fails without
  // asking for the user or group list.
  auto [exists, eerr] = co_await IsSharedFolderExist(ctx, name);
  if (eerr) {
    co_return PermissionResult{{}, Ptr(ErrCommunication(ctx, "failed to check if shared folder exists: %v", eerr))};
  }
  if (!exists) co_return PermissionResult{{}, Ptr(ErrBadRequest(ctx, "shared folder '%s' does not exist", name))};
  // This runs before anything is written, and its errors are returned without a wrapper, so the
  // caller sees which name was refused.
  errors::ErrorPtr verr = co_await ValidatePermissionRequest(ctx, req);
  if (verr) co_return PermissionResult{{}, verr};

  // The request is passed by copy, since the wizard overwrite needs it intact if this one finds no
  // access-control API.
  auto [p, err] = co_await UpdatePermissionZenith(ctx, req);
  if (!err) co_return PermissionResult{std::move(p), nullptr};
  // The error of the wizard overwrite is returned as it is, whereas the one of the access-control
  // overwrite is wrapped below as a communication error. The same verification timeout therefore
  // reads differently on the two paths.
  if (errors::Is(err, *mcperror::ErrUnsupportedArkiveAPI)) co_return co_await UpdatePermissionHALOS(ctx, req);
  co_return PermissionResult{
      {}, Ptr(ErrCommunication(ctx, "failed to update shared folder permissions: " + err->Message()))};
}

boost::asio::awaitable<errors::ErrorPtr> Manager::ValidatePermissionRequest(const mcperror::ContextPtr& ctx,
                                                                           UpdatePermissionRequest req) {
  // Users and groups are checked apart, so one name may be both a user and a group. Within each,
  // duplicates and commas are refused before the account list is fetched, and an empty list asks
  // for no lookup at all.
  std::vector<std::string> users = Concat(req.UsersRW, req.UsersRO, req.UsersNo);
  if (!users.empty()) {
    if (FirstDuplicate(users)) co_return Ptr(ErrBadRequest(ctx, "duplicate users found in request"));
    if (errors::ErrorPtr err = CheckNoComma(ctx, "user", users)) co_return err;
    errors::ErrorPtr err = co_await ValidateUsersExist(ctx, users);
    if (err) co_return err;
  }
  std::vector<std::string> groups = Concat(req.GroupsRW, req.GroupsRO, req.GroupsNo);
  if (!groups.empty()) {
    if (FirstDuplicate(groups)) co_return Ptr(ErrBadRequest(ctx, "duplicate groups found in request"));
    if (errors::ErrorPtr err = CheckNoComma(ctx, "group", groups)) co_return err;
    errors::ErrorPtr err = co_await ValidateGroupsExist(ctx, groups);
    if (err) co_return err;
  }
  co_return nullptr;
}

boost::asio::awaitable<errors::ErrorPtr> Manager::ValidateUsersExist(const mcperror::ContextPtr& ctx,
                                                                    std::vector<std::string> users) {
  auto [list, err] = co_await ListUsers(ctx);
  if (err) co_return err;
  // The NAS's guest account takes rights without being a listed user.
  std::set<std::string> known = {"guest"};
  // Names are compared exactly, including upper and lower case. The first unknown name in the
  // order RW, RO, No is the one reported.
  for (const usergroup::UserResponse& u : list) known.insert(u.Username);
  for (const std::string& u : users) {
    if (!known.count(u)) co_return Ptr(ErrBadRequest(ctx, "user %s does not exist", u));
  }
  co_return nullptr;
}

boost::asio::awaitable<errors::ErrorPtr> Manager::ValidateGroupsExist(const mcperror::ContextPtr& ctx,
                                                                     std::vector<std::string> groups) {
  auto [list, err] = co_await ListGroups(ctx);
  if (err) co_return err;
  // Starts empty, unlike the user check: a group has to be in the list.
  std::set<std::string> known;
  for (const usergroup::GroupResponse& g : list) known.insert(g.Groupname);
  for (const std::string& g : groups) {
    if (!known.count(g)) co_return Ptr(ErrBadRequest(ctx, "group %s does not exist", g));
  }
  co_return nullptr;
}

boost::asio::awaitable<PermissionResult> Manager::UpdatePermissionZenith(const mcperror::ContextPtr& ctx,
                                                                         UpdatePermissionRequest req) {
  // The count field is this time in seconds with six decimals: 1700000000000042 microseconds give
  // "1700000000.000042". The padding to six digits matters, as 42 would otherwise read as .42.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(opts_.wall().time_since_epoch()).count();
  // Here func is a form field and the query stays empty, while the read of the same endpoint sends
  // func in the query. The whole set is sent in one form, so no current entries are needed first.
  encoding::KeyValues form = {{"func", "set_access_control"},
                              {"rw_computer", ""},
                              {"ro_computer", ""},
                              {"no_computer", ""},
                              {"target", req.SharedFolderName},
                              {"rw_user", Join(req.UsersRW)},
                              {"ro_user", Join(req.UsersRO)},
                              {"no_user", Join(req.UsersNo)},
                              {"rw_group", Join(req.GroupsRW)},
                              {"ro_group", Join(req.GroupsRO)},
                              {"no_group", Join(req.GroupsNo)},
                              {"individual", req.Individual.empty() ? "0" : req.Individual},
                              {"count", fmt::format("{}.{:06}", micros / 1000000, micros % 1000000)}};
  encoding::KeyValues no_query;
  auto [reply, err] = co_await Post(ctx, kAccessControl, form, no_query);
  if (err) co_return PermissionResult{{}, err};
  if (reply.kind == NasReply::kStatus) {
    if (reply.not_found()) co_return PermissionResult{{}, mcperror::ErrUnsupportedArkiveAPI};
    co_return PermissionResult{{}, errors::New("error response when updating shared folder permissions: " + reply.detail)};
  }
  if (!reply.ok()) co_return PermissionResult{{}, errors::Wrap(reply.error, "failed to update shared folder permissions")};
  auto [xml, xerr] = ReadReply(reply);
  if (xerr) co_return PermissionResult{{}, errors::Wrap(xerr, "failed to update shared folder permissions")};
  std::string result = mcpmodels::ChildText(xml.root, "result");
  // Success is "1" here and "0" in the wizard's reply. A missing or different result fails before
  // any read-back starts.
  if (result != "1") co_return PermissionResult{{}, errors::New("failed to update permissions, result: " + result)};
  co_return co_await Verify(ctx, std::move(req));
}

boost::asio::awaitable<PermissionResult> Manager::UpdatePermissionHALOS(const mcperror::ContextPtr& ctx,
                                                                        UpdatePermissionRequest req) {
  // Asks the wizard API directly, without trying the access-control read, since the overwrite has
  // just found that API missing. Without the current set the stale entries are unknown, so a
  // failure stops the overwrite before anything is sent.
  auto [current, cerr] = co_await GetPermissionHALOS(ctx, req.SharedFolderName);
  if (cerr) co_return PermissionResult{{}, errors::Wrap(cerr, "failed to get current permissions for HALOS update")};

  // The wizard API only changes the entries it is given: every current entry
  // the request leaves out is named for removal.
  std::set<std::string> users, groups;
  // The lists are walked through pointers, which avoids copying three vectors into the braces.
  for (const auto* l : {&req.UsersRW, &req.UsersRO, &req.UsersNo}) users.insert(l->begin(), l->end());
  for (const auto* l : {&req.GroupsRW, &req.GroupsRO, &req.GroupsNo}) groups.insert(l->begin(), l->end());
  std::vector<std::string> stale_users, stale_groups;
  // A name that stays but changes its right is not stale; it goes out only under its new right. If
  // the folder holds guest and administrators and the request names bob and staff, guest and
  // administrators are stale.
  for (const PermissionNode& n : current.Nodes) {
    if (n.Principal == "user" && !users.count(n.Name)) stale_users.push_back(n.Name);
    if (n.Principal == "group" && !groups.count(n.Name)) stale_groups.push_back(n.Name);
  }
  auto has = [](const std::vector<std::string>& l, const char* name) {
    return std::find(l.begin(), l.end(), name) != l.end();
  };
  // Both a denied guest and one not named give "I". The lists tell them apart: the first is in
  // no_user, the second in del_user if the folder lists it. Validation has refused a guest in two
  // lists, so the order of the tests does not matter.
  std::string guest = has(req.UsersRO, "guest") ? "R" : has(req.UsersRW, "guest") ? "W" : "I";

  encoding::KeyValues form;
  // The counts of lists that this overwrite never fills.
  for (const char* zero : {"admin_rw_user_len", "ad_user_len", "admin_rw_group_len", "ad_group_len", "rd_computer_len",
                           "rw_computer_len", "admin_rw_computer_len", "no_computer_len", "empty_computer_len",
                           "del_computer_len", "ad_computer_len"}) {
    form.emplace_back(zero, "0");
  }
  form.emplace_back("sharename", req.SharedFolderName);
  form.emplace_back("guestselect", guest);
  form.emplace_back("rd_user_len", std::to_string(req.UsersRO.size()));
  form.emplace_back("rw_user_len", std::to_string(req.UsersRW.size()));
  form.emplace_back("no_user_len", std::to_string(req.UsersNo.size()));
  // Stale names go out twice, as empty_ and as del_ entries. Each count comes from the same vector
  // as the numbered fields below, and the two must be changed together or the count would not
  // match the fields.
  form.emplace_back("empty_user_len", std::to_string(stale_users.size()));
  form.emplace_back("del_user_len", std::to_string(stale_users.size()));
  form.emplace_back("rd_group_len", std::to_string(req.GroupsRO.size()));
  form.emplace_back("rw_group_len", std::to_string(req.GroupsRW.size()));
  form.emplace_back("no_group_len", std::to_string(req.GroupsNo.size()));
  form.emplace_back("empty_group_len", std::to_string(stale_groups.size()));
  form.emplace_back("del_group_len", std::to_string(stale_groups.size()));
  AddNumbered(form, "rw_user", req.UsersRW);
  AddNumbered(form, "rd_user", req.UsersRO);
  AddNumbered(form, "no_user", req.UsersNo);
  AddNumbered(form, "empty_user", stale_users);
  AddNumbered(form, "del_user", stale_users);
  AddNumbered(form, "rw_group", req.GroupsRW);
  AddNumbered(form, "rd_group", req.GroupsRO);
  AddNumbered(form, "no_group", req.GroupsNo);
  AddNumbered(form, "del_group", stale_groups);
  AddNumbered(form, "empty_group", stale_groups);

  encoding::KeyValues query = {{"action", "share_access_control"}, {"wiz_func", "share_access_control"}};
  auto [reply, err] = co_await Post(ctx, kPrivWizard, form, query);
  if (err) co_return PermissionResult{{}, err};
  if (reply.kind == NasReply::kStatus) {
    if (reply.not_found()) co_return PermissionResult{{}, mcperror::ErrUnsupportedArkiveAPI};
    co_return PermissionResult{
        {}, errors::New("error response when updating HALOS shared folder permissions: " + reply.detail)};
  }
  if (!reply.ok()) {
    co_return PermissionResult{{}, errors::Wrap(reply.error, "failed to update HALOS shared folder permissions")};
  }
  auto [xml, xerr] = ReadReply(reply);
  if (xerr) co_return PermissionResult{{}, errors::Wrap(xerr, "failed to update HALOS shared folder permissions")};
  std::string result = mcpmodels::ChildText(xml.root, "setting_result");
  // The wizard reports success as "0", the reverse of the access-control API.
  if (result != "0") co_return PermissionResult{{}, errors::New("failed to update HALOS permissions, result: " + result)};
  co_return co_await Verify(ctx, std::move(req));
}

boost::asio::awaitable<PermissionResult> Manager::Verify(const mcperror::ContextPtr& ctx,
                                                         UpdatePermissionRequest req) {
  // Holds its own reference to the clock across the suspensions below.
  const std::shared_ptr<rt::Clock> clock = opts_.clock;
  const auto deadline = clock->Now() + kVerifyDeadline;
  // A read that starts before the deadline counts even when it ends after it.
  while (clock->Now() < deadline) {
    // Goes through the public read, so it falls back to the wizard API by itself and serves both
    // overwrites.
    auto [p, err] = co_await GetSharedFolderPermission(ctx, req.SharedFolderName);
    // A failed read counts as not shown yet and is tried again, so a passing error of the NAS does
    // not fail an overwrite it has accepted.
    if (!err && ShowsRequest(p, req)) co_return PermissionResult{std::move(p), nullptr};
    // The pause also follows the last read that misses, so a timeout is reported once the full
    // deadline has passed.
    co_await clock->Sleep(kVerifyPause);
  }
  co_return PermissionResult{{}, errors::New("timeout waiting for permissions to be updated correctly")};
}

}  // namespace sharedfolder::internal
