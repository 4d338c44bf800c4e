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

class InjectBatchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store().set_verifier(std::make_shared<AcceptAll>());
    auto opened = SqlitePersistence::open(path("source.db")).get();
    ASSERT_TRUE(opened) << opened.error().message();
    source_db_ = std::make_shared<SqlitePersistence>(*opened);
    source_.emplace(source_db_);
  }
  void TearDown() override {
    source_.reset();
    source_db_.reset();
    StoreTest::TearDown();
  }

  // A note made on another node, as sync carries its genesis.
  SignedEnvelope genesis(const std::string& title) {
    const Hash h = run_ok(source_->add(
        "note", doc({{t("uid"), b(kAlice)}, {t("title"), CborValue::text(title)}, {t("time"), i(100)}}), kAlice));
    LogEntry entry = **source_db_->get_log_entry(h).get();
    SignedEnvelope e;
    e.hash = h;
    e.data = entry.cbor;
    Signature s;
    s.uid = kAlice;
    s.algo = "ed25519";
    s.sign = Bytes(64, 0x5a);
    e.signed_ = std::vector<Signature>{s};
    return e;
  }

  std::vector<InjectOutcome> inject_all(std::vector<SignedEnvelope> envelopes) {
    auto results = run_ok(store().inject_batch(std::move(envelopes), kAlice));
    std::vector<InjectOutcome> out;
    for (auto& r : results) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      out.push_back(r ? *r : InjectOutcome{});
    }
    return out;
  }

  std::shared_ptr<SqlitePersistence> source_db_;
  std::optional<Store> source_;
};

using Kind = InjectOutcome::Kind;

TEST_F(InjectBatchTest, ABatchReadsItsChecksOnceWhateverItsSize) {
  for (int n : {1, 2, 12}) {
    SCOPED_TRACE(n);
    std::vector<SignedEnvelope> batch;
    for (int k = 0; k < n; ++k) batch.push_back(genesis("n" + std::to_string(n) + "-" + std::to_string(k)));
    const int logs_before = faulty_->count("log_entries_among");
    const int bans_before = faulty_->count("banned_among");
    for (const InjectOutcome& o : inject_all(batch)) EXPECT_EQ(o.kind, Kind::Applied) << o.text;
    EXPECT_EQ(faulty_->count("log_entries_among") - logs_before, 1);
    EXPECT_EQ(faulty_->count("banned_among") - bans_before, 1);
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

}  // namespace inject_batch_test
}  // namespace
}  // namespace vesk
