// "document.add" [luid, type, document]: the document gets the luid as its author uid
// unless it names one as bytes; the store completes, checks, signs, stores and renders
// it. "peer.notify" goes out before the ack, which carries the new hash.
#include "app-base/ds_endpoints/handlers.h"

namespace vesk::app_base::ds {

Task handle_document_add(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus) {
  auto luid = parse_bytes_arg(args, 0);
  if (!luid) co_return bad_args(reply, luid.error());
  auto type = parse_text_arg(args, 1);
  if (!type) co_return bad_args(reply, type.error());
  auto doc = parse_document_arg(args);
  if (!doc) co_return bad_args(reply, doc.error());

  if (const CborValue* uid = doc->get("uid"); uid == nullptr || !uid->is_bytes())
    doc->set("uid", CborValue::bytes(*luid));
  auto hash = co_await services->store->add(std::move(*type), std::move(*doc), std::move(*luid));
  if (!hash) co_return store_failed(reply, "document.add", hash.error());
  bus->emit("peer.notify", {});
  sdk::reply_ack(reply, hash_value(*hash));
}

}  // namespace vesk::app_base::ds
