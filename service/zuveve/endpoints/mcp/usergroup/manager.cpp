// The manager's NAS calls and its construction.
#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"

#include <fmt/format.h>

namespace usergroup {

namespace internal {

// Carries the manager's form posts to the NAS and sorts what comes back into one Reply that
// callers can branch on. Post looks up the request for the context's user, sends the form, then
// records a status failure, a transport failure, or a body with its XML root if one was wanted.
// NewUserGroupManager builds the manager under shared ownership, which Register needs. A null
// clock is replaced by the system clock, while the provider is stored as given.
UserGroupManagerImpl::UserGroupManagerImpl(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                   std::shared_ptr<rt::Clock> clock)
    : provider_(std::move(provider)), clock_(clock ? std::move(clock) : rt::SystemClock()) {}

// Throws only when the provider has no request for the user; failures of the post or of the XML
// parse come back in Reply.kind, so callers must check it before they read root.
boost::asio::awaitable<Reply> UserGroupManagerImpl::Post(const mcperror::ContextPtr& ctx, std::string path,
                                                     encoding::KeyValues form, encoding::KeyValues query,
                                                     Root root) const {
  std::string user = ctx ? zuvevemodels::Username(*ctx) : "";
  std::optional<nasservice::NasRequest> r = co_await provider_->R(user);
  if (!r) throw NoSession();
  nasservice::NasReply reply = co_await r->PostForm(path, std::move(form), std::move(query));

  Reply out;
  if (reply.kind == nasservice::NasReply::kStatus) {
    out.kind = Reply::kStatus;
    out.detail = std::move(reply.detail);
    co_return out;
  }
  bool status_only = root == Root::kNone;
  // With Root::kNone a decode failure still counts as an answer, since the caller wants no
  // document; the body is passed on unparsed.
  if (!reply.ok() && !(status_only && reply.kind == nasservice::NasReply::kDecode)) {
    out.kind = Reply::kTransport;
    out.failure = reply.error ? reply.error->Message() : "POST " + path + ": no reply";
    co_return out;
  }
  out.body = std::move(reply.body);
  // A reply of another content type has no document: its record stays empty.
  if (status_only || !nas::IsXmlContentType(reply.content_type) || reply.status < 200 || reply.status > 299) {
    co_return out;
  }
  if (root == Root::kVeltra) {
    nas::VeltraDoc d = nas::readVeltraDoc(out.body);
    if (!d) {
      out.kind = Reply::kTransport;
      out.failure = fmt::format("POST {}: {}", path, d.error);
      co_return out;
    }
    out.doc = std::move(d.doc);
    out.root = d.root;
    co_return out;
  }
  // The root is only a handle into the document, so both travel in the Reply and the root must not
  // outlive doc.
  out.doc = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result parsed = out.doc->load_buffer(out.body.data(), out.body.size());
  if (!parsed) {
    out.kind = Reply::kTransport;
    out.failure = fmt::format("POST {}: xml: {}", path, parsed.description());
    co_return out;
  }
  out.root = out.doc->document_element();
  co_return out;
}

}  // namespace internal

std::shared_ptr<UserGroupManager> NewUserGroupManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                      std::shared_ptr<rt::Clock> clock) {
  return std::make_shared<internal::UserGroupManagerImpl>(std::move(provider), std::move(clock));
}

}  // namespace usergroup
