// Trash rows and bans: entries read back member by member, an upsert that moves a root
// to another group, the texts of malformed rows, and a malformed ban that breaks only
// the listing.
#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace trash_bans_test {

using namespace test;

// The persistence fixture under this file's own suite name.
class TrashBans : public PersistenceTest {};
using Rows = std::vector<std::string>;

TrashEntry trash(int root, int grp) {
  return TrashEntry{hash_of(root), doc({{"_type", text("note")}, {"b", CborValue::bytes(Bytes{0xab})}}),
                    Bytes(100, 7), std::nullopt, "note", Bytes{}, 1234, hash_of(grp)};
}

std::vector<Hash> roots(const std::vector<TrashEntry>& list) {
  std::vector<Hash> out;
  for (const auto& e : list) out.push_back(e.root);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TrashBans, TrashEntriesReadBackAndAnUpsertMovesTheGroup) {
  TrashEntry a = trash(1, 100);
  TrashEntry b = trash(2, 100);
  b.prev_edit = hash_of(9);
  b.doc_type = "";  // an empty type stays an empty text, not absent
  b.luid = {};
  b.deleted_by = Bytes{1, 2};
  TrashEntry c = trash(3, 200);
  c.doc_type.reset();
  for (const auto* e : {&a, &b, &c}) value_of(p().put_trash(*e));
  EXPECT_EQ(value_of(p().get_trash(a.root)), a);
  EXPECT_EQ(value_of(p().get_trash(b.root)), b);
  EXPECT_EQ(value_of(p().get_trash(c.root)), c);
  EXPECT_EQ(roots(value_of(p().trash_by_group(hash_of(100)))), (std::vector{a.root, b.root}));
  EXPECT_EQ(roots(value_of(p().list_trash())), (std::vector{a.root, b.root, c.root}));

  TrashEntry moved = trash(1, 200);
  moved.deleted_at = 99;
  value_of(p().put_trash(moved));
  EXPECT_EQ(roots(value_of(p().trash_by_group(hash_of(100)))), (std::vector{b.root}));
  EXPECT_EQ(roots(value_of(p().trash_by_group(hash_of(200)))), (std::vector{a.root, c.root}));
  EXPECT_EQ(value_of(p().get_trash(a.root)), moved);

  EXPECT_EQ(value_of(p().get_trash(hash_of(50))), std::nullopt);
  EXPECT_EQ(value_of(p().trash_by_group(hash_of(50))).size(), 0u);
  value_of(p().delete_trash(hash_of(50)));
  value_of(p().delete_trash(a.root));
  EXPECT_EQ(value_of(p().get_trash(a.root)), std::nullopt);
  EXPECT_EQ(raw("SELECT count(*) FROM _ds_trash"), Rows{"2"});
}

struct BadTrashRow {
  const char* name;
  std::string root, doc, prev, at, grp;
  const char* error;
};

TEST_F(TrashBans, MalformedTrashRowsFailOnlyTheReadsThatMeetThem) {
  const std::string r = "x'" + hash_of(1).hex() + "'", g = "x'" + hash_of(100).hex() + "'";
  const BadTrashRow cases[] = {
      {"array document", r, "'[]'", "NULL", "1", g, "backend: trash doc: document must be a CBOR map at the top level"},
      {"lone brace", r, "'{'", "NULL", "1", g, "backend: trash doc: json: "},
      {"bad prev_edit before bad root", "zeroblob(33)", "'{}'", "zeroblob(31)", "1", g,
       "backend: hash blob wrong length: 31"},
      {"empty group", r, "'{}'", "NULL", "1", "x''", "backend: hash blob wrong length: 0"},
      {"text time", r, "'{}'", "NULL", "'later'", g,
       "backend: sqlite: column 6 (deleted_at) holds TEXT, read as INTEGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw("DELETE FROM _ds_trash");
    value_of(p().put_trash(trash(2, 200)));
    ASSERT_EQ(raw("INSERT INTO _ds_trash VALUES (" + c.root + ", " + c.doc + ", x'', " + c.prev + ", NULL, x'', " +
                  c.at + ", " + c.grp + ")"),
              Rows{});
    std::string e = error_of(p().list_trash());
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    if (c.grp == g) {
      e = error_of(p().trash_by_group(hash_of(100)));
      EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    }
    if (c.root == r) {
      e = error_of(p().get_trash(hash_of(1)));
      EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    }
    // The other group and root still read.
    EXPECT_EQ(value_of(p().trash_by_group(hash_of(200))).size(), 1u);
    EXPECT_TRUE(value_of(p().get_trash(hash_of(2))).has_value());
  }
}

TEST_F(TrashBans, BansAreKeptOnceAndAMalformedRowBreaksOnlyTheListing) {
  EXPECT_FALSE(value_of(p().is_banned(hash_of(1))));
  EXPECT_EQ(value_of(p().list_bans()).size(), 0u);
  value_of(p().ban_root(hash_of(1)));
  value_of(p().ban_root(hash_of(1)));
  EXPECT_TRUE(value_of(p().is_banned(hash_of(1))));
  EXPECT_EQ(value_of(p().list_bans()), std::vector{hash_of(1)});
  value_of(p().unban_root(hash_of(2)));
  value_of(p().unban_root(hash_of(1)));
  EXPECT_FALSE(value_of(p().is_banned(hash_of(1))));

  value_of(p().ban_root(hash_of(3)));
  raw("INSERT INTO _ds_bans VALUES (zeroblob(31))");
  EXPECT_EQ(error_of(p().list_bans()), "backend: hash blob wrong length: 31");
  EXPECT_TRUE(value_of(p().is_banned(hash_of(3))));
  EXPECT_FALSE(value_of(p().is_banned(hash_of(4))));
}

}  // namespace trash_bans_test
}  // namespace
}  // namespace vesk
