// The genesis document, the signing rule and the identity operations built on them.
// Every map here is written with definite lengths in a fixed order: the uid is the
// hash of the genesis bytes, so their layout is part of the format.
#include "core/api/identity_ops.h"

#include <algorithm>
#include <cstring>
#include <sys/time.h>
#include <vector>

#include "core/api/vesk_signals.h"
#include "core/apps/vesk_apps.h"
#include "core/config/log_line.h"
#include "core/connection/vesk_context.h"
#include "core/crypto/vesk_crypto.h"
#include "core/discovery/vesk_nearby.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"
#include "core/requests/vesk_requests.h"
#include "document-store/cbor/cbor_stream.h"

using vesk::Bytes;
using vesk::CborValue;

// Only data is filled in; code and msg keep their defaults, which is how a success differs from a
// reply made by err.
vesk_api_reply vesk_api_reply::ack(const CborValue& value) {
  vesk_api_reply r;
  r.data = vesk::encode_value(value);
  return r;
}

vesk_api_reply vesk_api_reply::err(int32_t code, std::string msg) {
  vesk_api_reply r;
  r.code = code;
  r.msg = std::move(msg);
  return r;
}

namespace {

CborValue bytes_of(const uint8_t* p, size_t n) { return CborValue::bytes(std::span<const uint8_t>(p, n)); }

// Keeps the entries in the order they are listed and does not sort them or drop duplicates. The
// genesis bytes depend on this order.
CborValue map_of(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}

// Null covers both args that are no array and an index past its end. The pointer goes into args
// and is good only as long as args lives.
const CborValue* arg(const CborValue& args, size_t i) {
  const CborValue::Array* a = args.as_array();
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

// A byte-string argument of exactly n bytes, or null.
const Bytes* fixed_bytes(const CborValue& args, size_t i, size_t n) {
  // Missing, of another type and of another length all end as null. Operations that answer these
  // cases with different messages test the argument themselves.
  const CborValue* v = arg(args, i);
  const Bytes* b = v ? v->as_bytes() : nullptr;
  return b && b->size() == n ? b : nullptr;
}

// A name cut to its field must stay valid UTF-8, or every reply that carries it would be
// refused by the apps' decoders.
size_t utf8_prefix(const std::string& text, size_t max) {
  return vesk::cbor_stream::utf8_prefix(text.data(), text.size(), max);
}

// The seconds are widened before the multiplication, so the product is computed in 64 bits. 1 s
// and 500000 us give 1500.
int64_t now_ms() {
  timeval tv{};
  vesk_gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

// Changing a key, its position or a value's type here gives new identities a different layout, and
// vesk_op_identity_verify_genesis, which rebuilds the document through this function and compares
// bytes, would then answer false for existing ones.
Bytes vesk_genesis_encode(std::string_view name, int64_t time_ms, const uint8_t pubkey[32]) {
  // The signer id is the SHA-256 of the public key, so it can be derived again from the key alone.
  uint8_t signer_id[32];
  vesk_sha256(pubkey, 32, signer_id);
  CborValue signer = map_of({{"pubkey", bytes_of(pubkey, 32)}, {"signerId", bytes_of(signer_id, 32)}});
  CborValue genesis = map_of({
      {"name", CborValue::text(name)},
      {"time", CborValue::integer(time_ms)},
      {"_type", CborValue::text("identity")},
      {"share", map_of({{"self", CborValue::boolean(true)}})},
      {"write", map_of({{"*", CborValue::text("hash")}, {"$delete", CborValue::text("hash")}})},
      {"signers", CborValue::array({signer})},
  });
  return vesk::encode_value(genesis);
}

// Carries the same time as the genesis it belongs to. The verifier rebuilds the claim from the
// time in the genesis, so its bytes are as fixed as those of the document.
Bytes vesk_genesis_claim_encode(int64_t time_ms) {
  return vesk::encode_value(map_of(
      {{"time", CborValue::integer(time_ms)}, {"type", CborValue::text("identity")}, {"intent", CborValue::text("create")}}));
}

// The message is SHA-256(data) XOR SHA-256(claim), or just SHA-256(data) without a claim. Signing
// and verifying both go through here, so the two sides cannot drift apart. On false, out already
// holds the data hash and must not be used.
bool vesk_signing_message(const uint8_t* data, size_t data_len, const uint8_t* claim, size_t claim_len,
                          uint8_t out[32]) {
  vesk_sha256(data, data_len, out);
  if (!claim || claim_len == 0) return true;
  // Equal inputs have equal hashes, and their XOR is 32 zero bytes whatever the data was. A
  // signature over that message would fit every such pair, so no message is given.
  if (claim_len == data_len && std::memcmp(claim, data, data_len) == 0) return false;
  uint8_t c[32];
  vesk_sha256(claim, claim_len, c);
  for (int i = 0; i < 32; i++) out[i] ^= c[i];
  return true;
}

bool vesk_signing_rule_verify(const uint8_t public_key[32], const uint8_t* data, size_t data_len,
                              const uint8_t* claim, size_t claim_len, const uint8_t signature[64]) {
  uint8_t m[32];
  // A pair without a valid message counts as a failed verification, not as a separate error.
  if (!vesk_signing_message(data, data_len, claim, claim_len, m)) return false;
  return vesk_ed25519_verify(signature, m, 32, public_key) == 1;
}

// Makes a key pair, writes the genesis around its public key, takes the hash of those bytes as uid
// and signs that uid together with a creation claim. The reply holds the three values
// vesk_op_identity_verify_genesis takes: the document, the signature and the claim.
vesk_api_reply vesk_op_identity_create(vesk_core* core, const CborValue& args) {
  const CborValue* name_arg = arg(args, 0);
  const std::string* name = name_arg ? name_arg->as_text() : nullptr;
  if (!name) return vesk_api_reply::err(400, "Argument 1 (name) must be string");
  // The genesis carries the name in full, up to 255 bytes; the stored record below keeps at most
  // 47 of them.
  if (name->size() >= 256) return vesk_api_reply::err(400, "Argument 1 (name) too long");

  vesk_identity_keys keys;
  vesk_identity_create_keys(core, &keys, name->c_str());
  // Read once and used for both the genesis and the claim. Two readings could differ by a
  // millisecond, and the claim rebuilt by the verifier would no longer match.
  const int64_t time_ms = now_ms();
  const Bytes genesis = vesk_genesis_encode(*name, time_ms, keys.public_key);
  // The same limit the verifier puts on its data argument, so a document created here is never too
  // large to be checked there.
  if (genesis.size() > VESK_GENESIS_MAX) {
    vesk_log_line("Failed to build identity document CBOR");
    return vesk_api_reply::err(500, "Internal error: CBOR build failed");
  }
  uint8_t uid[32];
  vesk_sha256(genesis.data(), genesis.size(), uid);
  const Bytes claim = vesk_genesis_claim_encode(time_ms);
  uint8_t message[32], sign[64];
  // The signed data is the 32-byte uid, not the genesis itself. The result needs no test: the
  // claim takes at least 35 bytes, so it can never equal the uid.
  vesk_signing_message(uid, 32, claim.data(), claim.size(), message);
  vesk_ed25519_sign(sign, message, 32, keys.private_key);

  vesk_identity record{};
  std::memcpy(record.uid, uid, 32);
  // The record starts zeroed, so the bytes after the copied prefix end the string. A two-byte
  // character that begins at byte 46 is left out whole and 46 bytes are kept.
  std::memcpy(record.name, name->data(), utf8_prefix(*name, 47));
  vesk_signer& signer = record.signers[0];
  std::memcpy(signer.public_key, keys.public_key, 32);
  std::memcpy(signer.private_key, keys.private_key, 64);
  // Set for the signer and, below, for the identity as a whole. The identity's flag is what the
  // list and get operations test before they show contacts or a join window.
  signer.has_privkey = 1;
  std::memcpy(signer.name, record.name, sizeof signer.name);
  record.signer_count = 1;
  record.has_privkey = 1;
  record.genesis = static_cast<uint8_t*>(vesk_platform_malloc(genesis.size()));
  if (record.genesis) {
    std::memcpy(record.genesis, genesis.data(), genesis.size());
    record.genesis_len = genesis.size();
  }
  volatile uint8_t* secret = keys.private_key;
  for (size_t i = 0; i < sizeof keys.private_key; i++) secret[i] = 0;
  // A failed allocation is answered like a failed save. Nothing has been announced or signalled at
  // this point, so other parts never hear of an identity that was not stored.
  if (!record.genesis || vesk_identity_save(core, &record) != 0) {
    vesk_log_line("Failed to save identity to index");
    return vesk_api_reply::err(500, "Failed to save identity");
  }
  // These steps are given only the uid, so they come after the record has been saved.
  vesk_identity_refresh_local_hosts(core);
  vesk_nearby_announce(core, uid);
  relay_add_identity(core, uid);
  vesk_signals_emit(core, "identity");

  CborValue entry = map_of({{"uid", bytes_of(uid, 32)},
                            {"signerId", bytes_of(keys.uid, 32)},
                            {"algo", CborValue::text("ed25519")},
                            {"sign", bytes_of(sign, 64)},
                            {"claim", CborValue::bytes(claim)}});
  // data is the very buffer that was hashed into the uid. Encoding the document anew with any
  // difference would break the link between the two.
  return vesk_api_reply::ack(
      map_of({{"uid", bytes_of(uid, 32)}, {"data", CborValue::bytes(genesis)}, {"signed", CborValue::array({entry})}}));
}

// Adds a signer known only by its public key; vesk_op_identity_signer_create is the one that makes
// a key pair here.
vesk_api_reply vesk_op_identity_signer_add(vesk_core* core, const CborValue& args) {
  const CborValue* uid_arg = arg(args, 0);
  if (!uid_arg || !uid_arg->is_bytes()) return vesk_api_reply::err(400, "Argument 1 (identityUid) must be Buffer(32)");
  if (uid_arg->as_bytes()->size() != 32) return vesk_api_reply::err(400, "Argument 1 (identityUid) must be 32 bytes");
  const CborValue* key_arg = arg(args, 1);
  if (!key_arg || !key_arg->is_bytes()) return vesk_api_reply::err(400, "Argument 2 (pubkey) must be Buffer(32)");
  if (key_arg->as_bytes()->size() != 32) return vesk_api_reply::err(400, "Argument 2 (pubkey) must be 32 bytes");
  const uint8_t* uid = uid_arg->as_bytes()->data();
  vesk_identity* identity = vesk_identity_find(core, uid);
  if (!identity) return vesk_api_reply::err(404, "Identity not found");

  // Zeroed, so has_privkey stays 0 and the name is empty and terminated unless one is copied in
  // below.
  vesk_signer signer{};
  std::memcpy(signer.public_key, key_arg->as_bytes()->data(), 32);
  const CborValue* name_arg = arg(args, 2);
  // The name is optional, and a value that is not text is passed over without an error.
  if (const std::string* name = name_arg ? name_arg->as_text() : nullptr)
    std::memcpy(signer.name, name->data(), utf8_prefix(*name, 47));
  // A call that returns 0 does not prove that the list grew, so the count is kept for comparison:
  // 2 before and 2 after is answered as added false.
  const uint32_t before = identity->signer_count;
  if (vesk_identity_add_signer(core, uid, &signer) != 0)
    return vesk_api_reply::err(500, "Failed to add signer to identity");
  // Looked up again so that the count is read from the record as it stands after the change, not
  // through the earlier pointer.
  identity = vesk_identity_find(core, uid);
  const bool added = identity && identity->signer_count > before;
  // The announcement, the signal and the pending requests are handled only when a signer was
  // really added; repeating the call without effect stays quiet.
  if (added) {
    vesk_nearby_announce(core, uid);
    vesk_signals_emit(core, "identity");
    vesk_request_db_answer(core, uid);
  }
  return vesk_api_reply::ack(map_of({{"added", CborValue::boolean(added)}}));
}

namespace {

// A claim argument that must be present: bytes of 5 to 512.
const Bytes* required_claim(const CborValue& args, size_t i, vesk_api_reply* error) {
  // A missing claim and one of another type share an error, and a size outside the limits has its
  // own. *error is written only when null is returned.
  const CborValue* c = arg(args, i);
  if (!c || !c->is_bytes()) {
    *error = vesk_api_reply::err(345, "Invalid claim: expected Buffer.");
    return nullptr;
  }
  const Bytes* b = c->as_bytes();
  if (b->size() < VESK_CLAIM_MIN || b->size() > VESK_CLAIM_MAX) {
    *error = vesk_api_reply::err(345, "Claim too large or too small.");
    return nullptr;
  }
  return b;
}

}  // namespace

// Malformed arguments and a document without a usable first signer are answered with error 345. A
// well-formed document that fails the later checks is an ack of false, so callers must look at the
// value and not just at the code.
vesk_api_reply vesk_op_identity_verify_genesis(vesk_core*, const CborValue& args) {
  const CborValue* data_arg = arg(args, 0);
  if (!data_arg || !data_arg->is_bytes()) return vesk_api_reply::err(345, "Invalid data: expected Buffer.");
  const Bytes& data = *data_arg->as_bytes();
  if (data.empty() || data.size() > VESK_GENESIS_MAX) return vesk_api_reply::err(345, "Data too large or empty.");
  const Bytes* sign = fixed_bytes(args, 1, 64);
  if (!sign) return vesk_api_reply::err(345, "Invalid signature: expected Buffer(64).");
  vesk_api_reply error;
  const Bytes* claim = required_claim(args, 2, &error);
  if (!claim) return error;

  auto genesis = vesk::decode_cbor(data);
  if (!genesis) return vesk_api_reply::err(345, "Failed to read data.");
  const CborValue* signers = genesis->map_get("signers");
  if (!signers) return vesk_api_reply::err(345, "Genesis missing signers array.");
  const CborValue::Array* list = signers->as_array();
  if (!list) return vesk_api_reply::err(345, "signers is not an array.");
  // Only the first signer is read. A document with more than one fails the byte comparison below,
  // as the rebuilt genesis has exactly one.
  if (list->empty() || !(*list)[0].is_map()) return vesk_api_reply::err(345, "signers[0] is not a map.");
  const Bytes* pubkey = nullptr;
  for (const auto& [k, v] : *(*list)[0].as_map()) {  // the last "pubkey" counts
    const std::string* key = k.as_text();
    // A later entry of the wrong type or size replaces a good one with null: a valid key followed
    // by a second "pubkey" of 31 bytes ends in the error below.
    if (key && *key == "pubkey") pubkey = v.as_bytes() && v.as_bytes()->size() == 32 ? v.as_bytes() : nullptr;
  }
  if (!pubkey) return vesk_api_reply::err(345, "No pubkey found in genesis signers.");
  // Only a genesis as identity.create writes it, under its creation claim, is vouched
  // for by its own key: any other data signed by a key it names proves nothing.
  const CborValue* name = genesis->map_get("name");
  const CborValue* time = genesis->map_get("time");
  if (!name || !name->as_text() || !time || !time->as_i64()) return vesk_api_reply::ack(CborValue::boolean(false));
  // The document is rebuilt from its own name, time and key. An extra field, another order, a
  // signerId that is not the key's hash or another number encoding makes the bytes differ. The
  // claim must likewise carry the same time as the document.
  if (vesk_genesis_encode(*name->as_text(), *time->as_i64(), pubkey->data()) != data ||
      vesk_genesis_claim_encode(*time->as_i64()) != *claim)
    return vesk_api_reply::ack(CborValue::boolean(false));
  uint8_t uid[32];
  // Derived from the received bytes as in vesk_op_identity_create, so the signature is checked
  // over the uid that was signed there.
  vesk_sha256(data.data(), data.size(), uid);
  const bool ok = vesk_signing_rule_verify(pubkey->data(), uid, 32, claim->data(), claim->size(), sign->data());
  return vesk_api_reply::ack(CborValue::boolean(ok));
}

// Checks a signature over a hash the caller supplies, with no view of the document behind it. True
// says only that the key signed this hash with this claim, not that the key belongs to an
// identity.
vesk_api_reply vesk_op_identity_verify_raw(vesk_core*, const CborValue& args) {
  const Bytes* pubkey = fixed_bytes(args, 0, 32);
  if (!pubkey) return vesk_api_reply::err(345, "Invalid pubkey: expected Buffer(32).");
  const Bytes* hash = fixed_bytes(args, 1, 32);
  if (!hash) return vesk_api_reply::err(345, "Invalid hash: expected Buffer(32).");
  const Bytes* sign = fixed_bytes(args, 2, 64);
  if (!sign) return vesk_api_reply::err(345, "Invalid signature: expected Buffer(64).");
  vesk_api_reply error;
  const Bytes* claim = required_claim(args, 3, &error);
  if (!claim) return error;
  // The given hash is treated as data and hashed once more: the message is SHA-256(hash) XOR
  // SHA-256(claim). An identity's uid passed as the hash therefore matches the signature made when
  // it was created.
  const bool ok =
      vesk_signing_rule_verify(pubkey->data(), hash->data(), 32, claim->data(), claim->size(), sign->data());
  return vesk_api_reply::ack(CborValue::boolean(ok));
}

namespace {

// The identityUid argument of the signer operations: the reply's error, or null.
const Bytes* identity_uid_arg(const CborValue& args, vesk_api_reply* error, const char* what) {
  // what is the argument's name as it appears in the error text. *error is left alone on success,
  // and the returned pointer goes into args.
  const CborValue* v = arg(args, 0);
  if (!v || !v->is_bytes()) {
    *error = vesk_api_reply::err(400, std::string("Argument 1 (") + what + ") must be Buffer(32)");
    return nullptr;
  }
  if (v->as_bytes()->size() != 32) {
    *error = vesk_api_reply::err(400, std::string("Argument 1 (") + what + ") must be 32 bytes");
    return nullptr;
  }
  return v->as_bytes();
}

}  // namespace

vesk_api_reply vesk_op_identity_export(vesk_core* core, const CborValue& args) {
  const Bytes* uid = fixed_bytes(args, 0, 32);
  if (!uid) {
    vesk_log_line("Could not get argument[0]: uid, expecting Buffer(32)");
    return vesk_api_reply::err(8, "Missing export uid argument, expecting Buffer(32)");
  }
  // The export is given this buffer and its size as the limit; len then tells how much of it was
  // used.
  Bytes out(16384);
  uint32_t len = 0;
  if (vesk_identity_export(core, uid->data(), out.data(), static_cast<uint32_t>(out.size()), &len) != 0)
    return vesk_api_reply::err(343, "Failed to export identity.");
  // Without the cut the reply would carry the unused zero bytes after the document.
  out.resize(len);
  vesk_api_reply r;
  r.data = std::move(out);  // already one encoded document
  return r;
}

// Ends what uses the identity before the record goes: first its connections, then its relays, then
// its stored requests. The uid is read from the arguments, so it stays valid once the record is
// gone.
vesk_api_reply vesk_op_identity_remove(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  const Bytes* uid = identity_uid_arg(args, &error, "uid");
  if (!uid) return error;
  if (!vesk_identity_find(core, uid->data())) return vesk_api_reply::err(404, "Identity not found");
  // The pool is tested in the loop condition, so a core without one closes nothing and goes on.
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    // Slots in other states are left alone, even if their luid field still holds this uid.
    if ((ctx->state == VESK_CONTEXT_IN_MAKING || ctx->state == VESK_CONTEXT_CONNECTED) &&
        std::memcmp(ctx->luid, uid->data(), 32) == 0)
      vesk_close_connection(core, ctx);
  }
  relay_close_for_identity(core, uid->data());
  vesk_request_db_remove_uid(core, uid->data());
  const bool removed = vesk_identity_remove(core, uid->data()) == 0;
  vesk_api_reply r = vesk_api_reply::ack(CborValue::boolean(removed));
  // Handed over with the reply instead of being emitted here, and set even when the removal is
  // answered with false.
  r.signal_after = "identity";
  return r;
}

// Makes a new key pair for an existing identity and stores both halves. The caller gets back only
// the public key.
vesk_api_reply vesk_op_identity_signer_create(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  const Bytes* uid = identity_uid_arg(args, &error, "identityUid");
  if (!uid) return error;
  if (!vesk_identity_find(core, uid->data())) return vesk_api_reply::err(404, "Identity not found");
  // Used when the argument is missing or not text. An empty string that was given is kept as it
  // is.
  std::string name = "Signer";
  const CborValue* name_arg = arg(args, 1);
  // Cut before the keys are made, so the key creation and the stored signer get the same name.
  if (const std::string* given = name_arg ? name_arg->as_text() : nullptr) name = given->substr(0, utf8_prefix(*given, 47));
  vesk_identity_keys keys;
  vesk_identity_create_keys(core, &keys, name.c_str());
  vesk_signer signer{};
  std::memcpy(signer.public_key, keys.public_key, 32);
  std::memcpy(signer.private_key, keys.private_key, 64);
  signer.has_privkey = 1;
  // At most 47 bytes by the cut above or from the default; the zeroed signer provides the
  // terminator.
  std::memcpy(signer.name, name.data(), name.size());
  // The writes go through a volatile pointer because the compiler may drop plain writes to a local
  // object that is not read again.
  volatile uint8_t* secret = keys.private_key;
  for (size_t i = 0; i < sizeof keys.private_key; i++) secret[i] = 0;
  const int rc = vesk_identity_add_signer(core, uid->data(), &signer);
  // The signer holds a second copy of the key. It is cleared before rc is looked at, so the
  // failure return passes through here too.
  volatile uint8_t* copy = signer.private_key;
  for (size_t i = 0; i < sizeof signer.private_key; i++) copy[i] = 0;
  if (rc != 0) return vesk_api_reply::err(500, "Failed to add signer to identity");
  vesk_nearby_announce(core, uid->data());
  // The identity registers with its relays again, now that it has a new signer.
  for (vesk_relay_client* e = core->relay_clients; e; e = e->next)
    if (std::memcmp(e->uid, uid->data(), 32) == 0) relay_client_connect(core, e, e->uid);
  vesk_signals_emit(core, "identity");
  // Clearing touched only the private half, so the public key in keys is still there for the
  // reply.
  return vesk_api_reply::ack(map_of({{"pubkey", bytes_of(keys.public_key, 32)}}));
}

vesk_api_reply vesk_op_identity_signer_remove(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  const Bytes* uid = identity_uid_arg(args, &error, "identityUid");
  if (!uid) return error;
  const CborValue* id_arg = arg(args, 1);
  if (!id_arg || !id_arg->is_bytes()) return vesk_api_reply::err(400, "Argument 2 (signerId) must be Buffer(32)");
  if (id_arg->as_bytes()->size() != 32) return vesk_api_reply::err(400, "Argument 2 (signerId) must be 32 bytes");
  const vesk_identity* identity = vesk_identity_find(core, uid->data());
  if (!identity) return vesk_api_reply::err(404, "Identity not found");
  const uint8_t* public_key = nullptr;
  // A copy outside the record, since the removal is what changes the signer list the key was found
  // in.
  uint8_t key[32];
  for (uint32_t i = 0; i < identity->signer_count; i++) {
    uint8_t id[32];
    // Signers are looked up by id but removed by public key. The record is searched by deriving
    // the id of each signer's key until one matches.
    vesk_signer_id(identity->signers[i].public_key, id);
    if (std::memcmp(id, id_arg->as_bytes()->data(), 32) == 0) {
      std::memcpy(key, identity->signers[i].public_key, 32);
      public_key = key;
      break;
    }
  }
  if (!public_key) return vesk_api_reply::err(404, "Signer not found in identity");
  // A removal that fails after the signer was found is an ack of false, not an error.
  const bool removed = vesk_identity_remove_signer(core, uid->data(), public_key) == 0;
  vesk_signals_emit(core, "identity");
  vesk_api_reply r = vesk_api_reply::ack(CborValue::boolean(removed));
  r.signal_after = "identity";  // apps that re-read on the first signal see the result too
  return r;
}

namespace {

// Cuts by bytes and may split a character, so callers pass text that already fits or was cut with
// utf8_prefix. cap must be at least 1, because cap - 1 would wrap at 0.
void copy_text(char* out, size_t cap, const std::string& text) {
  const size_t n = std::min(text.size(), cap - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// One host of an update's "hosts" list; false when the element yields no host.
bool host_from_map(const CborValue& item, vesk_identity_host* host, bool* public_given) {
  // Only hostId is required. Any other field that is missing, too long or of the wrong type is
  // left empty without an error, and vesk_op_identity_update then fills it from the stored host.
  if (!item.is_map()) return false;
  *host = vesk_identity_host{};
  *public_given = false;
  const CborValue* id = item.map_get("hostId");
  if (!id || !id->as_bytes() || id->as_bytes()->size() != 32) return false;
  std::memcpy(host->host_id, id->as_bytes()->data(), 32);
  // A name over 46 bytes is dropped, not shortened, so a host already stored keeps its old name.
  if (const CborValue* v = item.map_get("name"); v && v->as_text() && v->as_text()->size() <= 46)
    copy_text(host->name, sizeof host->name, *v->as_text());
  if (const CborValue* v = item.map_get("role"); v && v->as_text() && v->as_text()->size() <= 14)
    copy_text(host->role, sizeof host->role, *v->as_text());
  // public_given tells an explicit false from an absent field. Without it, an update that leaves
  // the field out would make a public host private.
  if (const CborValue* v = item.map_get("public"); v && v->as_bool()) {
    host->is_public = *v->as_bool() ? 1 : 0;
    *public_given = true;
  }
  if (const CborValue* v = item.map_get("transports"); v && v->as_array()) {
    for (const CborValue& t : *v->as_array()) {
      // Entries beyond the field's capacity are ignored. One that is not text or is over 62 bytes
      // is skipped and takes up no place.
      if (host->transport_count >= VESK_HOST_TRANSPORTS) break;
      if (!t.as_text() || t.as_text()->size() > 62) continue;
      copy_text(host->transports[host->transport_count++], 64, *t.as_text());
    }
  }
  return true;
}

}  // namespace

// Applies the fields it recognizes to the record in memory and then writes the database once. An
// update with nothing usable in it is still answered with success, but writes and signals nothing.
vesk_api_reply vesk_op_identity_update(vesk_core* core, const CborValue& args) {
  const Bytes* uid = fixed_bytes(args, 0, 32);
  if (!uid) return vesk_api_reply::err(400, "Argument 1 must be Buffer(32)");
  const CborValue* changes = arg(args, 1);
  if (!changes || !changes->is_map()) return vesk_api_reply::err(400, "Argument 2 must be object");
  vesk_identity* identity = vesk_identity_find(core, uid->data());
  if (!identity) return vesk_api_reply::err(404, "Identity not found");

  // A new name follows the rule of identity.create: up to 255 bytes, of which the record
  // keeps what fits its field, cut at a character boundary. The whole update is refused
  // for a longer one, so that no part of it is applied.
  const CborValue* name = changes->map_get("name");
  const std::string* new_name = name ? name->as_text() : nullptr;
  if (new_name && new_name->size() >= 256) return vesk_api_reply::err(400, "Argument 2 (name) too long");
  bool applied = false;
  bool renamed = false;
  if (new_name) {
    const std::string kept = new_name->substr(0, utf8_prefix(*new_name, sizeof identity->name - 1));
    // The cut form is compared, so a long name that shortens to the stored one is not a rename and
    // causes no announcement.
    renamed = kept != identity->name;
    copy_text(identity->name, sizeof identity->name, kept);
    applied = true;
  }
  // The given list replaces the stored one: a host it does not name is gone afterwards, and an
  // empty array removes them all.
  if (const CborValue* hosts = changes->map_get("hosts"); hosts && hosts->as_array()) {
    vesk_identity_host* list = nullptr;
    // tail points at the link to fill next, at first the head itself. Hosts are appended in the
    // order given, with no special case for the first.
    vesk_identity_host** tail = &list;
    uint8_t count = 0;
    for (const CborValue& item : *hosts->as_array()) {
      vesk_identity_host in;
      bool public_given = false;
      // host_count is a uint8_t, so at most 255 hosts are taken; one more would wrap the count to
      // 0.
      if (count == 0xff || !host_from_map(item, &in, &public_given)) continue;
      // A host already stored under this id supplies what the update left out. Sending only hostId
      // and a new name therefore keeps its role, transports and public flag.
      for (const vesk_identity_host* old = identity->hosts; old; old = old->next) {
        if (std::memcmp(old->host_id, in.host_id, 32) != 0) continue;
        // An absent list and an empty one look alike here, and both keep the stored transports.
        if (in.transport_count == 0) {
          std::memcpy(in.transports, old->transports, sizeof in.transports);
          in.transport_count = old->transport_count;
        }
        if (!public_given) in.is_public = old->is_public;
        if (!in.name[0]) std::memcpy(in.name, old->name, sizeof in.name);
        if (!in.role[0]) std::memcpy(in.role, old->role, sizeof in.role);
        // host_from_map does not read a last-seen time, so this carries the stored one over.
        in.last_seen = std::max(in.last_seen, old->last_seen);
        break;
      }
      auto* host = static_cast<vesk_identity_host*>(vesk_platform_malloc(sizeof(vesk_identity_host)));
      if (!host) break;
      *host = in;
      host->next = nullptr;
      *tail = host;
      tail = &host->next;
      count++;
    }
    // Freed only now because the merge above reads the old hosts. The new nodes hold copies of
    // what they took over, with no pointers into the old list.
    vesk_identity_free_hosts(identity->hosts);
    identity->hosts = list;
    identity->host_count = count;
    applied = true;
  }
  // A value of another type or length is ignored and leaves the stored hash in place.
  if (const CborValue* head = changes->map_get("headHash"); head && head->as_bytes() && head->as_bytes()->size() == 32) {
    std::memcpy(identity->head_hash, head->as_bytes()->data(), 32);
    identity->has_head_hash = 1;
    applied = true;
  }
  if (applied) {
    // One write covers the name, the hosts and the head hash, and it comes before the signal so
    // that nobody is told of a change that failed to save.
    if (vesk_identity_db_write(core) != 0) return vesk_api_reply::err(500, "Failed to save identity");
    // Peers on the local network learn the new name from the next announcement.
    if (renamed && identity->has_privkey) vesk_nearby_announce(core, identity->uid);
    vesk_signals_emit(core, "identity");
  }
  return vesk_api_reply::ack(map_of({{"success", CborValue::boolean(true)}}));
}

// ---- list and get ---------------------------------------------------------------------

namespace {

// Compared with the encoded size in bytes. A list above it is answered with an error, not
// shortened.
#define LIST_RESULT_MAX 200256
// Counts granted identities and their contacts together.
#define LIST_MAX_FOR_APPS 64

// Empty, zero and false fields are left out, so a reader must take a missing "public" as false and
// a missing "lastSeen" as unknown.
CborValue host_of(const vesk_identity_host& h, bool with_transports) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("hostId"), bytes_of(h.host_id, 32));
  if (h.name[0]) m.emplace_back(CborValue::text("name"), CborValue::text(h.name));
  if (h.role[0]) m.emplace_back(CborValue::text("role"), CborValue::text(h.role));
  if (h.last_seen) m.emplace_back(CborValue::text("lastSeen"), CborValue::integer(h.last_seen));
  if (h.is_public) m.emplace_back(CborValue::text("public"), CborValue::boolean(true));
  if (with_transports && h.transport_count) {
    CborValue::Array list;
    // The second bound keeps the loop inside the array even if the stored count is larger.
    for (uint8_t i = 0; i < h.transport_count && i < VESK_HOST_TRANSPORTS; i++)
      list.push_back(CborValue::text(h.transports[i]));
    m.emplace_back(CborValue::text("transports"), CborValue::array(std::move(list)));
  }
  return CborValue::map(std::move(m));
}

CborValue hosts_of(const vesk_identity& id, bool with_transports) {
  CborValue::Array list;
  for (const vesk_identity_host* h = id.hosts; h; h = h->next) list.push_back(host_of(*h, with_transports));
  return CborValue::array(std::move(list));
}

// Ids and fingerprints are computed from the public keys on each call. The entries say nothing
// about which signers have a private key here.
CborValue signers_of(const vesk_identity& id) {
  CborValue::Array list;
  for (uint32_t i = 0; i < id.signer_count && i < VESK_MAX_SIGNERS; i++) {
    const vesk_signer& s = id.signers[i];
    uint8_t signer_id[32];
    char fingerprint[10];
    vesk_signer_id(s.public_key, signer_id);
    vesk_fingerprint(s.public_key, fingerprint);
    CborValue::Map m;
    m.emplace_back(CborValue::text("signerId"), bytes_of(signer_id, 32));
    if (s.name[0]) m.emplace_back(CborValue::text("name"), CborValue::text(s.name));
    m.emplace_back(CborValue::text("fingerprint"), CborValue::text(fingerprint));
    list.push_back(CborValue::map(std::move(m)));
  }
  return CborValue::array(std::move(list));
}

// An identity without a private key gets an empty array, even if its record holds contacts.
CborValue contacts_of(const vesk_identity& id) {
  CborValue::Array list;
  if (id.has_privkey)
    for (uint16_t i = 0; i < id.contact_count; i++) list.push_back(bytes_of(id.contacts[i], 32));
  return CborValue::array(std::move(list));
}

// The summary identity.list writes; the full form adds signers and the join window.
CborValue summary_of(const vesk_identity& id, bool full) {
  // full is passed only for an admin caller. Contacts and hosts are left out when there are none,
  // unlike in detail_of, where both are always present.
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), bytes_of(id.uid, 32));
  m.emplace_back(CborValue::text("name"), CborValue::text(id.name));
  m.emplace_back(CborValue::text("privkey"), CborValue::boolean(id.has_privkey != 0));
  if (id.has_privkey && id.contact_count) m.emplace_back(CborValue::text("contacts"), contacts_of(id));
  if (full && id.signer_count) m.emplace_back(CborValue::text("signers"), signers_of(id));
  // The join code lets others in, so it goes only into the full form, and only while the window is
  // marked as enabled.
  if (full && id.has_privkey && id.join_enabled) {
    m.emplace_back(CborValue::text("joinMode"), CborValue::boolean(true));
    m.emplace_back(CborValue::text("joinCode"), CborValue::text(id.join_code));
    m.emplace_back(CborValue::text("joinExpires"), CborValue::integer(id.join_expiry));
  }
  if (id.hosts) m.emplace_back(CborValue::text("hosts"), hosts_of(id, false));
  return CborValue::map(std::move(m));
}

// The detail identity.get writes; signers and a contact's kept certificate only in the
// full form.
CborValue detail_of(const vesk_identity& id, bool full) {
  // Hosts come with their transports here, which the summary leaves out. Empty contacts and hosts
  // are written as empty arrays.
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), bytes_of(id.uid, 32));
  m.emplace_back(CborValue::text("name"), CborValue::text(id.name));
  m.emplace_back(CborValue::text("privkey"), CborValue::boolean(id.has_privkey != 0));
  if (full) m.emplace_back(CborValue::text("signers"), signers_of(id));
  m.emplace_back(CborValue::text("contacts"), contacts_of(id));
  m.emplace_back(CborValue::text("hosts"), hosts_of(id, true));
  if (id.has_head_hash) m.emplace_back(CborValue::text("headHash"), bytes_of(id.head_hash, 32));
  if (full && id.cert && id.cert_len) m.emplace_back(CborValue::text("cert"), bytes_of(id.cert, id.cert_len));
  return CborValue::map(std::move(m));
}

