// The dashboard's start without a core link, as the page sees it: the methods the setup
// leaves on the server, the "signals" stream the front end waits on, the status and
// constant methods, every core-calling method's "no kernel attached" answer, the six
// document types in the store, and the sync-progress fallback line.
#include <algorithm>

#include "app-base/app_secrets.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/tests/page.h"

namespace vesk::dashboard {
namespace {
namespace setup_test {

using namespace testing;

// Compared as a whole set with what the setup registered, so a method added to or dropped from the
// setup has to be changed here too, along with the count of 23 in the first test.
const std::vector<std::string> kOwnMethods = {
    "schema.temporal",   "signals",       "kernel.version", "introduction.requests", "identity.resolve",
    "identity.contact.list", "host.get",  "dht.status",     "dht.bootstrap",         "dht.announce",
    "dht.search",        "dht.mutable.list", "connection.disconnect", "identity.get", "identity.list",
    "vesk",              "identity.create", "request.list",   "request.accept",        "request.decline",
    "joinWindow.open",   "joinWindow.close", "identity.rename"};
// With a null core link none of these may be on the server; the first test looks each one up and
// expects it to be absent.
const std::vector<std::string> kDirectoryMethods = {"directory.status",    "directory.time",   "directory.find",
                                                    "directory.publish",   "directory.unpublish", "directory.remove",
                                                    "directory.friendRequest"};

// GoogleTest builds a new fixture for each test, so a flag set on the bus or a subscription opened
// in one test does not carry over to the next.
class WithoutCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The null pointer is the missing core link. Opening and setup are separate steps, which lets
    // other tests put a vault or a document type in place between them.
    parts.open(nullptr);
    ::testing::internal::CaptureStderr();
    // Setup runs inside the capture because the sync-progress line is written to stderr while it
    // runs; the text is kept for the test that reads it.
    parts.setup();
    setup_stderr = ::testing::internal::GetCapturedStderr();
  }
  bool has_method(const std::string& name) {
    // The map is read under the server's own lock, shared because this only looks. count() is used
    // since operator[] would insert a missing name and so write to the map under a shared lock.
    std::shared_lock lock(parts.page.server()->methods_lock);
    return parts.page.server()->methods.count(name) == 1;
  }

  DashboardParts parts;
  std::string setup_stderr;
};

TEST_F(WithoutCore, ServesItsOwnMethodsAndNoDirectoryMethod) {
  for (const std::string& name : kOwnMethods) EXPECT_TRUE(has_method(name)) << name;
  // The number is checked apart from the list: a method removed from both the setup and
  // kOwnMethods would still satisfy the set comparison, but not this.
  EXPECT_EQ(parts.setup_methods.size(), 23u);
  // The loop above finds a listed method that is missing; this equality also finds a registered
  // one that is not listed.
  EXPECT_EQ(parts.setup_methods, std::set<std::string>(kOwnMethods.begin(), kOwnMethods.end()));
  for (const std::string& name : kDirectoryMethods) EXPECT_FALSE(has_method(name)) << name;
  EXPECT_TRUE(has_method("core.status"));  // the shell's, left in place
  // An unregistered method answers 300, which tells it apart from a registered one that lacks the
  // core and answers 500.
  EXPECT_EQ(parts.page.call("directory.status", arr({})).error(), "300 No method found: directory.status");
}

TEST_F(WithoutCore, SignalsSendsOkThenHealthThenBusSignalsAndStaysOpen) {
  const uint64_t first = parts.page.send("signals", arr({}));
  ASSERT_TRUE(parts.page.channel().wait_for(2));
  // Health reads ready throughout, "vesk" included, although no core is linked here; the link is
  // reported by core.status instead.
  const CborValue health = map({{t("status"), t("ready")},
                                {t("message"), t("Ready")},
                                {t("db"), t("ready")},
                                {t("vesk"), t("ready")},
                                {t("store"), t("ready")},
                                {t("webserver"), t("ready")}});
  EXPECT_EQ(parts.page.items_of(first), (std::vector<CborValue>{arr({t("ok")}), arr({t("backend.health"), health})}));

  // A second subscription gets the same two items; the bus then reaches both.
  const uint64_t second = parts.page.send("signals", arr({}));
  // The waits count frames over the whole channel, not per request: 2 for the first subscription,
  // 2 more for the second makes 4, then one bus signal to each makes 6. Waiting for 4 before
  // emitting ensures that both subscriptions have had their opening items, so the signal comes
  // third in each.
  ASSERT_TRUE(parts.page.channel().wait_for(4));
  parts.bus->emit("identity", {t("x")});
  ASSERT_TRUE(parts.page.channel().wait_for(6));
  for (uint64_t id : {first, second}) {
    auto items = parts.page.items_of(id);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1], arr({t("backend.health"), health}));
    EXPECT_EQ(items[2], arr({t("identity"), t("x")}));
    // No ack and no fin means that neither request has been answered or ended, so both can still
    // receive signals.
    EXPECT_TRUE(parts.page.items_of(id, "ack").empty());
    EXPECT_TRUE(parts.page.items_of(id, "fin").empty());
  }
}

