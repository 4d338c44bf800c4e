// sync_progress.db as a restarted application finds it: cursors set, flushed and read back
// after reopening, keys whose peer text holds ":", a flush the database refuses and the
// next one that succeeds, a table that cannot be read, and the fallback to in-memory
// cursors when the file cannot be opened with the key.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "app-base/sync_progress/sync_progress.h"
#include "document-store/sqlite/tests/sqlite_test_support.h"
#include "keys/keys.h"

namespace vesk::app_base {
namespace {
namespace sync_progress_test {

using Rows = std::vector<std::string>;

Hash root_of(uint8_t n) {
  Hash h;
  h.bytes.fill(n);
  return h;
}

const Bytes kUid(32, 0xab);
const std::string kPeer = "aa>bb@cc/dd/dashboard";

class SyncProgressDb : public test::ScratchDir {
 protected:
  std::shared_ptr<SqliteSyncProgress> open(uint8_t key = 1) {
    auto k = test::key_of(key);
    auto opened = open_sync_progress(dir_.string(), k).get();
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }
  // The table as another connection reads it.
  Rows table(uint8_t key = 1) {
    sqlite3* db = nullptr;
    sqlite3_open(path("sync_progress.db").c_str(), &db);
    // The store's own connection may still be closing on a worker thread (its last
    // reference goes with the flush's completion), holding the file's lock meanwhile.
    sqlite3_busy_timeout(db, 10000);
    auto k = test::key_of(key);
    EXPECT_TRUE(unlock_connection(db, k));
    Rows out = test::rows(db, "SELECT uid, root, peer, since FROM _ds_sync_progress ORDER BY since");
    sqlite3_close(db);
    return out;
  }
  void exec(SqliteSyncProgress&, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path("sync_progress.db").c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    auto k = test::key_of(1);
    ASSERT_TRUE(unlock_connection(db, k));
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
};

TEST_F(SyncProgressDb, CursorsSurviveAFlushAndAReopen) {
  {
    auto progress = open();
    EXPECT_EQ(*progress->get(kUid, root_of(1), kPeer).get(), 0);
    EXPECT_TRUE(progress->flush().get());  // nothing set: nothing written
    EXPECT_EQ(table(), Rows{});
    progress->set(kUid, root_of(1), kPeer, 7).get();
    progress->set(kUid, root_of(1), kPeer, 5).get();  // the later value holds, even smaller
    progress->set(kUid, root_of(2), kPeer, 9).get();
    EXPECT_EQ(*progress->get(kUid, root_of(1), kPeer).get(), 5);  // before any flush
    EXPECT_TRUE(progress->flush().get());
  }
  EXPECT_EQ(table(), (Rows{to_hex(kUid) + "|" + root_of(1).hex() + "|" + kPeer + "|5",
                           to_hex(kUid) + "|" + root_of(2).hex() + "|" + kPeer + "|9"}));
  auto again = open();
  EXPECT_EQ(*again->get(kUid, root_of(1), kPeer).get(), 5);
  EXPECT_EQ(*again->get(kUid, root_of(2), kPeer).get(), 9);
  EXPECT_EQ(*again->get(kUid, root_of(2), "another peer").get(), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path("sync_progress.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SyncProgressDb, KeysWithColonsAndEmptyPartsComeBackWhole) {
  struct Case {
    Bytes uid;
    std::string peer;
    int64_t since;
  };
  const std::vector<Case> cases = {
      {kUid, "a:b:c", 11},
      {Bytes{}, kPeer, 12},  // the key starts with ":"
      {kUid, "", 13},
      {Bytes{0x01}, "::", 14},
  };
  {
    auto progress = open();
    for (const auto& c : cases) progress->set(c.uid, root_of(3), c.peer, c.since).get();
    progress->flush().get();
  }
  EXPECT_EQ(table()[0], to_hex(kUid) + "|" + root_of(3).hex() + "|a:b:c|11");
  auto again = open();
  for (const auto& c : cases) EXPECT_EQ(*again->get(c.uid, root_of(3), c.peer).get(), c.since) << c.peer;
}

TEST_F(SyncProgressDb, AFailedFlushWritesNoneAndTheNextWritesThemAll) {
  auto progress = open();
  progress->set(kUid, root_of(1), kPeer, 1).get();
  progress->set(kUid, root_of(2), kPeer, 2).get();
  exec(*progress, "CREATE TRIGGER refuse BEFORE INSERT ON _ds_sync_progress WHEN NEW.since = 2 "
                  "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(progress->flush().get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sync_progress] flush failed: disk says no\n");
  EXPECT_EQ(table(), Rows{});

  exec(*progress, "DROP TRIGGER refuse");
  progress->set(kUid, root_of(2), kPeer, 3).get();  // changed while waiting: the new value goes
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(progress->flush().get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(table(), (Rows{to_hex(kUid) + "|" + root_of(1).hex() + "|" + kPeer + "|1",
                           to_hex(kUid) + "|" + root_of(2).hex() + "|" + kPeer + "|3"}));
}

TEST_F(SyncProgressDb, ATableThatCannotBeReadAnswersZeroAndKeepsNothing) {
  {
    auto progress = open();
    progress->set(kUid, root_of(1), kPeer, 4).get();
    progress->flush().get();
  }
  exec(*open(), "INSERT INTO _ds_sync_progress VALUES ('x', 'y', 'z', 'not a number')");
  auto progress = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*progress->get(kUid, root_of(1), kPeer).get(), 0);
  progress->set(kUid, root_of(1), kPeer, 8).get();
  EXPECT_TRUE(progress->flush().get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[sync_progress] load failed: column 3 (since) holds TEXT, read as INTEGER\n";
  EXPECT_EQ(err, line + line);
  EXPECT_EQ(table().size(), 2u);
}

TEST_F(SyncProgressDb, WithoutItsKeyOrSecretsSyncKeepsCursorsInMemory) {
  open(1);
  auto wrong = test::key_of(2);
  auto refused = open_sync_progress(dir_.string(), wrong).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("open sync_progress.db: ") + kNotReadableMessage);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sync_progress_for_services(dir_.string(), nullptr), nullptr);
  auto vault = std::make_shared<sdk::AppVault>();
  vault->master_key = keys::MasterKey(test::key_of(9));
  EXPECT_EQ(sync_progress_for_services(dir_.string(), vault), nullptr);  // another key made the file
  // SQLCipher says why on standard error too; the two lines of ours are there.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sync] no persistent sync progress (services have no app secrets); using in-memory cursors\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[sync] no persistent sync progress (open sync_progress.db: " + std::string(kNotReadableMessage) +
                     "); using in-memory cursors\n"),
            std::string::npos)
      << err;

  // The vault's own subkey opens a new file and keeps it.
  test::ScratchDir::TearDown();
  test::ScratchDir::SetUp();
  auto progress = sync_progress_for_services(dir_.string(), vault);
  ASSERT_NE(progress, nullptr);
  progress->set(kUid, root_of(1), kPeer, 6).get();
  progress->flush().get();
  EXPECT_EQ(*sync_progress_for_services(dir_.string(), vault)->get(kUid, root_of(1), kPeer).get(), 6);
}

}  // namespace sync_progress_test
}  // namespace
}  // namespace vesk::app_base
