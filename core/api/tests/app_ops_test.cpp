// The app-management operations as apps reach them: a real vesk-core on its
// Unix-domain socket and hand-written apps. Who may call what, the argument errors,
// grants, contact settings, pins, the admin flag, removal, the peers an app sees, the
// admin-request channel, and that every change is in vesk_apps.db after a restart.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/rpc/tests/c2c_peer.h"

namespace {
namespace app_ops_test {

using namespace c2c;
using raw_app::App;

const TestIdentity& alice() {
  static TestIdentity id("alice", 0xA1);
  return id;
}
const TestIdentity& bob() {
  static TestIdentity id("bob", 0xB2);
  return id;
}
const TestIdentity& carol() {
  static TestIdentity id("carol", 0xC3);
  return id;
}

Bytes uid_of(const TestIdentity& id) { return id_bytes(id.uid); }
CborValue b(const Bytes& v) { return CborValue::bytes(v); }
CborValue boolean(bool v) { return CborValue::boolean(v); }
CborValue integer(int64_t v) { return CborValue::integer(v); }

// "<code> <msg>" of an err reply, "" for anything else.
std::string err_of(const std::optional<CborValue>& reply) {
  if (!reply || !reply->map_get("err")) return "";
  const CborValue* code = at_path(*reply, {"data", "code"});
  return std::to_string(code && code->as_i64() ? *code->as_i64() : 0) + " " + text_of(at_path(*reply, {"data", "msg"}));
}

// The data of an ack (null when it carried none), or none.
std::optional<CborValue> ack(const std::optional<CborValue>& reply) {
  if (!reply || !reply->map_get("ack")) return std::nullopt;
  const CborValue* data = reply->map_get("data");
  return data ? *data : CborValue::null();
}

const CborValue::Array& items(const std::optional<CborValue>& v) {
  static const CborValue::Array none;
  return v && v->as_array() ? *v->as_array() : none;
}

// A vesk-core in its own directory that can be stopped and started again over the same
// files; with -Q every app is approved at once, an admin app when it asks.
struct CoreDir {
  std::string dir = make_temp_dir();
  std::unique_ptr<CoreProcess> process;
  bool approve_all = true;

  void start() {
    process = std::make_unique<CoreProcess>();
    std::vector<std::string> args = {vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"};
    if (approve_all) args.push_back("-Q");
    process->start(args, dir, kEnv);
    ASSERT_TRUE(process->wait_for_output("App transport: unix:s")) << process->out << process->err;
  }
  void restart() {
    process->kill_now();
    start();
  }
  std::unique_ptr<App> app(const std::string& name, uint8_t seed) {
    return std::make_unique<App>(connect_app(dir + "/s"), name, seed);
  }
  std::unique_ptr<App> connected(const std::string& name, uint8_t seed, bool admin,
                                 std::vector<std::string> protocols = {"chat"}) {
    auto a = app(name, seed);
    EXPECT_TRUE(a->connect(protocols, admin)) << name << "\n" << process->out;
    return a;
  }
  ~CoreDir() {
    process.reset();
    std::filesystem::remove_all(dir);
  }
};

// An open "signals" subscription of an app.
struct Signals {
  App& app;
  int id;
  explicit Signals(App& a) : app(a), id(a.request("signals")) {
    auto ok = a.reply(id);
    EXPECT_TRUE(ok && ok->map_get("sig")) << "no [\"ok\"]";
  }
  // Every signal the core sent before answering a call made now, as [name, ...] arrays.
  std::vector<CborValue> until_barrier() {
    EXPECT_TRUE(ack(app.call("version")));
    std::vector<CborValue> out;
    while (auto r = app.reply(id, 0))
      if (const CborValue* data = r->map_get("data")) out.push_back(*data);
    return out;
  }
  std::vector<CborValue> named(const std::string& name) {
    std::vector<CborValue> out;
    for (const CborValue& s : until_barrier())
      if (s.as_array() && text_of(&(*s.as_array())[0]) == name) out.push_back(s);
    return out;
  }
};

// A core for alice (bob is her contact; carol is a stranger), with an admin app and a
// plain app "chat".
struct AppOps : ::testing::Test {
  CoreDir core;
  std::unique_ptr<App> admin, plain;
  Bytes alice_uid = uid_of(alice()), bob_uid = uid_of(bob()), carol_uid = uid_of(carol());

