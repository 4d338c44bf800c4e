// The directory methods as the front end calls them through the RPC server: the argument
// table and what each refusal says; the sign reply and the found entry's checks; the
// relay's own errors (an err without data, a "time" that is no integer) against the
// test directory server; which entries speak for their uid (the genesis they carry and
// its key) and which only look like it; and, with real vesk-core processes, publish then
// find giving back exactly what the core signed with the identity's genesis, unpublish
// signing exactly {op, timestamp}, a contact request from a found entry reaching the
// other core, and an impostor's entry for the same uid found unverified and never sent to.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sodium.h>

#include "dashboard/directory/directory.h"
#include "dashboard/directory/tests/test_directory.h"
#include "sdk/app.h"
#include "sdk/tests/core_runner.h"

namespace vesk::dashboard {
namespace {
namespace methods_test {

using namespace std::chrono_literals;

CborValue t(const char* s) { return CborValue::text(s); }
CborValue b(const Bytes& v) { return CborValue::bytes(v); }
CborValue list(CborValue::Array a = {}) { return CborValue::array(std::move(a)); }
CborValue map_of(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}
Bytes sha256(const Bytes& data) {
  Bytes out(32);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// A front end of one connection: sends {op, args, id} to the server and waits for the
// final reply of that id.
class FrontEnd {
 public:
  explicit FrontEnd(std::shared_ptr<sdk::RpcServer> server) : server_(std::move(server)) {
    connection_ = sdk::rpc_server_open_connection(*server_);
    sink_ = sdk::make_frame_sink([this](const CborValue& v) -> std::expected<void, sdk::SdkError> {
      std::lock_guard lock(mutex_);
      replies_.push_back(v);
      cv_.notify_all();
      return {};
    });
  }
  CborValue call(const std::string& op, CborValue args, std::chrono::seconds limit = 40s) {
    const uint64_t id = next_id_++;
    sdk::rpc_server_handle(*server_, map_of({{"op", t(op.c_str())}, {"args", std::move(args)}, {"id", CborValue::integer(id)}}),
                           sink_, nullptr, connection_);
    std::unique_lock lock(mutex_);
    CborValue found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& r : replies_) {
        for (const char* kind : {"ack", "err"}) {
          const CborValue* rid = r.map_get(kind);
          if (rid && rid->as_u64() == id) {
            found = r;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  // The ack's data; fails the test on anything else.
  CborValue ack(const std::string& op, CborValue args) {
    CborValue reply = call(op, std::move(args));
    EXPECT_TRUE(reply.map_get("ack")) << op << ": " << cbor_diagnostic(reply);
    const CborValue* data = reply.map_get("data");
    return data ? *data : CborValue::null();
  }
  // "<code> <msg>" of an err reply, or "(ack)".
  std::string err(const std::string& op, CborValue args) {
    CborValue reply = call(op, std::move(args));
    if (!reply.map_get("err")) return "(ack) " + cbor_diagnostic(reply);
    const CborValue* data = reply.map_get("data");
    return std::to_string(*data->map_get("code")->as_i64()) + " " + *data->map_get("msg")->as_text();
  }

 private:
  std::shared_ptr<sdk::RpcServer> server_;
  uint64_t connection_ = 0;
  sdk::FrameSink sink_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CborValue> replies_;
  uint64_t next_id_ = 1;
};

// An identity of our own making: its genesis (whose hash is its uid) names its key, and
// its documents are signed the way the core signs.
struct MadeIdentity {
  Bytes pubkey = Bytes(32), secret = Bytes(64), genesis, uid;
  explicit MadeIdentity(const char* type = "identity") {
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pubkey.data(), secret.data());
    genesis = encode_value(map_of({{"name", t("made")},
                                   {"time", CborValue::integer(1)},
                                   {"_type", t(type)},
                                   {"signers", list({map_of({{"pubkey", b(pubkey)}, {"signerId", b(sha256(pubkey))}})})}}));
    uid = sha256(genesis);
  }
  // The document of uid (this identity's unless given) listing signers (this identity
  // alone unless given), carrying a genesis (this identity's unless given; none when empty).
  Bytes document(const char* name = "carol", std::optional<Bytes> of = std::nullopt,
                 std::vector<const MadeIdentity*> signers = {}, std::optional<Bytes> with_genesis = std::nullopt) const {
    if (signers.empty()) signers = {this};
    CborValue::Array listed;
    for (const MadeIdentity* s : signers) listed.push_back(map_of({{"signerId", b(sha256(s->pubkey))}, {"pubkey", b(s->pubkey)}}));
    CborValue doc = map_of({{"uid", b(of.value_or(uid))}, {"name", t(name)}, {"signers", CborValue::array(std::move(listed))}});
    const Bytes carried = with_genesis.value_or(genesis);
    if (!carried.empty()) doc.as_map()->emplace_back(t("genesis"), b(carried));
    return encode_value(doc);
  }
  Bytes sign(const Bytes& data) const {
    Bytes sig(64);
    const Bytes m = sha256(data);
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), secret.data());
    return sig;
  }
  // The entry of data signed by this identity's key, for uid (this identity's unless given).
  CborValue cert(const Bytes& data, std::optional<Bytes> of = std::nullopt) const {
    return map_of({{"data", b(data)}, {"uid", b(of.value_or(uid))}, {"signerId", b(sha256(pubkey))}, {"sign", b(sign(data))}});
  }
};

TEST(SignReply, GivesTheSignedBytesAndTheThreeFieldsInOrder) {
  const Bytes data{1, 2, 3};
  const Bytes uid(32, 1), signer(32, 2), sig(64, 3);
  auto entry = parse_sign_reply(data, map_of({{"sign", b(sig)}, {"extra", t("x")}, {"signerId", b(signer)}, {"uid", b(uid)}}));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, map_of({{"data", b(data)}, {"uid", b(uid)}, {"signerId", b(signer)}, {"sign", b(sig)}}));

  struct Row {
    CborValue reply;
    const char* error;
  } rows[] = {
      {list(), "sign: missing uid"},
      {CborValue::map(), "sign: missing uid"},
      {map_of({{"uid", t("not bytes")}, {"signerId", b(signer)}, {"sign", b(sig)}}), "sign: missing uid"},
      {map_of({{"uid", b(uid)}, {"sign", b(sig)}}), "sign: missing signerId"},
      {map_of({{"uid", b(uid)}, {"signerId", b(signer)}}), "sign: missing sign"},
      // The first "uid" counts, even when a later one would do.
      {map_of({{"uid", CborValue::integer(1)}, {"uid", b(uid)}, {"signerId", b(signer)}, {"sign", b(sig)}}),
       "sign: missing uid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(cbor_diagnostic(row.reply));
    auto refused = parse_sign_reply(data, row.reply);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), row.error);
  }
}

// An entry speaks for its uid only when the genesis it carries hashes to that uid and the
// genesis's key signed it. Anybody can publish a self-consistent entry for somebody
// else's uid (with a key and a host of their own): it passes the signature check alone,
// never the full one.
TEST(SignedEntry, OnlyTheGenesisKeyOfItsUidMakesAnEntrySpeakForIt) {
  const MadeIdentity carol, mallory, later, note("note");
  const Bytes own = carol.document();
  struct Row {
    const char* name;
    CborValue cert;
    const char* error;  // of the full check; none: it passes
  } rows[] = {
      {"carol's own entry", carol.cert(own), nullptr},
      {"carol's uid with mallory's key, no genesis", mallory.cert(mallory.document("carol", carol.uid, {}, Bytes{}), carol.uid),
       "entry: cert carries no genesis"},
      {"carol's uid and genesis, mallory's key", mallory.cert(mallory.document("carol", carol.uid, {}, carol.genesis), carol.uid),
       "entry: not signed by its identity's genesis key"},
      {"carol's uid, mallory's genesis and key", mallory.cert(mallory.document("carol", carol.uid), carol.uid),
       "entry: genesis is not its uid's"},
      {"a later signer of carol's", later.cert(carol.document("carol", std::nullopt, {&carol, &later}), carol.uid),
       "entry: not signed by its identity's genesis key"},
      {"a uid whose genesis is no identity's", note.cert(note.document()), "entry: genesis is not an identity's"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(check_entry_signature(row.cert));
    auto checked = verify_signed_entry(row.cert);
    if (row.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), row.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(SignedEntry, VerifiesOnlyAnEntrySignedByASignerOfItsOwnDocument) {
  const MadeIdentity carol, mallory;
  const Bytes doc = carol.document();
  EXPECT_TRUE(verify_signed_entry(carol.cert(doc)));

  CborValue other_signer = carol.cert(doc);
  *other_signer.map_get("sign") = b(mallory.sign(doc));
  *other_signer.map_get("signerId") = b(sha256(mallory.pubkey));
  CborValue renamed = carol.cert(doc);
  *renamed.map_get("data") = b(carol.document("mallory"));
  CborValue bad_sign = carol.cert(doc);
  (*bad_sign.map_get("sign")->as_bytes())[0] ^= 1;
  CborValue other_uid = carol.cert(doc);
  *other_uid.map_get("uid") = b(Bytes(32, 0x77));
  CborValue not_a_document = carol.cert(Bytes{0x01});
  struct Row {
    const char* name;
    CborValue cert;
    const char* error;
  } rows[] = {
      {"not a map", list(), "entry: cert is not a map"},
      {"no data", map_of({{"uid", b(carol.uid)}}), "entry: cert has no data"},
      {"short sign", map_of({{"data", b(doc)}, {"uid", b(carol.uid)}, {"signerId", b(sha256(carol.pubkey))}, {"sign", b(Bytes(63))}}),
       "entry: cert has no sign"},
      {"data changed after signing", renamed, "entry: signature does not verify"},
      {"signature altered", bad_sign, "entry: signature does not verify"},
      {"signed by a key the document does not name", other_signer, "entry: cert's signer is not in its document"},
      {"uid not the document's", other_uid, "entry: cert uid is not its document's"},
      {"data not a document", not_a_document, "entry: cert data is not an identity document"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (auto check : {check_entry_signature, verify_signed_entry}) {
      auto checked = check(row.cert);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), row.error);
    }
  }
}

uint16_t unused_port() {
  TestDirectory gone;
  EXPECT_TRUE(gone.start());
  return gone.port;  // the server ends with the object; nobody listens there afterwards
}

// The methods over a link to nowhere and services without a core: what is refused
// before any relay or core request.
TEST(DirectoryMethods, ArgumentsAreCheckedBeforeAnyRequest) {
  DirectoryLinkOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/";
  options.log = [](DirectoryLogLevel, const std::string&) {};
  auto handle = start_directory_client(std::make_shared<sync::SharedApp>(), options);
  auto server = sdk::rpc_server_new();
  register_directory_methods(*server, handle);
  FrontEnd page(server);

  const MadeIdentity carol, mallory;
  CborValue tampered = carol.cert(carol.document());
  (*tampered.map_get("sign")->as_bytes())[5] ^= 0x40;
  const CborValue impostor = mallory.cert(mallory.document("carol", carol.uid, {}, carol.genesis), carol.uid);
  const CborValue uid = b(Bytes(32, 1));
  struct Row {
    const char* op;
    CborValue args;
    std::string reply;
  } rows[] = {
      {"directory.status", list(), "(ack) connected false"},
      {"directory.status", t("anything"), "(ack) connected false"},
      {"directory.find", map_of({}), "400 args must be an array"},
      {"directory.find", list(), "400 missing arg 0 (search)"},
      {"directory.publish", list(), "400 missing arg 0 (uid)"},
      {"directory.publish", list({t("uid")}), "400 arg 0 (uid) must be bytes"},
      {"directory.unpublish", t("x"), "400 args must be an array"},
      {"directory.unpublish", list({CborValue::integer(5)}), "400 arg 0 (uid) must be bytes"},
      {"directory.remove", list({b(Bytes{1})}), "400 arg 0 (id) must be a string"},
      {"directory.remove", list(), "400 missing arg 0 (id)"},
      {"directory.friendRequest", list({uid}), "400 missing arg 1 (entry)"},
      {"directory.friendRequest", list({t("x"), map_of({})}), "400 arg 0 (uid) must be bytes"},
      // Without a usable, verified cert the core is never asked (it would answer "no
      // kernel attached" here).
      {"directory.friendRequest", list({uid, list()}), "500 directory.friendRequest: entry: missing cert"},
      {"directory.friendRequest", list({uid, map_of({})}), "500 directory.friendRequest: entry: missing cert"},
      {"directory.friendRequest", list({uid, map_of({{"name", t("carol")}})}), "500 directory.friendRequest: entry: missing cert"},
      {"directory.friendRequest", list({uid, map_of({{"cert", tampered}})}),
       "500 directory.friendRequest: entry: signature does not verify"},
      {"directory.friendRequest",
       list({uid, map_of({{"uid", b(Bytes(32, 9))}, {"cert", carol.cert(carol.document())}})}),
       "500 directory.friendRequest: entry: uid is not its cert's"},
      {"directory.friendRequest", list({uid, map_of({{"cert", carol.cert(carol.document())}})}),
       "500 directory.friendRequest: no kernel attached"},
      // An entry that does not speak for its uid goes only on the user's say.
      {"directory.friendRequest", list({uid, map_of({{"cert", impostor}})}),
       "500 directory.friendRequest: entry: not signed by its identity's genesis key"},
      {"directory.friendRequest", list({uid, map_of({{"cert", impostor}}), map_of({{"unverified", CborValue::boolean(false)}})}),
       "500 directory.friendRequest: entry: not signed by its identity's genesis key"},
      {"directory.friendRequest", list({uid, map_of({{"cert", impostor}}), map_of({{"unverified", CborValue::boolean(true)}})}),
       "500 directory.friendRequest: no kernel attached"},
      {"directory.friendRequest", list({uid, map_of({{"cert", tampered}}), map_of({{"unverified", CborValue::boolean(true)}})}),
       "500 directory.friendRequest: entry: signature does not verify"},
      {"directory.publish", list({uid}), "500 directory.publish: no kernel attached"},
      {"directory.unpublish", list({uid}), "500 directory.unpublish: no kernel attached"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.op) + " " + cbor_diagnostic(row.args));
    if (row.reply.rfind("(ack)", 0) == 0) {
      EXPECT_EQ(page.ack(row.op, row.args), map_of({{"connected", CborValue::boolean(false)}}));
    } else {
      EXPECT_EQ(page.err(row.op, row.args), row.reply);
    }
  }
  stop_directory_client(*handle);
}

// The methods against the test directory server, without a core.
class WithRelay : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(relay.start());
    handle = link_to(relay, std::make_shared<sync::SharedApp>());
    server = sdk::rpc_server_new();
    register_directory_methods(*server, handle);
    page = std::make_unique<FrontEnd>(server);
  }
  void TearDown() override { stop_directory_client(*handle); }

