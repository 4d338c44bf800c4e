// The pulling side over a scripted peer: one pull per session at a time with extra
// triggers folded into one more pass, sessions and their discover cursor, stalls and
// their callbacks, the cursor walk over the order a peer serves in, a pull's calls,
// cursors and repeats while replies say they were cut, the cap on a peer that never
// stops, and the roots of refused envelopes pulled by name.
#include "sdk/sync/runner.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>

#include "sdk/sync/runner.h"

namespace vesk::sync {
namespace {
namespace client_test {

CborValue t(const char* s) { return CborValue::text(s); }
CborValue i(int64_t n) { return CborValue::integer(n); }

Hash root_of(uint8_t n) {
  Hash h;
  h.bytes.fill(n);
  return h;
}

SignedEnvelope env(uint8_t mark, uint64_t time, std::optional<uint64_t> received = std::nullopt,
                   std::optional<bool> more = std::nullopt) {
  SignedEnvelope e;
  e.hash = root_of(mark);
  e.data = {0xa0};
  e.time = time;
  e.receivedAt = received;
  e.more = more;
  return e;
}

// An edit of root as a peer sends it: its data names the root.
SignedEnvelope edit_of(const Hash& root, uint8_t mark, uint64_t received) {
  SignedEnvelope e = env(mark, received, received);
  e.data = *to_canonical_cbor(CborValue::map({{t("root"), CborValue::bytes(root.span())},
                                                {t("prev"), CborValue::bytes(root.span())}}));
  return e;
}

// A peer that answers each call from a script: per op, a queue of replies (an envelope
// list, or an error text); the empty list when the queue runs out. A gate can hold every
// call until the test opens it.
struct ScriptedPeer : PeerCall {
  std::string key = "aa>bb@cc/dd/dashboard";
  Bytes ruid = Bytes(32, 0xbb);
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::deque<std::expected<std::vector<SignedEnvelope>, std::string>>> replies;
  std::vector<std::pair<std::string, CborValue>> calls;
  bool gate_open = true;
  int waiting = 0;
  // Answers a call once the op's queue is empty, given the op's call count so far.
  std::function<std::vector<SignedEnvelope>(const std::string& op, size_t n)> endless;

  const std::string& peer_key() const override { return key; }
  const Bytes& remote_uid() const override { return ruid; }
  Future<CborValue, std::string> call(std::string op, CborValue args) override {
    std::expected<CborValue, std::string> answer = CborValue::array({});
    {
      std::unique_lock lock(mutex);
      calls.emplace_back(op, args);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return gate_open; });
      --waiting;
      auto& q = replies[op];
      if (!q.empty()) {
        auto r = std::move(q.front());
        q.pop_front();
        if (r) answer = encode_envelopes(*r);
        else answer = std::unexpected(r.error());
      } else if (endless) {
        const size_t n = static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.first == op; }));
        answer = encode_envelopes(endless(op, n));
      }
    }
    return Future<CborValue, std::string>::ready(std::move(answer));
  }
  void set_gate(bool open) {
    std::lock_guard lock(mutex);
    gate_open = open;
    cv.notify_all();
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  size_t count(const std::string& op) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.first == op; }));
  }
  std::vector<std::pair<std::string, CborValue>> all_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Records each pull's end and the progress store's calls; injection answers per
// envelope mark (Applied unless told).
struct ClientFixture : ::testing::Test {
  boost::asio::thread_pool pool{2};
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
  std::shared_ptr<MemorySyncProgress> progress = std::make_shared<MemorySyncProgress>();
  std::vector<Hash> roots;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bool> pulls_done;
  std::vector<std::vector<StalledTree>> stopped;
  std::vector<StalledTree> errors;
  std::map<uint8_t, EnvelopeOutcome> outcomes;
  std::vector<uint8_t> injected;
  const Bytes luid = Bytes(32, 0xaa);