  void SetUp() override {
    write_identity_db(core.dir, {{&alice(), true, {&bob()}, {}}, {&bob(), false, {}, {}}, {&carol(), false, {}, {}}});
    ASSERT_NO_FATAL_FAILURE(core.start());
    admin = core.connected("admin", 0x01, true);
    plain = core.connected("plain", 0x02, false);
  }
  std::optional<CborValue> as_admin(const std::string& op, std::initializer_list<CborValue> args = {}) {
    return admin->call(op, CborValue::array(CborValue::Array(args)));
  }
  bool grant(const Bytes& vsid, const Bytes& uid) {
    return ack(as_admin("app.grantIdentity", {b(vsid), b(uid)})) == boolean(true);
  }
  // The app.list entry of vsid, or none.
  std::optional<CborValue> listed(const Bytes& vsid) {
    const auto list = ack(as_admin("app.list"));
    for (const CborValue& app : items(list))
      if (bytes_of(app.map_get("vsid")) == vsid) return app;
    return std::nullopt;
  }
  std::optional<CborValue> pin(App& a, const Bytes& luid, const Bytes& ruid, const Bytes& rhid, const char* policy,
                               std::optional<int64_t> priority = std::nullopt) {
    CborValue::Array args = {b(luid), b(ruid), b(rhid), text(policy)};
    if (priority) args.push_back(integer(*priority));
    return a.call("peer.pin", CborValue::array(std::move(args)));
  }
};

// ---- who may call what, and the argument errors ------------------------------------------------

TEST_F(AppOps, OnlyAdminAppsManageApps) {
  const CborValue vsid = b(plain->app_id()), uid = b(alice_uid);
  const std::vector<std::pair<const char*, CborValue>> admin_only = {
      {"app.list", array({})},
      {"app.remove", array({vsid})},
      {"app.grantIdentity", array({vsid, uid})},
      {"app.revokeIdentity", array({vsid, uid})},
      {"app.setAdmin", array({vsid, boolean(true)})},
      {"app.peers", array({vsid})},
      {"app.setContacts", array({vsid, uid, map({{"mode", text("all")}})})},
      {"app.getContacts", array({vsid, uid})},
      {"admin.response", array({integer(1), boolean(true)})},
      {"admin.requests", array({})},
  };
  for (const auto& [op, args] : admin_only)
    EXPECT_EQ(err_of(plain->call(op, args)), "403 Admin permission required") << op;
  // Nothing of it happened.
  EXPECT_EQ(*listed(plain->app_id())->map_get("admin"), boolean(false));
  EXPECT_EQ(*listed(plain->app_id())->map_get("identities"), CborValue::array());

  // Every app may ask for its own rights and pins, and ask the admin apps.
  EXPECT_EQ(ack(plain->call("permissions")),
            map({{"admin", boolean(false)}, {"identities", CborValue::array()}}));
  EXPECT_EQ(ack(plain->call("peer.pins")), CborValue::array());
  EXPECT_TRUE(ack(plain->call("admin.request", array({text("identity")}))));
}

TEST_F(AppOps, BadArgumentsAreRefused) {
  const CborValue vsid = b(plain->app_id()), uid = b(alice_uid), short_id = b(Bytes(31, 1));
  struct Case {
    const char* op;
    CborValue args;
    const char* error;
  };
  const Case cases[] = {
      {"app.remove", array({}), "400 Argument 0 must be vsid Buffer(32)"},
      {"app.remove", array({short_id}), "400 Argument 0 must be vsid Buffer(32)"},
      {"app.remove", array({b(admin->app_id())}), "400 Cannot remove yourself"},
      {"app.remove", array({b(Bytes(32, 0x77))}), "404 App not found"},
      {"app.grantIdentity", array({text("x"), uid}), "400 Argument 0 must be vsid Buffer(32)"},
      {"app.grantIdentity", array({vsid, short_id}), "400 Argument 1 must be uid Buffer(32)"},
      {"app.revokeIdentity", array({vsid}), "400 Argument 1 must be uid Buffer(32)"},
      {"app.setAdmin", array({short_id, boolean(true)}), "400 Argument 0 must be vsid Buffer(32)"},
      {"app.setAdmin", array({vsid, integer(1)}), "400 Argument 1 must be boolean"},
      {"app.setAdmin", array({b(admin->app_id()), boolean(false)}), "400 Cannot remove admin from the last admin app"},
      {"app.peers", array({integer(5)}), "400 Argument 0 must be vsid Buffer(32)"},
      {"app.setContacts", array({vsid, uid}), "400 Argument 2 must be settings object"},
      {"app.setContacts", array({vsid, uid, array({})}), "400 Argument 2 must be settings object"},
      {"app.setContacts", array({vsid, uid, map({})}), "400 settings.mode must be string"},
      {"app.setContacts", array({vsid, uid, map({{"mode", integer(1)}})}), "400 settings.mode must be string"},
      {"app.setContacts", array({vsid, uid, map({{"mode", text("all")}})}), "400 Identity not granted to app"},
      {"app.setContacts", array({b(Bytes(32, 0x77)), uid, map({{"mode", text("all")}})}), "404 App not found"},
      {"app.getContacts", array({vsid}), "400 Argument 1 must be uid Buffer(32)"},
      {"app.getContacts", array({vsid, uid}), "400 Identity not granted to app"},
      {"app.getContacts", array({b(Bytes(32, 0x77)), uid}), "404 App not found"},
      {"admin.request", array({}), "400 Argument 0 (type) must be string"},
      {"admin.request", array({integer(3)}), "400 Argument 0 (type) must be string"},
      {"admin.request", array({text("")}), "400 Invalid type length"},
      {"admin.request", array({text(std::string(32, 't'))}), "400 Invalid type length"},
      {"admin.request", array({text("identity"), map({{"blob", b(Bytes(600, 1))}})}),
       "400 Argument 1 (access) too large"},
      {"admin.response", array({text("1"), boolean(true)}), "400 Argument 0 (id) must be int"},
      {"admin.response", array({integer(1)}), "400 Argument 1 (success) must be bool"},
      {"admin.response", array({integer(99), boolean(true)}), "404 Request not found"},
      {"peer.pin", array({}), "400 Argument 0 must be luid Buffer(32)"},
      {"peer.pin", array({short_id}), "400 luid must be 32 bytes"},
      {"peer.pin", array({uid, text("bob")}), "400 Argument 1 must be ruid Buffer(32)"},
      {"peer.pin", array({uid, b(Bytes(33, 1))}), "400 ruid must be 32 bytes"},
      {"peer.pin", array({uid, b(carol_uid)}), "400 ruid must be a contact of luid or same identity"},
      {"peer.pin", array({uid, b(bob_uid)}), "400 Argument 2 must be rhid Buffer(32)"},
      {"peer.pin", array({uid, b(bob_uid), short_id}), "400 rhid must be 32 bytes"},
      {"peer.pin", array({uid, b(bob_uid), b(Bytes(32, 9))}), "400 Argument 3 must be policy string"},
      {"peer.pin", array({uid, b(bob_uid), b(Bytes(32, 9)), text("sometimes")}),
       "400 Policy must be 'always' or 'eager'"},
      {"peer.pin", array({uid, b(bob_uid), b(Bytes(32, 9)), text("eagerly")}), "400 Policy must be 'always' or 'eager'"},
      {"peer.pin", array({uid, b(bob_uid), b(Bytes(32, 9)), text("always!!")}), "400 Policy must be 'always' or 'eager'"},
      {"peer.pin", array({uid, b(bob_uid), b(Bytes(32, 9)), text("eag\xe2r")}), "400 Policy must be 'always' or 'eager'"},
      {"peer.unpin", array({uid, b(bob_uid), text("h")}), "400 Argument 2 must be rhid Buffer(32)"},
      {"peer.unpin", array({uid, b(bob_uid), b(Bytes(32, 9))}), "404 Pin not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(err_of(admin->call(c.op, c.args)), c.error) << c.op;

  // An app acts only for the identities it was granted, whatever else it names.
  EXPECT_EQ(err_of(plain->call("peer.pin", array({uid, b(carol_uid)}))), "403 Identity not granted");
  EXPECT_EQ(err_of(plain->call("peer.unpin", array({uid, b(bob_uid), b(Bytes(32, 9))}))), "403 Identity not granted");
  // Refused requests recorded nothing.
  EXPECT_EQ(ack(as_admin("admin.requests")), CborValue::array());
}

// ---- grants ----------------------------------------------------------------------------------

TEST_F(AppOps, AGrantReachesTheAppAndShowsInItsRights) {
  Signals app_signals(*plain), admin_signals(*admin);
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  EXPECT_EQ(app_signals.named("identity").size(), 1u);
  EXPECT_GE(admin_signals.named("app").size(), 1u);
  EXPECT_EQ(ack(plain->call("permissions")),
            map({{"admin", boolean(false)}, {"identities", array({b(alice_uid)})}}));
  // Granting again changes nothing; an unknown app is not granted anything.
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  EXPECT_EQ(*ack(plain->call("permissions"))->map_get("identities"), array({b(alice_uid)}));
  EXPECT_FALSE(grant(Bytes(32, 0x77), alice_uid));
  // Eight identities at most.
  for (uint8_t i = 1; i < 8; i++) ASSERT_TRUE(grant(plain->app_id(), Bytes(32, i)));
  EXPECT_FALSE(grant(plain->app_id(), Bytes(32, 9)));
  EXPECT_EQ(listed(plain->app_id())->map_get("identities")->as_array()->size(), 8u);

  // The admin app's own rights come from its record.
  EXPECT_EQ(ack(admin->call("permissions")), map({{"admin", boolean(true)}, {"identities", CborValue::array()}}));
}

TEST_F(AppOps, ARevokeTakesTheIdentityWithItsSettingAndPins) {
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  ASSERT_TRUE(grant(plain->app_id(), Bytes(32, 5)));
  ASSERT_EQ(ack(as_admin("app.setContacts", {b(plain->app_id()), b(alice_uid), map({{"mode", text("all")}})})),
            boolean(true));
  ASSERT_EQ(ack(pin(*plain, alice_uid, bob_uid, Bytes(32, 9), "always")), boolean(true));
  Signals app_signals(*plain);

  EXPECT_EQ(ack(as_admin("app.revokeIdentity", {b(plain->app_id()), b(alice_uid)})), boolean(true));
  EXPECT_EQ(app_signals.named("identity").size(), 1u);
  EXPECT_EQ(ack(plain->call("permissions")),
            map({{"admin", boolean(false)}, {"identities", array({b(Bytes(32, 5))})}}));
  EXPECT_EQ(ack(plain->call("peer.pins")), CborValue::array());
  EXPECT_EQ(err_of(plain->call("peer.pin", array({b(alice_uid), b(bob_uid)}))), "403 Identity not granted");
  // Granted again, the identity starts without the old setting.
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  EXPECT_EQ(ack(as_admin("app.getContacts", {b(plain->app_id()), b(alice_uid)})),
            map({{"mode", text("none")}, {"contacts", CborValue::array()}}));
  // Revoking what is not granted answers false.
  EXPECT_EQ(ack(as_admin("app.revokeIdentity", {b(plain->app_id()), b(carol_uid)})), boolean(false));
}

// ---- the list, the admin flag and removal -------------------------------------------------------

TEST_F(AppOps, TheListShowsEveryRecordAndWhoIsOnline) {
  auto quiet = core.connected("quiet", 0x03, false, {});
  const Bytes quiet_id = quiet->app_id();
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));

  auto entry = listed(plain->app_id());
  ASSERT_TRUE(entry);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *entry->as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"vsid", "name", "admin", "denied", "online", "protocol", "identities"}));
  EXPECT_EQ(text_of(entry->map_get("name")), "plain");
  EXPECT_EQ(*entry->map_get("online"), boolean(true));
  EXPECT_EQ(text_of(entry->map_get("protocol")), "chat");
  EXPECT_EQ(*entry->map_get("identities"), array({b(alice_uid)}));
  // Without a protocol there is no "protocol"; gone, an app is still listed, offline.
  EXPECT_EQ(listed(quiet_id)->map_get("protocol"), nullptr);
  quiet->close_now();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (*listed(quiet_id)->map_get("online") != boolean(false) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(*listed(quiet_id)->map_get("online"), boolean(false));
  EXPECT_EQ(listed(quiet_id)->map_get("protocol"), nullptr);
  EXPECT_EQ(items(ack(as_admin("app.list"))).size(), 3u);
}

TEST_F(AppOps, TheLastAdminKeepsItsFlagAndAWithdrawnFlagEndsAtOnce) {
  auto second = core.connected("second", 0x03, true);
  EXPECT_EQ(ack(as_admin("app.setAdmin", {b(second->app_id()), boolean(false)})), boolean(true));
  // The demoted app, still connected, is an admin no more.
  EXPECT_EQ(err_of(second->call("app.list")), "403 Admin permission required");
  EXPECT_EQ(*listed(second->app_id())->map_get("admin"), boolean(false));
  EXPECT_EQ(err_of(as_admin("app.setAdmin", {b(admin->app_id()), boolean(false)})),
            "400 Cannot remove admin from the last admin app");
  // Promoted, the flag is in the record and counts for the last-admin rule.
  EXPECT_EQ(ack(as_admin("app.setAdmin", {b(plain->app_id()), boolean(true)})), boolean(true));
  EXPECT_EQ(*listed(plain->app_id())->map_get("admin"), boolean(true));
  EXPECT_EQ(ack(as_admin("app.setAdmin", {b(Bytes(32, 0x77)), boolean(true)})), boolean(false));
  // An admin app may give up its own flag while another admin app is recorded.
  EXPECT_EQ(ack(as_admin("app.setAdmin", {b(admin->app_id()), boolean(false)})), boolean(true));
  EXPECT_EQ(err_of(as_admin("app.list")), "403 Admin permission required");
}

TEST_F(AppOps, RemoveUnregistersTheAppAndDeletesItsRecord) {
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  ASSERT_EQ(ack(pin(*plain, alice_uid, alice_uid, Bytes(32, 9), "eager")), boolean(true));
  Signals admin_signals(*admin);
  EXPECT_EQ(ack(as_admin("app.remove", {b(plain->app_id())})), boolean(true));
  EXPECT_GE(admin_signals.named("app").size(), 1u);
  EXPECT_FALSE(listed(plain->app_id()));
  EXPECT_EQ(err_of(as_admin("app.remove", {b(plain->app_id())})), "404 App not found");
  // Coming back, it is a new app with nothing granted.
  plain.reset();
  auto back = core.connected("plain", 0x02, false);
  EXPECT_EQ(ack(back->call("permissions")), map({{"admin", boolean(false)}, {"identities", CborValue::array()}}));
  EXPECT_EQ(ack(back->call("peer.pins")), CborValue::array());
}

// ---- contact settings -----------------------------------------------------------------------

TEST_F(AppOps, ContactSettingsAreStoredAsGivenAndTellTheApp) {
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  const CborValue vsid = b(plain->app_id()), uid = b(alice_uid);
  auto get = [&] { return ack(as_admin("app.getContacts", {vsid, uid})); };
  auto set = [&](const CborValue& settings) { return ack(as_admin("app.setContacts", {vsid, uid, settings})); };
  EXPECT_EQ(get(), map({{"mode", text("none")}, {"contacts", CborValue::array()}}));

  Signals app_signals(*plain);
  // Elements that are not 32-byte ids are skipped; at most 32 are kept.
  CborValue::Array contacts = {b(bob_uid), text("x"), b(Bytes(31, 1))};
  for (uint8_t i = 0; i < 40; i++) contacts.push_back(b(Bytes(32, static_cast<uint8_t>(0x40 + i))));
  EXPECT_EQ(set(map({{"mode", text("allow")}, {"contacts", CborValue::array(contacts)}})), boolean(true));
  EXPECT_EQ(app_signals.named("identity").size(), 1u);
  auto stored = get();
  ASSERT_TRUE(stored);
  EXPECT_EQ(text_of(stored->map_get("mode")), "allow");
  const CborValue::Array& kept = *stored->map_get("contacts")->as_array();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept[0], b(bob_uid));
  EXPECT_EQ(kept[31], b(Bytes(32, 0x40 + 30)));

