// "identity.get", "identity.list" and "schema.temporal" over rows the renderer wrote
// into a real rendered.db: the reply shapes the front end reads, byte strings shown as
// hex text, the order of the list, the kept list against every change of the file, rows
// that do not parse, and table names that are not tables (nothing but a bound look-up
// ever reaches SQL).
#include "dashboard/lib/methods.h"
#include "dashboard/lib/tests/page.h"

namespace vesk::dashboard {
namespace {
namespace identity_reads_test {

using namespace testing;

Hash hash_of(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}
std::string hex_of(const Hash& h) { return to_hex(h.span()); }
CborValue bh(const Hash& h) { return CborValue::bytes(h.span()); }

class RenderedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    parts.open(nullptr);
    ::testing::internal::CaptureStderr();
    parts.setup();
    (void)::testing::internal::GetCapturedStderr();
  }

  void render(RenderBatch batch) {
    auto applied = parts.rendered.renderer->apply_batch(batch).get();
    ASSERT_TRUE(applied) << applied.error();
  }
  // The identity's flat row: content is the row in the store's JSON form.
  void put_identity(const Hash& hash, CborValue::Map row) {
    render({RenderOp{RenderOp::Upsert{map(std::move(row)), hash, "identity"}}});
  }
  void add_member(const Hash& doc, CborValue::Map item, int64_t added_at, const char* table = "identity_signers") {
    item.emplace_back(t("docHash"), bh(doc));
    item.emplace_back(t("addedAt"), i(added_at));
    render({RenderOp{RenderOp::TemporalInsert{map(std::move(item)), table}}});
  }

