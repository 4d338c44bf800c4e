// Where the directory joins the dashboard's service setup: one relay link for the
// process, over the services' core link, the store's copy of each local identity's
// genesis for what it publishes, and the seven methods around it.
#include "app-base/databases.h"
#include "dashboard/directory/directory.h"

namespace vesk::dashboard {

void register_directory_methods(sdk::RpcServer& server, std::shared_ptr<app_base::Services> services) {
  auto handle = start_directory_client(services ? services->app : nullptr);
  // A local identity's genesis is the first entry of its document's log, whose hash is
  // the identity's uid.
  if (services && services->persistence)
    handle->genesis = [persistence = services->persistence](const Bytes& uid) -> std::optional<Bytes> {
      auto hash = Hash::from_bytes(uid);
      if (!hash) return std::nullopt;
      auto entry = persistence->get_log_entry(*hash).get();
      if (!entry || !*entry || (**entry).prev) return std::nullopt;
      if (sha256((**entry).cbor) != *hash) return std::nullopt;
      return (**entry).cbor;
    };
  register_directory_methods(server, handle);
}

}  // namespace vesk::dashboard
