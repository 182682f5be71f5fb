// The file-manager operations: directory and root listings, folder
// creation, the two search APIs, and copy, move, delete and the task list.
#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/arkive/internal.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/nasrequest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace arkive {

namespace {

namespace asio = boost::asio;

// Turns file-manager operations into form requests to the NAS and sorts what comes back into a
// value or a failure. An operation first obtains a NasRequest from the provider, awaits the reply
// and passes it through ReadReply, whose kind decides what follows. Listing, folder creation and
// search throw their failures, while copy, move, delete and the task operations hand errors back
// as values through PlainError. Search tries the classic API first and moves to the second only
// when the first is absent. Copy, move and delete share one path that starts the operation and
// then looks its task up by pid.
constexpr const char* kUtilPath = "/cgi-bin/filemanager/utilRequest.cgi";
constexpr const char* kArkive6Path = "/Arkive6/utilRequest.cgi";
// The root listing's form goes as a plain body, declared as the default
// text type rather than as a form: the NAS reads it either way.
constexpr const char* kRootBodyType = "text/plain; charset=utf-8";

using internal::DecodeFailure;
using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::ErrInvalidResponse;
using mcpmodels::ReplyTextForLog;
using nasservice::NasReply;
using nasservice::NasRequest;

// The entry is built on the first call, not during static initialisation, so it does not depend on
// the order in which other translation units set up their globals. Initialisation of a local
// static is also thread-safe.
const tlog::Entry& Log() {
  static const tlog::Entry entry = tlog::With("module", "zuveve");
  return entry;
}

// One reply read by the rules every call shares.
template <typename T>
struct Read {
  // The kind says which members count: value is filled only under kOk, and error only under the
  // other three. A caller that ignores kind would take a default-constructed value for an answer.
  enum Kind {
    kOk,
    kNoReply,      // transport failure or time-out: `error`
    kStatus,       // status 400 or above: `error`
    kUndecodable,  // the body, or the record in it, does not decode: `error`
  } kind = kOk;
  T value{};
  std::string error;
};

// Merges two sources of failure, the client's verdict on the transfer and the decoder's on the
// content. A body that is not JSON and a JSON body with a member of the wrong kind both end as
// kUndecodable, so callers have one case to handle. For the failing kinds reply.error must be set,
// as it is dereferenced here. Only DecodeFailure is caught; any other exception from decode goes
// on to the caller.
template <typename T, typename Decode>
Read<T> ReadReply(const NasReply& reply, Decode decode) {
  Read<T> r;
  switch (reply.kind) {
    case NasReply::kTransport:
    case NasReply::kTimeout:
      r.kind = Read<T>::kNoReply;
      r.error = reply.error->Message();
      return r;
    case NasReply::kStatus:
      r.kind = Read<T>::kStatus;
      r.error = reply.error->Message();
      return r;
    case NasReply::kDecode:
      r.kind = Read<T>::kUndecodable;
      r.error = reply.error->Message();
      return r;
    case NasReply::kOk:
      break;
  }
  // A reply without a document (1xx, 3xx) leaves `data` null: the record
  // stays empty.
  try {
    r.value = decode(reply.data);
  } catch (const DecodeFailure& e) {
    r.kind = Read<T>::kUndecodable;
    r.error = e.what();
  }
  return r;
}

// The stop of a classic search (releaseSearch5). It never changes the
// search's result, so failures are only logged.
asio::awaitable<void> ReleaseSearch(NasRequest r, int64_t pid) {
  // The function name travels in the query string and the pid in the form body; the other classic
  // search calls split their parameters the same way.
  encoding::KeyValues query = {{"func", "search_stop"}};
  encoding::KeyValues form = {{"pid", std::to_string(pid)}};
  NasReply reply = co_await r.PostForm(kUtilPath, form, query);
  Read<internal::StatusReply> read = ReadReply<internal::StatusReply>(reply, internal::DecodeStatus);
  switch (read.kind) {
    case Read<internal::StatusReply>::kOk:
      // Success is text, so it is compared with the word "true" and not tested as a flag. A
      // decoded reply with any other text gives a warning and ends here, without the error line
      // that closes the failing cases.
      if (read.value.Success != "true") {
        Log().Warnf("Failed to release search resources: status {}, success {}", read.value.Status,
                    ReplyTextForLog(read.value.Success, r));
      }
      co_return;
    case Read<internal::StatusReply>::kStatus:
      Log().Errorf("Failed to release search resources: {}", ReplyTextForLog(reply.body, r));
      break;
    case Read<internal::StatusReply>::kUndecodable:
      Log().Errorf("Failed to parse release response: {}", ReplyTextForLog(reply.body, r));
      break;
    case Read<internal::StatusReply>::kNoReply:
      break;
  }
  // Reached by the three failing kinds. A status or decoding failure has already logged the body,
  // so this line adds the pid and the error text; for a missing reply it is the only record.
  Log().With("error", read.error).Errorf("Failed to release search resources for PID {}", pid);
}

// Starts the stop on a coroutine of its own, with its own time-out, and
// returns what reports its end. Not a coroutine itself: a caller that was
// cancelled could not even begin to await one, and the stop must go out
// all the same.
using StopDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// The channel has room for one message, so the completion handler can post its signal before
// anybody receives and even if nobody ever does. The handler holds the channel by shared pointer,
// which keeps it alive after a cancelled caller has dropped its own.
std::shared_ptr<StopDone> StartStop(NasRequest r, int64_t pid, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<StopDone>(rt::Io(), 1);
  // The time-out has to be set before r is moved into ReleaseSearch, since the request is sent
  // from there. It also bounds how long a caller waiting on the channel can be held up by a NAS
  // that does not answer.
  r.SetTimeout(timeout);
  asio::co_spawn(rt::Io(), ReleaseSearch(std::move(r), pid), [done, pid](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log().With("error", ex.what()).Errorf("Failed to release search resources for PID {}", pid);
      }
    }
    // Sent after success and after failure alike; a waiter would otherwise stay suspended when the
    // stop threw. The empty error code makes the receive complete normally, so a failed stop never
    // shows up as an exception in the search.
    done->try_send(boost::system::error_code());
  });
  return done;
}

