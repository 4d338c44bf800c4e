// The store's signer and verifier over the core: the identities' private keys stay in
// the core, so each signature is made ("identity.sign") or checked ("identity.verify",
// "identity.verifyGenesis", for an identity's genesis only) by one core request on the
// blocking pool, holding the services' app mutex for the whole request. The
// cryptography is the core's.
#include <cstdio>

#include "document-store/sqlite/blocking.h"
#include "sdk/sync/sync.h"

namespace vesk::sync {

// Reads the reply of "identity.sign" into a Signature. Only `sign` is required: without it, or
// when the reply is no map, the result is an error.
std::expected<Signature, std::string> signature_from_sign_reply(const CborValue& reply, const Bytes& uid,
                                                                 const Bytes& claim) {
  const CborValue::Map* m = reply.as_map();
  if (!m) return std::unexpected("identity.sign returned non-map: " + cbor_diagnostic(reply));
  std::optional<Bytes> reply_uid, sign, signer_id;
  for (const auto& [k, v] : *m) {
    const std::string* key = k.as_text();
    const Bytes* b = v.as_bytes();
    // Entries whose key is not text or whose value is not bytes are passed over without an error,
    // so a `sign` sent as text ends up reported as missing.
    if (!key || !b) continue;
    if (*key == "uid") reply_uid = *b;
    else if (*key == "sign") sign = *b;
    else if (*key == "signerId") signer_id = *b;
  }
  if (!sign) return std::unexpected(std::string("identity.sign: missing `sign`"));
  Signature s;
  // A reply without `uid` takes the uid the request was made for. A missing `signerId` gets no
  // such fallback: it stays empty, and verify_blocking_task later sends it as null.
  s.uid = reply_uid ? std::move(*reply_uid) : uid;
  s.algo = "ed25519";
  s.sign = std::move(*sign);
  s.signerId = std::move(signer_id);
  // The claim is the intent sign_blocking_task sent to the core, not something read from the
  // reply.
  s.claim = claim;
  return s;
}

// Maps the core's answer to an outcome: true is Valid, and null is UnknownSigner outside a genesis
// check. A genesis is checked against the key it carries, so null there is Invalid, as are false
// and a value of another type.
VerifyOutcome verify_outcome_from_reply(const CborValue& reply, bool genesis) {
  if (reply.as_bool() == std::optional<bool>(true)) return VerifyOutcome::Valid;
  if (reply.is_null() && !genesis) return VerifyOutcome::UnknownSigner;
  return VerifyOutcome::Invalid;
}

// True for a CBOR map whose `_type` is the text "identity" and which has neither `prev` nor `uid`.
// Data that does not decode, or nests deeper than the limit of 16, counts as no genesis.
bool is_identity_genesis(std::span<const uint8_t> data) {
  CborDecodeOptions options;
  options.max_depth = 16;
  auto doc = decode_cbor(data, options);
  if (!doc || !doc->is_map()) return false;
  const CborValue* type = doc->map_get("_type");
  return type && type->as_text() && *type->as_text() == "identity" && !doc->map_get("prev") && !doc->map_get("uid");
}

bool is_genesis_signature(const Signature& signature, const Hash& hash) {
  // The size test must come first: std::equal takes its length from the uid alone, so an empty uid
  // would match every hash and an overlong one would read on past the hash.
  return signature.uid.size() == 32 && std::equal(signature.uid.begin(), signature.uid.end(), hash.bytes.begin());
}

namespace {

// Makes one request and waits for its reply. The caller must hold app.mutex; each error starts
// with the operation's name, so callers pass it on unchanged.
std::expected<CborValue, std::string> core_request(SharedApp& app, const char* op, CborValue args) {
  if (!app.app || !app.app->client) return std::unexpected(std::string(op) + ": not connected to vesk-core");
  auto reply = sdk::rpc_one_shot(*app.app->client, op, std::move(args));
  if (!reply) return std::unexpected(std::string(op) + ": " + reply.error().message());
  return std::move(*reply);
}

}  // namespace

// Blocks until the core answers, so it belongs on the blocking pool. The lock lasts until the
// return, which makes other users of the app wait for the whole request.
std::expected<Signature, std::string> sign_blocking_task(const Bytes& uid, const Hash& hash, const Bytes& intent,
                                                         SharedApp& app) {
  std::lock_guard lock(app.mutex);
  auto reply = core_request(app, "identity.sign",
                            CborValue::array({CborValue::bytes(uid), CborValue::bytes(hash.span()), CborValue::bytes(intent)}));
  if (!reply) return std::unexpected(reply.error());
  return signature_from_sign_reply(*reply, uid, intent);
}

// An error here means the core gave no verdict, while a rejected signature is a normal return of
// Invalid. CoreVerifier::verify relies on the difference to log only the former.
std::expected<VerifyOutcome, std::string> verify_blocking_task(const Bytes& data, const Bytes& sign,
                                                               const Bytes& intent, const Bytes& signature_uid,
                                                               const Hash& hash,
                                                               const std::optional<Bytes>& signer_id, SharedApp& app,
                                                               bool genesis) {
  std::lock_guard lock(app.mutex);
  std::expected<CborValue, std::string> reply;
  if (genesis) {
    // The genesis request carries the document itself and leaves out uid, hash and signer id; the
    // other request sends the hash in place of the data.
    reply = core_request(app, "identity.verifyGenesis",
                         CborValue::array({CborValue::bytes(data), CborValue::bytes(sign), CborValue::bytes(intent)}));
  } else {
    reply = core_request(app, "identity.verify",
                         CborValue::array({CborValue::bytes(signature_uid), CborValue::bytes(hash.span()),
                                           CborValue::bytes(sign),
                                           signer_id ? CborValue::bytes(*signer_id) : CborValue::null(),
                                           CborValue::bytes(intent)}));
  }
  if (!reply) return std::unexpected(reply.error());
  return verify_outcome_from_reply(*reply, genesis);
}

Future<Signature, std::string> CoreSigner::sign(Bytes uid, Hash hash, Bytes intent) {
  auto app = app_;
  return Future<Signature, std::string>([app, uid = std::move(uid), hash, intent = std::move(intent)](auto done) {
    // The worker and the completion share this slot. Its empty error is only a starting value: the
    // task overwrites it, or the completion does with the "sign join" text.
    auto result = std::make_shared<std::expected<Signature, std::string>>(std::unexpected(std::string()));
    submit_blocking([result, app, uid, hash, intent] { *result = sign_blocking_task(uid, hash, intent, *app); },
                    [result, done](std::optional<std::string> failure) {
                      if (failure) *result = std::unexpected("sign join: " + *failure);
                      done([result] { return *result; });
                    });
  });
}

// Picks the check from the signature: a 32-byte uid equal to the hash takes the genesis path, any
// other uid goes to "identity.verify". The unnamed first argument is not used.
Future<VerifyOutcome, std::string> CoreVerifier::verify(Bytes, Hash hash, Signature signature, Bytes intent,
                                                        Bytes data) {
  auto app = app_;
  const bool genesis = is_genesis_signature(signature, hash);
  // A signature that names the document itself stands only for an identity's genesis,
  // which the core checks against the key it carries; on anything else it proves nothing.
  if (genesis && !is_identity_genesis(data)) return Future<VerifyOutcome, std::string>::ready(VerifyOutcome::Invalid);
  return Future<VerifyOutcome, std::string>([app, hash, genesis, signature = std::move(signature),
                                             intent = std::move(intent), data = std::move(data)](auto done) {
    auto result = std::make_shared<VerifyOutcome>(VerifyOutcome::Invalid);
    submit_blocking(
        [result, app, hash, genesis, signature, intent, data] {
          auto outcome = verify_blocking_task(data, signature.sign, intent, signature.uid, hash, signature.signerId,
                                              *app, genesis);
          if (outcome) {
            *result = *outcome;
          } else {
            // A request that failed, for instance with no connection to the core, also ends as
            // Invalid; the reason goes to stderr only.
            std::fprintf(stderr, "[vesk-verifier] verify failed: %s\n", outcome.error().c_str());
            *result = VerifyOutcome::Invalid;
          }
        },
        [result, done](std::optional<std::string> failure) {
          if (failure) {
            std::fprintf(stderr, "[vesk-verifier] verify join failed: %s\n", failure->c_str());
            *result = VerifyOutcome::Invalid;
          }
          // The future is completed with a value on this path too, so its error side stays unused
          // and callers see the outcome alone.
          done([result] { return std::expected<VerifyOutcome, std::string>(*result); });
        });
  });
}

}  // namespace vesk::sync
