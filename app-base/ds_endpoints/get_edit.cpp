// "document.get" [hash] and "document.edit" [luid, filter, update]. A document keeps the
// hash it was added under through every edit; get answers the current version or null.
// An edit's filter pairs that no longer hold in the stored document make it stale (409)
// and nothing is written; the ack carries the hash of the edit, not of the document.
#include "app-base/ds_endpoints/handlers.h"

namespace vesk::app_base::ds {

Task handle_document_get(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  auto hash = parse_hash_or_hex_arg(args);
  if (!hash) co_return bad_args(reply, hash.error());
  auto doc = co_await services->store->get(*hash);
  if (!doc) co_return store_failed(reply, "document.get", doc.error());
  sdk::reply_ack(reply, *doc ? std::move(**doc).into_value() : CborValue::null());
}

Task handle_document_edit(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus) {
  auto luid = parse_bytes_arg(args, 0);
  if (!luid) co_return bad_args(reply, luid.error());
  auto filter = parse_edit_filter(args);
  if (!filter) co_return bad_args(reply, filter.error());
  const CborValue::Array& items = *args.as_array();  // the filter reader found an array
  if (items.size() <= 2) co_return bad_args(reply, "missing argument at index 2");
  auto update = Update::parse(items[2]);
  if (!update) co_return bad_args(reply, "update: " + update.error().diagnostic());

  auto outcome = co_await services->store->edit(std::move(*filter), std::move(*update), std::move(*luid));
  if (!outcome) {
    const StoreError& error = outcome.error();
    if (const FilterError* f = error.filter()) {
      if (f->kind == FilterError::Kind::Mismatch)
        co_return sdk::reply_err(reply, 409, "document.edit: stale filter: " + f->text);
      co_return sdk::reply_err(reply, 400, "document.edit: invalid filter: " + f->text);
    }
    co_return store_failed(reply, "document.edit", error);
  }
  bus->emit("peer.notify", {});
  sdk::reply_ack(reply, hash_value(outcome->hash));
}

}  // namespace vesk::app_base::ds
