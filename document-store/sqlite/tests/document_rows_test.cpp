// Document rows: what put_document stores and get_document gives back, the rows a read
// refuses with their texts, and the documents a write refuses because their JSON form
// would not read back.
#include <cmath>
#include <limits>

#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace document_rows_test {

using namespace test;

// The persistence fixture under this file's own suite name.
class DocumentRows : public PersistenceTest {};
using Rows = std::vector<std::string>;

TEST_F(DocumentRows, PutThenGetGivesTheSameRowAndAPutReplacesIt) {
  Hash h = hash_of(1);
  // Members in bytewise order, the order the JSON form keeps.
  Document d = doc({{"_type", text("note")}, {"n", integer(-5)},
                    {"nested", CborValue::map({{text("f"), CborValue::floating(1.5)}})},
                    {"parent", CborValue::bytes(bytes_of(hash_of(9)))}});
  StoredDocument first{d, Bytes{1, 2, 3}, hash_of(2)};
  value_of(p().put_document(h, first));
  EXPECT_EQ(value_of(p().get_document(h)), first);

  // Byte strings are stored as buffer objects with lowercase hex.
  EXPECT_EQ(raw("SELECT json_extract(doc, '$.parent.__buf') FROM _ds_documents"), Rows{hash_of(9).hex()});

  StoredDocument second{doc({{"a", integer(1)}}), Bytes{}, std::nullopt};
  value_of(p().put_document(h, second));
  EXPECT_EQ(value_of(p().get_document(h)), second);
  EXPECT_EQ(raw("SELECT count(*), typeof(luid), length(luid), prev_edit IS NULL FROM _ds_documents"),
            Rows{"1|blob|0|1"});

  EXPECT_EQ(value_of(p().get_document_only(h)), second.doc);
  EXPECT_EQ(value_of(p().get_document_only(hash_of(3))), std::nullopt);
  EXPECT_EQ(value_of(p().get_document(hash_of(3))), std::nullopt);

  value_of(p().delete_document(h));
  value_of(p().delete_document(h));  // a missing row is no failure
  EXPECT_EQ(value_of(p().get_document(h)), std::nullopt);
}

struct CorruptRow {
  const char* name;
  const char* insert;  // the row with hash x'00..' (32 bytes) written behind the operations' back
  const char* get_error;
  const char* query_error;
};

const CorruptRow kCorruptRows[] = {
    {"array document", "INSERT INTO _ds_documents VALUES (zeroblob(32), '[]', x'01', NULL)",
     "backend: doc: document must be a CBOR map at the top level",
     "backend: doc: document must be a CBOR map at the top level"},
    {"31-byte prev_edit", "INSERT INTO _ds_documents VALUES (zeroblob(32), '{}', x'01', zeroblob(31))",
     "backend: hash blob wrong length: 31", "backend: hash blob wrong length: 31"},
    {"TEXT luid", "INSERT INTO _ds_documents VALUES (zeroblob(32), '{}', 'abc', NULL)",
     "backend: sqlite: column 1 (luid) holds TEXT, read as BLOB",
     "backend: sqlite: column 2 (luid) holds TEXT, read as BLOB"},
    {"31-byte hash", "INSERT INTO _ds_documents VALUES (zeroblob(31), '{}', x'01', NULL)", nullptr,
     "backend: hash blob wrong length: 31"},
};

TEST_F(DocumentRows, CorruptRowsFailReadsWithTheirTexts) {
  for (const auto& c : kCorruptRows) {
    SCOPED_TRACE(c.name);
    raw("DELETE FROM _ds_documents");
    value_of(p().put_document(hash_of(5), {doc({{"good", integer(1)}}), {}, std::nullopt}));
    ASSERT_EQ(raw(c.insert), Rows{});
    if (c.get_error) {
      EXPECT_EQ(error_of(p().get_document(Hash{})), c.get_error);
    }
    // One bad row fails the whole query; the good row does not come back alone.
    EXPECT_EQ(error_of(p().query(Filter())), c.query_error);
    // The row stays as it was.
    EXPECT_EQ(raw("SELECT count(*) FROM _ds_documents"), Rows{"2"});
  }
}

CborValue nested(int levels) {
  CborValue v = CborValue::integer(1);
  for (int i = 0; i < levels; ++i) v = CborValue::array({std::move(v)});
  return v;
}

struct Refused {
  const char* name;
  CborValue value;  // under the key "f"
  const char* error;
};

TEST_F(DocumentRows, DocumentsWhoseJsonFormDoesNotReadBackAreRefusedAtWrite) {
  const Refused cases[] = {
      {"NaN", CborValue::floating(std::nan("")), "backend: doc to json: a NaN or infinite float at \"f\" has no JSON form"},
      {"infinity", CborValue::floating(INFINITY), "backend: doc to json: a NaN or infinite float at \"f\" has no JSON form"},
      {"integer below the signed range", integer(-(static_cast<__int128>(1) << 63) - 1),
       "backend: doc to json: an integer below -9223372036854775808 at \"f\" has no JSON form"},
      {"bad buffer hex", CborValue::map({{text("__buf"), text("zz")}}),
       "backend: doc to json: a map at \"f\" would read back as a byte string"},
      {"map that looks like bytes", CborValue::map({{text("__buf"), text("0a")}}),
       "backend: doc to json: a map at \"f\" would read back as a byte string"},
      {"repeated key", CborValue::map({{text("k"), integer(1)}, {text("k"), integer(2)}}),
       "backend: doc to json: the key \"k\" repeats in the map at \"f\""},
      {"too deep", nested(127), "backend: doc to json: nesting deeper than 127 levels at \"f.0.0.0"},
      {"tag", CborValue::tag(1, integer(1)), "backend: doc to json: unsupported value: tag 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = doc({{"f", c.value}});
    std::string e = error_of(p().put_document(hash_of(1), {d, {}, std::nullopt}));
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    TrashEntry t{hash_of(1), d, {}, std::nullopt, std::nullopt, {}, 0, hash_of(2)};
    e = error_of(p().put_trash(t));
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
  }
  EXPECT_EQ(raw("SELECT (SELECT count(*) FROM _ds_documents) + (SELECT count(*) FROM _ds_trash)"), Rows{"0"});

  // What the JSON form keeps is stored and read back unchanged: the deepest nesting it
  // reads, the extreme integers, floats and a map with "__buf" beside another member.
  Document keeps = doc({{"deep", nested(126)},
                        {"max", integer((static_cast<__int128>(1) << 64) - 1)},
                        {"min", integer(-(static_cast<__int128>(1) << 63))},
                        {"x", CborValue::floating(-0.25)},
                        {"y", CborValue::map({{text("__buf"), text("0a")}, {text("z"), integer(1)}})}});
  value_of(p().put_document(hash_of(2), {keeps, {}, std::nullopt}));
  EXPECT_EQ(value_of(p().get_document(hash_of(2)))->doc, keeps);
}

}  // namespace document_rows_test
}  // namespace
}  // namespace vesk
