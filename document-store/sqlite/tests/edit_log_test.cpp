// The edit log: entries read back whole, a repeated append keeps the first row, a
// root's log in time order with its genesis first, the strict received_at cursor, and
// the stored form of signature lists with the texts of rows that do not read.
#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace edit_log_test {

using namespace test;

// The persistence fixture under this file's own suite name.
class EditLog : public PersistenceTest {};
using Rows = std::vector<std::string>;

LogEntry entry(int n, std::optional<int> prev, int root, int64_t time, int64_t received_at) {
  LogEntry e;
  e.hash = hash_of(n);
  if (prev) e.prev = hash_of(*prev);
  e.root = hash_of(root);
  e.doc_type = "note";
  e.time = time;
  e.received_at = received_at;
  e.cbor = Bytes{0xa1, 0x61, 0x61, static_cast<uint8_t>(n & 0x17)};
  return e;
}

std::vector<Hash> hashes(const std::vector<LogEntry>& list) {
  std::vector<Hash> out;
  for (const auto& e : list) out.push_back(e.hash);
  return out;
}

TEST_F(EditLog, EntriesReadBackWholeAndARepeatedAppendKeepsTheFirst) {
  LogEntry a = entry(1, std::nullopt, 1, 100, 1000);
  a.doc_type.reset();
  a.signed_ = std::vector<Signature>{{Bytes{1}, "ed25519", Bytes{2, 3}, Bytes{4}, std::nullopt},
                                     {Bytes{5}, "b", Bytes{}, std::nullopt, Bytes{6}}};
  LogEntry b = entry(2, 1, 1, 200, 1001);
  b.signed_ = std::vector<Signature>{};  // empty, not absent
  LogEntry c = entry(3, 2, 1, 300, 1002);  // absent list
  for (const auto* e : {&a, &b, &c}) value_of(p().append_log(*e));
  EXPECT_EQ(value_of(p().get_log_entry(a.hash)), a);
  EXPECT_EQ(value_of(p().get_log_entry(b.hash)), b);
  EXPECT_EQ(value_of(p().get_log_entry(c.hash)), c);
  EXPECT_EQ(raw("SELECT hex(signed) FROM _ds_log WHERE time = 200"), Rows{"80"});
  EXPECT_EQ(raw("SELECT signed IS NULL FROM _ds_log WHERE time = 300"), Rows{"1"});

  LogEntry again = a;
  again.received_at = 5000;
  again.signed_.reset();
  value_of(p().append_log(again));
  EXPECT_EQ(value_of(p().get_log_entry(a.hash)), a);
  EXPECT_EQ(value_of(p().get_log_entry(hash_of(99))), std::nullopt);

  value_of(p().delete_log_of_root(hash_of(1)));
  value_of(p().delete_log_of_root(hash_of(1)));
  EXPECT_EQ(value_of(p().log_of_root(hash_of(1))).size(), 0u);
  EXPECT_EQ(value_of(p().get_log_entry(a.hash)), std::nullopt);
}

TEST_F(EditLog, RootLogIsInTimeOrderWithTheGenesisFirst) {
  // Appended out of order: an edit with the genesis entry's time, and one from before it.
  value_of(p().append_log(entry(11, 10, 10, 50, 1)));
  value_of(p().append_log(entry(12, 11, 10, 40, 2)));
  value_of(p().append_log(entry(10, std::nullopt, 10, 50, 3)));
  value_of(p().append_log(entry(20, std::nullopt, 20, 1, 4)));  // another root
  EXPECT_EQ(hashes(value_of(p().log_of_root(hash_of(10)))), (std::vector{hash_of(12), hash_of(10), hash_of(11)}));
  EXPECT_EQ(value_of(p().log_of_root(hash_of(30))).size(), 0u);
}

TEST_F(EditLog, SinceCursorIsStrictAndReceivedAtOnlyGrows) {
  value_of(p().append_log(entry(1, std::nullopt, 1, 10, 1000)));
  value_of(p().append_log(entry(2, 1, 1, 11, 2000)));
  auto since = [&](int64_t t) { return hashes(value_of(p().log_of_root_since(hash_of(1), t))); };
  EXPECT_EQ(since(2000), std::vector<Hash>{});
  EXPECT_EQ(since(1999), std::vector{hash_of(2)});
  EXPECT_EQ(since(-1), (std::vector{hash_of(1), hash_of(2)}));

  // Stored in the same millisecond, and after the clock stepped back: each still gets a
  // later received_at than the entry before it, so a caller holding 2000 sees both.
  value_of(p().append_log(entry(3, 2, 1, 12, 2000)));
  value_of(p().append_log(entry(4, 3, 1, 13, 500)));
  auto after = value_of(p().log_of_root_since(hash_of(1), 2000));
  ASSERT_EQ(hashes(after), (std::vector{hash_of(3), hash_of(4)}));
  EXPECT_EQ(after[0].received_at, 2001);
  EXPECT_EQ(after[1].received_at, 2002);

  // The counter is the database's: it holds across roots and across a reopen.
  store_.reset();
  store_.emplace(*SqlitePersistence::open(path("ds.db")).get());
  value_of(p().append_log(entry(50, std::nullopt, 50, 1, 7)));
  EXPECT_EQ(value_of(p().get_log_entry(hash_of(50)))->received_at, 2003);
}

