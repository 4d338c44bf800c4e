// Serving a peer from the store: a discover over many roots and a pull of a tree each
// read the log across their roots in one read of the log (two once the peer's cursor
// has moved: the earlier entries of the roots with new ones), never root by root; only
// the roots the peer may read under the connection's local identity are sent; an answer
// given a size stops where the peer's cursor resumes and says so, each later answer
// carrying on from there, until the peer holds everything; and a root's earlier entries
// come with it only while they fit that size.
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace peer_queries_test {

using namespace test;

const Bytes kLocal = kAlice;           // the local identity the documents are stored under
const Bytes kOther = uid_of(0x11);     // another local identity of the same device
const Bytes kCarol = uid_of(0xc0);     // someone the peer is not

class PeerQueries : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // What a peer may read is the question here, not who may write; entries are signed
    // as a device signs them.
    store().set_enforce_write_rules(false);
    store().set_signer(std::make_shared<RecordingSigner>());
  }

  Hash add(CborValue::Map fields, const Bytes& luid = kLocal, std::string type = "note") {
    CborValue::Map m{{t("title"), t("a note")}, {t("write"), open_rules()}};
    bool has_uid = false;
    for (auto& f : fields) has_uid = has_uid || f.first == t("uid");
    if (!has_uid) m.emplace_back(t("uid"), b(kAlice));
    for (auto& f : fields) m.push_back(std::move(f));
    return run_ok(store().add(std::move(type), doc(std::move(m)), luid));
  }
  Hash edit(const Hash& h, const char* title) {
    return run_ok(store().edit(by_hash(h), parse_update(map({{t("$set"), map({{t("title"), t(title)}})}})), kAlice)).hash;
  }
  Hash remove(const Hash& h) {
    return run_ok(store().edit(by_hash(h), parse_update(map({{t("$delete"), CborValue::boolean(true)}})), kAlice)).hash;
  }
  static CborValue::Map shared_with(const Bytes& who) {
    return {{t("share"), map({{t("users"), map({{t(to_hex(who).c_str()), CborValue::boolean(true)}})}})}};
  }
  static CborValue::Map own_of(const Bytes& who) {
    return {{t("uid"), b(who)}, {t("share"), map({{t("self"), CborValue::boolean(true)}})}};
  }
  static CborValue::Map open_to_all() { return {{t("share"), map({{t("public"), CborValue::boolean(true)}})}}; }

  std::vector<LogEntry> discover(uint64_t since, std::optional<std::size_t> bytes = std::nullopt,
                                 std::vector<std::string> types = {}) {
    return run_ok(store().discover_for_peer(kBob, kLocal, std::move(types), since, bytes)).entries;
  }
  std::vector<LogEntry> pull(const Hash& root, uint64_t since, std::optional<std::size_t> bytes = std::nullopt) {
    PullRequest request;
    request.root = root;
    request.since = since;
    request.local_uid = kLocal;
    request.peer_uid = kBob;
    request.reply_bytes = bytes;
    return run_ok(store().pull_for_peer(std::move(request))).entries;
  }
  static std::vector<Hash> hashes(const std::vector<LogEntry>& entries) {
    std::vector<Hash> out;
    for (const auto& e : entries) out.push_back(e.hash);
    return out;
  }
  // The reads of the log one answer made, by operation.
  std::map<std::string, int> log_reads(const std::function<void()>& answer) {
    faulty_->calls.clear();
    answer();
    std::map<std::string, int> out;
    for (const char* op : {"log_of_selected_roots", "log_of_roots", "log_of_root_since", "log_of_root", "query", "list_trash"})
      out[op] = faulty_->count(op);
    return out;
  }

  static std::size_t carried(const LogEntry& e) { return carried_bytes(e); }
  // What an answer given a size sends of the whole answer: all of it but the earlier
  // entries (received at or before the cursor) of roots whose earlier entries take more
  // than the size.
  static std::vector<LogEntry> within_size(const std::vector<LogEntry>& whole, uint64_t cursor, std::size_t bytes) {
    std::map<Hash, std::size_t> earlier;
    for (const auto& e : whole)
      if (static_cast<uint64_t>(e.received_at) <= cursor) earlier[e.root] += carried(e);
    std::vector<LogEntry> out;
    for (const auto& e : whole)
      if (static_cast<uint64_t>(e.received_at) > cursor || earlier[e.root] <= bytes) out.push_back(e);
    return out;
  }

  // Asks with a size from cursor 0 on, each time from the receive time of the last
  // entry of the answer before, until an answer is empty. Each answer is the start of
  // what the same question without a size gives (less the histories too long for the
  // size), and carries more than the size (what its entries carry, as a page of the log
  // counts it) unless it is all of it; the new entries of all the answers are, in order,
  // everything.
  void walk_in_parts(const std::function<std::vector<LogEntry>(uint64_t, std::optional<std::size_t>)>& ask,
                     std::size_t bytes, std::size_t at_least_parts) {
    SCOPED_TRACE("size " + std::to_string(bytes));
    const std::vector<LogEntry> everything = ask(0, std::nullopt);
    ASSERT_FALSE(everything.empty());
    std::vector<Hash> received;
    uint64_t cursor = 0;
    std::size_t parts = 0;
    for (;;) {
      const auto part = ask(cursor, bytes);
      if (part.empty()) break;
      ASSERT_LT(++parts, 1000u);
      const auto whole = within_size(ask(cursor, std::nullopt), cursor, bytes);
      ASSERT_LE(part.size(), whole.size());
      EXPECT_EQ(hashes(part), hashes(std::vector<LogEntry>(whole.begin(), whole.begin() + part.size())));
      if (part.size() < whole.size()) {
        std::size_t sum = 0;
        for (const auto& e : part) sum += carried(e);
        EXPECT_GT(sum, bytes);
      }
      for (const auto& e : part)
        if (static_cast<uint64_t>(e.received_at) > cursor) received.push_back(e.hash);
      ASSERT_GT(static_cast<uint64_t>(part.back().received_at), cursor);
      cursor = static_cast<uint64_t>(part.back().received_at);
    }
    EXPECT_EQ(received, hashes(everything));
    EXPECT_GE(parts, at_least_parts);
  }
};

