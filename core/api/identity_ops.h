// Identity operations of the app API: the genesis document that founds an identity
// (its bytes fix the uid), the signing rule shared with signing and verification, and
// the bodies of the identity operations (create, list, get, update, remove, export and
// the signer operations, verifyGenesis, verifyRaw). Handlers take the decoded argument
// array and give a reply that the RPC engine sends as {ack} or {err}; the admin check is
// the caller's, while list and get apply the apps database's grants themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document-store/cbor/cbor.h"

struct vesk_core;

#define VESK_GENESIS_MAX 4096
#define VESK_SIGN_DATA_MAX 16384
#define VESK_CLAIM_MIN 5
#define VESK_CLAIM_MAX 512

// What an operation answers: an ack with encoded data (code 0), or an err {code, msg}.
// open: the request stays open and is answered later (a bridged verification).
struct vesk_api_reply {
  int32_t code = 0;
  std::string msg;
  vesk::Bytes data;
  bool open = false;
  // A signal for the admin apps and the apps granted an identity, raised once the
  // reply has gone out (the operations that answer first and then tell the apps).
  const char* signal_after = nullptr;

  static vesk_api_reply ack(const vesk::CborValue& value);
  static vesk_api_reply err(int32_t code, std::string msg);
};

// The genesis document: {"name", "time", "_type": "identity", "share": {"self": true},
// "write": {"*": "hash", "$delete": "hash"}, "signers": [{"pubkey", "signerId"}]}.
vesk::Bytes vesk_genesis_encode(std::string_view name, int64_t time_ms, const uint8_t pubkey[32]);
// The creation claim {"time", "type": "identity", "intent": "create"}.
vesk::Bytes vesk_genesis_claim_encode(int64_t time_ms);

// The 32 bytes a signature covers: SHA-256(data) XOR SHA-256(claim), or SHA-256(data)
// without a claim. False when the claim equals the data: the XOR would be all zeros
// and one signature would then stand for every such pair.
bool vesk_signing_message(const uint8_t* data, size_t data_len, const uint8_t* claim, size_t claim_len,
                          uint8_t out[32]);
// Ed25519 under the signing rule; false also for a claim equal to the data.
bool vesk_signing_rule_verify(const uint8_t public_key[32], const uint8_t* data, size_t data_len,
                              const uint8_t* claim, size_t claim_len, const uint8_t signature[64]);

// identity.create (name): a new local identity; {uid, data, signed}.
vesk_api_reply vesk_op_identity_create(vesk_core* core, const vesk::CborValue& args);
// identity.signer.add (identityUid, pubkey, name?): {added}.
vesk_api_reply vesk_op_identity_signer_add(vesk_core* core, const vesk::CborValue& args);
// identity.verifyGenesis (data, sign, claim): boolean.
vesk_api_reply vesk_op_identity_verify_genesis(vesk_core* core, const vesk::CborValue& args);
// identity.verifyRaw (pubkey, hash, sign, claim): boolean.
vesk_api_reply vesk_op_identity_verify_raw(vesk_core* core, const vesk::CborValue& args);
// Who calls list and get: an admin app sees every identity with its signers; another
// app sees what the apps database grants it (vsid).
struct vesk_api_caller {
  const uint8_t* vsid = nullptr;
  bool admin = false;
};

// identity.list (): summaries of the identities the caller may see, at most 64 for an
// app that is not admin.
vesk_api_reply vesk_op_identity_list(vesk_core* core, const vesk_api_caller& caller);
// identity.get (uid): the identity with its contacts and hosts (and signers for admins).
vesk_api_reply vesk_op_identity_get(vesk_core* core, const vesk::CborValue& args, const vesk_api_caller& caller);
// identity.update (uid, {name?, hosts?, headHash?}): {success}.
vesk_api_reply vesk_op_identity_update(vesk_core* core, const vesk::CborValue& args);
// identity.export (uid): the identity document.
vesk_api_reply vesk_op_identity_export(vesk_core* core, const vesk::CborValue& args);
// identity.remove (uid): true when removed.
vesk_api_reply vesk_op_identity_remove(vesk_core* core, const vesk::CborValue& args);
// identity.signer.create (identityUid, name?): {pubkey} of a new signer with its private key.
vesk_api_reply vesk_op_identity_signer_create(vesk_core* core, const vesk::CborValue& args);
// identity.signer.remove (identityUid, signerId): true when removed.
vesk_api_reply vesk_op_identity_signer_remove(vesk_core* core, const vesk::CborValue& args);