  std::shared_ptr<SyncClient> make() { return sync_client_new(Store(nullptr), options()); }
  // What make() builds the client with.
  SyncOptions options() {
    SyncOptions o;
    o.runtime = pool.get_executor();
    o.progress = progress;
    o.scope = [this](const Bytes&) { return roots; };
    o.on_pull_done = [this](bool changed) {
      std::lock_guard lock(mutex);
      pulls_done.push_back(changed);
      cv.notify_all();
    };
    o.on_sync_stopped = [this](const std::vector<StalledTree>& list) {
      std::lock_guard lock(mutex);
      stopped.push_back(list);
    };
    o.on_sync_error = [this](const StalledTree& tree) {
      std::lock_guard lock(mutex);
      errors.push_back(tree);
    };
    o.inject = [this](SignedEnvelope e, Bytes) -> boost::asio::awaitable<EnvelopeOutcome> {
      EnvelopeOutcome out;
      {
        std::lock_guard lock(mutex);
        injected.push_back(e.hash.bytes[0]);
        if (auto it = outcomes.find(e.hash.bytes[0]); it != outcomes.end()) out = it->second;
      }
      co_return out;
    };
    return o;
  }
  bool wait_pulls(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pulls_done.size() >= n; });
  }
  bool idle(SyncClient& c) {
    for (int k = 0; k < 100000; ++k) {
      {
        std::lock_guard lock(c.sessions_mutex);
        auto it = c.sessions.find(peer->key);
        if (it == c.sessions.end() || !it->second.running) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  int64_t cursor(const Hash& root) { return *progress->get(luid, root, peer->key).get(); }
};

using SyncClientTriggers = ClientFixture;

TEST_F(SyncClientTriggers, ThreeTriggersDuringAPassGiveExactlyOneMorePass) {
  auto client = make();
  peer->set_gate(false);
  add_peer_session(client, luid, peer);  // the first pull starts at once
  ASSERT_TRUE(peer->wait_for_waiting(1));
  for (int k = 0; k < 3; ++k) trigger_peer_pull(client, peer->key);
  EXPECT_EQ(client->tasks_started.load(), 1u) << "one task per session at a time";
  peer->set_gate(true);
  ASSERT_TRUE(wait_pulls(2));
  ASSERT_TRUE(idle(*client));
  EXPECT_EQ(client->tasks_started.load(), 1u);
  EXPECT_EQ(client->passes_run.load(), 2u);
  EXPECT_EQ(peer->count("document.discover"), 2u);
  // Idle again: the next trigger starts a new task.
  trigger_peer_pull(client, peer->key);
  ASSERT_TRUE(wait_pulls(3));
  EXPECT_EQ(client->tasks_started.load(), 2u);
}

TEST_F(SyncClientTriggers, UidTriggersReachOnlyThatIdentitysSessionsAndUnknownKeysNothing) {
  auto client = make();
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  ASSERT_TRUE(idle(*client));
  trigger_uid_pull(client, Bytes(32, 0x01));
  trigger_peer_pull(client, "no such key");
  EXPECT_EQ(client->tasks_started.load(), 1u);
  trigger_uid_pull(client, luid);
  ASSERT_TRUE(wait_pulls(2));
  EXPECT_EQ(client->tasks_started.load(), 2u);
}

TEST_F(SyncClientTriggers, TheDiscoverCursorSurvivesAReAddButNotARemoval) {
  auto client = make();
  peer->replies["document.discover"].push_back(std::vector<SignedEnvelope>{env(1, 5000)});
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  ASSERT_TRUE(idle(*client));
  EXPECT_EQ(client->sessions[peer->key].last_discover, 5000);
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(2));
  ASSERT_TRUE(idle(*client));
  EXPECT_EQ(peer->all_calls().back().second, CborValue::array({i(5000)}));
  remove_peer_session(*client, peer->key);
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(3));
  EXPECT_EQ(peer->all_calls().back().second, CborValue::array({i(0)}));
}

TEST(SyncCursorWalk, TheCursorStopsBeforeTheRunOfTheFirstRefusal) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;
    int refused_at;  // index, -1: none
    int64_t start;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"clean: the last time", {3, 5, 5, 7}, -1, 0, 7},
      {"second 5 refused: the run before it", {3, 5, 5, 7}, 2, 0, 3},
      {"first run refused: the start", {5, 5, 7}, 1, 2, 2},
      {"refusal in the last run", {1, 2, 4, 4}, 3, 0, 2},
      {"empty: the start", {}, -1, 9, 9},
  };
  for (const Case& c : cases) {
    CursorWalk walk(c.start);
    for (size_t k = 0; k < c.times.size(); ++k) {
      walk.see(c.times[k]);
      if (static_cast<int>(k) == c.refused_at) walk.refuse();
    }
    EXPECT_EQ(walk.result(), c.expected) << c.what;
  }
}

