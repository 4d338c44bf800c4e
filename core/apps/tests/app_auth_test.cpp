// App authentication between a real core and hand-written apps on its Unix-domain
// socket: refused handshakes close the slot with their line, the first admin app claims
// the core, a later app waits in quarantine until an admin app decides, a full registry
// refuses with a cause, and the apps database carries every decision across restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/apps/tests/raw_app.h"
#include "core/apps/vesk_apps.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/tests/core_process.h"

namespace {
namespace app_auth_test {

using raw_app::App;
using raw_app::CborValue;
using vesk::Bytes;

// One core process per test, together with the directory it runs in. Passing in_dir starts it on
// database files that are already there, which is how a test restarts a core on the same state;
// left empty, the core gets a fresh temporary directory.
struct Core {
  CoreProcess proc;
  std::string dir;
  explicit Core(std::vector<std::string> extra = {}, std::string in_dir = "") : dir(in_dir.empty() ? make_temp_dir() : in_dir) {
    // The socket path s is relative, so it ends up in dir, where app() connects to it.
    std::vector<std::string> args{vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc.start(args, dir, {"VESK_STUN_HOST=stun.test.invalid"});
    // Waiting for this line keeps app() from connecting before the core is up. It is an EXPECT
    // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
    EXPECT_TRUE(proc.wait_for_output("ICE off (-n)\n")) << proc.out << proc.err;
  }
  // The key decides which app this is: a second call with the same name and key comes back as the
  // same app, which the denial, double connection and restart tests rely on.
  std::unique_ptr<App> app(const std::string& name, uint8_t key) {
    int fd = raw_app::connect_unix(dir + "/s");
    EXPECT_GE(fd, 0);
    return std::make_unique<App>(fd, name, key);
  }
  // Waits instead of searching what has arrived so far, since a line may reach the pipe after the
  // reply the test has just read.
  bool says(const std::string& line) { return proc.wait_for_output(line); }
};

// Builds the argument list of a call. Signal data and protocol lists are arrays too, so the same
// helper builds the values they are compared with.
CborValue args(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }

// Null stands for no reply, a reply without "ack", and an ack without "data". The result points
// into the reply, so keep the reply in a variable while reading through it. ASSERT_TRUE(ack(r))
// checks that data is present, not that it is true.
const CborValue* ack(const std::optional<CborValue>& reply) { return reply ? reply->map_get("ack") ? reply->map_get("data") : nullptr : nullptr; }

// Joins code and message into one comparable string, for example "404 No pending app with that
// id". A missing code becomes 0. The result is empty when the reply has no "err", and also when
// there was no reply.
std::string err_text(const std::optional<CborValue>& reply) {
  if (!reply || !reply->map_get("err")) return "";
  const CborValue* data = reply->map_get("data");
  const CborValue* code = data ? data->map_get("code") : nullptr;
  const CborValue* msg = data ? data->map_get("msg") : nullptr;
  return std::to_string(code && code->as_i64() ? *code->as_i64() : 0) + " " + (msg && msg->as_text() ? *msg->as_text() : "");
}

// ---- refused handshakes ------------------------------------------------------------------

struct Refusal {
  // Becomes the suffix of the gtest name, so it must be unique in the table and hold just letters,
  // digits and underscores.
  const char* name;
  std::string app_name;
  // Length of the nonce sent in the hello; 32 is the accepted one, and the table tries one byte to
  // either side.
  size_t nonce_length;
  std::vector<std::string> protocols;
  bool bad_signature;
  // The exact text expected from the core, newline included.
  std::string line;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// One body covers both stages of the handshake. A case with a bad name or nonce is refused at the
// hello, while the protocol and signature cases need an answered hello before their auth can be
// judged.
TEST_P(Refused, ClosesTheSlotWithItsLine) {
  const Refusal& r = GetParam();
  Core core;
  auto app = core.app(r.app_name, 1);
  bool hello_answered = app->hello(Bytes(r.nonce_length, 7));
  // Skipped when the hello was refused, as the slot is then closing and there is no core nonce to
  // sign over.
  if (hello_answered) app->auth(r.protocols, false, r.bad_signature);
  EXPECT_TRUE(app->wait_closed()) << core.proc.out;
  EXPECT_TRUE(core.says(r.line)) << core.proc.out;
  // Checked after the refusal line has been waited for, so the output already reaches at least
  // that far.
  EXPECT_EQ(core.proc.out.find("approved"), std::string::npos);
}

// Each case runs its own core with a single app, so the slot number is 0 throughout. The text
// cases cover different UTF-8 errors: FF never occurs in UTF-8, ED A0 80 would encode the
// surrogate U+D800, and C3 is a lead byte with nothing after it. The lengths sit just outside
// their limits: 32 bytes for a name, 11 for a protocol, and none at all.
INSTANTIATE_TEST_SUITE_P(
    Handshake, Refused,
    ::testing::Values(
        Refusal{"name_of_32_bytes", std::string(32, 'n'), 32, {}, false,
                "app auth: slot 0: app name must be UTF-8 text of 1..31 bytes\n"},
        Refusal{"empty_name", "", 32, {}, false, "app auth: slot 0: app name must be UTF-8 text of 1..31 bytes\n"},
        Refusal{"name_not_utf8", "app\xff", 32, {}, false,
                "app auth: slot 0: app name must be UTF-8 text of 1..31 bytes\n"},
        Refusal{"name_with_a_surrogate", "app\xed\xa0\x80", 32, {}, false,
                "app auth: slot 0: app name must be UTF-8 text of 1..31 bytes\n"},
        Refusal{"nonce_of_31_bytes", "app", 31, {}, false,
                "app auth: slot 0: expected hello { pubkey, nonce, name }\n"},
        Refusal{"nonce_of_33_bytes", "app", 33, {}, false,
                "app auth: slot 0: expected hello { pubkey, nonce, name }\n"},
        Refusal{"three_protocols", "app", 32, {"a", "b", "c"}, false,
                "app auth: app: at most 2 protocols of 1..10 bytes\n"},
        Refusal{"protocol_of_11_bytes", "app", 32, {"abcdefghijk"}, false,
                "app auth: app: at most 2 protocols of 1..10 bytes\n"},
        Refusal{"empty_protocol", "app", 32, {""}, false, "app auth: app: at most 2 protocols of 1..10 bytes\n"},
        Refusal{"protocol_not_utf8", "app", 32, {"chat\xc3"}, false,
                "app auth: app: at most 2 protocols of 1..10 bytes\n"},
        Refusal{"bad_signature", "app", 32, {}, true, "app auth: slot 0 (app): bad signature\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A signature of the wrong length is refused as a malformed message, with a different line from
// the "bad signature" that a wrong signature gets.
TEST(Handshake, ASignatureOf63BytesClosesTheSlot) {
  Core core;
  auto app = core.app("app", 1);
  ASSERT_TRUE(app->hello());
  // Sent by hand to control the signature's length: 63 bytes, one short of an Ed25519 signature.
  app->send(raw_app::map({{"auth", raw_app::map({{"sig", raw_app::bytes(Bytes(63, 1))}})}}));
  EXPECT_TRUE(app->wait_closed());
  EXPECT_TRUE(core.says("expected auth { sig }\n")) << core.proc.out;
}

// The accepted side of the limit that name_of_32_bytes tests. With -Q the core approves the app by
// itself, so connect() can finish without an admin.
TEST(Handshake, ANameOf31BytesIsAccepted) {
  Core core({"-Q"});
  auto app = core.app(std::string(31, 'n'), 1);
  EXPECT_TRUE(app->connect());
}

// ---- decisions -----------------------------------------------------------------------------

TEST(Quarantine, FirstAdminClaimsTheCoreAndApprovesTheNextApp) {
  // No -Q here, so the second app can get in only through the admin's decision.
  Core core;
  auto admin = core.app("admin", 1);
  ASSERT_TRUE(admin->hello());
  ASSERT_TRUE(admin->auth({"dash"}, true));
  raw_app::Status s = admin->status();
  // Approved at once although nobody was asked, because no admin app is known to this core yet.
  EXPECT_EQ(s.status, "approved");
  EXPECT_EQ(s.app_id, admin->app_id());
  EXPECT_TRUE(admin->core_signature_valid(s));
  ASSERT_TRUE(admin->ready());
  EXPECT_TRUE(core.says("app auth: admin approved: first admin app claims the core (admin)\n")) << core.proc.out;

  // Two subscriptions: every signal arrives on each.
  int sub1 = admin->request("signals");
  // The replies are told apart by request id, so both subscriptions can share one connection.
  int sub2 = admin->request("signals");
  // Reads the "ok" that confirms each subscription. Left unread, it would be taken for the
  // app.pending signal in the later loop.
  for (int id : {sub1, sub2}) {
    auto first = admin->reply(id);
    ASSERT_TRUE(first && first->map_get("sig"));
    EXPECT_EQ(*first->map_get("data"), args({CborValue::text("ok")}));
  }

  auto app = core.app("second", 2);
  ASSERT_TRUE(app->hello());
  ASSERT_TRUE(app->auth({"chat"}, false));
  s = app->status();
  EXPECT_EQ(s.status, "pending");
  // The first status of a handshake carries the core's signature, even when it is only "pending".
  EXPECT_TRUE(app->core_signature_valid(s));
  EXPECT_TRUE(core.says("app auth: second is quarantined until an admin app approves it\n"));
  for (int id : {sub1, sub2}) {
    auto signal = admin->reply(id);
    ASSERT_TRUE(signal) << id;
    EXPECT_EQ(*signal->map_get("data"), args({CborValue::text("app.pending")}));
  }

  auto pending = admin->call("app.pending");
  ASSERT_TRUE(ack(pending)) << err_text(pending);
  const CborValue& list = *ack(pending);
  ASSERT_TRUE(list.is_array());
  // The admin itself is not listed: claiming the core did not pass through quarantine.
  ASSERT_EQ(list.as_array()->size(), 1u);
  const CborValue& entry = list.as_array()->front();
  EXPECT_EQ(*entry.map_get("appId")->as_bytes(), app->app_id());
  EXPECT_EQ(*entry.map_get("name")->as_text(), "second");
  EXPECT_EQ(*entry.map_get("protocols"), args({CborValue::text("chat")}));
  EXPECT_EQ(*entry.map_get("admin")->as_bool(), false);

  // Nothing reaches the quarantined app until the decision.
  EXPECT_FALSE(app->read(100));
  auto approved = admin->call("app.approve", args({raw_app::bytes(app->app_id())}));
  ASSERT_TRUE(ack(approved)) << err_text(approved);
  EXPECT_EQ(*ack(approved), CborValue::boolean(true));
  // The decision arrives as a second status on the open connection, without a new request from the
  // app. It has no signature, as the first status already proved the core's identity.
  s = app->status();
  EXPECT_EQ(s.status, "approved");
  EXPECT_TRUE(s.sig.empty());
  ASSERT_TRUE(app->ready());
  EXPECT_TRUE(core.says("app auth: second approved by an admin app\n"));

  // Approval takes the app off the pending list, so the same id is now unknown. An argument of the
  // wrong type gets a 400 instead of a 404.
  auto again = admin->call("app.approve", args({raw_app::bytes(app->app_id())}));
  EXPECT_EQ(err_text(again), "404 No pending app with that id");
  EXPECT_EQ(err_text(admin->call("app.approve", args({CborValue::text("x")}))),
            "400 Argument 0 must be an app id Buffer(32)");
}

TEST(Quarantine, ADeniedAppIsToldWhyNowAndLater) {
  Core core;
  auto admin = core.app("admin", 1);
  // The admin must connect first: it claims the core, and from then on other apps have to wait for
  // its decision.
  ASSERT_TRUE(admin->connect({}, true));
  {
    // The inner scope drops this connection before the same app comes back with the same key.
    auto app = core.app("unwanted", 2);
    ASSERT_TRUE(app->hello());
    ASSERT_TRUE(app->auth({}, false));
    EXPECT_EQ(app->status().status, "pending");
    // A non-admin app cannot decide; the admin can.
    auto denied = admin->call("app.deny", args({raw_app::bytes(app->app_id())}));
    ASSERT_TRUE(ack(denied)) << err_text(denied);
    raw_app::Status s = app->status();
    EXPECT_EQ(s.status, "denied");
    EXPECT_EQ(s.reason, "denied by the user");
  }
  // The denial is remembered, also under -Q.
  auto back = core.app("unwanted", 2);
  ASSERT_TRUE(back->hello());
  ASSERT_TRUE(back->auth({}, false));
  // This status comes from the stored denial, with no pending step and no further call by the
  // admin. Being the first of its handshake it is signed, although it is a refusal.
  raw_app::Status s = back->status();
  EXPECT_EQ(s.status, "denied");
  EXPECT_EQ(s.reason, "denied by the user");
  EXPECT_TRUE(back->core_signature_valid(s));
}

// The same key gives the same app id, and that id may be connected once at a time. The denial
// holds even under -Q, so it does not depend on approval. The first connection has to stay open
// for the whole test.
TEST(Quarantine, ASecondConnectionOfAConnectedAppIsDenied) {
  Core core({"-Q"});
  auto first = core.app("twice", 1);
  ASSERT_TRUE(first->connect());
  auto second = core.app("twice", 1);
  ASSERT_TRUE(second->hello());
  ASSERT_TRUE(second->auth({}, false));
  raw_app::Status s = second->status();
  EXPECT_EQ(s.status, "denied");
  EXPECT_EQ(s.reason, "this app is already connected");
}

TEST(Registry, AnEleventhAppIsDeniedWithACause) {
  Core core({"-Q"});
  // Holding the apps here keeps their connections open, and with them their ten places in the
  // registry.
  std::vector<std::unique_ptr<App>> apps;
  for (uint8_t i = 0; i < 10; i++) {
    // Keys 10 to 19 make ten distinct apps, none of which shares key 99 with the eleventh.
    apps.push_back(core.app("app" + std::to_string(i), static_cast<uint8_t>(10 + i)));
    ASSERT_TRUE(apps.back()->connect()) << i;
  }
  auto extra = core.app("eleventh", 99);
  ASSERT_TRUE(extra->hello());
  ASSERT_TRUE(extra->auth({}, false));
  // The handshake itself succeeds, so the cause reaches the app in a status instead of a silently
  // closed slot.
  raw_app::Status s = extra->status();
  EXPECT_EQ(s.status, "denied");
  EXPECT_EQ(s.reason, "app registry full");
  EXPECT_TRUE(core.says("App registry full; cannot register eleventh\n"));
  extra->close_now();

  // Once an app leaves, the next one finds room.
  apps.front()->close_now();
  bool approved = false;
  // The core notices the closed connection in its own time, so a first retry may still find the
  // registry full. Each failed attempt is dropped at the end of its round and the next one
  // connects anew.
  for (int attempt = 0; attempt < 50 && !approved; attempt++) {
    auto retry = core.app("eleventh", 99);
    approved = retry->connect();
  }
  EXPECT_TRUE(approved);
}

TEST(Signals, ReachAdminAppsButNotAppsWithoutIdentities) {
  Core core;
  auto admin = core.app("admin", 1);
  ASSERT_TRUE(admin->connect({}, true));
  int admin_sub = admin->request("signals");
  // Takes the "ok" of the subscription off the queue, so that the next reply on this id is a real
  // signal.
  ASSERT_TRUE(admin->reply(admin_sub));

  auto plain = core.app("plain", 2);
  ASSERT_TRUE(plain->hello());
  ASSERT_TRUE(plain->auth({}, false));
  ASSERT_EQ(plain->status().status, "pending");
  EXPECT_EQ(*admin->reply(admin_sub)->map_get("data"), args({CborValue::text("app.pending")}));
  ASSERT_TRUE(ack(admin->call("app.approve", args({raw_app::bytes(plain->app_id())}))));
  ASSERT_EQ(plain->status().status, "approved");
  ASSERT_TRUE(plain->ready());
  // The decision and the app's ready each tell the admin apps.
  std::vector<std::string> seen;
  // Read after ready(), when the causes of these signals have happened. The app.pending among them
  // is a second one, sent as the decision changed the pending list; the one for the app's arrival
  // was read before the approval.
  for (int i = 0; i < 3; i++) {
    auto signal = admin->reply(admin_sub);
    ASSERT_TRUE(signal) << i;
    seen.push_back(*signal->map_get("data")->as_array()->front().as_text());
  }
  // Compares the order as well as the contents.
  EXPECT_EQ(seen, (std::vector<std::string>{"app.pending", "app", "app"}));

  int plain_sub = plain->request("signals");
  ASSERT_TRUE(plain->reply(plain_sub));
  auto third = core.app("third", 3);
  ASSERT_TRUE(third->hello());
  ASSERT_TRUE(third->auth({}, false));
  ASSERT_EQ(third->status().status, "pending");
  // Once the admin has its signal, the core has handled the event, so the short wait that follows
  // is a fair test that the plain app gets none.
  EXPECT_TRUE(admin->reply(admin_sub));
  EXPECT_FALSE(plain->reply(plain_sub, 200));

  // A cancelled subscription hears nothing more.
  plain->send(raw_app::map({{"end", CborValue::integer(admin_sub)}}));
  admin->send(raw_app::map({{"end", CborValue::integer(admin_sub)}}));
  // The fin confirms that the subscription has ended. Only then does the third app leave, so a
  // signal caused by its leaving cannot have been sent earlier.
  auto fin = admin->reply(admin_sub);
  ASSERT_TRUE(fin && fin->map_get("fin"));
  third->close_now();
  EXPECT_FALSE(admin->reply(admin_sub, 200));
}

// ---- peer announcements between apps of this host ----------------------------------------

// Writes two own identities into dir's identity database.
void own_identities(const std::string& dir, uint8_t first, uint8_t second) {
  // The identity functions take no path and work in the current directory, hence the change into
  // dir and back. The directory belongs to the whole process, so it must be restored for later
  // tests. getcwd with a null buffer allocates the string, which is freed at the end.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  vesk_platform_install_defaults();
  // A zeroed core in the test process is enough for the storage functions; the core process is
  // started later on the file they leave.
  vesk_core core{};
  for (uint8_t tag : {first, second}) {
    vesk_identity id{};
    // Filling the uid with one byte lets peer_notes recognise an identity by its first byte.
    memset(id.uid, tag, 32);
    snprintf(id.name, sizeof id.name, "own %d", tag);
    id.has_privkey = 1;
    ASSERT_EQ(vesk_identity_save(&core, &id), 0);
  }
  vesk_identity_clear_all(&core);
  // The array is released separately, after its entries have been cleared.
  vesk_platform_free(core.identities);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

// The local peer messages an app got: (luid tag, ruid tag, rsid, online) each.
struct PeerNote {
  // First byte of each uid, which is enough to identify it because own_identities repeats that
  // byte 32 times.
  uint8_t luid, ruid;
  Bytes rsid;
  bool online;
  // Gives peer_notes an order to sort by.
  bool operator<(const PeerNote& o) const { return std::tie(luid, ruid, rsid, online) < std::tie(o.luid, o.ruid, o.rsid, o.online); }
  bool operator==(const PeerNote& o) const = default;
};

// Collects peer messages until it has the wanted number or a read gets nothing. Other messages are
// skipped, and the timeout applies to each read, not to the total. The result is sorted because
// arrival order is not part of the check. With want 1 and a short timeout it tests that nothing
// arrives.
std::vector<PeerNote> peer_notes(App& app, size_t want, int timeout_ms = 5000) {
  std::vector<PeerNote> notes;
  while (notes.size() < want) {
    auto v = app.read(timeout_ms);
    if (!v) break;
    const CborValue* type = v->map_get("type");
    const CborValue* peer = v->map_get("peer");
    if (!type || !type->as_text() || *type->as_text() != "peer" || !peer) continue;
    EXPECT_EQ(*peer->map_get("type")->as_text(), "N");
    EXPECT_EQ(*peer->map_get("protocol")->as_text(), "chat");
    // Both apps are on this host, so the remote host is the app's own core.
    EXPECT_EQ(*peer->map_get("rhid")->as_bytes(), app.core_key());
    notes.push_back({peer->map_get("luid")->as_bytes()->front(), peer->map_get("ruid")->as_bytes()->front(),
                     *peer->map_get("rsid")->as_bytes(), *peer->map_get("online")->as_bool()});
  }
  std::sort(notes.begin(), notes.end());
  return notes;
}

// The expected notes for the two identities, already in the order peer_notes sorts into: A0-A0,
// A0-B0, B0-A0, B0-B0. An identity is also paired with itself, since two apps can act for the same
// one.
std::vector<PeerNote> every_pair(const Bytes& rsid, bool online) {
  std::vector<PeerNote> all;
  for (uint8_t l : {0xA0, 0xB0})
    for (uint8_t r : {0xA0, 0xB0}) all.push_back({l, r, rsid, online});
  return all;
}

TEST(LocalPeers, AppsOfOneProtocolLearnOfEachOtherForEveryPairOfIdentities) {
  std::string dir = make_temp_dir();
  // Must happen before the core starts, so that it finds the identities in its directory.
  own_identities(dir, 0xA0, 0xB0);
  Core core({"-Q"}, dir);
  auto first = core.app("first", 1);
  ASSERT_TRUE(first->connect({"chat"}, true));
  auto other = core.app("other", 3);
  ASSERT_TRUE(other->connect({"files"}, true));
  auto second = core.app("second", 2);
  ASSERT_TRUE(second->connect({"chat"}, true));

  // The later app learns of the one already there, and the earlier app of the newcomer: four notes
  // each, two local times two remote identities.
  EXPECT_EQ(peer_notes(*second, 4), every_pair(first->app_id(), true));
  EXPECT_EQ(peer_notes(*first, 4), every_pair(second->app_id(), true));
  second->close_now();
  // Closing an app repeats the same four pairs with online false to the app that remains.
  EXPECT_EQ(peer_notes(*first, 4), every_pair(second->app_id(), false));
  // Neither an app of another protocol nor an app about itself is told anything.
  EXPECT_TRUE(peer_notes(*other, 1, 200).empty());
  // The twelve expected notes have been read by now, so anything left over would be one too many.
  EXPECT_TRUE(peer_notes(*first, 1, 200).empty());
}

// ---- the basic operations ----------------------------------------------------------------

TEST(BasicOperations, MethodsForAdminsOnlyAndTheOpenOnes) {
  Core core;
  auto admin = core.app("admin", 1);
  ASSERT_TRUE(admin->connect({}, true));
  auto methods = admin->call("methods");
  ASSERT_TRUE(ack(methods)) << err_text(methods);
  const CborValue::Map& m = *ack(methods)->as_map();
  std::vector<std::string> ops;
  for (const auto& [k, v] : m) ops.push_back(*k.as_text());
  std::vector<std::string> basic = {"methods", "signals", "version", "host.config", "host.get", "host.setName",
                                    "host.skipConnectionAcl"};
  // Checks relative order, not adjacency: each search starts where the last name was found, so
  // other operations may stand between these names, but one listed too early is not found.
  for (size_t i = 0, at = 0; i < basic.size(); i++) {
    auto it = std::find(ops.begin() + static_cast<long>(at), ops.end(), basic[i]);
    ASSERT_NE(it, ops.end()) << basic[i];
    at = static_cast<size_t>(it - ops.begin());
  }
  const CborValue* version = ack(methods)->map_get("version");
  EXPECT_EQ(*version->map_get("doc")->as_text(), "Returns core version.");
  EXPECT_EQ(*version->map_get("args")->as_text(), "(void): string");
  // An operation without documentation leaves the "doc" key out altogether.
  EXPECT_EQ(ack(methods)->map_get("methods")->map_get("doc"), nullptr);

  auto app = core.app("plain", 2);
  ASSERT_TRUE(app->hello());
  ASSERT_TRUE(app->auth({}, false));
  ASSERT_EQ(app->status().status, "pending");
  ASSERT_TRUE(ack(admin->call("app.approve", args({raw_app::bytes(app->app_id())}))));
  ASSERT_EQ(app->status().status, "approved");
  ASSERT_TRUE(app->ready());

  for (const char* op : {"methods", "host.config", "app.pending"})
    EXPECT_EQ(err_text(app->call(op)), "403 Admin permission required") << op;
  // The argument is a valid name, so the refusal can only be about permission.
  EXPECT_EQ(err_text(app->call("host.setName", args({CborValue::text("x")}))), "403 Admin permission required");

  auto version_reply = app->call("version");
  ASSERT_TRUE(ack(version_reply));
  // Compared literally, so this string has to change together with the core's version.
  EXPECT_EQ(*ack(version_reply), CborValue::text("v0.2.0-45-g1556"));
  auto host = app->call("host.get");
  ASSERT_TRUE(ack(host));
  EXPECT_EQ(*ack(host)->map_get("hid")->as_bytes(), app->core_key());
  EXPECT_TRUE(ack(host)->map_get("port")->as_i64());

  struct NameCase {
    CborValue arg;
    // Empty means that the name is accepted, matching what err_text gives for an ack.
    std::string want;
  } names[] = {{CborValue::text(std::string(47, 'h')), ""},
               {CborValue::text(std::string(48, 'h')), "400 Name too long"},
               {CborValue::text("host\xff"), "400 Name must be UTF-8 text"},
               {CborValue::text(std::string(60, 'h') + "\xc3"), "400 Name must be UTF-8 text"},
               {CborValue::integer(5), "400 Argument 1 must be string"}};
  // The limit is 47 bytes. The 61-byte name ending in a lone C3 is both too long and malformed,
  // and the expected answer shows that the encoding is checked before the length.
  for (const auto& c : names) {
    auto r = admin->call("host.setName", args({c.arg}));
    EXPECT_EQ(err_text(r), c.want);
  }
  auto renamed = app->call("host.get");
  // Still the first name of the table, so the four refused ones changed nothing. The non-admin app
  // reads it, which shows that the new name is visible to others.
  EXPECT_EQ(*ack(renamed)->map_get("name")->as_text(), std::string(47, 'h'));

  auto insecure = admin->call("host.skipConnectionAcl", args({CborValue::boolean(true)}));
  ASSERT_TRUE(ack(insecure));
  // The call succeeds and the warning travels in the ack. A wrong argument type here has its own
  // code, 306, where host.setName uses 400.
  EXPECT_EQ(*ack(insecure)->map_get("msg")->as_text(), "Warning: the core is set to insecure state!");
  EXPECT_EQ(err_text(admin->call("host.skipConnectionAcl", args({CborValue::text("yes")}))),
            "306 Argument must be bool");
}

// ---- the apps database across restarts -----------------------------------------------------

// Writes a fully configured app into dir's vesk_apps.db with the core's own functions.
void configure(const std::string& dir, const Bytes& vsid) {
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  vesk_platform_install_defaults();
  vesk_core core{};
  const char protocols[2][VESK_APP_PROTOCOL_SIZE] = {"chat", "files"};
  // Stored as a non-admin app with its protocols in the order chat, files; the test later asks for
  // them the other way round.
  ASSERT_NE(vesk_app_db_store_app(&core, vsid.data(), "configured", protocols, 2, false), nullptr);
  for (uint8_t i = 0; i < VESK_APP_MAX_IDENTITIES; i++) {
    uint8_t uid[32], contacts[VESK_APP_MAX_CONTACTS][32];
    memset(uid, 0x10 + i, 32);
    // The fill byte depends on both indexes, so neighbouring identities have overlapping but
    // different lists: contact 1 of identity 0 and contact 0 of identity 1 are both 0x81.
    for (uint8_t c = 0; c < VESK_APP_MAX_CONTACTS; c++) memset(contacts[c], 0x80 + c + i, 32);
    // The identity is granted first, then given its contact list.
    ASSERT_EQ(vesk_app_db_grant_identity(&core, vsid.data(), uid), 0);
    ASSERT_EQ(vesk_app_db_set_contacts(&core, vsid.data(), uid, VESK_APP_CONTACTS_ALLOW, contacts, 32), 0);
  }
  // Fills the pin list to its limit. The pins share the local identity 0x10, the first one
  // granted, and differ in the other two ids, so none is a duplicate of another.
  for (uint8_t i = 0; i < VESK_APP_MAX_PINS; i++) {
    uint8_t l[32], r[32], h[32];
    memset(l, 0x10, 32);
    memset(r, 0x40 + i, 32);
    memset(h, 0x60 + i, 32);
    ASSERT_EQ(vesk_pins_add(&core, vsid.data(), l, r, h, i % 2, i), 0);
  }
  // Drops the records from memory; the file stays for the caller to read.
  vesk_app_db_clear(&core);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

// Returns an empty vector when the file cannot be opened, which the caller's size comparison and
// search then work on.
std::vector<uint8_t> read_apps_db(const std::string& dir) {
  FILE* f = fopen((dir + "/" VESK_APPS_DB_FILE).c_str(), "rb");
  std::vector<uint8_t> out;
  if (!f) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return out;
}

TEST(AppsDatabase, AFullyConfiguredAppSurvivesRestartsOfTheCore) {
  std::string dir = make_temp_dir();
  // Never connected, hence the descriptor -1. It serves to derive the app id that key 5 will have,
  // so that the record can be written before the app exists.
  App probe(-1, "configured", 5);
  configure(dir, probe.app_id());
  std::vector<uint8_t> configured = read_apps_db(dir);

  // The first run starts from the file written by configure, the second from what the first core
  // left behind.
  for (int run = 0; run < 2; run++) {
    Core core({}, dir);
    // Its stored record matches what it asks, so it is approved without quarantine.
    auto app = core.app("configured", 5);
    // Asks for the stored protocols in reverse order, so the match with the record must not depend
    // on order.
    ASSERT_TRUE(app->connect({"files", "chat"}, false)) << core.proc.out;
    // The first admin app claims the core and is written beside it; after the restart
    // its stored record lets it in again.
    auto admin = core.app("admin", 20);
    ASSERT_TRUE(admin->connect({}, true)) << core.proc.out;
    // The core is killed, not shut down in an orderly way, so its changes must already be on disk
    // by this point.
    core.proc.kill_now();
  }
  // The admin app was added; the configured record is written back byte for byte.
  std::vector<uint8_t> after = read_apps_db(dir);
  ASSERT_GT(after.size(), configured.size());
  // Leaves out the first 7 and last 2 bytes of the old file, which may differ now that a second
  // app is stored. The rest must reappear as one unbroken run.
  EXPECT_TRUE(std::search(after.begin(), after.end(), configured.begin() + 7, configured.end() - 2) != after.end());

  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  vesk_core core{};
  ASSERT_EQ(vesk_app_db_load(&core), 0);
  // The configured app and the admin. The second run must not have added either of them again.
  EXPECT_EQ(vesk_app_db_count(&core), 2);
  vesk_app_permission* p = vesk_app_permission_find(&core, probe.app_id().data());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->identity_count, VESK_APP_MAX_IDENTITIES);
  int pins = 0, settings = 0;
  for (vesk_app_pin* pin = p->pins; pin; pin = pin->next) pins++;
  // Each identity has one setting, and each setting must have kept its 32 contacts.
  for (vesk_app_contact_setting* s = p->contact_settings; s; s = s->next, settings++) EXPECT_EQ(s->contact_count, 32);
  EXPECT_EQ(pins, VESK_APP_MAX_PINS);
  EXPECT_EQ(settings, VESK_APP_MAX_IDENTITIES);
  vesk_app_db_clear(&core);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

}  // namespace app_auth_test
}  // namespace
