// Identity creation and its genesis, signers, signing and verification under the
// signing rule, and the verify bridge's pending list, on a scratch core.
#include "core/api/identity_ops.h"
#include "core/api/sign_ops.h"
#include "core/apps/vesk_apps.h"
#include "core/config/tests/scratch_core.h"
#include "core/crypto/vesk_crypto.h"

#include <sodium.h>

#include <cstring>

namespace {
namespace identity_ops_test {

using vesk::Bytes;
using vesk::CborValue;

// Every operation takes its arguments as one CBOR array, in positional order. The array is taken
// by value and moved, so a braced list at the call site is not copied a second time.
CborValue args(CborValue::Array a) { return CborValue::array(std::move(a)); }
CborValue bytes(const Bytes& b) { return CborValue::bytes(b); }
Bytes filled(size_t n, uint8_t b) { return Bytes(n, b); }

// Unwraps a reply that must have succeeded. It uses EXPECT because gtest's ASSERT macros need a
// function returning void. After a failure the test carries on with a default CborValue, and the
// message of the reply is already in the log.
CborValue decoded(const vesk_api_reply& r) {
  EXPECT_EQ(r.code, 0) << r.msg;
  auto v = vesk::decode_cbor(r.data);
  EXPECT_TRUE(v);
  return v ? *v : CborValue();
}

// Each test gets its own fixture object, so identities made through create() in one test are not
// in the core_ of another.
class IdentityOpsTest : public ScratchCore {
 protected:
  // The broadcast hook is set without naming a core, so it would outlive the test that set it. The
  // tests install lambdas that capture their locals by reference, and those locals are gone once
  // the body returns. The hook is therefore cleared first, before the base class takes the core
  // down.
  void TearDown() override {
    vesk_verify_bridge_set_broadcast(nullptr);
    ScratchCore::TearDown();
  }
  // A new identity: the whole create reply.
  CborValue create(const std::string& name) {
    // The reply is a map with "uid", "data" (the encoded genesis) and "signed" (a list of
    // signature entries).
    return decoded(vesk_op_identity_create(core_, args({CborValue::text(name)})));
  }
};

// The uid is not chosen but derived: it is the SHA-256 of the exact genesis bytes. A change in the
// encoding, even one that decodes to the same values, would therefore give another uid.
TEST_F(IdentityOpsTest, CreateGivesAUidOfTheGenesisBytesAndAVerifyingEntry) {
  const CborValue created = create("Alice");
  const Bytes& uid = *created.map_get("uid")->as_bytes();
  const Bytes& data = *created.map_get("data")->as_bytes();
  uint8_t hash[32];
  // Hashed with libsodium directly, so the expected uid does not come from the core's own hash
  // function.
  crypto_hash_sha256(hash, data.data(), data.size());
  EXPECT_EQ(uid, Bytes(hash, hash + 32));

  auto genesis = vesk::decode_cbor(data);
  ASSERT_TRUE(genesis);
  // The order of the keys is checked as well as their presence, because the uid depends on the
  // bytes and so on the order in which the entries were written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *genesis->as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "time", "_type", "share", "write", "signers"}));
  // CBOR keeps the major type in the top three bits: a map is 5 << 5 = 0xA0, and six entries make
  // 0xA6. A map of indefinite length would start with 0xBF.
  EXPECT_EQ(data[0], 0xA6);  // definite map of six

  const CborValue& entry = (*created.map_get("signed")->as_array())[0];
  EXPECT_EQ(*entry.map_get("algo")->as_text(), "ed25519");
  const Bytes& claim = *entry.map_get("claim")->as_bytes();
  auto claim_map = vesk::decode_cbor(claim);
  ASSERT_TRUE(claim_map);
  EXPECT_EQ(*claim_map->map_get("intent")->as_text(), "create");
  // Claim and genesis must carry the same time value, so creation cannot read the clock separately
  // for each of them and let them drift apart.
  EXPECT_EQ(*claim_map->map_get("time"), *genesis->map_get("time"));

  // the signature is Ed25519 over SHA-256(uid) XOR SHA-256(claim), checked independently
  const Bytes& pubkey = *(*genesis->map_get("signers")->as_array())[0].map_get("pubkey")->as_bytes();
  uint8_t m[32], c[32];
  // The uid is already a SHA-256 digest, yet the rule hashes it once more before the XOR. Leaving
  // this second hash out would give a different message.
  crypto_hash_sha256(m, uid.data(), 32);
  crypto_hash_sha256(c, claim.data(), claim.size());
  for (int i = 0; i < 32; i++) m[i] ^= c[i];
  EXPECT_EQ(crypto_sign_verify_detached(entry.map_get("sign")->as_bytes()->data(), m, 32, pubkey.data()), 0);

  // Only the data, signature and claim are passed. The uid and the public key both have to be
  // worked out from the genesis bytes themselves.
  auto verified = vesk_op_identity_verify_genesis(core_, args({bytes(data), *entry.map_get("sign"), bytes(claim)}));
  EXPECT_EQ(decoded(verified), CborValue::boolean(true));

  // Creation also has to leave a usable record behind: findable by uid, holding the private key,
  // and with a genesis length that matches the bytes in the reply.
  vesk_identity* stored = vesk_identity_find(core_, uid.data());
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->name, "Alice");
  EXPECT_EQ(stored->genesis_len, data.size());
  EXPECT_TRUE(stored->has_privkey);
}

// A name has two limits. The genesis takes up to 255 bytes unchanged, while the record in the core
// keeps only the first 47 before its terminator, so the two may differ for one identity.
TEST_F(IdentityOpsTest, CreateNames) {
  const std::string longest(255, 'n');
  const CborValue created = create(longest);
  auto genesis = vesk::decode_cbor(*created.map_get("data")->as_bytes());
  EXPECT_EQ(*genesis->map_get("name")->as_text(), longest);
  EXPECT_EQ(std::strlen(vesk_identity_find(core_, created.map_get("uid")->as_bytes()->data())->name), 47u);

  // 256 is the first length refused. A missing argument gives the same message as one of the wrong
  // type.
  struct Case {
    CborValue args;
    const char* msg;
  } cases[] = {
      {args({CborValue::text(std::string(256, 'n'))}), "Argument 1 (name) too long"},
      {args({CborValue::integer(5)}), "Argument 1 (name) must be string"},
      {args({}), "Argument 1 (name) must be string"},
  };
  for (const Case& c : cases) {
    auto r = vesk_op_identity_create(core_, c.args);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.msg, c.msg);
  }
}

