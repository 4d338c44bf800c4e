// Documents that reach the user's store through document sync act only for their author.
// Ann's backend runs over her real core, which knows Mallory as a contact (so it checks
// Mallory's signatures); Mallory's documents are signed by Mallory's own real core and
// handed to Ann's store as a sync reply is. Forged rows of every kind that drives the
// core (join request, join window, contact request, contact), each as Mallory can write
// it (Ann's uid as text, Mallory's own byte uid, self-certified by a key of its own, Ann's
// byte uid signed by Mallory), lead to no call that changes Ann's core; the same rows
// written by Ann herself lead to their calls. A contact's own contact list, synced to
// Ann, opens none of her other contacts' identity documents to it.
#include <sodium.h>

#include <mutex>
#include <set>

#include "dashboard/lib/core_call.h"
#include "dashboard/lib/tests/mirror_fixture.h"
#include "sdk/sync/sync.h"

namespace vesk::dashboard {
namespace {
namespace forged_rows_test {

using namespace testing;

// The core operations that only read: every other one changes the core.
const std::set<std::string> kReads = {"identity.list",         "identity.get", "identity.export",
                                      "identity.contact.list", "host.get",     "identity.contact.request.list"};

struct Recorded {
  std::mutex m;
  std::vector<std::string> ops;
  std::vector<std::string> changes() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const std::string& op : std::exchange(ops, {}))
      if (!kReads.count(op)) out.push_back(op);
    return out;
  }
};

// A core link that forwards each request to the real core and records its operation.
std::shared_ptr<app_base::SharedApp> recording_link(std::shared_ptr<sdk::RpcClient> real,
                                                    std::shared_ptr<Recorded> recorded) {
  auto [events_in, events_out] = sdk::event_channel();
  (void)events_in;
  auto link = std::make_shared<app_base::SharedApp>();
  link->app = std::make_unique<sdk::App>(std::move(events_out));
  auto client = std::make_shared<std::weak_ptr<sdk::RpcClient>>();
  link->app->client = sdk::rpc_client_new(sdk::make_frame_sink([client, real, recorded](const CborValue& request)
                                                                    -> std::expected<void, sdk::SdkError> {
    const std::string op = *request.map_get("op")->as_text();
    {
      std::lock_guard lock(recorded->m);
      recorded->ops.push_back(op);
    }
    auto reply = sdk::rpc_one_shot(*real, op, *request.map_get("args"));
    const CborValue id = *request.map_get("id");
    CborValue message = reply ? map({{t("ack"), id}, {t("data"), *reply}})
                              : map({{t("err"), id}, {t("data"), map({{t("code"), i(500)}, {t("msg"), t(reply.error().message())}})}});
    if (auto c = client->lock()) sdk::dispatch_reply(*c, message);
    return {};
  }));
  *client = link->app->client;
  return link;
}

// A key outside every core, as a forger holds one.
struct LooseKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  LooseKey() { crypto_sign_keypair(pk, sk); }
  Bytes pubkey() const { return Bytes(pk, pk + sizeof pk); }
};

