// Resolution of write rules into writers: every rule kind against a document, its parent
// and their member lists, the union's order and short cut, and every resolution error.
#include <gtest/gtest.h>

#include <stdexcept>

#include "document-store/permission/tests/rule_values.h"
#include "document-store/validator/validator.h"

namespace vesk {
namespace {
namespace resolution_test {

using namespace vesk::testing;
using R = WriteRule;

const Bytes kAlice = uid_of(0xa1);
const Bytes kBob = uid_of(0xb0);

PermissionCheck check(const WriteRule& rule, const CborValue& doc, const CborValue* parent, const Bytes& uid,
                      PermissionResolver* resolver = nullptr) {
  RuleContext ctx{&doc, nullptr, parent, uid, false, false};
  return check_permission(rule, ctx, resolver);
}

PermissionCheck allowed() { return {true, std::nullopt}; }
PermissionCheck refused() { return {false, std::nullopt}; }
PermissionCheck failed(std::string text) { return {false, std::move(text)}; }

TEST(CheckPermission, RuleKinds) {
  const CborValue doc = M({
      {T("owner"), B(kAlice)},
      {T("editors"), A({B(kAlice), B(kBob)})},
      {T("nobody"), A({})},
      {T("hexOwner"), T("a1a1")},
      {T("mixed"), A({B(kAlice), T("b0")})},
      {T("profile"), M({{T("id"), B(kBob)}})},
  });
  const CborValue parent = M({{T("owner"), B(kBob)}});
  const Bytes short_key{1, 2, 3};
  Bytes long_key = short_key;
  long_key.resize(32, 0);

  const struct {
    const char* what;
    WriteRule rule;
    Bytes uid;
    bool with_parent;
    PermissionCheck expected;
  } cases[] = {
      {"any admits an empty uid", R::any(), {}, false, allowed()},
      {"none refuses", R::none(), kAlice, false, refused()},
      {"empty keys refuse without error", R::keys_of({}), kAlice, false, refused()},
      {"short key admits its bytes", R::key_of(short_key), short_key, false, allowed()},
      {"short key is no prefix", R::key_of(short_key), long_key, false, refused()},
      {"keys", R::keys_of({kBob, kAlice}), kAlice, false, allowed()},
      {"field bytes", R::field("owner"), kAlice, false, allowed()},
      {"field bytes other writer", R::field("owner"), kBob, false, refused()},
      {"field array", R::field("editors"), kBob, false, allowed()},
      {"field dotted", R::field("profile.id"), kBob, false, allowed()},
      {"field empty array", R::field("nobody"), kAlice, false, refused()},
      {"field hex text", R::field("hexOwner"), kAlice, false, failed("Field hexOwner is not a Buffer or Buffer[]")},
      {"field mixed array", R::field("mixed"), kAlice, false, failed("Field mixed is not a Buffer or Buffer[]")},
      {"field missing", R::field("gone"), kAlice, false, failed("Field gone is not a Buffer or Buffer[]")},
      {"field through a non-map", R::field("owner.x"), kAlice, false, failed("Field owner.x is not a Buffer or Buffer[]")},
      {"parent field without parent", R::parent_field("owner"), kBob, false,
       failed("Parent reference ^owner but no parent provided")},
      {"parent field", R::parent_field("owner"), kBob, true, allowed()},
      {"parent field missing", R::parent_field("gone"), kBob, true, failed("Field ^gone is not a Buffer or Buffer[]")},
      {"role without members", R::role("admin"), kAlice, false, failed("No members/signers array for role check")},
      {"require without members", R::require("edit"), kAlice, false,
       failed("No members/signers array for permission check")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.rule, doc, c.with_parent ? &parent : nullptr, c.uid), c.expected) << c.what;
}

TEST(CheckPermission, MemberLists) {
  const CborValue admin_alice = M({{T("uid"), B(kAlice)}, {T("role"), T("admin")}});
  const CborValue signers = A({admin_alice});
  const struct {
    const char* what;
    CborValue doc;
    WriteRule rule;
    Bytes uid;
    PermissionCheck expected;
  } cases[] = {
      {"members", M({{T("members"), A({admin_alice})}}), R::role("admin"), kAlice, allowed()},
      {"signers when no members", M({{T("signers"), signers}}), R::role("admin"), kAlice, allowed()},
      {"members not an array beats signers", M({{T("members"), M({})}, {T("signers"), signers}}), R::role("admin"),
       kAlice, failed("No members/signers array for role check")},
      {"role case matters", M({{T("members"), A({admin_alice})}}), R::role("Admin"), kAlice, refused()},
      {"document not a map", A({}), R::role("admin"), kAlice, failed("No members/signers array for role check")},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.rule, c.doc, nullptr, c.uid), c.expected) << c.what;
}

TEST(MembersWithRole, KeyChoiceAndSkips) {
  const CborValue::Array members = {
      M({{T("uid"), T("text")}, {T("userId"), B({2})}, {T("role"), T("mod")}}),
      M({{T("role"), I(1)}, {T("role"), T("mod")}, {T("id"), B({3})}}),
      M({{T("role"), T("mod")}, {T("name"), T("no key")}}),
      M({{T("role"), T("MOD")}, {T("uid"), B({4})}}),
      T("not a map"),
      M({{T("uid"), B({5})}, {T("id"), B({6})}, {T("role"), T("mod")}}),
      M({{T("uid"), B({5})}, {T("role"), T("mod")}}),
  };
  EXPECT_EQ(members_with_role(members, "mod"), (std::vector<Bytes>{{2}, {3}, {5}, {5}}));
}

TEST(MembersWithPermission, OnlyTrueCounts) {
  const CborValue::Array members = {
      M({{T("uid"), B({1})}, {T("permissions"), M({{T("edit"), Bo(true)}})}}),
      M({{T("uid"), B({2})}, {T("permissions"), M({{T("edit"), I(1)}})}}),
      M({{T("uid"), B({3})}, {T("permissions"), M({{T("edit"), Bo(false)}, {T("edit"), Bo(true)}})}}),
      M({{T("uid"), B({4})}, {T("permissions"), A({T("edit")})}}),
      M({{T("uid"), B({5})}, {T("permissions"), M({{T("edit"), T("true")}})}}),
      M({{T("permissions"), M({{T("edit"), Bo(true)}})}}),
  };
  EXPECT_EQ(members_with_permission(members, "edit"), (std::vector<Bytes>{{1}, {3}}));
  EXPECT_EQ(check(R::require("edit"), M({{T("members"), CborValue::array(members)}}), nullptr, {2}), refused());
}

TEST(ByteValues, KeepsOnlyBytes) {
  EXPECT_EQ(byte_values({B({1}), T("x"), B({2}), I(3)}), (std::vector<Bytes>{{1}, {2}}));
}

// Answers nothing itself (or Anyone for one marked rule) and records what it was asked.
class CountingResolver : public PermissionResolver {
 public:
  std::optional<Resolution> resolve(const WriteRule& rule, const RuleContext&) override {
    asked.push_back(rule);
    if (answer_for && rule == *answer_for) return Resolution(ResolvedPermission::keys_of({kBob}));
    return std::nullopt;
  }
  std::vector<WriteRule> asked;
  std::optional<WriteRule> answer_for;
};

TEST(ResolvePermission, OrResolvesInOrderAndStopsAtAnyone) {
  const CborValue doc = M({});
  RuleContext ctx{&doc, nullptr, nullptr, kAlice, false, false};
  CountingResolver counter;
  WriteRule rule = R::any_of({R::key_of(kBob), R::any(), R::key_of(kAlice)});
  EXPECT_EQ(resolve_permission(&counter, rule, ctx), Resolution(ResolvedPermission::anyone()));
  EXPECT_EQ(counter.asked, (std::vector<WriteRule>{rule, R::key_of(kBob), R::any()})) << "the third is never asked";
}

TEST(ResolvePermission, OrDropsFailingMembers) {
  const CborValue doc = M({});
  RuleContext ctx{&doc, nullptr, nullptr, kAlice, false, false};
  EXPECT_EQ(resolve_permission(nullptr, R::any_of({R::key_of(kAlice), R::field("missing")}), ctx),
            Resolution(ResolvedPermission::keys_of({kAlice})));
  EXPECT_EQ(check_permission(R::any_of({R::key_of(kAlice), R::field("missing")}), ctx, nullptr), allowed());
  EXPECT_EQ(resolve_permission(nullptr, R::any_of({R::key_of(kAlice), R::key_of(kAlice)}), ctx),
            Resolution(ResolvedPermission::keys_of({kAlice, kAlice})));
  EXPECT_EQ(resolve_permission(nullptr, R::any_of({R::none(), R::role("x")}), ctx),
            Resolution(ResolvedPermission::keys_of({})))
      << "no error comes out of a union";
  EXPECT_EQ(resolve_permission(nullptr, R::any_of({}), ctx), Resolution(ResolvedPermission::keys_of({})));
  EXPECT_EQ(resolve_permission(nullptr, R::any_of({R::any_of({R::key_of(kBob)}), R::keys_of({kAlice})}), ctx),
            Resolution(ResolvedPermission::keys_of({kBob, kAlice})));
}

TEST(ResolvePermission, ResolverAnswerIsFinal) {
  const CborValue doc = M({});
  RuleContext ctx{&doc, nullptr, nullptr, kBob, false, false};
  WriteRule rule = R::any_of({R::any(), R::none()});
  CountingResolver whole;
  whole.answer_for = rule;
  EXPECT_EQ(check_permission(rule, ctx, &whole), allowed());
  EXPECT_EQ(whole.asked.size(), 1u) << "an answer for the union replaces its members";
  ctx.uid = kAlice;
  EXPECT_EQ(check_permission(rule, ctx, &whole), refused()) << "the answer admits only Bob";

  CountingResolver member;
  member.answer_for = R::none();
  EXPECT_EQ(check_permission(R::any_of({R::none()}), ctx, &member), refused());
  EXPECT_EQ(member.asked, (std::vector<WriteRule>{R::any_of({R::none()}), R::none()}));
}

TEST(ResolveBuiltin, OrIsAProgrammingFault) {
  const CborValue doc = M({});
  RuleContext ctx{&doc, nullptr, nullptr, kAlice, false, false};
  try {
    (void)resolve_builtin(R::any_of({}), ctx);
    FAIL() << "no fault raised";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: OR is handled by resolve_permission, not builtin");
  }
}

}  // namespace resolution_test
}  // namespace
}  // namespace vesk
