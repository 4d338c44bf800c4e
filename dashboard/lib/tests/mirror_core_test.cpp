// The mirror against a real vesk-core on its Unix-domain socket, the application linked
// as the admin app: the core's contacts become contact documents once, the refresh
// thread runs at start and on the core's signals, decisions and join windows reach the
// core, and the core's signature checks are answered from the rendered signer table (a
// removed signer and a request without a claim included); a published identity carries
// the genesis the store keeps.
#include <thread>

#include "dashboard/directory/tests/test_directory.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/directory_methods.h"
#include "dashboard/lib/tests/mirror_fixture.h"

namespace vesk::dashboard {
namespace {
namespace mirror_core_test {

using namespace testing;
using namespace std::chrono_literals;
using sdk::testing::eventually;

class MirrorWithCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = sdk::testing::start_with_app(core, apps.path);
    ASSERT_TRUE(connected) << connected.error();
    link->app = std::move(*connected);
    parts.open(link);
    register_dashboard_types(*parts.services->store);
    register_request_methods(*parts.page.server(), parts.services, parts.rendered);
  }

  void TearDown() override {
    core.kill_now();
    for (std::thread& t : threads) t.join();
  }

  CborValue kernel(const std::string& op, CborValue args) {
    auto reply = call_kernel(*parts.services, op, std::move(args));
    EXPECT_TRUE(reply) << op << ": " << reply.error();
    return reply ? std::move(*reply) : CborValue::null();
  }

  Bytes create_identity(const std::string& name) {
    CborValue made = kernel("identity.create", arr({t(name)}));
    const CborValue* uid = made.map_get("uid");
    return uid && uid->as_bytes() ? *uid->as_bytes() : Bytes{};
  }

  // What "identity.contact.import" takes for an identity the core does not know.
  static Bytes cert_of(const Bytes& uid, const std::string& name, uint8_t key) {
    return encode_value(map({{t("uid"), b(uid)}, {t("name"), t(name)}, {t("signers"), arr({map({{t("pubkey"), b(fill(key))}})})}}));
  }

  CborValue core_entry(const Bytes& uid) {
    CborValue list = kernel("identity.list", arr({}));
    for (const CborValue& e : *list.as_array())
      if (*e.map_get("uid") == b(uid)) return e;
    return CborValue::null();
  }

  bool core_has_contact(const Bytes& local, const Bytes& contact) {
    const CborValue entry = core_entry(local);
    const CborValue* contacts = entry.map_get("contacts");
    if (!contacts) return false;
    for (const CborValue& c : *contacts->as_array())
      if (c == b(contact)) return true;
    return false;
  }

  std::vector<CborValue> contact_docs(const Bytes& owner) { return run(load_contacts(parts.rendered, owner)); }