  struct Case {
    const char* mode;
    const char* stored;
  };
  for (const Case& c : {Case{"all", "all"}, Case{"deny", "deny"}, Case{"sometimes", "none"},
                        Case{"a mode text far longer than any mode name", "none"}}) {
    EXPECT_EQ(set(map({{"mode", text(c.mode)}, {"contacts", array({b(bob_uid)})}})), boolean(true)) << c.mode;
    EXPECT_EQ(text_of(get()->map_get("mode")), c.stored) << c.mode;
  }
  // "none" without contacts removes the setting.
  EXPECT_EQ(set(map({{"mode", text("none")}})), boolean(true));
  EXPECT_EQ(get(), map({{"mode", text("none")}, {"contacts", CborValue::array()}}));

  // The settings of an app that is not connected can be read as well as changed.
  plain->close_now();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (*listed(plain->app_id())->map_get("online") != boolean(false) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(set(map({{"mode", text("deny")}, {"contacts", array({b(carol_uid)})}})), boolean(true));
  EXPECT_EQ(get(), map({{"mode", text("deny")}, {"contacts", array({b(carol_uid)})}}));
}

// ---- pins ------------------------------------------------------------------------------------

TEST_F(AppOps, PinsKeepOnePerPeerWithTheNewestPolicyAndAClampedPriority) {
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  const Bytes host(32, 0x33);
  EXPECT_EQ(ack(pin(*plain, alice_uid, alice_uid, host, "always")), boolean(true));
  EXPECT_EQ(ack(pin(*plain, alice_uid, bob_uid, host, "eager", 7)), boolean(true));
  auto pins = ack(plain->call("peer.pins"));
  ASSERT_EQ(items(pins).size(), 2u);
  // Newest first, with every field.
  EXPECT_EQ(items(pins)[0], map({{"luid", b(alice_uid)}, {"ruid", b(bob_uid)}, {"rhid", b(host)},
                                 {"policy", text("eager")}, {"priority", integer(7)}}));
  EXPECT_EQ(text_of(items(pins)[1].map_get("policy")), "always");
  EXPECT_EQ(*items(pins)[1].map_get("priority"), integer(0));

  struct Case {
    int64_t given;
    int64_t stored;
  };
  for (const Case& c : {Case{-5, 0}, Case{300, 255}, Case{int64_t(1) << 40, 255}, Case{42, 42}}) {
    EXPECT_EQ(ack(pin(*plain, alice_uid, bob_uid, host, "always", c.given)), boolean(true));
    pins = ack(plain->call("peer.pins"));
    ASSERT_EQ(items(pins).size(), 2u) << c.given;
    EXPECT_EQ(*items(pins)[0].map_get("priority"), integer(c.stored)) << c.given;
    EXPECT_EQ(text_of(items(pins)[0].map_get("policy")), "always");
  }
  // Pins are the app's own: another app sees none of them.
  EXPECT_EQ(ack(admin->call("peer.pins")), CborValue::array());

  // Thirty-two at most.
  for (uint8_t i = 0; i < 30; i++) ASSERT_EQ(ack(pin(*plain, alice_uid, bob_uid, Bytes(32, i), "eager")), boolean(true));
  EXPECT_EQ(err_of(pin(*plain, alice_uid, bob_uid, Bytes(32, 0x99), "eager")), "500 Failed to add pin");
  EXPECT_TRUE(core.process->wait_for_output("App has reached max pins limit (32)"));

  EXPECT_EQ(ack(plain->call("peer.unpin", array({b(alice_uid), b(bob_uid), b(host)}))), boolean(true));
  EXPECT_EQ(err_of(plain->call("peer.unpin", array({b(alice_uid), b(bob_uid), b(host)}))), "404 Pin not found");
  EXPECT_EQ(items(ack(plain->call("peer.pins"))).size(), 31u);
}

// An admin app pins for any identity.
TEST_F(AppOps, AnAdminAppPinsWithoutAGrant) {
  EXPECT_EQ(ack(pin(*admin, alice_uid, bob_uid, Bytes(32, 1), "always", 3)), boolean(true));
  EXPECT_EQ(items(ack(admin->call("peer.pins"))).size(), 1u);
}

// ---- admin requests ----------------------------------------------------------------------------

TEST_F(AppOps, AnAdminRequestReachesTheAdminsAndItsAnswerReachesTheAsker) {
  auto second_admin = core.connected("second", 0x03, true);
  Signals admin_signals(*admin), second_signals(*second_admin), asker_signals(*plain);
  const CborValue access = map({{"uid", b(alice_uid)}, {"why", text("chat with bob")}});

  auto asked = ack(plain->call("admin.request", array({text("identity"), access})));
  ASSERT_TRUE(asked);
  const CborValue id = *asked->map_get("id");
  EXPECT_EQ(id, integer(1));
  const CborValue expected = map({{"id", id},
                                  {"appId", b(plain->app_id())},
                                  {"requestType", text("identity")},
                                  {"appName", text("plain")},
                                  {"access", access}});
  for (Signals* s : {&admin_signals, &second_signals}) {
    auto got = s->named("admin.request");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], array({text("admin.request"), expected}));
  }
  EXPECT_TRUE(asker_signals.named("admin.request").empty());

  // A text as second argument is no access map; an admin app hears its own request.
  auto own = ack(admin->call("admin.request", array({text("manage"), text("a reason")})));
  ASSERT_TRUE(own);
  EXPECT_EQ(*own->map_get("id"), integer(2));
  auto heard = admin_signals.named("admin.request");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ((*heard[0].as_array())[1].map_get("access"), nullptr);

  auto pending = ack(as_admin("admin.requests"));
  ASSERT_EQ(items(pending).size(), 2u);
  EXPECT_EQ(items(pending)[0], expected);

  // Whatever another app would fail to decode is refused before it is passed on.
  const std::string not_utf8 = "\xff\xfe";
  EXPECT_EQ(err_of(plain->call("admin.request", array({text(not_utf8)}))), "400 Argument 0 (type) must be string");
  EXPECT_EQ(err_of(plain->call("admin.request", array({text("identity"), map({{"why", text(not_utf8)}})}))),
            "400 Argument 0 (type) must be string");
  EXPECT_EQ(err_of(as_admin("admin.response", {id, boolean(true), text(not_utf8)})), "400 Argument 0 (id) must be int");
  EXPECT_EQ(items(ack(as_admin("admin.requests"))).size(), 2u);

  // A message longer than 255 bytes is cut on a character boundary.
  std::string message(254, 'm');
  message += "\xc3\xa9";  // two bytes across the limit
  EXPECT_EQ(ack(as_admin("admin.response", {id, boolean(true), text(message)})), boolean(true));
  EXPECT_EQ(err_of(as_admin("admin.response", {id, boolean(false)})), "404 Request not found");
  auto answers = asker_signals.named("admin.response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], array({text("admin.response"), map({{"id", id},
                                                            {"requestType", text("identity")},
                                                            {"success", boolean(true)},
                                                            {"message", text(std::string(254, 'm'))}})}));
  // An empty message is left out.
  EXPECT_EQ(ack(as_admin("admin.response", {integer(2), boolean(false), text("")})), boolean(true));
  auto own_answer = admin_signals.named("admin.response");
  ASSERT_EQ(own_answer.size(), 1u);
  EXPECT_EQ((*own_answer[0].as_array())[1].map_get("message"), nullptr);
  EXPECT_EQ(ack(as_admin("admin.requests")), CborValue::array());
}

