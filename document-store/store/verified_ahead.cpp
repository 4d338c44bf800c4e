// Signatures of a peer's envelopes verified before the envelopes are injected, so that
// verifying the next reply overlaps storing the one before it. The verifier's answer
// stands for the one the injection would have asked for; a verifier that could not
// decide gave none, and that signature, like one nobody verified ahead, is asked when
// the envelope is judged.
#include <algorithm>

#include "document-store/store/store_internal.h"

namespace vesk {

using boost::asio::use_awaitable;

// One awaited answer; the waiter runs once it is given (or at once when it was).
struct VerifiedAhead::Answer {
  Key key;
  Bytes uid;
  std::optional<Bytes> signer_id;
  Bytes intent;

  std::mutex m;
  bool given = false;
  std::optional<VerifyOutcome> outcome;
  std::function<void(std::optional<VerifyOutcome>)> waiter;

  void when_given(std::function<void(std::optional<VerifyOutcome>)> w) {
    std::unique_lock lock(m);
    if (!given) {
      waiter = std::move(w);
      return;
    }
    const std::optional<VerifyOutcome> o = outcome;
    lock.unlock();
    w(o);
  }
  void set(std::optional<VerifyOutcome> o) {
    std::function<void(std::optional<VerifyOutcome>)> w;
    {
      std::lock_guard lock(m);
      if (given) return;
      given = true;
      outcome = o;
      w = std::move(waiter);
    }
    if (w) w(o);
  }
};

std::shared_ptr<VerifiedAhead::Answer> VerifiedAhead::expect(const Hash& hash, const Signature& s,
                                                             const Bytes& intent) {
  Key key{hash, s.sign};
  std::lock_guard lock(m_);
  if (answers_.contains(key)) return nullptr;
  auto answer = std::make_shared<Answer>();
  answer->key = key;
  answer->uid = s.uid;
  answer->signer_id = s.signerId;
  answer->intent = intent;
  answers_.emplace(key, answer);
  order_.push_back(std::move(key));
  while (order_.size() > kKept) {
    answers_.erase(order_.front());
    order_.pop_front();
  }
  return answer;
}

void VerifiedAhead::give(const std::shared_ptr<Answer>& answer, std::optional<VerifyOutcome> outcome) {
  if (!outcome) {
    std::lock_guard lock(m_);
    if (auto it = answers_.find(answer->key); it != answers_.end() && it->second == answer) answers_.erase(it);
  }
  answer->set(outcome);
}

std::shared_ptr<VerifiedAhead::Answer> VerifiedAhead::take(const Hash& hash, const Signature& s,
                                                           const Bytes& intent) {
  std::lock_guard lock(m_);
  auto it = answers_.find(Key{hash, s.sign});
  if (it == answers_.end()) return nullptr;
  const std::shared_ptr<Answer>& a = it->second;
  // The same signature bytes with another signer or intent is another question.
  if (a->uid != s.uid || a->signer_id != s.signerId || a->intent != intent) return nullptr;
  auto answer = a;
  answers_.erase(it);
  return answer;
}

std::size_t VerifiedAhead::size() const {
  std::lock_guard lock(m_);
  return answers_.size();
}

Future<VerifyOutcome, std::string> VerifiedAhead::verify(const std::shared_ptr<Verifier>& verifier, const Bytes& uid,
                                                         const Hash& hash, const Signature& s, const Bytes& intent,
                                                         const Bytes& data) {
  auto answer = take(hash, s, intent);
  if (!answer) return verifier->verify(uid, hash, s, intent, data);
  using F = Future<VerifyOutcome, std::string>;
  return F([answer, verifier, uid, hash, s, intent, data](F::Done done) {
    answer->when_given([done, verifier, uid, hash, s, intent, data](std::optional<VerifyOutcome> outcome) {
      if (outcome) {
        done([o = *outcome] { return F::Result(o); });
        return;
      }
      verifier->verify(uid, hash, s, intent, data).on_complete([done](F::Finisher f) { done(std::move(f)); });
    });
  });
}

namespace {

// One signature to verify ahead, and where its answer goes. An answer never given (the
// task ended first) is given as none, so whoever waits for it asks the verifier.
struct AheadJob {
  std::size_t envelope = 0;
  std::shared_ptr<VerifiedAhead> ahead;
  std::shared_ptr<VerifiedAhead::Answer> answer;
  Hash hash;
  Signature signature;
  Bytes intent;
  Bytes data;

  AheadJob(std::size_t n, std::shared_ptr<VerifiedAhead> a, std::shared_ptr<VerifiedAhead::Answer> ans, Hash h,
           Signature s, Bytes i, Bytes d)
      : envelope(n), ahead(std::move(a)), answer(std::move(ans)), hash(h), signature(std::move(s)), intent(std::move(i)),
        data(std::move(d)) {}
  AheadJob(AheadJob&&) = default;
  AheadJob& operator=(AheadJob&&) = default;
  ~AheadJob() {
    if (answer) ahead->give(answer, std::nullopt);
  }
  void give(std::optional<VerifyOutcome> outcome) {
    ahead->give(answer, outcome);
    answer.reset();
  }
};

boost::asio::awaitable<void> verify_jobs(std::shared_ptr<Verifier> verifier, std::shared_ptr<Persistence> persistence,
                                         std::vector<AheadJob> jobs) {
  std::vector<Hash> hashes;
  for (const AheadJob& job : jobs) hashes.push_back(job.hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::vector<Hash> held;
  if (auto logged = co_await persistence->log_entries_among(std::move(hashes)).async_wait(use_awaitable))
    for (const LogEntry& e : *logged) held.push_back(e.hash);
  std::sort(held.begin(), held.end());
  // An envelope's checks end at its first signature that does not hold, and so do these.
  std::optional<std::size_t> ended;
  for (AheadJob& job : jobs) {
    // An envelope the log holds is not judged again: nobody waits for its answer.
    if (ended == job.envelope || std::binary_search(held.begin(), held.end(), job.hash)) {
      job.give(std::nullopt);
      continue;
    }
    auto outcome = co_await verifier->verify(job.signature.uid, job.hash, job.signature, job.intent, job.data)
                       .async_wait(use_awaitable);
    if (!outcome || *outcome != VerifyOutcome::Valid) ended = job.envelope;
    job.give(outcome ? std::optional<VerifyOutcome>(*outcome) : std::nullopt);
  }
}

}  // namespace

boost::asio::awaitable<void> Store::verify_ahead(std::vector<SignedEnvelope> envelopes) const {
  std::vector<AheadJob> jobs;
  for (std::size_t n = 0; verifier_ && n < envelopes.size(); ++n) {
    SignedEnvelope& e = envelopes[n];
    auto doc = Document::from_cbor(e.data);
    if (!doc) continue;
    const Hash hash = sha256(e.data);
    // Only what the injection would verify: an envelope refused before that is not.
    auto checks = store_detail::checks_before_verifying(true, hash, *doc, e);
    if (!checks) continue;
    for (Signature& s : checks->distinct) {
      auto answer = verified_ahead_->expect(hash, s, checks->intent);
      if (answer) jobs.emplace_back(n, verified_ahead_, std::move(answer), hash, std::move(s), checks->intent, e.data);
    }
  }
  return verify_jobs(verifier_, persistence_, std::move(jobs));
}

}  // namespace vesk
