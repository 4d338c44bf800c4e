// Shared by the sync tests that run over real stores: envelopes built as a peer sends
// them, a verifier whose verdict each test sets per signing uid, and a driver for the
// coroutine that injects one envelope.
#pragma once

#include <set>

#include "document-store/store/tests/store_fixture.h"
#include "sdk/sync/sync.h"

namespace vesk::sync::test {

using namespace vesk::test;

// Signed bytes as a peer sends them: the canonical CBOR of the map, its hash, its time.
inline SignedEnvelope envelope_of(const CborValue& value, std::vector<Signature> signatures = {}) {
  SignedEnvelope e;
  e.data = *to_canonical_cbor(value);
  e.hash = sha256(e.data);
  if (const CborValue* time = value.map_get("time"); time && time->as_u64()) e.time = *time->as_u64();
  if (!signatures.empty()) e.signed_ = std::move(signatures);
  return e;
}

inline Signature signature_by(const Bytes& uid, uint8_t mark = 0x51) {
  return Signature{uid, "ed25519", Bytes(64, mark), Bytes(32, 0x5e), std::nullopt};
}

// A verifier that answers per signing uid (Valid unless told; for a uid in `undecided`,
// that it could not decide) and records whom it asked.
class ScriptedVerifier final : public Verifier {
 public:
  Future<VerifyOutcome, std::string> verify(Bytes, Hash, Signature signature, Bytes, Bytes) override {
    std::lock_guard lock(m);
    asked.push_back(signature.uid);
    if (undecided.contains(signature.uid))
      return Future<VerifyOutcome, std::string>::ready(std::unexpected(std::string("no core link")));
    auto it = verdicts.find(signature.uid);
    return Future<VerifyOutcome, std::string>::ready(it == verdicts.end() ? VerifyOutcome::Valid : it->second);
  }
  size_t calls() {
    std::lock_guard lock(m);
    return asked.size();
  }
  std::mutex m;
  std::map<Bytes, VerifyOutcome> verdicts;
  std::set<Bytes> undecided;
  std::vector<Bytes> asked;
};

inline EnvelopeOutcome inject(Store& store, SignedEnvelope e, const Bytes& luid) {
  return await_plain(inject_envelope(store, std::move(e), luid));
}

}  // namespace vesk::sync::test
