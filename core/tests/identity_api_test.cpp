// The identity, signing and verification operations as apps reach them: a real core on
// its Unix-domain socket and hand-written apps. Creation and its genesis, what list and
// get show to admin, granted and other apps, who may sign, export and change, and the
// verify bridge between the asking app and the admin apps that listen for signals.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/apps/tests/raw_app.h"
#include "core/apps/vesk_apps.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {
namespace identity_api_test {

using raw_app::App;
using raw_app::CborValue;
using vesk::Bytes;

// A running core process with its files in dir, and the factory for the apps that talk to it.
// Passing the directory of an earlier Core starts a new process on the same databases, which is
// how IdentityRights restarts the core after changing its records.
struct Core {
  CoreProcess proc;
  std::string dir;
  // Creating an identity announces it on the local network: unless a test dials the core
  // over TCP, it gets a network of its own (loopback only) where the system allows, so
  // nothing leaves this machine.
  explicit Core(std::string in_dir = "", bool own_network = true)
      : dir(in_dir.empty() ? make_temp_dir() : in_dir) {
    // An empty function means no hook. With a private network the hook ends the process with _exit
    // rather than carrying on, so a core that failed to enter that network does not start
    // announcing on the real one.
    std::function<void()> before;
    if (own_network && private_network_available()) before = [] {
      if (!enter_private_network()) _exit(126);
    };
    // Port 0 lets the system choose a free port, so a test that needs the number has to read it
    // from the output. The socket name in unix:s is relative, and app() finds it as dir + "/s".
    proc.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, dir,
               {"VESK_KEYSTORE=off", "VESK_STUN_HOST=stun.test.invalid"}, before);
    // Returning only after this output keeps tests from dialling the core before it has started
    // up. It is an EXPECT because ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(proc.wait_for_output("ICE off (-n)\n")) << proc.out << proc.err;
  }
  // Only opens the socket: no handshake is done, so a test can walk through hello, auth and status
  // itself, as VerifyBridge does. The same name and key give the same app again on a later Core.
  std::unique_ptr<App> app(const std::string& name, uint8_t key) {
    int fd = raw_app::connect_unix(dir + "/s");
    EXPECT_GE(fd, 0);
    return std::make_unique<App>(fd, name, key);
  }
  // An app that is approved at once: the first admin, or one the apps database knows.
  std::unique_ptr<App> connected(const std::string& name, uint8_t key, bool admin) {
    // A failed connect is recorded but the app is still returned, since a function with a return
    // value cannot use ASSERT. Later calls in the test then fail on their own.
    auto a = app(name, key);
    EXPECT_TRUE(a->connect({}, admin)) << name << "\n" << proc.out;
    return a;
  }
};

CborValue args(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }
CborValue bytes(const Bytes& b) { return CborValue::bytes(b); }
CborValue text(const std::string& s) { return CborValue::text(s); }

// The data of an ack, or none.
std::optional<CborValue> ack(const std::optional<CborValue>& reply) {
  // Keeps three outcomes apart: nullopt for no reply or one that is not an ack, CBOR null for an
  // ack without data, and otherwise the data. ASSERT_TRUE on the result therefore asks only
  // whether an ack came; an ack carrying false passes it too.
  if (!reply || !reply->map_get("ack")) return std::nullopt;
  const CborValue* data = reply->map_get("data");
  return data ? *data : CborValue::null();
}

// Joins code and message into one string such as "404 Identity not found", so a test compares both
// at once. Anything but an err, a missing reply included, gives the empty string, and a missing
// code counts as 0.
std::string err_text(const std::optional<CborValue>& reply) {
  if (!reply || !reply->map_get("err")) return "";
  const CborValue* data = reply->map_get("data");
  const CborValue* code = data ? data->map_get("code") : nullptr;
  const CborValue* msg = data ? data->map_get("msg") : nullptr;
  return std::to_string(code && code->as_i64() ? *code->as_i64() : 0) + " " +
         (msg && msg->as_text() ? *msg->as_text() : "");
}

// A missing entry and one that is not a byte string both come back as empty bytes. Where that
// could hide a failure the tests check the length first, for example that a uid has 32 bytes.
Bytes field(const CborValue& map, const char* key) {
  const CborValue* v = map.map_get(key);
  return v && v->as_bytes() ? *v->as_bytes() : Bytes{};
}

// Keeps the order of the reply, so callers can check the order of the list as well as its content.
// No list, or a value that is not an array, gives an empty vector.
std::vector<Bytes> uids_of(const std::optional<CborValue>& list) {
  std::vector<Bytes> out;
  if (list && list->as_array())
    for (const CborValue& item : *list->as_array()) out.push_back(field(item, "uid"));
  return out;
}

// The data of the next signal on subscription id that is not about apps coming and going
// (admin apps hear those whenever an app registers or leaves).
std::optional<CborValue> next_signal(App& a, int id) {
  // Reads at most ten replies, so a stream of app signals cannot keep a test here forever. With
  // "app", "app.pending" and "identity" queued, the first two are dropped and the third read
  // returns ["identity"]. A timeout or a reply that is not a signal, such as fin, ends the search
  // with nullopt.
  for (int i = 0; i < 10; i++) {
    auto r = a.reply(id);
    if (!r || !r->map_get("sig")) return std::nullopt;
    const CborValue* data = r->map_get("data");
    const CborValue::Array* items = data ? data->as_array() : nullptr;
    const std::string* name = items && !items->empty() ? (*items)[0].as_text() : nullptr;
    if (name && (*name == "app" || *name == "app.pending")) continue;
    return *data;
  }
  return std::nullopt;
}

