// Pieces of the shared-folder provider shared by its files and tested on
// their own: reply decoding, name checks, tool arguments, and the manager
// class whose operations the files split between them.
#pragma once

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/toolargs.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/xmlread.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/sharedfolder.h"
#include "service/zuveve/nasservice/request.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sharedfolder::internal {

using mcpmodels::DecodeFailure;

// Log lines of the provider carry module=zuveve.
const tlog::Entry& Log();

// ---- Reading NAS replies

// No usable reply: none came, or its body does not decode (the request
// object's kinds other than kOk and kStatus).
bool TransportFailed(const nasservice::NasReply& r);
// The VeltraDocRoot of an accepted reply (empty when the reply is not XML),
// or the decoding failure as a plain error.
Result<nasstatus::internal::XmlReply> ReadReply(const nasservice::NasReply& r);

// ---- Decoding NAS replies (DecodeFailure where a lenient value does not
// read; elements that are absent read as empty)

SharedFolderWrap ParseShareRow(pugi::xml_node share);
// The listing document (root: VeltraDocRoot); OS from firmware > name.
ListSharedFolder ParseListing(pugi::xml_node root);

// What the detail of one folder brings.
struct ShareDetail {
  std::string Ret;
  mcpmodels::AnyInt DCnt, FCnt;
  mcpmodels::AnyBool Hidden;
  std::string Cmt;
};
ShareDetail ParseDetail(pugi::xml_node root);

// "0", "1", "2" stay; NO, RO, RW become them; anything else "0".
std::string NormalisePermission(std::string_view text);
// "0", "1" stay; true/True/TRUE "1"; false/False/FALSE "0"; anything else "1".
std::string NormaliseEditable(std::string_view text);
// An XML boolean: blanks trimmed, empty false, else the words of ParseBool
// (DecodeFailure for any other text).
bool XmlBool(std::string_view text);
// The access-control read (its ownContent element), nodes normalised.
SharedFolderPermissionResponse ParseAccessControl(pugi::xml_node own_content);
// The wizard read (its acl_info element): entries of users and groups in
// order, then always the guest account's node.
SharedFolderPermissionResponse ParseWizardAcl(pugi::xml_node acl_info);

// ---- Names

// One leading "/" removed.
std::string StripSlash(std::string name);
// The nine characters a new folder's name may not hold: / | \ : ? < > * "
bool HasIllegalFolderChars(std::string_view name);
// A name that would leave its place in a NAS path or query: holds "/",
// "\" or a control character, or is "." or "..".
bool UnsafeFolderName(std::string_view name);
// The refusal of such a name (a bad request).
errors::ErrorPtr UnsafeFolderNameError(const mcperror::ContextPtr& ctx, const std::string& name);
// The access-control overwrite joins names with ",": a name holding one
// would arrive as two. `kind` is "user" or "group".
errors::ErrorPtr CheckNoComma(const mcperror::ContextPtr& ctx, const char* kind,
                              const std::vector<std::string>& names);
// The first name present twice, if any.
std::optional<std::string> FirstDuplicate(const std::vector<std::string>& names);

// ---- Tool arguments (null or a non-object `args` holds no argument)

// A JSON boolean, a JSON number (true when not zero), or one of 1 t T TRUE
// true True 0 f F FALSE false False; nullopt otherwise.
std::optional<bool> BoolArg(const nlohmann::ordered_json& args, const std::string& key);
// The string elements of a JSON array in order; anything else: empty.
std::vector<std::string> NamesArg(const nlohmann::ordered_json& args, const std::string& key);
// Whole gigabytes (2^30 bytes) as bytes; saturates at the 64-bit range
// instead of wrapping.
int64_t QuotaBytes(int64_t gigabytes);
// The NAS page of the share wizard (listing and creation).
inline constexpr const char* kWizReq = "/cgi-bin/wizReq.cgi";

// An error value of an MCP error built by a builder.
template <typename E>
errors::ErrorPtr Ptr(const E& e) {
  return e.Clone();
}

// ---- The manager

