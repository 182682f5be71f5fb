/*
 * Offers file search through the NAS's Scoutra application as the MCP tool advanced_search. The
 * command turns tool arguments into a ScoutraRequest and hands it to the manager's Search, which
 * first confirms that the application is usable, then validates the request, builds one query
 * string with QueryText and sends it. The reply goes through DecodeResponse into a
 * ScoutraResponse, which ToJSON writes out as the tool's answer. Problems leave Search as
 * exceptions, with details of bad replies kept in the log.
 */
#include "service/zuveve/endpoints/mcp/scoutra/scoutra.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/toolargs.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/jsonfields.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/nasrequest.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace scoutra {

namespace {

using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::JAnyBool;
using mcpmodels::JBool;
using mcpmodels::JInt;
using mcpmodels::JObject;
using mcpmodels::JStr;
using mcpmodels::WrongKind;
using nasservice::NasReply;
using nlohmann::ordered_json;

constexpr const char* kSearchPath = "/scoutra/latest/api/search";

// The tool's schema offers these names and Search accepts no others, so a name added here reaches
// both. The match is exact: "PDF" passes, "pdf" is refused.
constexpr std::array<const char*, 10> kCategories = {
    "Images", "Videos", "Music", "Documents", "PDF", "Email", "Microsoft Office Documents", "Word", "Excel",
    "PowerPoint"};
// Runs parallel to kCategories: entry i describes category i, so both arrays must change together
// and keep the same order.
constexpr std::array<const char*, 10> kCategoryDescriptions = {
    "Images (JPG, PNG, GIF, etc.)",
    "Videos (MP4, MOV, AVI, etc.)",
    "Music (MP3, WAV, FLAC, etc.)",
    "Documents (All types)",
    "PDF (Portable Document Format)",
    "Email files",
    "Microsoft Office Documents (Word, Excel, PowerPoint)",
    "Word (Microsoft Word documents)",
    "Excel (Microsoft Excel spreadsheets)",
    "PowerPoint (Microsoft PowerPoint presentations)"};

// The caller gets this fixed text when the NAS answers with an error status; the reply itself goes
// only to the log.
constexpr const char* kSearchFailed =
    "Failed to search files using Scoutra. Please check that Scoutra is properly installed and enabled in Stallrow, "
    "and that you have permission to use Scoutra";
constexpr const char* kParseFailed =
    "Failed to parse Scoutra response. Please check that Scoutra is properly installed and enabled in Stallrow, and "
    "that you have permission to use Scoutra";

// Built on first use, which C++ makes thread-safe for a local static, and so independent of the
// order in which other globals are set up.
const tlog::Entry& Log() {
  static const tlog::Entry entry = tlog::With("module", "zuveve");
  return entry;
}

// A value inside double quotes, which it cannot end early.
std::string Quoted(std::string_view v) {
  // Both the quote and the backslash need escaping: a bare trailing backslash would otherwise
  // escape the closing quote. For example, a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The cast is needed because isspace is undefined for negative values, which bytes of UTF-8 text
// can be where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// An empty string counts as blank too, since all_of is true for an empty range.
bool IsBlank(std::string_view s) { return std::all_of(s.begin(), s.end(), IsSpace); }

// A word that reads as one word of the query language as it stands.
bool IsPlainWord(std::string_view w) {
  // A leading minus would exclude the word and a bare OR would join its neighbours, so both need
  // quotes to be searched for literally.
  if (w.empty() || w[0] == '-' || w == "OR") return false;
  // Whitespace would split the word, parentheses would open or close a group, and a colon would
  // read as a field prefix such as name: in QueryText.
  return std::none_of(w.begin(), w.end(), [](char c) { return IsSpace(c) || std::string_view("()\"\\:").find(c) != std::string_view::npos; });
}

// Leaves report as it is, but turns -draft into "-draft" in quotes, so that the minus belongs to
// the text.
std::string Word(std::string_view w) { return IsPlainWord(w) ? std::string(w) : Quoted(w); }

// Keeps a missing or null list (nullopt) apart from an empty one, so that TextsJSON can write null
// for the first and [] for the second. A null element becomes an empty string, which keeps the
// other elements at their positions.
std::optional<std::vector<std::string>> Texts(const nlohmann::json& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) WrongKind(key, *it, "array");
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_null() && !e.is_string()) WrongKind(key, e, "string");
    out.push_back(e.is_null() ? "" : e.get<std::string>());
  }
  return out;
}