// ---- the peers an app sees ------------------------------------------------------------------------

TEST_F(AppOps, PeersAreTheConnectionsThatOfferTheAppsProtocol) {
  auto other = core.connected("other", 0x03, false, {"files"});
  auto quiet = core.connected("quiet", 0x04, false, {});
  RpcPeer peer;
  ASSERT_TRUE(peer.join(static_cast<uint16_t>(std::stoi(core.process->out.substr(core.process->out.find("Node port ") + 10))),
                        bob(), alice()));
  auto req = peer.next("req");
  ASSERT_TRUE(req);
  for (const char* protocol : {"video", "chat"})
    ASSERT_TRUE(peer.reply(map({{"data", map({{"rsid", b(Bytes(32, 0x5E))},
                                              {"protocol", text(protocol)},
                                              {"online", boolean(true)}})},
                                {"sig", *req->map_get("id")}})));
  peer.barrier();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<CborValue> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = ack(as_admin("app.peers", {b(plain->app_id())}));
    if (items(seen).size() == 1) break;
  }
  ASSERT_EQ(items(seen).size(), 1u) << core.process->out;
  const CborValue& entry = items(seen)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : *entry.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"ruid", "rhid", "bytesIn", "bytesOut", "transport"}));
  EXPECT_EQ(bytes_of(entry.map_get("ruid")), bob_uid);
  EXPECT_EQ(bytes_of(entry.map_get("rhid"))->size(), 32u);
  EXPECT_GT(*entry.map_get("bytesIn")->as_i64(), 0);
  EXPECT_GT(*entry.map_get("bytesOut")->as_i64(), 0);
  EXPECT_EQ(text_of(entry.map_get("transport")), "tcp");
  // Nothing for another protocol, for an app without one, or for an app not connected.
  EXPECT_EQ(ack(as_admin("app.peers", {b(other->app_id())})), CborValue::array());
  EXPECT_EQ(ack(as_admin("app.peers", {b(quiet->app_id())})), CborValue::array());
  EXPECT_EQ(ack(as_admin("app.peers", {b(Bytes(32, 0x77))})), CborValue::array());

  // Bob's core, subscribed to this host's services, hears only of those that may see him.
  ASSERT_TRUE(peer.request(map({{"op", text("peers")}, {"id", integer(7)}})));
  auto announced = peer.reply_to(7);
  ASSERT_TRUE(announced);
  EXPECT_EQ(bytes_of(at_path(*announced, {"data", "rsid"})), admin->app_id());

  // Granted alice and allowed her contacts, the app hears of bob's service at once, and
  // bob's core of the app.
  ASSERT_TRUE(grant(plain->app_id(), alice_uid));
  auto from_bob = [&](const std::vector<CborValue>& frames) {
    std::vector<CborValue> out;
    for (const CborValue& f : frames)
      if (text_of(f.map_get("type")) == "peer" && bytes_of(at_path(f, {"peer", "ruid"})) == bob_uid) out.push_back(f);
    return out;
  };
  EXPECT_TRUE(from_bob(drain_until_barrier(*plain)).empty()) << "bob is not among its contacts yet";
  ASSERT_EQ(ack(as_admin("app.setContacts", {b(plain->app_id()), b(alice_uid), map({{"mode", text("all")}})})),
            boolean(true));
  auto events = from_bob(drain_until_barrier(*plain));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(bytes_of(at_path(events[0], {"peer", "rsid"})), Bytes(32, 0x5E));
  EXPECT_EQ(text_of(at_path(events[0], {"peer", "protocol"})), "chat");
  EXPECT_EQ(*at_path(events[0], {"peer", "online"}), boolean(true));
  announced = peer.reply_to(7);
  ASSERT_TRUE(announced);
  EXPECT_EQ(bytes_of(at_path(*announced, {"data", "rsid"})), plain->app_id());
  EXPECT_EQ(*at_path(*announced, {"data", "online"}), boolean(true));
}

