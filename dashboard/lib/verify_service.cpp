// The answers to the core's "identity.verify.request": the signer's public key from the
// rendered signer table of the identity, then the core's own check of the signature
// with that key. A signer that was removed from the identity no longer counts, so a
// revoked device's key stops making valid signatures.
#include <future>

#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/mirror_parts.h"
#include "document-store/sqlite/statement.h"

namespace vesk::dashboard {

namespace {

// The public key of the current signer signer_id of uid, or nothing.
std::optional<Bytes> signer_key(const RenderedDb& rendered, const Bytes& uid, const Bytes& signer_id) {
  if (!rendered.connection) return std::nullopt;
  std::promise<std::vector<std::string>> rows_promise;
  submit_locked(
      rendered.connection,
      [&](GuardedConnection& c) {
        std::vector<std::string> rows;
        auto st = Statement::prepare(c.db(), "SELECT row FROM identity_signers WHERE doc_hash = ?1 AND removed_at IS NULL");
        const SqlValue key[] = {Blob(uid)};
        if (st && st->bind(key))
          for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            if (auto row = st->text(0)) rows.push_back(std::move(*row));
          }
        rows_promise.set_value(std::move(rows));
      },
      [&](std::optional<std::string> failure) {
        if (failure) rows_promise.set_value({});
      });
  const std::vector<std::string> rows = rows_promise.get_future().get();
  const std::string wanted = to_hex(signer_id);
  for (const std::string& text : rows) {
    auto row = rendered_content(text);
    if (!row) continue;
    auto id = row->is_map() ? id_text(row->map_get("signerId")) : std::nullopt;
    if (!id || *id != wanted) continue;
    return id_bytes(row->map_get("pubkey"));
  }
  return std::nullopt;
}

}  // namespace

bool answer_verify_request(sdk::RpcClient& core, const RenderedDb& rendered, const CborValue& item) {
  const CborValue::Array* list = item.as_array();
  if (!list || list->size() < 2 || !(*list)[0].as_text() || *(*list)[0].as_text() != "identity.verify.request")
    return false;
  const CborValue& request = (*list)[1];
  const CborValue* id = cbor_map_get(request, "id");
  if (!id || !id->as_i64()) return false;
  auto uid = cbor_map_get_bytes(request, "uid");
  auto hash = cbor_map_get_bytes(request, "hash");
  auto sign = cbor_map_get_bytes(request, "sign");
  auto signer_id = cbor_map_get_bytes(request, "signerId");
  if (!uid || !hash || !sign || !signer_id) return false;
  // A request without a claim cannot be checked here; it is answered as unknown rather
  // than left waiting at the core.
  auto claim = cbor_map_get_bytes(request, "claim");
  CborValue verdict = CborValue::null();
  if (claim)
    if (auto key = signer_key(rendered, *uid, *signer_id)) {
      auto checked = sdk::rpc_one_shot(core, "identity.verifyRaw",
                                       CborValue::array({CborValue::bytes(*key), CborValue::bytes(*hash),
                                                         CborValue::bytes(*sign), CborValue::bytes(*claim)}));
      verdict = CborValue::boolean(checked && checked->as_bool() == std::optional<bool>(true));
    }
  (void)sdk::rpc_one_shot(core, "identity.verify.response", CborValue::array({*id, std::move(verdict)}));
  return true;
}

void serve_identity_verify_requests(std::shared_ptr<sdk::RpcClient> core, RenderedDb rendered) {
  auto stream = sdk::rpc_request(*core, "signals", CborValue::array({}));
  if (!stream) return;
  while (auto item = sdk::subscription_next(*stream)) answer_verify_request(*core, rendered, *item);
}

}  // namespace vesk::dashboard
