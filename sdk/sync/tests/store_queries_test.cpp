// Serving a peer from a real store through the sync methods on a real RPC server: which
// documents a peer is offered and pulls, what a failing store answers, a document shared
// after it was made, and a history larger than one frame pulled over several calls.
// A second real store takes what the first serves, as the peer's own would.
#include <future>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include <boost/asio/thread_pool.hpp>

#include "sdk/sync/tests/sync_fixture.h"
#include "sdk/tests/sdk_test_support.h"

namespace vesk::sync {
namespace {
namespace store_queries_test {

using namespace test;

const Bytes kLocal = uid_of(0x10);  // the identity the serving store's documents belong to

// Collects the replies of one request and waits for its final one.
struct Replies {
  std::mutex m;
  std::condition_variable cv;
  std::vector<CborValue> values;

  sdk::FrameSink sink() {
    return sdk::make_frame_sink([this](const CborValue& v) -> std::expected<void, sdk::SdkError> {
      std::lock_guard lock(m);
      values.push_back(v);
      cv.notify_all();
      return {};
    });
  }
  CborValue final_reply() {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !values.empty(); }));
    return values.empty() ? CborValue() : values.back();
  }
};

class ServingPeer : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // What a peer may read is the question here, not who may write.
    store().set_enforce_write_rules(false);
    server = register_sync_methods(endpoints, "dashboard",
                                   std::make_shared<StoreSyncQueries>(store(), runtime.get_executor()), sessions);
    connection = open_session(kBob);
  }
  void TearDown() override {
    runtime.join();
    StoreTest::TearDown();
  }

  uint64_t open_session(const Bytes& ruid, const Bytes& luid = kLocal) {
    const uint64_t c = sdk::rpc_server_open_connection(*server);
    sessions->insert(c, sdk::Peer{luid, ruid, uid_of(3), uid_of(4), "dashboard", true});
    return c;
  }

  // The final reply of one request.
  CborValue ask(const char* op, CborValue args, std::optional<uint64_t> on = std::nullopt) {
    Replies replies;
    sdk::rpc_server_handle(*server, map({{t("op"), t(op)}, {t("args"), std::move(args)}, {t("id"), i(++next_id)}}),
                           replies.sink(), nullptr, on.value_or(connection));
    return replies.final_reply();
  }
  // The envelopes of an acknowledged request.
  std::vector<SignedEnvelope> envelopes(const char* op, CborValue args, std::optional<uint64_t> on = std::nullopt) {
    CborValue reply = ask(op, std::move(args), on);
    const CborValue* data = reply.map_get("data");
    EXPECT_TRUE(reply.map_get("ack") && data) << cbor_diagnostic(reply);
    if (!data) return {};
    auto list = decode_envelopes(*data);
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<SignedEnvelope>{};
  }
  // The roots whose entries came, in the order of their first entry, each entry's root
  // read from the serving store's log.
  std::vector<Hash> roots_of(const std::vector<SignedEnvelope>& list) {
    std::vector<Hash> roots;
    for (const auto& e : list) {
      auto entry = log_entry(e.hash);
      EXPECT_TRUE(entry) << e.hash;
      if (entry && std::find(roots.begin(), roots.end(), entry->root) == roots.end()) roots.push_back(entry->root);
    }
    return roots;
  }

  Hash add(const char* title, CborValue::Map extra = {}, std::string type = "note", const Bytes& luid = kLocal) {
    CborValue::Map m{{t("uid"), b(kAlice)}, {t("title"), t(title)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return run_ok(store().add(std::move(type), doc(std::move(m)), luid));
  }
  static CborValue::Map shared_with(const Bytes& who) {
    return {{t("share"), map({{t("users"), map({{t(to_hex(who).c_str()), CborValue::boolean(true)}})}})}};
  }

  boost::asio::thread_pool runtime{2};
  EndpointMap endpoints;
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<sdk::RpcServer> server;
  uint64_t connection = 0;
  uint64_t next_id = 0;
};

TEST_F(ServingPeer, RefusesStrangersAndMalformedArgumentsWithFixedTexts) {
  const uint64_t stranger = sdk::rpc_server_open_connection(*server);
  struct Case {
    const char* op;
    CborValue args;
    uint64_t on;
    int64_t code;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"document.discover", arr({}), stranger, 403, "unknown session"},
      {"document.pull", arr({b(Bytes(32, 1))}), stranger, 403, "unknown session"},
      {"document.find", t("not even an array"), stranger, 403, "unknown session"},
      {"document.pull", map({}), connection, 400, "args must be array"},
      {"document.pull", arr({b(Bytes(31, 1))}), connection, 400, "expected [root: 32 bytes, since?, opts?]"},
      {"document.find", t("x"), connection, 400, "args must be array"},
      {"document.find", arr({i(7), b(Bytes(1, 1))}), connection, 400, "expected [type: string, uid: bytes, since?]"},
      {"document.find", arr({t("note"), t("uid")}), connection, 400, "expected [type, uid: bytes, since?]"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const CborValue reply = ask(c.op, c.args, c.on);
    EXPECT_EQ(reply, sdk::err_reply_value(next_id, c.code, c.msg)) << c.op << " " << c.msg << ": " << cbor_diagnostic(reply);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sync] discover: unknown session " + std::to_string(stranger) + "\n");
}

TEST_F(ServingPeer, DiscoverOffersWhatThePeerMayReadOnce) {
  const Hash by_name = add("by name", shared_with(kBob));
  const Hash own = run_ok(store().add(
      "profile", doc({{t("uid"), b(kBob)}, {t("share"), map({{t("self"), CborValue::boolean(true)}})}}), kLocal));
  const Hash both = run_ok(store().add(
      "profile", doc({{t("uid"), b(kBob)}, {t("share"), map({{t("self"), CborValue::boolean(true)},
                                                           {t("users"), map({{t(to_hex(kBob).c_str()), i(1)}})}})}}),
      kLocal));
  const Hash open = add("public", {{t("share"), map({{t("public"), CborValue::boolean(true)}})}});
  add("private");
  add("another identity's", shared_with(kBob), "note", uid_of(0x11));
  add("listed as null", {{t("share"), map({{t("users"), map({{t(to_hex(kBob).c_str()), CborValue::null()}})}})}});
  const Hash deleted = add("deleted", CborValue::Map{shared_with(kBob)[0], {t("write"), open_rules()}});
  const Hash tombstone = run_ok(store().edit(by_hash(deleted), parse_update(map({{t("$delete"), CborValue::boolean(true)}})), kAlice)).hash;

  auto offered = envelopes("document.discover", arr({}));
  EXPECT_EQ(roots_of(offered), (std::vector<Hash>{by_name, own, both, deleted}));
  EXPECT_EQ(offered.back().hash, tombstone);
  auto with_types = envelopes("document.discover", arr({i(0), map({{t("types"), arr({t("note"), i(3)})}})}));
  EXPECT_EQ(roots_of(with_types), (std::vector<Hash>{by_name, own, both, open, deleted}));
  std::set<Hash> once;
  for (const auto& e : with_types) EXPECT_TRUE(once.insert(e.hash).second) << e.hash;

  // Strictly after since: the newest entry's own time gives nothing.
  EXPECT_TRUE(envelopes("document.discover", arr({i(static_cast<__int128>(*with_types.back().receivedAt))})).empty());
  // A local identity of another length, or a peer uid that is not 32 bytes, reads nothing.
  EXPECT_TRUE(envelopes("document.discover", arr({}), open_session(kBob, Bytes(31, 0x10))).empty());
  EXPECT_TRUE(envelopes("document.discover", arr({i(0), map({{t("types"), arr({t("note")})}})}),
                        open_session(Bytes{'*'}))
                  .empty());
}

TEST_F(ServingPeer, PullSendsTheReadableMembersOfATree) {
  const Hash root = add("root", shared_with(kBob));
  const Hash hidden = add("hidden child", {{t("parent"), hb(root)}});
  const Hash grandchild = add("grandchild", CborValue::Map{{t("parent"), hb(hidden)}, shared_with(kBob)[0]});
  // A trashed document below the hidden child stays out, however it is shared.
  const Hash below_hidden = add("below the hidden child",
                               CborValue::Map{{t("parent"), hb(hidden)}, shared_with(kBob)[0], {t("write"), open_rules()}});
  ASSERT_TRUE(run(store().delete_(below_hidden, kAlice)));
  const Hash trashed_child = add("trashed child",
                                CborValue::Map{{t("parent"), hb(root)}, shared_with(kBob)[0], {t("write"), open_rules()}}, "task");
  ASSERT_TRUE(run(store().delete_(trashed_child, kAlice)));

  struct Case {
    const char* name;
    CborValue args;
    std::optional<uint64_t> on;
    std::vector<Hash> roots;
  };
  const std::vector<Case> cases = {
      {"the tree", arr({hb(root)}), std::nullopt, {root, grandchild, trashed_child}},
      {"only tasks", arr({hb(root), i(0), map({{t("type"), t("task")}})}), std::nullopt, {trashed_child}},
      {"a limit of one entry", arr({hb(root), i(0), map({{t("limit"), i(1)}})}), std::nullopt, {root}},
      {"a limit cleared again", arr({hb(root), i(0), map({{t("limit"), i(1)}, {t("limit"), i(-1)}})}), std::nullopt,
       {root, grandchild, trashed_child}},
      {"an unreadable root", arr({hb(hidden)}), std::nullopt, {}},
      {"another local identity", arr({hb(root)}), open_session(kBob, uid_of(0x11)), {}},
      {"a peer uid that is not 32 bytes", arr({hb(root)}), open_session(Bytes{'*'}), {}},
      {"an unknown root", arr({hb(sha256(Bytes{1}))}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto list = envelopes("document.pull", c.args, c.on);
    EXPECT_EQ(roots_of(list), c.roots) << c.name;
  }
}

TEST_F(ServingPeer, FindAnswersTheFirstReadableDocumentOfThatTypeAndOwner) {
  add("first, unreadable", {{t("owner"), t("x")}}, "card");
  const Hash second = add("second, readable", shared_with(kBob), "card");
  add("third, readable too", shared_with(kBob), "card");
  EXPECT_EQ(roots_of(envelopes("document.find", arr({t("card"), b(kAlice)}))), (std::vector<Hash>{second}));
  EXPECT_TRUE(envelopes("document.find", arr({t("card"), b(kBob)})).empty());
  EXPECT_TRUE(envelopes("document.find", arr({t("card"), b(kAlice)}), open_session(kBob, uid_of(0x11))).empty());
}

TEST_F(ServingPeer, AFailingStoreAnswersTheEmptyList) {
  const Hash root = add("shared", shared_with(kBob));
  const auto genesis_at = static_cast<__int128>(log_entry(root)->received_at);
  add("public", {{t("share"), map({{t("public"), CborValue::boolean(true)}})}});
  run_ok(store().edit(by_hash(root), parse_update(map({{t("$set"), map({{t("title"), t("again")}})}})), kAlice));
  struct Case {
    const char* op;
    CborValue args;
    const char* fail_op;
    int fail_after;
  };
  const std::vector<Case> cases = {
      {"document.discover", arr({}), "log_of_selected_roots", 0},
      {"document.pull", arr({hb(root)}), "get_document", 0},
      {"document.find", arr({t("note"), b(kAlice)}), "log_of_root_since", 0},
      // The earlier entries of the roots found fail to read after their new entries were
      // read: nothing is sent, so the peer's cursor does not pass the entries it missed.
      {"document.discover", arr({i(genesis_at), map({{t("types"), arr({t("note")})}})}), "log_of_roots", 0},
  };
  for (const auto& c : cases) {
    faulty_->fail_op = "";
    EXPECT_FALSE(envelopes(c.op, c.args).empty()) << c.op;
    faulty_->calls.clear();
    faulty_->fail_op = c.fail_op;
    faulty_->fail_after = c.fail_after;
    EXPECT_TRUE(envelopes(c.op, c.args).empty()) << c.op << " with " << c.fail_op;
  }
}

TEST_F(ServingPeer, ADocumentSharedAfterItWasMadeReachesThePeerWithItsGenesis) {
  auto signer = std::make_shared<RecordingSigner>();
  store().set_signer(signer);
  const Hash note = add("made private", {{t("write"), open_rules()}});
  const Hash other = add("edited later", CborValue::Map{shared_with(kBob)[0], {t("write"), open_rules()}});
  auto first = envelopes("document.discover", arr({}));
  ASSERT_EQ(roots_of(first), (std::vector<Hash>{other}));
  const uint64_t cursor = *first.back().receivedAt;

  run_ok(store().edit(by_hash(note), parse_update(map({{t("$set"), map(shared_with(kBob))}})), kAlice));
  run_ok(store().edit(by_hash(other), parse_update(map({{t("$set"), map({{t("title"), t("again")}})}})), kAlice));
  auto second = envelopes("document.discover", arr({i(static_cast<__int128>(cursor))}));
  // Each root's earlier entries come just before its first new one.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].hash, note);
  EXPECT_EQ(log_entry(second[1].hash)->root, note);
  EXPECT_EQ(second[2].hash, other);
  EXPECT_EQ(log_entry(second[3].hash)->root, other);

  // The peer's store takes all of it, the genesis before its edit.
  auto key = key_of(7);
  auto ds = SqlitePersistence::open_encrypted(path("peer-ds.db"), key).get();
  ASSERT_TRUE(ds) << ds.error().message();
  Store peer(std::make_shared<SqlitePersistence>(*ds));
  peer.set_verifier(std::make_shared<ScriptedVerifier>());
  std::vector<EnvelopeOutcome::Kind> outcomes;
  for (const auto& e : first) outcomes.push_back(inject(peer, e, kBob).kind);
  for (const auto& e : second) outcomes.push_back(inject(peer, e, kBob).kind);
  using K = EnvelopeOutcome::Kind;
  EXPECT_EQ(outcomes, (std::vector<K>{K::Applied, K::Applied, K::Applied, K::AlreadyPresent, K::Applied}));
  auto shared = run_ok(peer.get(note));
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->get("share"));
  EXPECT_EQ(*run_ok(peer.get(other))->get("title"), t("again"));
}

// One peer's first sync of a document whose history is larger than one frame carries.
TEST_F(ServingPeer, ANewPeerPullsALargeHistoryOverSeveralRepliesEachWithinAFrame) {
  ASSERT_EQ(sqlite3_exec(sqlite_->connection()->db(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
  const Hash root = add("large", shared_with(kBob));
  constexpr size_t kEdits = 330, kBody = 64 * 1024;  // about 21 MiB
  std::set<Hash> written{root};
  for (size_t n = 0; n < kEdits; ++n) {
    CborValue edit = map({{t("root"), hb(root)}, {t("prev"), hb(root)}, {t("uid"), b(kAlice)},
                          {t("time"), i(static_cast<__int128>(n + 1))},
                          {t("update"), map({{t("$set"), map({{t("body"), b(Bytes(kBody, static_cast<uint8_t>(n)))}})}})}});
    LogEntry entry;
    entry.cbor = *to_canonical_cbor(edit);
    entry.hash = sha256(entry.cbor);
    entry.prev = root;
    entry.root = root;
    entry.doc_type = "note";
    entry.time = static_cast<int64_t>(n + 1);
    entry.received_at = now_ms();
    entry.signed_ = std::vector<Signature>{signature_by(kAlice)};
    ASSERT_TRUE(sqlite_->append_log(entry).get());
    written.insert(entry.hash);
  }
  std::set<Hash> received;
  uint64_t since = 0;
  size_t replies = 0;
  for (;;) {
    CborValue reply = ask("document.pull", arr({hb(root), i(static_cast<__int128>(since))}));
    auto frame = sdk::encode_frame(reply);
    ASSERT_TRUE(frame);
    EXPECT_LE(frame->size() - sdk::kFrameHeaderSize, sdk::kMaxFrameBody);
    auto list = decode_envelopes(*reply.map_get("data"));
    ASSERT_TRUE(list) << list.error();
    if (list->empty()) break;
    ++replies;
    for (const auto& e : *list) EXPECT_TRUE(received.insert(e.hash).second) << "sent twice: " << e.hash;
    since = *list->back().receivedAt;
  }
  EXPECT_GE(replies, 5u);
  EXPECT_EQ(received, written);
}

// Many roots offered in replies of a small size: each reply fits it, each later one
// carries on from the cursor the one before left, nothing is sent twice or lost, and the
// serving store reads the log once per reply, never a root's log by itself.
TEST_F(ServingPeer, ManyRootsComeInRepliesOfTheirSizeFromThePeersCursor) {
  constexpr size_t kLimit = 2000;
  auto small = register_sync_methods(endpoints, "small",
                                     std::make_shared<StoreSyncQueries>(store(), runtime.get_executor(), kLimit), sessions);
  const uint64_t on_small = sdk::rpc_server_open_connection(*small);
  sessions->insert(on_small, sdk::Peer{kLocal, kBob, uid_of(3), uid_of(4), "dashboard", true});
  auto ask_small = [&](uint64_t since) {
    Replies replies;
    sdk::rpc_server_handle(*small,
                           map({{t("op"), t("document.discover")},
                                {t("args"), arr({i(static_cast<__int128>(since)), map({{t("types"), arr({t("note")})}})})},
                                {t("id"), i(++next_id)}}),
                           replies.sink(), nullptr, on_small);
    return replies.final_reply();
  };

  std::vector<Hash> written;
  for (int n = 0; n < 60; ++n) {
    if (n % 6 == 5) {
      add("private");
      continue;
    }
    written.push_back(add(("shared " + std::to_string(n)).c_str(),
                          n % 6 == 4 ? CborValue::Map{{t("share"), map({{t("public"), CborValue::boolean(true)}})}}
                                     : shared_with(kBob)));
  }
  const auto everything = envelopes("document.discover", arr({i(0), map({{t("types"), arr({t("note")})}})}));
  ASSERT_EQ(roots_of(everything), written);

  faulty_->calls.clear();
  std::vector<Hash> received;
  uint64_t since = 0;
  size_t replies = 0;
  for (;;) {
    CborValue reply = ask_small(since);
    const CborValue* data = reply.map_get("data");
    ASSERT_TRUE(data) << cbor_diagnostic(reply);
    EXPECT_LE(encode_value(*data).size(), kLimit);
    auto list = decode_envelopes(*data);
    ASSERT_TRUE(list) << list.error();
    if (list->empty()) break;
    ASSERT_LT(++replies, 100u);
    for (const auto& e : *list) received.push_back(e.hash);
    since = *list->back().receivedAt;
  }
  EXPECT_GE(replies, 5u);
  std::vector<Hash> all;
  for (const auto& e : everything) all.push_back(e.hash);
  EXPECT_EQ(received, all);
  EXPECT_EQ(faulty_->count("log_of_root_since") + faulty_->count("log_of_root"), 0);
  EXPECT_EQ(faulty_->count("log_of_selected_roots"), static_cast<int>(replies) + 1);
}

// A discover reply that stops short is followed by a read of the answer to the peer's
// next question, given when that question comes; a question from another time, or one
// that comes after the store changed, is answered afresh.
TEST_F(ServingPeer, TheNextAnswerIsReadAheadAndGivenWhileTheStoreStaysAsItWas) {
  // Replies smaller than one envelope: each carries one.
  auto small = register_sync_methods(endpoints, "small",
                                     std::make_shared<StoreSyncQueries>(store(), runtime.get_executor(), 100), sessions);
  const uint64_t on_small = sdk::rpc_server_open_connection(*small);
  sessions->insert(on_small, sdk::Peer{kLocal, kBob, uid_of(3), uid_of(4), "dashboard", true});
  auto discover = [&](const std::string& type, uint64_t since) {
    Replies replies;
    sdk::rpc_server_handle(*small,
                           map({{t("op"), t("document.discover")},
                                {t("args"), arr({i(static_cast<__int128>(since)), map({{t("types"), arr({t(type.c_str())})}})})},
                                {t("id"), i(++next_id)}}),
                           replies.sink(), nullptr, on_small);
    auto list = decode_envelopes(*replies.final_reply().map_get("data"));
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<SignedEnvelope>{};
  };
  auto set = [&](const Hash& root, CborValue::Map fields) {
    run_ok(store().edit(by_hash(root), parse_update(map({{t("$set"), map(std::move(fields))}})), kAlice));
  };

  struct Case {
    const char* name;
    std::function<void(const std::string& type, const Hash& next)> meanwhile;
    bool from_the_start;  // the peer asks again from where it began rather than from the reply's time
    bool read_again;
    bool next_sent;
  };
  const std::vector<Case> cases = {
      {"nothing changes", nullptr, false, false, true},
      {"the next root is no longer shared with the peer",
       [&](const std::string&, const Hash& next) { set(next, {{t("share"), map({})}}); }, false, true, false},
      {"another root is added", [&](const std::string& type, const Hash&) { add("third", shared_with(kBob), type); },
       false, true, true},
      {"the peer asks from the start", nullptr, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = "note" + std::to_string(++n);
    // Roots shared by name come whatever the types: each case reads on from the last.
    const uint64_t start = std::stoull(ds("SELECT coalesce(max(received_at), 0) FROM _ds_log")[0]);
    const Hash first = add("first", shared_with(kBob), type);
    const Hash next = add("next", shared_with(kBob), type);
    std::promise<void> read_ahead;
    std::atomic<int> reads = 0;
    auto on_read = [&](std::function<void()> f) {
      std::lock_guard lock(faulty_->m);
      faulty_->selected_read_taken = std::move(f);
    };
    on_read([&] {
      if (++reads == 2) read_ahead.set_value();
    });
    const auto reply = discover(type, start);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].hash, first);
    ASSERT_TRUE(reply[0].more.value_or(false));
    // The answer after it is read before the peer asks.
    read_ahead.get_future().wait();
    on_read(nullptr);
    if (c.meanwhile) c.meanwhile(type, next);

    const int before = faulty_->count("log_of_selected_roots");
    auto second = discover(type, c.from_the_start ? start : *reply[0].receivedAt);
    EXPECT_EQ(faulty_->count("log_of_selected_roots") > before, c.read_again);
    EXPECT_EQ(std::ranges::any_of(second, [&](const SignedEnvelope& e) { return e.hash == next; }), c.next_sent);
    // The rest, so that no read is left running into the next case.
    while (!second.empty() && second.back().more.value_or(false)) second = discover(type, *second.back().receivedAt);
  }
}

TEST(ReplyLimit, CutsOnlyAfterANewEntryAndBetweenTimes) {
  // Entries of 100-odd bytes: r1 catch-up (2), new (5), r2 catch-up (1), new (5) twice.
  auto entry = [](uint8_t root, uint8_t n, int64_t received_at) {
    LogEntry e;
    e.hash.bytes.fill(n);
    e.root.bytes.fill(root);
    e.received_at = received_at;
    e.cbor = Bytes(64, n);
    return e;
  };
  const std::vector<LogEntry> entries = {entry(1, 1, 2), entry(1, 2, 5), entry(2, 3, 1), entry(2, 4, 6),
                                         entry(3, 5, 6), entry(3, 6, 7)};
  const size_t one = encode_value(encode_envelopes({envelope_from_log_entry(entries[0])})).size() - 1;
  struct Case {
    size_t limit;
    size_t kept;
  };
  // Since 4: the cut may fall after the 2nd entry (time 5) or the 5th (the last of the
  // two entries received at 6), and nowhere else.
  const std::vector<Case> cases = {{9 + one * 6, 6}, {9 + one * 5, 5}, {9 + one * 4, 2}, {9 + one * 2, 2},
                                   {9 + one, 2}};
  for (const auto& c : cases) {
    const ReplyEnvelopes reply = envelopes_within(entries, 4, c.limit);
    EXPECT_EQ(reply.envelopes.size(), c.kept) << c.limit;
    EXPECT_EQ(reply.cut, c.kept < entries.size()) << c.limit;
  }
}

// An entry's size is counted, not encoded: the count matches the encoding to the byte
// whatever the length of its data's head.
TEST(ReplyLimit, AnEntryCountsAsManyBytesAsItsEncoding) {
  for (size_t n : {size_t{0}, size_t{23}, size_t{24}, size_t{255}, size_t{256}, size_t{65535}, size_t{65536}}) {
    std::vector<LogEntry> entries(2);
    for (size_t k = 0; k < 2; ++k) {
      entries[k].hash.bytes.fill(static_cast<uint8_t>(k + 1));
      entries[k].received_at = static_cast<int64_t>(5 + k);
      entries[k].cbor = Bytes(n, 0x61);
    }
    const size_t one = encode_value(encode_envelopes({envelope_from_log_entry(entries[0])})).size() - 1;
    EXPECT_EQ(envelopes_within(entries, 4, 9 + 2 * one).envelopes.size(), 2u) << n;
    const ReplyEnvelopes over = envelopes_within(entries, 4, 9 + 2 * one - 1);
    EXPECT_EQ(over.envelopes.size(), 1u) << n;
    EXPECT_TRUE(over.cut) << n;
    EXPECT_EQ(over.envelopes[0].data, entries[0].cbor) << n;
  }
}

}  // namespace store_queries_test
}  // namespace
}  // namespace vesk::sync