// Callback for the admin's walk over the store; out is the array being filled, and true asks for
// the next identity.
bool collect_all(vesk_identity* id, void* out) {
  static_cast<CborValue::Array*>(out)->push_back(summary_of(*id, true));
  return true;
}

// Compares addresses, not uids. This works while lookups of one uid give the same record, so
// nothing may change the store while seen is in use.
bool listed(const std::vector<const vesk_identity*>& seen, const vesk_identity* id) {
  return std::find(seen.begin(), seen.end(), id) != seen.end();
}

// A non-admin app sees uid when it is a contact of a local identity granted to it that
// its contact settings let it reach.
bool visible_contact(vesk_core* core, const vesk_app_permission* perm, const uint8_t uid[32]) {
  // One granted identity that passes every test is enough; a contact held back under one may still
  // be visible through another. The second bound keeps the index inside the array.
  for (uint8_t g = 0; g < perm->identity_count && g < VESK_APP_MAX_IDENTITIES; g++) {
    const vesk_identity* granted = vesk_identity_find(core, perm->identities[g]);
    if (granted && granted->has_privkey && vesk_identity_has_contact(core, granted->uid, uid) &&
        vesk_app_db_contact_allowed(core, perm->vsid, granted->uid, uid))
      return true;
  }
  return false;
}

}  // namespace