ordered_json TextsJSON(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return ordered_json(*v);
}

}  // namespace

// Collects one clause for each criterion in use and joins them with spaces; alternatives within a
// criterion are joined with OR inside parentheses. Category PDF, size above 10 MB, any of "tax"
// and "2024 plan", and none of "draft" give: (category:"PDF") size:">10MB" (tax OR "2024 plan")
// (-draft). With no criterion the result is empty, which Search refuses.
std::string QueryText(const ScoutraQuery& q) {
  std::vector<std::string> clauses;
  auto group = [](const std::vector<std::string>& parts) {
    std::string out = "(";
    for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " OR " : "") + parts[i];
    return out + ")";
  };
  if (!q.Categories.empty()) {
    std::vector<std::string> parts;
    for (const auto& c : q.Categories) parts.push_back("category:" + Quoted(c));
    clauses.push_back(group(parts));
  }
  // A negative size, such as the default -1, means no size limit. Zero is a real limit and gives
  // size:">0MB".
  if (q.SizeGreaterThan >= 0) clauses.push_back("size:" + Quoted(">" + std::to_string(q.SizeGreaterThan) + q.SizeUnit));
  std::vector<std::string> paths;
  for (std::string_view p : q.Paths) {
    // One leading slash is dropped, so /Public/docs is searched as path:"Public/docs". A path of
    // just "/" becomes empty and is skipped, as is an empty one.
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    if (!p.empty()) paths.push_back("path:" + Quoted(p));
  }
  // Tests the filtered list and not q.Paths: with only "/" given, an empty group "()" would
  // otherwise end up in the query.
  if (!paths.empty()) clauses.push_back(group(paths));
  if (!q.FileName.empty()) clauses.push_back("name:" + Quoted(q.FileName));
  if (!q.ExactPhrase.empty()) clauses.push_back(Quoted(q.ExactPhrase));
  if (!q.AnyWords.empty()) {
    std::vector<std::string> words;
    for (const auto& w : q.AnyWords) words.push_back(Word(w));
    clauses.push_back(group(words));
  }
  // Each excluded word gets its own group, so that a file with any one of them is ruled out.
  for (const auto& w : q.NoneWords) clauses.push_back("(-" + Word(w) + ")");
  // Goes in as typed and without quotes, which would turn several words into one exact phrase.
  if (!q.AllWords.empty()) clauses.push_back(q.AllWords);
  std::string out;
  for (size_t i = 0; i < clauses.size(); ++i) out += (i > 0 ? " " : "") + clauses[i];
  return out;
}

