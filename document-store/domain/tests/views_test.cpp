// Views of a document (flat row, user fields, write rules) and the share checks.
#include <gtest/gtest.h>

#include "document-store/domain/document.h"
#include "document-store/domain/tests/values.h"

namespace vesk {
namespace {
namespace views_test {

using namespace vesk::testing;

Document doc(CborValue map) { return *Document::from_value(std::move(map)); }

const std::array<uint8_t, 32> kNoOther{};

Document note() {
  return doc(M({{T("_type"), T("note")},
                {T("uid"), B({1})},
                {T("time"), I(5)},
                {T("title"), T("x")},
                {T("hash"), B({0xaa})},
                {T("luid"), B({2})},
                {I(7), T("seven")}}));
}

TEST(RenderFlat, SystemKeysBecomeColumnsInOrder) {
  CborValue flat = render_flat(note(), TimeColumn::by_default(), TimeColumn::by_default(), 9, Bytes{3});
  EXPECT_EQ(flat, M({{T("uid"), B({1})},
                     {T("title"), T("x")},
                     {T("hash"), B({0xaa})},
                     {T("createdAt"), I(5)},
                     {T("updatedAt"), I(9)},
                     {T("luid"), B({3})}}));
}

TEST(RenderFlat, LeavesOutEverySystemKeyButHashParentAndUid) {
  Hash p = sha256(Bytes{1});
  Bytes pb(p.bytes.begin(), p.bytes.end());
  Document d = doc(M({{T("_id"), I(1)}, {T("root"), B(pb)}, {T("prev"), B(pb)}, {T("signed"), A({})},
                      {T("update"), M({})}, {T("parent"), B(pb)}, {T("share"), M({{T("public"), Bo(true)}})},
                      {T("write"), M({})}, {T("createdAt"), I(1)}, {T("updatedAt"), I(2)}}));
  CborValue flat = render_flat(d, TimeColumn::by_default(), TimeColumn::by_default(), 9, Bytes{});
  EXPECT_EQ(flat, M({{T("parent"), B(pb)},
                     {T("share"), M({{T("public"), Bo(true)}})},
                     {T("write"), M({})},
                     {T("createdAt"), I(0)},
                     {T("updatedAt"), I(9)},
                     {T("luid"), B({})}}));
}

TEST(RenderFlat, CreatedTimeFallsBackToZero) {
  for (CborValue t : {I(-1), F(1.5), T("5"), I(kCborIntegerMin), F(18446744073709551616.0)}) {
    CborValue flat = render_flat(doc(M({{T("time"), t}})), TimeColumn::by_default(), TimeColumn::omitted(), 9, Bytes{});
    EXPECT_EQ(flat, M({{T("createdAt"), I(0)}, {T("luid"), B({})}})) << cbor_diagnostic(t);
  }
  CborValue max = render_flat(doc(M({{T("time"), I(UINT64_MAX)}})), TimeColumn::by_default(), TimeColumn::omitted(),
                              0, Bytes{});
  EXPECT_EQ(max, M({{T("createdAt"), I(UINT64_MAX)}, {T("luid"), B({})}}));
}

TEST(RenderFlat, TimeColumnSettings) {
  struct Case {
    const char* name;
    TimeColumn created, updated;
    CborValue want;
  };
  const Case cases[] = {
      {"custom created", TimeColumn::custom("created"), TimeColumn::by_default(),
       M({{T("created"), I(5)}, {T("updatedAt"), I(9)}, {T("luid"), B({})}})},
      {"omitted created", TimeColumn::omitted(), TimeColumn::by_default(),
       M({{T("updatedAt"), I(9)}, {T("luid"), B({})}})},
      {"custom updated", TimeColumn::by_default(), TimeColumn::custom("modified"),
       M({{T("createdAt"), I(5)}, {T("modified"), I(9)}, {T("luid"), B({})}})},
      {"both omitted", TimeColumn::omitted(), TimeColumn::omitted(), M({{T("luid"), B({})}})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_flat(doc(M({{T("time"), I(5)}})), c.created, c.updated, 9, Bytes{}), c.want) << c.name;

  // A custom name equal to a copied field gives two entries with that key.
  CborValue dup = render_flat(doc(M({{T("title"), T("x")}})), TimeColumn::custom("title"), TimeColumn::omitted(), 9,
                              Bytes{});
  EXPECT_EQ(dup, M({{T("title"), T("x")}, {T("title"), I(0)}, {T("luid"), B({})}}));
}

TEST(UserFields, LeavesOutSystemKeysAndTheCallersKeys) {
  std::vector<std::string> extra{"title"};
  auto fields = note().user_fields(extra);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], std::make_pair(T("uid"), B({1})));
  EXPECT_EQ(fields[1], std::make_pair(I(7), T("seven")));

  Document d = doc(M({{T("update"), M({})}, {T("parent"), B({1})}, {T("share"), M({})}, {T("UID"), I(1)}}));
  auto kept = d.user_fields();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].first, T("update"));
  EXPECT_EQ(kept[1].first, T("share"));
  EXPECT_EQ(kept[2].first, T("UID"));
}

TEST(WriteRules, FirstWriteMapOrEmpty) {
  EXPECT_EQ(doc(M({{T("write"), T("any")}})).write_rules(), M({}));
  EXPECT_EQ(doc(M({})).write_rules(), M({}));
  EXPECT_EQ(doc(M({{T("write"), M({{T("a"), I(1)}})}, {T("write"), M({{T("b"), I(2)}})}})).write_rules(),
            M({{T("a"), I(1)}}));
}