  sdk::testing::TempDir apps, state;
  sdk::testing::CoreRunner core{state.path, state.path + "/core.sock"};
  std::shared_ptr<app_base::SharedApp> link = std::make_shared<app_base::SharedApp>();
  DashboardParts parts;
  std::vector<std::thread> threads;
};

TEST_F(MirrorWithCore, AContactOnTheCoreBecomesOneDocument) {
  const Bytes ann = create_identity("Ann");
  const Bytes xena = fill(0x61);
  kernel("identity.contact.import", arr({b(cert_of(xena, "Xena", 0x71))}));
  kernel("identity.contact.add", arr({b(ann), b(xena)}));
  for (int pass = 0; pass < 2; ++pass) {
    run(sync_contacts(parts.services, parts.rendered));
    std::vector<CborValue> docs = contact_docs(ann);
    ASSERT_EQ(docs.size(), 1u) << "pass " << pass;
    EXPECT_EQ(*docs[0].map_get("contactUid"), t(to_hex(xena)));
    EXPECT_EQ(*docs[0].map_get("name"), t("Xena"));
  }
  // The imported identity has no private key here: its own contacts are never read.
  EXPECT_TRUE(contact_docs(xena).empty());
}

// The refresh thread runs the whole mirror once at start and again on the core's
// "identity" signal; an identity without a document is asked for through sync.
TEST_F(MirrorWithCore, TheRefreshThreadFollowsTheCore) {
  const Bytes ann = create_identity("Ann");
  kernel("identity.contact.import", arr({b(cert_of(fill(0x61), "Xena", 0x71))}));
  kernel("identity.contact.add", arr({b(ann), b(fill(0x61))}));
  struct Pulls {
    std::mutex m;
    std::vector<std::vector<CborValue>> seen;
  };
  auto pulls = std::make_shared<Pulls>();
  parts.bus->subscribe(app_base::make_listener([pulls](const std::string& name, std::span<const CborValue> args) {
    std::lock_guard lock(pulls->m);
    if (name == "sync.trigger_pull") pulls->seen.emplace_back(args.begin(), args.end());
  }));
  threads.emplace_back(core_signals_refresh_loop, parts.services, parts.rendered, parts.bus, link->app->client);
  EXPECT_TRUE(eventually([&] { return contact_docs(ann).size() == 1; }, 15000));
  // The identity's own document, and (from the contact import) the contact's.
  const std::set<std::string> wanted = {to_hex(ann), to_hex(fill(0x61))};
  EXPECT_TRUE(eventually([&] {
    auto roots = run(load_pull_roots(parts.rendered, ann));
    return roots && roots->roots == wanted;
  }, 15000));
  {
    std::lock_guard lock(pulls->m);
    ASSERT_FALSE(pulls->seen.empty());
    EXPECT_EQ(pulls->seen[0], std::vector<CborValue>{b(ann)});
  }

  kernel("identity.contact.import", arr({b(cert_of(fill(0x62), "Yann", 0x72))}));
  kernel("identity.contact.add", arr({b(ann), b(fill(0x62))}));
  EXPECT_TRUE(eventually([&] { return contact_docs(ann).size() == 2; }, 15000));
}

TEST_F(MirrorWithCore, DecisionsReachTheCore) {
  const Bytes ann = create_identity("Ann");
  const Bytes known = fill(0x61), unknown = fill(0x62), asked = fill(0x63);
  add_doc(*parts.services, "request",
          request_doc(ann, known, "contactRequest", "accepted", {{t("cert"), b(cert_of(known, "Kim", 0x71))}}), ann);
  add_doc(*parts.services, "request", request_doc(ann, unknown, "contactRequest", "accepted"), ann);
  add_doc(*parts.services, "request", request_doc(ann, fill(0x64), "contactRequest", "declined"), ann);
  run(apply_request_decisions(parts.services, parts.rendered));
  EXPECT_TRUE(core_has_contact(ann, known));
  // Without a cert the core cannot add an identity it does not know.
  EXPECT_FALSE(core_has_contact(ann, unknown));

  // A decision through the method is in the core before its reply.
  const Bytes pending =
      add_doc(*parts.services, "request",
              request_doc(ann, asked, "contactRequest", "pending", {{t("cert"), b(cert_of(asked, "Ada", 0x73))}}), ann);
  Reply accepted = parts.page.call("request.accept", arr({b(pending)}));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_TRUE(core_has_contact(ann, asked));
  EXPECT_EQ(*request_docs(parts.rendered)[pending].map_get("decidedBy"), t(to_hex(*kernel("host.get", arr({})).map_get("hid")->as_bytes())));
}

TEST_F(MirrorWithCore, JoinWindowsReachTheCore) {
  const Bytes ann = create_identity("Ann");
  Reply first = parts.page.call("joinWindow.open", arr({b(ann), i(1000000000000000000)}));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first.data().map_get("ttl"), i(3600));
  Reply second = parts.page.call("joinWindow.open", arr({b(ann)}));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second.data().map_get("ttl"), i(600));
  const CborValue code = *second.data().map_get("code");
  EXPECT_EQ(code.as_text()->size(), 6u);
  CborValue entry = core_entry(ann);
  EXPECT_EQ(*entry.map_get("joinCode"), code);

  std::vector<CborValue> open;
  for (auto& [hash, doc] : request_docs(parts.rendered))
    if (*doc.map_get("closed") == CborValue::boolean(false)) open.push_back(doc);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(*open[0].map_get("code"), code);

  // A window the documents hold open and the core does not show (opened on another
  // device, or the core restarted) is enabled with its own code.
  kernel("identity.join.disable", arr({b(ann)}));
  EXPECT_EQ(core_entry(ann).map_get("joinMode"), nullptr);
  run(apply_request_decisions(parts.services, parts.rendered));
  EXPECT_EQ(*core_entry(ann).map_get("joinCode"), code);

  Reply closed = parts.page.call("joinWindow.close", arr({b(ann)}));
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(core_entry(ann).map_get("joinMode"), nullptr);
  for (auto& [hash, doc] : request_docs(parts.rendered)) EXPECT_EQ(*doc.map_get("closed"), CborValue::boolean(true));
  run(apply_request_decisions(parts.services, parts.rendered));
  EXPECT_EQ(core_entry(ann).map_get("joinMode"), nullptr);
}

