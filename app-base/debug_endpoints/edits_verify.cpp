// "debug.document.edits" [root, limit?, offset?]: the root's version history, newest
// edit first, paged by the caller. "debug.document.verify" [hash]: the signatures of one
// log entry checked with the store's verifier. A store without a verifier has checked
// nothing and says so: it never answers valid.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/use_awaitable.hpp>

#include "app-base/debug_endpoints/handlers.h"

namespace vesk::app_base {

namespace {

// What each signature of a log entry covers beside the entry's bytes: an edit names its
// root, a genesis its type (the empty text without one), both their time.
SigningIntent intent_of(const LogEntry& entry) {
  if (entry.prev) return SigningIntent::edit(entry.root, entry.time);
  return SigningIntent::create(entry.doc_type.value_or(""), entry.time);
}

}  // namespace

StoreTask<std::optional<std::vector<bool>>> verify_log_entry(Store store, Hash hash) {
  auto entry = co_await store.persistence()->get_log_entry(hash).async_wait(boost::asio::use_awaitable);
  if (!entry) co_return std::unexpected(StoreError(entry.error()));
  if (!*entry) co_return std::unexpected(StoreError::not_found());
  std::shared_ptr<Verifier> verifier = store.verifier();
  if (!verifier) co_return std::optional<std::vector<bool>>();
  std::vector<bool> flags;
  if (!(*entry)->signed_) co_return flags;
  auto intent = signing_intent(intent_of(**entry));
  if (!intent) co_return std::unexpected(StoreError(intent.error()));
  for (const Signature& signature : *(*entry)->signed_) {
    auto verdict = co_await verifier->verify(signature.uid, hash, signature, *intent, (*entry)->cbor)
                       .async_wait(boost::asio::use_awaitable);
    flags.push_back(verdict && *verdict == VerifyOutcome::Valid);
  }
  co_return flags;
}

namespace debug {

Task handle_debug_document_edits(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  auto root = document_hash_arg(args);
  if (!root) co_return bad_args(reply, root.error());
  const uint64_t limit = u64_arg_or(args, 1, 50);
  const uint64_t offset = u64_arg_or(args, 2, 0);
  auto history = co_await services->store->inspect_versions(*root, limit, offset);
  if (!history) co_return failed(reply, "debug.document.edits", history.error().message());
  if (!*history) co_return sdk::reply_err(reply, 404, "document not found");
  sdk::reply_ack(reply, edit_record_to_cbor(**history));
}

Task handle_debug_document_verify(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  auto hash = document_hash_arg(args);
  if (!hash) co_return bad_args(reply, hash.error());
  auto flags = co_await verify_log_entry(*services->store, *hash);
  if (!flags) co_return failed(reply, "debug.document.verify", flags.error().message());
  if (!*flags) {
    co_return sdk::reply_ack(reply, CborValue::map({{key("valid"), CborValue::boolean(false)},
                                                    {key("reason"), CborValue::text("no document verifier")}}));
  }
  bool all_valid = !(*flags)->empty();
  CborValue::Array signatures;
  for (bool flag : **flags) {
    all_valid = all_valid && flag;
    signatures.push_back(CborValue::map({{key("valid"), CborValue::boolean(flag)}}));
  }
  sdk::reply_ack(reply, CborValue::map({{key("valid"), CborValue::boolean(all_valid)},
                                        {key("signatures"), CborValue::array(std::move(signatures))}}));
}

}  // namespace debug
}  // namespace vesk::app_base