// Adding a signer is idempotent: a key that is already there gives a successful reply with "added"
// false, not an error. The third argument, the signer's name, may be left out.
TEST_F(IdentityOpsTest, SignerAddOnceThenNot) {
  const Bytes uid = *create("Bob").map_get("uid")->as_bytes();
  const Bytes key = filled(32, 0x33);
  auto first = vesk_op_identity_signer_add(core_, args({bytes(uid), bytes(key), CborValue::text("phone")}));
  EXPECT_EQ(*decoded(first).map_get("added"), CborValue::boolean(true));
  auto second = vesk_op_identity_signer_add(core_, args({bytes(uid), bytes(key)}));
  EXPECT_EQ(*decoded(second).map_get("added"), CborValue::boolean(false));
  // Two signers: the one made at creation and the one added here. The repeated call must not have
  // stored the key again.
  EXPECT_EQ(vesk_identity_find(core_, uid.data())->signer_count, 2u);

  // Wrong type, wrong length and missing argument are told apart from an unknown identity. The
  // last case is well formed in both arguments, so only the lookup can fail, with 404 in place of
  // 400.
  struct Case {
    CborValue args;
    int32_t code;
    const char* msg;
  } cases[] = {
      {args({CborValue::text("x"), bytes(key)}), 400, "Argument 1 (identityUid) must be Buffer(32)"},
      {args({bytes(filled(31, 1)), bytes(key)}), 400, "Argument 1 (identityUid) must be 32 bytes"},
      {args({bytes(uid)}), 400, "Argument 2 (pubkey) must be Buffer(32)"},
      {args({bytes(uid), bytes(filled(33, 1))}), 400, "Argument 2 (pubkey) must be 32 bytes"},
      {args({bytes(filled(32, 9)), bytes(key)}), 404, "Identity not found"},
  };
  for (const Case& c : cases) {
    auto r = vesk_op_identity_signer_add(core_, c.args);
    EXPECT_EQ(r.code, c.code) << c.msg;
    EXPECT_EQ(r.msg, c.msg);
  }
}

// The identity is local and the signer is its own, so verification answers at once with true or
// false and needs no waiter, hence the nullptr. For signing, the nullptr stands in the place of
// the grant check.
TEST_F(IdentityOpsTest, SignThenVerify) {
  const Bytes uid = *create("Carol").map_get("uid")->as_bytes();
  const Bytes data = {'d', 'o', 'c', 'u', 'm', 'e', 'n', 't'};
  const Bytes claim = {'e', 'd', 'i', 't', 's'};
  auto signed_reply = decoded(vesk_op_identity_sign(core_, args({bytes(uid), bytes(data), bytes(claim)}), nullptr));
  const CborValue sign = *signed_reply.map_get("sign");
  const CborValue signer_id = *signed_reply.map_get("signerId");
  // Signature and signer id stay fixed here; only the data and the claim vary. A false answer thus
  // comes from the changed input alone.
  auto verify = [&](const Bytes& d, const CborValue& c) {
    return decoded(vesk_op_identity_verify(core_, args({bytes(uid), bytes(d), sign, signer_id, c}), nullptr));
  };
  EXPECT_EQ(verify(data, bytes(claim)), CborValue::boolean(true));
  Bytes flipped = data;
  // One flipped bit turns 'u' (0x75) into 't' (0x74), which is enough to change the hash and so
  // the signed message.
  flipped[3] ^= 0x01;
  EXPECT_EQ(verify(flipped, bytes(claim)), CborValue::boolean(false));
  EXPECT_EQ(verify(data, bytes(Bytes{'o', 't', 'h', 'e', 'r'})), CborValue::boolean(false));
  // Dropping the claim must fail too: the signature covers the claim, so it cannot be presented as
  // a plain signature over the data.
  EXPECT_EQ(verify(data, CborValue::null()), CborValue::boolean(false));

  // a 4-byte claim is no claim at all, on both sides
  const Bytes short_claim = {'a', 'b', 'c', 'd'};
  // The signature made here covers the data alone, since the claim is ignored. Verification has to
  // ignore the same claim, or it would build another message and answer false.
  auto unclaimed = decoded(vesk_op_identity_sign(core_, args({bytes(uid), bytes(data), bytes(short_claim)}), nullptr));
  EXPECT_EQ(decoded(vesk_op_identity_verify(core_, args({bytes(uid), bytes(data), *unclaimed.map_get("sign"), signer_id,
                                                          bytes(short_claim)}),
                                            nullptr)),
            CborValue::boolean(true));
  // With a fifth byte the claim counts and enters the message. The signature was made without one,
  // so it no longer matches.
  EXPECT_EQ(decoded(vesk_op_identity_verify(core_, args({bytes(uid), bytes(data), *unclaimed.map_get("sign"), signer_id,
                                                          bytes(Bytes{'a', 'b', 'c', 'd', 'e'})}),
                                            nullptr)),
            CborValue::boolean(false));
}