// The order a peer serves a discover in, from cursor 10: p and q were had before (their
// earlier entries come just before their first new ones), s is new. q's earlier entry
// falls between two new entries received at the same time, 12.
TEST(SyncCursorWalk, TheCursorNeverPassesAnEntryThatWasNotStoredInTheServingOrder) {
  auto entry = [](char root, int64_t received_at) {
    LogEntry e;
    e.root.bytes.fill(static_cast<uint8_t>(root));
    e.hash.bytes.fill(static_cast<uint8_t>(received_at));
    e.received_at = received_at;
    return e;
  };
  const std::vector<LogEntry> served =
      order_for_peer({entry('p', 3), entry('p', 8), entry('p', 12), entry('q', 5), entry('q', 12), entry('q', 15),
                      entry('s', 14)},
                     10);
  std::vector<std::string> order;
  for (const LogEntry& e : served) order.push_back(std::string(1, static_cast<char>(e.root.bytes[0])) + std::to_string(e.received_at));
  ASSERT_EQ(order, (std::vector<std::string>{"p3", "p8", "p12", "q5", "q12", "s14", "q15"}));
  struct Case {
    const char* refused;  // nullptr: every entry stored
    int64_t cursor;
  };
  const std::vector<Case> cases = {
      {nullptr, 15}, {"p3", 10}, {"p8", 10}, {"p12", 10},
      {"q5", 10},  // stored q12 or not, q comes again with its earlier entry
      {"q12", 10}, {"s14", 12}, {"q15", 14},
  };
  for (const Case& c : cases) {
    CursorWalk walk(10);
    for (size_t k = 0; k < served.size(); ++k) {
      walk.see(served[k].received_at);
      if (c.refused && order[k] == c.refused) walk.refuse();
    }
    EXPECT_EQ(walk.result(), c.cursor) << (c.refused ? c.refused : "none refused");
    EXPECT_EQ(walk.failed(), c.refused != nullptr);
  }
}

using SyncPull = ClientFixture;

// A root is asked for again from its cursor while the replies say they were cut; a peer
// that does not say is asked again only after a reply that filled more than half of what
// a reply holds.
TEST_F(SyncPull, ARootIsPulledAgainFromItsCursorWhileItsRepliesSayTheyWereCut) {
  SignedEnvelope large = env(4, 13, 400);
  large.data = Bytes(kPeerReplyLimit / 2 + 1, 0xa0);
  struct Case {
    const char* what;
    std::vector<std::vector<SignedEnvelope>> replies;
    std::vector<int64_t> sinces;
    int64_t cursor;
  };
  const std::vector<Case> cases = {
      {"cut, then not", {{env(1, 10, 100), env(2, 11, 200, true)}, {env(3, 12, 300, false)}}, {0, 200}, 300},
      {"not cut", {{env(1, 10, 100), env(2, 11, 200, false)}, {env(3, 12, 300)}}, {0}, 200},
      {"not said, small", {{env(1, 10, 100), env(2, 11, 200)}, {env(3, 12, 300)}}, {0}, 200},
      {"not said, more than half a reply", {{env(1, 10, 100), large}, {env(3, 12, 500)}}, {0, 400}, 500},
      {"said cut, but nothing new", {{env(1, 10, 100, true)}, {env(2, 11, 100, true)}}, {0, 100}, 100},
  };
  for (const Case& c : cases) {
    peer = std::make_shared<ScriptedPeer>();
    progress = std::make_shared<MemorySyncProgress>();
    pulls_done.clear();
    const Hash r = root_of(0x51);
    roots = {r};
    for (const auto& reply : c.replies) peer->replies["document.pull"].push_back(reply);
    auto client = make();
    add_peer_session(client, luid, peer);
    ASSERT_TRUE(wait_pulls(1)) << c.what;
    ASSERT_TRUE(idle(*client)) << c.what;
    std::vector<int64_t> sinces;
    for (auto& [op, args] : peer->all_calls())
      if (op == "document.pull") sinces.push_back(*(*args.as_array())[1].as_i64());
    EXPECT_EQ(sinces, c.sinces) << c.what;
    EXPECT_EQ(cursor(r), c.cursor) << c.what;
  }
}

