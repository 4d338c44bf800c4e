// The connection's kept statements: a read that stops after its first row still frees
// the database for other connections, a schema another connection changed is read as it
// is now, and the texts kept stay within the limit however many filters are queried.
#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace statement_cache_test {

using namespace test;

class KeptStatements : public PersistenceTest {
 protected:
  // Another connection can write, and commits at once: nothing of this one holds a lock.
  bool side_writes_at_once() {
    sqlite3_busy_timeout(raw_.get(), 0);
    bool ok = sqlite3_exec(raw_.get(), "BEGIN EXCLUSIVE; INSERT INTO _ds_bans (root) VALUES (x'00'); ROLLBACK;",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) sqlite3_exec(raw_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
  }
};

TEST_F(KeptStatements, ReadsLeaveNoLockBehind) {
  for (int i = 1; i <= 3; ++i) {
    value_of(p().put_document(hash_of(i), {doc({{"_type", text("note")}}), {}, std::nullopt}));
    LogEntry e;
    e.hash = hash_of(i);
    e.root = hash_of(1);
    e.time = i;
    e.cbor = Bytes{1};
    value_of(p().append_log(e));
  }
  const std::pair<const char*, std::function<void()>> reads[] = {
      {"get_document", [&] { EXPECT_TRUE(value_of(p().get_document(hash_of(1)))); }},
      {"get_log_entry", [&] { EXPECT_TRUE(value_of(p().get_log_entry(hash_of(2)))); }},
      {"log_of_root", [&] { EXPECT_EQ(value_of(p().log_of_root(hash_of(1))).size(), 3u); }},
      {"get_trash", [&] { EXPECT_FALSE(value_of(p().get_trash(hash_of(1)))); }},
      {"is_banned", [&] { EXPECT_FALSE(value_of(p().is_banned(hash_of(1)))); }},
      {"query", [&] { EXPECT_EQ(value_of(p().query(Filter().eq("_type", text("note")))).size(), 3u); }},
  };
  for (const auto& [name, read] : reads) {
    for (int twice = 0; twice < 2; ++twice) read();  // the second from the kept statement
    EXPECT_TRUE(side_writes_at_once()) << name;
  }
}

TEST_F(KeptStatements, ASchemaChangedElsewhereIsReadAsItIsNow) {
  value_of(p().ban_root(hash_of(1)));
  EXPECT_TRUE(value_of(p().is_banned(hash_of(1))));
  EXPECT_TRUE(value_of(p().get_document(hash_of(2))) == std::nullopt);
  raw("DROP TABLE _ds_bans");
  raw("CREATE TABLE _ds_bans (root BLOB PRIMARY KEY)");
  raw("CREATE INDEX idx_side ON _ds_documents (luid)");
  raw("INSERT INTO _ds_bans (root) VALUES (x'" + to_hex(bytes_of(hash_of(2))) + "')");
  EXPECT_FALSE(value_of(p().is_banned(hash_of(1))));
  EXPECT_TRUE(value_of(p().is_banned(hash_of(2))));
  value_of(p().write({WriteOp{WriteOp::PutDocument{hash_of(2), {doc({{"k", integer(2)}}), Bytes{7}, std::nullopt}}}}));
  auto got = value_of(p().get_document(hash_of(2)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->luid, Bytes{7});
}

TEST_F(KeptStatements, KeptTextsStayWithinTheLimit) {
  for (std::size_t i = 0; i < StatementCache::kLimit + 10; ++i)
    value_of(p().query(Filter().eq("f" + std::to_string(i), integer(1))));
  EXPECT_LE(p().connection()->statements.size(), StatementCache::kLimit);
  EXPECT_FALSE(value_of(p().is_banned(hash_of(1))));
}

}  // namespace statement_cache_test
}  // namespace
}  // namespace vesk
