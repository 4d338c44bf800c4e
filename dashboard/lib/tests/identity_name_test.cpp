// The one rule for identity names against a real vesk-core: "identity.create" and
// "identity.rename" take a name trimmed and of 1 to 255 bytes and refuse the others with a
// sentence, the document keeps the whole name and the core's record its first 47 bytes;
// a rename that another device made reaches this core through the reconciliation.
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/tests/mirror_fixture.h"

namespace vesk::dashboard {
namespace {
namespace identity_name_test {

using namespace testing;

const std::string kEmpty = std::string("400 ") + kNameEmptyText;
const std::string kTooLong = std::string("400 ") + kNameTooLongText;
// 127 two-byte letters and one more byte: 255 bytes; the core's record keeps 23 letters.
const std::string kLongest = [] {
  std::string s;
  for (int n = 0; n < 127; n++) s += "\xc3\xa9";
  return s + "x";
}();

struct NameCase {
  const char* what;
  std::string typed;
  std::string error;  // empty: taken
  std::string kept;   // the document's name
  std::string record; // the core's name
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"empty", "", kEmpty, "", ""},
      {"spaces", "  \t ", kEmpty, "", ""},
      {"no-break spaces", "\xc2\xa0\xc2\xa0", kEmpty, "", ""},
      {"blanks around", "  Ann Lee  ", "", "Ann Lee", "Ann Lee"},
      {"255 bytes", kLongest, "", kLongest, kLongest.substr(0, 46)},
      {"256 bytes", kLongest + "y", kTooLong, "", ""},
      {"HTML", "<b>Ann</b> & <i>co</i>", "", "<b>Ann</b> & <i>co</i>", "<b>Ann</b> & <i>co</i>"},
  };
  return cases;
}

class IdentityNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (!kStoreTakesEnvelopes<>) GTEST_SKIP() << "this store takes no signed envelopes";
    auto connected = sdk::testing::start_with_app(core, apps.path);
    ASSERT_TRUE(connected) << connected.error();
    link->app = std::move(*connected);
    parts.open(link);
    register_dashboard_types(*parts.services->store);
    sdk::rpc_server_register(*parts.page.server(), "identity.create",
                             handle_identity_create(parts.services, store_genesis_injector(parts.services->store)));
    sdk::rpc_server_register(*parts.page.server(), "identity.rename", handle_identity_rename(parts.services, parts.bus));
    sdk::rpc_server_register(*parts.page.server(), "identity.get", handle_identity_get(parts.rendered));
  }

  void TearDown() override { core.kill_now(); }

  // The names of the core's own identities, as its list gives them.
  std::vector<std::string> core_names() {
    auto list = call_kernel(*parts.services, "identity.list", arr({}));
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> names;
    if (list)
      for (const CborValue& e : *list->as_array()) names.push_back(*e.map_get("name")->as_text());
    return names;
  }

  std::string doc_name(const CborValue& uid) {
    Reply got = parts.page.call("identity.get", arr({uid}));
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got.data().map_get("name")->as_text() : "";
  }

  sdk::testing::TempDir apps, state;
  sdk::testing::CoreRunner core{state.path, state.path + "/core.sock"};
  std::shared_ptr<app_base::SharedApp> link = std::make_shared<app_base::SharedApp>();
  DashboardParts parts;
};

TEST_F(IdentityNames, CreationFollowsTheRule) {
  size_t created = 0;
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE(c.what);
    Reply r = parts.page.call("identity.create", arr({t(c.typed)}));
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(core_names().size(), created);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    created++;
    EXPECT_EQ(doc_name(*r.data().map_get("uid")), c.kept);
    ASSERT_EQ(core_names().size(), created);
    EXPECT_EQ(core_names().back(), c.record);
  }
}

TEST_F(IdentityNames, RenamesReachTheDocumentAndTheCore) {
  Reply made = parts.page.call("identity.create", arr({t("Start")}));
  ASSERT_TRUE(made.ok()) << made.error();
  const CborValue uid = *made.data().map_get("uid");
  std::string kept = "Start", record = "Start";
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE(c.what);
    Reply r = parts.page.call("identity.rename", arr({uid, t(c.typed)}));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.data(), t(c.kept));
      kept = c.kept;
      record = c.record;
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(doc_name(uid), kept);
    EXPECT_EQ(core_names(), std::vector<std::string>{record});
  }
  Reply unknown = parts.page.call("identity.rename", arr({b(fill(0x31)), t("Nobody")}));
  EXPECT_EQ(unknown.error().substr(0, 20), "500 identity.rename:");
}

// Another device renamed the identity: its document edit arrives, and the reconciliation
// gives this core the name once.
TEST_F(IdentityNames, ARenameFromAnotherDeviceReachesTheCore) {
  Reply made = parts.page.call("identity.create", arr({t("Ann")}));
  ASSERT_TRUE(made.ok()) << made.error();
  const Bytes uid = *made.data().map_get("uid")->as_bytes();
  Update update;
  map_builder_insert(update, "name", t("  Ann from the laptop  "));
  auto edited = run(parts.services->store->edit(Filter().by_hash(*Hash::from_bytes(uid)), std::move(update), uid));
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(core_names(), std::vector<std::string>{"Ann"});

  run(reconcile_core_state(parts.services, parts.rendered, parts.bus));
  EXPECT_EQ(core_names(), std::vector<std::string>{"Ann from the laptop"});

  // A name the rule refuses stays out of the core.
  Update empty;
  map_builder_insert(empty, "name", t(" "));
  ASSERT_TRUE(run(parts.services->store->edit(Filter().by_hash(*Hash::from_bytes(uid)), std::move(empty), uid)));
  run(reconcile_core_state(parts.services, parts.rendered, parts.bus));
  EXPECT_EQ(core_names(), std::vector<std::string>{"Ann from the laptop"});
}

}  // namespace identity_name_test
}  // namespace
}  // namespace vesk::dashboard