// A new identity through the core: the whole create reply.
CborValue create(App& admin, const std::string& name) {
  // On failure the test is marked failed and an empty map is returned, so field() on it yields
  // empty bytes instead of a crash.
  auto created = ack(admin.call("identity.create", args({text(name)})));
  EXPECT_TRUE(created) << name;
  return created ? *created : CborValue::map();
}

// ---- creation and the genesis -----------------------------------------------------------

TEST(IdentityApi, CreateGivesTheHashOfItsGenesisWhichVerifies) {
  Core core;
  auto admin = core.connected("admin", 1, true);
  const CborValue created = create(*admin, "Alice");
  const Bytes uid = field(created, "uid");
  const Bytes data = field(created, "data");
  ASSERT_EQ(uid.size(), 32u);
  // The uid is the hash of the exact genesis bytes, so data must be passed on as it came: decoding
  // and encoding it in another form could give another uid.
  EXPECT_EQ(uid, raw_app::sha256(data));

  // The first entry of "signed" holds the signature and the claim it was made under. Both are
  // reused unchanged for the intact and the tampered genesis, so only the data differs between the
  // two checks.
  const CborValue& entry = (*created.map_get("signed")->as_array())[0];
  auto verify_genesis = [&](const Bytes& genesis) {
    return ack(admin->call("identity.verifyGenesis", args({bytes(genesis), *entry.map_get("sign"), *entry.map_get("claim")})));
  };
  EXPECT_EQ(verify_genesis(data), CborValue::boolean(true));
  Bytes tampered = data;
  // Changing a content byte of the last byte string leaves the CBOR structure intact, so the core
  // answers false for what the genesis says and not an error for data it cannot decode.
  tampered[data.size() - 1] ^= 1;  // inside the signer id
  EXPECT_EQ(verify_genesis(tampered), CborValue::boolean(false));

  // Two identities of one name differ (their times or keys do).
  EXPECT_NE(field(create(*admin, "Alice"), "uid"), uid);

  // 256 bytes is one more than the longest name accepted; ALongNameIsCutOnACharacterBoundary
  // creates an identity with exactly 255.
  EXPECT_EQ(err_text(admin->call("identity.create", args({text(std::string(256, 'n'))}))),
            "400 Argument 1 (name) too long");
  EXPECT_EQ(err_text(admin->call("identity.create", args({CborValue::integer(7)}))),
            "400 Argument 1 (name) must be string");

  // The same key is added twice. The first call reports added as true, the second as false without
  // an error, and the signer count of 2 below (the genesis signer and this one) shows that no
  // duplicate was stored.
  const Bytes key(32, 0x42);
  for (bool expected : {true, false}) {
    auto added = ack(admin->call("identity.signer.add", args({bytes(uid), bytes(key), text("phone")})));
    ASSERT_TRUE(added);
    EXPECT_EQ(*added->map_get("added"), CborValue::boolean(expected));
  }
  auto detail = ack(admin->call("identity.get", args({bytes(uid)})));
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->map_get("signers")->as_array()->size(), 2u);
  // A new signer is listed after the one from the genesis, so the phone is at index 1. Its signer
  // id is the SHA-256 of its public key, the same rule that genesis_of follows.
  const CborValue& phone = (*detail->map_get("signers")->as_array())[1];
  EXPECT_EQ(field(phone, "signerId"), raw_app::sha256(key));
  EXPECT_EQ(*phone.map_get("name")->as_text(), "phone");
  EXPECT_EQ(phone.map_get("fingerprint")->as_text()->size(), 9u);
}

// A key of the test's own that signs under the signing rule, as the genesis's first signer.
struct OwnKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The key pair is random, so genesis bytes and uids built from it differ on each run and no test
  // may compare them with fixed values.
  OwnKey() { crypto_sign_keypair(pk, sk); }
  Bytes pubkey() const { return Bytes(pk, pk + sizeof pk); }
  // Ed25519 over SHA-256(SHA-256(data)) XOR SHA-256(claim): what a genesis signature covers.
  Bytes sign_genesis(const Bytes& data, const Bytes& claim) const {
    // The inner hash of data is the uid, so the signed message is SHA-256(uid) XOR SHA-256(claim).
    // Mixing in the claim binds the signature to it: the same data under another claim needs
    // another signature.
    Bytes m = raw_app::sha256(raw_app::sha256(data));
    const Bytes c = raw_app::sha256(claim);
    for (size_t i = 0; i < 32; i++) m[i] ^= c[i];
    Bytes signature(crypto_sign_BYTES);
    // The length pointer may be null because a detached Ed25519 signature always fills
    // crypto_sign_BYTES, 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, m.data(), m.size(), sk);
    return signature;
  }
};

// Entries keep the order they are given in, which matters because that order ends up in the
// encoded bytes and so in every hash and signature over them.
CborValue text_map(std::vector<std::pair<std::string, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(text(k), std::move(v));
  return CborValue::map(std::move(m));
}

