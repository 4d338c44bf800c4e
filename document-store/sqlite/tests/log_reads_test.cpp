// Reads of the edit log across roots in the order entries were received: the roots named
// or selected by their rows, the range of receive times and the type, pages that end
// only between two receive times, and the rows through which each selected root came
// in. Each case is also read through the interface's own reads, made of the other
// operations, which give the same pages.
#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace log_reads_test {

using namespace test;

// Hands every operation to ds.db's persistence except the two reads across roots, which
// it leaves to the interface's own.
class OtherOperations final : public Persistence {
 public:
  explicit OtherOperations(SqlitePersistence& p) : p_(p) {}
  Future<void> put_document(Hash h, StoredDocument s) override { return p_.put_document(h, std::move(s)); }
  Future<std::optional<StoredDocument>> get_document(const Hash& h) override { return p_.get_document(h); }
  Future<void> append_log(LogEntry e) override { return p_.append_log(std::move(e)); }
  Future<std::optional<LogEntry>> get_log_entry(const Hash& h) override { return p_.get_log_entry(h); }
  Future<std::vector<LogEntry>> log_of_root(const Hash& h) override { return p_.log_of_root(h); }
  Future<std::vector<LogEntry>> log_of_root_since(const Hash& h, int64_t s) override { return p_.log_of_root_since(h, s); }
  Future<void> delete_document(const Hash& h) override { return p_.delete_document(h); }
  Future<void> put_trash(TrashEntry e) override { return p_.put_trash(std::move(e)); }
  Future<std::optional<TrashEntry>> get_trash(const Hash& h) override { return p_.get_trash(h); }
  Future<std::vector<TrashEntry>> trash_by_group(const Hash& h) override { return p_.trash_by_group(h); }
  Future<std::vector<TrashEntry>> list_trash() override { return p_.list_trash(); }
  Future<void> delete_trash(const Hash& h) override { return p_.delete_trash(h); }
  Future<void> delete_log_of_root(const Hash& h) override { return p_.delete_log_of_root(h); }
  Future<void> ban_root(const Hash& h) override { return p_.ban_root(h); }
  Future<void> unban_root(const Hash& h) override { return p_.unban_root(h); }
  Future<bool> is_banned(const Hash& h) override { return p_.is_banned(h); }
  Future<std::vector<Hash>> list_bans() override { return p_.list_bans(); }
  Future<std::vector<DocumentRow>> query(const Filter& f) override { return p_.query(f); }
  Future<std::vector<DocumentRow>> query_page(const Filter& f, uint64_t l, uint64_t o) override {
    return p_.query_page(f, l, o);
  }
  Future<std::vector<TypeCount>> count_by_type(const Hash& h) override { return p_.count_by_type(h); }
  Future<void> write(std::vector<WriteOp> ops) override { return p_.write(std::move(ops)); }

 private:
  SqlitePersistence& p_;
};

std::vector<int> numbers(const LogPage& page) {
  std::vector<int> out;
  for (const auto& e : page.entries) out.push_back(e.hash.bytes[0]);
  return out;
}

LogRange range_of(std::optional<int64_t> after, std::optional<int64_t> up_to = std::nullopt,
                  std::optional<std::string> type = std::nullopt, std::size_t bytes = SIZE_MAX) {
  LogRange r;
  r.after = after;
  r.up_to = up_to;
  r.doc_type = std::move(type);
  r.bytes = bytes;
  return r;
}

RootSelection selection_of(std::vector<Filter> documents, bool shared_trash, std::optional<Bytes> luid,
                           std::optional<int64_t> history_up_to = std::nullopt) {
  RootSelection s;
  s.documents = std::move(documents);
  s.shared_trash = shared_trash;
  s.luid = std::move(luid);
  s.history_up_to = history_up_to;
  return s;
}

