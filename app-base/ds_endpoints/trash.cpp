// "trash.list" [options?]: every trash row newest first, optionally cut to {"limit": n};
// malformed options mean no limit. "trash.restore" [luid, hash]: a signed restore edit
// brings the row's whole trash group back; the ack lists the group's roots as they
// stood before the restore, after "peer.notify".
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "app-base/ds_endpoints/handlers.h"

namespace vesk::app_base {

std::vector<TrashEntry> trash_newest_first(std::vector<TrashEntry> rows, std::optional<uint64_t> limit) {
  std::stable_sort(rows.begin(), rows.end(), [](const TrashEntry& a, const TrashEntry& b) {
    return static_cast<uint64_t>(a.deleted_at) > static_cast<uint64_t>(b.deleted_at);
  });
  if (limit && *limit < rows.size()) rows.resize(*limit);
  return rows;
}

namespace ds {

namespace {

// The first "limit" entry of a leading options map that holds an integer 0..2^64-1.
std::optional<uint64_t> list_limit(const CborValue& args) {
  const CborValue::Array* items = args.as_array();
  if (!items || items->empty()) return std::nullopt;
  const CborValue::Map* options = (*items)[0].as_map();
  if (!options) return std::nullopt;
  for (const auto& [k, v] : *options) {
    const std::string* key = k.as_text();
    if (key && *key == "limit")
      if (auto n = v.as_u64()) return n;
  }
  return std::nullopt;
}

CborValue trash_item(TrashEntry& row) {
  CborValue::Map item;
  item.emplace_back(CborValue::text("hash"), hash_value(row.root));
  item.emplace_back(CborValue::text("type"), CborValue::text(row.doc_type.value_or("")));
  item.emplace_back(CborValue::text("deletedAt"), CborValue::integer(row.deleted_at));
  item.emplace_back(CborValue::text("deletedBy"), CborValue::bytes(std::move(row.deleted_by)));
  item.emplace_back(CborValue::text("content"), std::move(row.doc).into_value());
  return CborValue::map(std::move(item));
}

}  // namespace

Task handle_trash_list(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  const std::optional<uint64_t> limit = list_limit(args);
  auto rows = co_await services->store->persistence()->list_trash().async_wait(boost::asio::use_awaitable);
  if (!rows) co_return store_failed(reply, "trash.list", StoreError(rows.error()));
  CborValue::Array items;
  for (TrashEntry& row : trash_newest_first(std::move(*rows), limit)) items.push_back(trash_item(row));
  sdk::reply_ack(reply, CborValue::array(std::move(items)));
}

Task handle_trash_restore(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus) {
  auto luid = parse_bytes_arg(args, 0);
  if (!luid) co_return bad_args(reply, luid.error());
  auto hash = parse_hash_arg(args, 1);
  if (!hash) co_return bad_args(reply, hash.error());
  auto roots = co_await services->store->restore(*hash, std::move(*luid));
  if (!roots) co_return store_failed(reply, "trash.restore", roots.error());
  bus->emit("peer.notify", {});
  sdk::reply_ack(reply, CborValue::map({{CborValue::text("restored"), hash_list(*roots)}}));
}

}  // namespace ds
}  // namespace vesk::app_base