// The genesis identity.create writes, for this key, with its entries changed by edit.
Bytes genesis_of(const OwnKey& key, int64_t time, const std::function<void(CborValue::Map&)>& edit = {}) {
  // The leading star copies the map out before the temporary value that owns it is destroyed at
  // the end of the statement; keeping the pointer from as_map() would leave it dangling.
  CborValue::Map m = *text_map({{"name", text("Eve")},
                                {"time", CborValue::integer(time)},
                                {"_type", text("identity")},
                                {"share", text_map({{"self", CborValue::boolean(true)}})},
                                {"write", text_map({{"*", text("hash")}, {"$delete", text("hash")}})},
                                {"signers", CborValue::array({text_map({{"pubkey", bytes(key.pubkey())},
                                                                        {"signerId", bytes(raw_app::sha256(key.pubkey()))}})})}})
                         .as_map();
  // The edit comes before encoding, and callers sign the bytes returned here. An altered genesis
  // thus still carries a matching signature, and a refusal must come from its content.
  if (edit) edit(m);
  return vesk::encode_value(CborValue::map(std::move(m)));
}

// The time has to equal the one inside the genesis, and the type names the kind of document being
// created. The cases below vary each of these to see the claim refused.
Bytes creation_claim(int64_t time, const std::string& type = "identity") {
  return vesk::encode_value(
      text_map({{"time", CborValue::integer(time)}, {"type", text(type)}, {"intent", text("create")}}));
}

// verifyGenesis vouches for an identity's genesis only: any other data, each signed by
// the first key it names under a claim of its own, is refused.
TEST(IdentityApi, VerifyGenesisVouchesOnlyForAnIdentityGenesis) {
  Core core;
  auto admin = core.connected("admin", 1, true);
  const OwnKey key;
  const int64_t time = 1700000000123;
  // Builds an edit that replaces the value of an existing entry in place, keeping its position. It
  // adds nothing when the name is absent, which is why the case with an extra uid appends its
  // entry itself.
  auto set = [](const char* name, CborValue value) {
    return [name, value](CborValue::Map& m) {
      for (auto& [k, v] : m)
        if (*k.as_text() == name) v = value;
    };
  };
  // A document of another type that also names a first signer key. It would pass a check that
  // looked only at whether the first key it names made the signature.
  const Bytes forged_request = vesk::encode_value(
      text_map({{"_type", text("request")},
                {"kind", text("joinRequest")},
                {"uid", text(std::string(64, 'a'))},
                {"status", text("accepted")},
                {"signers", CborValue::array({text_map({{"pubkey", bytes(key.pubkey())}})})},
                {"time", CborValue::integer(time)}}));
  struct Case {
    const char* name;
    Bytes data;
    Bytes claim;
    bool vouched;
  };
  // The first row is the control: it shows that the key, the signing rule and the claim used here
  // are accepted, so the refusals after it come from what each row changes. The last row leaves
  // the genesis alone and moves only the claim's time, by one.
  const std::vector<Case> cases = {
      {"the genesis as the core writes it", genesis_of(key, time), creation_claim(time), true},
      {"a request document signed by its own first key", forged_request, creation_claim(time, "request"), false},
      {"the same under an identity's claim", forged_request, creation_claim(time), false},
      {"another type", genesis_of(key, time, set("_type", text("note"))), creation_claim(time), false},
      {"other write rules", genesis_of(key, time, set("write", text_map({{"*", text("*")}}))), creation_claim(time), false},
      {"a uid of its own", genesis_of(key, time, [](CborValue::Map& m) { m.emplace_back(text("uid"), bytes(Bytes(32, 7))); }),
       creation_claim(time), false},
      {"a second signer",
       genesis_of(key, time, set("signers", CborValue::array({text_map({{"pubkey", bytes(key.pubkey())},
                                                                         {"signerId", bytes(raw_app::sha256(key.pubkey()))}}),
                                                               text_map({{"pubkey", bytes(Bytes(32, 9))}})}))),
       creation_claim(time), false},
      {"a signer id that is not its key's",
       genesis_of(key, time, set("signers", CborValue::array({text_map({{"pubkey", bytes(key.pubkey())},
                                                                         {"signerId", bytes(Bytes(32, 1))}})}))),
       creation_claim(time), false},
      {"the claim of another time", genesis_of(key, time), creation_claim(time + 1), false},
  };
  for (const Case& c : cases) {
    // Each row is signed afresh over its own data and claim, so the signature is valid in all of
    // them, including those expected to be false. A refusal is an ack with false, not an err;
    // ack() would turn an err into nullopt and fail the comparison.
    auto reply = ack(admin->call("identity.verifyGenesis",
                                 args({bytes(c.data), bytes(key.sign_genesis(c.data, c.claim)), bytes(c.claim)})));
    EXPECT_EQ(reply, CborValue::boolean(c.vouched)) << c.name << ": " << (reply ? vesk::cbor_diagnostic(*reply) : "err");
  }
}

