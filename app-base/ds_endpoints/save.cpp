// "document.save" [luid, hash, document]: the whole new document becomes an ordinary
// edit of the user fields that differ (the store's save diff, which also unsets the
// fields the saved document dropped, whether it names them one by one or sets the
// document whole). Nothing differing answers null and emits nothing.
#include "app-base/ds_endpoints/handlers.h"

namespace vesk::app_base::ds {

Task handle_document_save(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus) {
  auto luid = parse_bytes_arg(args, 0);
  if (!luid) co_return bad_args(reply, luid.error());
  auto hash = parse_hash_arg(args, 1);
  if (!hash) co_return bad_args(reply, hash.error());
  auto doc = parse_document_arg(args);
  if (!doc) co_return bad_args(reply, doc.error());

  auto outcome = co_await services->store->save(*hash, std::move(*doc), std::move(*luid));
  if (!outcome) co_return store_failed(reply, "document.save", outcome.error());
  if (outcome->kind == EditOutcome::Kind::Unchanged) co_return sdk::reply_ack(reply, CborValue::null());
  bus->emit("peer.notify", {});
  sdk::reply_ack(reply, hash_value(outcome->hash));
}

}  // namespace vesk::app_base::ds
