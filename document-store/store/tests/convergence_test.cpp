// Every node ends with the same document whatever order the envelopes of a root reach
// it in: each scenario's envelopes (and the local edits among them) are fed in every
// order to fresh stores, which must end with equal rows, trash rows, groups and
// prev_edits, each equal to a full replay of the log; then a random run over a few
// thousand envelope sets does the same with two orders each.
#include <algorithm>
#include <filesystem>
#include <random>

#include "document-store/store/store_internal.h"
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace convergence_test {

using namespace test;

struct Envelope {
  Hash hash;
  Document envelope;
  SignedEnvelope signed_envelope;
};

Envelope make_envelope(const Hash& root, const Hash& prev, uint64_t time, CborValue update, const Bytes& uid = kBob) {
  CborValue::Map m{{t("root"), hb(root)}, {t("prev"), hb(prev)}, {t("uid"), b(uid)}, {t("time"), i(time)},
                   {t("_type"), t("note")}, {t("update"), std::move(update)}};
  Bytes bytes = *to_canonical_cbor(CborValue::map(std::move(m)));
  Envelope e{sha256(bytes), *Document::from_cbor(bytes), {}};
  e.signed_envelope.hash = e.hash;
  e.signed_envelope.data = bytes;
  return e;
}

// The envelope of an entry another node logged, as sync would carry it.
Envelope from_log(const LogEntry& entry) {
  Envelope e{entry.hash, *Document::from_cbor(entry.cbor), {}};
  e.signed_envelope.hash = entry.hash;
  e.signed_envelope.data = entry.cbor;
  e.signed_envelope.signed_ = entry.signed_;
  return e;
}

CborValue set(const char* key, CborValue v) { return map({{t("$set"), map({{t(key), std::move(v)}})}}); }
CborValue inc(const char* key, int n) { return map({{t("$inc"), map({{t(key), i(n)}})}}); }
CborValue unset(const char* key) { return map({{t("$unset"), map({{t(key), t("")}})}}); }
CborValue flag(const char* name) { return map({{t(name), CborValue::boolean(true)}}); }

std::string canonical_hex(const Document& d) { return to_hex(*to_canonical_cbor(d.inner())); }
std::string hex_of(const std::optional<Hash>& h) { return h ? h->hex() : "none"; }

// One node: a store over its own ds.db, writes not synced (the rows are what is compared).
struct Node {
  std::shared_ptr<SqlitePersistence> persistence;
  std::optional<Store> store;

  explicit Node(const std::string& path) {
    auto opened = SqlitePersistence::open(path).get();
    EXPECT_TRUE(opened) << opened.error().message();
    persistence = std::make_shared<SqlitePersistence>(*opened);
    sqlite3_exec(persistence->connection()->db(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    store.emplace(persistence);
  }

  Hash genesis(CborValue::Map extra = {}) {
    CborValue::Map m{{t("uid"), b(kAlice)}, {t("title"), t("g")}, {t("time"), i(100)},
                     {t("write"), map({{t("*"), t("any")}, {t("$delete"), t("any")}})}};
    for (auto& e : extra) m.push_back(std::move(e));
    return run_ok(store->add("note", doc(std::move(m)), kAlice));
  }

  InjectOutcome apply(const Envelope& e, uint64_t received_at) {
    return run_ok(store->apply_inbound_edit(e.hash, e.envelope, e.signed_envelope, kAlice, received_at));
  }

  // What a root comes to here: its live row or its trash row, with group and prev_edit.
  std::string state(const Hash& root) {
    auto live = *persistence->get_document(root).get();
    if (live) return "live " + canonical_hex(live->doc) + " prev " + hex_of(live->prev_edit);
    auto trashed = *persistence->get_trash(root).get();
    if (trashed)
      return "trashed " + canonical_hex(trashed->doc) + " grp " + trashed->grp.hex() + " prev " +
             hex_of(trashed->prev_edit) + " at " + std::to_string(trashed->deleted_at) + " by " +
             to_hex(trashed->deleted_by);
    return "gone";
  }

  // The same from a full replay of the log, to hold against state(). A root without a
  // log, or whose creation is refused, is gone.
  std::string replayed(const Hash& root) {
    auto replay = run(store->replay_root_log(root));
    if (!replay && replay.error().kind() == StoreError::Kind::NotFound) return "gone";
    EXPECT_TRUE(replay) << replay.error().message();
    if (!replay) return "error";
    const ReplayedRoot& r = *replay;
    if (r.creation_refusal) return "gone";
    if (r.doc) return "live " + canonical_hex(*r.doc) + " prev " + r.last_hash.hex();
    return "trashed " + canonical_hex(r.kept) + " grp " + hex_of(r.delete_hash) + " prev " + r.last_hash.hex() +
           " at " + std::to_string(r.delete_time) + " by " + to_hex(r.delete_uid);
  }

  // The document and prev_edit the root's own log gives, live or kept in the trash.
  std::string own(const Hash& root) {
    auto r = run_ok(store->replay_root_log(root));
    return canonical_hex(r.doc ? *r.doc : r.kept) + " prev " + r.last_hash.hex();
  }
  std::string row_own(const Hash& root) {
    auto live = *persistence->get_document(root).get();
    if (live) return canonical_hex(live->doc) + " prev " + hex_of(live->prev_edit);
    auto trashed = *persistence->get_trash(root).get();
    if (trashed) return canonical_hex(trashed->doc) + " prev " + hex_of(trashed->prev_edit);
    return "gone";
  }
  // state() without prev_edit: where one node logged a child's entry that its parent's
  // rules, changed by an entry placed before it that came after it, now leave without
  // effect, and another node refused the same entry on arrival, the two hold different
  // logs and so name different newest entries, but the same document.
  std::string document_state(const Hash& root) {
    std::string full = state(root);
    for (std::size_t at = full.find(" prev "); at != std::string::npos; at = full.find(" prev ", at))
      full.erase(at, 6 + 64);
    return full;
  }
  // "live", or the group the root is trashed under.
  std::string where(const Hash& root) {
    if (*persistence->get_document(root).get()) return "live";
    auto trashed = *persistence->get_trash(root).get();
    return trashed ? trashed->grp.hex() : "gone";
  }
};

// The nodes live in memory-backed files where the system has them: many fresh stores
// are made, and what is compared is their rows, not the disk.
class ConvergenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vesk-convergence-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<Node> node() {
    return std::make_unique<Node>((dir_ / ("node" + std::to_string(nodes_++) + ".db")).string());
  }
  std::filesystem::path dir_;
  int nodes_ = 0;
};

// A scenario: the genesis extras and the envelopes, made once against a source node
// (which may log local edits of its own among them).
struct Scenario {
  const char* name;
  CborValue::Map genesis;
  std::function<std::vector<Envelope>(Node& source, const Hash& root)> envelopes;
  std::function<void(const std::string& state)> check;
};

// Envelopes reach the nodes now: their times (a few hundred milliseconds after 1970, or
// an hour ahead) stand within the future bound.
const uint64_t kReceived = static_cast<uint64_t>(now_ms());

// A local change goes after the newest entry, but an entry beyond the future bound (a
// clock that jumped, or the largest time there is) does not drag it along or overflow.
TEST(LocalStamp, AfterTheNewestEntryWithinTheBound) {
  const int64_t now = 1'000'000;
  const int64_t bound = store_detail::kFutureBoundMs;
  auto entry = [](int64_t time, bool genesis = false) {
    LogEntry e;
    e.time = time;
    if (!genesis) e.prev = Hash{};
    return e;
  };
  struct Case {
    const char* name;
    std::vector<LogEntry> log;
    int64_t stamp;
  };
  const Case cases[] = {
      {"empty log", {}, now},
      {"older entries", {entry(5, true), entry(now - 1)}, now},
      {"entry at now", {entry(now)}, now + 1},
      {"entry ahead", {entry(now + 500)}, now + 501},
      {"entry just inside the bound", {entry(now + bound - 1)}, now + bound},
      {"entry at the bound", {entry(now + bound)}, now + bound},
      {"largest time", {entry(-1)}, now + bound},
      {"largest time as genesis", {entry(-1, true), entry(now + 7)}, now + 8},
  };
  for (const Case& c : cases) EXPECT_EQ(store_detail::local_stamp(c.log, now), c.stamp) << c.name;
}

TEST_F(ConvergenceTest, EveryOrderOfEachScenarioEndsTheSame) {
  const Scenario scenarios[] = {
      {"late delete then restore", {},
       [](Node&, const Hash& g) {
         auto d = make_envelope(g, g, 150, flag("$delete"));
         return std::vector{make_envelope(g, g, 200, set("a", i(1))), d, make_envelope(g, d.hash, 300, flag("$restore")),
                            make_envelope(g, g, 250, set("b", i(2)))};
       },
       [](const std::string& s) { EXPECT_EQ(s.substr(0, 4), "live"); }},
      {"two deletes then restore", {},
       [](Node&, const Hash& g) {
         auto d1 = make_envelope(g, g, 200, flag("$delete"));
         auto d2 = make_envelope(g, g, 210, flag("$delete"), kAlice);
         // The restoring node had the second delete as the group.
         return std::vector{d1, d2, make_envelope(g, d2.hash, 300, flag("$restore"))};
       },
       [](const std::string& s) { EXPECT_EQ(s.substr(0, 4), "live"); }},
      {"restore before delete", {},
       [](Node&, const Hash& g) {
         auto d = make_envelope(g, g, 200, flag("$delete"));
         return std::vector{make_envelope(g, d.hash, 300, flag("$restore")), d, make_envelope(g, g, 100, set("a", i(7)))};
       },
       [](const std::string& s) { EXPECT_EQ(s.substr(0, 4), "live"); }},
      {"$inc against $set", {{t("a"), i(1)}},
       [](Node&, const Hash& g) {
         return std::vector{make_envelope(g, g, 200, inc("a", 1)), make_envelope(g, g, 210, set("a", t("text"))),
                            make_envelope(g, g, 220, inc("a", 5)), make_envelope(g, g, 230, set("b", i(1)))};
       },
       [](const std::string&) {}},
      {"delete and restore flags together", {},
       [](Node&, const Hash& g) {
         return std::vector{make_envelope(g, g, 200, map({{t("$delete"), CborValue::boolean(true)},
                                                           {t("$restore"), CborValue::boolean(true)}})),
                            make_envelope(g, g, 210, set("a", i(1)))};
       },
       [](const std::string& s) { EXPECT_EQ(s.substr(0, 4), "live"); }},
      {"local edit under clock skew", {},
       [](Node& source, const Hash& g) {
         // A peer whose clock runs an hour ahead, then an edit made here after it.
         auto ahead = make_envelope(g, g, static_cast<uint64_t>(now_ms()) + 3'600'000, set("a", i(1)));
         EXPECT_EQ(source.apply(ahead, static_cast<uint64_t>(now_ms())).kind, InjectOutcome::Kind::Applied);
         auto local = run_ok(source.store->edit(by_hash(g), parse_update(set("a", i(2))), kAlice));
         auto logged = *source.persistence->get_log_entry(local.hash).get();
         EXPECT_GT(logged->time, *ahead.envelope.time());
         return std::vector{ahead, from_log(*logged), make_envelope(g, g, 500, set("b", i(3)))};
       },
       [](const std::string&) {}},
      {"edits to a trashed root", {},
       [](Node&, const Hash& g) {
         auto d = make_envelope(g, g, 200, flag("$delete"));
         return std::vector{d, make_envelope(g, g, 300, set("a", i(5))), make_envelope(g, g, 250, unset("title")),
                            make_envelope(g, d.hash, 400, flag("$restore"))};
       },
       [](const std::string& s) { EXPECT_EQ(s.substr(0, 4), "live"); }},
      {"edits to a trashed root, no restore", {},
       [](Node&, const Hash& g) {
         return std::vector{make_envelope(g, g, 200, flag("$delete")), make_envelope(g, g, 300, set("a", i(5))),
                            make_envelope(g, g, 100, set("a", i(4)))};
       },
       [](const std::string& s) { EXPECT_EQ(s.substr(0, 7), "trashed"); }},
  };

  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    auto source = node();
    const Hash root = source->genesis(sc.genesis);
    std::vector<Envelope> envelopes = sc.envelopes(*source, root);
    std::vector<std::size_t> order(envelopes.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::optional<std::string> first;
    do {
      auto n = node();
      EXPECT_EQ(n->genesis(sc.genesis), root);
      std::string outcomes;
      for (std::size_t k : order) {
        auto o = n->apply(envelopes[k], kReceived);
        outcomes += std::to_string(k) + (o.kind == InjectOutcome::Kind::Applied ? "+" : "-");
      }
      SCOPED_TRACE(outcomes);
      const std::string state = n->state(root);
      EXPECT_EQ(state, n->replayed(root));
      if (!first) {
        first = state;
        sc.check(state);
      }
      EXPECT_EQ(state, *first);
    } while (std::next_permutation(order.begin(), order.end()));
    // The node the local edits were made on ends there too, once it has everything.
    for (const Envelope& e : envelopes) source->apply(e, kReceived);
    EXPECT_EQ(source->state(root), *first);
  }
}

// Random envelope sets of three to six edits, sets, increments, unsets, deletes and
// restores with clashing times, fed to two nodes in two random orders.
TEST_F(ConvergenceTest, RandomEnvelopeSetsConverge) {
  auto a = node();
  auto b = node();
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* fields[] = {"a", "b"};
  constexpr int kSets = 2000;
  int deleted_at_end = 0;
  for (int set_no = 0; set_no < kSets; ++set_no) {
    SCOPED_TRACE(set_no);
    CborValue::Map extra{{t("n"), i(set_no)}, {t("a"), i(1)}};
    const Hash root = a->genesis(extra);
    ASSERT_EQ(b->genesis(extra), root);
    std::vector<Envelope> envelopes;
    std::vector<Hash> deletes;
    const int count = 3 + pick(4);
    for (int k = 0; k < count; ++k) {
      const uint64_t time = 200 + static_cast<uint64_t>(pick(6)) * 10;  // ties are common
      const char* f = fields[pick(2)];
      CborValue update;
      bool is_delete = false;
      switch (pick(6)) {
        case 0: update = set(f, i(pick(100))); break;
        case 1: update = set(f, t("x")); break;
        case 2: update = inc(f, 1 + pick(3)); break;
        case 3: update = unset(f); break;
        case 4:
          update = flag("$delete");
          is_delete = true;
          break;
        default:
          // A restore of one of the set's deletes, made before or after it in the list.
          if (deletes.empty()) {
            Envelope d = make_envelope(root, root, time, flag("$delete"), kAlice);
            deletes.push_back(d.hash);
            envelopes.push_back(d);
          }
          envelopes.push_back(make_envelope(root, deletes[static_cast<std::size_t>(pick(static_cast<int>(deletes.size())))],
                                            time + 5, flag("$restore")));
          continue;
      }
      Envelope e = make_envelope(root, root, time, std::move(update), pick(2) ? kAlice : kBob);
      if (is_delete) deletes.push_back(e.hash);
      envelopes.push_back(std::move(e));
    }
    std::vector<std::size_t> order_a(envelopes.size()), order_b(envelopes.size());
    for (std::size_t k = 0; k < envelopes.size(); ++k) order_a[k] = order_b[k] = k;
    std::shuffle(order_a.begin(), order_a.end(), rng);
    std::shuffle(order_b.begin(), order_b.end(), rng);
    // An envelope drawn twice is logged once; the second is already there.
    auto taken = [](const InjectOutcome& o) {
      return o.kind == InjectOutcome::Kind::Applied || o.kind == InjectOutcome::Kind::AlreadyPresent;
    };
    for (std::size_t k : order_a) ASSERT_TRUE(taken(a->apply(envelopes[k], kReceived)));
    for (std::size_t k : order_b) ASSERT_TRUE(taken(b->apply(envelopes[k], kReceived)));
    const std::string state = a->state(root);
    ASSERT_EQ(state, b->state(root));
    ASSERT_EQ(state, a->replayed(root));
    if (state.starts_with("trashed")) ++deleted_at_end;
  }
  // The run meets both ends: documents left deleted and documents live.
  EXPECT_GT(deleted_at_end, kSets / 10);
  EXPECT_LT(deleted_at_end, kSets * 9 / 10);
}

// Trees: a parent P with a child C (and a grandchild G under C), each root with its own
// log. The rule every node follows: a document deleted by its own log is in the trash
// under the delete entry that left it deleted; one that its own log leaves live is live
// while its parent is, and otherwise in its parent's group. So a child deleted on its
// own keeps its group when the parent goes and comes back, a child whose own delete is
// restored while the parent stays deleted joins the parent's group, and a restore of
// either brings back exactly the documents whose nearest deleted ancestor it undid.
struct TreeScenario {
  const char* name;
  bool grandchild;
  // Envelopes on P, C and G; the expected place of each root, by envelope index or
  // -1 for live.
  std::function<std::vector<Envelope>(const Hash& p, const Hash& c, const Hash& g)> envelopes;
  int expect_p, expect_c, expect_g;
};

TEST_F(ConvergenceTest, EveryOrderOfATreesEnvelopesEndsTheSame) {
  auto del = [](const Hash& r, uint64_t time) { return make_envelope(r, r, time, flag("$delete")); };
  auto restore = [](const Hash& r, const Envelope& d, uint64_t time) {
    return make_envelope(r, d.hash, time, flag("$restore"));
  };
  const TreeScenario scenarios[] = {
      {"child deleted inside its parent's group, then both restored", false,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dp = del(p, 200);
         auto dc = del(c, 300);
         return std::vector{dp, dc, restore(c, dc, 400), restore(p, dp, 500)};
       },
       -1, -1, -1},
      {"child deleted inside its parent's group, parent restored", false,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dp = del(p, 200);
         return std::vector{dp, del(c, 300), restore(p, dp, 400)};
       },
       -1, 1, -1},
      {"child's delete before the parent's, parent restored", false,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dp = del(p, 200);
         return std::vector{del(c, 100), dp, restore(p, dp, 300)};
       },
       -1, 0, -1},
      {"child restored while its parent stays deleted", false,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dc = del(c, 200);
         return std::vector{dc, del(p, 300), restore(c, dc, 400)};
       },
       1, 1, -1},
      {"child restored before the parent's delete", false,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dc = del(c, 200);
         return std::vector{dc, restore(c, dc, 250), del(p, 300)};
       },
       2, 2, -1},
      {"child edited while in its parent's group", false,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dp = del(p, 200);
         return std::vector{dp, make_envelope(c, c, 300, set("a", i(9))), restore(p, dp, 400)};
       },
       -1, -1, -1},
      {"two deletes of the child, the second restored, parent restored", false,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dp = del(p, 200);
         auto dc1 = del(c, 300);
         auto dc2 = make_envelope(c, c, 310, flag("$delete"), kAlice);
         return std::vector{dp, dc1, dc2, restore(c, dc1, 400), restore(p, dp, 500)};
       },
       -1, -1, -1},
      {"grandchild follows the child into and out of the groups", true,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dp = del(p, 200);
         auto dc = del(c, 250);
         return std::vector{dp, dc, restore(c, dc, 300), restore(p, dp, 400)};
       },
       -1, -1, -1},
      {"grandchild stays with the child's own group", true,
       [&](const Hash& p, const Hash& c, const Hash&) {
         auto dp = del(p, 200);
         return std::vector{dp, del(c, 250), restore(p, dp, 400)};
       },
       -1, 1, 1},
      {"grandchild deleted on its own, child restored into the parent's group", true,
       [&](const Hash& p, const Hash& c, const Hash& g) {
         auto dc = del(c, 250);
         return std::vector{del(p, 200), dc, del(g, 260), restore(c, dc, 300)};
       },
       0, 0, 2},
  };

  for (const TreeScenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    auto make_tree = [&](Node& n) {
      n.store->set_enforce_write_rules(false);
      std::vector<Hash> roots{n.genesis()};
      roots.push_back(n.genesis({{t("parent"), hb(roots[0])}, {t("name"), t("c")}}));
      if (sc.grandchild) roots.push_back(n.genesis({{t("parent"), hb(roots[1])}, {t("name"), t("g")}}));
      return roots;
    };
    auto source = node();
    const std::vector<Hash> roots = make_tree(*source);
    const Hash g = sc.grandchild ? roots[2] : Hash{};
    std::vector<Envelope> envelopes = sc.envelopes(roots[0], roots[1], g);
    auto expected = [&](int k) { return k < 0 ? std::string("live") : envelopes[static_cast<std::size_t>(k)].hash.hex(); };
    std::vector<std::size_t> order(envelopes.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::optional<std::string> first;
    do {
      auto n = node();
      n->store->set_enforce_write_rules(false);
      EXPECT_EQ(make_tree(*n), roots);
      std::string outcomes;
      for (std::size_t k : order) {
        auto o = n->apply(envelopes[k], kReceived);
        outcomes += std::to_string(k) + (o.kind == InjectOutcome::Kind::Applied ? "+" : "-");
      }
      SCOPED_TRACE(outcomes);
      std::string state;
      for (const Hash& r : roots) {
        state += n->state(r) + "\n";
        EXPECT_EQ(n->row_own(r), n->own(r));
      }
      EXPECT_EQ(n->where(roots[0]), expected(sc.expect_p));
      EXPECT_EQ(n->where(roots[1]), expected(sc.expect_c));
      if (sc.grandchild) { EXPECT_EQ(n->where(roots[2]), expected(sc.expect_g)); }
      if (!first) first = state;
      EXPECT_EQ(state, *first);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Locally, a document whose parent is in the trash is not restored on its own: the
// parent comes back first, then the document's own delete can be undone.
TEST_F(ConvergenceTest, ALocalRestoreUnderATrashedParentIsRefused) {
  auto n = node();
  n->store->set_enforce_write_rules(false);
  const Hash p = n->genesis();
  const Hash c = n->genesis({{t("parent"), hb(p)}, {t("name"), t("c")}});
  run_ok(n->store->delete_(c, kAlice));
  run_ok(n->store->delete_(p, kAlice));
  const int before = std::stoi(rows(n->persistence->connection()->db(), "SELECT count(*) FROM _ds_log")[0]);
  EXPECT_EQ(run_error(n->store->restore(c, kAlice)),
            "invalid field shape: restore: parent " + p.hex() + " is in the trash; restore it first");
  EXPECT_EQ(std::stoi(rows(n->persistence->connection()->db(), "SELECT count(*) FROM _ds_log")[0]), before);
  EXPECT_EQ(run_ok(n->store->restore(p, kAlice)), std::vector<Hash>{p});
  EXPECT_NE(n->where(c), "live");
  EXPECT_EQ(run_ok(n->store->restore(c, kAlice)), std::vector<Hash>{c});
  EXPECT_EQ(n->where(c), "live");
}

// Random trees: a parent, a child and a grandchild, with deletes, restores of any of
// their deletes and edits on each, fed to two nodes in two random orders.
TEST_F(ConvergenceTest, RandomTreeEnvelopeSetsConverge) {
  auto a = node();
  auto b = node();
  a->store->set_enforce_write_rules(false);
  b->store->set_enforce_write_rules(false);
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  constexpr int kSets = 600;
  int mixed = 0;
  for (int set_no = 0; set_no < kSets; ++set_no) {
    SCOPED_TRACE(set_no);
    std::vector<Hash> roots;
    for (int level = 0; level < 3; ++level) {
      CborValue::Map extra{{t("n"), i(set_no)}, {t("level"), i(level)}};
      if (level > 0) extra.emplace_back(t("parent"), hb(roots.back()));
      roots.push_back(a->genesis(extra));
      ASSERT_EQ(b->genesis(extra), roots.back());
    }
    std::vector<Envelope> envelopes;
    std::vector<std::vector<Hash>> deletes(3);
    const int count = 3 + pick(4);
    for (int k = 0; k < count; ++k) {
      const std::size_t r = static_cast<std::size_t>(pick(3));
      const uint64_t time = 200 + static_cast<uint64_t>(pick(6)) * 10;
      switch (pick(4)) {
        case 0: envelopes.push_back(make_envelope(roots[r], roots[r], time, set("a", i(pick(9))))); break;
        case 1:
        case 2: {
          Envelope d = make_envelope(roots[r], roots[r], time, flag("$delete"), pick(2) ? kAlice : kBob);
          deletes[r].push_back(d.hash);
          envelopes.push_back(std::move(d));
          break;
        }
        default:
          if (deletes[r].empty()) {
            Envelope d = make_envelope(roots[r], roots[r], time, flag("$delete"), kAlice);
            deletes[r].push_back(d.hash);
            envelopes.push_back(std::move(d));
          }
          envelopes.push_back(make_envelope(
              roots[r], deletes[r][static_cast<std::size_t>(pick(static_cast<int>(deletes[r].size())))], time + 5,
              flag("$restore")));
      }
    }
    std::vector<std::size_t> order_a(envelopes.size()), order_b(envelopes.size());
    for (std::size_t k = 0; k < envelopes.size(); ++k) order_a[k] = order_b[k] = k;
    std::shuffle(order_a.begin(), order_a.end(), rng);
    std::shuffle(order_b.begin(), order_b.end(), rng);
    for (std::size_t k : order_a) a->apply(envelopes[k], kReceived);
    for (std::size_t k : order_b) b->apply(envelopes[k], kReceived);
    std::string places;
    for (const Hash& r : roots) {
      ASSERT_EQ(a->state(r), b->state(r));
      ASSERT_EQ(a->row_own(r), a->own(r));
      places += a->where(r) == "live" ? "L" : "T";
    }
    // A live document's parent is live.
    ASSERT_TRUE(places == "LLL" || places == "LLT" || places == "LTT" || places == "TTT") << places;
    if (places == "LLT" || places == "LTT") ++mixed;
  }
  EXPECT_GT(mixed, kSets / 20);
}

// Accepts every signature: the envelopes here are judged on what they do, not who signed.
class AcceptingVerifier final : public Verifier {
 public:
  Future<VerifyOutcome, std::string> verify(Bytes, Hash, Signature, Bytes, Bytes) override {
    return Future<VerifyOutcome, std::string>::ready(VerifyOutcome::Valid);
  }
};

// A child created on a node before its parent's delete went to the trash with the
// parent; a node that has the parent's delete first stores the arriving child in the
// trash in the parent's group, judged by the rules of the parent's trash row. A child
// those rules refuse is refused in every order.
TEST_F(ConvergenceTest, AChildArrivingAfterItsParentsDeleteJoinsItsGroup) {
  const CborValue parent_rules =
      map({{t("*"), t("any")},
           {t("$delete"), t("any")},
           {t("$child"), map({{t("note"), map({{t("$create"), b(kAlice)}, {t("*"), t("any")}})}})}});
  auto make_parent = [&](Node& n) {
    n.store->set_verifier(std::make_shared<AcceptingVerifier>());
    return run_ok(n.store->add(
        "note", doc({{t("uid"), b(kAlice)}, {t("title"), t("p")}, {t("time"), i(100)}, {t("write"), parent_rules}}),
        kAlice));
  };
  auto source = node();
  const Hash p = make_parent(*source);
  auto child_genesis = [&](const Bytes& author, const char* name) {
    source->store->set_enforce_write_rules(false);
    const Hash c = run_ok(source->store->add(
        "note", doc({{t("uid"), b(author)}, {t("name"), t(name)}, {t("parent"), hb(p)}, {t("time"), i(100)}}), kAlice));
    source->store->set_enforce_write_rules(true);
    LogEntry entry = *(*source->persistence->get_log_entry(c).get());
    SignedEnvelope e;
    e.hash = c;
    e.data = entry.cbor;
    Signature s;
    s.uid = author;
    s.algo = "ed25519";
    s.sign = Bytes(64, 0x5a);
    e.signed_ = std::vector<Signature>{s};
    return e;
  };
  const SignedEnvelope allowed = child_genesis(kAlice, "c");
  const SignedEnvelope refused = child_genesis(kBob, "b");
  const Envelope dp = make_envelope(p, p, 200, flag("$delete"));
  const Envelope rp = make_envelope(p, dp.hash, 300, flag("$restore"));

  struct Case {
    const char* name;
    std::vector<int> items;  // 0: the allowed child, 1: the refused child, 2: the delete, 3: the restore
    std::string child_at;    // where the allowed child ends
  };
  const Case cases[] = {
      {"child and delete", {0, 1, 2}, dp.hash.hex()},
      {"child, delete and restore", {0, 1, 2, 3}, "live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> order = c.items;
    std::optional<std::string> first;
    do {
      auto n = node();
      EXPECT_EQ(make_parent(*n), p);
      std::string outcomes;
      for (int k : order) {
        InjectOutcome o;
        if (k == 0) o = run_ok(n->store->inject(allowed, kAlice));
        if (k == 1) o = run_ok(n->store->inject(refused, kAlice));
        if (k == 2) o = n->apply(dp, kReceived);
        if (k == 3) o = n->apply(rp, kReceived);
        EXPECT_EQ(o.kind, k == 1 ? InjectOutcome::Kind::Rejected : InjectOutcome::Kind::Applied) << k << " " << o.text;
        outcomes += std::to_string(k);
      }
      SCOPED_TRACE(outcomes);
      EXPECT_EQ(n->where(allowed.hash), c.child_at);
      EXPECT_EQ(n->where(refused.hash), "gone");
      const std::string state = n->state(p) + "\n" + n->state(allowed.hash);
      if (!first) first = state;
      EXPECT_EQ(state, *first);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A parent whose "$child" rules let its "editors" create, change and delete notes under
// it, with bob among the editors and a note C that bob made there. Alice, who alone may
// change the parent, takes bob out of the editors or closes creation; bob changes C or
// creates a note D (and, under D, whose own rules let anyone create, a note G). Each
// child entry is judged against the parent as the parent's log leaves it at the entry's
// place: the same document on every node, whichever came first, and each row is what its
// own log replays to.
TEST_F(ConvergenceTest, EveryOrderOfAParentsRuleChangeAndAChildsEntryEndsTheSame) {
  const CborValue editors_rules = map({{t("$create"), t("^editors")}, {t("*"), t("^editors")}, {t("$delete"), t("^editors")}});
  const CborValue parent_doc = map({{t("uid"), b(kAlice)},
                                    {t("title"), t("p")},
                                    {t("time"), i(100)},
                                    {t("editors"), arr({b(kAlice), b(kBob)})},
                                    {t("write"), map({{t("*"), b(kAlice)},
                                                      {t("$delete"), b(kAlice)},
                                                      {t("$child"), map({{t("note"), editors_rules}})}})}});
  // A new node: the parent and C, made there as a peer's would be.
  struct Tree {
    Hash p, c;
  };
  auto make_tree = [&](Node& n) {
    n.store->set_verifier(std::make_shared<AcceptingVerifier>());
    Tree tree;
    tree.p = run_ok(n.store->add("note", *Document::from_value(parent_doc), kAlice));
    tree.c = run_ok(n.store->add(
        "note", doc({{t("uid"), b(kBob)}, {t("name"), t("c")}, {t("parent"), hb(tree.p)}, {t("time"), i(150)}}), kBob));
    return tree;
  };
  // One thing a node is given: an envelope to apply, or a genesis to inject.
  struct Item {
    std::optional<Envelope> edit;
    std::optional<SignedEnvelope> genesis;
  };
  auto source = node();
  const Tree tree = make_tree(*source);
  auto genesis_of = [&](CborValue::Map fields) {
    source->store->set_enforce_write_rules(false);
    const Hash h = run_ok(source->store->add("note", doc(std::move(fields)), kBob));
    source->store->set_enforce_write_rules(true);
    SignedEnvelope e;
    e.hash = h;
    e.data = (*source->persistence->get_log_entry(h).get())->cbor;
    Signature s;
    s.uid = kBob;
    s.algo = "ed25519";
    s.sign = Bytes(64, 0x5a);
    e.signed_ = std::vector<Signature>{s};
    return Item{std::nullopt, e};
  };
  auto child_d = [&](uint64_t time) {
    return genesis_of({{t("uid"), b(kBob)}, {t("name"), t("d")}, {t("parent"), hb(tree.p)}, {t("time"), i(time)},
                       {t("write"), map({{t("$child"), map({{t("note"), map({{t("$create"), t("any")}, {t("*"), t("any")}})}})}})}});
  };
  const Item d_before = child_d(300);
  const Item d_after = child_d(500);
  const Hash d_after_hash = d_after.genesis->hash;
  const Item g_under_d_after = genesis_of(
      {{t("uid"), b(kBob)}, {t("name"), t("g")}, {t("parent"), hb(d_after_hash)}, {t("time"), i(600)}});
  auto revoke = [&](uint64_t time) {
    return Item{make_envelope(tree.p, tree.p, time, set("editors", arr({b(kAlice)})), kAlice), std::nullopt};
  };
  auto close = [&](uint64_t time) {
    return Item{make_envelope(tree.p, tree.p, time, set("write.$child.note.$create", t("none")), kAlice), std::nullopt};
  };
  auto bob_edit = [&](uint64_t time) {
    return Item{make_envelope(tree.c, tree.c, time, set("a", i(1)), kBob), std::nullopt};
  };
  auto bob_delete = [&](uint64_t time) {
    return Item{make_envelope(tree.c, tree.c, time, flag("$delete"), kBob), std::nullopt};
  };

  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string c_a;           // C's "a" at the end, or "none" (also while C is in the trash)
    std::vector<Hash> live;    // children that stand at the end
    std::vector<Hash> gone;    // children that do not
    bool c_live = true;        // C live at the end, else in the trash
  };
  // Made here: bob's edit from a clock an hour ahead, then alice's revocation, stamped
  // by this node's clock and so placed before bob's edit.
  const Item ahead = bob_edit(kReceived + 3'600'000);
  EXPECT_EQ(source->apply(*ahead.edit, kReceived).kind, InjectOutcome::Kind::Applied);
  EXPECT_EQ(*(*source->persistence->get_document(tree.c).get())->doc.get("a"), i(1));
  auto local = run_ok(source->store->edit(by_hash(tree.p), parse_update(set("editors", arr({b(kAlice)}))), kAlice));
  const Item local_revoke{from_log(*(*source->persistence->get_log_entry(local.hash).get())), std::nullopt};
  EXPECT_EQ((*source->persistence->get_document(tree.c).get())->doc.get("a"), nullptr);
  EXPECT_EQ(source->state(tree.c), source->replayed(tree.c));

  const Hash d_before_hash = d_before.genesis->hash;
  const Hash g_hash = g_under_d_after.genesis->hash;
  const Case cases[] = {
      {"bob's edit placed before the revocation", {bob_edit(300), revoke(400)}, "Integer(1)", {}, {}},
      {"bob's edit placed after the revocation", {bob_edit(500), revoke(400)}, "none", {}, {}},
      {"the revocation made behind bob's edit", {ahead, local_revoke}, "none", {}, {}},
      {"bob's delete placed before the revocation", {bob_delete(300), revoke(400)}, "none", {}, {}, false},
      {"bob's delete placed after the revocation", {bob_delete(500), revoke(400)}, "none", {}, {}, true},
      {"a child created before creation closed", {d_before, close(400)}, "none", {d_before_hash}, {}},
      {"a child created after creation closed", {d_after, close(400)}, "none", {}, {d_after_hash}},
      {"a grandchild under a child created after creation closed", {d_after, g_under_d_after, close(400)}, "none", {},
       {d_after_hash, g_hash}},
  };
  for (const Case& sc : cases) {
    SCOPED_TRACE(sc.name);
    std::vector<Hash> roots{tree.p, tree.c};
    for (const auto& list : {sc.live, sc.gone}) roots.insert(roots.end(), list.begin(), list.end());
    std::vector<std::size_t> order(sc.items.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::optional<std::string> first;
    do {
      auto n = node();
      const Tree made = make_tree(*n);
      EXPECT_EQ(made.c, tree.c);
      std::string outcomes;
      for (std::size_t k : order) {
        const Item& item = sc.items[k];
        const InjectOutcome o =
            item.edit ? n->apply(*item.edit, kReceived) : run_ok(n->store->inject(*item.genesis, kAlice));
        outcomes += std::to_string(k) + (o.kind == InjectOutcome::Kind::Applied ? "+" : "-");
      }
      SCOPED_TRACE(outcomes);
      std::string state;
      for (const Hash& r : roots) {
        state += n->document_state(r) + "\n";
        EXPECT_EQ(n->state(r), n->replayed(r));
      }
      const auto c_row = *n->persistence->get_document(tree.c).get();
      const CborValue* a = c_row ? c_row->doc.get("a") : nullptr;
      EXPECT_EQ(a ? cbor_diagnostic(*a) : "none", sc.c_a);
      EXPECT_EQ(n->where(tree.c) == "live", sc.c_live);
      for (const Hash& h : sc.live) EXPECT_EQ(n->where(h), "live");
      for (const Hash& h : sc.gone) EXPECT_EQ(n->where(h), "gone");
      if (!first) first = state;
      EXPECT_EQ(state, *first);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace convergence_test
}  // namespace
}  // namespace vesk