// A host another device added to the identity document reaches the core, and no host
// the core holds is dropped because the document does not list it yet.
TEST_F(MirrorWithCore, ReconciliationAddsHostsAndDropsNone) {
  const Bytes ann = create_identity("Ann");
  auto host_ids = [&] {
    std::set<std::string> ids;
    CborValue got = kernel("identity.get", arr({b(ann)}));
    for (const CborValue& h : *got.map_get("hosts")->as_array()) ids.insert(to_hex(*h.map_get("hostId")->as_bytes()));
    return ids;
  };
  const std::set<std::string> before = host_ids();
  ASSERT_FALSE(before.empty());
  put_row(parts.rendered, "identity", ann,
          map({{t("hosts"), arr({map({{t("hostId"), b(fill(0xc1))}, {t("name"), t("phone")},
                                      {t("transports"), arr({t("tcp://10.0.0.2:38001")})}})})}}));
  run(apply_identity_updates(parts.services, parts.rendered));
  std::set<std::string> after = host_ids();
  for (const std::string& id : before) EXPECT_TRUE(after.count(id)) << id;
  EXPECT_TRUE(after.count(to_hex(fill(0xc1))));
  EXPECT_EQ(after.size(), before.size() + 1);
}

// Edits of the identity document, as another device's mirror writes them and sync brings
// them, reach the core: the new signer and the new host are added, and no host the core
// held is dropped.
TEST_F(MirrorWithCore, IdentityDocumentEditsReachTheCore) {
  sdk::rpc_server_register(*parts.page.server(), "identity.create",
                           handle_identity_create(parts.services, store_genesis_injector(parts.services->store)));
  Reply made = parts.page.call("identity.create", arr({t("Ann")}));
  ASSERT_TRUE(made.ok()) << made.error();
  const Bytes ann = *made.data().map_get("uid")->as_bytes();
  run(mirror_identities(parts.services, parts.rendered, parts.bus));
  auto core_hosts = [&] {
    std::set<std::string> ids;
    const CborValue got = kernel("identity.get", arr({b(ann)}));
    for (const CborValue& h : *got.map_get("hosts")->as_array())
      if (auto id = host_id_hex(h)) ids.insert(*id);
    return ids;
  };
  auto core_keys = [&] {
    std::set<Bytes> keys;
    const CborValue exported = kernel("identity.export", arr({b(ann)}));
    for (const CborValue& s : *exported.map_get("signers")->as_array())
      if (auto key = cbor_map_get_bytes(s, "pubkey")) keys.insert(*key);
    return keys;
  };
  const std::set<std::string> hosts_before = core_hosts();
  ASSERT_FALSE(hosts_before.empty());
  const std::set<Bytes> keys_before = core_keys();
  ASSERT_EQ(keys_before.size(), 1u);

  const Hash doc = *Hash::from_bytes(ann);
  const Bytes phone_key = fill(0x77), phone_host = fill(0xc2);
  Update signer;
  signer.push.insert_or_assign(
      "signers", map({{t("signerId"), b(fill(0x78))}, {t("pubkey"), b(phone_key)}, {t("name"), t("phone")}}));
  auto added_signer = run(parts.services->store->edit(Filter().by_hash(doc), std::move(signer), ann));
  ASSERT_TRUE(added_signer) << added_signer.error().message();
  Update host;
  host.push.insert_or_assign("hosts", map({{t("hostId"), b(phone_host)}, {t("name"), t("phone")},
                                           {t("transports"), arr({t("vesk://10.0.0.9:4000")})}}));
  auto added_host = run(parts.services->store->edit(Filter().by_hash(doc), std::move(host), ann));
  ASSERT_TRUE(added_host) << added_host.error().message();

  run(reconcile_core_state(parts.services, parts.rendered, parts.bus));
  std::set<Bytes> keys_after = core_keys();
  EXPECT_TRUE(keys_after.count(phone_key));
  EXPECT_EQ(keys_after.size(), 2u);
  const std::set<std::string> hosts_after = core_hosts();
  EXPECT_TRUE(hosts_after.count(to_hex(phone_host)));
  for (const std::string& id : hosts_before) EXPECT_TRUE(hosts_after.count(id)) << "lost " << id;
  // A second run finds nothing to send.
  run(reconcile_core_state(parts.services, parts.rendered, parts.bus));
  EXPECT_EQ(core_keys(), keys_after);
  EXPECT_EQ(core_hosts(), hosts_after);
}