  DashboardParts parts;
};

TEST_F(RenderedReads, IdentityGetAnswersTheStoredIdentity) {
  const Hash a = hash_of(0xa1);
  put_identity(a, {{t("name"), t("A")}, {t("createdAt"), i(5)}});
  EXPECT_EQ(parts.page.call("identity.get", arr({bh(a)})).data(),
            map({{t("hash"), t(hex_of(a))},
                 {t("uid"), t(hex_of(a))},
                 {t("name"), t("A")},
                 {t("signers"), arr({})},
                 {t("hosts"), arr({})},
                 {t("time"), i(5)}}));

  // Byte strings anywhere in signers and hosts come back as hex text.
  const Hash c = hash_of(0xc3);
  put_identity(c, {{t("name"), t("C")},
                   {t("signers"), arr({map({{t("signerId"), b({0x0a, 0x0b})}, {t("name"), t("laptop")}})})},
                   {t("hosts"), arr({map({{t("hostId"), b({0xff})}, {t("transports"), arr({t("tcp://1.2.3.4:5")})}})})}});
  Reply r = parts.page.call("identity.get", arr({bh(c)}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r.data().map_get("signers"), arr({map({{t("name"), t("laptop")}, {t("signerId"), t("0a0b")}})}));
  EXPECT_EQ(*r.data().map_get("hosts"), arr({map({{t("hostId"), t("ff")}, {t("transports"), arr({t("tcp://1.2.3.4:5")})}})}));
  EXPECT_EQ(*r.data().map_get("time"), i(0));
}

TEST_F(RenderedReads, IdentityGetErrors) {
  const Hash broken = hash_of(0xbb);
  put_identity(broken, {{t("name"), t("B")}});
  ASSERT_TRUE(rendered_sql(parts.rendered, "UPDATE identity SET content = '{\"name\": ' WHERE hash = ?1",
                           {Blob(broken.bytes.begin(), broken.bytes.end())}));
  struct Case {
    CborValue args;
    const char* want;
  };
  const Case cases[] = {
      {arr({bh(hash_of(0x77))}), "404 Identity not found"},
      {arr({bh(broken)}), "404 Identity not found"},
      {arr({t(hex_of(broken))}), "400 arg 0 (uid) must be bytes"},
      {arr({}), "400 missing arg 0 (uid)"},
      {map({}), "400 args must be an array"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts.page.call("identity.get", c.args).error(), c.want) << cbor_diagnostic(c.args);
}

TEST_F(RenderedReads, IdentityGetWithoutAnIdentityTableIsNotFound) {
  EXPECT_EQ(parts.page.call("identity.get", arr({bh(hash_of(1))})).error(), "404 Identity not found");
  EXPECT_EQ(parts.page.call("identity.list", arr({})).data(), arr({}));
}

TEST_F(RenderedReads, IdentityListIsNewestFirstAndStable) {
  // Rowid order is table order: x(3), y(7), z(7), w("late" sorts as 0), then a row
  // that does not parse.
  put_identity(hash_of(1), {{t("name"), t("x")}, {t("createdAt"), i(3)}});
  put_identity(hash_of(2), {{t("name"), t("y")}, {t("createdAt"), i(7)},
                            {t("signers"), arr({map({{t("signerId"), b({0x0a, 0x0b})}}), t("not a map"),
                                                map({{t("name"), t("no id")}})})}});
  put_identity(hash_of(3), {{t("name"), t("z")}, {t("createdAt"), i(7)}});
  put_identity(hash_of(4), {{t("name"), t("w")}, {t("createdAt"), t("late")}});
  put_identity(hash_of(5), {{t("name"), t("broken")}, {t("createdAt"), i(9)}});
  ASSERT_TRUE(rendered_sql(parts.rendered, "UPDATE identity SET content = 'nope' WHERE hash = ?1",
                           {Blob(32, 5)}));

  Reply r = parts.page.call("identity.list", arr({}));
  ASSERT_TRUE(r.ok()) << r.error();
  const CborValue::Array& rows = *r.data().as_array();
  std::vector<std::string> names;
  for (const CborValue& row : rows) names.push_back(*row.map_get("name")->as_text());
  EXPECT_EQ(names, (std::vector<std::string>{"y", "z", "x", "w"}));
  EXPECT_EQ(rows[0], map({{t("hash"), t(hex_of(hash_of(2)))},
                          {t("name"), t("y")},
                          {t("signerIds"), arr({t("0a0b")})},
                          {t("hosts"), arr({})},
                          {t("created"), i(7)}}));
  EXPECT_EQ(*rows[3].map_get("created"), i(0));
}

// The list is kept between calls while rendered.db is unchanged; every kind of change
// (the renderer's upsert and delete, SQL on the same connection, a commit by another
// connection, the table dropped) shows in the next call.
TEST_F(RenderedReads, IdentityListFollowsEveryChangeOfRenderedDb) {
  auto names = [&] {
    Reply r = parts.page.call("identity.list", arr({}));
    std::vector<std::string> out;
    if (!r.ok() || !r.data().as_array()) return std::vector<std::string>{"(failed)"};
    for (const CborValue& row : *r.data().as_array()) out.push_back(*row.map_get("name")->as_text());
    return out;
  };
  std::array<uint8_t, 32> key{};
  key.fill(0x5a);
  auto other = app_base::open_rendered_db((std::filesystem::path(parts.dir.path) / "rendered.db").string(), key).get();
  ASSERT_TRUE(other) << other.error();

  put_identity(hash_of(1), {{t("name"), t("x")}, {t("createdAt"), i(1)}});
  EXPECT_EQ(names(), std::vector<std::string>{"x"});
  EXPECT_EQ(names(), std::vector<std::string>{"x"});

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {"renderer upsert", [&] { put_identity(hash_of(1), {{t("name"), t("y")}, {t("createdAt"), i(1)}}); }, {"y"}},
      {"renderer insert", [&] { put_identity(hash_of(2), {{t("name"), t("z")}, {t("createdAt"), i(2)}}); }, {"z", "y"}},
      {"SQL on the same connection",
       [&] {
         ASSERT_TRUE(rendered_sql(parts.rendered, "UPDATE identity SET content = '{\"name\":\"w\",\"createdAt\":3}' "
                                                  "WHERE hash = ?1",
                                  {Blob(32, 1)}));
       },
       {"w", "z"}},
      {"commit by another connection",
       [&] {
         ASSERT_TRUE(rendered_sql(*other, "UPDATE identity SET content = '{\"name\":\"v\",\"createdAt\":4}' "
                                          "WHERE hash = ?1",
                                  {Blob(32, 2)}));
       },
       {"v", "w"}},
      {"renderer delete", [&] { render({RenderOp{RenderOp::Delete{"identity", hash_of(1)}}}); }, {"v"}},
      {"table dropped", [&] { ASSERT_TRUE(rendered_sql(parts.rendered, "DROP TABLE identity")); }, {}},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(names(), step.want) << step.what;
    EXPECT_EQ(names(), step.want) << step.what << ", asked again";
  }
}

TEST_F(RenderedReads, UnwrapBufValues) {
  struct Case {
    CborValue in, want;
  };
  const Case cases[] = {
      {map({{t("__buf"), t("0a0b")}}), t("0a0b")},
      {map({{t("__buf"), t("ab")}, {t("x"), i(1)}}), map({{t("__buf"), t("ab")}, {t("x"), i(1)}})},
      {map({{t("__buf"), i(5)}}), map({{t("__buf"), i(5)}})},
      {arr({map({{t("k"), map({{t("__buf"), t("ff")}})}}), b({1, 2})}), arr({map({{t("k"), t("ff")}}), t("0102")})},
      {i(4), i(4)},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_buf_values(c.in), c.want) << cbor_diagnostic(c.in);
}

// ---------------------------------------------------------------------------

TEST_F(RenderedReads, SchemaTemporalListsMembersOldestFirst) {
  const Hash doc = hash_of(0xd0);
  const Bytes by = {0x51, 0x52};
  add_member(doc, {{t("signerId"), b({2})}, {t("key"), t("b")}}, 20);
  add_member(doc, {{t("signerId"), b({1})}, {t("key"), t("a")}}, 10);
  add_member(hash_of(0xd1), {{t("signerId"), b({9})}}, 5);
  render({RenderOp{RenderOp::TemporalArchive{doc, b({2}), 9, by, "identity_signers", "signerId"}}});

  Reply r = parts.page.call("schema.temporal", arr({t("identity signers"), bh(doc)}));
  ASSERT_TRUE(r.ok()) << r.error();
  const CborValue::Array& rows = *r.data().as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].map_get("signerId"), b({1}));
  EXPECT_EQ(*rows[0].map_get("addedAt"), i(10));
  EXPECT_EQ(*rows[0].map_get("docHash"), bh(doc));
  EXPECT_EQ(rows[0].map_get("removedAt"), nullptr);
  EXPECT_EQ(rows[0].map_get("removedBy"), nullptr);
  EXPECT_EQ(*rows[1].map_get("signerId"), b({2}));
  EXPECT_EQ(*rows[1].map_get("removedAt"), i(9));
  EXPECT_EQ(*rows[1].map_get("removedBy"), b(by));
}

