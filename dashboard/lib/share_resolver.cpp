// The dashboard's share resolver: an identity document is open to every identity in a
// contact relation with it, either way round, as the user's own contact rows or the
// core's contact lists show; every other document stays closed. A row somebody else
// wrote (a peer's own contact list included) opens nothing. The own rows are asked first,
// through their index, and the core only when they did not decide.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/co_spawn.hpp>

#include "app-base/runtime/runtime.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/mirror_parts.h"

namespace vesk::dashboard {

namespace {

bool is_identity_document(const CborValue& document) {
  const CborValue* type = cbor_map_get(document, "_type");
  return type && type->as_text() && *type->as_text() == "identity";
}

// The elements of the core's contact list of uid; empty on any failure.
Task<CborValue::Array> core_contact_list(ServicesPtr services, Bytes uid) {
  auto call = call_kernel_async(services, "identity.contact.list", CborValue::array({CborValue::bytes(std::move(uid))}));
  CoreReply reply = co_await std::move(call);
  if (!reply || !reply->as_array()) co_return CborValue::Array{};
  co_return std::move(*reply->as_array());
}

class ContactShareResolver final : public ShareResolver {
 public:
  ContactShareResolver(ServicesPtr services, RenderedDb rendered)
      : services_(std::move(services)), rendered_(std::move(rendered)) {}

  Future<bool, std::string> resolve(std::optional<CborValue>, Bytes peer_uid, Hash hash, Document doc) override {
    // The common answer, from the user's own rows, comes on the calling thread when
    // rendered.db is free: an index look-up, no wait.
    if (!is_identity_document(doc.inner())) return Future<bool, std::string>::ready(false);
    if (own_contact_either_way_now(rendered_, Bytes(hash.bytes.begin(), hash.bytes.end()), peer_uid) ==
        std::optional<bool>(true))
      return Future<bool, std::string>::ready(true);
    ServicesPtr services = services_;
    RenderedDb rendered = rendered_;
    return Future<bool, std::string>([services, rendered, peer_uid, hash, doc](auto done) {
      boost::asio::co_spawn(app_base::runtime_executor(),
                            resolve_contact_share(services, rendered, peer_uid, hash, doc.inner()),
                            [done](std::exception_ptr failure, bool open) {
                              done([failure, open]() -> std::expected<bool, std::string> {
                                if (failure) return false;
                                return open;
                              });
                            });
    });
  }

 private:
  ServicesPtr services_;
  RenderedDb rendered_;
};

}  // namespace

Task<bool> resolve_contact_share(ServicesPtr services, RenderedDb rendered, Bytes peer, Hash root,
                                 CborValue document) {
  if (!is_identity_document(document)) co_return false;
  const Bytes root_bytes(root.bytes.begin(), root.bytes.end());

  std::optional<bool> own = own_contact_either_way_now(rendered, root_bytes, peer);
  if (!own) {
    auto own_rows = own_contact_either_way(rendered, root_bytes, peer);
    own = co_await std::move(own_rows);
  }
  if (*own) co_return true;

  auto core_of_root = core_contact_list(services, root_bytes);
  CborValue::Array root_contacts = co_await std::move(core_of_root);
  for (const CborValue& c : root_contacts)
    if (cbor_map_get_bytes(c, "uid") == peer) co_return true;
  auto core_of_peer = core_contact_list(services, peer);
  CborValue::Array peer_contacts = co_await std::move(core_of_peer);
  for (const CborValue& c : peer_contacts)
    if (cbor_map_get_bytes(c, "uid") == root_bytes) co_return true;
  co_return false;
}

std::shared_ptr<ShareResolver> make_contact_share_resolver(std::shared_ptr<app_base::Services> services,
                                                           RenderedDb rendered) {
  return std::make_shared<ContactShareResolver>(std::move(services), std::move(rendered));
}

}  // namespace vesk::dashboard