TEST_F(PeerQueries, ADiscoverOverManyRootsReadsTheLogOnceAndSendsWhatThePeerMayRead) {
  std::vector<Hash> shared, with_public;  // genesis entries the peer gets, in the order written
  for (int n = 0; n < 40; ++n) {
    switch (n % 5) {
      case 0: shared.push_back(add(shared_with(kBob))); break;
      case 1: shared.push_back(add(own_of(kBob))); break;
      case 2: add({}); break;                                      // private
      case 3: add(shared_with(kBob), kOther); break;               // another local identity's
      case 4: with_public.push_back(add(open_to_all())); continue;  // only for a peer asking for notes
    }
    if (n % 5 < 2) with_public.push_back(shared.back());
  }
  // Deleted: one still shared with the peer (its genesis and tombstone are sent), one
  // shared with somebody else (the trash is read, the root is not sent).
  const Hash deleted = add(shared_with(kBob));
  const Hash other_deleted = add(shared_with(kCarol));
  const Hash tombstone = remove(deleted);
  remove(other_deleted);
  for (auto* list : {&shared, &with_public}) {
    list->push_back(deleted);
    list->push_back(tombstone);
  }

  std::vector<LogEntry> answer;
  auto reads = log_reads([&] { answer = discover(0); });
  EXPECT_EQ(hashes(answer), shared);
  EXPECT_EQ(reads, (std::map<std::string, int>{{"log_of_selected_roots", 1}, {"log_of_roots", 0}, {"log_of_root_since", 0},
                                               {"log_of_root", 0}, {"query", 0}, {"list_trash", 0}}));
  reads = log_reads([&] { answer = discover(0, std::nullopt, {"note", "task"}); });
  EXPECT_EQ(hashes(answer), with_public);
  EXPECT_EQ(reads["log_of_selected_roots"], 1);
  EXPECT_EQ(reads["log_of_root_since"], 0);

  // Later edits of a few roots: each comes after the roots' earlier entries, read in one
  // more read of the log for all of them.
  const uint64_t cursor = static_cast<uint64_t>(answer.back().received_at);
  const Hash first_edit = edit(shared[3], "edited");
  edit(with_public[2], "edited too");  // public: not sent without the type asked for
  const Hash second_edit = edit(shared[0], "edited");
  reads = log_reads([&] { answer = discover(cursor); });
  EXPECT_EQ(hashes(answer), (std::vector<Hash>{shared[3], first_edit, shared[0], second_edit}));
  EXPECT_EQ(reads["log_of_selected_roots"], 1);
  EXPECT_EQ(reads["log_of_roots"], 1);
  EXPECT_EQ(reads["log_of_root"] + reads["log_of_root_since"], 0);
}

TEST_F(PeerQueries, AnAnswerGivenASizeStopsWhereThePeerCursorResumes) {
  std::vector<Hash> roots;
  for (int n = 0; n < 30; ++n) {
    roots.push_back(add(n % 3 == 2 ? open_to_all() : shared_with(kBob)));
    if (n % 4 == 0) add({});  // unreadable entries between the readable ones
  }
  for (int n = 0; n < 30; n += 7) edit(roots[n], "edited");
  remove(roots[4]);
  const std::size_t one = discover(0).front().cbor.size();
  struct Case {
    std::size_t bytes;
    std::size_t at_least_parts;
  };
  for (const Case& c : std::vector<Case>{{0, 20}, {one, 8}, {3 * one, 3}, {10 * one, 2}, {1 << 20, 1}}) {
    walk_in_parts([&](uint64_t since, std::optional<std::size_t> bytes) { return discover(since, bytes); }, c.bytes,
                  c.at_least_parts);
    walk_in_parts([&](uint64_t since, std::optional<std::size_t> bytes) { return discover(since, bytes, {"note"}); },
                  c.bytes, c.at_least_parts);
  }
}

