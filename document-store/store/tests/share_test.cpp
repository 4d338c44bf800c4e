// Read scopes and share resolution: member tokens of member-list documents (live and
// trashed), the tokens that open a document, and the order of the share checks: the
// document itself, tokens, the parent walk, then the application's resolver.
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace share_test {

using namespace test;

// Gives every question the answer currently set and keeps what it was asked. The share and hash
// are overwritten on each call, so a test sees only the latest question, while the call count
// shows whether the resolver was asked at all.
class RecordingResolver final : public ShareResolver {
 public:
  explicit RecordingResolver(bool v) : answer(v) {}
  Future<bool, std::string> resolve(std::optional<CborValue> share, Bytes, Hash hash, Document) override {
    seen_share = std::move(share);
    seen_hash = hash;
    ++calls;
    return Future<bool, std::string>::ready(answer);
  }
  bool answer;
  int calls = 0;
  std::optional<CborValue> seen_share;
  Hash seen_hash{};
};

class ShareTest : public StoreTest {
 protected:
  // Write rules are off so that the tests can store and delete notes that carry no write map. The
  // group type has no role list of its own, so the default roles apply to its members.
  void SetUp() override {
    StoreTest::SetUp();
    store().set_enforce_write_rules(false);
    TypeDef group{.name = "group"};
    group.fields["members"] = FieldDef{.kind = FieldKind::Array, .memberKey = std::string("uid"),
                                       .roleKey = std::string("role")};
    ASSERT_TRUE(store().register_type(group));
  }
  PeerReadScope scope_of(const Bytes& peer) { return run_ok(store().peer_read_scope(peer)); }
  // Builds the peer's scope anew on each call, so a group added or a resolver set between two
  // calls takes effect. The hash must name a stored document, since its row is dereferenced right
  // after the check.
  bool readable(const Bytes& peer, const Hash& h) {
    auto row = stored(h);
    EXPECT_TRUE(row);
    return await_plain(resolve_share(peer, h, row->doc, scope_of(peer)));
  }
  static CborValue member(const Bytes& who, const char* role) {
    return map({{t("uid"), b(who)}, {t("role"), t(role)}});
  }
  static std::string hex(const Bytes& b) { return to_hex(b); }
};

// An admin gets the tokens of admin and of member, which comes after it in the role list, but not
// that of owner. Alice wrote the group and is not in its members, so she gets her identity token
// alone.
TEST_F(ShareTest, ScopeStartsWithTheIdentityTokenAndAddsRoleTokens) {
  Hash g = add_note("team", {{t("members"), arr({member(kBob, "admin")})}}, "group");
  auto scope = scope_of(kBob);
  const std::string base = "group_" + g.hex();
  EXPECT_EQ(scope.tokens, (std::vector<std::string>{"user_" + hex(kBob), base + ":admin", base + ":member"}));
  EXPECT_EQ(scope_of(kAlice).tokens, std::vector<std::string>{"user_" + hex(kAlice)});
}

// A role gives its own token and those of the roles after it in the list. A role not in the list,
// such as guest, counts as the last one, and a member without a role gets the bare token with no
// suffix.
TEST_F(ShareTest, RoleTokensFollowTheRoleList) {
  const std::vector<std::string> roles = default_member_roles();
  Hash h = sha256(Bytes{1});
  const std::string base = "t_" + h.hex();
  struct Case {
    std::optional<std::string> role;
    std::vector<std::string> tokens;
  } cases[] = {{"owner", {base + ":owner", base + ":admin", base + ":member"}},
               {"admin", {base + ":admin", base + ":member"}},
               {"guest", {base + ":member"}},
               {std::nullopt, {base}}};
  for (auto& c : cases) EXPECT_EQ(role_share_tokens(c.role, "t", h, roles), c.tokens) << c.role.value_or("none");
  // With an empty role list there is nothing to rank, so even a named role gives just the bare
  // token.
  EXPECT_EQ(role_share_tokens(std::string("admin"), "t", h, {}), std::vector<std::string>{base});
  EXPECT_TRUE(share_tokens(0, "t", h, roles).empty());
  EXPECT_EQ(share_tokens(2, "t", h, {}), std::vector<std::string>{base});
  EXPECT_EQ(share_tokens(1, "t", h, roles).size(), 3u);
}

TEST_F(ShareTest, MemberKeysAcceptBytesAndLowercaseHexOnly) {
  MembershipSpec spec{"members", "uid", default_member_roles(), std::string("role")};
  std::string lower = hex(kBob);
  std::string upper = lower;
  // This changes the text only because Bob's key, b0 repeated, has a letter in its hex form; a key
  // of digits alone would make the upper-case checks meaningless.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  auto d = doc({{t("members"), arr({b(kBob), t(lower.c_str()), t(upper.c_str()), b(Bytes{1, 2}), i(5),
                                     map({{t("uid"), t(lower.c_str())}, {t("role"), i(1)}}), map({{t("who"), b(kBob)}})})}});
  auto members = member_keys(d, spec);
  ASSERT_TRUE(members);
  // Four of the seven elements count: the upper-case text, the integer and the map without uid are
  // skipped. Repeated keys are kept, and a role that is not text is read as no role.
  EXPECT_EQ(*members, (std::vector<MemberEntry>{{lower, std::nullopt}, {lower, std::nullopt}, {"0102", std::nullopt},
                                                {lower, std::nullopt}}));
  // The result is empty, not an empty list, both when the field is not an array and when no
  // element of the array is a usable key.
  EXPECT_FALSE(member_keys(doc({{t("members"), t("x")}}), spec));
  EXPECT_FALSE(member_keys(doc({{t("members"), arr({i(1), t("short")})}}), spec));
}