class LogReadsTest : public PersistenceTest {
 protected:
  // An entry of ten CBOR bytes, written as it stands (received_at included, so that two
  // entries can share one).
  void put_entry(int n, int root, const char* type, int64_t received_at) {
    EXPECT_EQ(raw("INSERT INTO _ds_log (hash, root, doc_type, time, received_at, cbor) VALUES (x'" + hash_of(n).hex() + "', x'" +
        hash_of(root).hex() + "', '" + type + "', 1, " + std::to_string(received_at) + ", x'" + std::string(20, 'a') +
        "')"),
              std::vector<std::string>{});
  }
  OtherOperations others{p()};
};

TEST_F(LogReadsTest, NamedRootsAreReadInReceivedOrderWithinTheRange) {
  // 1 and 2 come from root 100, 3 from 101 at the same time as 2, then 4 (102), 5 (101), 6 (100).
  put_entry(1, 100, "note", 10);
  put_entry(3, 101, "task", 20);
  put_entry(2, 100, "note", 20);
  put_entry(4, 102, "note", 30);
  put_entry(5, 101, "task", 40);
  put_entry(6, 100, "note", 50);
  struct Case {
    const char* name;
    std::vector<int> roots;
    LogRange range;
    std::vector<int> entries;
    bool more;
  };
  // What each entry counts for in a page: its hash, its times and its ten bytes of CBOR.
  const std::size_t entry = carried_bytes(10, 0);
  const std::vector<Case> cases = {
      {"two roots", {100, 101}, {}, {1, 2, 3, 5, 6}, false},
      {"a root named twice", {100, 100}, {}, {1, 2, 6}, false},
      {"no root", {}, {}, {}, false},
      {"an unknown root", {7}, {}, {}, false},
      {"after a time", {100, 101, 102}, range_of(20), {4, 5, 6}, false},
      {"up to a time", {100, 101, 102}, range_of(std::nullopt, 20), {1, 2, 3}, false},
      {"between two times", {100, 101, 102}, range_of(10, 40), {2, 3, 4, 5}, false},
      {"one type", {100, 101, 102}, range_of(std::nullopt, std::nullopt, "task"), {3, 5}, false},
      // Pages: at least one receive time; entries received at the same time stay together.
      {"a page of nothing", {100, 101, 102}, range_of(std::nullopt, std::nullopt, std::nullopt, 0), {1}, true},
      {"a page that keeps a shared time together", {100, 101, 102},
       range_of(std::nullopt, std::nullopt, std::nullopt, entry), {1, 2, 3}, true},
      {"a page of its size", {100, 101, 102}, range_of(std::nullopt, std::nullopt, std::nullopt, 3 * entry), {1, 2, 3, 4}, true},
      {"a page from a time", {100, 101, 102}, range_of(20, std::nullopt, std::nullopt, entry), {4, 5}, true},
      {"a page that reaches the end", {100, 101, 102}, range_of(30, std::nullopt, std::nullopt, entry), {5, 6}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Hash> roots;
    for (int r : c.roots) roots.push_back(hash_of(r));
    const LogPage page = value_of(p().log_of_roots(roots, c.range));
    EXPECT_EQ(numbers(page), c.entries);
    EXPECT_EQ(page.more, c.more);
    EXPECT_EQ(value_of(others.log_of_roots(roots, c.range)), page);
  }
  // Entries read back whole.
  const LogPage page = value_of(p().log_of_roots({hash_of(101)}, range_of(30)));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0], *value_of(p().get_log_entry(hash_of(5))));
}

