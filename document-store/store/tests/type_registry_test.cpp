// The type registry: entries derived from definitions (temporal fields in name order,
// the first member list), refusing a second registration, a schema that does not
// compile, copies handed out, and the share resolver slot.
#include <thread>

#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace type_registry_test {

using namespace test;

// Builds type definitions from small field helpers, registers them, and reads back what the
// registry derived. The entry and the schema are kept even when the validator then fails to
// compile, so a failed register_type does not always mean the type is absent. Lookups hand out
// copies of the entry, and unknown names give empty results instead of errors. The last part swaps
// share resolvers and watches who still owns the old one.
FieldDef array_field() { return FieldDef{.kind = FieldKind::Array}; }
// The table receives the array's items, and the key names the property that identifies an item
// within the array.
FieldDef temporal_field(const char* table, const char* key) {
  FieldDef f = array_field();
  f.temporal = TemporalSpec{table, key};
  return f;
}
// The member key is what makes an array a member list. Leaving roles unset gives the default
// roles, which the first test spells out.
FieldDef member_field(const char* key, std::optional<std::vector<std::string>> roles = std::nullopt) {
  FieldDef f = array_field();
  f.memberKey = key;
  f.roles = std::move(roles);
  return f;
}

class TypeRegistryTest : public StoreTest {};

TEST_F(TypeRegistryTest, EntryIsDerivedInFieldNameOrder) {
  TypeDef def{.name = "group"};
  // Set before "a" on purpose of order: the entry must list "a" first, whatever the order of
  // assignment.
  def.fields["b"] = temporal_field("group_b", "id");
  def.fields["a"] = temporal_field("group_a", "key");
  def.fields["m0"] = array_field();  // no member key: passed over
  def.fields["m1"] = member_field("uid");
  // Also a member list, but "m1" comes first by name, and an entry holds just one membership.
  def.fields["m2"] = member_field("who", std::vector<std::string>{"lead"});
  def.fields["m1"].roleKey = "role";
  ASSERT_TRUE(store().register_type(def, TimeKey::custom("made"), TimeKey::omitted()));

  auto entry = store().type_entry("group");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->temporal.size(), 2u);
  EXPECT_EQ(entry->temporal[0].field, "a");
  EXPECT_EQ(entry->temporal[0].table, "group_a");
  EXPECT_EQ(entry->temporal[0].key, "key");
  EXPECT_EQ(entry->temporal[1].field, "b");
  ASSERT_TRUE(entry->membership);
  // "m1" gave no roles, so the three defaults are filled in; "lead" from "m2" must not show up
  // here.
  EXPECT_EQ(*entry->membership,
            (MembershipSpec{"m1", "uid", {"owner", "admin", "member"}, std::optional<std::string>("role")}));
  EXPECT_EQ(entry->created_key.kind, TimeKey::Kind::Custom);
  EXPECT_EQ(entry->created_key.name, "made");
  EXPECT_EQ(entry->updated_key.kind, TimeKey::Kind::Omitted);

  ASSERT_TRUE(store().schema("group"));
  // The schema keeps all five fields, including "m0" and "m2", which left no trace in the derived
  // entry.
  EXPECT_EQ(store().schema("group")->fields.size(), 5u);
  EXPECT_EQ(store().schema_names(), std::vector<std::string>{"group"});
}

TEST_F(TypeRegistryTest, UnknownAndPlainTypesHaveNoTemporalFields) {
  ASSERT_TRUE(store().register_type(TypeDef{.name = "plain"}));
  EXPECT_TRUE(store().temporal_fields("plain").empty());
  // An unknown type and a type without temporal fields look alike here. Only type_entry or schema
  // tells them apart.
  EXPECT_TRUE(store().temporal_fields("never").empty());
  EXPECT_FALSE(store().type_entry("never"));
  EXPECT_EQ(store().schema("never"), nullptr);
  EXPECT_FALSE(store().type_entry("plain")->membership);
}

