// Signatures of a peer's envelopes verified before the envelopes are injected, so that
// verifying the next reply overlaps storing the one before it. The verifier's answer
// stands for the one the injection would have asked for; a verifier that could not
// decide gave none, and that signature, like one nobody verified ahead, is asked when
// the envelope is judged.
#include <algorithm>
#include <mutex>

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

bool VerifiedAhead::noted(const Hash& hash, const std::vector<Signature>& signatures) const {
  std::lock_guard lock(m_);
  return std::all_of(signatures.begin(), signatures.end(),
                     [&](const Signature& s) { return answers_.contains(Key{hash, s.sign}); });
}

void VerifiedAhead::note_logged(const std::vector<Hash>& hashes) {
  std::lock_guard lock(m_);
  for (const Hash& hash : hashes) {
    if (!logged_.insert(hash).second) continue;
    logged_order_.push_back(hash);
    if (logged_order_.size() > kKept) {
      logged_.erase(logged_order_.front());
      logged_order_.pop_front();
    }
  }
}

bool VerifiedAhead::logged_lately(const Hash& hash) const {
  std::lock_guard lock(m_);
  return logged_.contains(hash);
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

// Which of the jobs' envelopes the log holds, once ds.db answered.
struct HeldInLog {
  std::mutex m;
  bool answered = false;
  std::vector<Hash> held;  // sorted

  bool holds(const Hash& hash) {
    std::lock_guard lock(m);
    return answered && std::binary_search(held.begin(), held.end(), hash);
  }
};

// The log is asked which envelopes it holds first. ds.db answers that at once when it
// is free; while it is busy (a long write of the replies before these), verifying starts
// without waiting, which would leave the verifier idle, and the envelopes not yet
// verified when the answer comes are verified only when the log does not hold them.
boost::asio::awaitable<void> verify_jobs(std::shared_ptr<Verifier> verifier, std::shared_ptr<Persistence> persistence,
                                         std::vector<AheadJob> jobs) {
  std::vector<Hash> hashes;
  for (const AheadJob& job : jobs) hashes.push_back(job.hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  auto in_log = std::make_shared<HeldInLog>();
  persistence->log_entries_among(std::move(hashes)).on_complete([in_log](Future<std::vector<LogEntry>>::Finisher got) {
    auto logged = got();
    std::vector<Hash> held;
    if (logged)
      for (const LogEntry& e : *logged) held.push_back(e.hash);
    std::sort(held.begin(), held.end());
    std::lock_guard lock(in_log->m);
    in_log->held = std::move(held);
    in_log->answered = true;
  });
  // An envelope's checks end at its first signature that does not hold, and so do these.
  std::optional<std::size_t> ended;
  for (AheadJob& job : jobs) {
    // An envelope the log holds is not judged again: nobody waits for its answer.
    if (ended == job.envelope || in_log->holds(job.hash)) {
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
    // Sent again (after a peer's cursor held back before it): a batch logged it lately,
    // so it is not verified ahead; its judging finds it in the log (or, purged since,
    // verifies it then).
    if (verified_ahead_->logged_lately(hash)) continue;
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