// "methods" still fits its bounded answer with every identity operation listed, in the
// order lookups follow, each with the texts it documents itself by.
TEST(IdentityApi, MethodsListsTheIdentityOperationsInOrder) {
  Core core;
  auto admin = core.connected("admin", 1, true);
  auto methods = ack(admin->call("methods"));
  ASSERT_TRUE(methods) << core.proc.out;
  // Names are collected in the order the reply's map holds them, and the comparison is with an
  // ordered list. Adding, removing or moving an identity operation in the core therefore means
  // changing the list below as well.
  std::vector<std::string> identity_ops;
  for (const auto& [k, v] : *methods->as_map())
    if (k.as_text()->rfind("identity.", 0) == 0) identity_ops.push_back(*k.as_text());
  EXPECT_EQ(identity_ops, (std::vector<std::string>{
                              "identity.signer.create", "identity.signer.add", "identity.export",
                              "identity.signer.remove", "identity.sign", "identity.verify", "identity.verifyGenesis",
                              "identity.verifyRaw", "identity.verify.response", "identity.create", "identity.list",
                              "identity.get", "identity.update", "identity.remove", "identity.contact.list",
                              "identity.contact.import", "identity.contact.request.send",
                              "identity.contact.request.list", "identity.contact.request.accept",
                              "identity.contact.request.decline", "identity.contact.add", "identity.join.enable",
                              "identity.join.disable"}));
  const CborValue* exported = methods->map_get("identity.export");
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported->map_get("args")->as_text(), "(uid: Uid): Document");
  // An operation without a description leaves out the "doc" entry instead of sending an empty one,
  // while "args" is still there.
  EXPECT_EQ(exported->map_get("doc"), nullptr);
  EXPECT_EQ(*methods->map_get("identity.create")->map_get("doc")->as_text(),
            "Create new identity. Returns genesis CBOR for ds.inject.");
}

// A name of 255 bytes is kept whole in the genesis; the record keeps what fits its field
// and cuts on a character boundary, so every later reply still decodes.
TEST(IdentityApi, ALongNameIsCutOnACharacterBoundary) {
  Core core;
  auto admin = core.connected("admin", 1, true);
  std::string name;
  while (name.size() + 3 <= 255) name += "\xe2\x82\xac";  // the euro sign, three bytes
  // The loop stops at 85 euro signs, exactly 255 bytes, the longest name that create accepts.
  const CborValue created = create(*admin, name);
  // The genesis is decoded here to show that shortening the name for the record does not touch the
  // signed document.
  auto genesis = vesk::decode_cbor(field(created, "data"));
  ASSERT_TRUE(genesis);
  EXPECT_EQ(*genesis->map_get("name")->as_text(), name);
  auto detail = ack(admin->call("identity.get", args({*created.map_get("uid")})));
  ASSERT_TRUE(detail) << "the reply must decode";
  // 45 bytes are 15 whole euro signs. A cut at 46 or 47 would leave part of a character, which is
  // not valid UTF-8 and so not valid CBOR text.
  EXPECT_EQ(*detail->map_get("name")->as_text(), name.substr(0, 45));
  // The list is checked as well as the single record, because one name cut in the middle of a
  // character would spoil the reply for all identities in it.
  auto list = ack(admin->call("identity.list"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->as_array()->size(), 1u);
}

// ---- signing and verification -----------------------------------------------------------

TEST(IdentityApi, SignThenVerifyRoundTrip) {
  Core core;
  auto admin = core.connected("admin", 1, true);
  const Bytes uid = field(create(*admin, "Carol"), "uid");
  const Bytes data = {'a', ' ', 'd', 'o', 'c', 'u', 'm', 'e', 'n', 't'};
  const Bytes claim = {'e', 'd', 'i', 't', '#', '1'};
  // The data is 10 bytes of plain content rather than a 32-byte hash, so this also shows that sign
  // and verify accept data of other lengths.
  auto signed_reply = ack(admin->call("identity.sign", args({bytes(uid), bytes(data), bytes(claim)})));
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(field(*signed_reply, "uid"), uid);
  const Bytes sign = field(*signed_reply, "sign");
  const Bytes signer_id = field(*signed_reply, "signerId");
  ASSERT_EQ(sign.size(), 64u);

  // uid and signer id stay fixed, and only the three parts that the signature has to bind together
  // vary.
  auto verify = [&](const Bytes& d, const Bytes& s, const Bytes& c) {
    return ack(admin->call("identity.verify", args({bytes(uid), bytes(d), bytes(s), bytes(signer_id), bytes(c)})));
  };
  EXPECT_EQ(verify(data, sign, claim), CborValue::boolean(true));
  // Each row starts as a full valid set and then gets a single flipped bit in one part, so a true
  // answer would show that this part is not covered. In the data, index 4 turns "document" into
  // "dobument".
  struct Flip {
    const char* what;
    Bytes d, s, c;
  } flips[] = {
      {"data", data, sign, claim},
      {"signature", data, sign, claim},
      {"claim", data, sign, claim},
  };
  flips[0].d[4] ^= 0x01;
  flips[1].s[20] ^= 0x01;
  flips[2].c[2] ^= 0x01;
  for (const Flip& f : flips) EXPECT_EQ(verify(f.d, f.s, f.c), CborValue::boolean(false)) << f.what;

  // A signature of the wrong length is an error with code 345, unlike a well-formed but wrong one,
  // which is answered with false. This call also leaves out the claim, which is optional.
  EXPECT_EQ(err_text(admin->call("identity.verify", args({bytes(uid), bytes(data), bytes(Bytes(63, 1)),
                                                          bytes(signer_id)}))),
            "345 Invalid signature: expected Buffer(64).");
  // 16385 bytes is one more than 16 KiB; the request is refused before anything is signed.
  EXPECT_EQ(err_text(admin->call("identity.sign", args({bytes(uid), bytes(Bytes(16385, 1))}))),
            "345 Data too large or empty.");
}

// ---- what each app may see and do -------------------------------------------------------

// Records a granted and an ungranted app in dir's apps database beside what is there,
// with the core's own functions (the grant operations belong to another part of the API).
void record_apps(const std::string& dir, const Bytes& granted_vsid, const Bytes& other_vsid, const Bytes& uid) {
  // The database functions take no path and work on the current directory, so the test process
  // moves into dir and back again. getcwd with a null buffer allocates the string, hence the free
  // at the end. No core may be running on dir meanwhile, since it would hold its own view of the
  // same database.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  vesk_platform_install_defaults();
  vesk_core db{};
  // Loading first keeps the admin app that the earlier core recorded; without that record the
  // admin could not reconnect as a known app.
  ASSERT_EQ(vesk_app_db_load(&db), 0);
  ASSERT_NE(vesk_app_db_store_app(&db, granted_vsid.data(), "granted", nullptr, 0, false), nullptr);
  // The grant names the app by its id, so it follows the call that stores that app. The other app
  // is stored without one, which makes it known and approved but entitled to no identity.
  ASSERT_EQ(vesk_app_db_grant_identity(&db, granted_vsid.data(), uid.data()), 0);
  ASSERT_NE(vesk_app_db_store_app(&db, other_vsid.data(), "other", nullptr, 0, false), nullptr);
  vesk_app_db_clear(&db);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

// Three approved apps on one core: an admin, an app granted the "Shared" identity, and one granted
// nothing. SetUp runs the core twice, because the grant is written straight into the database
// between the two runs.
class IdentityRights : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      Core first;
      dir_ = first.dir;
      auto admin = first.connected("admin", 1, true);
      granted_uid_ = field(create(*admin, "Shared"), "uid");
      private_uid_ = field(create(*admin, "Private"), "uid");
      // The first core has to be gone before its database is edited. Its directory was copied to
      // dir_ and outlives it, so the second core finds both identities there.
      first.proc.kill_now();
    }
    // These two never connect, hence the descriptor -1. They exist only to work out the app ids
    // that the same names and keys will have when the real apps connect below.
    App granted_probe(-1, "granted", 2), other_probe(-1, "other", 3);
    record_apps(dir_, granted_probe.app_id(), other_probe.app_id(), granted_uid_);
    core_ = std::make_unique<Core>(dir_);
    admin_ = core_->connected("admin", 1, true);
    granted_ = core_->connected("granted", 2, false);
    other_ = core_->connected("other", 3, false);
  }

  std::string dir_;
  Bytes granted_uid_, private_uid_;
  // The core is declared before the apps, and members are destroyed in reverse order, so the apps
  // close their connections while the core object still exists.
  std::unique_ptr<Core> core_;
  std::unique_ptr<App> admin_, granted_, other_;
};