  static std::shared_ptr<DirectoryHandle> link_to(TestDirectory& relay, std::shared_ptr<sync::SharedApp> kernel) {
    DirectoryLinkOptions options;
    options.url = relay.url();
    auto connected = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    options.log = [connected, once](DirectoryLogLevel level, const std::string&) {
      if (level == DirectoryLogLevel::Info) std::call_once(*once, [&] { connected->set_value(); });
    };
    auto h = start_directory_client(std::move(kernel), options);
    EXPECT_EQ(connected->get_future().wait_for(10s), std::future_status::ready);
    // The record comes just before the flag.
    EXPECT_TRUE(sdk::testing::eventually([&] { return h->connected->load(); }));
    return h;
  }

  TestDirectory relay;
  std::shared_ptr<DirectoryHandle> handle;
  std::shared_ptr<sdk::RpcServer> server;
  std::unique_ptr<FrontEnd> page;
};

TEST_F(WithRelay, TheRelaysAnswersAndErrorsReachTheFrontEnd) {
  EXPECT_EQ(page->ack("directory.status", list()), map_of({{"connected", CborValue::boolean(true)}}));
  EXPECT_TRUE(page->ack("directory.time", list()).as_i64());
  // The search goes to the relay as it came, null included.
  EXPECT_EQ(page->ack("directory.find", list({CborValue::null()})), list());
  EXPECT_TRUE(relay.proc.wait_for_output("request directory.find"));
  EXPECT_EQ(page->err("directory.remove", list({t("nobody")})), "500 directory.remove: rpc error 404: no such entry");

  ASSERT_TRUE(relay.command("fault errnodata"));
  EXPECT_EQ(page->err("directory.remove", list({t("nobody")})), "500 directory.remove: rpc error 0: (no message)");
  ASSERT_TRUE(relay.command("fault badtime"));
  EXPECT_EQ(page->err("directory.time", list()), "500 directory.time: decode: invalid type: Text(\"noon\"), expected i64");
  ASSERT_TRUE(relay.command("fault none"));
  EXPECT_TRUE(page->ack("directory.time", list()).as_i64());
}

// The cores of these tests reach each other on loopback: where the system allows, this
// test process and every process it starts live in a network of their own, so the
// identities they create are never announced off this machine.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (suites_selected({"DirectoryMethods", "SignReply", "SignedEntry", "WithCores", "WithRelay"}) &&
        private_network_available() && !enter_private_network())
      FAIL() << "cannot enter a private network";
  }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// A real core with an admin app link, as the services hold it.