Bytes sha256_of(const Bytes& data) {
  Bytes out(32);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// One of the two people, each with a real core and an identity made there.
struct Person {
  sdk::testing::TempDir apps, state;
  sdk::testing::CoreRunner core{state.path, state.path + "/core.sock"};
  std::shared_ptr<app_base::SharedApp> link = std::make_shared<app_base::SharedApp>();
  Bytes uid;
  CborValue created;  // the core's "identity.create" reply: the genesis and its signature

  void start(const std::string& name) {
    auto connected = sdk::testing::start_with_app(core, apps.path);
    ASSERT_TRUE(connected) << connected.error();
    link->app = std::move(*connected);
    created = kernel("identity.create", arr({t(name)}));
    uid = *created.map_get("uid")->as_bytes();
  }
  CborValue kernel(const std::string& op, CborValue args) {
    auto reply = call_kernel(link.get(), op, std::move(args));
    EXPECT_TRUE(reply) << op << ": " << reply.error();
    return reply ? std::move(*reply) : CborValue::null();
  }
};

enum class Form { TextUid, OwnByteUid, SelfCertified, SignedForTheVictim };

class ForgedRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ann.start("Ann"));
    ASSERT_NO_FATAL_FAILURE(mallory.start("Mallory"));
    parts.open(ann.link);
    register_dashboard_types(*parts.services->store);
    register_request_methods(*parts.page.server(), parts.services, parts.rendered);
    // The backend's own core calls are recorded; the store signs and verifies through the
    // core as always.
    parts.services->app = recording_link(ann.link->app->client, recorded);
    // Ann's core knows Mallory (not as her contact): it checks Mallory's signatures.
    const CborValue exported = mallory.kernel("identity.export", arr({b(mallory.uid)}));
    ann.kernel("identity.contact.import", arr({b(encode_value(exported))}));
    // An identity Mallory makes up, with a certificate for it.
    made_up_cert = encode_value(map({{t("uid"), b(made_up)}, {t("name"), t("Nobody")},
                                     {t("signers"), arr({map({{t("pubkey"), b(loose.pubkey())}})})}}));
  }

  // A share resolver holds the services that hold it.
  void TearDown() override {
    if (parts.services) parts.services->store->set_share_resolver(nullptr);
  }

  // The document of one kind, its uid as given.
  CborValue row(const std::string& kind, CborValue uid) const {
    CborValue::Map m = {{t("uid"), std::move(uid)}};
    if (kind == "contact") {
      m.emplace_back(t("contactUid"), b(mallory.uid));
      m.emplace_back(t("name"), t("Mallory"));
    } else if (kind == "joinWindow") {
      m.emplace_back(t("kind"), t("joinWindow"));
      m.emplace_back(t("code"), t("424242"));
      m.emplace_back(t("expires"), i(now_seconds() + 600));
      m.emplace_back(t("closed"), CborValue::boolean(false));
      m.emplace_back(t("opened"), i(now_ms()));
    } else {
      m.emplace_back(t("kind"), t(kind));
      m.emplace_back(t("ruid"), b(kind == "joinRequest" ? mallory.uid : made_up));
      m.emplace_back(t("name"), t("Mallory"));
      m.emplace_back(t("status"), t("accepted"));
      m.emplace_back(t("decided"), i(now_ms()));
      if (kind == "joinRequest") m.emplace_back(t("signers"), arr({map({{t("pubkey"), b(loose.pubkey())}, {t("name"), t("M")}})}));
      if (kind == "contactRequest") m.emplace_back(t("cert"), b(made_up_cert));
    }
    m.emplace_back(t("write"), write_uid());
    m.emplace_back(t("share"), share_self());
    return map(std::move(m));
  }

  static std::string type_of(const std::string& kind) { return kind == "contact" ? "contact" : "request"; }

  // The envelope Mallory sends for one kind of row in one form.
  SignedEnvelope forged(const std::string& kind, Form form) const {
    CborValue uid = form == Form::OwnByteUid           ? b(mallory.uid)
                    : form == Form::SignedForTheVictim ? b(ann.uid)
                                                       : t(to_hex(ann.uid));
    CborValue content = row(kind, std::move(uid));
    if (form == Form::SelfCertified && kind != "joinRequest")
      content.as_map()->emplace_back(t("signers"), arr({map({{t("pubkey"), b(loose.pubkey())}})}));
    return envelope_of(type_of(kind), std::move(content), form);
  }

  // A new document of type with content, signed by Mallory's core, or (self-certified)
  // under its own hash by the loose key.
  SignedEnvelope envelope_of(const std::string& type, CborValue content, Form form) const {
    auto doc = Document::from_value(std::move(content));
    EXPECT_TRUE(doc);
    doc->set_type(type);
    doc->set("time", i(now_ms()));
    SignedEnvelope envelope;
    envelope.data = *doc->hash_input();
    envelope.hash = *Hash::from_bytes(sha256_of(envelope.data));
    envelope.time = *doc->time();
    const Bytes intent = *signing_intent(SigningIntent::create(type, static_cast<int64_t>(*doc->time())));
    if (form == Form::SelfCertified) {
      // Signed under the document's own hash by the key it carries, as a genesis is.
      Bytes message = sha256_of(Bytes(envelope.hash.bytes.begin(), envelope.hash.bytes.end()));
      const Bytes claim = sha256_of(intent);
      for (size_t n = 0; n < 32; ++n) message[n] ^= claim[n];
      Bytes sign(crypto_sign_BYTES);
      crypto_sign_detached(sign.data(), nullptr, message.data(), message.size(), loose.sk);
      envelope.signed_ = std::vector<Signature>{
          {Bytes(envelope.hash.bytes.begin(), envelope.hash.bytes.end()), "ed25519", sign, sha256_of(loose.pubkey()), intent}};
    } else {
      auto signature = sync::CoreSigner(mallory.link).sign(mallory.uid, envelope.hash, intent).get();
      EXPECT_TRUE(signature) << signature.error();
      envelope.signed_ = std::vector<Signature>{*signature};
    }
    return envelope;
  }

  // What Ann's core holds of her: her signers, join mode and contacts.
  std::string ann_in_core() {
    const CborValue got = ann.kernel("identity.get", arr({b(ann.uid)}));
    std::string out = std::to_string(got.map_get("signers")->as_array()->size()) + " signer(s), contacts ";
    out += cbor_diagnostic(*got.map_get("contacts"));
    const CborValue list = ann.kernel("identity.list", arr({}));
    for (const CborValue& e : *list.as_array())
      if (*e.map_get("uid") == b(ann.uid)) out += e.map_get("joinMode") ? ", join mode on" : ", join mode off";
    return out;
  }

  void refresh() { run(refresh_core_mirror(parts.services, parts.rendered, parts.bus)); }

  Person ann, mallory;
  LooseKey loose;
  const Bytes made_up = fill(0x6d);
  Bytes made_up_cert;
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  DashboardParts parts;
};