TEST_F(IdentityRights, ListAndGetShowWhatIsGranted) {
  auto admin_list = ack(admin_->call("identity.list"));
  // The admin sees both identities in the order they were created, the granted app only its own.
  EXPECT_EQ(uids_of(admin_list), (std::vector<Bytes>{granted_uid_, private_uid_}));
  ASSERT_TRUE(admin_list);
  EXPECT_TRUE((*admin_list->as_array())[0].map_get("signers"));
  // "privkey" is a flag saying that a private key is present; the list does not carry the key
  // itself.
  EXPECT_EQ(*(*admin_list->as_array())[0].map_get("privkey"), CborValue::boolean(true));

  auto granted_list = ack(granted_->call("identity.list"));
  EXPECT_EQ(uids_of(granted_list), (std::vector<Bytes>{granted_uid_}));
  ASSERT_TRUE(granted_list);
  EXPECT_EQ((*granted_list->as_array())[0].map_get("signers"), nullptr);
  EXPECT_EQ(uids_of(ack(other_->call("identity.list"))), std::vector<Bytes>{});

  // One row for each kind of outcome. An ungranted identity that exists gives 403, an unknown uid
  // asked for by the admin gives 404, and a uid of 31 bytes is refused with 400 for its length.
  // Even for its own identity a granted app gets no signers.
  struct Get {
    App* app;
    Bytes uid;
    std::string refusal;  // empty: shown
    bool with_signers;
  } gets[] = {
      {admin_.get(), private_uid_, "", true},
      {granted_.get(), granted_uid_, "", false},
      {granted_.get(), private_uid_, "403 Identity not granted", false},
      {other_.get(), granted_uid_, "403 Identity not granted", false},
      {admin_.get(), Bytes(32, 9), "404 Identity not found", false},
      {admin_.get(), Bytes(31, 9), "400 Argument 1 must be Buffer(32)", false},
  };
  for (const Get& g : gets) {
    auto reply = g.app->call("identity.get", args({bytes(g.uid)}));
    if (!g.refusal.empty()) {
      EXPECT_EQ(err_text(reply), g.refusal) << g.app->name();
      continue;
    }
    auto detail = ack(reply);
    ASSERT_TRUE(detail) << g.app->name() << " " << err_text(reply);
    EXPECT_EQ(field(*detail, "uid"), g.uid);
    EXPECT_EQ(detail->map_get("signers") != nullptr, g.with_signers) << g.app->name();
    EXPECT_TRUE(detail->map_get("contacts") && detail->map_get("hosts"));
  }
  // A value of the wrong type gets a message without the length, unlike a byte string of the wrong
  // size above.
  EXPECT_EQ(err_text(other_->call("identity.get", args({text("x")}))), "400 Argument 1 must be Buffer");
}