struct CoreWithApp {
  explicit CoreWithApp(std::string app_name) : name(std::move(app_name)) {}
  void start() {
    const std::string socket = state.path + "/core.sock";
    core.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:" + socket}, state.path,
               {"VESK_STUN_HOST=stun.test.invalid"});
    ASSERT_TRUE(core.wait_for_output("App transport: unix:" + socket)) << core.out;
    auto fd = sdk::connect_core_socket(socket);
    ASSERT_TRUE(fd) << fd.error().message();
    sdk::ConnectOptions o;
    o.credential = sdk::AutomaticCredential{};
    o.protocols = {"dashboard"};
    o.admin = true;
    auto connected = sdk::app_connect(*fd, name, std::move(o));
    ASSERT_TRUE(connected) << connected.error().message();
    kernel->app = std::move(*connected);
  }
  CborValue call(const char* op, CborValue args) {
    auto reply = sdk::rpc_one_shot(*kernel->app->client, op, std::move(args));
    EXPECT_TRUE(reply) << op << ": " << reply.error().message();
    return reply ? *reply : CborValue::null();
  }
  Bytes create_identity(const char* who) {
    CborValue created = call("identity.create", list({t(who)}));
    const CborValue* uid = created.map_get("uid");
    const CborValue* data = created.map_get("data");
    if (uid && uid->as_bytes() && data && data->as_bytes()) {
      std::lock_guard lock(geneses_mutex);
      geneses[*uid->as_bytes()] = *data->as_bytes();
    }
    return uid && uid->as_bytes() ? *uid->as_bytes() : Bytes{};
  }
  // The genesis of an identity made here, as the store keeps it for the services.
  std::optional<Bytes> genesis(const Bytes& uid) {
    std::lock_guard lock(geneses_mutex);
    auto found = geneses.find(uid);
    if (found == geneses.end()) return std::nullopt;
    return found->second;
  }
  // What the core printed so far.
  const std::string& output() {
    core.wait_for_output_after(core.out.size(), "\n", 50);
    return core.out;
  }

  std::string name;
  sdk::testing::TempDir state;
  CoreProcess core;
  std::shared_ptr<sync::SharedApp> kernel = std::make_shared<sync::SharedApp>();
  std::mutex geneses_mutex;
  std::map<Bytes, Bytes> geneses;
};