class Manager final : public SharedFolderManager, public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::shared_ptr<nasservice::NasRequestProvider> provider, Options opts);

  std::string GetName() const override { return "McpProviderSharedFolderManager"; }
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override;

  boost::asio::awaitable<errors::ErrorPtr> CreateSharedFolder(const mcperror::ContextPtr& ctx,
                                                              CreateZenithSharedFolderRequest req) override;
  boost::asio::awaitable<errors::ErrorPtr> DeleteSharedFolder(const mcperror::ContextPtr& ctx,
                                                              std::string name) override;
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> GetSharedFolderPermission(
      const mcperror::ContextPtr& ctx, std::string name) override;
  boost::asio::awaitable<Result<bool>> IsSharedFolderExist(const mcperror::ContextPtr& ctx,
                                                           std::string name) override;
  boost::asio::awaitable<Result<ListSharedFolder>> ListSharedFolders(const mcperror::ContextPtr& ctx) override;
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> UpdateSharedFolderPermission(
      const mcperror::ContextPtr& ctx, UpdatePermissionRequest req) override;

  // The volume list of the storage lookups (plain errors).
  boost::asio::awaitable<Result<nasstatus::ListVolumesResponse>> ListVolumes(const mcperror::ContextPtr& ctx);

  // At most this many detail requests of one listing are in flight.
  static constexpr size_t kMaxDetailsInFlight = 8;

 private:
  // A request object for the calling user, or a plain error when no session
  // can be had (nothing is sent then).
  boost::asio::awaitable<Result<std::optional<nasservice::NasRequest>>> Request(const mcperror::ContextPtr& ctx);
  // A context carrying `deadline` (on the manager's clock) has its calls end
  // by then: a call made after it sends nothing and fails as a time-out.
  boost::asio::awaitable<Result<nasservice::NasReply>> Post(const mcperror::ContextPtr& ctx, std::string path,
                                                            encoding::KeyValues form, encoding::KeyValues query);
  static mcperror::ContextPtr WithDeadline(const mcperror::ContextPtr& ctx,
                                           std::chrono::steady_clock::time_point deadline);

  // Listing pieces (listing.cpp).
  boost::asio::awaitable<Result<ShareDetail>> GetSharedFolder(const mcperror::ContextPtr& ctx, std::string name);
  struct DetailRun;
  static boost::asio::awaitable<void> DetailWorker(std::shared_ptr<DetailRun> run);

  // Permission pieces (permissions.cpp).
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> GetPermissionZenith(const mcperror::ContextPtr& ctx,
                                                                                     std::string name);
  // One page of the access-control read, entries [lower, upper).
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> GetPermissionPage(const mcperror::ContextPtr& ctx,
                                                                                   const std::string& name,
                                                                                   size_t lower, size_t upper);
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> GetPermissionHALOS(const mcperror::ContextPtr& ctx,
                                                                                    std::string name);
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> UpdatePermissionZenith(
      const mcperror::ContextPtr& ctx, UpdatePermissionRequest req);
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> UpdatePermissionHALOS(
      const mcperror::ContextPtr& ctx, UpdatePermissionRequest req);
  boost::asio::awaitable<Result<SharedFolderPermissionResponse>> Verify(const mcperror::ContextPtr& ctx,
                                                                        UpdatePermissionRequest req);
  boost::asio::awaitable<errors::ErrorPtr> ValidatePermissionRequest(const mcperror::ContextPtr& ctx,
                                                                     UpdatePermissionRequest req);
  boost::asio::awaitable<errors::ErrorPtr> ValidateUsersExist(const mcperror::ContextPtr& ctx,
                                                              std::vector<std::string> users);
  boost::asio::awaitable<errors::ErrorPtr> ValidateGroupsExist(const mcperror::ContextPtr& ctx,
                                                               std::vector<std::string> groups);

  // Creation pieces (create.cpp).
  struct Wait {
    std::chrono::seconds deadline;
    std::chrono::seconds pause;
    const char* round;    // logged at debug level after each listing round
    const char* timeout;  // the detail of the ErrTimeout
  };
  boost::asio::awaitable<errors::ErrorPtr> CreateZenith(const mcperror::ContextPtr& ctx,
                                                        CreateZenithSharedFolderRequest req);
  boost::asio::awaitable<errors::ErrorPtr> CreateHalos(const mcperror::ContextPtr& ctx,
                                                       CreateZenithSharedFolderRequest req);
  boost::asio::awaitable<errors::ErrorPtr> CreateHA(const mcperror::ContextPtr& ctx,
                                                    CreateZenithSharedFolderRequest req);
  boost::asio::awaitable<errors::ErrorPtr> WaitForFolder(const mcperror::ContextPtr& ctx, std::string name,
                                                         Wait wait);

  // The lookups on the current NAS session service and the accounts.
  std::shared_ptr<nasservice::NasRequestProvider> Current() const;
  boost::asio::awaitable<Result<usergroup::ListUserResponse>> ListUsers(const mcperror::ContextPtr& ctx);
  boost::asio::awaitable<Result<usergroup::ListGroupResponse>> ListGroups(const mcperror::ContextPtr& ctx);

  std::shared_ptr<nasservice::NasRequestProvider> provider_;
  Options opts_;
};

}  // namespace sharedfolder::internal
