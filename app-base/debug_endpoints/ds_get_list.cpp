// "debug.ds.get" [hash]: one stored document as it is, or null. "debug.ds.list"
// [type?, options?]: the stored documents newest row first, optionally of one type and
// under one parent, a page at a time, each with its children counted by type. Paging is
// the caller's: it sends the skip it wants; one extra row tells whether more follow.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <algorithm>
#include <limits>

#include <boost/asio/use_awaitable.hpp>

#include "app-base/debug_endpoints/handlers.h"

namespace vesk::app_base::debug {

namespace {

constexpr uint64_t kMaxSkip = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct ListOptions {
  uint64_t limit = kDsListDefaultLimit;
  uint64_t skip = 0;
  std::optional<Hash> parent;
};

// The value of the first entry under name that reads as one, scanning from the start.
template <class T, class Read>
std::optional<T> first_option(const CborValue::Map& options, std::string_view name, Read read) {
  for (const auto& [k, v] : options) {
    const std::string* text = k.as_text();
    if (!text || *text != name) continue;
    if (auto value = read(v)) return value;
  }
  return std::nullopt;
}

ListOptions list_options(const CborValue::Array* items) {
  ListOptions out;
  if (!items || items->size() < 2) return out;
  const CborValue::Map* options = (*items)[1].as_map();
  if (!options) return out;
  auto u64 = [](const CborValue& v) { return v.as_u64(); };
  out.limit = first_option<uint64_t>(*options, "limit", u64).value_or(kDsListDefaultLimit);
  out.limit = std::clamp<uint64_t>(out.limit, 1, kDsListMaxLimit);
  // ds.db binds a row offset as a signed 64-bit integer: anything beyond it skips all.
  out.skip = std::min(first_option<uint64_t>(*options, "skip", u64).value_or(0), kMaxSkip);
  out.parent = first_option<Hash>(*options, "parent", [](const CborValue& v) -> std::optional<Hash> {
    const Bytes* bytes = v.as_bytes();
    if (!bytes) return std::nullopt;
    auto hash = Hash::from_bytes(*bytes);
    return hash ? std::optional<Hash>(*hash) : std::nullopt;
  });
  return out;
}

CborValue children_list(const std::vector<TypeCount>& counts) {
  CborValue::Array out;
  out.reserve(counts.size());
  for (const auto& [type, count] : counts)
    out.push_back(CborValue::map({{key("type"), CborValue::text(type)}, {key("count"), CborValue::integer(count)}}));
  return CborValue::array(std::move(out));
}

}  // namespace

Task handle_debug_ds_get(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  const CborValue::Array* items = args.as_array();
  if (!items) co_return bad_args(reply, "args must be array");
  const Bytes* bytes = items->empty() ? nullptr : (*items)[0].as_bytes();
  if (!bytes) co_return bad_args(reply, "expected [hash: bytes]");
  auto hash = Hash::from_bytes(*bytes);
  if (!hash) co_return bad_args(reply, "hash must be 32 bytes, got " + std::to_string(bytes->size()));
  auto doc = co_await services->store->get(*hash);
  if (!doc) co_return failed(reply, "debug.ds.get", doc.error().message());
  sdk::reply_ack(reply, *doc ? std::move(**doc).into_value() : CborValue::null());
}

Task handle_debug_ds_list(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  const CborValue::Array* items = args.as_array();
  std::optional<std::string> type;
  if (items && !items->empty()) {
    const CborValue& first = (*items)[0];
    if (const std::string* text = first.as_text())
      type = *text;
    else if (!first.is_null())
      co_return bad_args(reply, "expected [type?: text, options?]");
  }
  const ListOptions options = list_options(items);

  Filter filter;
  if (type) filter = std::move(filter).eq("_type", CborValue::text(*type));
  if (options.parent) filter = std::move(filter).eq("parent", CborValue::bytes(options.parent->span()));

  Persistence& persistence = *services->store->persistence();
  auto rows = co_await persistence.query_page(filter, options.limit + 1, options.skip)
                  .async_wait(boost::asio::use_awaitable);
  if (!rows) co_return failed(reply, "debug.ds.list", StoreError(rows.error()).message());
  const bool more = rows->size() > options.limit;
  if (more) rows->resize(options.limit);

  CborValue::Array page;
  page.reserve(rows->size());
  for (auto& [hash, stored] : *rows) {
    auto counts = co_await persistence.count_by_type(hash).async_wait(boost::asio::use_awaitable);
    if (!counts) co_return failed(reply, "debug.ds.list", StoreError(counts.error()).message());
    CborValue::Map item;
    item.emplace_back(key("hash"), CborValue::bytes(hash.span()));
    item.emplace_back(key("doc"), std::move(stored.doc).into_value());
    item.emplace_back(key("children"), children_list(*counts));
    page.push_back(CborValue::map(std::move(item)));
  }
  sdk::reply_ack(reply, CborValue::map({{key("items"), CborValue::array(std::move(page))},
                                        {key("more"), CborValue::boolean(more)}}));
}

}  // namespace vesk::app_base::debug