// Reads the application's reply field by field. A value of the wrong kind is a decoding failure,
// which Search catches and reports, while null is tolerated for the whole reply, the list and
// single items.
ScoutraResponse DecodeResponse(const nlohmann::json& j) {
  mcpmodels::RequireObject(j);
  ScoutraResponse r;
  if (j.is_null()) return r;
  r.Timestamp = JStr(j, "timestamp");
  r.Total = JInt(j, "total");
  auto items = j.find("items");
  // Leaves Items unset, which ToJSON writes as null.
  if (items == j.end() || items->is_null()) return r;
  if (!items->is_array()) WrongKind("items", *items, "array");
  // Set before the loop, so that an empty array stays an empty list and is not mistaken for a
  // missing one.
  r.Items.emplace();
  for (const auto& e : *items) {
    if (!e.is_null() && !e.is_object()) WrongKind("items", e, "object");
    ScoutraItem i;
    // A null element still adds an item with default fields, so the list keeps its length and
    // order.
    if (!e.is_null()) {
      i.Owner = JStr(e, "owner");
      i.Extension = JStr(e, "extension");
      i.Hidden = JAnyBool(e, "hidden");
      i.Created = JStr(e, "created");
      i.Language = Texts(e, "language");
      i.Source = JStr(e, "source");
      i.Privilege = JStr(e, "privilege");
      i.Type = JStr(e, "type");
      i.Path = JStr(e, "path");
      i.Size = JInt(e, "size");
      i.Name = JStr(e, "name");
      i.Modified = JStr(e, "modified");
      i.Category = Texts(e, "category");
      i.Group = JStr(e, "group");
      i.Title = JStr(e, "title");
      // The nested highlight object is flattened to its one text here, and ToJSON nests it again
      // under the same names.
      i.HighlightContent = JStr(JObject(e, "highlight"), "content");
      i.CloudFile = JBool(e, "cloud_file");
    }
    r.Items->push_back(std::move(i));
  }
  return r;
}

// Writes the response under the same field names that DecodeResponse reads. The ordered type keeps
// insertion order, so the order of the assignments is the order of the fields in the tool's
// answer.
ordered_json ToJSON(const ScoutraResponse& r) {
  ordered_json items = nullptr;
  if (r.Items) {
    items = ordered_json::array();
    for (const ScoutraItem& i : *r.Items) {
      ordered_json j;
      j["owner"] = i.Owner;
      j["extension"] = i.Extension;
      j["hidden"] = i.Hidden.Value();
      j["created"] = i.Created;
      j["language"] = TextsJSON(i.Language);
      j["source"] = i.Source;
      j["privilege"] = i.Privilege;
      j["type"] = i.Type;
      j["path"] = i.Path;
      j["size"] = i.Size;
      j["name"] = i.Name;
      j["modified"] = i.Modified;
      j["category"] = TextsJSON(i.Category);
      j["group"] = i.Group;
      j["title"] = i.Title;
      j["highlight"] = ordered_json{{"content", i.HighlightContent}};
      j["cloud_file"] = i.CloudFile;
      items.push_back(std::move(j));
    }
  }
  ordered_json j;
  j["timestamp"] = r.Timestamp;
  j["total"] = r.Total;
  j["items"] = std::move(items);
  return j;
}