TEST_F(IdentityRights, OnlyAdminsAndGrantedAppsMayActForAnIdentity) {
  const Bytes data(32, 0x5a);
  // A granted app signs with its identity; the signature verifies for anyone.
  auto signed_reply = ack(granted_->call("identity.sign", args({bytes(granted_uid_), bytes(data)})));
  ASSERT_TRUE(signed_reply);
  // The verifying app has no grant for this identity. Checking a signature needs none, whereas
  // making one does.
  EXPECT_EQ(ack(other_->call("identity.verify", args({bytes(granted_uid_), bytes(data), *signed_reply->map_get("sign"),
                                                        *signed_reply->map_get("signerId")}))),
            CborValue::boolean(true));

  const std::string admin_only = "403 Admin permission required";
  // Signing is refused for lack of a grant, while the other operations need an admin even when the
  // app holds a grant for the identity. The verify.response row uses an id for which no question
  // is open and still gets 403 rather than 404, so the right is checked before the question is
  // looked up.
  struct Refusal {
    App* app;
    const char* op;
    CborValue args;
    std::string expected;
  } refusals[] = {
      {other_.get(), "identity.sign", args({bytes(granted_uid_), bytes(data)}), "403 Identity not granted"},
      {granted_.get(), "identity.sign", args({bytes(private_uid_), bytes(data)}), "403 Identity not granted"},
      {granted_.get(), "identity.export", args({bytes(granted_uid_)}), admin_only},
      {other_.get(), "identity.export", args({bytes(granted_uid_)}), admin_only},
      {granted_.get(), "identity.update", args({bytes(granted_uid_), raw_app::map({{"name", text("mine")}})}), admin_only},
      {other_.get(), "identity.update", args({bytes(granted_uid_), raw_app::map({{"name", text("mine")}})}), admin_only},
      {granted_.get(), "identity.create", args({text("x")}), admin_only},
      {granted_.get(), "identity.remove", args({bytes(granted_uid_)}), admin_only},
      {granted_.get(), "identity.signer.create", args({bytes(granted_uid_)}), admin_only},
      {granted_.get(), "identity.signer.add", args({bytes(granted_uid_), bytes(Bytes(32, 1))}), admin_only},
      {granted_.get(), "identity.signer.remove", args({bytes(granted_uid_), bytes(Bytes(32, 1))}), admin_only},
      {granted_.get(), "identity.verifyRaw", args({bytes(Bytes(32, 1)), bytes(data), bytes(Bytes(64, 1))}), admin_only},
      {granted_.get(), "identity.verify.response", args({CborValue::integer(1), CborValue::boolean(true)}), admin_only},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(err_text(r.app->call(r.op, r.args)), r.expected) << r.app->name() << " " << r.op;

  // Nothing changed: the admin still exports the identity under its name.
  auto exported = ack(admin_->call("identity.export", args({bytes(granted_uid_)})));
  // The refused updates tried to rename the identity to "mine" and one refused call tried to
  // remove it, so finding it under "Shared" shows that neither took effect.
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported->map_get("name")->as_text(), "Shared");
}

// Who hears of a change: admin apps and apps granted an identity get ["identity"]; an app
// granted nothing gets no signal.
TEST_F(IdentityRights, ChangesAreSignalledToAdminAndGrantedApps) {
  std::map<App*, int> subscription;
  for (App* a : {admin_.get(), granted_.get(), other_.get()}) {
    // The subscription itself is answered with a first signal. It is read here so that the next
    // one on this id is about the change made below.
    subscription[a] = a->request("signals");
    auto first = a->reply(subscription[a]);
    ASSERT_TRUE(first && first->map_get("sig")) << a->name();
  }
  // The renamed identity is the private one, which the granted app may not see. It is signalled
  // all the same: holding any grant is enough, and the signal says only that identities changed,
  // not which.
  ASSERT_TRUE(ack(admin_->call("identity.update", args({bytes(private_uid_), raw_app::map({{"name", text("Renamed")}})}))));
  for (App* a : {admin_.get(), granted_.get()}) EXPECT_EQ(next_signal(*a, subscription[a]), args({text("identity")})) << a->name();
  // A signal for the other app would have been sent before the answer to its next call.
  ASSERT_TRUE(ack(other_->call("version")));
  // The zero wait is enough because replies on one connection arrive in order: with the version
  // answer already read, an earlier signal would have been received too.
  EXPECT_FALSE(other_->reply(subscription[other_.get()], 0));
  // An update that changes nothing is not signalled.
  ASSERT_TRUE(ack(admin_->call("identity.update", args({bytes(private_uid_), raw_app::map({})}))));
  // The version call plays the same part here: once it is answered, a signal from the empty update
  // would already have arrived.
  ASSERT_TRUE(ack(granted_->call("version")));
  EXPECT_FALSE(granted_->reply(subscription[granted_.get()], 0));
}