// Bob is listed as plain bytes, without a role, so the trashed group gives him the bare token
// only.
TEST_F(ShareTest, TrashedMemberDocumentsStillGiveTokens) {
  Hash g = add_note("team", {{t("members"), arr({b(kBob)})}}, "group");
  ASSERT_TRUE(run(store().delete_(g, kAlice)));
  auto scope = scope_of(kBob);
  EXPECT_EQ(scope.tokens, (std::vector<std::string>{"user_" + hex(kBob), "group_" + g.hex()}));
}

// A failed read must surface as an error; a scope with tokens silently left out would look like a
// peer with fewer rights.
TEST_F(ShareTest, ScopeFailsWhenAQueryFails) {
  faulty_->fail_op = "query";
  EXPECT_EQ(run_error(store().peer_read_scope(kBob)), "persistence: backend: injected");
}

// No type is passed, so the members field has to lead to the registered group type. A document
// without that field, or with an empty list, gives no tokens.
TEST_F(ShareTest, TokensForDocumentInferTheTypeFromItsMemberField) {
  auto scope = scope_of(kBob);
  Hash h = sha256(Bytes{3});
  auto untyped = doc({{t("members"), arr({b(kBob)})}});
  EXPECT_EQ(scope.token_source->tokens_for_document(untyped, h, std::nullopt).size(), 3u);
  EXPECT_TRUE(scope.token_source->tokens_for_document(doc({{t("x"), i(1)}}), h, std::nullopt).empty());
  EXPECT_TRUE(scope.token_source->tokens_for_document(doc({{t("members"), arr({})}}), h, std::nullopt).empty());
}

TEST_F(ShareTest, DocumentItselfDecidesFirst) {
  Hash own = add_note("own");
  EXPECT_TRUE(readable(kAlice, own));           // the author
  EXPECT_TRUE(readable(Bytes{'*'}, own));       // everyone's key
  EXPECT_FALSE(readable(kBob, own));
  EXPECT_TRUE(readable(Bytes(own.bytes.begin(), own.bytes.end()), own));  // the hash itself

  // The presence of the public key opens the document; its value, false here, is not looked at.
  Hash pub = add_note("pub", {{t("share"), map({{t("public"), CborValue::boolean(false)}})}});
  EXPECT_TRUE(readable(kBob, pub));
  std::string upper = hex(kBob);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  Hash upper_user = add_note("u", {{t("share"), map({{t("users"), map({{t(upper.c_str()), CborValue::boolean(true)}})}})}});
  EXPECT_FALSE(readable(kBob, upper_user));
  Hash lower_user = add_note("l", {{t("share"), map({{t("users"), map({{t(hex(kBob).c_str()), CborValue::boolean(true)}})}})}});
  EXPECT_TRUE(readable(kBob, lower_user));
  // The identity token that every scope starts with works in a token list like any group token.
  Hash by_token = add_note("t", {{t("share"), map({{t("tokens"), arr({t(("user_" + hex(kBob)).c_str())})}})}});
  EXPECT_TRUE(readable(kBob, by_token));
}