namespace {

using zuvevemodels::RunResult;
using zuvevemodels::ToolOption;
using zuvevemodels::WithDescription;
using zuvevemodels::WithProperty;

// The MCP face of the search: it describes the arguments, reads them and leaves all checks on
// their values to the manager. It shares ownership of the manager, which therefore lives as long
// as the command does; the manager keeps no pointer back, so the two form no cycle.
class advancedSearchCommand final : public zuvevemodels::Command {
 public:
  explicit advancedSearchCommand(std::shared_ptr<ScoutraManager> m) : m_(std::move(m)) {}
  std::string Name() const override { return "advanced_search"; }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"scoutra"}; }
  bool RequireAdmin() const override { return false; }
  // The schema shown to clients. The defaults here only inform the client; Run applies its own for
  // absent arguments, so the two places must be changed together. The upper bound of limit is not
  // declared here and is enforced in Search.
  std::vector<ToolOption> Options() const override {
    auto text = [](const char* description) {
      return mcp::Json{{"type", "string"}, {"description", description}, {"default", ""}};
    };
    auto words = [](const char* description, const char* item) {
      return mcp::Json{{"type", "array"},
                       {"description", description},
                       {"items", {{"type", "string"}, {"description", item}}}};
    };
    return {
        WithDescription("Advanced search for files and documents across the NAS (Scoutra API)"),
        WithProperty("all_words", text("Search for all of these words")),
        WithProperty("exact_phrase", text("Search for this exact phrase")),
        WithProperty("any_words", words("Search for any of these words", "Word to search for")),
        WithProperty("none_words", words("Exclude files containing these words", "Word to exclude")),
        WithProperty("file_name", text("Search for files with this name. The file name should not include the "
                                       "extension; file types must be specified using the categories parameter")),
        WithProperty("categories", {{"type", "array"},
                                    {"description", "Search within these categories"},
                                    {"items",
                                     {{"type", "string"},
                                      {"description", "File category (e.g., Images, Videos, Documents)"},
                                      {"enum", kCategories},
                                      {"enumDescriptions", kCategoryDescriptions}}}}),
        WithProperty("paths", words("Search within these paths (e.g., Public/folder1), leave blank to search all "
                                    "paths",
                                    "Path to search within")),
        WithProperty("size_greater_than",
                     {{"type", "number"}, {"description", "Search for files larger than this size"}, {"default", -1}}),
        WithProperty("size_unit", {{"type", "string"},
                                   {"description", "Unit for file size"},
                                   {"enum", {"KB", "MB", "GB"}},
                                   {"default", "MB"}}),
        WithProperty("offset",
                     {{"type", "number"}, {"description", "Start index for pagination"}, {"default", 0}}),
        WithProperty("limit",
                     {{"type", "number"}, {"description", "Maximum number of items to return"}, {"default", 50}}),
        WithProperty("sort_by", {{"type", "string"},
                                 {"description", "Sort field"},
                                 {"enum", {"relevance", "modified", "size", "name"}},
                                 {"default", "relevance"}}),
        WithProperty("sort_dir", {{"type", "string"},
                                  {"description", "Sort direction"},
                                  {"enum", {"asc", "desc"}},
                                  {"default", "asc"}}),
    };
  }

  // Copies every argument into the request before the first co_await, then waits for the search
  // and converts what it finds. Errors thrown by Search pass through to the caller of the command.
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    using mcpmodels::StringsArg;
    using mcpmodels::TextArg;
    using mcpmodels::WholeArg;
    const auto& a = req.arguments;
    ScoutraRequest r;
    r.Query.AllWords = TextArg(a, "all_words").value_or("");
    r.Query.ExactPhrase = TextArg(a, "exact_phrase").value_or("");
    r.Query.FileName = TextArg(a, "file_name").value_or("");
    r.Query.SizeUnit = TextArg(a, "size_unit").value_or("MB");
    // The fallback -1 makes QueryText leave out the size clause, so size_unit alone adds nothing
    // to the query.
    r.Query.SizeGreaterThan = WholeArg(a, "size_greater_than").value_or(-1);
    r.Query.AnyWords = StringsArg(a, "any_words").value_or(std::vector<std::string>{});
    r.Query.NoneWords = StringsArg(a, "none_words").value_or(std::vector<std::string>{});
    r.Query.Categories = StringsArg(a, "categories").value_or(std::vector<std::string>{});
    r.Query.Paths = StringsArg(a, "paths").value_or(std::vector<std::string>{});
    r.Offset = WholeArg(a, "offset").value_or(0);
    r.Limit = WholeArg(a, "limit").value_or(50);
    r.SortBy = TextArg(a, "sort_by").value_or("relevance");
    r.SortDir = TextArg(a, "sort_dir").value_or("asc");
    ScoutraResponse found = co_await m_->Search(ctx, r);
    co_return zuvevemodels::JSONAnswer(ToJSON(found));
  }

 private:
  std::shared_ptr<ScoutraManager> m_;
};