// A peer whose every reply says it was cut and moves the cursor on: each question ends at
// its cap, the pass goes on to pull every root and ends; nothing new was stored, so no
// further pass follows.
TEST_F(SyncPull, APeerThatNeverStopsCuttingItsRepliesEndsAtTheCap) {
  roots = {root_of(0x81), root_of(0x82)};
  outcomes[7] = EnvelopeOutcome{EnvelopeOutcome::Kind::AlreadyPresent, {}, std::nullopt};
  peer->endless = [](const std::string&, size_t n) {
    return std::vector<SignedEnvelope>{env(7, 1, 1000 + n, true)};
  };
  auto client = make();
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  ASSERT_TRUE(idle(*client));
  EXPECT_EQ(peer->count("document.discover"), static_cast<size_t>(kCallsPerQuestion));
  EXPECT_EQ(peer->count("document.pull"), 2u * kCallsPerQuestion) << "both roots pulled, each to the cap";
  EXPECT_EQ(client->passes_run.load(), 1u);
  EXPECT_EQ(client->sessions[peer->key].last_discover, 1000 + kCallsPerQuestion);
}

// A long discover reaches the store in takes of at most the 64 replies asked ahead (one
// transaction each), every envelope once and in order, and the cursor ends at the last.
TEST_F(SyncPull, ALongDiscoverGoesIntoTheStoreInTakesOfBoundedSize) {
  constexpr size_t kReplies = 101;
  peer->endless = [](const std::string& op, size_t n) {
    if (op != "document.discover" || n > kReplies) return std::vector<SignedEnvelope>{};
    return std::vector<SignedEnvelope>{env(static_cast<uint8_t>(n), 1, 1000 + n, n < kReplies)};
  };
  std::vector<size_t> takes;
  std::vector<uint64_t> order;
  SyncOptions o = options();
  o.inject_batch = [&](std::vector<SignedEnvelope> envelopes, Bytes, bool) -> boost::asio::awaitable<std::vector<EnvelopeOutcome>> {
    std::lock_guard lock(mutex);
    takes.push_back(envelopes.size());
    for (const SignedEnvelope& e : envelopes) order.push_back(*e.receivedAt);
    co_return std::vector<EnvelopeOutcome>(envelopes.size());
  };
  auto client = sync_client_new(Store(nullptr), std::move(o));
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  ASSERT_TRUE(idle(*client));
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), kReplies);
  for (size_t n = 0; n < kReplies; ++n) EXPECT_EQ(order[n], 1001 + n);
  EXPECT_LE(*std::max_element(takes.begin(), takes.end()), 64u);
  EXPECT_GT(takes.size(), 1u);
  EXPECT_EQ(client->sessions[peer->key].last_discover, static_cast<int64_t>(1000 + kReplies));
}

// A refused envelope holds the session's discover cursor, but the pass reads on past it.
TEST_F(SyncPull, ARefusalHoldsTheDiscoverCursorWhileThePassReadsOn) {
  outcomes[2] = EnvelopeOutcome{EnvelopeOutcome::Kind::UnknownSigner, Bytes(32, 0xcc), std::nullopt};
  auto& replies = peer->replies["document.discover"];
  replies.push_back(std::vector<SignedEnvelope>{env(1, 10, 100), env(2, 11, 200), env(3, 12, 300, true)});
  replies.push_back(std::vector<SignedEnvelope>{env(4, 13, 400, false)});
  auto client = make();
  ::testing::internal::CaptureStderr();
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  ASSERT_TRUE(idle(*client));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(injected, (std::vector<uint8_t>{1, 2, 3, 4})) << "what follows the unknown signer still arrives";
  EXPECT_EQ(client->sessions[peer->key].last_discover, 100) << "the next pass asks for it again";
  ASSERT_EQ(peer->count("document.discover"), 2u);
  EXPECT_EQ(peer->all_calls()[1].second, CborValue::array({i(300)}));
}