// ---- vesk_apps.db -----------------------------------------------------------------------------

TEST_F(AppOps, ChangesAreInTheAppsDatabaseAfterARestart) {
  auto second = core.connected("second", 0x03, true);
  auto gone = core.connected("gone", 0x04, false);
  const Bytes plain_id = plain->app_id(), second_id = second->app_id(), gone_id = gone->app_id();
  ASSERT_TRUE(grant(plain_id, alice_uid));
  ASSERT_TRUE(grant(plain_id, Bytes(32, 5)));
  ASSERT_EQ(ack(as_admin("app.revokeIdentity", {b(plain_id), b(Bytes(32, 5))})), boolean(true));
  ASSERT_EQ(ack(as_admin("app.setContacts",
                         {b(plain_id), b(alice_uid), map({{"mode", text("allow")}, {"contacts", array({b(bob_uid)})}})})),
            boolean(true));
  ASSERT_EQ(ack(pin(*plain, alice_uid, bob_uid, Bytes(32, 9), "eager", 4)), boolean(true));
  ASSERT_EQ(ack(as_admin("app.setAdmin", {b(second_id), boolean(false)})), boolean(true));
  ASSERT_EQ(ack(as_admin("app.remove", {b(gone_id)})), boolean(true));

  admin.reset();
  plain.reset();
  second.reset();
  gone.reset();
  ASSERT_NO_FATAL_FAILURE(core.restart());
  admin = core.connected("admin", 0x01, true);
  plain = core.connected("plain", 0x02, false);

  EXPECT_EQ(ack(plain->call("permissions")), map({{"admin", boolean(false)}, {"identities", array({b(alice_uid)})}}));
  EXPECT_EQ(ack(as_admin("app.getContacts", {b(plain_id), b(alice_uid)})),
            map({{"mode", text("allow")}, {"contacts", array({b(bob_uid)})}}));
  auto pins = ack(plain->call("peer.pins"));
  ASSERT_EQ(items(pins).size(), 1u);
  EXPECT_EQ(*items(pins)[0].map_get("priority"), integer(4));
  EXPECT_EQ(*listed(second_id)->map_get("admin"), boolean(false));
  EXPECT_FALSE(listed(gone_id));
  EXPECT_EQ(items(ack(as_admin("app.list"))).size(), 3u);
}

