// "document.delete" [luid, hash]: a signed delete edit moves the document and its
// descendants into one trash group; the ack lists the group's roots after "peer.notify".
// "document.purge" [hash or hex]: the document and its descendants, live or trashed,
// leave this node for good with their logs and the root banned; no edit is written and
// the signal is "document.changed".
#include "app-base/ds_endpoints/handlers.h"

namespace vesk::app_base {

StoreTask<std::vector<Hash>> purge_document(Store store, Hash hash) {
  auto batch = std::make_shared<RenderBatch>();
  auto purged = std::make_shared<std::vector<Hash>>();
  if (auto walked = co_await store.purge_tree(hash, batch, purged); !walked) co_return std::unexpected(walked.error());
  if (purged->empty()) co_return std::unexpected(StoreError::not_found());
  if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
    co_return std::unexpected(rendered.error());
  co_return std::move(*purged);
}

namespace ds {

Task handle_document_delete(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus) {
  auto luid = parse_bytes_arg(args, 0);
  if (!luid) co_return bad_args(reply, luid.error());
  auto hash = parse_hash_arg(args, 1);
  if (!hash) co_return bad_args(reply, hash.error());
  auto roots = co_await services->store->delete_(*hash, std::move(*luid));
  if (!roots) co_return store_failed(reply, "document.delete", roots.error());
  bus->emit("peer.notify", {});
  sdk::reply_ack(reply, hash_list(*roots));
}

Task handle_document_purge(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus) {
  auto hash = parse_hash_or_hex_arg(args);
  if (!hash) co_return bad_args(reply, hash.error());
  auto purged = co_await purge_document(*services->store, *hash);
  if (!purged) co_return store_failed(reply, "document.purge", purged.error());
  bus->emit("document.changed", {});
  sdk::reply_ack(reply, hash_list(*purged));
}

}  // namespace ds
}  // namespace vesk::app_base