// An envelope refused for good is passed as one stored: the discover cursor and the
// root's cursor move over it, and its root is not pulled by name (it would be refused,
// and its signature verified, again on every pass). One refused for now holds both
// cursors before it and has its root pulled by name.
TEST_F(SyncPull, TheCursorsPassARefusalForGoodAndStopBeforeOneForNow) {
  const Hash r = root_of(0x51), x = root_of(0x91);
  struct Case {
    const char* what;
    bool for_good;
    int64_t last_discover, root_cursor;
    size_t pulls_by_name;
  };
  const std::vector<Case> cases = {
      {"for good", true, 300, 30, 0},
      {"for now", false, 100, 10, 1},
  };
  for (const Case& c : cases) {
    peer = std::make_shared<ScriptedPeer>();
    progress = std::make_shared<MemorySyncProgress>();
    pulls_done.clear();
    roots = {r};
    outcomes[5] = EnvelopeOutcome{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt, c.for_good};
    peer->replies["document.discover"].push_back(
        std::vector<SignedEnvelope>{env(1, 10, 100), edit_of(x, 5, 200), env(3, 12, 300)});
    peer->replies["document.pull"].push_back(std::vector<SignedEnvelope>{env(6, 1, 10), edit_of(x, 5, 20), env(7, 3, 30)});
    auto client = make();
    ::testing::internal::CaptureStderr();
    add_peer_session(client, luid, peer);
    ASSERT_TRUE(wait_pulls(1)) << c.what;
    ASSERT_TRUE(idle(*client)) << c.what;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(client->sessions[peer->key].last_discover, c.last_discover) << c.what;
    EXPECT_EQ(cursor(r), c.root_cursor) << c.what;
    size_t by_name = 0;
    for (auto& [op, args] : peer->all_calls())
      if (op == "document.pull" && (*args.as_array())[0] == CborValue::bytes(x.span())) ++by_name;
    EXPECT_EQ(by_name, c.pulls_by_name) << c.what;
  }
}

// An edit refused for want of its history (a peer leaves a long one out of a discover):
// its root is pulled by name in the same pass, and the discover runs again once that
// stored something, its cursor held before the edit until then.
TEST_F(SyncPull, TheRootOfARefusedEnvelopeIsPulledByNameInTheSamePass) {
  const Hash x = root_of(0x91);
  outcomes[5] = EnvelopeOutcome{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt};
  peer->replies["document.discover"].push_back(std::vector<SignedEnvelope>{env(1, 10, 100), edit_of(x, 5, 200)});
  peer->replies["document.pull"].push_back(std::vector<SignedEnvelope>{env(2, 50, 50), env(3, 60, 60)});
  auto client = make();
  ::testing::internal::CaptureStderr();
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(2));
  ASSERT_TRUE(idle(*client));
  ::testing::internal::GetCapturedStderr();
  std::vector<std::pair<std::string, CborValue>> expected = {
      {"document.discover", CborValue::array({i(0)})},
      {"document.pull", CborValue::array({CborValue::bytes(x.span()), i(0)})},
      {"document.discover", CborValue::array({i(100)})},
  };
  EXPECT_EQ(peer->all_calls(), expected);
  EXPECT_EQ(cursor(x), 60);
  EXPECT_EQ(client->passes_run.load(), 2u);
}

TEST_F(SyncPull, ARefusalHoldsTheCursorAndAFailedCallSkipsTheRestButStillFlushes) {
  const Hash r1 = root_of(0x61), r2 = root_of(0x62), r3 = root_of(0x63);
  roots = {r1, r2, r3};
  outcomes[2] = EnvelopeOutcome{EnvelopeOutcome::Kind::Dropped, {}, std::nullopt};
  outcomes[1] = EnvelopeOutcome{EnvelopeOutcome::Kind::AlreadyPresent, {}, std::nullopt};
  outcomes[3] = EnvelopeOutcome{EnvelopeOutcome::Kind::AlreadyPresent, {}, std::nullopt};
  outcomes[4] = EnvelopeOutcome{EnvelopeOutcome::Kind::AlreadyPresent, {}, std::nullopt};
  auto& pulls = peer->replies["document.pull"];
  pulls.push_back(std::vector<SignedEnvelope>{env(1, 3), env(3, 5), env(2, 5), env(4, 7)});
  pulls.push_back(std::unexpected(std::string("timed out")));
  auto client = make();
  ::testing::internal::CaptureStderr();
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cursor(r1), 3);
  EXPECT_EQ(injected, (std::vector<uint8_t>{1, 3, 2, 4})) << "envelopes after a refusal are still injected";
  EXPECT_EQ(peer->count("document.pull"), 2u) << "the third root is not asked for";
  EXPECT_NE(err.find("[sync] pull 626262626262 failed: timed out"), std::string::npos) << err;
  EXPECT_FALSE(pulls_done[0]);
}