// Who may read a document: one row per document shape, asked with the same peer.
TEST(ShareChecks, Table) {
  const Bytes peer = {0xab, 0xcd};
  const std::string peer_hex = "abcd";
  const std::vector<std::string> tokens = {"t1"};
  struct Case {
    const char* name;
    CborValue doc;
    bool by_key, by_peer, by_tokens;
  };
  const Case cases[] = {
      {"no share", M({}), false, false, false},
      {"empty share map", M({{T("share"), M({})}}), false, false, false},
      {"public false", M({{T("share"), M({{T("public"), Bo(false)}})}}), true, true, false},
      {"public null", M({{T("share"), M({{T("public"), Nu()}})}}), true, true, false},
      {"share is the text public", M({{T("share"), T("public")}}), false, false, false},
      {"users has the key", M({{T("share"), M({{T("users"), M({{T("abcd"), Bo(false)}})}})}}), true, true, false},
      {"users key in capitals", M({{T("share"), M({{T("users"), M({{T("ABCD"), Bo(true)}})}})}}), false, false,
       false},
      {"users as an array", M({{T("share"), M({{T("users"), A({T("abcd")})}})}}), false, false, false},
      {"self true and owner", M({{T("share"), M({{T("self"), Bo(true)}})}, {T("uid"), B(peer)}}), true, true,
       false},
      {"self 1", M({{T("share"), M({{T("self"), I(1)}})}, {T("uid"), B({9})}}), false, false, false},
      {"self text", M({{T("share"), M({{T("self"), T("true")}})}, {T("uid"), B({9})}}), false, false, false},
      {"self true, other owner", M({{T("share"), M({{T("self"), Bo(true)}})}, {T("uid"), B({9})}}), false, false,
       false},
      {"owner without share", M({{T("uid"), B(peer)}}), true, false, false},
      {"tokens with t1 and 5", M({{T("share"), M({{T("tokens"), A({I(5), T("t1")})}})}}), false, false, true},
      {"tokens as a text", M({{T("share"), M({{T("tokens"), T("t1")}})}}), false, false, false},
      {"first share decides", M({{T("share"), T("x")}, {T("share"), M({{T("public"), Bo(true)}})}}), false, false,
       false},
  };
  for (const auto& c : cases) {
    Document d = doc(c.doc);
    EXPECT_EQ(share_allows_key(peer, kNoOther, d), c.by_key) << c.name;
    EXPECT_EQ(share_allows_peer(d, peer, peer_hex), c.by_peer) << c.name;
    EXPECT_EQ(share_allows_tokens(tokens, d), c.by_tokens) << c.name;
  }
}

TEST(ShareChecks, KeyRules) {
  Document bare = doc(M({}));
  const Bytes star = {'*'};
  EXPECT_TRUE(share_allows_key(star, kNoOther, bare));
  EXPECT_FALSE(share_allows_key(Bytes{'*', '*'}, kNoOther, bare));

  std::array<uint8_t, 32> other{};
  other.fill(4);
  EXPECT_TRUE(share_allows_key(Bytes(32, 4), other, bare));
  EXPECT_FALSE(share_allows_key(Bytes(31, 4), other, bare));
  EXPECT_FALSE(share_allows_key(Bytes(32, 5), other, bare));

  // The users map is keyed by the lowercase hex of the key.
  Document users = doc(M({{T("share"), M({{T("users"), M({{T("00ff"), Nu()}})}})}}));
  EXPECT_TRUE(share_allows_key(Bytes{0x00, 0xff}, kNoOther, users));
  // share_allows_key never looks at self.
  Document self = doc(M({{T("share"), M({{T("self"), Bo(true)}})}}));
  EXPECT_FALSE(share_allows_key(Bytes{1}, kNoOther, self));
}

TEST(ShareChecks, TokensNeedAnOverlap) {
  Document d = doc(M({{T("share"), M({{T("tokens"), A({T("a"), T("b")})}})}}));
  EXPECT_FALSE(share_allows_tokens({}, d));
  EXPECT_TRUE(share_allows_tokens(std::vector<std::string>{"x", "b"}, d));
  EXPECT_FALSE(share_allows_tokens(std::vector<std::string>{"A"}, d));
}

TEST(ShareChecks, RefIsParent) {
  EXPECT_TRUE(doc(M({{T("share"), M({{T("ref"), T("parent")}})}})).share_ref_is_parent());
  EXPECT_FALSE(doc(M({{T("share"), M({{T("ref"), T("Parent")}})}})).share_ref_is_parent());
  EXPECT_FALSE(doc(M({{T("share"), M({{T("ref"), T("parent ")}})}})).share_ref_is_parent());
  EXPECT_FALSE(doc(M({{T("share"), M({{T("ref"), B({1})}})}})).share_ref_is_parent());
  EXPECT_FALSE(doc(M({{T("share"), T("parent")}})).share_ref_is_parent());
  EXPECT_FALSE(doc(M({})).share_ref_is_parent());
}

TEST(ShareChecks, AnyCommon) {
  using L = std::vector<std::string>;
  EXPECT_TRUE(any_common(L{"a", "b"}, L{"b"}));
  EXPECT_FALSE(any_common(L{}, L{"a"}));
  EXPECT_FALSE(any_common(L{"a"}, L{}));
  EXPECT_FALSE(any_common(L{"A"}, L{"a"}));
}

TEST(SanitizeIdentifier, OneUnderscorePerCharacter) {
  EXPECT_EQ(sanitize_identifier(""), "");
  EXPECT_EQ(sanitize_identifier("note_v2"), "note_v2");
  EXPECT_EQ(sanitize_identifier("my-type.name"), "my_type_name");
  EXPECT_EQ(sanitize_identifier("caf\xc3\xa9!"), "caf__");
  EXPECT_EQ(sanitize_identifier("\xf0\x9f\x98\x80x"), "_x");
}

}  // namespace views_test
}  // namespace
}  // namespace vesk
