// The listing with one detail request per folder, the existence query, the
// deletion, and the manager's NAS plumbing.
#include "pkg/nas/webif.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/internal.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <functional>

namespace sharedfolder::internal {

namespace {

// Lists the shared folders of the NAS, tells whether one exists and deletes one, and holds the
// manager's session, deadline and lookup helpers. The folder requests go through Post, which opens
// a request for the calling user, applies a deadline found in the context and leaves the XML to
// ReadReply. Callers then sort failures: no session is a plain error, an unusable reply a
// communication error, a refusal by the NAS an invalid response. ListSharedFolders reads the rows
// first and lets a few DetailWorker coroutines fill them in; DeleteSharedFolder runs that whole
// listing before it sends its own request.
constexpr const char* kPrivRequest = "/cgi-bin/priv/privRequest.cgi";

using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::ErrInvalidResponse;
using nasservice::NasReply;

}  // namespace

Manager::Manager(std::shared_ptr<nasservice::NasRequestProvider> provider, Options opts)
    : provider_(std::move(provider)), opts_(std::move(opts)) {
  // Filled in once here, so Post can call the clock without testing for null.
  if (!opts_.clock) opts_.clock = rt::SystemClock();
  if (!opts_.wall) opts_.wall = [] { return std::chrono::system_clock::now(); };
}

boost::asio::awaitable<Result<std::optional<nasservice::NasRequest>>> Manager::Request(
    const mcperror::ContextPtr& ctx) {
  // A null context yields an empty user name, and the provider is still asked with it.
  std::string user = ctx ? zuvevemodels::Username(*ctx) : "";
  std::optional<nasservice::NasRequest> r = co_await provider_->R(user);
  if (!r) {
    co_return Result<std::optional<nasservice::NasRequest>>{
        std::nullopt, errors::New(fmt::format("failed to create NAS request for user {}", user))};
  }
  co_return Result<std::optional<nasservice::NasRequest>>{std::move(r), nullptr};
}

namespace {
// The context entry of WithDeadline.
const std::string kDeadlineKey = "sharedfolder.deadline";
}  // namespace

mcperror::ContextPtr Manager::WithDeadline(const mcperror::ContextPtr& ctx,
                                           std::chrono::steady_clock::time_point deadline) {
  // The deadline goes into a copy, so a null context works too and the caller's own calls stay
  // unbounded. A deadline already in the context is replaced, not combined with the new one: a
  // later time would lengthen the wait.
  auto bounded = std::make_shared<mcperror::CallContext>(ctx ? *ctx : mcperror::CallContext{});
  bounded->values[kDeadlineKey] = deadline;
  return bounded;
}

boost::asio::awaitable<Result<NasReply>> Manager::Post(const mcperror::ContextPtr& ctx, std::string path,
                                                       encoding::KeyValues form, encoding::KeyValues query) {
  auto [req, err] = co_await Request(ctx);
  if (err) co_return Result<NasReply>{{}, err};
  // Null both without a context and without the entry; the request then keeps its own time limit.
  if (const auto* deadline = ctx ? ctx->Get<std::chrono::steady_clock::time_point>(kDeadlineKey) : nullptr) {
    // The cast cuts towards zero, so 400 microseconds left become 0 ms and count as late. A
    // request is therefore never given a limit of zero.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - opts_.clock->Now());
    if (left <= std::chrono::milliseconds::zero()) {
      // Lateness is told as a reply of kind kTimeout, not as the error half of the result. Callers
      // then meet it in TransportFailed and report a communication error, as for a request that
      // timed out on the wire.
      NasReply late;
      late.kind = NasReply::kTimeout;
      late.error = errors::New(fmt::format("POST {}: the wait's deadline has passed", path));
      co_return Result<NasReply>{std::move(late), nullptr};
    }
    // The deadline can only shorten the usual limit, never extend it.
    if (left < nasservice::kRequestTimeout) req->SetTimeout(left);
  }
  // Every caller reads the reply's XML itself (ReadReply).
  NasReply reply = co_await req->KeepXml().PostForm(std::move(path), std::move(form), std::move(query));
  co_return Result<NasReply>{std::move(reply), nullptr};
}

std::shared_ptr<nasservice::NasRequestProvider> Manager::Current() const {
  // Asked anew at each lookup, so these follow the service that is current at that moment and not
  // provider_, which Request uses.
  if (opts_.current) return opts_.current();
  return nasservice::GetNASService();
}

boost::asio::awaitable<Result<nasstatus::ListVolumesResponse>> Manager::ListVolumes(const mcperror::ContextPtr& ctx) {
  // The local pointer keeps the storage manager alive until the awaited call is done.
  std::shared_ptr<nasstatus::StorageManager> storage = nasstatus::NewStorageManager(Current());
  co_return co_await storage->ListVolumes(ctx);
}

boost::asio::awaitable<Result<usergroup::ListUserResponse>> Manager::ListUsers(const mcperror::ContextPtr& ctx) {
  // Both a missing accounts function and one that returns null end in the plain error below.
  std::shared_ptr<usergroup::UserGroupManager> accounts = opts_.accounts ? opts_.accounts() : nullptr;
  if (!accounts) co_return Result<usergroup::ListUserResponse>{{}, errors::New("no user and group manager")};
  co_return co_await accounts->ListUsers(ctx);
}

boost::asio::awaitable<Result<usergroup::ListGroupResponse>> Manager::ListGroups(const mcperror::ContextPtr& ctx) {
  std::shared_ptr<usergroup::UserGroupManager> accounts = opts_.accounts ? opts_.accounts() : nullptr;
  if (!accounts) co_return Result<usergroup::ListGroupResponse>{{}, errors::New("no user and group manager")};
  co_return co_await accounts->ListGroups(ctx);
}

// What the detail workers of one listing share. The rows belong to the
// listing that awaits the workers; each worker writes only the rows it took.
struct Manager::DetailRun {
  // Keeps the manager alive for as long as a worker holds the run.
  std::shared_ptr<Manager> self;
  mcperror::ContextPtr ctx;
  // Points into the coroutine frame of ListSharedFolders. It stays valid because that method
  // awaits the workers before it moves the list out; the vector must not grow or shrink meanwhile.
  std::vector<SharedFolderWrap>* rows;
  std::atomic<size_t> next{0};
};

boost::asio::awaitable<void> Manager::DetailWorker(std::shared_ptr<DetailRun> run) {
  while (true) {
    // The atomic step hands each index to exactly one worker, so rows need no lock. Each worker
    // ends on one index past the rows: with 20 rows and 8 workers the counter stops at 28.
    size_t i = run->next.fetch_add(1);
    if (i >= run->rows->size()) co_return;
    SharedFolderWrap& row = (*run->rows)[i];
    auto [detail, err] = co_await run->self->GetSharedFolder(run->ctx, row.ShareName);
    if (err) {
      Log().With("error", err->Message()).Warnf("failed to get details for shared folder: {}", row.ShareName);
      // A failed detail costs only its own row, which keeps the listing's values; the worker goes
      // on to the next one.
      continue;
    }
    row.DCnt = detail.DCnt;
    row.FCnt = detail.FCnt;
    row.Hidden = detail.Hidden;
    row.Cmt = detail.Cmt;
  }
}

boost::asio::awaitable<Result<ListSharedFolder>> Manager::ListSharedFolders(const mcperror::ContextPtr& ctx) {
  using R = Result<ListSharedFolder>;
  encoding::KeyValues query = {{"subfunc", "share"}, {"read", "0"}, {"type", "10"}};
  encoding::KeyValues no_form;
  auto [reply, err] = co_await Post(ctx, kPrivRequest, no_form, query);
  if (err) co_return R{{}, err};
  if (TransportFailed(reply)) {
    Log().With("error", reply.error->Message()).Error("failed to list shared folders");
    co_return R{{}, Ptr(ErrCommunication(ctx, reply.error))};
  }
  ListSharedFolder list;
  if (reply.ok()) {
    auto [xml, xerr] = ReadReply(reply);
    if (!xerr) {
      try {
        list = ParseListing(xml.root);
      } catch (const DecodeFailure& e) {
        // A value that does not decode joins the XML failures here, so both leave through the same
        // communication error.
        xerr = errors::New(e.what());
      }
    }
    if (xerr) {
      Log().With("error", xerr->Message()).Error("failed to list shared folders");
      co_return R{{}, Ptr(ErrCommunication(ctx, xerr))};
    }
  }
  // A reply that is not XML gives an empty root and so an empty Ret, which is not "0" either: it
  // ends here as an invalid response, not as a communication error.
  if (!reply.ok() || list.Info.Ret != "0") {
    Log().Warnf("error response when listing shared folders: {}", reply.ok() ? nas::CutForLog(reply.body) : reply.detail);
    co_return R{{}, Ptr(ErrInvalidResponse(ctx))};
  }

  std::vector<SharedFolderWrap>& rows = list.Info.Shares;
  // Three folders start three workers, twenty start eight, and none skips the detail round
  // altogether.
  size_t workers = std::min(rows.size(), kMaxDetailsInFlight);
  if (workers > 0) {
    auto run = std::make_shared<DetailRun>();
    // Needs the manager to be owned by a shared_ptr, or this throws.
    run->self = shared_from_this();
    run->ctx = ctx;
    run->rows = &rows;
    std::vector<std::function<boost::asio::awaitable<void>()>> workers_run;
    for (size_t k = 0; k < workers; ++k) workers_run.push_back([run] { return DetailWorker(run); });
    co_await rt::AllOf(std::move(workers_run));
  }
  co_return R{std::move(list), nullptr};
}

boost::asio::awaitable<Result<ShareDetail>> Manager::GetSharedFolder(const mcperror::ContextPtr& ctx,
                                                                      std::string name) {
  using R = Result<ShareDetail>;
  encoding::KeyValues query = {{"subfunc", "share"}, {"read", "2"}, {"refresh", "0"}, {"sharename", name}};
  encoding::KeyValues no_form;
  auto [reply, err] = co_await Post(ctx, kPrivRequest, no_form, query);
  if (err) co_return R{{}, err};
  // Transport, XML and decoding failures are gathered in one variable, so they share one log line
  // and one error. A refusal by status leaves it null and is handled after.
  errors::ErrorPtr failed = TransportFailed(reply) ? reply.error : nullptr;
  ShareDetail d;
  if (reply.ok()) {
    auto [xml, xerr] = ReadReply(reply);
    failed = xerr;
    if (!xerr) {
      try {
        d = ParseDetail(xml.root);
      } catch (const DecodeFailure& e) {
        failed = errors::New(e.what());
      }
    }
  }
  if (failed) {
    Log().With("error", failed->Message()).Errorf("failed to get details for shared folder: {}", name);
    co_return R{{}, Ptr(ErrCommunication(ctx, failed))};
  }
  if (!reply.ok() || d.Ret != "0") {
    Log().Warnf("error response when getting details for shared folder {}: {}", name,
                reply.ok() ? nas::CutForLog(reply.body) : reply.detail);
    co_return R{{}, Ptr(ErrInvalidResponse(ctx))};
  }
  co_return R{std::move(d), nullptr};
}

boost::asio::awaitable<Result<bool>> Manager::IsSharedFolderExist(const mcperror::ContextPtr& ctx, std::string name) {
  using R = Result<bool>;
  // Stripped before the checks: "/Public" is looked up as "Public", "/" becomes empty and is
  // refused, and "//x" keeps a slash that UnsafeFolderName rejects.
  name = StripSlash(std::move(name));
  if (name.empty()) co_return R{false, Ptr(ErrBadRequest(ctx, "shared folder name cannot be empty"))};
  if (UnsafeFolderName(name)) co_return R{false, UnsafeFolderNameError(ctx, name)};
  encoding::KeyValues query = {{"wiz_func", "share_create"}, {"action", "check_share"}, {"sname", name}};
  encoding::KeyValues no_form;
  auto [reply, err] = co_await Post(ctx, kWizReq, no_form, query);
  if (err) co_return R{false, err};
  if (TransportFailed(reply)) co_return R{false, Ptr(ErrCommunication(ctx, reply.error))};
  if (!reply.ok()) co_return R{false, Ptr(ErrInvalidResponse(ctx, "failed to check shared folder: " + reply.detail))};
  auto [xml, xerr] = ReadReply(reply);
  if (xerr) co_return R{false, Ptr(ErrCommunication(ctx, xerr))};
  // Only an explicit "0" means absent: the NAS leaves the value out for
  // folders it knows in other forms.
  std::string ret = mcpmodels::ChildText(xml.root.child("func").child("ownContent"), "return");
  co_return R{ret != "0", nullptr};
}

boost::asio::awaitable<errors::ErrorPtr> Manager::DeleteSharedFolder(const mcperror::ContextPtr& ctx,
                                                                      std::string name) {
  name = StripSlash(std::move(name));
  if (name.empty()) co_return Ptr(ErrBadRequest(ctx, "shared folder name cannot be empty"));
  if (UnsafeFolderName(name)) co_return UnsafeFolderNameError(ctx, name);
  // The listing brings the folder names, the no-delete list and the default folders in one read.
  // If it fails, nothing is deleted.
  auto [list, lerr] = co_await ListSharedFolders(ctx);
  if (lerr) co_return lerr;
  const ShareInfo& info = list.Info;
  bool listed = std::any_of(info.Shares.begin(), info.Shares.end(),
                            [&](const SharedFolderWrap& s) { return s.ShareName == name; });
  if (!listed) co_return Ptr(ErrBadRequest(ctx, "shared folder does not exist"));
  for (const NoDelInfo& n : info.NoDelList) {
    if (n.ShareName == name) co_return Ptr(ErrBadRequest(ctx, "shared folder is in no delete list"));
  }
  size_t start = 0;
  // Splits the default folders at "/". For "Multimedia/Public/Web" the pieces start at 0, 11 and
  // 18; the last ends at 21, so start becomes 22 and the loop stops. An empty list gives one empty
  // piece, which cannot equal the name, as that was checked to be non-empty.
  while (start <= info.DefShareList.size()) {
    size_t end = info.DefShareList.find('/', start);
    if (end == std::string::npos) end = info.DefShareList.size();
    // Compares the whole piece, so a folder "Pub" is not taken for the default "Public".
    if (info.DefShareList.compare(start, end - start, name) == 0) {
      co_return Ptr(ErrBadRequest(ctx, "shared folder is a default shared folder and cannot be deleted"));
    }
    start = end + 1;
  }

  // The count in del_cnt has to agree with share_list, which carries a single name here.
  encoding::KeyValues form = {
      {"subfunc", "share"}, {"apply", "1"}, {"del_cnt", "1"}, {"stop_service", "no"}, {"share_list", name}};
  encoding::KeyValues no_query;
  auto [reply, err] = co_await Post(ctx, kPrivRequest, form, no_query);
  if (err) co_return err;
  if (TransportFailed(reply)) co_return Ptr(ErrCommunication(ctx, reply.error));
  if (!reply.ok()) co_return Ptr(ErrInvalidResponse(ctx, "error response when deleting shared folder: " + reply.detail));
  auto [xml, xerr] = ReadReply(reply);
  if (xerr) co_return Ptr(ErrCommunication(ctx, xerr));
  std::string ret = mcpmodels::ChildText(xml.root.child("func").child("ownContent"), "return");
  // Stricter than the existence query: a missing return value reads as empty and counts as a
  // failed deletion.
  if (ret != "0") co_return Ptr(ErrInvalidResponse(ctx, "failed to delete shared folder, response: " + ret));
  co_return nullptr;
}

}  // namespace sharedfolder::internal