// Must be owned by a shared_ptr before Register is called, because shared_from_this throws
// otherwise; NewScoutraManager creates it that way.
class scoutraManager final : public ScoutraManager, public std::enable_shared_from_this<scoutraManager> {
 public:
  scoutraManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                 std::shared_ptr<nasstatus::NasStatusManager> apps, Options options)
      : provider_(std::move(provider)), apps_(std::move(apps)), options_(std::move(options)) {}

  std::string GetName() const override { return "McpProviderScoutraManager"; }

  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    add(std::make_shared<advancedSearchCommand>(shared_from_this()));
    return nullptr;
  }

  // The context and request are taken by value, so the coroutine holds its own copies while it is
  // suspended and can fill in defaults. Nothing is sent to the search path until the status check
  // and all validations have passed.
  boost::asio::awaitable<ScoutraResponse> Search(mcperror::ContextPtr ctx, ScoutraRequest req) override {
    // A NAS without the application answers this whatever the arguments.
    co_await CheckScoutraStatus(ctx);

    // Limits from 1 to 500 pass, both ends included.
    if (req.Limit < 1) throw ErrBadRequest(ctx, "limit must be greater than 0");
    if (req.Limit > 500) throw ErrBadRequest(ctx, "limit cannot exceed 500");
    if (req.Offset < 0) throw ErrBadRequest(ctx, "offset must be non-negative");
    const std::string& unit = req.Query.SizeUnit;
    // An empty unit is allowed and leaves the bare number in the query: a size of 10 gives
    // size:">10".
    if (unit != "" && unit != "KB" && unit != "MB" && unit != "GB") {
      throw ErrBadRequest(ctx, "size_unit must be one of: KB, MB, GB");
    }
    for (const std::string& c : req.Query.Categories) {
      if (std::find(kCategories.begin(), kCategories.end(), c) == kCategories.end()) {
        throw ErrBadRequest(ctx, "invalid category: %s", c);
      }
    }
    // An empty sort value stands for the default and has to be replaced before the checks below,
    // which would refuse it.
    if (req.SortBy.empty()) req.SortBy = "relevance";
    if (req.SortDir.empty()) req.SortDir = "asc";
    if (req.SortBy != "relevance" && req.SortBy != "modified" && req.SortBy != "size" && req.SortBy != "name") {
      throw ErrBadRequest(ctx, "invalid sort_by value: %s", req.SortBy);
    }
    if (req.SortDir != "asc" && req.SortDir != "desc") throw ErrBadRequest(ctx, "invalid sort_dir value: %s", req.SortDir);
    // A blank word would leave an empty group or a lone minus behind.
    if (std::any_of(req.Query.AnyWords.begin(), req.Query.AnyWords.end(), IsBlank)) {
      throw ErrBadRequest(ctx, "any_words must not contain empty words");
    }
    if (std::any_of(req.Query.NoneWords.begin(), req.Query.NoneWords.end(), IsBlank)) {
      throw ErrBadRequest(ctx, "none_words must not contain empty words");
    }
    std::string q = QueryText(req.Query);
    // Catches a request with no criteria, but also all_words made only of spaces or paths holding
    // just "/", which is why the finished query is tested and not the single fields.
    if (IsBlank(q)) {
      throw ErrBadRequest(ctx, "search query cannot be empty, please provide at least one search parameter");
    }

    // Without a request object nothing is sent, and the call fails with no
    // MCP error (the NAS was never asked).
    nasservice::NasRequest r = co_await mcpmodels::RequestOrFailure(provider_, ctx);
    r.ReadJson();  // the application's reply is JSON whatever its content type says
    // A clock given in the options replaces the system's, which makes the ts value sent below
    // predictable.
    auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
    auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The highlight parameter asks for content, the same key that DecodeResponse reads from each
    // item's highlight object. Numbers are sent as text, and the sort values have been checked
    // above against their fixed lists.
    encoding::KeyValues query = {{"highlight", "content"},
                                 {"highlight_limit", "100"},
                                 {"advanced_mode", "0"},
                                 {"app_id", "scoutra-bundlo-ui"},
                                 {"q", q},
                                 {"offset", std::to_string(req.Offset)},
                                 {"limit", std::to_string(req.Limit)},
                                 {"sort_by", req.SortBy},
                                 {"sort_dir", req.SortDir},
                                 {"ts", std::to_string(ts)}};
    NasReply reply = co_await r.Get(kSearchPath, query);
    // Transport errors and timeouts are reported as communication errors, and an error status as a
    // failed search. A body that could not be decoded goes on with the good replies, so that the
    // parse failure is handled in one place below.
    switch (reply.kind) {
      case NasReply::kTransport:
      case NasReply::kTimeout:
        throw ErrCommunication(ctx, reply.error);
      case NasReply::kStatus:
        Log().Errorf("Failed to search files: {}", mcpmodels::ReplyTextForLog(reply.body, r));
        throw ErrBadRequest(ctx, kSearchFailed);
      case NasReply::kDecode:
      case NasReply::kOk:
        break;
    }
    // Two kinds of failure meet in this string: a body that is not readable as JSON, and JSON
    // whose fields have the wrong kind. The second is found only by DecodeResponse, which runs
    // when the first has not occurred.
    std::string failure = reply.kind == NasReply::kDecode ? reply.error->Message() : "";
    ScoutraResponse out;
    if (failure.empty()) {
      try {
        out = DecodeResponse(reply.data);
      } catch (const mcpmodels::DecodeFailure& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      // The cause and the reply text are logged, while the caller receives only the general advice
      // in kParseFailed.
      Log().With("error", failure).Errorf("Failed to parse search response: {}",
                                          mcpmodels::ReplyTextForLog(reply.body, r));
      throw ErrBadRequest(ctx, kParseFailed);
    }
    co_return out;
  }

 private:
  // The application must be listed, installed, enabled, allowed to the
  // user and supported.
  boost::asio::awaitable<void> CheckScoutraStatus(mcperror::ContextPtr ctx) {
    // Returns normally only if every condition holds and throws a bad-request error otherwise. The
    // order of the checks picks the message: an application neither installed nor enabled is
    // reported as not installed, the step the user has to take first.
    nasstatus::AvailableAppsResponse apps;
    bool listed = true;
    try {
      apps = co_await apps_->ListAvailableApps(ctx);
    } catch (const mcperror::McpError&) {
      listed = false;
    }
    if (!listed) {
      throw ErrBadRequest(ctx,
                          "Unable to check Scoutra status. Please ensure you have proper permissions to access system "
                          "information");
    }
    // The list is searched by exact ID, so an entry written in another case would count as not
    // found.
    auto it = std::find_if(apps.Services.begin(), apps.Services.end(),
                           [](const nasstatus::AppService& s) { return s.ID == "Scoutra"; });
    if (it == apps.Services.end()) {
      throw ErrBadRequest(ctx,
                          "Scoutra service not found in available apps. Please ensure Scoutra is supported on this "
                          "NAS model");
    }
    if (!it->Installed.Value()) {
      throw ErrBadRequest(ctx, "Scoutra is not installed. Please install Scoutra from Stallrow to use search functionality");
    }
    if (!it->Enabled.Value()) {
      throw ErrBadRequest(ctx,
                          "Scoutra is installed but not enabled. Please enable Scoutra in Stallrow to use search "
                          "functionality");
    }
    if (!it->Allowed.Value()) {
      throw ErrBadRequest(ctx,
                          "You do not have permission to use Scoutra. Please contact your administrator to grant "
                          "Scoutra access permissions");
    }
    if (!it->Supported.Value()) {
      throw ErrBadRequest(ctx, "Scoutra is not supported on this NAS model or firmware version");
    }
  }

  std::shared_ptr<nasservice::NasRequestProvider> provider_;
  std::shared_ptr<nasstatus::NasStatusManager> apps_;
  Options options_;
};

}  // namespace

// The way to obtain a manager: make_shared gives it the shared owner that Register depends on. The
// provider and the status manager are shared with it and stay alive as long as it does.
std::shared_ptr<ScoutraManager> NewScoutraManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                  std::shared_ptr<nasstatus::NasStatusManager> apps, Options options) {
  return std::make_shared<scoutraManager>(std::move(provider), std::move(apps), std::move(options));
}

}  // namespace scoutra