TEST_F(PeerQueries, APullReadsTheWholeTreeInOneReadOfTheLog) {
  const Hash root = add(shared_with(kBob));
  std::vector<Hash> children;
  for (int n = 0; n < 12; ++n) children.push_back(add(CborValue::Map{{t("parent"), hb(root)}, shared_with(kBob)[0]}));
  const Hash hidden = add({{t("parent"), hb(root)}});
  const Hash below_hidden = add(CborValue::Map{{t("parent"), hb(hidden)}, shared_with(kBob)[0]});
  const Hash trashed_child = add(CborValue::Map{{t("parent"), hb(root)}, shared_with(kBob)[0]});
  const Hash tombstone = remove(trashed_child);

  std::vector<Hash> tree{root};
  for (const Hash& c : children) tree.push_back(c);
  tree.push_back(below_hidden);
  tree.push_back(trashed_child);
  tree.push_back(tombstone);
  std::vector<LogEntry> answer;
  auto reads = log_reads([&] { answer = pull(root, 0); });
  EXPECT_EQ(hashes(answer), tree);
  EXPECT_EQ(reads["log_of_roots"], 1);
  EXPECT_EQ(reads["log_of_root"] + reads["log_of_root_since"], 0);

  // After the cursor moved: a child's new entry comes after its earlier ones, the root's
  // alone (the peer pulled it by name from the first entry on).
  const uint64_t cursor = static_cast<uint64_t>(answer.back().received_at);
  const Hash child_edit = edit(children[5], "edited");
  const Hash root_edit = edit(root, "edited");
  reads = log_reads([&] { answer = pull(root, cursor); });
  EXPECT_EQ(hashes(answer), (std::vector<Hash>{children[5], child_edit, root_edit}));
  EXPECT_EQ(reads["log_of_roots"], 2);
  EXPECT_EQ(reads["log_of_root"] + reads["log_of_root_since"], 0);

  for (std::size_t bytes : {std::size_t{0}, std::size_t{400}, std::size_t{2000}})
    walk_in_parts([&](uint64_t since, std::optional<std::size_t> size) { return pull(root, since, size); }, bytes, 1);
}

// Earlier entries that take more than the answer's size stay out (the peer holds them
// already, or pulls the root by name); shorter ones come, and a long history is measured
// without being read whole.
TEST_F(PeerQueries, ARootsEarlierEntriesComeOnlyWhileTheyFitTheAnswersSize) {
  const Hash short_root = add(shared_with(kBob));
  const Hash long_root = add(shared_with(kBob));
  const Hash child = add(CborValue::Map{{t("parent"), hb(long_root)}, shared_with(kBob)[0]});
  for (int n = 0; n < 30; ++n) {
    edit(long_root, ("long " + std::to_string(n)).c_str());
    edit(child, ("child " + std::to_string(n)).c_str());
  }
  const uint64_t cursor = static_cast<uint64_t>(discover(0).back().received_at);
  std::size_t short_history = 0;
  for (const auto& e : discover(0))
    if (e.root == short_root) short_history += carried(e);
  const std::size_t size = short_history * 6;  // the short history fits, the long ones do not
  const Hash short_edit = edit(short_root, "new");
  const Hash long_edit = edit(long_root, "new");
  const Hash child_edit = edit(child, "new");

  std::vector<LogEntry> answer;
  auto reads = log_reads([&] { answer = discover(cursor, size); });
  EXPECT_EQ(hashes(answer), (std::vector<Hash>{short_root, short_edit, long_edit, child_edit}));
  EXPECT_EQ(reads["log_of_roots"], 4) << "one read for all, then one per root once that read stopped short";
  EXPECT_EQ(discover(cursor, 1 << 20).size(), 66u) << "a size they all fit: every history comes";
  EXPECT_EQ(hashes(pull(long_root, cursor, size)), (std::vector<Hash>{long_edit, child_edit}))
      << "the pulled root never comes with its history, the child's is too long";
}

TEST_F(PeerQueries, AnAnswerThatStopsShortSaysSo) {
  for (int n = 0; n < 12; ++n) add(shared_with(kBob));
  const std::size_t one = discover(0).front().cbor.size();
  uint64_t cursor = 0;
  std::vector<bool> said;
  for (int k = 0; k < 20; ++k) {
    auto part = run_ok(store().discover_for_peer(kBob, kLocal, {}, cursor, 4 * one));
    if (part.entries.empty()) break;
    said.push_back(part.more);
    cursor = static_cast<uint64_t>(part.entries.back().received_at);
  }
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said.back(), false) << "the last part";
  for (size_t k = 0; k + 1 < said.size(); ++k) EXPECT_TRUE(said[k]) << "part " << k;
  const Hash root = add(shared_with(kBob));
  PullRequest limited;
  limited.root = root;
  limited.local_uid = kLocal;
  limited.peer_uid = kBob;
  limited.limit = 0;
  EXPECT_TRUE(run_ok(store().pull_for_peer(limited)).more) << "a limit that left entries out";
}

}  // namespace peer_queries_test
}  // namespace
}  // namespace vesk
