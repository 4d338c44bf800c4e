// "identity.create": the name is checked by the one rule for names, the core makes the
// identity (keys, signed genesis, its own record) and the dashboard hands the signed
// genesis to the store as the first version of the identity's document, so the rendered
// tables, the mirror and document sync see it.
// Nothing undoes the core's part: a later failure leaves the identity in the core, and
// the error says so.
#include <chrono>

#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/methods.h"

namespace vesk::dashboard {

namespace {

// Stores the envelope with the store's injection of signed envelopes, when this build's
// store has one.
template <class S>
StoreTask<InjectOutcome> inject_into(std::shared_ptr<S> store, SignedEnvelope envelope, Bytes luid) {
  if constexpr (kStoreTakesEnvelopes<S>) {
    auto injection = store->inject(std::move(envelope), std::move(luid));
    co_return co_await std::move(injection);
  } else {
    co_return std::unexpected(StoreError(PersistenceError::backend("this store takes no signed envelopes")));
  }
}

uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

const Bytes* bytes_entry(const CborValue& reply, std::string_view key) {
  const CborValue* v = cbor_map_get(reply, key);
  return v ? v->as_bytes() : nullptr;
}

std::optional<Signature> decode_signature(const CborValue& entry) {
  const CborValue::Map* m = entry.as_map();
  if (m == nullptr) return std::nullopt;
  std::optional<Bytes> uid, sign, signer_id, claim;
  std::optional<std::string> algo;
  bool seen_signer_id = false, seen_claim = false;
  auto take_bytes = [](const CborValue& v, std::optional<Bytes>& slot) {
    if (slot || !v.as_bytes()) return false;
    slot = *v.as_bytes();
    return true;
  };
  auto take_optional_bytes = [](const CborValue& v, std::optional<Bytes>& slot, bool& seen) {
    if (seen) return false;
    seen = true;
    if (v.is_null()) return true;
    if (!v.as_bytes()) return false;
    slot = *v.as_bytes();
    return true;
  };
  for (const auto& [k, v] : *m) {
    const std::string* key = k.as_text();
    if (key == nullptr) return std::nullopt;
    bool ok = true;
    if (*key == "uid") {
      ok = take_bytes(v, uid);
    } else if (*key == "sign") {
      ok = take_bytes(v, sign);
    } else if (*key == "algo") {
      ok = !algo && v.as_text();
      if (ok) algo = *v.as_text();
    } else if (*key == "signerId") {
      ok = take_optional_bytes(v, signer_id, seen_signer_id);
    } else if (*key == "claim") {
      ok = take_optional_bytes(v, claim, seen_claim);
    }
    if (!ok) return std::nullopt;
  }
  if (!uid || !algo || !sign) return std::nullopt;
  return Signature{std::move(*uid), std::move(*algo), std::move(*sign), std::move(signer_id), std::move(claim)};
}

boost::asio::awaitable<void> identity_create_task(ServicesRef services, GenesisInjector inject, CborValue args,
                                                  sdk::ReplyHandle reply) {
  auto list = app_base::arg_list(args);
  if (!list) {
    sdk::reply_err(std::move(reply), 400, list.error());
    co_return;
  }
  auto given = app_base::arg_str(*list, 0, "name");
  if (!given) {
    sdk::reply_err(std::move(reply), 400, given.error());
    co_return;
  }
  auto name = check_identity_name(*given);
  if (!name) {
    sdk::reply_err(std::move(reply), 400, name.error());
    co_return;
  }
  // Built before the await: g++ 12 cannot keep an initializer list's array across one.
  CborValue core_args = CborValue::array({CborValue::text(*name)});
  auto request = call_kernel_async(services, "identity.create", std::move(core_args));
  CoreReply created = co_await std::move(request);
  if (!created) {
    sdk::reply_err(std::move(reply), 500, "identity.create: " + created.error());
    co_return;
  }
  const Bytes* uid = bytes_entry(*created, "uid");
  if (uid == nullptr) {
    sdk::reply_err(std::move(reply), 500, "identity.create: response missing uid");
    co_return;
  }
  const Bytes* data = bytes_entry(*created, "data");
  if (data == nullptr) {
    sdk::reply_err(std::move(reply), 500, "identity.create: response missing data");
    co_return;
  }
  SignedEnvelope envelope;
  envelope.hash = sha256(*data);
  envelope.data = *data;
  envelope.time = wall_clock_ms();
  envelope.signed_ = decode_signature_list(cbor_map_get(*created, "signed"));

  auto injection = inject(std::move(envelope), *uid);
  StoreResult<InjectOutcome> injected = co_await std::move(injection);
  if (!injected) {
    sdk::reply_err(std::move(reply), 500,
                   "identity.create inject: " + injected.error().message() + " (the identity stays in the core)");
    co_return;
  }
  if (injected->kind == InjectOutcome::Kind::Rejected) {
    // The core holds the identity but the store does not: say so rather than answer
    // success for a document that will never be rendered.
    sdk::reply_err(std::move(reply), 500,
                   "identity.create inject: refused: " + injected->text + " (the identity stays in the core)");
    co_return;
  }
  CborValue::Map out;
  out.emplace_back(CborValue::text("hash"), CborValue::text(to_hex(*uid)));
  out.emplace_back(CborValue::text("uid"), CborValue::bytes(*uid));
  sdk::reply_ack(std::move(reply), CborValue::map(std::move(out)));
}

}  // namespace

std::vector<Signature> decode_signature_list(const CborValue* value) {
  if (value == nullptr || !value->as_array()) return {};
  std::vector<Signature> out;
  for (const CborValue& entry : *value->as_array()) {
    auto signature = decode_signature(entry);
    if (!signature) return {};
    out.push_back(std::move(*signature));
  }
  return out;
}

GenesisInjector store_genesis_injector(std::shared_ptr<Store> store) {
  return [store](SignedEnvelope envelope, Bytes luid) { return inject_into(store, std::move(envelope), std::move(luid)); };
}

sdk::MethodHandler handle_identity_create(ServicesRef services, GenesisInjector inject) {
  return [services, inject](sdk::MethodCall call, sdk::ReplyHandle handle) {
    app_base::spawn_task(identity_create_task(services, inject, std::move(call.args), std::move(handle)));
  };
}

}  // namespace vesk::dashboard
