// One envelope a peer sent, on its way into the store: its data proven against its hash
// before the store sees it, and every drop said on standard error whatever the log
// setting. What the store does with it is Store::inject's.
#include <cstdio>

#include "sdk/sync/sync.h"

namespace vesk::sync {

boost::asio::awaitable<EnvelopeOutcome> inject_envelope(Store store, SignedEnvelope envelope, Bytes luid) {
  EnvelopeOutcome dropped{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt};
  if (sha256(envelope.data) != envelope.hash) {
    std::fprintf(stderr, "[sync] envelope hash mismatch for %s \u2014 dropped\n", envelope.hash.hex().substr(0, 12).c_str());
    co_return dropped;
  }
  auto outcome = co_await store.inject(std::move(envelope), std::move(luid));
  if (!outcome) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", outcome.error().message().c_str());
    co_return dropped;
  }
  switch (outcome->kind) {
    case InjectOutcome::Kind::Applied: co_return EnvelopeOutcome{EnvelopeOutcome::Kind::Applied, {}, std::nullopt};
    case InjectOutcome::Kind::AlreadyPresent:
      co_return EnvelopeOutcome{EnvelopeOutcome::Kind::AlreadyPresent, {}, std::nullopt};
    case InjectOutcome::Kind::UnknownSigner:
      co_return EnvelopeOutcome{EnvelopeOutcome::Kind::UnknownSigner, outcome->uid, outcome->signer_id};
    case InjectOutcome::Kind::Rejected: break;
  }
  std::fprintf(stderr, "[sync] inject rejected: %s\n", outcome->text.c_str());
  co_return dropped;
}

}  // namespace vesk::sync