// A change the core could not write to vesk_apps.db is not reported as done.
TEST_F(AppOps, AChangeThatCannotBeSavedIsReportedAsFailed) {
  // A directory where the database's temporary file goes: every save fails.
  std::filesystem::create_directories(core.dir + "/vesk_apps.db.tmp/blocked");
  EXPECT_EQ(ack(as_admin("app.grantIdentity", {b(plain->app_id()), b(alice_uid)})), boolean(false));
  EXPECT_EQ(err_of(pin(*admin, alice_uid, bob_uid, Bytes(32, 1), "always")), "500 Failed to save the apps database");
  EXPECT_EQ(err_of(as_admin("app.setContacts", {b(plain->app_id()), b(alice_uid), map({{"mode", text("all")}})})),
            "500 Failed to set contact settings");
  EXPECT_TRUE(core.process->wait_for_output("Failed to open/create app db file"));
}

// Without -Q: removal also forgets that the user denied an app.
TEST(AppOpsQuarantine, RemovingADeniedAppLetsItAskAgain) {
  CoreDir core;
  core.approve_all = false;
  ASSERT_NO_FATAL_FAILURE(core.start());
  auto admin = core.connected("admin", 0x01, true);  // the first admin app claims the core
  auto asking = core.app("asking", 0x02);
  ASSERT_TRUE(asking->hello() && asking->auth({"chat"}, false));
  EXPECT_EQ(asking->status().status, "pending");
  ASSERT_EQ(ack(admin->call("app.deny", array({b(asking->app_id())}))), boolean(true));
  EXPECT_EQ(asking->status().status, "denied");

  auto again = core.app("asking", 0x02);
  ASSERT_TRUE(again->hello() && again->auth({"chat"}, false));
  EXPECT_EQ(again->status().reason, "denied by the user");
  auto entry = ack(admin->call("app.list"));
  ASSERT_EQ(items(entry).size(), 2u);
  EXPECT_EQ(*items(entry)[1].map_get("denied"), boolean(true));
  EXPECT_EQ(*items(entry)[1].map_get("online"), boolean(false));

  EXPECT_EQ(ack(admin->call("app.remove", array({b(asking->app_id())}))), boolean(true));
  auto third = core.app("asking", 0x02);
  ASSERT_TRUE(third->hello() && third->auth({"chat"}, false));
  EXPECT_EQ(third->status().status, "pending");
}