// The signed message is SHA-256(data) XOR SHA-256(claim). When both are equal the hashes cancel to
// 32 zero bytes, whatever the data was, and one signature over that message would fit every such
// pair. The claim has five bytes here so that it is long enough to count.
TEST_F(IdentityOpsTest, AClaimEqualToTheDataIsRefused) {
  const Bytes uid = *create("Dan").map_get("uid")->as_bytes();
  const Bytes data = {'s', 'a', 'm', 'e', '!'};
  auto r = vesk_op_identity_sign(core_, args({bytes(uid), bytes(data), bytes(data)}), nullptr);
  EXPECT_EQ(r.code, 345);
  EXPECT_EQ(r.msg, "Failed producing signature");

  // a forged signature over the all-zero message verifies nowhere: not by raw key either
  uint8_t seed[32] = {7}, pub[32], priv[64], zero[32] = {}, sig[64];
  vesk_ed25519_keypair(pub, priv, seed);
  // This signature is correct Ed25519 over the zero message. The false answer below must therefore
  // come from the signing rule refusing the message, not from the signature failing to match.
  vesk_ed25519_sign(sig, zero, 32, priv);
  const Bytes hash = filled(32, 0x44);
  // The same hash is given as data and as claim, which would lead to exactly the zero message
  // signed above.
  EXPECT_EQ(decoded(vesk_op_identity_verify_raw(core_, args({bytes(Bytes(pub, pub + 32)), bytes(hash),
                                                              bytes(Bytes(sig, sig + 64)), bytes(hash)}))),
            CborValue::boolean(false));
}

