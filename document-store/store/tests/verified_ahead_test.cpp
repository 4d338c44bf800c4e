// Signatures verified ahead of their injection: the verifier's answer spares the
// injection its own question, a verifier that could not decide is asked again in the
// envelope's place, an envelope the log holds is not verified at all, a busy ds.db does
// not hold verifying up, and an injection that comes while an answer is still awaited
// waits for it instead of asking twice.
#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "document-store/store/store_internal.h"
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace verified_ahead_test {

using namespace test;
using Kind = InjectOutcome::Kind;
using VerifyResult = std::expected<VerifyOutcome, std::string>;

// Answers each call with the next scripted answer (Valid when none is left), counting
// the calls. While held, answers wait until release().
class ScriptedVerifier final : public Verifier {
 public:
  Future<VerifyOutcome, std::string> verify(Bytes, Hash, Signature, Bytes, Bytes) override {
    std::lock_guard lock(m_);
    ++calls_;
    VerifyResult answer = VerifyOutcome::Valid;
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
    using F = Future<VerifyOutcome, std::string>;
    if (!held_) return F::ready(answer);
    return F([this, answer](F::Done done) {
      std::lock_guard lock(m_);
      waiting_.push_back([done, answer] { done([answer] { return answer; }); });
    });
  }
  void script(std::vector<VerifyResult> answers) {
    std::lock_guard lock(m_);
    script_.assign(answers.begin(), answers.end());
  }
  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  void release() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(m_);
      held_ = false;
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) w();
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::size_t held_answers() {
    std::lock_guard lock(m_);
    return waiting_.size();
  }

 private:
  std::mutex m_;
  std::deque<VerifyResult> script_;
  bool held_ = false;
  std::vector<std::function<void()>> waiting_;
  int calls_ = 0;
};

