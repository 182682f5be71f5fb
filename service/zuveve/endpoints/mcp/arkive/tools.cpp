// The three file-manager tools.
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/arkive/internal.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/toolargs.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"

namespace arkive::internal {

namespace {

using mcpmodels::ErrBadRequest;
using mcpmodels::TextArg;
using mcpmodels::WholeArg;
using zuvevemodels::JSONAnswer;
using zuvevemodels::TextAnswer;
using zuvevemodels::RunResult;
using zuvevemodels::ToolOption;
using zuvevemodels::WithDescription;
using zuvevemodels::WithProperty;


// Holds what the file tools share: the manager, the time writer and the default rights, which are
// the "files" permission without an administrator. The shared pointer keeps the manager alive as
// long as a command exists. A tool that needs more rights overrides Permissions.
class fileCommand : public zuvevemodels::Command {
 public:
  fileCommand(std::shared_ptr<ArkiveManager> m, TimeText t) : m_(std::move(m)), t_(std::move(t)) {}
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"files"}; }
  bool RequireAdmin() const override { return false; }

 protected:
  std::shared_ptr<ArkiveManager> m_;
  TimeText t_;
};

class listFilesCommand final : public fileCommand {
 public:
  using fileCommand::fileCommand;
  std::string Name() const override { return "list_files"; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("List files and folders in a directory. When the path is set to /, it refers to the root "
                        "level where shared folders are located. Each first-level directory under / represents a "
                        "shared folder."),
        WithProperty("path", {{"type", "string"}, {"description", "Directory path to list. Path should start with /"}},
                     true),
        WithProperty("limit",
                     {{"type", "number"}, {"description", "Maximum number of items to return"}, {"default", 50}}),
        WithProperty("offset", {{"type", "number"},
                                {"description", "Offset of items to return, starting from 0"},
                                {"default", 0}}),
    };
  }
  // Serves two listings: "/" goes to the root listing, other paths to a directory listing. Both
  // parameters are references, so the caller has to keep them alive until the coroutine has
  // finished.
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const auto& a = req.arguments;
    // A missing path becomes an empty text, which the check below refuses. The fallbacks 0 and 50
    // repeat the defaults announced in Options and have to change together with them.
    std::string path = TextArg(a, "path").value_or("");
    int64_t offset = WholeArg(a, "offset").value_or(0);
    int64_t limit = WholeArg(a, "limit").value_or(50);
    // An offset of 0 is valid, a limit of 0 is not. This runs before the path is looked at, so a
    // bad limit is refused for "/" too, where it would not be used.
    if (offset < 0 || limit <= 0) {
      throw ErrBadRequest(ctx, "offset and limit must be non-negative and limit must be greater than 0");
    }
    if (path.empty() || path[0] != '/') throw ErrBadRequest(ctx, "path must start with /");
    // Compares the text as given: "//" does not match and goes on to ListFiles.
    if (path == "/") {
      // Every share: the root listing is not paged.
      ListRootResponse root = co_await m_->ListRoot(ctx);
      co_return JSONAnswer(ToJSON(root));
    }
    // Filled by position, with offset before limit. Both are int64_t, so swapping them would still
    // compile.
    ListFilesRequest list{offset, limit, path};
    ListFilesResponse files = co_await m_->ListFiles(ctx, list);
    // Measured here because the lambda below moves the records out of files. A reply without a
    // list counts as small.
    const bool large = files.Datas && files.Datas->size() >= zuvevemodels::kLargeAnswerItems;
    // Captures files by reference, which holds because the coroutine's frame stays in place while
    // the co_await below is pending. It moves the records away, so it can be run once only.
    auto answer = [&files, this] {
      nlohmann::ordered_json out;
      {
        // The records are in the tree once it is built: freed before its
        // text is written.
        ListFilesResponse r = std::move(files);
        out = ToJSON(r, t_);
      }
      return JSONAnswer(out);
    };
    co_return co_await rt::OnWorkerWhen(large, answer);
  }
};

class searchFilesCommand final : public fileCommand {
 public:
  using fileCommand::fileCommand;
  std::string Name() const override { return "search_files"; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Search for files and folders matching specified criteria (Arkive API)"),
        WithProperty("path",
                     {{"type", "string"},
                      {"description", "Directory path to search in. Path should start with /"},
                      {"default", "/Public"}},
                     true),
        WithProperty("name",
                     {{"type", "string"},
                      {"description",
                       "File or folder name to search for. Wildcard characters such as * and ? are not supported."}},
                     true),
    };
  }
  // Both arguments are checked before the manager is called: the path has to start with "/" and
  // the name must not be empty. A missing argument becomes an empty text and is refused in the
  // same way.
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    // The schema's default path is announced only: a call without one is refused.
    std::string path = TextArg(req.arguments, "path").value_or("");
    std::string name = TextArg(req.arguments, "name").value_or("");
    if (path.empty() || path[0] != '/') throw ErrBadRequest(ctx, "path parameter must start with /");
    if (name.empty()) throw ErrBadRequest(ctx, "name parameter must not be empty");
    SearchRequest search{path, name};
    SearchResponse found = co_await m_->Search(ctx, search);
    // The answer is built right here, without the size test that list_files makes.
    co_return JSONAnswer(ToJSON(found, t_));
  }
};

class createFolderCommand final : public fileCommand {
 public:
  using fileCommand::fileCommand;
  std::string Name() const override { return "create_folder"; }
  // Replaces the base's list rather than adding to it, so "files" has to be repeated beside
  // "write".
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"files", "write"}; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Create a new folder under the specified shared folder"),
        WithProperty("path",
                     {{"type", "string"},
                      {"description",
                       "Full path including the new subfolder name. The path must start with / and must point to a "
                       "location inside a shared folder. This means the new folder will be created as a subfolder "
                       "under the specified shared folder. The folder name cannot contain any of the following "
                       "characters: / | \\ : ? < > * \""}},
                     true),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    std::string path = TextArg(req.arguments, "path").value_or("");
    // If this throws, the exception leaves the coroutine and the success text below is never made.
    // A missing path is passed on as an empty text.
    co_await m_->CreateFolder(ctx, path);
    // The path as the caller wrote it, not the cleaned one sent to the NAS.
    co_return TextAnswer("Folder created successfully at path: " + path);
  }
};

}  // namespace

// The three commands share one manager, while the time writer is copied into each. A new tool has
// to be added to this list to be returned with the others.
std::vector<std::shared_ptr<zuvevemodels::Command>> NewCommands(std::shared_ptr<ArkiveManager> m, TimeText t) {
  return {std::make_shared<listFilesCommand>(m, t), std::make_shared<searchFilesCommand>(m, t),
          std::make_shared<createFolderCommand>(m, t)};
}

}  // namespace arkive::internal