// verifyRaw answers for a bare key: true for a signature of that key under the signing
// rule; false for a key of small order with the "signs everything" signature (R the
// neutral point, S = 0), and for encodings that are not canonical.
TEST_F(IdentityOpsTest, VerifyRawRefusesWeakKeysAndNonCanonicalEncodings) {
  const Bytes hash = filled(32, 0x31), claim = {'c', 'l', 'a', 'i', 'm'};
  uint8_t seed[32] = {9}, pub[32], priv[64], m[32], sig[64];
  vesk_ed25519_keypair(pub, priv, seed);
  // The message is built by the core's own helper, which reports through its result whether the
  // pair may be signed at all. The same m later serves the libsodium comparison.
  ASSERT_TRUE(vesk_signing_message(hash.data(), 32, claim.data(), claim.size(), m));
  vesk_ed25519_sign(sig, m, 32, priv);
  const Bytes key(pub, pub + 32), honest(sig, sig + 64);

  // Takes 64 hex digits and reads them in pairs, so the first pair becomes byte 0. Ed25519
  // encodings are little-endian, which makes that the lowest byte.
  auto hexed = [](const char* h) {
    Bytes out(32);
    for (size_t i = 0; i < 32; i++) out[i] = (uint8_t)std::stoi(std::string(h + 2 * i, 2), nullptr, 16);
    return out;
  };
  const Bytes neutral = hexed("0100000000000000000000000000000000000000000000000000000000000000");
  // The first 32 bytes are R and the last 32 are S. Verification asks whether S*B = R + k*A. With
  // S = 0 and R neutral this holds whenever k*A is neutral, and for a neutral key A that is so for
  // every message.
  Bytes forged(64, 0);
  std::copy(neutral.begin(), neutral.end(), forged.begin());
  // S + L: the same scalar, not in its canonical form.
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // L is the order of the base point, so L*B is neutral and S + L satisfies the same equation as
  // S. Accepting it would give one message a second valid signature under the same key, made
  // without the private key.
  Bytes s_plus_l = honest;
  unsigned carry = 0;
  // Adds L to S byte by byte from the lowest end. For example 0xff + 0xed = 0x1ec stores 0xec and
  // carries 1. The last carry is zero, because S and L are both below 2^253 and their sum fits
  // into 32 bytes.
  for (int i = 0; i < 32; i++) {
    unsigned v = s_plus_l[32 + i] + L[i] + carry;
    s_plus_l[32 + i] = (uint8_t)v;
    carry = v >> 8;
  }
  struct Case {
    const char* name;
    Bytes key, sign;
    bool verifies;
  };
  // The first case is the control: it shows that hash, claim and message fit together, so the
  // refusals after it mean something. The key written as y = p + 1 reduces to y = 1, the neutral
  // point again in a second spelling, which a comparison with the canonical bytes alone would
  // miss.
  const Case cases[] = {
      {"the key's own signature", key, honest, true},
      {"neutral point as key", neutral, forged, false},
      {"order 2 as key", hexed("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), forged, false},
      {"order 4 as key", hexed("0000000000000000000000000000000000000000000000000000000000000000"), forged, false},
      {"order 8 as key", hexed("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"), forged, false},
      {"neutral point written as y = p + 1", hexed("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       forged, false},
      {"x = 0 with the sign bit", hexed("0100000000000000000000000000000000000000000000000000000000000080"), forged,
       false},
      {"S not reduced", key, s_plus_l, false},
  };
  for (const Case& c : cases) {
    auto r = vesk_op_identity_verify_raw(core_, args({bytes(c.key), bytes(hash), bytes(c.sign), bytes(claim)}));
    EXPECT_EQ(decoded(r), CborValue::boolean(c.verifies)) << c.name;
    // libsodium is asked the same question about the same message and must agree in each case, so
    // the expected column is not just the core's own opinion.
    EXPECT_EQ(crypto_sign_verify_detached(c.sign.data(), m, 32, c.key.data()) == 0, c.verifies) << c.name << " (libsodium)";
  }
}

// Each case breaks one thing and keeps the rest valid, so the message shows which check refused.
// Empty data and 16385 bytes, one more than 16 KiB, share a message.
TEST_F(IdentityOpsTest, SignRefusals) {
  const Bytes uid = *create("Eve").map_get("uid")->as_bytes();
  struct Case {
    CborValue args;
    int32_t code;
    const char* msg;
  } cases[] = {
      {args({bytes(filled(31, 0)), bytes(filled(4, 1))}), 345, "Invalid uid."},
      {args({bytes(filled(32, 9)), bytes(filled(4, 1))}), 345, "No local signer for identity."},
      {args({bytes(uid), CborValue::text("x")}), 345, "Invalid data: expected Buffer."},
      {args({bytes(uid), bytes(Bytes{})}), 345, "Data too large or empty."},
      {args({bytes(uid), bytes(filled(16385, 1))}), 345, "Data too large or empty."},
  };
  for (const Case& c : cases) {
    auto r = vesk_op_identity_sign(core_, c.args, nullptr);
    EXPECT_EQ(r.code, c.code) << c.msg;
    EXPECT_EQ(r.msg, c.msg);
  }
  // The arguments are the kind that would be signed, so only the callback can refuse. That gives
  // 403, apart from the 345 used for faults in the request.
  auto refused = vesk_op_identity_sign(core_, args({bytes(uid), bytes(filled(4, 1))}),
                                       [](const uint8_t*) { return false; });
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.msg, "Identity not granted");
}

// Separates data that cannot be checked, which is an error with code 345, from data that was
// checked and does not match, which is a successful reply holding false.
TEST_F(IdentityOpsTest, GenesisVerificationFaults) {
  const CborValue created = create("Fay");
  const Bytes data = *created.map_get("data")->as_bytes();
  const CborValue& entry = (*created.map_get("signed")->as_array())[0];
  const CborValue sign = *entry.map_get("sign");
  const CborValue claim = *entry.map_get("claim");
  auto encode = [](CborValue v) { return bytes(vesk::encode_value(v)); };
  // These edits rely on "signers" being the last entry of the genesis map: pop_back removes it
  // whole, and back().second replaces its value while the other entries stay as they were.
  auto without_signers = vesk::decode_cbor(data);
  without_signers->as_map()->pop_back();
  auto map_of_signers = vesk::decode_cbor(data);
  map_of_signers->as_map()->back().second = CborValue::map();
  auto number_signer = vesk::decode_cbor(data);
  number_signer->as_map()->back().second = CborValue::array({CborValue::integer(1)});
  // The first entry of the signer's map is its pubkey. At 31 bytes it is no longer usable as a
  // key, and the refusal is the one for having found none.
  auto short_key = vesk::decode_cbor(data);
  (*short_key->as_map()->back().second.as_array())[0].as_map()->at(0).second = bytes(filled(31, 1));

  // The sizes sit one past a round limit: 4097 for the data and 513 for the claim. The byte 0xff
  // is CBOR's break code, which is no item on its own, so those three bytes cannot be decoded.
  struct Case {
    CborValue args;
    const char* msg;
  } cases[] = {
      {args({CborValue::text("x"), sign, claim}), "Invalid data: expected Buffer."},
      {args({bytes(filled(4097, 1)), sign, claim}), "Data too large or empty."},
      {args({bytes(data), bytes(filled(63, 1)), claim}), "Invalid signature: expected Buffer(64)."},
      {args({bytes(data), sign}), "Invalid claim: expected Buffer."},
      {args({bytes(data), sign, bytes(filled(513, 1))}), "Claim too large or too small."},
      {args({bytes(filled(3, 0xff)), sign, claim}), "Failed to read data."},
      {args({encode(*without_signers), sign, claim}), "Genesis missing signers array."},
      {args({encode(*map_of_signers), sign, claim}), "signers is not an array."},
      {args({encode(*number_signer), sign, claim}), "signers[0] is not a map."},
      {args({encode(*short_key), sign, claim}), "No pubkey found in genesis signers."},
  };
  for (const Case& c : cases) {
    auto r = vesk_op_identity_verify_genesis(core_, c.args);
    EXPECT_EQ(r.code, 345) << c.msg;
    EXPECT_EQ(r.msg, c.msg);
  }
  // Byte 0 is the map head, byte 1 the head of the first key and byte 2 its 'n', so byte 3 is 'a'
  // (0x61), which becomes 0x60. The result still decodes and still has its signers, so the check
  // gets as far as the signature and fails there.
  Bytes tampered = data;
  tampered[3] ^= 1;  // inside "name"
  EXPECT_EQ(decoded(vesk_op_identity_verify_genesis(core_, args({bytes(tampered), sign, claim}))),
            CborValue::boolean(false));
}

// The bridge: an unknown signer goes to the admin apps with the whole data; the first
// response answers the waiter and a second one finds nothing.
TEST_F(IdentityOpsTest, VerifyBridge) {
  std::vector<CborValue> sent;
  // The hook returns how many apps the signal reached. The bridge uses that number to decide
  // whether waiting for an answer makes sense.
  int listeners = 2;
  vesk_verify_bridge_set_broadcast([&](vesk_core*, const CborValue& signal) {
    sent.push_back(signal);
    return listeners;
  });
  const Bytes uid = filled(32, 0x51);
  const Bytes data = {1, 2, 3};  // shorter than a hash: sent whole, nothing read past it
  // Only the addresses matter: a waiter is an opaque pointer by which the bridge ties a later
  // answer to the request that asked. The values are never read here.
  int waiter_a = 0, waiter_b = 0;
  auto r = vesk_op_identity_verify(
      core_, args({bytes(uid), bytes(data), bytes(filled(64, 2)), bytes(filled(32, 3)), bytes(filled(5, 4))}), &waiter_a);
  // Code 0 with open set means the request was accepted but has no result yet; the answer arrives
  // later through verify_response.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.open);
  ASSERT_EQ(sent.size(), 1u);
  // A signal is an array of two: the name of the event and a map with the request.
  const CborValue& item = sent[0];
  EXPECT_EQ(*item.as_array()->at(0).as_text(), "identity.verify.request");
  const CborValue& body = item.as_array()->at(1);
  EXPECT_EQ(*body.map_get("hash")->as_bytes(), data);
  EXPECT_EQ(*body.map_get("claim")->as_bytes(), filled(5, 4));
  const int64_t id = *body.map_get("id")->as_i64();

  const Bytes big = filled(1000, 7);
  // Without a claim argument the "claim" key is left out altogether, which lets the receiver tell
  // no claim from an empty one. Ids count up by one from request to request.
  auto r2 = vesk_op_identity_verify(core_, args({bytes(uid), bytes(big), bytes(filled(64, 2)), bytes(filled(32, 3))}),
                                    &waiter_b);
  EXPECT_TRUE(r2.open);
  EXPECT_EQ(*sent[1].as_array()->at(1).map_get("hash")->as_bytes(), big);
  EXPECT_EQ(sent[1].as_array()->at(1).map_get("claim"), nullptr);
  EXPECT_EQ(*sent[1].as_array()->at(1).map_get("id")->as_i64(), id + 1);
  // Withdraws the second request by its waiter, as when the asker has gone away. The response to
  // id + 1 below must then find nothing.
  vesk_verify_bridge_forget(&waiter_b);

  vesk_verify_answer answer;
  // The answer goes two ways: the responding app gets true for having delivered it, while the out
  // parameter names the waiter and holds the verdict meant for it.
  auto first = vesk_op_identity_verify_response(core_, args({CborValue::integer(id), CborValue::boolean(true)}), &answer);
  EXPECT_EQ(decoded(first), CborValue::boolean(true));
  EXPECT_EQ(answer.waiter, &waiter_a);
  EXPECT_EQ(answer.result, CborValue::boolean(true));
  // The first response took the request off the list, so a late contradicting answer cannot change
  // the verdict already given.
  auto second = vesk_op_identity_verify_response(core_, args({CborValue::integer(id), CborValue::boolean(false)}), nullptr);
  EXPECT_EQ(second.code, 404);
  EXPECT_EQ(second.msg, "Verify request not found");
  auto forgotten = vesk_op_identity_verify_response(core_, args({CborValue::integer(id + 1), CborValue::null()}), nullptr);
  EXPECT_EQ(forgotten.code, 404);
  EXPECT_TRUE(vesk_verify_bridge_pending().empty());

  // These messages count the arguments from 0, whereas the other identity operations tested here
  // count from 1.
  EXPECT_EQ(vesk_op_identity_verify_response(core_, args({CborValue::text("1"), CborValue::null()}), nullptr).msg,
            "Argument 0 (id) must be int");
  // Null is a permitted verdict beside true and false, but an integer is not read as a boolean.
  EXPECT_EQ(vesk_op_identity_verify_response(core_, args({CborValue::integer(1), CborValue::integer(1)}), nullptr).msg,
            "Argument 1 (result) must be bool or null");

  listeners = 0;  // nobody listening: null at once, nothing left pending
  auto unheard = vesk_op_identity_verify(core_, args({bytes(uid), bytes(data), bytes(filled(64, 2)), bytes(filled(32, 3))}),
                                         &waiter_a);
  EXPECT_FALSE(unheard.open);
  EXPECT_EQ(decoded(unheard), CborValue::null());
  EXPECT_TRUE(vesk_verify_bridge_pending().empty());
}

// Knowing the identity is not enough to answer locally: the signer id has to belong to one of its
// signers. An unknown id is not reported as false, since the core cannot tell, but passed on to
// the apps.
TEST_F(IdentityOpsTest, AKnownIdentityWithAForeignSignerGoesToTheBridge) {
  const Bytes uid = *create("Gil").map_get("uid")->as_bytes();
  int reached = 0;
  // The incremented count doubles as the number of listeners, so the bridge sees 1 and leaves the
  // request open.
  vesk_verify_bridge_set_broadcast([&](vesk_core*, const CborValue&) { return ++reached; });
  int waiter = 0;
  auto r = vesk_op_identity_verify(core_, args({bytes(uid), bytes(filled(32, 1)), bytes(filled(64, 2)), bytes(filled(32, 3))}),
                                   &waiter);
  EXPECT_TRUE(r.open);
  EXPECT_EQ(reached, 1);
  // The pending list is reached without a core, so it is not tied to this test's one. The request
  // is withdrawn here because it still holds the address of a local variable.
  vesk_verify_bridge_forget(&waiter);
}

TEST_F(IdentityOpsTest, SignersExportAndRemove) {
  const Bytes uid = *create("Hal").map_get("uid")->as_bytes();
  // The core generates this key pair itself, so the signer comes with its private key and the
  // reply only needs to give the public one. It takes slot 1, after the signer from creation.
  auto made = decoded(vesk_op_identity_signer_create(core_, args({bytes(uid), CborValue::text("laptop")})));
  const Bytes pubkey = *made.map_get("pubkey")->as_bytes();
  const vesk_identity* identity = vesk_identity_find(core_, uid.data());
  ASSERT_EQ(identity->signer_count, 2u);
  EXPECT_STREQ(identity->signers[1].name, "laptop");
  EXPECT_TRUE(identity->signers[1].has_privkey);

  auto exported = vesk_op_identity_export(core_, args({bytes(uid)}));
  ASSERT_EQ(exported.code, 0);
  auto document = vesk::decode_cbor(exported.data);
  ASSERT_TRUE(document);
  EXPECT_EQ(*document->map_get("uid")->as_bytes(), uid);

  uint8_t signer_id[32];
  // A signer is addressed by the SHA-256 of its public key, not by the key itself or its slot.
  vesk_sha256(pubkey.data(), 32, signer_id);
  const Bytes id(signer_id, signer_id + 32);
  EXPECT_EQ(decoded(vesk_op_identity_signer_remove(core_, args({bytes(uid), bytes(id)}))), CborValue::boolean(true));
  // Unlike adding a key twice, removing one twice is an error.
  auto again = vesk_op_identity_signer_remove(core_, args({bytes(uid), bytes(id)}));
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.msg, "Signer not found in identity");
  EXPECT_EQ(vesk_identity_find(core_, uid.data())->signer_count, 1u);

  // The operations run while the table is being filled, in the order written, so the identity must
  // still exist at this point. The case with a 3-byte signer id relies on it.
  struct Case {
    vesk_api_reply reply;
    int32_t code;
    const char* msg;
  } cases[] = {
      {vesk_op_identity_export(core_, args({bytes(filled(31, 1))})), 8, "Missing export uid argument, expecting Buffer(32)"},
      {vesk_op_identity_export(core_, args({bytes(filled(32, 1))})), 343, "Failed to export identity."},
      {vesk_op_identity_remove(core_, args({CborValue::text("x")})), 400, "Argument 1 (uid) must be Buffer(32)"},
      {vesk_op_identity_remove(core_, args({bytes(filled(5, 1))})), 400, "Argument 1 (uid) must be 32 bytes"},
      {vesk_op_identity_remove(core_, args({bytes(filled(32, 1))})), 404, "Identity not found"},
      {vesk_op_identity_signer_create(core_, args({bytes(filled(32, 1))})), 404, "Identity not found"},
      {vesk_op_identity_signer_remove(core_, args({bytes(uid), bytes(filled(3, 1))})), 400,
       "Argument 2 (signerId) must be 32 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.code, c.code) << c.msg;
    EXPECT_EQ(c.reply.msg, c.msg);
  }

  // Removal comes last because it takes away the record that the cases above use.
  EXPECT_EQ(decoded(vesk_op_identity_remove(core_, args({bytes(uid)}))), CborValue::boolean(true));
  EXPECT_EQ(vesk_identity_find(core_, uid.data()), nullptr);
}

// An update changes what it names and leaves the rest alone. For hosts this goes down to the
// single field: an entry that carries only a hostId must not wipe what is already known about that
// host.
TEST_F(IdentityOpsTest, UpdateNameHostsAndHead) {
  const Bytes uid = *create("Ivy").map_get("uid")->as_bytes();
  vesk_identity_host known{};
  std::memset(known.host_id, 0x61, 32);
  std::strcpy(known.name, "desk");
  std::strcpy(known.transports[0], "vesk://10.0.0.1:5000");
  known.transport_count = 1;
  known.is_public = 1;
  known.last_seen = 900;
  ASSERT_EQ(vesk_identity_update_host(core_, uid.data(), &known), 0);

  auto map = [](CborValue::Map m) { return CborValue::map(std::move(m)); };
  auto entry = [](const char* k, CborValue v) { return std::make_pair(CborValue::text(k), std::move(v)); };
  // An empty map is a valid update that changes nothing.
  EXPECT_EQ(*decoded(vesk_op_identity_update(core_, args({bytes(uid), map({})}))).map_get("success"),
            CborValue::boolean(true));

  // One entry for each path: a known host with no new details, a new host with a name and a
  // transport, and an element that is not a map, which is passed over without failing the update.
  const CborValue hosts = CborValue::array({
      map({entry("hostId", bytes(filled(32, 0x61)))}),
      map({entry("hostId", bytes(filled(32, 0x62))), entry("name", CborValue::text("phone")),
           entry("transports", CborValue::array({CborValue::text("relay://10.0.0.2:1")}))}),
      CborValue::text("skipped"),
  });
  auto r = vesk_op_identity_update(
      core_, args({bytes(uid), map({entry("name", CborValue::text("Ivy B")), entry("hosts", hosts),
                                     entry("headHash", bytes(filled(32, 0x70)))})}));
  ASSERT_EQ(r.code, 0) << r.msg;
  const vesk_identity* identity = vesk_identity_find(core_, uid.data());
  EXPECT_STREQ(identity->name, "Ivy B");
  EXPECT_TRUE(identity->has_head_hash);
  ASSERT_EQ(identity->host_count, 2);
  // Each field that was filled in before the update and not mentioned in it has to come back
  // unchanged, including last_seen.
  const vesk_identity_host* kept = vesk_identity_find_host(core_, uid.data(), filled(32, 0x61).data());
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->transports[0], "vesk://10.0.0.1:5000");
  EXPECT_STREQ(kept->name, "desk");
  EXPECT_TRUE(kept->is_public);
  EXPECT_EQ(kept->last_seen, 900u);

  struct Case {
    CborValue args;
    int32_t code;
    const char* msg;
  } cases[] = {
      {args({bytes(filled(31, 1)), map({})}), 400, "Argument 1 must be Buffer(32)"},
      {args({bytes(uid), CborValue::array()}), 400, "Argument 2 must be object"},
      {args({bytes(filled(32, 1)), map({})}), 404, "Identity not found"},
  };
  for (const Case& c : cases) {
    auto e = vesk_op_identity_update(core_, c.args);
    EXPECT_EQ(e.code, c.code) << c.msg;
    EXPECT_EQ(e.msg, c.msg);
  }
}

// A rename follows the rule of creation: up to 255 bytes, the record keeping the first 47
// bytes that end on a character boundary; a longer name refuses the whole update.
TEST_F(IdentityOpsTest, UpdateNamesFollowTheCreationRule) {
  const Bytes uid = *create("Ivy").map_get("uid")->as_bytes();
  // The head argument only works as a switch: any non-empty text adds a fixed 32-byte headHash,
  // and the text itself is not sent.
  auto rename = [&](const std::string& name, const std::string& head = "") {
    CborValue::Map m;
    m.emplace_back(CborValue::text("name"), CborValue::text(name));
    if (!head.empty()) m.emplace_back(CborValue::text("headHash"), bytes(filled(32, 0x70)));
    return vesk_op_identity_update(core_, args({bytes(uid), CborValue::map(std::move(m))}));
  };
  // The two bytes of the last character sit at offsets 46 and 47. A plain cut after 47 bytes would
  // keep 0xc3 without its second half and leave invalid UTF-8, so the whole character is dropped
  // and 46 bytes remain.
  const std::string accents = std::string(46, 'a') + "\xc3\xa9";  // 48 bytes, the last character two
  struct Case {
    const char* what;
    std::string name;
    const char* stored;
  } cases[] = {
      {"a short name", "Ivy Stone", "Ivy Stone"},
      {"47 bytes", std::string(47, 'b'), nullptr},
      {"255 bytes", std::string(255, 'c'), nullptr},
      {"a character across the field's end", accents, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = rename(c.name);
    ASSERT_EQ(r.code, 0) << r.msg;
    // A null stored value means the expectation is computed from the name: its first 47 bytes, or
    // 46 for the name with the split character.
    const std::string expected = c.stored ? c.stored : c.name.substr(0, c.name == accents ? 46 : 47);
    EXPECT_EQ(std::string(vesk_identity_find(core_, uid.data())->name), expected);
  }

  // The request also carries a valid head hash, to show that nothing is applied in part. The name
  // must still be the 46 letters left by the last accepted rename, and no head hash may be set.
  auto refused = rename(std::string(256, 'd'), "with a head hash");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.msg, "Argument 2 (name) too long");
  const vesk_identity* identity = vesk_identity_find(core_, uid.data());
  EXPECT_EQ(std::string(identity->name), std::string(46, 'a'));
  EXPECT_FALSE(identity->has_head_hash);

  // The record is what the core loads at its next start.
  ASSERT_EQ(rename("Ivy again").code, 0);
  // A second core has none of the first one's memory, so it can know the new name only if the
  // rename was written to storage.
  vesk_core* again = new_core();
  ASSERT_EQ(vesk_identity_db_load(again), 1);
  ASSERT_NE(vesk_identity_find(again, uid.data()), nullptr);
  EXPECT_STREQ(vesk_identity_find(again, uid.data())->name, "Ivy again");
}

// list and get for an app that is not admin: its granted identities, and after each
// granted local identity the contacts its contact settings let it reach.
TEST_F(IdentityOpsTest, ListAndGetFollowGrantsAndContactSettings) {
  const Bytes local = *create("Local").map_get("uid")->as_bytes();
  std::vector<Bytes> contacts;
  // The contacts get the uids 0xC1 and 0xC2 repeated 32 times. They are saved as plain records,
  // without signers, and then linked to the local identity.
  for (uint8_t c = 1; c <= 2; c++) {
    vesk_identity record{};
    std::memset(record.uid, 0xC0 + c, 32);
    std::snprintf(record.name, sizeof record.name, "contact %d", c);
    ASSERT_EQ(vesk_identity_save(core_, &record), 0);
    contacts.emplace_back(record.uid, record.uid + 32);
    ASSERT_EQ(vesk_identity_add_contact(core_, local.data(), record.uid), 1);  // added
  }
  // The join window is written straight into the core's own record, so that the list has something
  // to show to the admin and to withhold from the app.
  vesk_identity* own = vesk_identity_find(core_, local.data());
  own->join_enabled = 1;
  std::strcpy(own->join_code, "123456");
  own->join_expiry = 600;

  const Bytes app = filled(32, 0xA1), stranger = filled(32, 0xA2);
  ASSERT_NE(vesk_app_db_store_app(core_, app.data(), "app", nullptr, 0, false), nullptr);
  ASSERT_EQ(vesk_app_db_grant_identity(core_, app.data(), local.data()), 0);
  // The caller decides what is visible: an app by its id, an admin by the flag and without an id.
  // The stranger's id was never stored as an app and has no grants.
  const vesk_api_caller as_app{app.data(), false}, as_admin{nullptr, true}, as_stranger{stranger.data(), false};
  auto uids = [&](const vesk_api_caller& who) {
    std::vector<Bytes> out;
    const CborValue list = decoded(vesk_op_identity_list(core_, who));
    for (const CborValue& item : *list.as_array()) out.push_back(*item.map_get("uid")->as_bytes());
    return out;
  };
  // Returns the raw reply, not the decoded one, because several callers below expect a refusal.
  auto get = [&](const vesk_api_caller& who, const Bytes& uid) {
    return vesk_op_identity_get(core_, args({bytes(uid)}), who);
  };
  // The same one-element list serves both modes: under ALLOW it names the only contact to be seen,
  // under DENY the only one to be hidden.
  auto set_contacts = [&](int32_t mode, const Bytes& only) {
    uint8_t list[1][32];
    std::memcpy(list[0], only.data(), 32);
    ASSERT_EQ(vesk_app_db_set_contacts(core_, app.data(), local.data(), mode, list, 1), 0);
  };

  // Without a contact setting the app sees only its own identity.
  EXPECT_EQ(uids(as_app), std::vector<Bytes>{local});
  EXPECT_EQ(get(as_app, contacts[0]).code, 403);
  set_contacts(VESK_APP_CONTACTS_ALLOW, contacts[0]);
  EXPECT_EQ(uids(as_app), (std::vector<Bytes>{local, contacts[0]}));
  EXPECT_EQ(get(as_app, contacts[0]).code, 0);
  EXPECT_EQ(get(as_app, contacts[1]).msg, "Identity not granted");
  // The new setting replaces the former one for this app and identity, so the visible contact
  // flips from the first to the second. get must follow the same rule as list, or an app could
  // fetch by uid what its list leaves out.
  set_contacts(VESK_APP_CONTACTS_DENY, contacts[0]);
  EXPECT_EQ(uids(as_app), (std::vector<Bytes>{local, contacts[1]}));
  EXPECT_EQ(get(as_app, contacts[0]).code, 403);
  EXPECT_EQ(get(as_app, contacts[1]).code, 0);
  // An app without grants gets an empty list, not an error, while asking for one identity by uid
  // is refused with 403.
  EXPECT_EQ(uids(as_stranger), std::vector<Bytes>{});
  EXPECT_EQ(get(as_stranger, local).code, 403);
  EXPECT_EQ(uids(as_admin), (std::vector<Bytes>{local, contacts[0], contacts[1]}));

  // The forms: the app's summary has no signers or join window; the admin's has both.
  const CborValue app_view = (*decoded(vesk_op_identity_list(core_, as_app)).as_array())[0];
  const CborValue admin_view = (*decoded(vesk_op_identity_list(core_, as_admin)).as_array())[0];
  EXPECT_EQ(app_view.map_get("signers"), nullptr);
  EXPECT_EQ(app_view.map_get("joinCode"), nullptr);
  EXPECT_EQ(app_view.map_get("contacts")->as_array()->size(), 2u);
  // The full list of keys in order is pinned here, so a field added to the admin's summary has to
  // be added to this test as well.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *admin_view.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "name", "privkey", "contacts", "signers", "joinMode", "joinCode",
                                            "joinExpires", "hosts"}));
  EXPECT_EQ(*admin_view.map_get("joinCode")->as_text(), "123456");

  // A contact's detail lists no contacts of its own; the admin's detail has signers.
  const CborValue contact_detail = decoded(get(as_app, contacts[1]));
  EXPECT_TRUE(contact_detail.map_get("contacts")->as_array()->empty());
  EXPECT_EQ(contact_detail.map_get("signers"), nullptr);
  EXPECT_EQ(decoded(get(as_admin, local)).map_get("signers")->as_array()->size(), 1u);
  // The admin needs no grant, so an unknown uid gets as far as the lookup and is reported as not
  // found.
  EXPECT_EQ(get(as_admin, filled(32, 0xEE)).msg, "Identity not found");
  vesk_app_db_clear(core_);
}

}  // namespace identity_ops_test
}  // namespace
