// Temporal render operations: the row digest and row value of an insert, items matched
// by key and compared regardless of member order, archives before inserts.
#include <gtest/gtest.h>

#include "document-store/render/render.h"

namespace vesk {
namespace {
namespace temporal_ops_test {

CborValue t(const char* s) { return CborValue::text(s); }
CborValue b(std::initializer_list<uint8_t> v) { return CborValue::bytes(Bytes(v)); }
CborValue map(CborValue::Map m) { return CborValue::map(std::move(m)); }
CborValue arr(CborValue::Array a) { return CborValue::array(std::move(a)); }

const TemporalField kSigners{"signers", "identity-signers", "signerId"};

Hash doc_hash() {
  Hash h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  return h;
}

std::vector<RenderOp> ops(const CborValue* old_value, const CborValue* new_value, int64_t time = 1000,
                          std::optional<Bytes> writer = Bytes{0x77}) {
  std::optional<std::span<const uint8_t>> w;
  if (writer) w = std::span<const uint8_t>(*writer);
  auto r = temporal_ops(kSigners, doc_hash(), old_value, new_value, time, w);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<RenderOp>{};
}

// "A" for an archive of key k, "I" for an insert, in order.
std::string shape(const std::vector<RenderOp>& list) {
  std::string s;
  for (const auto& op : list) s += std::holds_alternative<RenderOp::TemporalArchive>(op.v) ? "A" : "I";
  return s;
}

TEST(TemporalOps, AnArrivingItemGetsItsDigestAndRowMembers) {
  CborValue item = map({{t("signerId"), b({1, 2})}, {t("pubkey"), b({3})}});
  CborValue added = arr({item});
  auto list = ops(nullptr, &added, 1000, Bytes{0x77});
  ASSERT_EQ(shape(list), "I");
  const auto& ins = std::get<RenderOp::TemporalInsert>(list[0].v);
  EXPECT_EQ(ins.table, "identity-signers");

  const Hash h = doc_hash();
  Bytes input(h.bytes.begin(), h.bytes.end());
  for (const auto& part : {b({1, 2}), item, CborValue::integer(1000)}) {
    Bytes enc = *to_canonical_cbor(part);
    input.insert(input.end(), enc.begin(), enc.end());
  }
  Hash digest = sha256(input);
  CborValue expected = map({{t("signerId"), b({1, 2})},
                            {t("pubkey"), b({3})},
                            {t("hash"), CborValue::bytes(Bytes(digest.bytes.begin(), digest.bytes.end()))},
                            {t("docHash"), CborValue::bytes(Bytes(h.bytes.begin(), h.bytes.end()))},
                            {t("addedAt"), CborValue::integer(1000)},
                            {t("addedBy"), b({0x77})}});
  EXPECT_EQ(ins.row, expected) << cbor_diagnostic(ins.row) << "\n" << cbor_diagnostic(expected);

  // The same item added at another time is another row.
  auto later = ops(nullptr, &added, 1001);
  EXPECT_NE(*std::get<RenderOp::TemporalInsert>(later[0].v).row.map_get("hash"), *ins.row.map_get("hash"));
}

TEST(TemporalOps, ItemsAreMatchedByKeyAndComparedWhateverTheirMemberOrder) {
  CborValue a1 = map({{t("signerId"), t("a")}, {t("n"), CborValue::integer(1)}, {t("m"), map({{t("x"), t("1")}, {t("y"), t("2")}})}});
  CborValue a1_reordered = map({{t("m"), map({{t("y"), t("2")}, {t("x"), t("1")}})}, {t("n"), CborValue::integer(1)}, {t("signerId"), t("a")}});
  CborValue a2 = map({{t("signerId"), t("a")}, {t("n"), CborValue::integer(2)}});
  CborValue c = map({{t("signerId"), t("c")}});

  struct Case {
    const char* name;
    CborValue old_value, new_value;
    const char* shape;
  };
  const Case cases[] = {
      {"reordered members", arr({a1, c}), arr({a1_reordered, c}), ""},
      {"one changed item: archive, then insert", arr({a1, c}), arr({a2, c}), "AI"},
      {"one left, one arrived", arr({a1}), arr({c}), "AI"},
      {"new value null", arr({a1, c}), CborValue::null(), "AA"},
      {"new value a text", arr({a1, c}), t("x"), "AA"},
      {"new value a map", arr({a1, c}), map({{t("signerId"), t("a")}}), "AA"},
      {"elements without the key, and numbers, are invisible", arr({a1}),
       arr({a1, CborValue::integer(5), map({{t("other"), t("z")}})}), ""},
      {"two new items with one key", CborValue::null(), arr({c, c}), "II"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(shape(ops(&k.old_value, &k.new_value)), k.shape);
  }

  auto changed = ops(&cases[1].old_value, &cases[1].new_value, 5, Bytes{9});
  const auto& archive = std::get<RenderOp::TemporalArchive>(changed[0].v);
  EXPECT_EQ(archive.key, t("a"));
  EXPECT_EQ(archive.key_field, "signerId");
  EXPECT_EQ(archive.removed_at, 5);
  EXPECT_EQ(archive.removed_by, Bytes{9});
  EXPECT_EQ(archive.doc_hash, doc_hash());
}

TEST(TemporalOps, WriterAndExistingRowMembers) {
  CborValue item = map({{t("signerId"), t("a")}, {t("addedAt"), CborValue::integer(1)}, {t("z"), t("keep")}});
  CborValue list = arr({item});
  auto none = ops(nullptr, &list, 50, std::nullopt);
  const CborValue& row = std::get<RenderOp::TemporalInsert>(none[0].v).row;
  EXPECT_EQ(row.map_get("addedBy"), nullptr);
  // An item's own "addedAt" keeps its place and takes the write's time.
  EXPECT_EQ(row.as_map()->at(1).first, t("addedAt"));
  EXPECT_EQ(row.as_map()->at(1).second, CborValue::integer(50));
  auto archived = ops(&list, nullptr, 50, std::nullopt);
  EXPECT_FALSE(std::get<RenderOp::TemporalArchive>(archived[0].v).removed_by.has_value());

  auto empty = ops(nullptr, &list, 50, Bytes{});
  EXPECT_EQ(*std::get<RenderOp::TemporalInsert>(empty[0].v).row.map_get("addedBy"), CborValue::bytes(Bytes{}));
}

}  // namespace temporal_ops_test
}  // namespace
}  // namespace vesk
