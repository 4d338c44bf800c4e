// A process killed in the middle of "document.add", between writing the document row and
// its first log entry, leaves ds.db with neither. The kill comes from inside SQLite:
// temporary triggers call a function that ends the process before the second of the two
// rows is inserted, whatever statements or transactions the store groups them into. A
// test binary of its own: the child is forked before any worker pool exists here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app-base/ds_endpoints/ds_endpoints.h"
#include "app-base/rpc/rpc.h"
#include "sdk/tests/core_runner.h"

namespace vesk::app_base {
namespace {
namespace add_fault_test {

namespace fs = std::filesystem;

void kill_now(sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }

int64_t count_rows(sqlite3* db, const char* table) {
  sqlite3_stmt* s = nullptr;
  std::string sql = std::string("SELECT count(*) FROM ") + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return -1;
  int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

// The child: the add through the bridge, with the log insert rigged to end the process.
[[noreturn]] void add_and_die(const std::string& dir, std::span<const uint8_t, 32> key) {
  auto opened = open_document_store(dir, nullptr, nullptr, key).get();
  if (!opened) ::_exit(2);
  sqlite3* db = opened->persistence->connection()->db();
  // Whichever of the two rows the store writes second, the process dies just before it.
  const char* rig =
      "CREATE TEMP TRIGGER die_before_log BEFORE INSERT ON _ds_log"
      " WHEN (SELECT count(*) FROM _ds_documents) > 0 BEGIN SELECT kill_now(); END;"
      "CREATE TEMP TRIGGER die_before_row BEFORE INSERT ON _ds_documents"
      " WHEN (SELECT count(*) FROM _ds_log) > 0 BEGIN SELECT kill_now(); END;";
  if (sqlite3_create_function(db, "kill_now", 0, SQLITE_UTF8, nullptr, kill_now, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, rig, nullptr, nullptr, nullptr) != SQLITE_OK)
    ::_exit(3);
  auto services = std::make_shared<Services>(std::move(*opened));
  auto bridge = RpcBridge::create();
  register_ds_endpoints(*bridge->server(), services, std::make_shared<SignalBus>());
  CborValue::Map doc = {{CborValue::text("title"), CborValue::text("t")}};
  CborValue args = CborValue::array({CborValue::bytes(Bytes(32, 1)), CborValue::text("note"), CborValue::map(doc)});
  if (!bridge->send(encode_value(sdk::rpc_request_value("document.add", std::move(args), 1)))) ::_exit(4);
  ::sleep(20);  // the kill comes long before
  ::_exit(5);
}

// The store lands an add's row and log entry in one transaction: a kill between the two
// statements leaves neither, never a row without its log entry that peers are not served.
TEST(DocumentAddFault, AKillBetweenRowAndLogLeavesNeither) {
  sdk::testing::TempDir dir;
  std::array<uint8_t, 32> key{};
  key.fill(0x24);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) add_and_die(dir.path, key);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended otherwise: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  auto reopened = SqlitePersistence::open_encrypted((fs::path(dir.path) / "ds.db").string(), key).get();
  ASSERT_TRUE(reopened) << reopened.error().message();
  sqlite3* db = reopened->connection()->db();
  EXPECT_EQ(count_rows(db, "_ds_documents"), 0);
  EXPECT_EQ(count_rows(db, "_ds_log"), 0);
}

}  // namespace add_fault_test
}  // namespace
}  // namespace vesk::app_base