const char* const kKinds[] = {"joinRequest", "joinWindow", "contactRequest", "contact"};

TEST_F(ForgedRows, OnlyTheUsersOwnRowsChangeHerCore) {
  const std::string before = ann_in_core();
  struct Case {
    const char* name;
    Form form;
    bool stored;  // whether the store takes it at all
  };
  const Case cases[] = {
      {"Ann's uid as text, signed by Mallory", Form::TextUid, false},
      {"Mallory's own byte uid", Form::OwnByteUid, true},
      {"Ann's uid as text, self-certified by a key it carries", Form::SelfCertified, false},
      {"Ann's byte uid, signed by Mallory", Form::SignedForTheVictim, false},
  };
  for (const Case& c : cases)
    for (const char* kind : kKinds) {
      sync::EnvelopeOutcome outcome = run(sync::inject_envelope(*parts.services->store, forged(kind, c.form), ann.uid));
      EXPECT_EQ(outcome.kind == sync::EnvelopeOutcome::Kind::Applied, c.stored) << c.name << ", " << kind;
      // The request decisions do not even ask the core: no request row is Ann's own.
      recorded->changes();
      run(apply_request_decisions(parts.services, parts.rendered));
      {
        std::lock_guard lock(recorded->m);
        EXPECT_EQ(recorded->ops, std::vector<std::string>{}) << c.name << ", " << kind;
      }
      refresh();
      EXPECT_EQ(recorded->changes(), std::vector<std::string>{}) << c.name << ", " << kind;
      EXPECT_EQ(ann_in_core(), before) << c.name << ", " << kind;
    }
  // Nothing forged is offered to the user as a request to decide either.
  Reply listed = parts.page.call("request.list", arr({}));
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed.data(), arr({}));

  // The same rows written by Ann, under her byte uid and signed by her: their calls. Her
  // accepted join goes to the core that holds the request, never as a key from the row:
  // Ann's core holds none, refuses it, and is asked again on every run after.
  const std::string accept = "identity.contact.request.accept";
  struct Own {
    const char* kind;
    std::vector<std::string> calls;
  };
  const Own own[] = {
      {"joinRequest", {accept}},
      {"joinWindow", {accept, "identity.join.enable"}},
      {"contactRequest", {accept, "identity.contact.import", "identity.contact.add"}},
      {"contact", {"identity.contact.add", "connection.check", accept}},  // a contact added: connections checked
  };
  for (const Own& o : own) {
    add_doc(*parts.services, type_of(o.kind), row(o.kind, b(ann.uid)), ann.uid);
    recorded->changes();
    refresh();
    EXPECT_EQ(recorded->changes(), o.calls) << o.kind;
  }
  const std::string after = ann_in_core();
  EXPECT_NE(after, before);
  EXPECT_EQ(after.substr(0, after.find(',')), "1 signer(s)");
}