class WithCores : public ::testing::Test {
 protected:
  // Each test's cores are new: their apps pin them in vaults of the test's own.
  void SetUp() override {
    ::setenv("VESK_APPS_DIR", apps.path.c_str(), 1);
    ::setenv("VESK_KEYSTORE", "off", 1);
    ASSERT_TRUE(relay.start());
  }

  struct Dashboard {
    std::unique_ptr<CoreWithApp> core;
    std::shared_ptr<DirectoryHandle> handle;
    std::shared_ptr<sdk::RpcServer> server;
    std::unique_ptr<FrontEnd> page;
  };
  void open(Dashboard& d, const char* app_name) {
    d.core = std::make_unique<CoreWithApp>(app_name);
    ASSERT_NO_FATAL_FAILURE(d.core->start());
    d.handle = WithRelay::link_to(relay, d.core->kernel);
    d.handle->genesis = [core = d.core.get()](const Bytes& uid) { return core->genesis(uid); };
    d.server = sdk::rpc_server_new();
    register_directory_methods(*d.server, d.handle);
    d.page = std::make_unique<FrontEnd>(d.server);
  }
  void TearDown() override {
    for (Dashboard* d : {&bob, &alice})
      if (d->handle) stop_directory_client(*d->handle);
  }

  sdk::testing::TempDir apps;
  TestDirectory relay;
  Dashboard bob, alice;
};