TEST_F(LogReadsTest, SelectedRootsComeWithTheRowsThatTookThem) {
  const Bytes mine(32, 0x10), other(32, 0x11);
  const std::string peer(64, 'b');
  auto shared = [&](int n) {
    return doc({{"n", integer(n)}, {"share", CborValue::map({{text("users"), CborValue::map({{CborValue::text(peer), CborValue::boolean(true)}})}})}});
  };
  auto trash_row = [](int root, Document d, Bytes luid) {
    TrashEntry t;
    t.root = hash_of(root);
    t.doc = std::move(d);
    t.luid = std::move(luid);
    t.doc_type = "note";
    t.deleted_by = Bytes{1};
    t.deleted_at = 5;
    t.grp = hash_of(root);
    return t;
  };
  // 100 shared and mine; 101 mine, not shared; 102 shared, another identity's; 103 in the
  // trash with a share; 104 in the trash without one; 105 both stored and in the trash.
  value_of(p().put_document(hash_of(100), {shared(100), mine, std::nullopt}));
  value_of(p().put_document(hash_of(101), {doc({{"n", integer(101)}}), mine, hash_of(9)}));
  value_of(p().put_document(hash_of(102), {shared(102), other, std::nullopt}));
  value_of(p().put_trash(trash_row(103, doc({{"share", CborValue::null()}}), mine)));
  value_of(p().put_trash(trash_row(104, doc({{"n", integer(104)}}), mine)));
  value_of(p().put_document(hash_of(105), {shared(105), mine, std::nullopt}));
  value_of(p().put_trash(trash_row(105, shared(106), mine)));
  int n = 0;
  for (int root : {100, 101, 102, 103, 104, 105, 100, 103}) {
    ++n;
    put_entry(n, root, "note", 10 * n);
  }

  const Filter by_users = Filter().has_key("share.users", peer);
  struct Case {
    const char* name;
    RootSelection selection;
    LogRange range;
    std::vector<int> entries;
    std::map<int, std::pair<bool, bool>> roots;  // stored row, trash row
    bool more;
  };
  const std::size_t entry = carried_bytes(10, 0);
  const std::vector<Case> cases = {
      {"shared, mine, with the trash", selection_of({by_users}, true, mine), {}, {1, 4, 6, 7, 8},
       {{100, {true, false}}, {103, {false, true}}, {105, {true, true}}}, false},
      {"shared, anyone's", selection_of({by_users}, false, std::nullopt), {}, {1, 3, 6, 7},
       {{100, {true, false}}, {102, {true, false}}, {105, {true, false}}}, false},
      {"the trash alone", selection_of({}, true, mine), {}, {4, 6, 8}, {{103, {false, true}}, {105, {false, true}}}, false},
      {"a row's own column, and any of two filters", selection_of({Filter().by_hash(hash_of(101)), by_users}, false, mine), {},
       {1, 2, 6, 7}, {{100, {true, false}}, {101, {true, false}}, {105, {true, false}}}, false},
      {"nothing to select", selection_of({}, false, mine), {}, {}, {}, false},
      {"after a time", selection_of({by_users}, true, mine), range_of(60), {7, 8}, {{100, {true, false}}, {103, {false, true}}}, false},
      {"a page", selection_of({by_users}, true, mine), range_of(std::nullopt, std::nullopt, std::nullopt, entry), {1, 4},
       {{100, {true, false}}, {103, {false, true}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SelectedLogPage read = value_of(p().log_of_selected_roots(c.selection, c.range));
    EXPECT_EQ(numbers(read.page), c.entries);
    EXPECT_EQ(read.page.more, c.more);
    std::map<int, std::pair<bool, bool>> roots;
    for (const auto& [root, rows] : read.roots) {
      roots[root.bytes[0]] = {rows.live.has_value(), rows.trashed.has_value()};
      if (rows.live) { EXPECT_EQ(*rows.live, *value_of(p().get_document(root))); }
      if (rows.trashed) { EXPECT_EQ(*rows.trashed, *value_of(p().get_trash(root))); }
    }
    EXPECT_EQ(roots, c.roots);
    EXPECT_EQ(value_of(others.log_of_selected_roots(c.selection, c.range)), read);
  }

  // Asked, the read says of each root whether the log holds entries of it up to a time;
  // a store that does not say leaves it unknown.
  struct History {
    const char* name;
    std::optional<int64_t> up_to;
    std::map<int, std::optional<bool>> roots;
  };
  const std::vector<History> histories = {
      {"not asked", std::nullopt, {{100, std::nullopt}, {103, std::nullopt}, {105, std::nullopt}}},
      {"before every entry", 5, {{100, false}, {103, false}, {105, false}}},
      {"up to a root's first entry", 10, {{100, true}, {103, false}, {105, false}}},
      {"between entries", 45, {{100, true}, {103, true}, {105, false}}},
  };
  for (const auto& c : histories) {
    SCOPED_TRACE(c.name);
    const RootSelection selection = selection_of({by_users}, true, mine, c.up_to);
    std::map<int, std::optional<bool>> roots;
    for (const auto& [root, rows] : value_of(p().log_of_selected_roots(selection, {})).roots) roots[root.bytes[0]] = rows.history;
    EXPECT_EQ(roots, c.roots);
    for (const auto& [root, rows] : value_of(others.log_of_selected_roots(selection, {})).roots)
      EXPECT_EQ(rows.history, std::nullopt);
  }
}

TEST_F(LogReadsTest, ARowThatDoesNotReadFailsTheRead) {
  put_entry(1, 100, "note", 10);
  EXPECT_EQ(raw("INSERT INTO _ds_documents VALUES (x'" + hash_of(100).hex() + "', '[1]', x'10', NULL)"),
            std::vector<std::string>{});
  const RootSelection selection = selection_of({Filter()}, false, std::nullopt);
  EXPECT_NE(error_of(p().log_of_selected_roots(selection, {})).find("doc: "), std::string::npos);
  raw("UPDATE _ds_log SET hash = x'01'");
  EXPECT_EQ(error_of(p().log_of_roots({hash_of(100)}, {})), "backend: hash blob wrong length: 1");
}

}  // namespace log_reads_test
}  // namespace
}  // namespace vesk

