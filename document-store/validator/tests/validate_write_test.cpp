// Validation of creates, edits and deletes against the write rules: the differences an
// edit is judged by, every refusal with its path and message, the order in which a
// change's rule is looked up, "share" judged like any field, and deep documents.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>

#include "document-store/permission/tests/rule_values.h"
#include "document-store/validator/validator.h"

namespace vesk {
namespace {
namespace validate_write_test {

using namespace vesk::testing;
using Errors = std::vector<ValidationError>;

const Bytes kOwner = uid_of(0x01);
const Bytes kStranger = uid_of(0x02);
const Bytes kParentHash = uid_of(0xaa);

Document doc(CborValue v) { return *Document::from_value(std::move(v)); }

TEST(DiffDocuments, Changes) {
  const struct {
    const char* what;
    CborValue a, b;
    std::vector<Change> expected;
  } cases[] = {
      {"identical", M({{T("a"), I(1)}}), M({{T("a"), I(1)}}), {}},
      {"same entries reordered", M({{T("a"), I(1)}, {T("b"), I(2)}}), M({{T("b"), I(2)}, {T("a"), I(1)}}), {}},
      {"set, delete, new", M({{T("a"), I(1)}, {T("b"), I(2)}}), M({{T("a"), I(5)}, {T("c"), I(3)}}),
       {{"a", ChangeType::Set}, {"b", ChangeType::Delete}, {"c", ChangeType::Set}}},
      {"nested delete", M({{T("p"), M({{T("q"), M({{T("r"), I(1)}, {T("s"), I(2)}})}})}}),
       M({{T("p"), M({{T("q"), M({{T("r"), I(1)}})}})}}), {{"p.q.s", ChangeType::Delete}}},
      {"map becomes text", M({{T("p"), M({{T("q"), I(1)}})}}), M({{T("p"), T("x")}}), {{"p", ChangeType::Set}}},
      {"integer becomes float", M({{T("n"), I(1)}}), M({{T("n"), F(1.0)}}), {{"n", ChangeType::Set}}},
      {"array append", M({{T("tags"), A({T("x"), T("y")})}}), M({{T("tags"), A({T("x"), T("y"), T("z")})}}),
       {{"tags[2]", ChangeType::ArrayAdd}}},
      {"array reordered or duplicated", M({{T("tags"), A({T("x"), T("y")})}}),
       M({{T("tags"), A({T("y"), T("x"), T("x")})}}), {}},
      {"element edited in place", M({{T("l"), A({M({{T("k"), I(1)}}), T("z")})}}),
       M({{T("l"), A({T("z"), M({{T("k"), I(2)}})})}}), {{"l[0]", ChangeType::ArrayRemove}, {"l[1]", ChangeType::ArrayAdd}}},
      {"removes before adds", M({{T("l"), A({T("a"), T("b")})}}), M({{T("l"), A({T("c"), T("a")})}}),
       {{"l[1]", ChangeType::ArrayRemove}, {"l[0]", ChangeType::ArrayAdd}}},
      {"keys kept as they are", M({{T("a.b"), M({{T("c[1]"), I(1)}})}}), M({{T("a.b"), M({{T("c[1]"), I(2)}})}}),
       {{"a.b.c[1]", ChangeType::Set}}},
      {"equal maps repeating a key", M({{T("m"), M({{T("k"), I(1)}, {T("k"), I(2)}})}}),
       M({{T("m"), M({{T("k"), I(1)}, {T("k"), I(2)}})}}), {}},
      {"repeated key compared with the first", M({{T("k"), I(1)}, {T("k"), I(2)}}), M({{T("k"), I(1)}, {T("k"), I(3)}}),
       {{"k", ChangeType::Set}}},
      {"non-text keys ignored", M({{I(1), I(1)}, {T("a"), I(1)}}), M({{I(1), I(2)}, {T("a"), I(1)}}), {}},
      {"top-level scalars", T("x"), T("y"), {{"", ChangeType::Set}}},
      {"top-level arrays", A({I(1)}), A({I(2)}), {{"[0]", ChangeType::ArrayRemove}, {"[0]", ChangeType::ArrayAdd}}},
      {"nested order after the walk", M({{T("m"), M({{T("x"), I(1)}})}, {T("z"), I(1)}}),
       M({{T("m"), M({{T("x"), I(2)}, {T("y"), I(1)}})}, {T("w"), I(1)}}),
       {{"m.x", ChangeType::Set}, {"m.y", ChangeType::Set}, {"z", ChangeType::Delete}, {"w", ChangeType::Set}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_documents(c.a, c.b), c.expected) << c.what;
}

// The parent of the child documents below: it lets its owner create comments, their
// writers delete them and edit their text, and declares rules for two more child types.
CborValue parent_doc() {
  CborValue comment_rules = M({
      {T("$create"), T("^owner")},
      {T("$delete"), T("uid")},
      {T("text"), T("uid")},
      {T("votes"), M({{T("allow"), T("none")}, {T("add"), T("any")}})},
  });
  return M({
      {T("owner"), B(kOwner)},
      {T("write"), M({{T("$child"), M({{T("comment"), comment_rules},
                                        {T("bare"), M({{T("$create"), I(1)}})},
                                        {T("broken"), M({{T("$create"), T("^missing")}, {T("$delete"), T("gone")}})},
                                        {T("note"), T("any")}})}})},
  });
}

CborValue child(const char* type, CborValue extra = M({})) {
  CborValue::Map m = {{T("_type"), T(type)}, {T("parent"), B(kParentHash)}, {T("uid"), B(kOwner)}};
  for (auto& e : *extra.as_map()) m.push_back(e);
  return CborValue::map(std::move(m));
}

FetchParent fetch_from(std::map<Bytes, CborValue> docs) {
  return [docs = std::move(docs)](std::span<const uint8_t> h) -> std::optional<CborValue> {
    auto it = docs.find(Bytes(h.begin(), h.end()));
    if (it == docs.end()) return std::nullopt;
    return it->second;
  };
}

struct Write {
  std::optional<CborValue> old_doc = std::nullopt;
  std::optional<CborValue> new_doc = std::nullopt;
  CborValue rules = M({});
  Bytes uid = kOwner;
  bool fetch = true;
  std::optional<CborValue> parent = std::nullopt;
};

Errors run(const Write& w) {
  ValidationContext ctx;
  if (w.old_doc) ctx.old_doc = doc(*w.old_doc);
  if (w.new_doc) ctx.new_doc = doc(*w.new_doc);
  ctx.rules = w.rules;
  ctx.uid = w.uid;
  ctx.parent = w.parent;
  if (w.fetch) ctx.fetch_parent = fetch_from({{kParentHash, parent_doc()}});
  return validate_write(ctx);
}

Errors one(std::string path, std::string message) { return {{std::move(path), std::move(message)}}; }

TEST(ValidateWrite, EveryRefusal) {
  const CborValue plain = M({{T("owner"), B(kOwner)}, {T("title"), T("t")}});
  const CborValue own_rules = M({{T("$delete"), T("owner")}, {T("title"), T("owner")}});
  const CborValue three_bytes = M({{T("_type"), T("comment")}, {T("parent"), B({0xab, 0xcd, 0x01})}});

  const struct {
    const char* what;
    Write write;
    Errors expected;
  } cases[] = {
      {"nothing to validate", {}, one("", "No document provided")},
      {"child without any parent source",
       {.new_doc = M({{T("parent"), B(kParentHash)}}), .fetch = false},
       one("parent", "Child document requires parent, but no fetch_parent callback provided")},
      {"parent not stored (short hash looked up all the same)", {.new_doc = three_bytes},
       one("parent", "Parent document not found: abcd01")},
      {"child type not a text", {.new_doc = M({{T("_type"), I(3)}, {T("parent"), B(kParentHash)}})},
       one("_type", "Child document has no _type")},
      {"no child rules for the type", {.new_doc = child("photo")}, one("type", "Parent has no rules for child type 'photo'")},
      {"child rules not a map", {.new_doc = child("note")}, one("type", "Parent has no rules for child type 'note'")},
      {"parent write is a text", {.new_doc = child("comment"), .parent = M({{T("write"), T("any")}})},
       one("type", "Parent has no rules for child type 'comment'")},
      {"no usable $create", {.new_doc = child("bare")}, one("", "No $create rule for type 'bare' - creation not allowed")},
      {"create refused", {.new_doc = child("comment"), .uid = kStranger},
       one("", "Uid not allowed to create comment documents")},
      {"create rule fails to resolve", {.new_doc = child("broken")},
       one("", "Field ^missing is not a Buffer or Buffer[]")},
      {"child create field without rule", {.new_doc = child("comment", M({{T("title"), T("x")}, {T("text"), T("t")}}))},
       one("title", "No rule found for path (deny by default)")},
      {"child create field refused", {.new_doc = child("comment", M({{T("text"), T("t")}, {T("votes"), A({})}}))},
       one("votes", "Not allowed to set this field")},
      {"no usable $delete for a child", {.old_doc = child("bare")},
       one("", "No $delete rule for type 'bare' - deletion not allowed")},
      {"child delete refused", {.old_doc = child("comment"), .uid = kStranger},
       one("", "Uid not allowed to delete this comment")},
      {"child delete rule fails to resolve", {.old_doc = child("broken")},
       one("", "Field gone is not a Buffer or Buffer[]")},
      {"child delete allowed", {.old_doc = child("comment")}, {}},
      {"own delete without rule", {.old_doc = plain}, one("", "No $delete rule - deletion not allowed")},
      {"own delete refused", {.old_doc = plain, .rules = own_rules, .uid = kStranger},
       one("", "Not allowed to delete this document")},
      {"own delete allowed", {.old_doc = plain, .rules = own_rules}, {}},
      {"own create without rule", {.new_doc = plain},
       {{"owner", "No rule found for path (deny by default)"}, {"title", "No rule found for path (deny by default)"}}},
      {"own create refused field", {.new_doc = plain, .rules = M({{T("*"), T("any")}, {T("title"), T("owner")}}), .uid = kStranger},
       one("title", "Not allowed to set this field")},
      {"own create field rule fails to resolve", {.new_doc = plain, .rules = M({{T("*"), T("any")}, {T("title"), T("gone")}})},
       one("title", "Field gone is not a Buffer or Buffer[]")},
      {"child update of types",
       {.old_doc = child("comment", M({{T("type"), T("a")}})), .new_doc = [] {
          CborValue v = child("comment", M({{T("type"), T("b")}}));
          (*v.as_map())[0].second = T("other");
          return v;
        }()},
       {{"_type", "_type is immutable"}, {"type", "type is immutable"}}},
      {"meta-rule depth",
       {.old_doc = M({{T("write"), M({{T("write"), M({{T("write"), I(1)}})}})}}),
        .new_doc = M({{T("write"), M({{T("write"), M({{T("write"), I(2)}})}})}}), .rules = M({{T("*"), T("any")}})},
       one("write.write.write", "Meta-rule depth limit exceeded (max 2 levels of 'write')")},
      {"two writes and a rewrite count three",
       {.old_doc = M({{T("write"), M({{T("rewrite"), M({{T("write"), I(1)}})}})}}),
        .new_doc = M({{T("write"), M({{T("rewrite"), M({{T("write"), I(2)}})}})}}), .rules = M({{T("*"), T("any")}})},
       one("write.rewrite.write", "Meta-rule depth limit exceeded (max 2 levels of 'write')")},
      {"two writes then a field is looked up",
       {.old_doc = M({{T("write"), M({{T("write"), M({{T("x"), I(1)}})}})}}),
        .new_doc = M({{T("write"), M({{T("write"), M({{T("x"), I(2)}})}})}})},
       one("write.write.x", "No rule found for path (deny by default)")},
      {"immutable field",
       {.old_doc = M({{T("title"), T("a")}}), .new_doc = M({{T("title"), T("b")}}),
        .rules = M({{T("title"), M({{T("immutable"), Bo(true)}})}})},
       one("title", "Field is immutable")},
      {"no rule for the kind of change",
       {.old_doc = M({{T("tags"), A({T("a")})}}), .new_doc = M({{T("tags"), A({T("a"), T("b")})}}),
        .rules = M({{T("tags"), M({{T("remove"), T("any")}})}})},
       one("tags[1]", "No permission specified for change type ArrayAdd")},
      {"removal under a remove-only rule",
       {.old_doc = M({{T("tags"), A({T("a"), T("b")})}}), .new_doc = M({{T("tags"), A({T("a")})}}),
        .rules = M({{T("tags"), M({{T("remove"), T("any")}})}})},
       {}},
      {"unless on an addition",
       {.old_doc = M({{T("locked"), Bo(true)}, {T("l"), A({})}}), .new_doc = M({{T("locked"), Bo(true)}, {T("l"), A({I(1)}) }}),
        .rules = M({{T("l"), M({{T("allow"), T("any")}, {T("add"), M({{T("allow"), T("any")}, {T("unless"), M({{T("locked"), Bo(true)}})}})}})}})},
       one("l[0]", "Change denied by 'unless' condition")},
      {"unless of the new version only",
       {.old_doc = M({{T("locked"), Bo(true)}, {T("l"), A({})}}), .new_doc = M({{T("locked"), Bo(false)}, {T("l"), A({I(1)})}}),
        .rules = M({{T("*"), T("any")}, {T("l"), M({{T("allow"), T("any")}, {T("add"), M({{T("allow"), T("any")}, {T("unless"), M({{T("locked"), Bo(true)}})}})}})}})},
       {}},
      {"a set is not tested against the add condition",
       {.old_doc = M({{T("locked"), Bo(true)}, {T("l"), T("x")}}), .new_doc = M({{T("locked"), Bo(true)}, {T("l"), T("y")}}),
        .rules = M({{T("l"), M({{T("allow"), T("any")}, {T("add"), M({{T("allow"), T("any")}, {T("unless"), M({{T("locked"), Bo(true)}})}})}})}})},
       {}},
      {"modify refused",
       {.old_doc = M({{T("tags"), A({T("a")})}}), .new_doc = M({{T("tags"), A({T("a"), T("b")})}}),
        .rules = M({{T("tags[*]"), T("none")}, {T("tags"), T("any")}})},
       one("tags[1]", "Not allowed to modify this field")},
      {"modify of a nested delete decided by allow",
       {.old_doc = M({{T("p"), M({{T("q"), I(1)}})}}), .new_doc = M({{T("p"), M({})}}),
        .rules = M({{T("p"), M({{T("allow"), T("none")}, {T("remove"), T("any")}})}})},
       one("p.q", "Not allowed to modify this field")},
      {"child update refused",
       {.old_doc = child("comment", M({{T("text"), T("a")}})), .new_doc = child("comment", M({{T("text"), T("b")}})),
        .uid = kStranger},
       one("text", "Not allowed to modify this field")},
      {"child update: votes may only grow",
       {.old_doc = child("comment", M({{T("votes"), A({})}})), .new_doc = child("comment", M({{T("votes"), A({I(1)})}})),
        .uid = kStranger},
       {}},
      {"parent rule of a parentless document without parent",
       {.old_doc = M({{T("t"), I(1)}}), .new_doc = M({{T("t"), I(2)}}), .rules = M({{T("t"), T("^owner")}})},
       one("t", "Parent reference ^owner but no parent provided")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.write), c.expected) << c.what;
}

TEST(ValidateWrite, CreateExemptionsAndShapes) {
  const CborValue all_exempt = M({{T("uid"), B(kOwner)}, {T("time"), I(1)}, {T("hash"), B(kParentHash)},
                                  {T("write"), M({})}, {T("share"), M({})}, {T("_type"), T("x")}, {T("parent"), I(0)}});
  EXPECT_EQ(run({.new_doc = all_exempt}), Errors{});
  CborValue with_title = all_exempt;
  with_title.as_map()->emplace_back(T("title"), T("t"));
  EXPECT_EQ(run({.new_doc = with_title}), one("title", "No rule found for path (deny by default)"));
  EXPECT_EQ(run({.new_doc = with_title, .rules = M({{T("*"), T("any")}})}), Errors{});
  // A rule without "allow" accepts the field at creation; the same rule refuses edits.
  const CborValue immutable = M({{T("title"), M({{T("immutable"), Bo(true)}})}});
  EXPECT_EQ(run({.new_doc = M({{T("title"), T("a")}}), .rules = immutable}), Errors{});
  EXPECT_EQ(run({.old_doc = M({{T("title"), T("a")}}), .new_doc = M({{T("title"), T("b")}}), .rules = immutable}),
            one("title", "Field is immutable"));
  // A refused child create reports only the refusal, not its fields.
  EXPECT_EQ(run({.new_doc = child("comment", M({{T("x"), I(1)}})), .uid = kStranger}),
            one("", "Uid not allowed to create comment documents"));
  // The fields of a child's create are read in the new document ("text" names its uid).
  EXPECT_EQ(run({.new_doc = child("comment", M({{T("text"), T("t")}}))}), Errors{});
}

// Records which rule (named by its Field path) decided a change, and admits it.
class Recorder : public PermissionResolver {
 public:
  std::optional<Resolution> resolve(const WriteRule& rule, const RuleContext&) override {
    decided.push_back(rule.text);
    return Resolution(ResolvedPermission::anyone());
  }
  std::vector<std::string> decided;
};

TEST(ValidateWrite, LookupOrder) {
  const struct {
    CborValue old_doc, new_doc;
    std::vector<const char*> keys;  // in the order they are tried
  } cases[] = {
      {M({{T("items"), A({I(0), I(1), I(2)})}}), M({{T("items"), A({I(0), I(1), I(2), I(3)})}}),
       {"items[3]", "items[*]", "items", "*"}},
      {M({{T("profile"), M({{T("name"), M({{T("first"), T("a")}})}})}}),
       M({{T("profile"), M({{T("name"), M({{T("first"), T("b")}})}})}}),
       {"profile.name.first", "profile.name", "profile", "*"}},
      {M({{T("a"), M({{T("b"), A({I(0), I(1)})}})}}), M({{T("a"), M({{T("b"), A({I(0), I(1), I(2)})}})}}),
       {"a.b[2]", "a.b[*]", "a.b", "a", "*"}},
  };
  for (const auto& c : cases) {
    for (std::size_t first = 0; first < c.keys.size(); ++first) {
      // The keys from `first` on are present; an unparseable entry for the key before
      // them counts as absent.
      CborValue::Map rules;
      if (first > 0) rules.emplace_back(T(c.keys[first - 1]), I(7));
      for (std::size_t i = first; i < c.keys.size(); ++i) rules.emplace_back(T(c.keys[i]), T(c.keys[i]));
      auto recorder = std::make_shared<Recorder>();
      ValidationContext ctx;
      ctx.old_doc = doc(c.old_doc);
      ctx.new_doc = doc(c.new_doc);
      ctx.rules = CborValue::map(std::move(rules));
      ctx.uid = kOwner;
      ctx.resolver = recorder;
      EXPECT_EQ(validate_write(ctx), Errors{});
      EXPECT_EQ(recorder->decided, std::vector<std::string>{c.keys[first]});
    }
  }
}

// Who may read a document is changed through "share"; it is decided by the document's own
// rules like any other field.
TEST(ValidateWrite, ShareChangesFollowTheWriteRules) {
  const CborValue before = M({{T("uid"), B(kOwner)}, {T("share"), M({{T("self"), Bo(true)}})},
                              {T("write"), M({{T("*"), T("uid")}})}, {T("name"), T("n")}});
  CborValue after = before;
  (*after.as_map())[1].second = M({{T("self"), Bo(true)}, {T("public"), Bo(true)}});
  const CborValue rules = doc(before).write_rules();
  EXPECT_EQ(run({.old_doc = before, .new_doc = after, .rules = rules}), Errors{}) << "the owner shares";
  EXPECT_EQ(run({.old_doc = before, .new_doc = after, .rules = rules, .uid = kStranger}),
            one("share.public", "Not allowed to modify this field"));
  // Replacing "share" wholesale, and rules that cover nothing, refuse as for any field.
  CborValue replaced = before;
  (*replaced.as_map())[1].second = T("public");
  EXPECT_EQ(run({.old_doc = before, .new_doc = replaced, .rules = rules, .uid = kStranger}),
            one("share", "Not allowed to modify this field"));
  EXPECT_EQ(run({.old_doc = before, .new_doc = after, .rules = M({{T("name"), T("uid")}})}),
            one("share.public", "No rule found for path (deny by default)"));
  // An identity document is written by the key its hash names.
  const CborValue identity = M({{T("hash"), B(kOwner)}, {T("share"), M({{T("self"), Bo(true)}})},
                                {T("write"), M({{T("*"), T("hash")}, {T("$delete"), T("hash")}})}});
  CborValue shared = identity;
  (*shared.as_map())[1].second = M({{T("users"), M({{T("abcd"), Bo(true)}})}});
  EXPECT_EQ(run({.old_doc = identity, .new_doc = shared, .rules = doc(identity).write_rules()}), Errors{});
  // A child's share is decided by the child rules.
  EXPECT_EQ(run({.old_doc = child("comment", M({{T("share"), M({})}})),
                 .new_doc = child("comment", M({{T("share"), M({{T("public"), Bo(true)}})}}))}),
            one("share.public", "No rule found for path (deny by default)"));
}

// Runs fn on a thread with a small stack: a walk that recursed per level of nesting
// would overflow it.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ValidateWrite, DeeplyNestedDocumentsAndParentCycles) {
  constexpr std::size_t kDepth = 3000;
  ValidationContext ctx;
  // Built by moves only: copying a value this deep would itself recurse per level.
  auto deep_doc = [](int leaf) {
    CborValue::Map m;
    m.emplace_back(T("deep"), nested_maps(kDepth, I(leaf)));
    return doc(CborValue::map(std::move(m)));
  };
  ctx.old_doc = deep_doc(1);
  ctx.new_doc = deep_doc(2);
  ctx.rules = M({{T("deep"), T("none")}});
  ctx.uid = kOwner;
  Errors errors;
  on_small_stack([&] { errors = validate_write(ctx); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Not allowed to modify this field");
  EXPECT_EQ(errors[0].path.size(), std::string("deep").size() + 2 * kDepth);
  std::vector<Change> changes;
  on_small_stack([&] { changes = diff_documents(ctx.old_doc->inner(), ctx.new_doc->inner()); });
  EXPECT_EQ(changes.size(), 1u);
  for (auto* d : {&ctx.old_doc, &ctx.new_doc}) {
    CborValue v = std::move(*d).value().into_value();
    release_nested(std::move(v.as_map()->front().second));
  }

  // A child whose parent names the child as its own parent: one fetch, no loop.
  int fetches = 0;
  CborValue self = child("comment", M({{T("text"), T("a")}}));
  ValidationContext cycle;
  cycle.new_doc = doc(self);
  cycle.uid = kOwner;
  cycle.fetch_parent = [&](std::span<const uint8_t>) -> std::optional<CborValue> {
    ++fetches;
    return self;
  };
  EXPECT_EQ(validate_write(cycle), one("type", "Parent has no rules for child type 'comment'"));
  EXPECT_EQ(fetches, 1);
}

}  // namespace validate_write_test
}  // namespace
}  // namespace vesk