// An admin gets the full summary of every identity in the store. An app gets its granted
// identities and their allowed contacts in the short form, and a caller without a permission
// record gets an empty list, not an error.
vesk_api_reply vesk_op_identity_list(vesk_core* core, const vesk_api_caller& caller) {
  CborValue::Array list;
  if (caller.admin) {
    vesk_identity_foreach(core, collect_all, &list);
  } else if (const vesk_app_permission* perm = caller.vsid ? vesk_app_permission_find(core, caller.vsid) : nullptr) {
    std::vector<const vesk_identity*> seen;
    for (uint8_t g = 0; g < perm->identity_count && g < VESK_APP_MAX_IDENTITIES; g++) {
      if (seen.size() >= LIST_MAX_FOR_APPS) break;
      const vesk_identity* granted = vesk_identity_find(core, perm->identities[g]);
      // A grant may name an identity that is no longer stored, or one already listed as a contact
      // of an earlier grant.
      if (!granted || listed(seen, granted)) continue;
      seen.push_back(granted);
      // A granted identity without a private key is listed itself, but its contacts are not
      // followed.
      if (!granted->has_privkey) continue;
      // With one granted identity and 100 allowed contacts, the list ends at that identity and 63
      // of them.
      for (uint16_t c = 0; c < granted->contact_count && seen.size() < LIST_MAX_FOR_APPS; c++) {
        const vesk_identity* contact = vesk_identity_find(core, granted->contacts[c]);
        // A contact shared by two granted identities appears once. Its permission is asked for
        // each of them, so a refusal under the first does not hide it under the second.
        if (contact && !listed(seen, contact) &&
            vesk_app_db_contact_allowed(core, perm->vsid, granted->uid, contact->uid))
          seen.push_back(contact);
      }
    }
    for (const vesk_identity* id : seen) list.push_back(summary_of(*id, false));
  }
  vesk_api_reply r = vesk_api_reply::ack(CborValue::array(std::move(list)));
  if (r.data.size() > LIST_RESULT_MAX) {
    vesk_log_line("CBOR error in identity_list_all");
    return vesk_api_reply::err(500, "Internal error");
  }
  return r;
}