TEST_F(ShareTest, MembersReadDocumentsSharedWithTheirGroupsRoles) {
  Hash g = add_note("team", {{t("members"), arr({member(kBob, "member")})}}, "group");
  Hash note = add_note("n", {{t("share"), map({{t("tokens"), arr({t(("group_" + g.hex() + ":member").c_str())})}})}});
  EXPECT_TRUE(readable(kBob, note));
  Hash admins = add_note("a", {{t("share"), map({{t("tokens"), arr({t(("group_" + g.hex() + ":admin").c_str())})}})}});
  EXPECT_FALSE(readable(kBob, admins));
  // The group document itself opens to its members' role tokens.
  EXPECT_TRUE(readable(kBob, g));
}

// Each step up needs ref on the document being left. The first chain reaches the public
// grandparent; in the second the walk stops at the parent, which has no ref, although its own
// parent is public.
TEST_F(ShareTest, ParentWalkFollowsRefParentOnly) {
  CborValue ref = map({{t("ref"), t("parent")}});
  Hash grand = add_note("g", {{t("share"), map({{t("public"), CborValue::boolean(true)}})}});
  Hash parent_ref = add_note("p", {{t("parent"), hb(grand)}, {t("share"), ref}});
  Hash child_ref = add_note("c", {{t("parent"), hb(parent_ref)}, {t("share"), ref}});
  EXPECT_TRUE(readable(kBob, child_ref));

  Hash parent_plain = add_note("pp", {{t("parent"), hb(grand)}});
  Hash child_of_plain = add_note("cp", {{t("parent"), hb(parent_plain)}, {t("share"), ref}});
  EXPECT_FALSE(readable(kBob, child_of_plain));

  Hash no_ref = add_note("nr", {{t("parent"), hb(grand)}});
  EXPECT_FALSE(readable(kBob, no_ref));

  // A parent that is not stored ends the walk in a refusal, not an error.
  Hash missing_parent = add_note("mp", {{t("parent"), hb(sha256(Bytes{77}))}, {t("share"), ref}});
  EXPECT_FALSE(readable(kBob, missing_parent));
}

// Adding notes cannot build a cycle, since a note's hash is known only after its parent field is
// written. A walk that did not notice a repeated document would never return here.
TEST_F(ShareTest, ParentCycleEndsTheWalk) {
  // Two rows written straight to ds.db naming each other as parent.
  Hash a = sha256(Bytes{1}), b_ = sha256(Bytes{2});
  CborValue ref = map({{t("ref"), t("parent")}});
  ASSERT_TRUE(sqlite_->put_document(a, {doc({{t("uid"), b(kAlice)}, {t("parent"), hb(b_)}, {t("share"), ref}}), kAlice, std::nullopt}).get());
  ASSERT_TRUE(sqlite_->put_document(b_, {doc({{t("uid"), b(kAlice)}, {t("parent"), hb(a)}, {t("share"), ref}}), kAlice, std::nullopt}).get());
  EXPECT_FALSE(readable(kBob, a));
  Hash self = sha256(Bytes{3});
  ASSERT_TRUE(sqlite_->put_document(self, {doc({{t("uid"), b(kAlice)}, {t("parent"), hb(self)}, {t("share"), ref}}), kAlice, std::nullopt}).get());
  EXPECT_FALSE(readable(kBob, self));
}

TEST_F(ShareTest, ResolverHasTheLastWordWithTheDocumentsOwnShare) {
  CborValue ref = map({{t("ref"), t("parent")}});
  // An empty users map is a share that grants nobody, so the walk to the parent finds nothing and
  // the decision falls to the resolver.
  Hash parent = add_note("p", {{t("share"), map({{t("users"), map({})}})}});
  Hash child = add_note("c", {{t("parent"), hb(parent)}, {t("share"), ref}});
  EXPECT_FALSE(readable(kBob, child));  // no resolver: denied

  auto resolver = std::make_shared<RecordingResolver>(true);
  store().set_share_resolver(resolver);
  EXPECT_TRUE(readable(kBob, child));
  // The resolver is handed the child's own share and hash, not those of the parent where the walk
  // ended.
  EXPECT_EQ(resolver->seen_share, ref);
  EXPECT_EQ(resolver->seen_hash, child);

  Hash unshared = add_note("u");
  resolver->answer = false;
  EXPECT_FALSE(readable(kBob, unshared));
  EXPECT_FALSE(resolver->seen_share);
  // A grant before the resolver: it is not asked.
  const int calls = resolver->calls;
  EXPECT_TRUE(readable(kAlice, unshared));
  EXPECT_EQ(resolver->calls, calls);
}

}  // namespace share_test
}  // namespace
}  // namespace vesk
