// Envelopes injected as one batch: the checks of every envelope (already logged? root
// banned?) are read for the whole batch at once, and answer as they would one envelope
// at a time, rows the batch wrote included.
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace inject_batch_test {

using namespace test;

class AcceptAll final : public Verifier {
 public:
  Future<VerifyOutcome, std::string> verify(Bytes, Hash, Signature, Bytes, Bytes) override {
    return Future<VerifyOutcome, std::string>::ready(VerifyOutcome::Valid);
  }
};

class InjectBatchTest : public SourceStoreTest {
 protected:
  void SetUp() override {
    SourceStoreTest::SetUp();
    store().set_verifier(std::make_shared<AcceptAll>());
  }

  // A note made on another node, as sync carries its genesis.
  SignedEnvelope genesis(const std::string& title) { return source_genesis(title, 0x5a); }

  std::vector<InjectOutcome> inject_all(std::vector<SignedEnvelope> envelopes) {
    auto results = run_ok(store().inject_batch(std::move(envelopes), kAlice));
    std::vector<InjectOutcome> out;
    for (auto& r : results) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      out.push_back(r ? *r : InjectOutcome{});
    }
    return out;
  }
};

using Kind = InjectOutcome::Kind;

// Read twice whatever the batch's size: once ahead of the signature checks, which pass
// over what ds.db holds, and once under the write locks, where those checks are answered.
TEST_F(InjectBatchTest, ABatchReadsItsChecksPerBatchNotPerEnvelope) {
  for (int n : {1, 2, 12}) {
    SCOPED_TRACE(n);
    std::vector<SignedEnvelope> batch;
    for (int k = 0; k < n; ++k) batch.push_back(genesis("n" + std::to_string(n) + "-" + std::to_string(k)));
    const int logs_before = faulty_->count("log_entries_among");
    const int bans_before = faulty_->count("banned_among");
    for (const InjectOutcome& o : inject_all(batch)) EXPECT_EQ(o.kind, Kind::Applied) << o.text;
    EXPECT_EQ(faulty_->count("log_entries_among") - logs_before, 2);
    EXPECT_EQ(faulty_->count("banned_among") - bans_before, 2);
    EXPECT_EQ(faulty_->count("get_log_entry"), 0);
    EXPECT_EQ(faulty_->count("is_banned"), 0);
    for (const SignedEnvelope& e : batch) EXPECT_TRUE(stored(e.hash).has_value());
  }
}

TEST_F(InjectBatchTest, PresentAndBannedAnswerAsOneAtATime) {
  const SignedEnvelope earlier = genesis("earlier");
  const SignedEnvelope banned = genesis("banned");
  const SignedEnvelope fresh = genesis("fresh");
  ASSERT_EQ(run_ok(store().inject(earlier, kAlice)).kind, Kind::Applied);
  ASSERT_TRUE(sqlite_->ban_root(banned.hash).get());

  // The fresh one twice: the second meets the row the batch itself wrote.
  auto out = inject_all({earlier, banned, fresh, fresh});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].kind, Kind::AlreadyPresent);
  EXPECT_EQ(out[1].kind, Kind::Rejected);
  EXPECT_EQ(out[1].text, "root " + banned.hash.hex() + " is banned on this node");
  EXPECT_TRUE(out[1].for_good);
  EXPECT_EQ(out[2].kind, Kind::Applied);
  EXPECT_EQ(out[3].kind, Kind::AlreadyPresent);
  EXPECT_FALSE(stored(banned.hash).has_value());
  EXPECT_FALSE(log_entry(banned.hash).has_value());
  EXPECT_EQ(log_count(), 2);

  // A second batch reads the first one's rows from ds.db.
  out = inject_all({fresh, banned});
  EXPECT_EQ(out[0].kind, Kind::AlreadyPresent);
  EXPECT_EQ(out[1].kind, Kind::Rejected);
}