TEST_F(WithCores, PublishedEntriesAreWhatTheCoreSignedAndUnpublishSignsOpAndTimestamp) {
  ASSERT_NO_FATAL_FAILURE(open(bob, "Directory test bob"));
  const Bytes uid = bob.core->create_identity("Bob");
  ASSERT_EQ(uid.size(), 32u);
  const CborValue exported = bob.core->call("identity.export", list({b(uid)}));

  CborValue published = bob.page->ack("directory.publish", list({b(uid)}));
  ASSERT_TRUE(published.map_get("id")) << cbor_diagnostic(published);
  CborValue found = bob.page->ack("directory.find", list({b(uid)}));
  ASSERT_EQ(found.as_array() ? found.as_array()->size() : 0u, 1u) << cbor_diagnostic(found);
  const CborValue entry = (*found.as_array())[0];
  EXPECT_EQ(*entry.map_get("name"), t("Bob"));
  const CborValue& cert = *entry.map_get("cert");
  const Bytes& data = *cert.map_get("data")->as_bytes();
  // The data is the export as it stands with the identity's genesis, and the core's
  // signature holds over exactly it; the entry speaks for its uid.
  CborValue with_genesis = exported;
  with_genesis.as_map()->emplace_back(t("genesis"), b(*bob.core->genesis(uid)));
  EXPECT_EQ(decode_cbor(data).value(), with_genesis);
  EXPECT_EQ(bob.core->call("identity.verify", list({b(uid), b(data), *cert.map_get("sign"), *cert.map_get("signerId")})),
            CborValue::boolean(true));
  EXPECT_TRUE(verify_signed_entry(cert));
  EXPECT_EQ(*entry.map_get("verified"), CborValue::boolean(true));
  // A search by name finds the same entry, in any case.
  EXPECT_EQ(bob.page->ack("directory.find", list({t("bO")})), found);

  // With meta, the signed document ends with it, null included.
  for (const CborValue& meta : {map_of({{"bio", t("hello")}}), CborValue::null()}) {
    SCOPED_TRACE(cbor_diagnostic(meta));
    bob.page->ack("directory.publish", list({b(uid), meta, t("ignored")}));
    CborValue again = bob.page->ack("directory.find", list({b(uid)}));
    ASSERT_EQ(again.as_array()->size(), 1u);
    auto doc = decode_cbor(*(*again.as_array())[0].map_get("cert")->map_get("data")->as_bytes());
    ASSERT_TRUE(doc && doc->is_map());
    CborValue with_meta = with_genesis;
    with_meta.as_map()->emplace_back(t("meta"), meta);
    EXPECT_EQ(*doc, with_meta);
  }

  // The relay takes the unpublish only when its signed data is exactly {op, timestamp}.
  EXPECT_EQ(bob.page->ack("directory.unpublish", list({b(uid)})), CborValue::boolean(true));
  EXPECT_TRUE(relay.proc.wait_for_output("unpublished ")) << relay.proc.out;
  EXPECT_EQ(relay.proc.out.find("refused"), std::string::npos) << relay.proc.out;
  EXPECT_EQ(bob.page->ack("directory.find", list({b(uid)})), list());
  EXPECT_EQ(bob.page->err("directory.unpublish", list({b(uid)})), "500 directory.unpublish: rpc error 404: not published");
  // A uid the core does not hold: the export's refusal, behind the method and step.
  EXPECT_EQ(bob.page->err("directory.publish", list({b(Bytes(32, 3))})),
            "500 directory.publish: identity.export: rpc error 343: Failed to export identity.");
}