TEST_F(EditLog, SignatureListHasItsCanonicalStoredForm) {
  LogEntry e = entry(1, std::nullopt, 1, 1, 1);
  e.signed_ = std::vector<Signature>{{Bytes{1}, "a", Bytes{2}, std::nullopt, std::nullopt}};
  value_of(p().append_log(e));
  EXPECT_EQ(raw("SELECT lower(hex(signed)) FROM _ds_log"), Rows{"81a363756964410164616c676f6161647369676e4102"});
}

struct BadSigned {
  const char* name;
  const char* blob;  // hex
  const char* error;  // empty: reads
};

TEST_F(EditLog, StoredSignatureBlobsReadLenientlyInsideAnArray) {
  const BadSigned cases[] = {
      {"empty map", "a0", "backend: signed not array"},
      {"array without its element", "81", "backend: decode signed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw("DELETE FROM _ds_log");
    raw("INSERT INTO _ds_log VALUES (x'" + hash_of(1).hex() + "', NULL, x'" + hash_of(1).hex() +
        "', NULL, 1, 1, x'00', x'" + c.blob + "')");
    std::string e = error_of(p().get_log_entry(hash_of(1)));
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    EXPECT_EQ(error_of(p().log_of_root(hash_of(1))).rfind(c.error, 0), 0u);
  }

  // [1, {"uid": h'01', "algo": "x", "algo": "y", "sign": "text", "UID": h'02', 7: 1}]
  raw("DELETE FROM _ds_log");
  raw("INSERT INTO _ds_log VALUES (x'" + hash_of(1).hex() + "', NULL, x'" + hash_of(1).hex() +
      "', NULL, 1, 1, x'00', x'8201a66375696441016461" "6c676f61786461" "6c676f6179647369676e6474657874635549444102070100')");
  auto got = value_of(p().get_log_entry(hash_of(1)));
  ASSERT_TRUE(got && got->signed_);
  EXPECT_EQ(*got->signed_, (std::vector<Signature>{{Bytes{1}, "y", Bytes{}, std::nullopt, std::nullopt}}));
}

struct BadLogRow {
  const char* name;
  std::string hash, prev, root, time;
  const char* error;
};

TEST_F(EditLog, MalformedLogRowsFailEveryReadThatMeetsThem) {
  const std::string h = "x'" + hash_of(1).hex() + "'", r = "x'" + hash_of(7).hex() + "'";
  const BadLogRow cases[] = {
      {"31-byte hash", "zeroblob(31)", "NULL", r, "1", "backend: hash blob wrong length: 31"},
      {"empty prev", h, "x''", r, "1", "backend: hash blob wrong length: 0"},
      {"33-byte root", h, "NULL", "zeroblob(33)", "1", "backend: hash blob wrong length: 33"},
      {"text time", h, "NULL", r, "'soon'", "backend: sqlite: column 4 (time) holds TEXT, read as INTEGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw("DELETE FROM _ds_log");
    value_of(p().append_log(entry(2, std::nullopt, 7, 5, 5)));
    ASSERT_EQ(raw("INSERT INTO _ds_log VALUES (" + c.hash + ", " + c.prev + ", " + c.root + ", NULL, " + c.time +
                  ", 1, x'00', NULL)"),
              Rows{});
    // A read by hash reaches only a 32-byte hash, a read by root only the root's rows.
    if (c.hash == h) {
      EXPECT_EQ(error_of(p().get_log_entry(hash_of(1))), c.error);
    }
    if (c.root == r) {
      EXPECT_EQ(error_of(p().log_of_root(hash_of(7))), c.error);
      EXPECT_EQ(error_of(p().log_of_root_since(hash_of(7), -100)), c.error);
    }
  }
}

}  // namespace edit_log_test
}  // namespace
}  // namespace vesk

namespace vesk {
namespace {
namespace edit_log_test {

using namespace test;

// Several statements as one transaction: all land, or (one failing) none, and the log's
// received_at counter moves on only with a commit.
TEST_F(EditLog, AWriteLandsWholeOrNotAtAll) {
  auto log_entry = [](int n, int64_t received_at) {
    LogEntry e;
    e.hash = hash_of(n);
    e.root = hash_of(n);
    e.time = 1;
    e.received_at = received_at;
    e.cbor = Bytes{0xa0};
    return e;
  };
  auto ops = [&](int n, int64_t received_at) {
    std::vector<WriteOp> list;
    list.push_back({WriteOp::PutDocument{hash_of(n), {doc({{"n", integer(n)}}), Bytes{1}, hash_of(n)}}});
    list.push_back({WriteOp::AppendLog{log_entry(n, received_at)}});
    return list;
  };
  value_of(p().write(ops(1, 500)));
  EXPECT_EQ(raw("SELECT count(*) FROM _ds_documents"), std::vector<std::string>{"1"});

  // The second statement fails: the row of the first is rolled back with it.
  value_of(p().write({}));
  auto db = p().connection()->db();
  ASSERT_EQ(sqlite3_exec(db, "CREATE TEMP TRIGGER no_log BEFORE INSERT ON _ds_log BEGIN SELECT RAISE(ABORT, 'full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(error_of(p().write(ops(2, 900))), "backend: sqlite: full");
  EXPECT_EQ(raw("SELECT count(*) FROM _ds_documents"), std::vector<std::string>{"1"});
  sqlite3_exec(db, "DROP TRIGGER no_log", nullptr, nullptr, nullptr);

  // Nothing of the failed write counted: the next entry follows the committed one.
  value_of(p().write(ops(3, 100)));
  EXPECT_EQ(raw("SELECT received_at FROM _ds_log ORDER BY received_at"), (std::vector<std::string>{"500", "501"}));
}

}  // namespace edit_log_test
}  // namespace
}  // namespace vesk