// The genesis of an identity as "identity.create" gave it, as its envelope.
SignedEnvelope genesis_envelope(const CborValue& created) {
  SignedEnvelope envelope;
  envelope.data = *created.map_get("data")->as_bytes();
  envelope.hash = *Hash::from_bytes(sha256_of(envelope.data));
  envelope.signed_ = decode_signature_list(created.map_get("signed"));
  return envelope;
}

// A contact of Ann's cannot read the identity documents of Ann's other contacts by
// syncing her a contact list of its own that names them: only Ann's own rows open her
// documents. Mallory's pull of Carol's identity, through Ann's store as Ann's device
// serves her peers, finds nothing; Ann's own identity is open to Mallory, her contact.
TEST_F(ForgedRows, AContactReadsNoIdentityOfTheUsersOtherContacts) {
  parts.services->store->set_share_resolver(make_contact_share_resolver(parts.services, parts.rendered));
  const CborValue carol = mallory.kernel("identity.create", arr({t("Carol")}));
  const Bytes carol_uid = *carol.map_get("uid")->as_bytes();
  for (const CborValue* created : {static_cast<const CborValue*>(&ann.created), &carol}) {
    sync::EnvelopeOutcome outcome = run(sync::inject_envelope(*parts.services->store, genesis_envelope(*created), ann.uid));
    ASSERT_EQ(outcome.kind, sync::EnvelopeOutcome::Kind::Applied);
  }
  for (const Bytes& contact : {mallory.uid, carol_uid})
    add_doc(*parts.services, "contact", map({{t("uid"), b(ann.uid)}, {t("contactUid"), b(contact)}, {t("write"), write_uid()}}),
            ann.uid);
  // Mallory's own contact list, as sync brings it to Ann's device, names Carol.
  sync::EnvelopeOutcome outcome = run(sync::inject_envelope(
      *parts.services->store,
      envelope_of("contact", map({{t("uid"), b(mallory.uid)}, {t("contactUid"), b(carol_uid)}, {t("write"), write_uid()}}),
                  Form::OwnByteUid),
      ann.uid));
  ASSERT_EQ(outcome.kind, sync::EnvelopeOutcome::Kind::Applied);

  sync::StoreSyncQueries queries(*parts.services->store, app_base::runtime_executor());
  const sdk::Peer as_mallory{ann.uid, mallory.uid, fill(0x5d), fill(0x5e), "dashboard", true};
  auto pulled = [&](const Bytes& root) {
    auto envelopes = queries.pull(as_mallory, *Hash::from_bytes(root), 0, std::nullopt, std::nullopt).get();
    EXPECT_TRUE(envelopes) << (envelopes ? "" : envelopes.error());
    return envelopes ? envelopes->size() : 0;
  };
  EXPECT_EQ(pulled(carol_uid), 0u);
  EXPECT_GT(pulled(ann.uid), 0u);
}

}  // namespace forged_rows_test
}  // namespace
}  // namespace vesk::dashboard
