// Version inspection: a root's log replayed into the state after each edit, newest
// first and paged, absent states after a delete, and the errors of a bad log.
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace versions_test {

using namespace test;

class VersionsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store().set_enforce_write_rules(false);
  }
  Hash edit_n(const Hash& h, int n) {
    return run_ok(store().edit(by_hash(h), parse_update(map({{t("$set"), map({{t("n"), i(n)}})}})), kBob)).hash;
  }
  // A log entry written straight to ds.db after the genesis.
  void append_raw(const Hash& root, int64_t time, CborValue envelope) {
    LogEntry e;
    e.cbor = *to_canonical_cbor(envelope);
    e.hash = sha256(e.cbor);
    e.prev = root;
    e.root = root;
    e.time = time;
    e.received_at = time;
    ASSERT_TRUE(sqlite_->append_log(e).get());
  }
};

TEST_F(VersionsTest, NoLogIsNoHistory) {
  EXPECT_FALSE(run_ok(store().inspect_versions(sha256(Bytes{1}), 10, 0)));
}

TEST_F(VersionsTest, NeverEditedDocumentHasOnlyItsOriginal) {
  Hash h = add_note("a", {{t("time"), i(1)}});
  auto history = run_ok(store().inspect_versions(h, 10, 0));
  ASSERT_TRUE(history);
  EXPECT_EQ(*history->original.get("title"), t("a"));
  EXPECT_EQ(history->editCount, 0u);
  EXPECT_TRUE(history->states.empty());
  EXPECT_TRUE(history->edits.empty());
}

// A peer's edit may carry a time before the genesis's own: the log is still read in replay
// order, the genesis first.
TEST_F(VersionsTest, TheGenesisIsTheOriginalWhateverItsTime) {
  Hash h = add_note("a", {{t("time"), i(500)}});
  append_raw(h, 100, map({{t("root"), hb(h)}, {t("prev"), hb(h)}, {t("update"), map({{t("$set"), map({{t("n"), i(1)}})}})}}));
  auto history = run_ok(store().inspect_versions(h, 10, 0));
  ASSERT_TRUE(history);
  EXPECT_EQ(*history->original.get("title"), t("a"));
  EXPECT_EQ(history->original.get("n"), nullptr);
  ASSERT_EQ(history->states.size(), 1u);
  EXPECT_EQ(*history->states[0]->get("n"), i(1));
}

TEST_F(VersionsTest, StatesAreNewestFirstAndPaged) {
  Hash h = add_note("a", {{t("time"), i(1)}});
  std::vector<Hash> edits;
  for (int n = 1; n <= 5; ++n) edits.push_back(edit_n(h, n));

  auto page = run_ok(store().inspect_versions(h, 2, 1));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->editCount, 5u);
  ASSERT_EQ(page->edits.size(), 2u);
  EXPECT_EQ(page->edits[0].hash, edits[3]);
  EXPECT_EQ(page->edits[1].hash, edits[2]);
  EXPECT_EQ(*page->states[0]->get("n"), i(4));
  EXPECT_EQ(*page->states[1]->get("n"), i(3));

  struct Case {
    uint64_t limit, offset;
  } empty_pages[] = {{0, 0}, {10, 5}, {10, 6}, {3, UINT64_MAX}};
  for (auto c : empty_pages) {
    auto r = run_ok(store().inspect_versions(h, c.limit, c.offset));
    EXPECT_EQ(r->editCount, 5u);
    EXPECT_TRUE(r->states.empty());
    EXPECT_TRUE(r->edits.empty());
  }
  auto all = run_ok(store().inspect_versions(h, UINT64_MAX, 0));
  EXPECT_EQ(all->states.size(), 5u);
}

TEST_F(VersionsTest, DeleteLeavesEveryLaterStateAbsent) {
  // Times set by hand so that the log order is certain.
  Hash h = add_note("a", {{t("time"), i(1)}});
  append_raw(h, 10, map({{t("update"), map({{t("$delete"), CborValue::boolean(true)}})}, {t("n"), i(1)}}));
  append_raw(h, 11, map({{t("update"), map({{t("$restore"), CborValue::boolean(true)}})}, {t("n"), i(2)}}));
  append_raw(h, 12, map({{t("update"), map({{t("$set"), map({{t("x"), i(1)}})}})}, {t("n"), i(3)}}));
  // Not read: the document stands deleted before it.
  append_raw(h, 13, map({{t("no-update"), i(1)}}));
  auto history = run_ok(store().inspect_versions(h, 10, 0));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->editCount, 4u);
  for (const auto& state : history->states) EXPECT_FALSE(state);
}

TEST_F(VersionsTest, EnvelopeWithoutUpdateFailsEvenOutsideThePage) {
  Hash h = add_note("a", {{t("time"), i(1)}});
  append_raw(h, 10, map({{t("n"), i(1)}}));
  edit_n(h, 2);
  EXPECT_EQ(run_error(store().inspect_versions(h, 1, 0)), "operator: invalid update shape: edit envelope missing `update`");
}

TEST_F(VersionsTest, BadEnvelopesAndPersistenceErrorsEndTheCall) {
  Hash h = add_note("a", {{t("time"), i(1)}});
  append_raw(h, 10, map({{t("update"), map({{t("$inc"), map({{t("title"), i(1)}})}})}}));
  EXPECT_EQ(run_error(store().inspect_versions(h, 10, 0)), "operator: $inc on non-numeric field 'title'");

  Hash other = add_note("b", {{t("time"), i(1)}});
  append_raw(other, 10, arr({i(1)}));
  EXPECT_EQ(run_error(store().inspect_versions(other, 10, 0)),
            "document: document must be a CBOR map at the top level");

  faulty_->fail_op = "log_of_root";
  EXPECT_EQ(run_error(store().inspect_versions(h, 10, 0)), "persistence: backend: injected");
}

}  // namespace versions_test
}  // namespace
}  // namespace vesk