namespace vesk {
namespace {
namespace log_reads_test {

using namespace test;

std::vector<int> sorted_numbers(const std::vector<LogEntry>& entries) {
  std::vector<int> out;
  for (const auto& e : entries) out.push_back(e.hash.bytes[0]);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> sorted_numbers(const std::vector<Hash>& hashes) {
  std::vector<int> out;
  for (const auto& h : hashes) out.push_back(h.bytes[0]);
  std::sort(out.begin(), out.end());
  return out;
}

// Many log entries or bans asked at once: the ones held among those asked, each once,
// from ds.db's statement and from the interface's own reads alike.
TEST_F(LogReadsTest, ManyKeysAreReadAtOnce) {
  put_entry(1, 100, "note", 10);
  put_entry(2, 100, "note", 20);
  put_entry(3, 101, "task", 30);
  ASSERT_TRUE(p().ban_root(hash_of(100)).get());
  ASSERT_TRUE(p().ban_root(hash_of(102)).get());
  struct Case {
    const char* name;
    std::vector<int> asked;
    std::vector<int> logged;
    std::vector<int> banned;
  };
  const Case cases[] = {
      {"none asked", {}, {}, {}},
      {"none held", {7, 8}, {}, {}},
      {"some held, one asked twice", {3, 1, 9, 1, 100, 102}, {1, 3}, {100, 102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Hash> asked;
    for (int n : c.asked) asked.push_back(hash_of(n));
    for (Persistence* through : {static_cast<Persistence*>(&p()), static_cast<Persistence*>(&others)}) {
      auto logged = value_of(through->log_entries_among(asked));
      EXPECT_EQ(sorted_numbers(logged), c.logged);
      for (const LogEntry& e : logged) EXPECT_EQ(e, *value_of(p().get_log_entry(e.hash)));
      EXPECT_EQ(sorted_numbers(value_of(through->banned_among(asked))), c.banned);
    }
  }
}

}  // namespace log_reads_test
}  // namespace
}  // namespace vesk