// Runs a task on a fresh io_context until it ends.
void run_task(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

class VerifiedAheadTest : public SourceStoreTest {
 protected:
  void SetUp() override {
    SourceStoreTest::SetUp();
    verifier_ = std::make_shared<ScriptedVerifier>();
    store().set_verifier(verifier_);
  }

  // A note made on another node, as sync carries its genesis; titles of different
  // lengths carry different signature bytes.
  SignedEnvelope genesis(const std::string& title) { return source_genesis(title, static_cast<uint8_t>(title.size())); }

  InjectOutcome inject_one(const SignedEnvelope& e) {
    auto results = run_ok(store().inject_batch({e}, kAlice));
    EXPECT_EQ(results.size(), 1u);
    if (results.empty() || !results[0]) return InjectOutcome{};
    return *results[0];
  }

  std::shared_ptr<ScriptedVerifier> verifier_;
};

// What the verifier answered ahead, what it would answer when the envelope is judged,
// and what the injection makes of it.
TEST_F(VerifiedAheadTest, TheAnswerGivenAheadStandsUnlessTheVerifierCouldNotDecide) {
  struct Case {
    const char* name;
    VerifyResult ahead;
    VerifyResult judged;
    Kind kind;
    bool for_good;
    int calls;
  };
  const std::vector<Case> cases = {
      {"valid ahead", VerifyOutcome::Valid, VerifyOutcome::Invalid, Kind::Applied, false, 1},
      {"invalid ahead", VerifyOutcome::Invalid, VerifyOutcome::Valid, Kind::Rejected, true, 1},
      {"signer unknown ahead", VerifyOutcome::UnknownSigner, VerifyOutcome::Valid, Kind::UnknownSigner, false, 1},
      {"verifier unreachable ahead", std::unexpected(std::string("core away")), VerifyOutcome::Valid, Kind::Applied,
       false, 2},
      {"verifier unreachable both times", std::unexpected(std::string("core away")),
       std::unexpected(std::string("core away")), Kind::Rejected, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedEnvelope e = genesis(c.name);
    const int before = verifier_->calls();
    verifier_->script({c.ahead, c.judged});
    run_task(store().verify_ahead({e}));
    const InjectOutcome out = inject_one(e);
    EXPECT_EQ(out.kind, c.kind) << out.text;
    if (c.kind == Kind::Rejected) {
      EXPECT_EQ(out.for_good, c.for_good);
    }
    EXPECT_EQ(stored(e.hash).has_value(), c.kind == Kind::Applied);
    EXPECT_EQ(verifier_->calls() - before, c.calls);
    EXPECT_EQ(store().verified_ahead()->size(), 0u) << "no answer is left behind";
  }
}

// An envelope the log holds is not verified ahead, whether a batch of this store logged
// it lately (known without asking ds.db) or it came into ds.db another way (ds.db asked).
TEST_F(VerifiedAheadTest, AnEnvelopeTheLogHoldsIsNotVerifiedAhead) {
  Store other(sqlite_);  // another store over the same ds.db, with answers of its own
  other.set_verifier(verifier_);
  struct Case {
    const char* name;
    Store* through;
  };
  for (const Case& c : {Case{"logged by a batch lately", &store()}, Case{"in the log only", &other}}) {
    SCOPED_TRACE(c.name);
    const SignedEnvelope held = genesis(std::string("held, ") + c.name);
    const SignedEnvelope fresh = genesis(std::string("fresh, ") + c.name);
    auto logged = run_ok(c.through->inject_batch({held}, kAlice));
    ASSERT_TRUE(logged.size() == 1 && logged[0] && logged[0]->kind == Kind::Applied);
    const int before = verifier_->calls();
    run_task(store().verify_ahead({held, fresh}));
    EXPECT_EQ(verifier_->calls() - before, 1);
    EXPECT_EQ(store().verified_ahead()->size(), 1u);
    EXPECT_EQ(inject_one(fresh).kind, Kind::Applied);
    EXPECT_EQ(verifier_->calls() - before, 1);
  }
}

// While ds.db is busy (a long write before these envelopes), verifying ahead goes on
// without the log's answer, and the injection finds the answers when it comes.
TEST_F(VerifiedAheadTest, VerifyingAheadDoesNotWaitForABusyDatabase) {
  std::promise<void> free;
  auto busy = sqlite_->with_connection<int>([done = free.get_future().share()](GuardedConnection&) {
    done.wait();
    return std::expected<int, SqliteError>(0);
  });
  ASSERT_FALSE(busy.wait_for(std::chrono::milliseconds(0)));
  const SignedEnvelope a = genesis("while busy"), b = genesis("while busy, too");
  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(io, store().verify_ahead({a, b}), [&](std::exception_ptr) { ended = true; });
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "verifying ahead waited for ds.db";
  EXPECT_EQ(verifier_->calls(), 2) << "verified with ds.db still held";
  EXPECT_EQ(store().verified_ahead()->size(), 2u);
  free.set_value();
  ASSERT_TRUE(busy.get());
  io.restart();
  io.run();
  for (const SignedEnvelope& e : {a, b}) EXPECT_EQ(inject_one(e).kind, Kind::Applied);
  EXPECT_EQ(verifier_->calls(), 2);
}

// An envelope refused before any signature is verified is not verified ahead, and the
// questions about one end at its first signature that does not hold, as its checks do.
TEST_F(VerifiedAheadTest, OnlyWhatTheInjectionWouldAskIsAskedAhead) {
  SignedEnvelope by_own_hash = genesis("by its own hash");
  (*by_own_hash.signed_)[0].uid = Bytes(by_own_hash.hash.bytes.begin(), by_own_hash.hash.bytes.end());
  SignedEnvelope two_signers = genesis("two signers");
  Signature second = (*two_signers.signed_)[0];
  second.uid = kBob;
  two_signers.signed_->push_back(second);
  verifier_->script({VerifyOutcome::Invalid});
  run_task(store().verify_ahead({by_own_hash, two_signers}));
  EXPECT_EQ(verifier_->calls(), 1);
  for (const SignedEnvelope& e : {by_own_hash, two_signers}) {
    const InjectOutcome out = inject_one(e);
    EXPECT_EQ(out.kind, Kind::Rejected);
    EXPECT_EQ(out.text, "invalid signature");
  }
  EXPECT_EQ(verifier_->calls(), 1);
}

// The injection reaches the envelope while its answer is still awaited: it waits for
// that answer, and the verifier is asked once.
TEST_F(VerifiedAheadTest, AnInjectionWaitsForAnAnswerStillOnItsWay) {
  const SignedEnvelope e = genesis("on its way");
  verifier_->hold();
  boost::asio::io_context io;
  std::optional<StoreResult<std::vector<StoreResult<InjectOutcome>>>> injected;
  boost::asio::co_spawn(io, store().verify_ahead({e}), boost::asio::detached);
  // Built outside the coroutine: g++ 12 cannot keep braced literals in a coroutine frame.
  auto injection = store().inject_batch({e}, kAlice);
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { injected.emplace(co_await std::move(injection)); },
      boost::asio::detached);
  // Until the verifier holds the question asked ahead and the injection took its place.
  while (verifier_->held_answers() == 0 || store().verified_ahead()->size() != 0)
    ASSERT_EQ(io.run_one_for(std::chrono::seconds(10)), 1u) << "nothing more happened";
  verifier_->release();
  io.run();
  ASSERT_TRUE(injected && *injected);
  ASSERT_EQ((*injected)->size(), 1u);
  ASSERT_TRUE((**injected)[0]);
  EXPECT_EQ((**injected)[0]->kind, Kind::Applied);
  EXPECT_EQ(verifier_->calls(), 1);
  EXPECT_TRUE(stored(e.hash).has_value());
}

// A task verifying ahead that never runs leaves no injection waiting: the injection asks
// the verifier itself.
TEST_F(VerifiedAheadTest, AnAnswerNeverGivenLeavesTheQuestionToTheInjection) {
  const SignedEnvelope e = genesis("never");
  {
    auto never_run = store().verify_ahead({e});
    EXPECT_EQ(store().verified_ahead()->size(), 1u);
  }
  EXPECT_EQ(inject_one(e).kind, Kind::Applied);
  EXPECT_EQ(verifier_->calls(), 1);
}

}  // namespace verified_ahead_test
}  // namespace
}  // namespace vesk