// Removing an identity closes the node connections made for it, and only those.
TEST(IdentityApi, RemoveClosesTheConnectionsOfThatIdentity) {
  // Carol is the remote peer who connects once to alice and once to bob, both served by this one
  // core. The two connections differ only in the identity they were made for.
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2), carol("carol", 0xC3);
  std::string dir = make_temp_dir();
  write_identity_db(dir, {{&alice, true, {&carol}, {}}, {&bob, true, {&carol}, {}}, {&carol, false, {}, {}}});
  Core core(dir, false);
  ASSERT_TRUE(core.proc.wait_for_output("Node port ")) << core.proc.out;
  // The core chose its own port, so the number is read from its output. The 10 skips "Node port ",
  // and stoi stops at the first character that is not a digit.
  const uint16_t port = static_cast<uint16_t>(std::stoi(core.proc.out.substr(core.proc.out.find("Node port ") + 10)));
  WirePeer to_alice, to_bob;
  std::string why;
  ASSERT_TRUE(to_alice.connect_to(port) && to_alice.client_handshake(carol, alice, &why)) << why << core.proc.out;
  ASSERT_TRUE(to_bob.connect_to(port) && to_bob.client_handshake(carol, bob, &why)) << why << core.proc.out;

  auto admin = core.connected("admin", 1, true);
  const Bytes alice_uid(alice.uid, alice.uid + 32), bob_uid(bob.uid, bob.uid + 32);
  EXPECT_EQ(ack(admin->call("identity.remove", args({bytes(alice_uid)}))), CborValue::boolean(true));
  EXPECT_TRUE(to_alice.closed_by_peer()) << core.proc.out;
  // An open socket alone would prove little, so bob's connection has to answer a ping with a pong
  // after alice has been removed.
  ASSERT_TRUE(to_bob.send_encrypted(cbor_map_bool("ping", true)));
  bool ponged = false;  // the core's own requests on the connection may come first
  Bytes frame;
  // Reads at most five frames, and stops early at the pong or when reading fails, so a silent
  // connection fails the test instead of hanging it.
  for (int i = 0; i < 5 && !ponged && to_bob.read_encrypted(frame); i++) ponged = cbor_has_bool(frame, "pong", true);
  EXPECT_TRUE(ponged) << core.proc.out;
  const std::vector<Bytes> left = uids_of(ack(admin->call("identity.list")));
  EXPECT_EQ(std::count(left.begin(), left.end(), alice_uid), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), bob_uid), 1);
  // Removing twice is an error and not a quiet success, which also confirms that the first call
  // deleted the record.
  EXPECT_EQ(err_text(admin->call("identity.remove", args({bytes(alice_uid)}))), "404 Identity not found");
}

// ---- the verify bridge --------------------------------------------------------------------

class VerifyBridge : public ::testing::Test {
 protected:
  // Brings up two admin apps that listen for signals and one ordinary app that asks. Each of the
  // later two goes through pending and is approved by the first admin, and both states are read in
  // turn because each arrives as a separate status message.
  void SetUp() override {
    admin1_ = core_.connected("admin-1", 1, true);
    // A second app asking for admin waits until the first approves it.
    admin2_ = core_.app("admin-2", 2);
    ASSERT_TRUE(admin2_->hello());
    ASSERT_TRUE(admin2_->auth({}, true));
    ASSERT_EQ(admin2_->status().status, "pending");
    ASSERT_TRUE(ack(admin1_->call("app.approve", args({bytes(admin2_->app_id())}))));
    ASSERT_EQ(admin2_->status().status, "approved");
    ASSERT_TRUE(admin2_->ready());
    asker_ = core_.app("asker", 3);
    asker_->hello();
    asker_->auth({}, false);
    ASSERT_EQ(asker_->status().status, "pending");
    ASSERT_TRUE(ack(admin1_->call("app.approve", args({bytes(asker_->app_id())}))));
    ASSERT_EQ(asker_->status().status, "approved");
    ASSERT_TRUE(asker_->ready());
    for (App* a : {admin1_.get(), admin2_.get()}) {
      // Both admins subscribe only after all approvals. The first signal, ["ok"], confirms the
      // subscription and is consumed here, and the request id is kept because later signals arrive
      // under it.
      int id = a->request("signals");
      EXPECT_EQ(ack_sig(a->reply(id)), args({text("ok")}));
      signals_[a] = id;
    }
  }

  static std::optional<CborValue> ack_sig(const std::optional<CborValue>& reply) {
    // Unlike next_signal this drops nothing, so it can be used to wait for the app signals that
    // next_signal skips.
    if (!reply || !reply->map_get("sig")) return std::nullopt;
    return *reply->map_get("data");
  }
  // True when the request ends with {fin} (signals still in flight are skipped).
  static bool ended(App* a, int id) {
    // Waiting for fin shows that the core has handled the end request, so what the test does next
    // comes after the cancellation. Ten replies without one, or a timeout, count as not ended.
    for (int i = 0; i < 10; i++) {
      auto r = a->reply(id);
      if (!r) return false;
      if (r->map_get("fin")) return true;
    }
    return false;
  }
  // Asks to verify under an identity the core does not know.
  int ask(const Bytes& data) {
    // Returns the request id without waiting, since the answer depends on what the admins do. The
    // signature has the required 64 bytes, so the request passes the length check and reaches the
    // bridge; the other filler values are the ones question_id expects to see again.
    return asker_->request("identity.verify", args({bytes(Bytes(32, 0x71)), bytes(data), bytes(Bytes(64, 2)),
                                                    bytes(Bytes(32, 3)), bytes(Bytes(5, 4))}));
  }
  // Takes the next question from this admin's signals, checks that the asker's values came through
  // unchanged and returns the id to answer with. Data is passed on as given under "hash": the
  // three bytes {1, 2, 3} arrive as three bytes. A missing signal or id gives -1.
  int64_t question_id(App* a, const Bytes& data) {
    auto s = next_signal(*a, signals_[a]);
    EXPECT_TRUE(s) << a->name();
    if (!s) return -1;
    const CborValue::Array& items = *s->as_array();
    EXPECT_EQ(*items[0].as_text(), "identity.verify.request");
    const CborValue& body = items[1];
    EXPECT_EQ(field(body, "uid"), Bytes(32, 0x71));
    EXPECT_EQ(field(body, "hash"), data);
    EXPECT_EQ(field(body, "signerId"), Bytes(32, 3));
    EXPECT_EQ(field(body, "claim"), Bytes(5, 4));
    return body.map_get("id") && body.map_get("id")->as_i64() ? *body.map_get("id")->as_i64() : -1;
  }
  std::optional<CborValue> respond(App* a, int64_t id, CborValue result) {
    return a->call("identity.verify.response", args({CborValue::integer(id), std::move(result)}));
  }

