// Carrying the request documents into the core: decided contact and join requests, and
// join windows opened or closed, here or on another of the user's devices. Only the
// user's own rows count (mirror_parts.h). Nothing is remembered between runs: each run
// compares with the core's identity list and calls only what the core does not show
// yet (a declined request is declined every run).
#include <algorithm>

#include "dashboard/lib/core_call.h"
#include "dashboard/lib/mirror_parts.h"

namespace vesk::dashboard {

namespace {

std::string text_or_empty(const CborValue* v) { return v && v->as_text() ? *v->as_text() : std::string(); }

uint64_t u64_or_zero(const CborValue* v) { return v && v->as_u64() ? *v->as_u64() : 0; }

bool is_true(const CborValue* v) { return v && v->as_bool() == std::optional<bool>(true); }

// The core's entry of the local identity uid (one whose key this device holds).
const CborValue* local_identity(const CborValue::Array& identities, const Bytes& uid) {
  for (const CborValue& id : identities)
    if (local_identity_uid(id) == uid) return &id;
  return nullptr;
}

Task<> join_window_step(ServicesPtr services, const CborValue& row, const Bytes& uid, const CborValue* identity,
                        int64_t now) {
  const bool join_mode = identity && is_true(cbor_map_get(*identity, "joinMode"));
  const std::string join_code = identity ? text_or_empty(cbor_map_get(*identity, "joinCode")) : std::string();
  const std::string code = text_or_empty(row.map_get("code"));
  const uint64_t expires = u64_or_zero(row.map_get("expires"));
  const bool closed = is_true(row.map_get("closed"));
  const bool shown = join_mode && join_code == code;
  if (!closed && now >= 0 && static_cast<uint64_t>(now) + 5 < expires && !code.empty()) {
    if (shown) co_return;
    // What remains of the window, never more than the core keeps a window open.
    const uint64_t left = std::min<uint64_t>(expires - static_cast<uint64_t>(now), kJoinTtlMax);
    CborValue::Map options;
    options.emplace_back(CborValue::text("code"), CborValue::text(code));
    options.emplace_back(CborValue::text("ttl"), CborValue::integer(left));
    auto call = call_kernel_async(services, "identity.join.enable",
                                  CborValue::array({CborValue::bytes(uid), CborValue::map(std::move(options))}));
    (void)co_await std::move(call);
  } else if (shown) {
    auto call = call_kernel_async(services, "identity.join.disable", CborValue::array({CborValue::bytes(uid)}));
    (void)co_await std::move(call);
  }
}

Task<> accepted_contact_step(ServicesPtr services, const CborValue& row, const Bytes& uid, const Bytes& ruid,
                             const CborValue* identity) {
  if (identity)
    if (const CborValue* contacts = cbor_map_get(*identity, "contacts"); contacts && contacts->as_array())
      for (const CborValue& c : *contacts->as_array())
        if (c.as_bytes() && *c.as_bytes() == ruid) co_return;
  if (auto cert = id_bytes(row.map_get("cert"))) {
    auto call = call_kernel_async(services, "identity.contact.import", CborValue::array({CborValue::bytes(*cert)}));
    (void)co_await std::move(call);
  }
  auto add = call_kernel_async(services, "identity.contact.add",
                               CborValue::array({CborValue::bytes(uid), CborValue::bytes(ruid)}));
  (void)co_await std::move(add);
}

// An accepted join goes to the core that holds the request: it adds the one key the
// request was signed with once the joining device has taken the identity. A core that
// does not hold it (the request reached another of the user's devices) changes nothing:
// the new signer arrives with the identity's document.
Task<> accepted_join_step(ServicesPtr services, const CborValue& row, const Bytes& uid, const Bytes& ruid,
                          std::vector<RequestRow> rows) {
  auto accept = call_kernel_async(services, "identity.contact.request.accept",
                                  CborValue::array({CborValue::bytes(uid), CborValue::bytes(ruid)}));
  (void)co_await std::move(accept);
  auto close = close_join_windows(services, std::move(rows), uid, u64_or_zero(row.map_get("decided")));
  co_await std::move(close);
}

}  // namespace

Task<> close_join_windows(ServicesPtr services, std::vector<RequestRow> rows, Bytes uid,
                          std::optional<uint64_t> opened_by) {
  for (const RequestRow& w : rows) {
    const CborValue& c = w.content;
    if (!c.is_map() || w.author != uid) continue;
    const CborValue* kind = c.map_get("kind");
    if (!kind || kind->as_text() == nullptr || *kind->as_text() != "joinWindow") continue;
    if (is_true(c.map_get("closed"))) continue;
    if (opened_by && u64_or_zero(c.map_get("opened")) > *opened_by) continue;
    auto hash = Hash::from_bytes(w.hash);
    if (!hash) continue;
    Update update;
    map_builder_insert(update, "closed", CborValue::boolean(true));
    auto edit = services->store->edit(Filter().by_hash(*hash), std::move(update), uid);
    (void)co_await std::move(edit);
  }
}

Task<> apply_request_decisions(ServicesPtr services, RenderedDb rendered) {
  auto read = load_requests(rendered);
  std::vector<RequestRow> rows = co_await std::move(read);
  // Rows that are nobody's own here are no orders: without one the core is not asked.
  if (std::none_of(rows.begin(), rows.end(), [](const RequestRow& r) { return r.author.has_value(); })) co_return;
  auto list = call_kernel_async(services, "identity.list", CborValue::array({}));
  CoreReply identities = co_await std::move(list);
  if (!identities || !identities->as_array()) co_return;
  const CborValue::Array& ids = *identities->as_array();
  const int64_t now = now_seconds();

  for (const RequestRow& r : rows) {
    // Only the user's own rows of an identity this device holds the key of decide
    // anything; a row anybody else wrote is never an order.
    if (!r.author) continue;
    const CborValue* identity = local_identity(ids, *r.author);
    if (identity == nullptr) continue;
    const Bytes& uid = *r.author;
    const CborValue& row = r.content;
    const std::string kind = text_or_empty(cbor_map_get(row, "kind"));
    if (kind == "joinWindow") {
      auto step = join_window_step(services, row, uid, identity, now);
      co_await std::move(step);
      continue;
    }
    const std::string status = text_or_empty(cbor_map_get(row, "status"));
    auto ruid = id_bytes(cbor_map_get(row, "ruid"));
    if (!ruid) continue;
    if (status == "accepted" && kind == "joinRequest") {
      auto step = accepted_join_step(services, row, uid, *ruid, rows);
      co_await std::move(step);
    } else if (status == "accepted") {
      auto step = accepted_contact_step(services, row, uid, *ruid, identity);
      co_await std::move(step);
    } else if (status == "declined") {
      auto call = call_kernel_async(services, "identity.contact.request.decline",
                                    CborValue::array({CborValue::bytes(uid), CborValue::bytes(*ruid)}));
      (void)co_await std::move(call);
    }
  }
}

}  // namespace vesk::dashboard