TEST_F(WithoutCore, CoreStatusReportsTheBusFlagAndLoginWord) {
  struct Case {
    bool connected;
    app_base::LoginState login;
    CborValue want;
  };
  // Login words are independent of the connected flag. Only the denied state adds a third key,
  // "reason"; the others must match a map of exactly two keys.
  const Case cases[] = {
      {false, app_base::LoginState::normal(), map({{t("connected"), CborValue::boolean(false)}, {t("login"), t("normal")}})},
      {true, app_base::LoginState::pending(), map({{t("connected"), CborValue::boolean(true)}, {t("login"), t("pending")}})},
      {true, app_base::LoginState::core_key_changed(),
       map({{t("connected"), CborValue::boolean(true)}, {t("login"), t("coreKeyChanged")}})},
      {true, app_base::LoginState::denied("not approved"),
       map({{t("connected"), CborValue::boolean(true)}, {t("login"), t("denied")}, {t("reason"), t("not approved")}})},
  };
  for (const Case& c : cases) {
    // The cases share one bus, so both halves of the state are set each time: the flag directly,
    // the login word through on_login_state.
    parts.bus->connected = c.connected;
    app_base::on_login_state(*parts.bus, c.login);
    // A bare text in place of an argument array is still answered, since this method does not look
    // at its arguments.
    Reply r = parts.page.call("core.status", t("ignored"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.data(), c.want);
  }
}

TEST_F(WithoutCore, ConstantMethods) {
  EXPECT_EQ(parts.page.call("kernel.version", arr({})).data(), t("rogue-build"));
  EXPECT_EQ(parts.page.call("introduction.requests", arr({})).data(), arr({}));
  EXPECT_EQ(parts.page.call("introduction.requests", t("any")).data(), arr({}));
}

TEST_F(WithoutCore, CoreCallingMethodsAnswerNoKernelAttached) {
  struct Case {
    const char* op;
    CborValue args;
    const char* want;
  };
  // With no core attached, a call that gets as far as the core answers 500, so each 400 shows that
  // its check ran earlier. The cases change one thing at a time: 256 letters is one over the limit
  // of 255, and the 31-byte uid comes with a valid name so that only the uid can be refused.
  const Case cases[] = {
      {"vesk", arr({t("host.get")}), "500 vesk host.get: no kernel attached"},
      {"vesk", arr({t("dht.search"), arr({})}), "500 vesk dht.search: no kernel attached"},
      {"dht.status", arr({}), "500 dht.status: no kernel attached"},
      {"connection.disconnect", i(3), "500 connection.disconnect: no kernel attached"},
      {"identity.create", arr({t("Ann")}), "500 identity.create: no kernel attached"},
      // Argument errors come first and make no core call.
      {"vesk", arr({i(5)}), "400 arg 0 (op) must be a string"},
      {"vesk", arr({}), "400 missing arg 0 (op)"},
      {"vesk", map({{t("op"), t("host.get")}}), "400 args must be an array"},
      {"identity.create", arr({}), "400 missing arg 0 (name)"},
      {"identity.create", arr({i(42)}), "400 arg 0 (name) must be a string"},
      {"identity.create", map({{t("name"), t("x")}}), "400 args must be an array"},
      // The rule for names holds before the core is asked.
      {"identity.create", arr({t(" \t ")}), "400 Type a name: it cannot be empty or only spaces."},
      {"identity.create", arr({t(std::string(256, 'n'))}),
       "400 That name is too long: a name has at most 255 bytes (fewer letters when they carry accents or come "
       "from other scripts)."},
      {"identity.rename", arr({b(Bytes(32, 1))}), "400 missing arg 1 (name)"},
      {"identity.rename", arr({b(Bytes(32, 1)), t("")}), "400 Type a name: it cannot be empty or only spaces."},
      {"identity.rename", arr({b(Bytes(31, 1)), t("Ann")}), "400 arg 0 (uid) must be 32 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts.page.call(c.op, c.args).error(), c.want) << c.op;
}

TEST_F(WithoutCore, WritesTheSyncProgressFallbackLine) {
  // Searched for within the output rather than compared with all of it, so other lines from the
  // setup do not matter. The fixture puts no vault into the services, which is what leads to this
  // line.
  EXPECT_NE(setup_stderr.find("[sync] no persistent sync progress (services have no app secrets); using in-memory "
                              "cursors\n"),
            std::string::npos)
      << setup_stderr;
}

// Does not use the fixture, whose SetUp would already have run the setup before a vault could be
// supplied.
TEST(SyncProgress, WithAppSecretsItIsOpenedInTheCoreDirectory) {
#if !__has_include("app-base/sync_progress/sync_progress.h")
  GTEST_SKIP() << "this build has no persistent sync progress";
#else
  ::setenv("VESK_KEYSTORE", "off", 1);
  DashboardParts parts;
  parts.open(nullptr);
  auto vault = app_base::init_app_secrets(parts.dir.path + "/secrets", "Dashboard");
  ASSERT_TRUE(vault) << vault.error();
  // Must come before setup(), which picks persistent or in-memory cursors by whether the services
  // hold secrets at that moment.
  parts.services->secrets = *vault;
  ::testing::internal::CaptureStderr();
  parts.setup();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("no persistent sync progress"), std::string::npos) << err;
  // The missing fallback line alone would also pass if its wording changed; the database file
  // shows that persistent progress was really opened.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(parts.services->dir) / "sync_progress.db"));
#endif
}

// ---------------------------------------------------------------------------
// The document types.

TEST_F(WithoutCore, RegistersTheSixDocumentTypes) {
  std::vector<std::string> names = parts.services->store->schema_names();
  for (const char* name : {"identity", "contact", "introduction", "introduction-request", "pullRoots", "request"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // The identity's "signers" is its one temporal field: its entries are told apart by signerId and
  // belong to the table identity_signers.
  auto temporal = parts.services->store->temporal_fields("identity");
  ASSERT_EQ(temporal.size(), 1u);
  EXPECT_EQ(temporal[0].field, "signers");
  EXPECT_EQ(temporal[0].table, "identity_signers");
  EXPECT_EQ(temporal[0].key, "signerId");
}

TEST_F(WithoutCore, DocumentTypesCheckOnlyTheIdentitySigners) {
  struct Case {
    const char* type;
    CborValue doc;
    bool passes;
  };
  // An identity may lack signers, but if present they must be an array: a map or a text is
  // refused. The same key holding text passes in a request, so the check belongs to the identity
  // type and not to the field name.
  const Case cases[] = {
      {"identity", map({{t("name"), t("A")}}), true},
      {"identity", map({{t("signers"), arr({map({{t("signerId"), b({1})}})})}}), true},
      {"identity", map({{t("signers"), map({})}}), false},
      {"identity", map({{t("signers"), t("x")}}), false},
      {"contact", map({{t("anything"), i(1)}}), true},
      {"request", map({{t("signers"), t("free here")}}), true},
      {"pullRoots", map({}), true},
      {"introduction", map({{t("a"), arr({})}}), true},
      {"introduction-request", map({{t("b"), CborValue::null()}}), true},
  };
  for (const Case& c : cases) {
    auto doc = Document::from_value(c.doc);
    ASSERT_TRUE(doc);
    EXPECT_EQ(parts.services->store->validate_schema(c.type, *doc).has_value(), c.passes) << c.type << " "
                                                                                         << cbor_diagnostic(c.doc);
  }
}

TEST(DocumentTypes, ARegistrationTheStoreRefusesIsSkipped) {
  DashboardParts parts;
  parts.open(nullptr);
  // A type of the same name already there: the setup keeps it and registers the rest.
  TypeDef contact;
  // This contact requires a "uid" text, which the setup's own contact does not: the test above
  // passes one holding only "anything". An empty document can therefore tell which of the two
  // definitions is in force.
  contact.name = "contact";
  FieldDef required;
  required.kind = FieldKind::String;
  required.required = true;
  contact.fields.emplace("uid", required);
  ASSERT_TRUE(parts.services->store->register_type(contact));
  ::testing::internal::CaptureStderr();
  parts.setup();
  (void)::testing::internal::GetCapturedStderr();
  auto empty = Document::from_value(map({}));
  // Refused for the missing uid, so the earlier definition survived the setup. The next two checks
  // show that the refusal did not keep request and identity from being registered.
  EXPECT_FALSE(parts.services->store->validate_schema("contact", *empty));
  EXPECT_TRUE(parts.services->store->validate_schema("request", *empty));
  EXPECT_EQ(parts.services->store->temporal_fields("identity").size(), 1u);
}

}  // namespace setup_test
}  // namespace
}  // namespace vesk::dashboard
