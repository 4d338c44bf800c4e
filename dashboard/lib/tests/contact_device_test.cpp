// A contact's new device, as the user's two devices come to know it. Ann has a desk and
// a laptop; Cy, her contact, has a desk and joins a phone. Cy's desk sends Ann's desk an
// identity update carrying Cy's certificate; Ann's desk's mirror writes the certificate
// into Cy's contact document; document sync carries the document to the laptop, whose
// reconciliation hands the certificate to its core; that core takes the phone's key
// because a key of Cy's it holds signed the certificate, and what the phone signs as Cy
// then verifies on the laptop. A contact document whose certificate no key the laptop
// holds for Cy signed changes no key there, and the refusal is reported. Without any
// relay, the update reaches Ann's desk where Cy's desk reached it by her invite.
#include <algorithm>
#include <set>

#include "core/crypto/vesk_crypto.h"
#include "core/identity/vesk_identity.h"
#include "core/relay/tests/test_relay.h"
#include "dashboard/lib/tests/devices.h"

namespace vesk::dashboard {
namespace {
namespace contact_device_test {

using namespace testing;
using sdk::testing::eventually;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (suites_selected({"ContactNewDevice"}) && private_network_available() && !enter_private_network())
      FAIL() << "cannot enter a private network";
  }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// What document sync does for the user's contact documents: those the serving store
// names when a device of the identity asks what changed, injected into the other store
// under the identity. The count the receiving store did not hold yet.
size_t carry_contacts(Device& from, Device& to, const Bytes& uid) {
  sync::StoreSyncQueries queries(*from.parts.services->store, app_base::runtime_executor());
  const sdk::Peer peer{uid, uid, to.host_id(), fill(0x5e), "dashboard", true};
  auto found = queries.discover(peer, 0, {"contact"}).get();
  EXPECT_TRUE(found) << (found ? "" : found.error());
  if (!found) return 0;
  size_t applied = 0;
  for (const SignedEnvelope& e : *found) {
    sync::EnvelopeOutcome outcome = run(sync::inject_envelope(*to.parts.services->store, e, uid));
    EXPECT_NE(outcome.kind, sync::EnvelopeOutcome::Kind::Dropped) << to.name << ": " << e.hash;
    EXPECT_NE(outcome.kind, sync::EnvelopeOutcome::Kind::UnknownSigner) << to.name << ": " << e.hash;
    if (outcome.kind == sync::EnvelopeOutcome::Kind::Applied) ++applied;
  }
  return applied;
}

// Whether device's core has published its host of uid at its relay server.
bool reached_at_relay(Device& device, const Bytes& uid) {
  auto got = call_kernel(*device.parts.services, "identity.get", arr({b(uid)}));
  if (!got || !got->map_get("hosts") || !got->map_get("hosts")->as_array()) return false;
  for (const CborValue& h : *got->map_get("hosts")->as_array())
    for (const std::string& transport : host_transports(h))
      if (transport == "relay://" + device.relay) return true;
  return false;
}

bool pending_from(Device& device, const Bytes& ruid) {
  CborValue list = device.vesk("identity.contact.request.list", {});
  if (!list.as_array()) return false;
  for (const CborValue& r : *list.as_array())
    if (*r.map_get("ruid") == b(ruid) && *r.map_get("status") == t("pending")) return true;
  return false;
}

bool holds_contact(Device& device, const Bytes& uid, const Bytes& contact) {
  CborValue list = device.vesk("identity.contact.list", {b(uid)});
  if (!list.as_array()) return false;
  for (const CborValue& c : *list.as_array())
    if (c.map_get("uid") && *c.map_get("uid") == b(contact)) return true;
  return false;
}

// fresh joins uid, which holder holds, through a join window with code: the core steps
// the dashboards' request methods drive.
void join(Device& holder, Device& fresh, const Bytes& uid, const std::string& code) {
  ASSERT_TRUE(holder.vesk("identity.join.enable", {b(uid), map({{t("code"), t(code)}})}).is_map());
  CborValue temp_made = fresh.vesk("identity.create", {t(fresh.name)});
  ASSERT_TRUE(temp_made.map_get("uid"));
  const Bytes temp = *temp_made.map_get("uid")->as_bytes();
  ASSERT_EQ(fresh.vesk("identity.contact.request.send", {b(temp), b(invite_cert(holder, uid)), b(join_meta(code))}),
            CborValue::boolean(true));
  ASSERT_TRUE(eventually([&] { return pending_from(holder, temp); }, 20000)) << holder.core.output();
  ASSERT_EQ(holder.vesk("identity.contact.request.accept", {b(uid), b(temp)}), CborValue::boolean(true));
  ASSERT_TRUE(eventually([&] {
    auto entry = fresh.core_entry(uid);
    return entry && entry->map_get("privkey") && *entry->map_get("privkey") == CborValue::boolean(true);
  }, 20000)) << fresh.core.output();
  ASSERT_TRUE(eventually([&] { return holder.core_signers(uid).size() == 2u; }, 20000)) << holder.core.output();
}

// asker, as asker_uid, asks to be a contact of uid on holder, whose core accepts.
void befriend(Device& asker, const Bytes& asker_uid, Device& holder, const Bytes& uid) {
  ASSERT_EQ(asker.vesk("identity.contact.request.send", {b(asker_uid), b(invite_cert(holder, uid)), b(contact_meta())}),
            CborValue::boolean(true));
  ASSERT_TRUE(eventually([&] { return pending_from(holder, asker_uid); }, 20000)) << holder.core.output();
  ASSERT_EQ(holder.vesk("identity.contact.request.accept", {b(uid), b(asker_uid)}), CborValue::boolean(true));
  ASSERT_TRUE(eventually([&] { return holds_contact(asker, asker_uid, uid); }, 20000)) << asker.core.output();
}

// What signer signs as uid, checked by the core of on: true only when on holds the
// signing key for uid.
bool verifies(Device& on, Device& signer, const Bytes& uid) {
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  CborValue s = signer.vesk("identity.sign", {b(uid), b(data)});
  if (!s.map_get("sign")) return false;
  return on.vesk("identity.verify", {b(uid), b(data), *s.map_get("sign"), *s.map_get("signerId")}) ==
         CborValue::boolean(true);
}

// A key no device holds: the attacker's.
struct Key {
  uint8_t pub[32], priv[64], id[32];
  Key() {
    uint8_t seed[32];
    std::fill(std::begin(seed), std::end(seed), 0x6d);
    vesk_ed25519_keypair(pub, priv, seed);
    vesk_signer_id(pub, id);
  }
  CborValue entry() const {
    return map({{t("signerId"), b(Bytes(id, id + 32))}, {t("pubkey"), b(Bytes(pub, pub + 32))}, {t("name"), t("phone")}});
  }
  // A certificate of data signed by this key, under the signer id claimed.
  Bytes cert(const Bytes& data, const Bytes& claimed) const {
    uint8_t sign[64];
    vesk_ed25519_sign(sign, data.data(), data.size(), priv);
    return encode_value(
        map({{t("data"), b(data)}, {t("signatures"), arr({map({{t("uid"), b(claimed)}, {t("sign"), b(Bytes(sign, sign + 64))}})})}}));
  }
};

// The signers of uid as device's core exports them, with extra after them.
CborValue::Array exported_signers(Device& device, const Bytes& uid, const CborValue& extra) {
  CborValue::Array out;
  CborValue exported = device.vesk("identity.export", {b(uid)});
  if (const CborValue* list = exported.map_get("signers"); list && list->as_array())
    for (const CborValue& s : *list->as_array())
      out.push_back(map({{t("signerId"), *s.map_get("signerId")}, {t("pubkey"), *s.map_get("pubkey")}}));
  out.push_back(extra);
  return out;
}

// An identity document (a certificate's "data") with one more signer listed.
Bytes with_signer(const Bytes& data, const CborValue& extra) {
  auto doc = decode_cbor(data);
  EXPECT_TRUE(doc && doc->map_get("signers") && doc->map_get("signers")->as_array());
  if (!doc || !doc->map_get("signers") || !doc->map_get("signers")->as_array()) return data;
  doc->map_get("signers")->as_array()->push_back(extra);
  return encode_value(*doc);
}

class ContactNewDevice : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Device* d : {&ann_desk, &ann_laptop, &cy_desk, &cy_phone}) d->core.kill_now();
  }
  std::string outputs() {
    std::string out;
    for (Device* d : {&ann_desk, &ann_laptop, &cy_desk, &cy_phone}) out += d->name + ":\n" + d->core.output() + "\n";
    return out;
  }
  // The certificate the core keeps for a contact that brought it new keys.
  Bytes kept_cert(Device& device, const Bytes& contact) {
    auto got = call_kernel(*device.parts.services, "identity.get", arr({b(contact)}));
    return got && got->map_get("cert") && got->map_get("cert")->as_bytes() ? *got->map_get("cert")->as_bytes() : Bytes{};
  }
  // Ann's desk's own contact document of Cy, rewritten as a device of Ann's may write it.
  void rewrite_contact(const Bytes& ann, const Bytes& cy, CborValue::Array signers, const Bytes& cert) {
    std::vector<ContactRow> rows = run(load_contact_rows(ann_desk.parts.rendered, ann));
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const ContactRow& r) { return id_text(r.content.map_get("contactUid")) == to_hex(cy); });
    ASSERT_NE(row, rows.end());
    Update update;
    map_builder_insert(update, "signers", arr(std::move(signers)));
    map_builder_insert(update, "cert", b(cert));
    auto edited = run(ann_desk.parts.services->store->edit(Filter().by_hash(*Hash::from_bytes(row->hash)), std::move(update), ann));
    ASSERT_TRUE(edited) << edited.error().message();
  }

  // Ann (desk and laptop) and Cy (desk) become contacts, Ann's laptop holding Cy from the
  // contact document; then Cy joins the phone, and Cy's desk tells Ann's desk, whose core
  // takes the phone's key. With a relay, Ann's desk is reached at the relay server, as a
  // device is by default; without one, where Cy's desk reached it by her invite.
  void meet_and_join(bool via_relay, Bytes& ann, Bytes& cy) {
    if (via_relay) {
      ASSERT_TRUE(relay.start());
      ann_desk.relay = relay.address();
    }
    for (Device* d : {&ann_desk, &ann_laptop, &cy_desk, &cy_phone}) ASSERT_NO_FATAL_FAILURE(d->start_core());
    for (Device* d : {&ann_desk, &ann_laptop, &cy_desk, &cy_phone}) ASSERT_NO_FATAL_FAILURE(d->start(false));
    CborValue ann_made = ann_desk.vesk("identity.create", {t("Ann")}), cy_made = cy_desk.vesk("identity.create", {t("Cy")});
    ASSERT_TRUE(ann_made.map_get("uid") && cy_made.map_get("uid"));
    ann = *ann_made.map_get("uid")->as_bytes();
    cy = *cy_made.map_get("uid")->as_bytes();
    if (via_relay) {
      ASSERT_TRUE(eventually([&] { return reached_at_relay(ann_desk, ann); }, 20000)) << outputs() << relay.proc.out;
    }
    ASSERT_NO_FATAL_FAILURE(join(ann_desk, ann_laptop, ann, "314159")) << outputs();
    ASSERT_NO_FATAL_FAILURE(befriend(cy_desk, cy, ann_desk, ann)) << outputs();

    // Ann's desk writes Cy's contact document; the laptop imports Cy from it.
    run(sync_contacts(ann_desk.parts.services, ann_desk.parts.rendered));
    ASSERT_GT(carry_contacts(ann_desk, ann_laptop, ann), 0u);
    run(reconcile_core_state(ann_laptop.parts.services, ann_laptop.parts.rendered, ann_laptop.parts.bus));
    const std::set<std::string> cy_desk_only = cy_desk.core_signers(cy);
    ASSERT_EQ(cy_desk_only.size(), 1u);
    EXPECT_EQ(ann_laptop.core_signers(cy), cy_desk_only) << outputs();
    EXPECT_TRUE(holds_contact(ann_laptop, ann, cy));

    ASSERT_NO_FATAL_FAILURE(join(cy_desk, cy_phone, cy, "271828")) << outputs();
    const std::set<std::string> cy_both = cy_desk.core_signers(cy);
    ASSERT_EQ(cy_both.size(), 2u);
    ASSERT_TRUE(eventually([&] { return ann_desk.core_signers(cy) == cy_both; }, 20000)) << outputs();
    EXPECT_TRUE(verifies(ann_desk, cy_phone, cy));
    EXPECT_FALSE(verifies(ann_laptop, cy_phone, cy)) << "the laptop holds only the key of Cy's desk yet";
  }

  TestRelay relay;
  Device ann_desk{"ann desk"}, ann_laptop{"ann laptop"}, cy_desk{"cy desk"}, cy_phone{"cy phone"};
};