TEST_F(RenderedReads, SchemaTemporalNamesThatAreNoTemporalTableAnswerEmpty) {
  const Hash doc = hash_of(0xd0);
  add_member(doc, {{t("signerId"), b({1})}}, 1);
  put_identity(hash_of(1), {{t("name"), t("kept")}});
  for (const char* table : {"x; DROP TABLE identity", "identity_signers; DROP TABLE identity --", "identity",
                            "no_such_table", "", "sqlite_master"}) {
    Reply r = parts.page.call("schema.temporal", arr({t(table), bh(doc)}));
    ASSERT_TRUE(r.ok()) << table << ": " << r.error();
    EXPECT_EQ(r.data(), arr({})) << table;
  }
  // The tables are still there.
  EXPECT_EQ(parts.page.call("identity.list", arr({})).data().as_array()->size(), 1u);
  EXPECT_EQ(parts.page.call("schema.temporal", arr({t("identity_signers"), bh(doc)})).data().as_array()->size(), 1u);
}

TEST_F(RenderedReads, SchemaTemporalArgumentErrors) {
  struct Case {
    CborValue args;
    const char* want;
  };
  const Case cases[] = {
      {t("identity_signers"), "400 args must be an array"},
      {arr({}), "400 missing arg 0 (table)"},
      {arr({i(1), bh(hash_of(1))}), "400 arg 0 (table) must be a string"},
      {arr({t("identity_signers")}), "400 missing arg 1 (docHash)"},
      {arr({t("identity_signers"), t("d0d0")}), "400 arg 1 (docHash) must be bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts.page.call("schema.temporal", c.args).error(), c.want);
}

}  // namespace identity_reads_test
}  // namespace
}  // namespace vesk::dashboard