// With the relay out of reach the core still exports and signs; the relay's "time" then
// fails at once, as does every directory call while the link is known down: each is
// answered well within a second although the callers' limit stays at 15 s.
TEST_F(WithCores, DirectoryCallsWithTheRelayOutOfReachFailAtOnce) {
  bob.core = std::make_unique<CoreWithApp>("Directory test bob");
  ASSERT_NO_FATAL_FAILURE(bob.core->start());
  DirectoryLinkOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/";
  auto failed = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  options.log = [failed, once](DirectoryLogLevel level, const std::string&) {
    if (level == DirectoryLogLevel::Warning) std::call_once(*once, [&] { failed->set_value(); });
  };
  bob.handle = start_directory_client(bob.core->kernel, options);
  bob.server = sdk::rpc_server_new();
  register_directory_methods(*bob.server, bob.handle);
  bob.page = std::make_unique<FrontEnd>(bob.server);
  const Bytes uid = bob.core->create_identity("Bob");
  ASSERT_EQ(failed->get_future().wait_for(10s), std::future_status::ready);
  struct Row {
    const char* op;
    CborValue args;
  } rows[] = {
      {"directory.find", list({t("Ann")})},
      {"directory.publish", list({b(uid)})},
      {"directory.unpublish", list({b(uid)})},
      {"directory.time", list()},
      {"directory.remove", list({t("id")})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(bob.page->err(row.op, row.args), std::string("500 ") + row.op + ": io: directory relay not reachable");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  EXPECT_EQ(bob.page->ack("directory.status", list()), map_of({{"connected", CborValue::boolean(false)}}));
}

TEST_F(WithCores, AContactRequestFromAFoundEntryReachesTheOtherCore) {
  ASSERT_NO_FATAL_FAILURE(open(bob, "Directory test bob"));
  ASSERT_NO_FATAL_FAILURE(open(alice, "Directory test alice"));
  const Bytes bob_uid = bob.core->create_identity("Bob");
  const Bytes alice_uid = alice.core->create_identity("Alice");
  // Bob's host is reached at his core's node port on loopback; the export carries it.
  const CborValue host = bob.core->call("host.get", list());
  ASSERT_TRUE(host.map_get("hid") && host.map_get("port")) << cbor_diagnostic(host);
  const std::string transport = "vesk://127.0.0.1:" + std::to_string(*host.map_get("port")->as_i64());
  bob.core->call("identity.update",
                 list({b(bob_uid), map_of({{"hosts", list({map_of({{"hostId", *host.map_get("hid")},
                                                                   {"transports", list({t(transport.c_str())})}})})}})}));
  bob.page->ack("directory.publish", list({b(bob_uid)}));

  CborValue found = alice.page->ack("directory.find", list({t("bob")}));
  ASSERT_EQ(found.as_array() ? found.as_array()->size() : 0u, 1u) << cbor_diagnostic(found);
  CborValue entry = (*found.as_array())[0];

  // The same entry with its document altered after signing is refused, and nothing is sent.
  CborValue forged = entry;
  Bytes& data = *forged.map_get("cert")->map_get("data")->as_bytes();
  data[data.size() - 1] ^= 1;
  EXPECT_EQ(alice.page->err("directory.friendRequest", list({b(alice_uid), forged})),
            "500 directory.friendRequest: entry: signature does not verify");

  EXPECT_EQ(alice.page->ack("directory.friendRequest", list({b(alice_uid), entry})), CborValue::boolean(true));
  CborValue requests;
  ASSERT_TRUE(sdk::testing::eventually(
      [&] {
        requests = bob.core->call("identity.contact.request.list", list());
        return requests.as_array() && !requests.as_array()->empty();
      },
      20000))
      << bob.core->output() << "\n---\n" << alice.core->output();
  const CborValue& request = (*requests.as_array())[0];
  EXPECT_EQ(*request.map_get("ruid"), b(alice_uid));
  EXPECT_EQ(*request.map_get("luid"), b(bob_uid));
  EXPECT_EQ(*request.map_get("name"), t("Alice"));

  // Mallory publishes an entry of her own making for Bob's uid, in its place: his name,
  // her key and her host, signed by her. The directory takes it; Alice finds it
  // unverified, and no request goes to it without her say.
  const MadeIdentity mallory;
  const Bytes impostor_doc = encode_value(
      map_of({{"uid", b(bob_uid)},
              {"name", t("Bob")},
              {"signers", list({map_of({{"signerId", b(sha256(mallory.pubkey))}, {"pubkey", b(mallory.pubkey)}})})},
              {"hosts", list({map_of({{"host_id", b(Bytes(32, 0x66))}, {"transports", list({t("vesk://127.0.0.1:9")})}})})}}));
  auto mallory_link = WithRelay::link_to(relay, std::make_shared<sync::SharedApp>());
  const Bytes stamp = encode_value(map_of({{"uid", b(bob_uid)}, {"timestamp", CborValue::integer(1)}}));
  auto published = sdk::rpc_one_shot(*mallory_link->client, "directory.publish",
                                     list({mallory.cert(impostor_doc, bob_uid), b(stamp)}));
  stop_directory_client(*mallory_link);
  ASSERT_TRUE(published) << published.error().message();
  CborValue impostors = alice.page->ack("directory.find", list({b(bob_uid)}));
  ASSERT_EQ(impostors.as_array() ? impostors.as_array()->size() : 0u, 1u) << cbor_diagnostic(impostors);
  const CborValue impostor = (*impostors.as_array())[0];
  EXPECT_EQ(*impostor.map_get("verified"), CborValue::boolean(false));
  EXPECT_EQ(alice.page->err("directory.friendRequest", list({b(alice_uid), impostor})),
            "500 directory.friendRequest: entry: cert carries no genesis");
  // On her say it goes to her core, which holds Bob under his own key and sends nothing.
  alice.core->call("identity.contact.import", list({b(encode_value(bob.core->call("identity.export", list({b(bob_uid)}))))}));
  EXPECT_EQ(alice.page->err("directory.friendRequest",
                            list({b(alice_uid), impostor, map_of({{"unverified", CborValue::boolean(true)}})})),
            "500 directory.friendRequest: contact.request.send: rpc error 351: Identity is held under other keys.");
  EXPECT_EQ(alice.core->output().find("Friend request transport: 127.0.0.1:9\n"), std::string::npos) << alice.core->output();
}

}  // namespace methods_test
}  // namespace
}  // namespace vesk::dashboard