vesk_api_reply vesk_op_identity_get(vesk_core* core, const CborValue& args, const vesk_api_caller& caller) {
  const CborValue* uid_arg = arg(args, 0);
  if (!uid_arg || !uid_arg->is_bytes()) return vesk_api_reply::err(400, "Argument 1 must be Buffer");
  if (uid_arg->as_bytes()->size() != 32) return vesk_api_reply::err(400, "Argument 1 must be Buffer(32)");
  const uint8_t* uid = uid_arg->as_bytes()->data();
  if (!caller.admin) {
    const vesk_app_permission* perm = caller.vsid ? vesk_app_permission_find(core, caller.vsid) : nullptr;
    // Tested before the lookup, so an app gets the same 403 for an identity that does not exist as
    // for one it may not see; only a permitted uid can lead to the 404 below.
    if (!perm || !(vesk_app_db_has_identity(core, perm->vsid, uid) || visible_contact(core, perm, uid)))
      return vesk_api_reply::err(403, "Identity not granted");
  }
  const vesk_identity* id = vesk_identity_find(core, uid);
  if (!id) return vesk_api_reply::err(404, "Identity not found");
  // An app gets the detail without signers and without a contact's certificate.
  return vesk_api_reply::ack(detail_of(*id, caller.admin));
}