  // Started when the fixture is constructed, so it is already up when SetUp runs, and declared
  // first so that it is destroyed after the apps.
  Core core_;
  std::unique_ptr<App> admin1_, admin2_, asker_;
  std::map<App*, int> signals_;
};

TEST_F(VerifyBridge, TheFirstAnswerWinsAndTheSecondFindsNothing) {
  const Bytes data(32, 0x33);
  int asked = ask(data);
  const int64_t id = question_id(admin1_.get(), data);
  // Both admins are asked under one shared id, which is how a second answer can be recognised as
  // late.
  EXPECT_EQ(question_id(admin2_.get(), data), id);
  // The question stays open until an admin app answers.
  EXPECT_FALSE(asker_->reply(asked, 200));

  // The true acked to the responder means that its answer was taken, not what it said. The asker
  // receives the verdict separately, on its own request.
  EXPECT_EQ(ack(respond(admin2_.get(), id, CborValue::boolean(true))), CborValue::boolean(true));
  EXPECT_EQ(ack(asker_->reply(asked)), CborValue::boolean(true));
  EXPECT_EQ(err_text(respond(admin1_.get(), id, CborValue::boolean(false))), "404 Verify request not found");

  // Each question has its own id and its own answer, null included.
  int second = ask(Bytes{1, 2, 3});
  const int64_t next = question_id(admin1_.get(), Bytes{1, 2, 3});
  EXPECT_EQ(question_id(admin2_.get(), Bytes{1, 2, 3}), next);
  EXPECT_GT(next, id);
  // An answer of the wrong type is refused without using up the question, so the same id can still
  // be answered on the next line.
  EXPECT_EQ(err_text(respond(admin1_.get(), next, CborValue::integer(1))), "400 Argument 1 (result) must be bool or null");
  // The responder gets true even though its verdict is null, meaning undecided; the null goes to
  // the asker as a normal ack.
  EXPECT_EQ(ack(respond(admin1_.get(), next, CborValue::null())), CborValue::boolean(true));
  EXPECT_EQ(ack(asker_->reply(second)), CborValue::null());
}

TEST_F(VerifyBridge, AQuestionWhoseAskerLeftOrCancelledIsForgotten) {
  const Bytes data(32, 0x44);
  int asked = ask(data);
  const int64_t cancelled = question_id(admin1_.get(), data);
  // The second admin was asked as well, so its copy is read off here; otherwise its next
  // question_id call would return the cancelled question.
  question_id(admin2_.get(), data);
  asker_->send(raw_app::map({{"end", CborValue::integer(asked)}}));
  ASSERT_TRUE(ended(asker_.get(), asked));
  EXPECT_EQ(err_text(respond(admin1_.get(), cancelled, CborValue::boolean(true))), "404 Verify request not found");

  ask(data);
  const int64_t left = question_id(admin1_.get(), data);
  question_id(admin2_.get(), data);
  // This time the asker disconnects without ending its request, so the core has to drop the
  // question by itself.
  asker_->close_now();
  // The admin apps hear that an app left once its requests are gone.
  auto gone = ack_sig(admin1_->reply(signals_[admin1_.get()]));
  EXPECT_EQ(gone, args({text("app")}));
  EXPECT_EQ(err_text(respond(admin1_.get(), left, CborValue::boolean(true))), "404 Verify request not found");
}

TEST_F(VerifyBridge, WithNoAdminAppListeningTheAnswerIsNull) {
  for (App* a : {admin1_.get(), admin2_.get()}) {
    // Both apps stay connected and keep their admin rights; only their signal subscriptions end. A
    // question therefore depends on who is listening and not on who is connected.
    a->send(raw_app::map({{"end", CborValue::integer(signals_[a])}}));
    ASSERT_TRUE(ended(a, signals_[a])) << a->name();
  }
  // With nobody to ask, the asker gets null at once instead of waiting for an answer that cannot
  // come.
  EXPECT_EQ(ack(asker_->reply(ask(Bytes(32, 0x55)))), CborValue::null());
  // A known identity and signer is decided by the core itself, listeners or not.
  const Bytes uid = field(create(*admin1_, "Known"), "uid");
  auto signed_reply = ack(admin1_->call("identity.sign", args({bytes(uid), bytes(Bytes(32, 6))})));
  ASSERT_TRUE(signed_reply);
  // With no listeners the bridge would give null, so true shows that the core checked the
  // signature itself.
  EXPECT_EQ(ack(asker_->call("identity.verify", args({bytes(uid), bytes(Bytes(32, 6)), *signed_reply->map_get("sign"),
                                                       *signed_reply->map_get("signerId")}))),
            CborValue::boolean(true));
}

}  // namespace identity_api_test
}  // namespace