// No core has a relay: Cy's desk knows Ann's desk only at the address her invite named.
TEST_F(ContactNewDevice, ReachesAContactMetByItsInviteWithoutARelay) {
  Bytes ann, cy;
  ASSERT_NO_FATAL_FAILURE(meet_and_join(false, ann, cy));
}

TEST_F(ContactNewDevice, ReachesTheUsersOtherDeviceOnlyThroughItsOwnCertificate) {
  Bytes ann, cy;
  ASSERT_NO_FATAL_FAILURE(meet_and_join(true, ann, cy));
  const std::set<std::string> cy_both = cy_desk.core_signers(cy);
  const Bytes cert = kept_cert(ann_desk, cy);
  ASSERT_FALSE(cert.empty());

  // Ann's desk's mirror writes the certificate into the contact document, which reaches
  // the laptop; its reconciliation gives the laptop's core the phone's key.
  run(sync_contacts(ann_desk.parts.services, ann_desk.parts.rendered));
  std::vector<CborValue> docs = run(load_contacts(ann_desk.parts.rendered, ann));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(id_bytes(docs[0].map_get("cert")), cert);
  ASSERT_GT(carry_contacts(ann_desk, ann_laptop, ann), 0u);
  run(reconcile_core_state(ann_laptop.parts.services, ann_laptop.parts.rendered, ann_laptop.parts.bus));
  EXPECT_EQ(ann_laptop.core_signers(cy), cy_both) << outputs();
  EXPECT_EQ(kept_cert(ann_laptop, cy), cert);
  EXPECT_TRUE(verifies(ann_laptop, cy_phone, cy)) << outputs();

  // A device of Ann's writes Cy's contact document with the attacker's key listed and a
  // certificate no key of Cy's the laptop holds signed: the laptop's core keeps Cy's and
  // Ann's keys and Cy's certificate as they were, and the refusal is reported.
  const Key mallory;
  const Bytes mallory_id(mallory.id, mallory.id + 32);
  const Bytes cy_data = *decode_cbor(cert)->map_get("data")->as_bytes();
  CborValue tampered = *decode_cbor(cert);
  *tampered.map_get("data") = b(with_signer(cy_data, mallory.entry()));
  const Bytes ann_data = encode_value(map({{t("uid"), b(ann)},
                                           {t("name"), t("Ann")},
                                           {t("signers"), arr(exported_signers(ann_desk, ann, mallory.entry()))}}));
  struct Forged {
    const char* what;
    Bytes cert;
    const char* reason;
  } forged[] = {
      {"signed by the key it brings", mallory.cert(with_signer(cy_data, mallory.entry()), mallory_id),
       "rpc error 403: Certificate not signed by a signer held for this identity"},
      {"Cy's signature over a document that gained a key", encode_value(tampered),
       "rpc error 403: Certificate signature does not verify"},
      {"a certificate of Ann's own identity", mallory.cert(ann_data, mallory_id),
       "rpc error 403: An own identity takes signers only by a join"},
  };
  const std::set<std::string> ann_signers = ann_laptop.core_signers(ann);
  ASSERT_EQ(ann_signers.size(), 2u);
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.what);
    ASSERT_NO_FATAL_FAILURE(rewrite_contact(ann, cy, exported_signers(ann_desk, cy, mallory.entry()), f.cert));
    ASSERT_GT(carry_contacts(ann_desk, ann_laptop, ann), 0u);
    ::testing::internal::CaptureStderr();
    run(reconcile_core_state(ann_laptop.parts.services, ann_laptop.parts.rendered, ann_laptop.parts.bus));
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ann_laptop.core_signers(cy), cy_both);
    EXPECT_EQ(ann_laptop.core_signers(ann), ann_signers);
    EXPECT_EQ(kept_cert(ann_laptop, cy), cert);
    EXPECT_NE(reported.find(to_hex(cy)), std::string::npos) << reported;
    EXPECT_NE(reported.find(f.reason), std::string::npos) << reported;
  }
}

}  // namespace contact_device_test
}  // namespace
}  // namespace vesk::dashboard