// When the read ahead fails, every envelope is checked on its own as before.
TEST_F(InjectBatchTest, AFailedReadAheadFallsBackToSingleChecks) {
  const SignedEnvelope earlier = genesis("earlier");
  const SignedEnvelope fresh = genesis("fresh");
  ASSERT_EQ(run_ok(store().inject(earlier, kAlice)).kind, Kind::Applied);
  faulty_->fail_op = "log_entries_among";
  auto out = inject_all({earlier, fresh});
  EXPECT_EQ(out[0].kind, Kind::AlreadyPresent);
  EXPECT_EQ(out[1].kind, Kind::Applied);
  EXPECT_EQ(faulty_->count("get_log_entry"), 3);  // one for the single inject, then one each
}

// Answers Valid. Asked while_asked is set, it hands that hook its answer and answers
// only when the hook calls it.
class HeldVerifier final : public Verifier {
 public:
  std::function<void(std::function<void()> answer)> while_asked;
  Future<VerifyOutcome, std::string> verify(Bytes, Hash, Signature, Bytes, Bytes) override {
    auto hook = std::exchange(while_asked, nullptr);
    return Future<VerifyOutcome, std::string>([hook](auto done) {
      auto answer = [done] { done([] { return std::expected<VerifyOutcome, std::string>(VerifyOutcome::Valid); }); };
      if (hook) hook(answer);
      else answer();
    });
  }
};

// A reply's signatures are verified before the write locks of its roots are taken: the
// user's own edit of a root, made while the verifier is still deciding on a peer's edit
// of that root, goes through at once, and the peer's edit follows it in.
TEST_F(InjectBatchTest, ALocalEditDoesNotWaitForAReplysSignatures) {
  const Hash root = add_note("shared", {{t("write"), open_rules()}});
  SignedEnvelope by_bob;
  by_bob.data = *to_canonical_cbor(map({{t("root"), hb(root)}, {t("prev"), hb(root)}, {t("uid"), b(kBob)},
                                        {t("time"), i(200)}, {t("update"), map({{t("$set"), map({{t("by"), t("bob")}})}})}}));
  by_bob.hash = sha256(by_bob.data);
  by_bob.signed_ = std::vector<Signature>{Signature{kBob, "ed25519", Bytes(64, 0x5a), std::nullopt, std::nullopt}};
  auto verifier = std::make_shared<HeldVerifier>();
  store().set_verifier(verifier);

  boost::asio::io_context io;
  bool lock_free_while_verifying = false;
  std::optional<StoreResult<EditOutcome>> local_edit;
  const Update set_title = parse_update(map({{t("$set"), map({{t("title"), t("local")}})}}));
  verifier->while_asked = [&](std::function<void()> answer) {
    // A held lock would keep the edit waiting for this answer for ever: answer at once.
    lock_free_while_verifying = store().root_locks()->busy_roots() == 0;
    if (!lock_free_while_verifying) return answer();
    boost::asio::co_spawn(
        io,
        [&, answer]() -> boost::asio::awaitable<void> {
          local_edit.emplace(co_await store().edit(by_hash(root), set_title, kAlice));
          answer();
        },
        boost::asio::detached);
  };
  std::optional<StoreResult<std::vector<StoreResult<InjectOutcome>>>> injected;
  auto reply = store().inject_batch(std::vector<SignedEnvelope>{by_bob}, kAlice);
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { injected.emplace(co_await std::move(reply)); }, boost::asio::detached);
  io.run();

  EXPECT_TRUE(lock_free_while_verifying);
  ASSERT_TRUE(local_edit && *local_edit) << (local_edit ? local_edit->error().message() : "no local edit");
  EXPECT_EQ((*local_edit)->kind, EditOutcome::Kind::Edited);
  ASSERT_TRUE(injected && *injected && (*injected)->size() == 1u);
  ASSERT_TRUE((**injected)[0]) << (**injected)[0].error().message();
  EXPECT_EQ((**injected)[0]->kind, Kind::Applied) << (**injected)[0]->text;
  const auto row = stored(root);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->doc.get("title"), t("local"));
  EXPECT_EQ(*row->doc.get("by"), t("bob"));
  EXPECT_EQ(log_count(), 3);
}

}  // namespace inject_batch_test
}  // namespace
}  // namespace vesk