// Instances must be owned by a shared pointer, because Register calls shared_from_this, which
// throws std::bad_weak_ptr otherwise. NewArkiveManager meets this with make_shared. The members
// are not changed after construction; what belongs to one call lives in that call's coroutine
// frame.
class arkiveManager final : public ArkiveManager, public std::enable_shared_from_this<arkiveManager> {
 public:
  arkiveManager(std::shared_ptr<nasservice::NasRequestProvider> provider, Options options)
      : provider_(std::move(provider)), options_(std::move(options)) {}

  std::string GetName() const override { return "McpProviderArkiveManager"; }

  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    auto self = shared_from_this();
    TimeText t = internal::MakeTimeText(options_.zone_offset);
    for (auto& c : internal::NewCommands(self, t)) add(std::move(c));
    return nullptr;
  }

  asio::awaitable<ListFilesResponse> ListFiles(mcperror::ContextPtr ctx, ListFilesRequest req) override {
    NasRequest r = co_await Request(ctx);
    encoding::KeyValues form = {{"access", "7"},          {"auto_lang", "ENG"},
                                {"dir", "DESC"},          {"func", "get_list"},
                                {"hidden_file", "0"},     {"is_iso", "1"},
                                {"limit", std::to_string(req.Limit)},
                                {"list_mode", "all"},     {"noSupportACL", "true"},
                                {"no_check_h265", "1"},   {"path", req.Path},
                                {"recycle", "0"},         {"sort", "mt"},
                                {"start", std::to_string(req.Offset)}};
    // Filled while PostForm parses the reply and read afterwards by DecodeListFiles, so it must
    // outlive both. As a local of the coroutine it survives the suspension, and the lambda below
    // can hold it by reference because ReadReply calls it before returning.
    internal::ListingEntries entries;
    NasReply reply = co_await r.StreamArray(entries.Stream()).PostForm(kUtilPath, form);
    Read<ListFilesResponse> read = ReadReply<ListFilesResponse>(
        reply, [&entries](const nlohmann::json& j) { return internal::DecodeListFiles(j, &entries); });
    if (read.kind == Read<ListFilesResponse>::kNoReply) throw ErrCommunication(ctx, reply.error);
    if (read.kind != Read<ListFilesResponse>::kOk) {
      Log().Errorf("Failed to list files: {}", ReplyTextForLog(reply.body, r));
      throw ErrInvalidResponse(ctx, read.error);
    }
    // A reply that decodes but carries no list is taken to mean that the folder does not exist.
    // CreateFolder depends on this throw to notice that a new folder is not there.
    if (!read.value.Datas) throw ErrBadRequest(ctx, "nonexistent path: " + req.Path);
    // The explicit move matters: a member of a local is not moved implicitly on return, so without
    // it the whole listing would be copied.
    co_return std::move(read.value);
  }

  asio::awaitable<ListRootResponse> ListRoot(mcperror::ContextPtr ctx) override {
    NasRequest r = co_await Request(ctx);
    // The form goes as a body of its own, without the form content type.
    encoding::KeyValues query = {{"func", "get_tree"}};
    encoding::KeyValues form = {{"check_acl", "0"}, {"func", "get_root"}, {"node", "share_root"}, {"vol", "1"}};
    // Do takes a finished body and its content type instead of key-value pairs, so the form is
    // encoded by hand here.
    std::string body = encoding::EncodeForm(form);
    NasReply reply = co_await r.Do("POST", kUtilPath, query, kRootBodyType, body);
    Read<ListRootResponse> read = ReadReply<ListRootResponse>(reply, internal::DecodeListRoot);
    switch (read.kind) {
      case Read<ListRootResponse>::kOk:
        co_return std::move(read.value);
      case Read<ListRootResponse>::kNoReply:
        throw ErrCommunication(ctx, reply.error);
      case Read<ListRootResponse>::kStatus:
        Log().Errorf("Failed to list root: {}", ReplyTextForLog(reply.body, r));
        break;
      case Read<ListRootResponse>::kUndecodable:
        Log().With("error", read.error).Errorf("Failed to parse root response: {}", ReplyTextForLog(reply.body, r));
        break;
    }
    // Shared end of the status and decoding cases, which differ only in what they log.
    throw ErrInvalidResponse(ctx, read.error);
  }

  asio::awaitable<void> CreateFolder(mcperror::ContextPtr ctx, std::string path) override {
    if (path.empty()) throw ErrBadRequest(ctx, "path cannot be empty");
    if (path[0] != '/') throw ErrBadRequest(ctx, "path must start with /");
    // The name is checked as it will be sent, after cleaning: a raw path
    // ending in "/." or "/x/.." would otherwise pass a name it never checked.
    const std::string cleaned = internal::CleanPath(path);
    // The cleaned path begins with a slash, so rfind finds one. For "/Public/docs" last is 7,
    // giving the name "docs" and the parent "/Public". For "/Public" last is 0 and an empty parent
    // would result, hence the "/" in its place; such a path is then turned down by the count
    // below.
    const size_t last = cleaned.rfind('/');
    const std::string name = cleaned.substr(last + 1);
    const std::string parent = last == 0 ? "/" : cleaned.substr(0, last);
    if (name.find_first_of("|\\:?<>*\"") != std::string::npos) {
      throw ErrBadRequest(ctx, "path cannot contain any of these characters: | \\ : ? < > * \"");
    }
    // Needs two elements that are not blank: "/Public" counts 1 and is refused, "/Public/docs"
    // counts 2 and passes. The root "/" counts 0 and is refused here as well.
    if (CountNamed(cleaned) < 2) throw ErrBadRequest(ctx, "path must contain at least one parent directory");
    // Still needed after the count, because the count does not say which elements were blank:
    // "/a/b/ " has two good elements yet ends in a blank name.
    if (IsBlank(name)) throw ErrBadRequest(ctx, "folder name cannot be blank");

    NasRequest r = co_await Request(ctx);
    encoding::KeyValues form = {{"dest_folder", name}, {"dest_path", parent}, {"func", "createdir"}};
    NasReply reply = co_await r.PostForm(kUtilPath, form);
    Read<internal::StatusReply> read = ReadReply<internal::StatusReply>(reply, internal::DecodeStatus);
    switch (read.kind) {
      case Read<internal::StatusReply>::kOk:
        break;
      case Read<internal::StatusReply>::kNoReply:
        throw ErrCommunication(ctx, reply.error);
      case Read<internal::StatusReply>::kStatus:
        Log().Errorf("Failed to create folder: {}, status code: {}, body: {}", cleaned, reply.status,
                     ReplyTextForLog(reply.body, r));
        throw ErrInvalidResponse(ctx, read.error);
      case Read<internal::StatusReply>::kUndecodable:
        Log().Errorf("Failed to parse response body: {}, error: {}", ReplyTextForLog(reply.body, r), read.error);
        throw ErrInvalidResponse(ctx, read.error);
    }
    const int64_t status = read.value.Status;
    if (status == 5) throw ErrBadRequest(ctx, "parent directory does not exist: %s", parent);
    // Status 33 goes on to the same verification as status 1, so asking for a folder that is
    // already there succeeds. Status 5 has its own message above because the caller can act on it.
    if (status != 1 && status != 33) throw ErrBadRequest(ctx, "failed to create folder: status %d", status);

    // 33: it exists already. Either way the folder must now list.
    std::string failed;
    // A successful status alone is not trusted: the folder is listed, and a listing failure is
    // turned into the error below. Only errors::Error is caught, so an exception of another type
    // leaves CreateFolder unchanged.
    try {
      ListFilesRequest check{0, 1, cleaned};
      co_await ListFiles(ctx, check);
    } catch (const errors::Error& e) {
      failed = e.Message();
    }
    if (!failed.empty()) {
      throw ErrCommunication(ctx, "folder may not have been created, failed to verify: %v", failed);
    }
  }

  asio::awaitable<SearchResponse> Search(mcperror::ContextPtr ctx, SearchRequest req) override {
    NasRequest r = co_await Request(ctx);
    std::optional<SearchResponse> classic = co_await ClassicSearch(ctx, r, req);
    // Only an empty optional leads to the second API. A classic search that found nothing still
    // holds a response and is returned, and a classic search that failed has thrown before this
    // point.
    if (classic) co_return std::move(*classic);
    co_return co_await Search6(ctx, r, req);
  }

  asio::awaitable<Result<Task>> CopyFile(mcperror::ContextPtr ctx, std::string src, std::string dst,
                                         std::vector<std::string> names, std::string mode) override {
    co_return co_await Transfer(ctx, "copy", src, dst, names, mode);
  }

  asio::awaitable<Result<Task>> MoveFile(mcperror::ContextPtr ctx, std::string src, std::string dst,
                                         std::vector<std::string> names, std::string mode) override {
    co_return co_await Transfer(ctx, "move", src, dst, names, mode);
  }

  asio::awaitable<Result<Task>> DeleteFile(mcperror::ContextPtr ctx, std::string path,
                                           std::vector<std::string> names) override {
    // file_total must match the number of file_name pairs that follow. The key repeats once per
    // name, so deleting a and b sends file_total=2, file_name=a and file_name=b.
    encoding::KeyValues form = {{"func", "delete"}, {"path", path}, {"file_total", std::to_string(names.size())},
                                {"v", "2"}};
    for (const std::string& n : names) form.emplace_back("file_name", n);
    co_return co_await StartTask(ctx, "delete", form);
  }

  asio::awaitable<Result<std::vector<Task>>> ListTasks(mcperror::ContextPtr ctx) override {
    std::optional<NasRequest> r;
    errors::ErrorPtr err = co_await PlainRequest(ctx, r);
    if (err) co_return Result<std::vector<Task>>{{}, err};
    encoding::KeyValues query = {{"func", "daemon_list"}};
    encoding::KeyValues form = {{"subfunc", "list"}, {"type", "0"}, {"status", "99"}};
    NasReply reply = co_await r->PostForm(kUtilPath, form, query);
    Read<std::vector<Task>> read = ReadReply<std::vector<Task>>(reply, internal::DecodeTasks);
    // Braced initialisers are evaluated left to right, so the value is moved out before PlainError
    // sees read. That is harmless because PlainError looks only at the kind and the error text. On
    // failure the moved list is empty.
    co_return Result<std::vector<Task>>{std::move(read.value), PlainError(read, "list tasks", reply, *r)};
  }

  asio::awaitable<errors::ErrorPtr> DeleteTasks(mcperror::ContextPtr ctx) override {
    std::optional<NasRequest> r;
    errors::ErrorPtr err = co_await PlainRequest(ctx, r);
    if (err) co_return err;
    encoding::KeyValues form = {{"type", "0"}, {"status", "99"}, {"func", "daemon_list"}, {"subfunc", "delete"}};
    NasReply reply = co_await r->PostForm(kUtilPath, form);
    // The reply is not read: only a missing or failed one counts.
    if (reply.kind == NasReply::kDecode) co_return nullptr;
    // The decoder ignores the document and cannot fail, which leaves only a missing reply or an
    // error status to be reported.
    Read<bool> read = ReadReply<bool>(reply, [](const nlohmann::json&) { return true; });
    co_return PlainError(read, "delete tasks", reply, *r);
  }

 private:
  // Counts the elements that are not blank, starting after the leading slash. For "/a/b" it takes
  // "a" from position 1 and "b" from position 3, then stops at 5, past the size of 4. Capping
  // slash at the size ends the last element and moves pos beyond the end, which finishes the loop.
  static size_t CountNamed(const std::string& cleaned) {
    size_t n = 0;
    size_t pos = 1;
    while (pos <= cleaned.size()) {
      size_t slash = std::min(cleaned.find('/', pos), cleaned.size());
      if (!IsBlank(std::string_view(cleaned).substr(pos, slash - pos))) ++n;
      pos = slash + 1;
    }
    return n;
  }

  static bool IsBlank(std::string_view s) {
    // An empty text counts as blank, since all_of is true for an empty range. The unsigned char
    // parameter is required: isspace is undefined for negative values, which bytes of UTF-8 names
    // can have where char is signed.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  }

  // The classic search API; nullopt when the NAS lacks it (the start
  // answered 404).
  asio::awaitable<std::optional<SearchResponse>> ClassicSearch(mcperror::ContextPtr ctx, NasRequest r,
                                                               SearchRequest req) {
    encoding::KeyValues query = {{"func", "search_ext"}, {"v", "2"}};
    encoding::KeyValues form = {
        {"access", "w"},       {"auto_lang", "ENG"},    {"date", ""},         {"dateField", "0"},
        {"dateType", "0"},     {"dir", "DESC"},         {"extensionName", ""}, {"fileSize", "0"},
        {"fileSizeType", "0"}, {"folderCount", "1"},    {"folders", req.Path}, {"hidden_file", "0"},
        {"is_iso", "1"},       {"keyword", req.Name},   {"limit", "50"},      {"list_mode", "all"},
        {"noSupportACL", "false"}, {"no_check_h265", "1"}, {"owner", "0"},    {"ownerType", "0"},
        {"path", req.Path},    {"recycle", "0"},        {"searchType", "0"},  {"sort", "mt"},
        {"start", "0"},        {"v", "1"}};
    NasReply reply = co_await r.PostForm(kUtilPath, form, query);
    // Tested before ReadReply, which would report a 404 as an ordinary status failure and so raise
    // an error instead of letting Search fall back.
    if (reply.kind == NasReply::kStatus && reply.not_found()) co_return std::nullopt;
    Read<internal::StatusReply> start = ReadReply<internal::StatusReply>(reply, internal::DecodeStatus);
    switch (start.kind) {
      case Read<internal::StatusReply>::kOk:
        break;
      case Read<internal::StatusReply>::kNoReply:
        throw ErrCommunication(ctx, reply.error);
      case Read<internal::StatusReply>::kStatus:
        Log().Errorf("Failed to start search: {}", ReplyTextForLog(reply.body, r));
        throw ErrInvalidResponse(ctx, start.error);
      case Read<internal::StatusReply>::kUndecodable:
        Log().Errorf("Failed to parse search start response: {}", ReplyTextForLog(reply.body, r));
        throw ErrInvalidResponse(ctx, start.error);
    }
    if (start.value.Status != 1) {
      Log().Errorf("Search start failed with status {}", start.value.Status);
      throw ErrInvalidResponse(ctx, fmt::format("Search start failed with status {}", start.value.Status));
    }

    // From here on the NAS holds a search for us: it is stopped on every
    // way out, whatever becomes of the results.
    const int64_t pid = start.value.Pid;
    SearchResponse result;
    // A coroutine may not await inside a catch handler, so the exception is parked here, the stop
    // is started and awaited in normal code, and the exception is raised again afterwards.
    std::exception_ptr failure;
    try {
      result = co_await ClassicResults(ctx, r, pid);
    } catch (...) {
      failure = std::current_exception();
    }
    std::shared_ptr<StopDone> stopped = StartStop(r, pid, options_.stop_timeout);
    try {
      co_await stopped->async_receive(asio::use_awaitable);
    } catch (...) {
      // Only the wait was cancelled; the stop goes on.
      if (!failure) failure = std::current_exception();
    }
    // The first failure wins: an error from fetching the results is not replaced by a cancelled
    // wait. If only the wait was cancelled, that is raised and the fetched results are dropped.
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

  asio::awaitable<SearchResponse> ClassicResults(mcperror::ContextPtr ctx, NasRequest r, int64_t pid) {
    encoding::KeyValues query = {{"func", "get_search_result"}};
    encoding::KeyValues form = {
        {"dir", "DESC"}, {"limit", "100"}, {"pid", std::to_string(pid)}, {"sort", "mt"}, {"start", "0"}};
    NasReply reply = co_await r.PostForm(kUtilPath, form, query);
    co_return Answered(ctx, reply, r, "Failed to get search results: {}", "Failed to parse search results: {}");
  }

  // The second file-manager API: a result cache, then one page of it.
  asio::awaitable<SearchResponse> Search6(mcperror::ContextPtr ctx, NasRequest r, SearchRequest req) {
    encoding::KeyValues query = {{"func", "get_file_scroll"}, {"list_mode", "create_cache"}};
    encoding::KeyValues form = {{"index", "1"},        {"name", req.Name},    {"page", "1"},       {"path", req.Path},
                                {"reach_time", "270"}, {"recursive", "1"},    {"sort", "date:desc"}};
    NasReply reply = co_await r.PostForm(kArkive6Path, form, query);
    // Search6 runs only after the classic API has answered 404, so a 404 here means that neither
    // API is present, which has an error of its own.
    if (reply.kind == NasReply::kStatus && reply.not_found()) {
      mcpmodels::Raise(mcperror::ErrUnsupportedArkiveAPI);
    }
    using StartRead = Read<internal::Search6StartResponse>;
    StartRead cache = ReadReply<internal::Search6StartResponse>(reply, internal::DecodeSearch6Start);
    switch (cache.kind) {
      case StartRead::kOk:
        break;
      case StartRead::kNoReply:
        throw ErrCommunication(ctx, reply.error);
      case StartRead::kStatus:
        Log().Errorf("Failed to create search cache: {}", ReplyTextForLog(reply.body, r));
        throw ErrInvalidResponse(ctx, cache.error);
      case StartRead::kUndecodable:
        Log().Errorf("Failed to parse search start response: {}", ReplyTextForLog(reply.body, r));
        throw ErrInvalidResponse(ctx, cache.error);
    }
    // The error code must be looked at before the total: a failed reply may leave Total at its
    // default of 0 and would then pass for a search without matches.
    if (cache.value.ErrorCode != 0) {
      throw ErrInvalidResponse(ctx, "search failed: %d: %s", cache.value.ErrorCode,
                               ReplyTextForLog(cache.value.ErrorMessage, r));
    }
    if (cache.value.Total == 0) co_return SearchResponse{};

    // Reads from the cache just created, which the uuid identifies, while path, name, sort and
    // recursion repeat the values of the creation. With start 0 and limit 100, at most the first
    // hundred matches are requested.
    encoding::KeyValues fetch = {{"func", "get_file_scroll"}, {"list_mode", "fetch_cache"}, {"start", "0"},
                                 {"limit", "100"},            {"index", "1"},               {"path", req.Path},
                                 {"uuid", cache.value.UUID},  {"page", "1"},                {"sort", "date:desc"},
                                 {"recursive", "1"},          {"name", req.Name}};
    NasReply page = co_await r.Get(kArkive6Path, fetch);
    co_return Answered(ctx, page, r, "Failed to fetch search results: {}", "Failed to parse search fetch response: {}");
  }

  // A search reply: its entries, or the raised failure with the reply
  // logged by `status_log` or `parse_log`.
  static SearchResponse Answered(const mcperror::ContextPtr& ctx, const NasReply& reply, const NasRequest& r,
                                 fmt::format_string<std::string> status_log,
                                 fmt::format_string<std::string> parse_log) {
    // The two log texts are fmt format strings for one std::string argument and are checked at
    // compile time, so callers must pass literals whose placeholder accepts a string.
    Read<SearchResponse> read = ReadReply<SearchResponse>(reply, internal::DecodeSearch);
    switch (read.kind) {
      case Read<SearchResponse>::kOk:
        return std::move(read.value);
      case Read<SearchResponse>::kNoReply:
        throw ErrCommunication(ctx, reply.error);
      case Read<SearchResponse>::kStatus:
        Log().Errorf(status_log, ReplyTextForLog(reply.body, r));
        break;
      case Read<SearchResponse>::kUndecodable:
        Log().Errorf(parse_log, ReplyTextForLog(reply.body, r));
        break;
    }
    throw ErrInvalidResponse(ctx, read.error);
  }

  // The request object of the tools' operations; without one it raises a
  // plain failure, which a tool call answers with the generic text. Every
  // reply of the file manager is JSON, whatever its content type says.
  asio::awaitable<NasRequest> Request(const mcperror::ContextPtr& ctx) {
    NasRequest r = co_await mcpmodels::RequestOrFailure(provider_, ctx);
    r.ReadJson();
    co_return r;
  }

  // The request object of the operations that return plain errors.
  asio::awaitable<errors::ErrorPtr> PlainRequest(mcperror::ContextPtr ctx, std::optional<NasRequest>& out) {
    out = co_await mcpmodels::SessionFor(provider_, ctx);
    if (out) out->ReadJson();
    // On success out is engaged and the error is null; otherwise the reverse. Callers must
    // therefore test the error before dereferencing the optional.
    co_return out ? nullptr : mcpmodels::NoSessionError();
  }

  // The plain error of a read: the client's or decoder's own, or
  // "failed to <what>: <body>" for an error status.
  template <typename T>
  static errors::ErrorPtr PlainError(const Read<T>& read, const char* what, const NasReply& reply,
                                     const NasRequest& r) {
    switch (read.kind) {
      case Read<T>::kOk:
        return nullptr;
      case Read<T>::kStatus:
        return errors::New(fmt::format("failed to {}: {}", what, ReplyTextForLog(reply.body, r)));
      case Read<T>::kNoReply:
        // Passes on the client's own error object instead of building a new one from its text, so
        // whatever else it carries is kept.
        return reply.error;
      case Read<T>::kUndecodable:
        break;
    }
    return errors::New(read.error);
  }

  asio::awaitable<Result<Task>> Transfer(mcperror::ContextPtr ctx, std::string func, std::string src,
                                         std::string dst, std::vector<std::string> names, std::string mode) {
    // For example, "skip" is sent as 1. A word outside the three known ones goes out as an empty
    // mode, with no error raised here.
    std::string code = mode == "rename" ? "2" : mode == "skip" ? "1" : mode == "overwrite" ? "0" : "";
    encoding::KeyValues form = {{"dest_path", dst},   {"func", func},      {"mode", code},
                                {"source_path", src}, {"source_total", std::to_string(names.size())}};
    if (func == "copy") form.emplace_back("dup", "Copy");
    for (const std::string& n : names) form.emplace_back("source_file", n);
    co_return co_await StartTask(ctx, func, form);
  }

  // Starts a copy, move or delete (`what` names it in the errors) and
  // finds its task.
  asio::awaitable<Result<Task>> StartTask(mcperror::ContextPtr ctx, std::string what, encoding::KeyValues form) {
    std::optional<NasRequest> r;
    errors::ErrorPtr err = co_await PlainRequest(ctx, r);
    if (err) co_return Result<Task>{{}, err};
    NasReply reply = co_await r->PostForm(kUtilPath, form);
    Read<internal::StatusReply> read = ReadReply<internal::StatusReply>(reply, internal::DecodeStatus);
    err = PlainError(read, (what + " files").c_str(), reply, *r);
    if (err) co_return Result<Task>{{}, err};
    if (read.value.Status != 1) {
      co_return Result<Task>{{}, errors::New(fmt::format("failed to {} files: status {}", what, read.value.Status))};
    }
    // By now the NAS has accepted the operation with status 1. An error from the lookup therefore
    // concerns finding the task and does not mean that nothing was started.
    co_return co_await FindTaskByPid(ctx, read.value.Pid);
  }

  asio::awaitable<Result<Task>> FindTaskByPid(mcperror::ContextPtr ctx, int64_t pid) {
    // Fetches the whole task list through a new request and searches it in order; the first entry
    // with the pid is returned. If the list could not be read, its error is passed on unchanged.
    Result<std::vector<Task>> tasks = co_await ListTasks(ctx);
    if (tasks.second) co_return Result<Task>{{}, tasks.second};
    for (const Task& t : tasks.first) {
      if (t.Pid == pid) co_return Result<Task>{t, nullptr};
    }
    co_return Result<Task>{{}, errors::New(fmt::format("task with pid {} not found", pid))};
  }

  std::shared_ptr<nasservice::NasRequestProvider> provider_;
  Options options_;
};

}  // namespace

std::shared_ptr<ArkiveManager> NewArkiveManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                Options options) {
  return std::make_shared<arkiveManager>(std::move(provider), std::move(options));
}

}  // namespace arkive
