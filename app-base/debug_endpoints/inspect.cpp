// "debug.document.inspect" [hash, limit?, offset?]: everything the store knows of one
// document in one map of eleven entries: who and what it is, when it was made and last
// changed, the stored map, its rendered row rebuilt, its share and signatures, and a page
// of its version history.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/use_awaitable.hpp>

#include "app-base/debug_endpoints/handlers.h"

namespace vesk::app_base::debug {

namespace {

// A document's "time" as a signed millisecond count: 0 when missing or not an unsigned
// integer; 2^63 and above come out negative.
int64_t time_of(const Document& doc) { return static_cast<int64_t>(doc.time().value_or(0)); }

CborValue copy_or_null(const Document& doc, std::string_view name) {
  const CborValue* v = doc.get(name);
  return v ? *v : CborValue::null();
}

// The flat row the rendered tables would hold for the stored document: its type's time
// keys, its last logged time (its own time when the log cannot tell) and its luid. Null
// without a stored row; only the row's own read can fail.
boost::asio::awaitable<std::expected<CborValue, std::string>> render_for(const Store& store, Hash hash) {
  auto row = co_await store.persistence()->get_document(hash).async_wait(boost::asio::use_awaitable);
  if (!row) co_return std::unexpected(StoreError(row.error()).message());
  if (!*row) co_return CborValue::null();
  const StoredDocument& stored = **row;
  const std::optional<TypeEntry> entry = store.type_entry(stored.doc.doc_type().value_or(""));
  const TimeColumn created = entry ? entry->created_key : TimeColumn{};
  const TimeColumn updated = entry ? entry->updated_key : TimeColumn{};
  int64_t updated_at = time_of(stored.doc);
  auto log = co_await store.persistence()->log_of_root(hash).async_wait(boost::asio::use_awaitable);
  if (log && !log->empty()) updated_at = log->back().time;
  co_return render_flat(stored.doc, created, updated, updated_at, stored.luid);
}

}  // namespace

Task handle_debug_document_inspect(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  constexpr std::string_view kMethod = "debug.document.inspect";
  auto hash = document_hash_arg(args);
  if (!hash) co_return bad_args(reply, hash.error());
  const uint64_t limit = u64_arg_or(args, 1, 50);
  const uint64_t offset = u64_arg_or(args, 2, 0);
  const Store& store = *services->store;

  auto doc = co_await store.get(*hash);
  if (!doc) co_return failed(reply, kMethod, "get: " + doc.error().message());
  if (!*doc) co_return sdk::reply_err(reply, 404, "document not found");
  auto rendered = co_await render_for(store, *hash);
  if (!rendered) co_return failed(reply, kMethod, "render_for: " + rendered.error());
  auto history = co_await store.inspect_versions(*hash, limit, offset);
  if (!history) co_return failed(reply, kMethod, "inspect_versions: " + history.error().message());

  const Document& d = **doc;
  const int64_t created = time_of(d);
  int64_t updated = created;
  if (*history && !(*history)->edits.empty()) updated = (*history)->edits.front().time;
  const std::optional<std::string_view> type = d.doc_type();
  const CborValue* owner = d.get("uid");

  CborValue::Map out;
  out.emplace_back(key("hash"), CborValue::bytes(hash->span()));
  out.emplace_back(key("type"), type ? CborValue::text(*type) : CborValue::null());
  out.emplace_back(key("owner"), owner && owner->is_bytes() ? *owner : CborValue::null());
  out.emplace_back(key("created"), CborValue::integer(created));
  out.emplace_back(key("updated"), CborValue::integer(updated));
  out.emplace_back(key("raw"), d.inner());
  out.emplace_back(key("rendered"), std::move(*rendered));
  out.emplace_back(key("share"), copy_or_null(d, "share"));
  out.emplace_back(key("signed"), copy_or_null(d, "signed"));
  out.emplace_back(key("versions"), *history ? edit_record_to_cbor(**history) : CborValue::null());
  out.emplace_back(key("signatures"), copy_or_null(d, "signed"));
  sdk::reply_ack(reply, CborValue::map(std::move(out)));
}

}  // namespace vesk::app_base::debug
