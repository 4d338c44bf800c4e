// The asynchronous opening of ds.db with its failure texts, and the plaintext export:
// a new 0600 file that SQLite's own command-line tool reads with the same rows.
#include <sys/stat.h>

#include <cstdio>

#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace open_export_test {

using namespace test;
using Rows = std::vector<std::string>;

class OpenExportTest : public ScratchDir {};

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

std::string upper_hex(const Hash& h) {
  std::string s = h.hex();
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(OpenExportTest, OpeningReportsTheStepOfAFailure) {
  auto key = key_of(1);
  {
    auto p = SqlitePersistence::open_encrypted(path("ds.db"), key).get();
    ASSERT_TRUE(p) << p.error().message();
    value_of(p->ban_root(hash_of(1)));
  }

  auto wrong = SqlitePersistence::open_encrypted(path("ds.db"), key_of(2)).get();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), std::string("backend: open encrypted: ") + kNotReadableMessage);
  auto plain = SqlitePersistence::open(path("ds.db")).get();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "backend: open: file is not a database");

  auto again = SqlitePersistence::open_encrypted(path("ds.db"), key).get();
  ASSERT_TRUE(again);
  EXPECT_TRUE(value_of(again->is_banned(hash_of(1))));
}

TEST_F(OpenExportTest, ExportWritesAPlainCopyThatTheCommandLineToolReads) {
  auto p = SqlitePersistence::open_encrypted(path("ds.db"), key_of(3)).get();
  ASSERT_TRUE(p);
  for (int i = 1; i <= 5; ++i)
    value_of(p->put_document(hash_of(i), {doc({{"_type", text("note")}, {"n", integer(i)}}), Bytes{1}, std::nullopt}));
  value_of(p->ban_root(hash_of(9)));

  const std::string target = path("plain.db");
  value_of(p->export_plain(target));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(shell("sqlite3 '" + target + "' \"SELECT json_extract(doc, '\\$.n') FROM _ds_documents ORDER BY 1; "
                  "SELECT hex(root) FROM _ds_bans;\""),
            "1\n2\n3\n4\n5\n" + upper_hex(hash_of(9)) + "\n");
  // The connection carries no attachment afterwards and keeps working.
  value_of(p->put_document(hash_of(6), {doc({}), {}, std::nullopt}));

  // An existing file is refused and left as it was.
  std::string before = read_file(target);
  EXPECT_EQ(error_of(p->export_plain(target)), "backend: export target exists: " + target);
  EXPECT_EQ(read_file(target), before);

  // A folder that does not exist: the attach fails and no file is left.
  const std::string nowhere = path("missing/plain.db");
  std::string e = error_of(p->export_plain(nowhere));
  EXPECT_EQ(e.rfind("backend: sqlite: unable to open database", 0), 0u) << e;
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

}  // namespace open_export_test
}  // namespace
}  // namespace vesk