// The core asks its admin apps about signatures of identities it does not hold; the
// answer comes from the signer rows the store rendered for the identity's document.
TEST_F(MirrorWithCore, VerificationRequestsAreAnsweredFromTheSignerTable) {
  link->app->client->one_shot_limit = 5s;
  const Bytes signer_uid = create_identity("Sig");
  const Bytes data = fill(0x5d);
  const Bytes claim = {'c', 'l', 'a', 'i', 'm', '1'};
  CborValue made = kernel("identity.sign", arr({b(signer_uid), b(data), b(claim)}));
  const Bytes signer_id = *made.map_get("signerId")->as_bytes();
  const Bytes sign = *made.map_get("sign")->as_bytes();
  CborValue exported = kernel("identity.export", arr({b(signer_uid)}));
  const Bytes pubkey = *(*exported.map_get("signers")->as_array())[0].map_get("pubkey")->as_bytes();
  kernel("identity.remove", arr({b(signer_uid)}));

  auto made_table = rendered_sql(parts.rendered,
                                 "CREATE TABLE IF NOT EXISTS identity_signers (doc_hash BLOB NOT NULL, key TEXT NOT NULL, "
                                 "added_at INTEGER NOT NULL, added_by BLOB, removed_at INTEGER, removed_by BLOB, row TEXT NOT NULL)");
  ASSERT_TRUE(made_table);
  // A removed entry of the same signer comes first: only the current one counts.
  for (const char* removed : {"7", "NULL"}) {
    auto row = to_json_text(map({{t("signerId"), b(signer_id)}, {t("pubkey"), b(removed[0] == '7' ? fill(9) : pubkey)}}));
    ASSERT_TRUE(rendered_sql(parts.rendered,
                             std::string("INSERT INTO identity_signers VALUES (?1, ?2, 1, NULL, ") + removed + ", NULL, ?3)",
                             {Blob(signer_uid), to_hex(signer_id), *row}));
  }
  threads.emplace_back(serve_identity_verify_requests, link->app->client, parts.rendered);

  auto verify = [&](const Bytes& signature, std::optional<Bytes> with_claim) {
    CborValue::Array args{b(signer_uid), b(data), b(signature), b(signer_id)};
    if (with_claim) args.push_back(b(*with_claim));
    auto reply = call_kernel(*parts.services, "identity.verify", arr(std::move(args)));
    return reply ? *reply : t("error: " + reply.error());
  };
  // Until the service's stream is open the core has nobody to ask and answers null.
  EXPECT_TRUE(eventually([&] { return verify(sign, claim) == CborValue::boolean(true); }, 10000));
  Bytes forged = sign;
  forged[3] ^= 1;
  EXPECT_EQ(verify(forged, claim), CborValue::boolean(false));
  EXPECT_EQ(verify(sign, Bytes{'o', 't', 'h', 'e', 'r'}), CborValue::boolean(false));
  // Answered rather than left waiting: no claim, no key to check against.
  EXPECT_EQ(verify(sign, std::nullopt), CborValue::null());

  // The signer is removed from the identity: its signatures no longer verify.
  ASSERT_TRUE(rendered_sql(parts.rendered, "UPDATE identity_signers SET removed_at = 9"));
  EXPECT_EQ(verify(sign, claim), CborValue::null());
}

// An identity made here is published with the genesis the store keeps for it, so that
// whoever finds the entry can tie its uid to the key that signed it.
TEST_F(MirrorWithCore, APublishedIdentityCarriesTheGenesisTheStoreKeeps) {
  TestDirectory relay;
  ASSERT_TRUE(relay.start());
  ::setenv("DIRECTORY", relay.url().c_str(), 1);
  register_directory_methods(*parts.page.server(), parts.services);
  ::unsetenv("DIRECTORY");
  sdk::rpc_server_register(*parts.page.server(), "identity.create",
                           handle_identity_create(parts.services, store_genesis_injector(parts.services->store)));
  Reply made = parts.page.call("identity.create", arr({t("Ann")}));
  ASSERT_TRUE(made.ok()) << made.error();
  const Bytes ann = *made.data().map_get("uid")->as_bytes();

  Reply published = parts.page.call("directory.publish", arr({b(ann)}));
  ASSERT_TRUE(published.ok()) << published.error();
  Reply found = parts.page.call("directory.find", arr({b(ann)}));
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found.data().as_array()->size(), 1u) << cbor_diagnostic(found.data());
  const CborValue& entry = (*found.data().as_array())[0];
  EXPECT_EQ(*entry.map_get("verified"), CborValue::boolean(true));
  auto data = decode_cbor(*entry.map_get("cert")->map_get("data")->as_bytes());
  ASSERT_TRUE(data && data->map_get("genesis"));
  auto genesis = parts.services->persistence->get_log_entry(*Hash::from_bytes(ann)).get();
  ASSERT_TRUE(genesis && *genesis);
  EXPECT_EQ(*data->map_get("genesis"), b((**genesis).cbor));
}

}  // namespace mirror_core_test
}  // namespace
}  // namespace vesk::dashboard