TEST_F(TypeRegistryTest, SecondRegistrationIsRefusedAndChangesNothing) {
  TypeDef first{.name = "contact"};
  first.fields["items"] = temporal_field("contact_items", "id");
  ASSERT_TRUE(store().register_type(first));
  // This definition has no fields, so if it replaced the first one, both counts at the end would
  // drop from 1 to 0.
  auto again = store().register_type(TypeDef{.name = "contact"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StoreError::Kind::TypeAlreadyRegistered);
  EXPECT_EQ(again.error().message(), "type 'contact' is already registered");
  EXPECT_EQ(store().temporal_fields("contact").size(), 1u);
  EXPECT_EQ(store().schema("contact")->fields.size(), 1u);
}

TEST_F(TypeRegistryTest, ConcurrentRegistrationsOfOneNameLetExactlyOneIn) {
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n)
    threads.emplace_back([&] {
      // Looking for the name and inserting it must be one step under the registry's lock;
      // otherwise two threads could both find the name free and both be accepted.
      if (store().register_type(TypeDef{.name = "race"})) ++accepted;
    });
  // All threads must have ended before the count is read and before the captured locals go out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST_F(TypeRegistryTest, SchemaThatDoesNotCompileLeavesTheTypeRegisteredUnchecked) {
  TypeDef def{.name = "broken"};
  // The lone "(" opens a group that is never closed, so the pattern is not a valid regular
  // expression.
  def.fields["code"] = FieldDef{.kind = FieldKind::String, .required = true, .pattern = std::string("(")};
  auto r = store().register_type(def);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), StoreError::Kind::SchemaValidation);
  ASSERT_EQ(r.error().schema_errors()->size(), 1u);
  // The error names the type, not the field "code" whose pattern caused it.
  EXPECT_EQ((*r.error().schema_errors())[0].field, "broken");
  EXPECT_EQ((*r.error().schema_errors())[0].error, "schema_compile");
  // Registration comes before compiling and is not undone, so trying again with a corrected
  // definition under this name would be refused as a duplicate.
  EXPECT_TRUE(store().type_entry("broken"));
  EXPECT_TRUE(store().schema("broken"));
  // No compiled validator: a document missing the required field still passes.
  EXPECT_TRUE(store().validate_schema("broken", doc({{t("uid"), b(kAlice)}})));
}

TEST_F(TypeRegistryTest, TypeEntryIsACopy) {
  TypeDef def{.name = "note"};
  def.fields["tags"] = temporal_field("note_tags", "id");
  ASSERT_TRUE(store().register_type(def));
  auto entry = store().type_entry("note");
  // Clears the caller's copy only; the registry still lists the one temporal field.
  entry->temporal.clear();
  EXPECT_EQ(store().temporal_fields("note").size(), 1u);
}

// Answers at once with a fixed value and ignores its arguments. The test below compares only which
// object sits in the slot, so resolve is not called there.
class FixedResolver final : public ShareResolver {
 public:
  explicit FixedResolver(bool v) : answer(v) {}
  Future<bool, std::string> resolve(std::optional<CborValue>, Bytes, Hash, Document) override {
    return Future<bool, std::string>::ready(answer);
  }
  bool answer;
};

TEST_F(TypeRegistryTest, ShareResolverSlotIsReplaced) {
  EXPECT_EQ(store().share_resolver(), nullptr);
  auto first = std::make_shared<FixedResolver>(true);
  auto second = std::make_shared<FixedResolver>(false);
  store().set_share_resolver(first);
  EXPECT_EQ(store().share_resolver(), first);
  store().set_share_resolver(second);
  EXPECT_EQ(store().share_resolver(), second);
  // Only the local pointer is left: replacing the resolver released the store's reference, and
  // nothing else kept one.
  EXPECT_EQ(first.use_count(), 1);
}

}  // namespace type_registry_test
}  // namespace
}  // namespace vesk
