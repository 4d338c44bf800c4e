// Version inspection: a root's log replayed into the state after each edit, newest
// first and paged, absent states while deleted, the states the store's own replay
// gives (so the newest one is the row), and the errors that remain.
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

TEST_F(VersionsTest, ARestoreNamingNoDeleteLeavesEveryLaterStateAbsent) {
  // Times set by hand so that the log order is certain.
  Hash h = add_note("a", {{t("time"), i(1)}});
  append_raw(h, 10, map({{t("update"), map({{t("$delete"), CborValue::boolean(true)}})}, {t("n"), i(1)}}));
  // Its prev is the root, not the delete: the document stays deleted.
  append_raw(h, 11, map({{t("update"), map({{t("$restore"), CborValue::boolean(true)}})}, {t("n"), i(2)}}));
  append_raw(h, 12, map({{t("update"), map({{t("$set"), map({{t("x"), i(1)}})}})}, {t("n"), i(3)}}));
  append_raw(h, 13, map({{t("no-update"), i(1)}}));
  auto history = run_ok(store().inspect_versions(h, 10, 0));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->editCount, 4u);
  for (const auto& state : history->states) EXPECT_FALSE(state);
}

// Each case's envelopes go through the store as a peer's would, so the rows are what the
// store keeps: the newest state is the row (absent while in the trash), and every state
// is the one the case names.
TEST_F(VersionsTest, StatesAreWhatTheStoreKeeps) {
  store().set_enforce_write_rules(true);
  struct Step {
    uint64_t time;
    CborValue update;
    const Bytes* uid;
    bool restores_first_delete;
  };
  struct Case {
    const char* name;
    CborValue::Map genesis;
    std::vector<Step> steps;
    // The states after each step in log order: "-" for absent, else a field and its
    // value's diagnostic form.
    std::vector<std::string> states;
  };
  auto flag = [](const char* f) { return map({{t(f), CborValue::boolean(true)}}); };
  auto set = [](const char* k, CborValue v) { return map({{t("$set"), map({{t(k), std::move(v)}})}}); };
  const Case cases[] = {
      {"a restore brings the document back",
       {{t("title"), t("r")}},
       {{200, flag("$delete"), &kBob, false}, {300, flag("$restore"), &kBob, true}, {400, set("a", i(1)), &kBob, false}},
       {"-", "title=Text(\"r\")", "a=Integer(1)"}},
      {"$inc against $set changes nothing",
       {{t("title"), t("i")}, {t("n"), i(1)}},
       {{200, set("n", t("text")), &kBob, false},
        {300, map({{t("$inc"), map({{t("n"), i(5)}})}}), &kBob, false},
        {400, set("b", i(2)), &kBob, false}},
       {"n=Text(\"text\")", "n=Text(\"text\")", "b=Integer(2)"}},
      // Bob's change came while anyone could change the title; alice's rules, placed
      // before it, came later and leave it refused at its place.
      {"an edit refused at its place",
       {{t("title"), t("e")}},
       {{300, set("title", t("bob's")), &kBob, false},
        {200, set("write", map({{t("*"), b(kAlice)}, {t("$delete"), b(kAlice)}})), &kAlice, false}},
       {"title=Text(\"e\")", "title=Text(\"e\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CborValue::Map extra = c.genesis;
    extra.emplace_back(t("write"), open_rules());
    extra.emplace_back(t("time"), i(100));
    CborValue::Map m{{t("uid"), b(kAlice)}};
    for (auto& e : extra) m.push_back(std::move(e));
    const Hash h = run_ok(store().add("note", doc(std::move(m)), kAlice));
    std::optional<Hash> first_delete;
    for (const Step& step : c.steps) {
      const Hash prev = step.restores_first_delete ? *first_delete : h;
      CborValue::Map m{{t("root"), hb(h)}, {t("prev"), hb(prev)}, {t("uid"), b(*step.uid)}, {t("time"), i(step.time)},
                       {t("update"), step.update}};
      SignedEnvelope e;
      e.data = *to_canonical_cbor(CborValue::map(std::move(m)));
      e.hash = sha256(e.data);
      if (!first_delete && step.update.map_get("$delete")) first_delete = e.hash;
      auto o = run_ok(store().apply_inbound_edit(e.hash, *Document::from_cbor(e.data), e, kAlice, 1000));
      EXPECT_EQ(o.kind, InjectOutcome::Kind::Applied) << o.text;
    }
    auto history = run_ok(store().inspect_versions(h, UINT64_MAX, 0));
    ASSERT_TRUE(history);
    ASSERT_EQ(history->states.size(), c.states.size());
    for (std::size_t k = 0; k < c.states.size(); ++k) {
      const auto& state = history->states[c.states.size() - 1 - k];
      const std::string& want = c.states[k];
      SCOPED_TRACE(k);
      if (want == "-") {
        EXPECT_FALSE(state);
        continue;
      }
      ASSERT_TRUE(state);
      const std::size_t eq = want.find('=');
      const CborValue* field = state->get(want.substr(0, eq));
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(cbor_diagnostic(*field), want.substr(eq + 1));
    }
    auto row = stored(h);
    // ds.db keeps the row's keys in an order of its own: the content is what counts.
    auto content = [](const Document& d) { return to_hex(*to_canonical_cbor(d.inner())); };
    if (row)
      EXPECT_EQ(history->states.front() ? content(*history->states.front()) : "absent", content(row->doc));
    else
      EXPECT_FALSE(history->states.front());
  }
}

// Entries the replay passes over (no "update", bytes that are no document, an update
// that does not apply) change nothing here either, inside the page or outside it.
TEST_F(VersionsTest, EntriesTheReplayPassesOverChangeNothing) {
  Hash h = add_note("a", {{t("time"), i(1)}});
  append_raw(h, 10, map({{t("n"), i(1)}}));
  append_raw(h, 11, arr({i(1)}));
  append_raw(h, 12, map({{t("update"), map({{t("$inc"), map({{t("title"), i(1)}})}})}}));
  edit_n(h, 2);
  auto history = run_ok(store().inspect_versions(h, 1, 0));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->editCount, 4u);
  ASSERT_EQ(history->states.size(), 1u);
  EXPECT_EQ(*history->states[0]->get("title"), t("a"));
  EXPECT_EQ(*history->states[0]->get("n"), i(2));
  auto all = run_ok(store().inspect_versions(h, 10, 0));
  for (std::size_t k = 1; k < all->states.size(); ++k) EXPECT_EQ(all->states[k]->get("n"), nullptr) << k;
}

TEST_F(VersionsTest, AGenesisThatIsNoDocumentAndPersistenceErrorsEndTheCall) {
  LogEntry e;
  e.cbor = *to_canonical_cbor(arr({i(1)}));
  e.hash = sha256(e.cbor);
  e.root = e.hash;
  e.time = 1;
  e.received_at = 1;
  ASSERT_TRUE(sqlite_->append_log(e).get());
  EXPECT_EQ(run_error(store().inspect_versions(e.hash, 10, 0)), "document: document must be a CBOR map at the top level");

  Hash h = add_note("a", {{t("time"), i(1)}});
  faulty_->fail_op = "log_of_root";
  EXPECT_EQ(run_error(store().inspect_versions(h, 10, 0)), "persistence: backend: injected");
}

}  // namespace versions_test
}  // namespace
}  // namespace vesk