// An "eager" pin is dialled by the connect pass alone, which the pin runs at once.
TEST(AppOpsPins, APinConnectsToThePeerAtOnce) {
  WirePeer bob_host;
  const uint16_t port = bob_host.listen_any();
  TestHost host{};
  memset(host.host_id, 0x33, 32);
  host.transport = "vesk://127.0.0.1:" + std::to_string(port);
  CoreDir core;
  write_identity_db(core.dir, {{&alice(), true, {&bob()}, {}}, {&bob(), false, {}, {host}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  auto admin = core.connected("admin", 0x01, true);
  EXPECT_EQ(ack(admin->call("peer.pin", array({b(uid_of(alice())), b(uid_of(bob())), b(id_bytes(host.host_id)),
                                                text("eager")}))),
            boolean(true));
  EXPECT_TRUE(bob_host.accept_one(5000)) << core.process->out;
}

// "methods" lists these operations in their places among the others.
TEST_F(AppOps, MethodsListsTheAppOperationsInOrder) {
  auto methods = ack(as_admin("methods"));
  ASSERT_TRUE(methods) << core.process->out;
  std::vector<std::string> ops;
  for (const auto& [k, v] : *methods->as_map()) {
    const std::string& op = *k.as_text();
    if (op == "permissions" || op.rfind("peer.", 0) == 0 || op.rfind("app.", 0) == 0 || op.rfind("admin.", 0) == 0)
      ops.push_back(op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"permissions", "peer.send", "peer.pin", "peer.unpin", "peer.pins", "app.list",
                                           "app.remove", "app.pending", "app.approve", "app.deny", "app.grantIdentity",
                                           "app.revokeIdentity", "app.setAdmin", "app.peers", "app.setContacts",
                                           "app.getContacts", "admin.request", "admin.response", "admin.requests"}));
  EXPECT_EQ(text_of(methods->map_get("peer.pin")->map_get("doc")), "Pin a peer \u2014 keep connected.");
  EXPECT_EQ(methods->map_get("app.setContacts")->map_get("doc"), nullptr);
  EXPECT_EQ(text_of(methods->map_get("admin.requests")->map_get("args")),
            "(): [{ id, appId, requestType, appName, access? }]");
}

// Every operation appears in the one registration order, which lookups follow too.
TEST_F(AppOps, MethodsFollowTheRegistrationOrderOfTheWholeApi) {
  const std::vector<std::string> order = {
      "methods", "signals", "version", "permissions", "peer.send", "peer.pin", "peer.unpin", "peer.pins",
      "identity.signer.create", "identity.signer.add", "identity.export", "identity.signer.remove", "identity.sign",
      "identity.verify", "identity.verifyGenesis", "identity.verifyRaw", "identity.verify.response",
      "identity.create", "identity.list", "identity.get", "identity.update", "identity.remove",
      "identity.contact.list", "identity.contact.import", "identity.contact.request.send",
      "identity.contact.request.list", "identity.contact.request.accept", "identity.contact.request.decline",
      "identity.contact.add", "identity.join.enable", "identity.join.disable", "connection.list", "connection.pool",
      "connection.apps", "connection.disconnect", "connection.connect", "connection.disconnectAll",
      "connection.check", "ice.list", "utp.list", "relay.list", "relay.add", "relay.remove", "nearby.list",
      "nearby.clear", "nearby.announce", "nearby.contactRequest", "dht.bootstrap", "dht.status", "dht.announce",
      "dht.search", "dht.mutable.list", "host.config", "host.get", "host.setName", "host.skipConnectionAcl",
      "app.list", "app.remove", "app.pending", "app.approve", "app.deny", "app.grantIdentity",
      "app.revokeIdentity", "app.setAdmin", "app.peers", "app.setContacts", "app.getContacts", "admin.request",
      "admin.response", "admin.requests"};
  auto methods = ack(as_admin("methods"));
  ASSERT_TRUE(methods) << core.process->out;
  std::vector<std::string> listed;
  for (const auto& [k, v] : *methods->as_map()) listed.push_back(*k.as_text());
  std::vector<std::string> expected;
  for (const std::string& op : order)
    if (op != "ice.list" || std::find(listed.begin(), listed.end(), op) != listed.end()) expected.push_back(op);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(text_of(methods->map_get("utp.list")->map_get("args")), "(void): UtpSocket[]");
}

}  // namespace app_ops_test
}  // namespace
