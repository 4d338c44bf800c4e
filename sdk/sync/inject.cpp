// Envelopes a peer sent, on their way into the store: each one's data proven against its
// hash before the store sees it, and every drop said on standard error whatever the log
// setting. What the store does with them is Store::inject's (or inject_batch's); whether
// a drop is for good, the store's refusal (or the hash) says.
#include <cstdio>

#include "sdk/sync/sync.h"

namespace vesk::sync {

namespace {

// An envelope whose hash is not its data's is no entry the peer holds, however often it comes.
const EnvelopeOutcome kHashMismatch{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt, true};

bool hash_holds(const SignedEnvelope& envelope) {
  if (sha256(envelope.data) == envelope.hash) return true;
  std::fprintf(stderr, "[sync] envelope hash mismatch for %s \u2014 dropped\n", envelope.hash.hex().substr(0, 12).c_str());
  return false;
}

EnvelopeOutcome outcome_of(const StoreResult<InjectOutcome>& outcome) {
  if (!outcome) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", outcome.error().message().c_str());
    return EnvelopeOutcome{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt};
  }
  switch (outcome->kind) {
    case InjectOutcome::Kind::Applied: return EnvelopeOutcome{EnvelopeOutcome::Kind::Applied, {}, std::nullopt};
    case InjectOutcome::Kind::AlreadyPresent:
      return EnvelopeOutcome{EnvelopeOutcome::Kind::AlreadyPresent, {}, std::nullopt};
    case InjectOutcome::Kind::UnknownSigner:
      return EnvelopeOutcome{EnvelopeOutcome::Kind::UnknownSigner, outcome->uid, outcome->signer_id};
    case InjectOutcome::Kind::Rejected: break;
  }
  std::fprintf(stderr, "[sync] inject rejected: %s\n", outcome->text.c_str());
  return EnvelopeOutcome{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt, outcome->for_good};
}

}  // namespace

boost::asio::awaitable<EnvelopeOutcome> inject_envelope(Store store, SignedEnvelope envelope, Bytes luid) {
  if (!hash_holds(envelope)) co_return kHashMismatch;
  co_return outcome_of(co_await store.inject(std::move(envelope), std::move(luid)));
}

boost::asio::awaitable<std::vector<EnvelopeOutcome>> inject_envelopes(Store store, std::vector<SignedEnvelope> envelopes,
                                                                      Bytes luid, bool stop_at_unknown_signer) {
  const EnvelopeOutcome dropped{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt};
  std::vector<bool> holds(envelopes.size());
  std::vector<SignedEnvelope> checked;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    holds[i] = hash_holds(envelopes[i]);
    if (holds[i]) checked.push_back(std::move(envelopes[i]));
  }
  std::vector<EnvelopeOutcome> out;
  out.reserve(envelopes.size());
  if (checked.empty()) {
    out.assign(envelopes.size(), kHashMismatch);
    co_return out;
  }
  const std::size_t tried_count = checked.size();
  auto results = co_await store.inject_batch(std::move(checked), std::move(luid), stop_at_unknown_signer);
  if (!results) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", results.error().message().c_str());
    out.assign(envelopes.size(), dropped);
    co_return out;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    if (!holds[i]) {
      out.push_back(kHashMismatch);
      continue;
    }
    if (next >= results->size()) {
      // Untried: the batch stopped at an unknown signer before it.
      if (stop_at_unknown_signer && results->size() < tried_count) break;
      out.push_back(dropped);
      continue;
    }
    out.push_back(outcome_of((*results)[next++]));
    if (stop_at_unknown_signer && out.back().kind == EnvelopeOutcome::Kind::UnknownSigner) break;
  }
  co_return out;
}

}  // namespace vesk::sync