TEST_F(SyncPull, AnUnknownSignerStallsTheRootAndACleanPullClearsIt) {
  const Hash r = root_of(0x71);
  roots = {r};
  outcomes[2] = EnvelopeOutcome{EnvelopeOutcome::Kind::UnknownSigner, Bytes(32, 0xcc), std::nullopt};
  peer->replies["document.pull"].push_back(std::vector<SignedEnvelope>{env(1, 4), env(2, 6), env(3, 8)});
  auto client = make();
  ::testing::internal::CaptureStderr();
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  ASSERT_TRUE(idle(*client));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(injected, (std::vector<uint8_t>{1, 2})) << "the rest of the root is dropped";
  EXPECT_EQ(cursor(r), 4);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (StalledTree{luid, r, peer->key, Bytes(32, 0xcc), std::nullopt}));
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].size(), 1u);
  EXPECT_NE(err.find("[sync] tree 717171717171 stopped at aa>bb@cc/dd/dashboard: no pubkey for signer - of identity "
                     "cccccccccccc"),
            std::string::npos)
      << err;

  trigger_peer_pull(client, peer->key);  // the next reply is empty: no stall
  ASSERT_TRUE(wait_pulls(2));
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_TRUE(stopped[1].empty());
}

TEST_F(SyncPull, DiscoverSendsTheTypeFilterAndItsFailureStillPullsEveryRoot) {
  roots = {root_of(1), root_of(2)};
  peer->replies["document.discover"].push_back(std::unexpected(std::string("unknown session")));
  auto client = make();
  client->type_filter = {"identity", "contact"};
  ::testing::internal::CaptureStderr();
  add_peer_session(client, luid, peer);
  ASSERT_TRUE(wait_pulls(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sync] discover failed: unknown session"), std::string::npos);
  EXPECT_EQ(peer->count("document.pull"), 2u);
  auto first = peer->all_calls()[0].second;
  EXPECT_EQ(first, CborValue::array({i(0), CborValue::map({{t("types"), CborValue::array({t("identity"), t("contact")})}})}));
}

TEST(SyncStalls, RecordStallCallsBackOnlyOnChange) {
  boost::asio::thread_pool pool(1);
  int calls = 0;
  std::vector<StalledTree> last;
  SyncOptions o;
  o.runtime = pool.get_executor();
  o.on_sync_stopped = [&](const std::vector<StalledTree>& list) {
    ++calls;
    last = list;
  };
  auto client = sync_client_new(Store(nullptr), std::move(o));
  const Bytes luid(32, 1);
  const Hash r = root_of(9);
  StalledTree tree{luid, r, "p", Bytes(32, 2), Bytes{7}};
  record_stall(*client, luid, r, "p", std::nullopt);
  EXPECT_EQ(calls, 0) << "nothing to clear";
  record_stall(*client, luid, r, "p", tree);
  record_stall(*client, luid, r, "p", tree);
  EXPECT_EQ(calls, 1) << "an equal record changes nothing";
  tree.signer_id = Bytes{8};
  record_stall(*client, luid, r, "p", tree);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last.size(), 1u);
  record_stall(*client, luid, r, "p", std::nullopt);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(last.empty());
}

TEST(SyncStalls, TheStalledTreeLineNamesWhatItKnows) {
  auto names = std::make_shared<const std::function<std::optional<std::string>(std::span<const uint8_t>)>>(
      [](std::span<const uint8_t> uid) -> std::optional<std::string> {
        if (uid.size() && uid[0] == 0xab) return "Ada";
        return std::nullopt;
      });
  StalledTree tree{Bytes(32, 1), root_of(0x12), "p", Bytes(32, 0xcd), std::nullopt};
  EXPECT_NE(stalled_tree_line(tree, names).find("signer - of identity cdcdcdcdcdcd(not a contact here) \u2014"),
            std::string::npos);
  tree.uid = Bytes(32, 0xab);
  tree.signer_id = Bytes{1, 2, 3, 4, 5, 6, 7};
  EXPECT_NE(stalled_tree_line(tree, names).find("signer 010203040506 of identity abababababab(Ada)"), std::string::npos);
  EXPECT_NE(stalled_tree_line(tree, {}).find("identity abababababab \u2014"), std::string::npos);
}

}  // namespace client_test
}  // namespace
}  // namespace vesk::sync
