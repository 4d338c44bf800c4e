// The mirror's steps over a core that answers from a script: which core requests become
// request documents (pending ones only, once), the host list reconciliation sends (the
// union of the document's and the core's hosts), signers and contacts carried into the
// core, the pull roots and the sync scope, and the share resolver's decisions; only the
// user's own rows count in any of them.
#include <atomic>
#include <thread>

#include "dashboard/lib/tests/mirror_fixture.h"

namespace vesk::dashboard {
namespace {
namespace mirror_steps_test {

using namespace testing;
using namespace std::chrono_literals;

const Bytes kOwner = fill(0x11);

class Steps : public ::testing::Test {
 protected:
  void SetUp() override {
    s.open();
    s.core->answer("identity.list", arr({map({{t("uid"), b(kOwner)}, {t("privkey"), CborValue::boolean(true)}}),
                                         map({{t("uid"), b(fill(0x12))}, {t("privkey"), CborValue::boolean(false)}})}));
    s.core->answer("host.get", map({{t("hid"), b(fill(0xa0))}, {t("name"), t("laptop")}}));
    for (const char* op : {"identity.signer.add", "identity.update", "identity.contact.add", "connection.check",
                           "identity.contact.import"})
      s.core->answer(op, CborValue::boolean(true));
  }
  ServicesPtr services() { return s.parts.services; }
  const RenderedDb& rendered() { return s.parts.rendered; }
  BusPtr bus() { return s.parts.bus; }

  std::vector<CoreCall> calls_of(const std::string& op) {
    std::vector<CoreCall> out;
    for (CoreCall& c : s.core->taken())
      if (c.op == op) out.push_back(std::move(c));
    return out;
  }

  // The scope once rendered.db is not busy (a write that just returned may still hold it).
  std::vector<Hash> scope_when_free(const Bytes& uid) {
    std::vector<Hash> scope;
    EXPECT_TRUE(sdk::testing::eventually([&] {
      scope = sync_scope_for_peer(rendered(), uid);
      return !scope.empty();
    }));
    return scope;
  }

  ScriptedParts s;
};

CborValue core_request(const Bytes& luid, const Bytes& ruid, CborValue kind, const char* status, CborValue::Map extra = {}) {
  CborValue::Map m = {{t("luid"), b(luid)}, {t("ruid"), b(ruid)}, {t("kind"), std::move(kind)}, {t("status"), t(status)},
                      {t("name"), t("Bo")}};
  for (auto& e : extra) m.push_back(std::move(e));
  return map(std::move(m));
}

TEST_F(Steps, OnlyPendingRequestsAreMirroredAndOnlyOnce) {
  s.core->answer("identity.contact.request.list",
                 arr({core_request(kOwner, fill(0x21), t("contact"), "pending",
                                   {{t("device"), t("phone")}, {t("cert"), t("not bytes")}, {t("signers"), t("any")}}),
                      core_request(kOwner, fill(0x22), t("join"), "pending", {{t("cert"), b(fill(7, 4))}}),
                      core_request(kOwner, fill(0x23), t("contact"), "declined"),
                      core_request(kOwner, fill(0x24), i(5), "pending"),
                      map({{t("luid"), t("aa")}, {t("ruid"), b(fill(0x25))}, {t("status"), t("pending")}})}));
  for (int pass = 0; pass < 2; ++pass) run(sync_requests(services(), rendered()));
  std::map<std::string, CborValue> by_ruid;
  for (auto& [hash, doc] : request_docs(rendered())) by_ruid.emplace(*doc.map_get("ruid")->as_text(), doc);
  ASSERT_EQ(by_ruid.size(), 3u);
  const CborValue& contact = by_ruid[to_hex(fill(0x21))];
  EXPECT_EQ(*contact.map_get("kind"), t("contactRequest"));
  EXPECT_EQ(*contact.map_get("status"), t("pending"));
  EXPECT_EQ(*contact.map_get("device"), t("phone"));
  EXPECT_EQ(contact.map_get("cert"), nullptr);
  EXPECT_EQ(*contact.map_get("signers"), t("any"));
  EXPECT_EQ(*contact.map_get("uid"), t(to_hex(kOwner)));
  EXPECT_EQ(*by_ruid[to_hex(fill(0x22))].map_get("kind"), t("joinRequest"));
  EXPECT_EQ(*by_ruid[to_hex(fill(0x22))].map_get("cert"), t(to_hex(fill(7, 4))));
  EXPECT_EQ(*by_ruid[to_hex(fill(0x24))].map_get("kind"), t("contactRequest"));

  // A decided document of the same pair keeps a new pending request out.
  s.core->answer("identity.contact.request.list", arr({core_request(kOwner, fill(0x21), t("join"), "pending")}));
  run(sync_requests(services(), rendered()));
  EXPECT_EQ(request_docs(rendered()).size(), 3u);
}

TEST_F(Steps, ContactsOfOwnIdentitiesOnlyAndOnce) {
  s.core->answer("identity.contact.list", arr({map({{t("uid"), b(fill(0x31))}, {t("name"), t("Cy")}}),
                                               map({{t("uid"), b(fill(0x32))}}), map({{t("uid"), t("text")}})}));
  // A contact of another identity does not count as known, nor does a row that is not
  // the user's own: the uid as text, or another identity's row stored under the user's.
  add_doc(*services(), "contact",
          map({{t("uid"), b(fill(0x19))}, {t("contactUid"), b(fill(0x31))}, {t("write"), write_uid()}}), fill(0x19));
  put_row(rendered(), "contact", fill(0x01), map({{t("uid"), t(to_hex(kOwner))}, {t("contactUid"), b(fill(0x31))}}),
          {std::nullopt, kOwner});
  put_row(rendered(), "contact", fill(0x02), map({{t("uid"), b(fill(0x19))}, {t("contactUid"), b(fill(0x32))}}),
          {fill(0x19), kOwner});
  for (int pass = 0; pass < 2; ++pass) run(sync_contacts(services(), rendered()));
  std::vector<CborValue> docs = run(load_contacts(rendered(), kOwner));
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(*docs[0].map_get("contactUid"), t(to_hex(fill(0x31))));
  EXPECT_EQ(*docs[0].map_get("name"), t("Cy"));
  EXPECT_EQ(*docs[1].map_get("name"), t(""));
  // Asked only for the identity whose key this device holds.
  for (const CoreCall& c : calls_of("identity.contact.list")) EXPECT_EQ(c.args, arr({b(kOwner)}));
}

// A contact's document carries the keys and hosts this core holds for the contact, so
// that the user's other devices can import it, and the contact's certificate that brought
// the core a signer it added, from which their cores take that signer: a new document at
// once, one that lacks them or lacks a signer or host the core has learnt since is
// brought up to date, and one that has them all is left alone.
TEST_F(Steps, ContactDocumentsCarryTheContactsKeys) {
  const Bytes fresh = fill(0x31), older = fill(0x32), keyed = fill(0x33), grown = fill(0x34), bare = fill(0x35);
  // The core's signers of a contact: one of its own, and a second one for the one that grew.
  auto signer = [](uint8_t n) { return map({{t("signerId"), b(fill(n + 0x10))}, {t("pubkey"), b(fill(n))}, {t("name"), t("desk")}}); };
  auto signers_of = [&](const Bytes& c) { return c == grown ? arr({signer(c[0]), signer(0x44)}) : arr({signer(c[0])}); };
  CborValue::Array listed = {map({{t("uid"), b(kOwner)}, {t("privkey"), CborValue::boolean(true)}})};
  for (const Bytes& c : {fresh, older, keyed, grown})
    listed.push_back(map({{t("uid"), b(c)}, {t("privkey"), CborValue::boolean(false)}, {t("signers"), signers_of(c)}}));
  // A contact the core holds no signer of: its document is written without keys, and
  // the core is not asked for them.
  listed.push_back(map({{t("uid"), b(bare)}, {t("privkey"), CborValue::boolean(false)}}));
  s.core->answer("identity.list", CborValue::array(listed));
  s.core->answer("identity.contact.list", arr({map({{t("uid"), b(fresh)}, {t("name"), t("Cy")}}), map({{t("uid"), b(older)}}),
                                               map({{t("uid"), b(keyed)}}), map({{t("uid"), b(grown)}}),
                                               map({{t("uid"), b(bare)}})}));
  {
    std::lock_guard lock(s.core->m);
    s.core->script["identity.export"] = [&](const CborValue& args) {
      const Bytes uid = *(*args.as_array())[0].as_bytes();
      return ScriptedCore::ack(map({{t("uid"), b(uid)},
                                    {t("name"), t("Cy")},
                                    {t("signers"), signers_of(uid)},
                                    {t("hosts"), arr({map({{t("host_id"), b(fill(0xc0))}, {t("transports"), arr({t("relay://10.0.0.1:1")})}})})}}));
    };
    // The grown contact's certificate, which brought the core its second signer.
    s.core->script["identity.get"] = [&](const CborValue& args) {
      const Bytes uid = *(*args.as_array())[0].as_bytes();
      CborValue::Map m = {{t("uid"), b(uid)}};
      if (uid == grown) m.emplace_back(t("cert"), b(fill(0xce, 40)));
      return ScriptedCore::ack(map(std::move(m)));
    };
  }
  auto contact_doc = [&](const Bytes& c, CborValue::Array signers) {
    add_doc(*services(), "contact",
            map({{t("uid"), b(kOwner)}, {t("contactUid"), b(c)}, {t("signers"), CborValue::array(std::move(signers))},
                 {t("hosts"), arr({map({{t("host_id"), b(fill(0xc0))}})})}, {t("write"), write_uid()}}),
            kOwner);
  };
  contact_doc(older, {});
  contact_doc(keyed, {map({{t("signerId"), b(fill(0x43))}, {t("pubkey"), b(fill(0x77))}})});
  contact_doc(grown, {signer(grown[0])});
  for (int pass = 0; pass < 2; ++pass) run(sync_contacts(services(), rendered()));
  std::map<std::string, CborValue> by_contact;
  for (CborValue& d : run(load_contacts(rendered(), kOwner))) by_contact.emplace(*d.map_get("contactUid")->as_text(), d);
  ASSERT_EQ(by_contact.size(), 5u);
  EXPECT_EQ(by_contact[to_hex(bare)].map_get("signers"), nullptr);
  auto stored = [](const CborValue& s) {  // as the rendered table gives a signer back: keys in order, bytes as hex
    return map({{t("name"), t("desk")}, {t("pubkey"), t(to_hex(*s.map_get("pubkey")->as_bytes()))},
                {t("signerId"), t(to_hex(*s.map_get("signerId")->as_bytes()))}});
  };
  const CborValue hosts = arr({map({{t("host_id"), t(to_hex(fill(0xc0)))}, {t("transports"), arr({t("relay://10.0.0.1:1")})}})});
  for (const Bytes& c : {fresh, older, grown}) {
    CborValue::Array want;
    const CborValue held = signers_of(c);
    for (const CborValue& s : *held.as_array()) want.push_back(stored(s));
    EXPECT_EQ(*by_contact[to_hex(c)].map_get("signers"), CborValue::array(want)) << to_hex(c);
    EXPECT_EQ(*by_contact[to_hex(c)].map_get("hosts"), hosts) << to_hex(c);
  }
  EXPECT_EQ(*by_contact[to_hex(grown)].map_get("cert"), t(to_hex(fill(0xce, 40))));
  for (const Bytes& c : {fresh, older, keyed}) EXPECT_EQ(by_contact[to_hex(c)].map_get("cert"), nullptr) << to_hex(c);
  EXPECT_EQ(*by_contact[to_hex(keyed)].map_get("signers"),
            arr({map({{t("pubkey"), t(to_hex(fill(0x77)))}, {t("signerId"), t(to_hex(fill(0x43)))}})}));
  // Asked once for each contact whose document fell short, never again once it is written.
  std::vector<CborValue> exported;
  for (const CoreCall& c : calls_of("identity.export")) exported.push_back(c.args);
  EXPECT_EQ(exported, (std::vector<CborValue>{arr({b(fresh)}), arr({b(older)}), arr({b(grown)})}));
}

// ---------------------------------------------------------------------------
// Reconciliation.

CborValue host(uint8_t id, CborValue::Map extra = {}) {
  CborValue::Map m = {{t("hostId"), b(fill(id))}};
  for (auto& e : extra) m.push_back(std::move(e));
  return map(std::move(m));
}

TEST_F(Steps, HostsTheDocumentDoesNotKnowYetStayInTheCore) {
  // The document knows this device (0xa0) and a device that joined elsewhere (0xa3); the
  // core knows this device and one whose edit has not reached the document (0xa2).
  put_row(rendered(), "identity", kOwner,
          map({{t("name"), t("Ann")},
               {t("hosts"), arr({host(0xa0, {{t("name"), t("")}, {t("transports"), arr({t("tcp://doc")})}}),
                                 host(0xa3, {{t("name"), t("phone")}, {t("public"), CborValue::boolean(true)},
                                             {t("transports"), arr({t("tcp://phone")})}})})}}));
  s.core->answer("identity.get",
                 map({{t("hosts"), arr({host(0xa0, {{t("name"), t("laptop")}, {t("transports"), arr({t("tcp://core")})}}),
                                        host(0xa2, {{t("name"), t("tablet")}, {t("role"), t("admin")}})})}}));
  run(apply_identity_updates(services(), rendered()));
  std::vector<CoreCall> updates = calls_of("identity.update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].args,
            arr({b(kOwner),
                 map({{t("hosts"),
                       arr({// this device: the core's name, no transports of the document's
                            host(0xa0, {{t("name"), t("laptop")}, {t("public"), CborValue::boolean(false)}}),
                            host(0xa3, {{t("name"), t("phone")}, {t("public"), CborValue::boolean(true)},
                                        {t("transports"), arr({t("tcp://phone")})}}),
                            host(0xa2, {{t("name"), t("tablet")}, {t("role"), t("admin")}})})}})}));

  // Once the core holds the document's hosts nothing is sent, whatever the core has more.
  s.core->answer("identity.get",
                 map({{t("hosts"), arr({host(0xa0, {{t("name"), t("laptop")}}), host(0xa2, {{t("name"), t("tablet")}}),
                                        host(0xa3, {{t("name"), t("phone")}, {t("public"), CborValue::boolean(true)},
                                                    {t("transports"), arr({t("tcp://phone")})}})})}}));
  run(apply_identity_updates(services(), rendered()));
  EXPECT_TRUE(calls_of("identity.update").empty());
}

TEST_F(Steps, SignersOfTheDocumentAreAddedToTheCore) {
  const Bytes key = fill(0x41);
  put_row(rendered(), "identity", kOwner,
          map({{t("signers"), arr({map({{t("signerId"), b(fill(0x01))}, {t("pubkey"), b(fill(0x40))}}),
                                   map({{t("signerId"), b(fill(0x02))}, {t("pubkey"), b(key)}, {t("name"), t("Phone")}}),
                                   map({{t("signerId"), b(fill(0x03))}})})}}));
  s.core->answer("identity.get", map({{t("signers"), arr({map({{t("signerId"), b(fill(0x01))}})})}}));
  run(sync_signers(services(), rendered()));
  std::vector<CoreCall> calls = s.core->taken();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].op, "identity.signer.add");
  EXPECT_EQ(calls[calls.size() - 2].args, arr({b(kOwner), b(key), t("Phone")}));
  EXPECT_EQ(calls.back().op, "connection.check");
  EXPECT_EQ(calls.back().args, arr({i(0)}));
}

// Contacts the core does not hold are imported, from the contact's identity document or
// else from the keys and hosts the own contact document carries, and added. A contact the
// core holds already takes no key from a document: a device the contact added reaches the
// core only as the contact's certificate, which the core checks against the signers it
// holds, and only when the document names a signer the core lacks.
TEST_F(Steps, ContactsAreImportedAndAddedToTheCore) {
  const Bytes known = fill(0x12), updated = fill(0x13), settled = fill(0x14), stranger = fill(0x51), absent = fill(0x52),
              keyed = fill(0x53);
  const CborValue held_signer = map({{t("signerId"), b(fill(0x65))}, {t("pubkey"), b(fill(0x66))}});
  const CborValue new_signer = map({{t("signerId"), b(fill(0x67))}, {t("pubkey"), b(fill(0x68))}, {t("name"), t("tablet")}});
  const Bytes cert = encode_value(map({{t("data"), b(fill(0xd0, 48))}, {t("signatures"), arr({map({{t("uid"), b(fill(0x65))}})})}}));
  CborValue::Array listed = {map({{t("uid"), b(kOwner)}, {t("privkey"), CborValue::boolean(true)}})};
  for (const Bytes& c : {known, updated, settled})
    listed.push_back(map({{t("uid"), b(c)}, {t("privkey"), CborValue::boolean(false)},
                          {t("signers"), arr({map({{t("signerId"), b(fill(0x65))}})})}}));
  s.core->answer("identity.list", CborValue::array(listed));
  struct Known {
    Bytes contact;
    CborValue::Array signers;
    bool with_cert;
  };
  const Known held[] = {
      {known, {held_signer, new_signer}, false},   // a device named by the document alone
      {updated, {held_signer, new_signer}, true},  // the same, with the contact's certificate
      {settled, {held_signer}, true},              // a certificate, and no signer the core lacks
  };
  for (const Known& k : held) {
    CborValue::Map m = {{t("uid"), b(kOwner)}, {t("contactUid"), b(k.contact)}, {t("signers"), CborValue::array(k.signers)}};
    if (k.with_cert) m.emplace_back(t("cert"), b(cert));
    m.emplace_back(t("write"), write_uid());
    add_doc(*services(), "contact", map(std::move(m)), kOwner);
  }
  for (const Bytes& c : {stranger, absent})
    add_doc(*services(), "contact",
            map({{t("uid"), b(kOwner)}, {t("contactUid"), b(c)}, {t("name"), t("Doc name")}, {t("write"), write_uid()}}),
            kOwner);
  // A contact whose own document this device cannot read yet, with the keys and hosts the
  // device that made the contact wrote into the contact document.
  add_doc(*services(), "contact",
          map({{t("uid"), b(kOwner)},
               {t("contactUid"), b(keyed)},
               {t("name"), t("Kay")},
               {t("signers"), arr({map({{t("pubkey"), b(fill(0x62))}})})},
               {t("hosts"), arr({map({{t("host_id"), b(fill(0xb2))}, {t("transports"), arr({t("relay://y")})}})})},
               {t("write"), write_uid()}}),
          kOwner);
  put_row(rendered(), "identity", stranger,
          map({{t("signers"), arr({map({{t("pubkey"), b(fill(0x61))}, {t("name"), t("Main")}}), map({{t("pubkey"), t("zz")}})})},
               {t("hosts"), arr({host(0xb1, {{t("transports"), arr({t("tcp://x")})}})})}}));
  // Rows that are not the user's own import nothing, though the identity they name has
  // its document here: its uid as text, the byte uid on a row stored under another
  // identity, a contact named by text.
  const Bytes forged = fill(0x54);
  put_row(rendered(), "identity", forged, map({{t("signers"), arr({map({{t("pubkey"), b(fill(0x63))}})})}}));
  put_row(rendered(), "contact", fill(0x01), map({{t("uid"), t(to_hex(kOwner))}, {t("contactUid"), b(forged)}}),
          {std::nullopt, kOwner});
  put_row(rendered(), "contact", fill(0x02), map({{t("uid"), b(kOwner)}, {t("contactUid"), b(forged)}}),
          {kOwner, fill(0x12)});
  put_row(rendered(), "contact", fill(0x03), map({{t("uid"), b(kOwner)}, {t("contactUid"), t(to_hex(forged))}}),
          own_by(kOwner));
  s.core->answer("identity.contact.list", arr({map({{t("uid"), b(known)}}), map({{t("uid"), b(updated)}}), map({{t("uid"), b(settled)}})}));
  run(import_contacts(services(), rendered(), bus()));
  std::vector<CoreCall> calls = s.core->taken();
  std::vector<std::string> ops;
  for (const CoreCall& c : calls)
    if (c.op != "identity.list" && c.op != "identity.contact.list") ops.push_back(c.op);
  // The updated contact: its certificate. The stranger: imported from its identity
  // document, then added; the keyed one likewise from its contact document. The one
  // without either here: only asked for through sync.
  EXPECT_EQ(ops, (std::vector<std::string>{"identity.contact.import", "identity.contact.import", "identity.contact.add",
                                           "identity.contact.import", "identity.contact.add", "connection.check"}));
  std::vector<CborValue> imported;
  for (const CoreCall& c : calls)
    if (c.op == "identity.contact.import") {
      auto doc = decode_cbor(*c.args.as_array()->at(0).as_bytes());
      ASSERT_TRUE(doc);
      imported.push_back(*doc);
    }
  EXPECT_EQ(imported,
            (std::vector<CborValue>{
                *decode_cbor(cert),
                map({{t("uid"), b(stranger)},
                     {t("name"), t("Doc name")},
                     {t("signers"), arr({map({{t("pubkey"), b(fill(0x61))}, {t("name"), t("Main")}})})},
                     {t("hosts"), arr({map({{t("host_id"), b(fill(0xb1))}, {t("transports"), arr({t("tcp://x")})}})})}}),
                map({{t("uid"), b(keyed)},
                     {t("name"), t("Kay")},
                     {t("signers"), arr({map({{t("pubkey"), b(fill(0x62))}})})},
                     {t("hosts"), arr({map({{t("host_id"), b(fill(0xb2))}, {t("transports"), arr({t("relay://y")})}})})}})}));
  auto roots = run(load_pull_roots(rendered(), kOwner));
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->roots, (std::set<std::string>{to_hex(known), to_hex(updated), to_hex(settled), to_hex(stranger),
                                                 to_hex(absent), to_hex(keyed)}));
}

// ---------------------------------------------------------------------------
// Pull roots and the sync scope.

TEST_F(Steps, PullRootsAreAddedOnceAndEachAddAsksForAPull) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  bus()->subscribe(app_base::make_listener([pulls](const std::string& name, std::span<const CborValue> args) {
    if (name == "sync.trigger_pull" && args.size() == 1 && args[0] == b(kOwner)) ++*pulls;
  }));
  const Bytes r1 = fill(0x71), r2 = fill(0x72);
  for (const Bytes& root : {r1, r1, r2}) run(add_pull_roots(services(), rendered(), bus(), kOwner, root));
  EXPECT_EQ(pulls->load(), 3);
  auto roots = run(load_pull_roots(rendered(), kOwner));
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->roots, (std::set<std::string>{to_hex(r1), to_hex(r2)}));

  // The scope: identity, contact and request hashes, then this identity's roots.
  put_row(rendered(), "identity", fill(0x01), map({}));
  put_row(rendered(), "contact", fill(0x02), map({}));
  put_row(rendered(), "request", fill(0x03), map({}));
  put_row(rendered(), "request", fill(0x04, 31), map({}));
  put_row(rendered(), "pullRoots", fill(0x05),
          map({{t("uid"), b(kOwner)}, {t("roots"), arr({b(fill(0x01)), map({{t("__buf"), t("abc")}}), b(fill(0x73, 31))})}}),
          own_by(kOwner));
  // Only the user's own rows add roots: not one whose uid is a text or a map, nor one
  // another identity wrote or that is stored under another identity.
  put_row(rendered(), "pullRoots", fill(0x06), map({{t("uid"), t(to_hex(kOwner))}, {t("roots"), arr({b(fill(0x74))})}}),
          {std::nullopt, kOwner});
  put_row(rendered(), "pullRoots", fill(0x07),
          map({{t("uid"), map({{t("__buf"), t(to_hex(kOwner))}})}, {t("roots"), arr({b(fill(0x75))})}}),
          {std::nullopt, kOwner});
  put_row(rendered(), "pullRoots", fill(0x08), map({{t("uid"), b(fill(0x19))}, {t("roots"), arr({b(fill(0x76))})}}),
          {fill(0x19), kOwner});
  put_row(rendered(), "pullRoots", fill(0x09), map({{t("uid"), b(kOwner)}, {t("roots"), arr({b(fill(0x77))})}}),
          {kOwner, fill(0x19)});
  std::vector<Hash> scope = scope_when_free(kOwner);
  std::vector<std::string> hex;
  for (const Hash& h : scope) hex.push_back(to_hex(h.bytes));
  EXPECT_EQ(hex, (std::vector<std::string>{to_hex(fill(0x01)), to_hex(fill(0x02)), to_hex(fill(0x03)), to_hex(r1),
                                           to_hex(r2), to_hex(fill(0x01))}));
  EXPECT_EQ(scope_when_free(fill(0x19)).size(), 3u);
}

// Roots asked for together go into the document with one write, each once, and a
// document that lists them all is not written again; each call asks for one pull.
TEST_F(Steps, PullRootsAskedTogetherAreOneWrite) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  bus()->subscribe(app_base::make_listener([pulls](const std::string& name, std::span<const CborValue>) {
    if (name == "sync.trigger_pull") ++*pulls;
  }));
  const Bytes r1 = fill(0x71), r2 = fill(0x72), r3 = fill(0x73);
  for (const std::vector<Bytes>& roots : std::vector<std::vector<Bytes>>{{r1, r1}, {r2, r1, r3, r2}, {r3, r1}, {}})
    run(add_pull_roots(services(), rendered(), bus(), kOwner, roots));
  EXPECT_EQ(pulls->load(), 3);
  auto found = run(load_pull_roots(rendered(), kOwner));
  ASSERT_TRUE(found);
  auto root = Hash::from_bytes(found->hash);
  ASSERT_TRUE(root);
  auto history = run(services()->store->inspect_versions(*root, 10, 0));
  ASSERT_TRUE(history && *history);
  EXPECT_EQ((*history)->original.get("roots") ? *(*history)->original.get("roots") : CborValue(), arr({b(r1)}));
  EXPECT_EQ((*history)->editCount, 1u);
  auto stored = run(services()->store->get(*root));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(*(*stored)->get("roots"), arr({b(r1), b(r2), b(r3)}));
}

TEST_F(Steps, TheScopeIsEmptyWhileTheDatabaseIsBusy) {
  put_row(rendered(), "identity", fill(0x01), map({}));
  std::promise<void> holding, release;
  std::shared_future<void> go = release.get_future().share();
  submit_locked(
      rendered().connection,
      [&holding, go](GuardedConnection&) {
        holding.set_value();
        go.wait();
      },
      [](std::optional<std::string>) {});
  holding.get_future().wait();
  EXPECT_TRUE(sync_scope_for_peer(rendered(), kOwner).empty());
  release.set_value();
  EXPECT_TRUE(sdk::testing::eventually([&] { return sync_scope_for_peer(rendered(), kOwner).size() == 1; }));
}

// ---------------------------------------------------------------------------
// The share resolver.

// An identity document opens to a peer when one of the user's own contact rows (either
// way round) or the core's contact lists make the two contacts. Rows written by anybody
// else open nothing, whatever they say: the peer's own list, a row of the document's
// identity, a uid written as text or as a map, a row stored under another identity.
TEST_F(Steps, IdentityDocumentsOpenToTheUsersOwnContactsEitherWay) {
  const Bytes mine = fill(0x81), other_device = fill(0x87), friend_uid = fill(0x82), contact = fill(0x88),
              core_friend = fill(0x84), core_fan = fill(0x85), stranger = fill(0x86), peer = fill(0x89),
              remote = fill(0x8a);
  const CborValue identity_doc = map({{t("_type"), t("identity")}});
  auto resolves = [&](const Bytes& who, const Bytes& root) {
    return run(resolve_contact_share(services(), rendered(), who, *Hash::from_bytes(root), identity_doc));
  };
  // Before the renderer made the contact table nothing is found, and nothing fails.
  s.core->refuse("identity.contact.list", 400, "Contact identity has no contacts list");
  EXPECT_FALSE(resolves(friend_uid, mine));

  auto row = [](const Bytes& uid, const Bytes& named) {
    return map({{t("uid"), b(uid)}, {t("contactUid"), b(named)}, {t("write"), write_uid()}});
  };
  add_doc(*services(), "contact", row(mine, friend_uid), mine);
  add_doc(*services(), "contact", row(other_device, contact), other_device);
  // The peer's own contact list, synced to this device under the user's identity.
  put_row(rendered(), "contact", fill(0x01), row(peer, contact), {peer, mine});
  // A row of the document's identity naming the peer.
  put_row(rendered(), "contact", fill(0x02), row(remote, peer), {remote, mine});
  // The user's identity written as text, as a one-member map and as a two-member map.
  put_row(rendered(), "contact", fill(0x03), map({{t("uid"), t(to_hex(mine))}, {t("contactUid"), b(stranger)}}),
          {std::nullopt, mine});
  put_row(rendered(), "contact", fill(0x04),
          map({{t("uid"), map({{t("__buf"), t(to_hex(mine))}})}, {t("contactUid"), b(stranger)}}), {std::nullopt, mine});
  put_row(rendered(), "contact", fill(0x05),
          map({{t("uid"), map({{t("__buf"), t(to_hex(mine))}, {t("x"), i(1)}})}, {t("contactUid"), b(stranger)}}),
          {std::nullopt, mine});
  // The user's byte uid on a row stored under another identity, and a contact named by text.
  put_row(rendered(), "contact", fill(0x06), row(mine, stranger), {mine, other_device});
  put_row(rendered(), "contact", fill(0x07), map({{t("uid"), b(mine)}, {t("contactUid"), t(to_hex(stranger))}}),
          own_by(mine));
  // A row that does not parse hides none of the others.
  ASSERT_TRUE(rendered_sql(rendered(), "INSERT INTO contact (hash, content) VALUES (?1, '{not json')", {Blob(fill(0x0a))}));
  {
    std::lock_guard lock(s.core->m);
    s.core->script["identity.contact.list"] = [=](const CborValue& args) {
      const CborValue& who = (*args.as_array())[0];
      if (who == b(mine)) return ScriptedCore::ack(arr({map({{t("uid"), b(core_friend)}})}));
      if (who == b(core_fan)) return ScriptedCore::ack(arr({map({{t("uid"), b(mine)}})}));
      return ScriptedCore::err(400, "Contact identity has no contacts list");
    };
  }
  struct Case {
    const char* name;
    Bytes peer;
    Bytes root;
    CborValue doc;
    bool open;
    size_t core_calls;
  };
  const Case cases[] = {
      {"own row of the document's identity names the peer", friend_uid, mine, identity_doc, true, 0},
      {"own row of the peer names the document's identity", other_device, contact, identity_doc, true, 0},
      {"the peer's own row names the document's identity", peer, contact, identity_doc, false, 2},
      {"a row of the document's identity (not the user's) names the peer", peer, remote, identity_doc, false, 2},
      {"the user's uid as text, a map, or on another identity's row", stranger, mine, identity_doc, false, 2},
      {"a contact in the core", core_friend, mine, identity_doc, true, 1},
      {"has it as a contact in the core", core_fan, mine, identity_doc, true, 2},
      {"not an identity document", friend_uid, mine, map({{t("_type"), t("contact")}}), false, 0},
      {"no type", friend_uid, mine, map({}), false, 0},
  };
  for (const Case& c : cases) {
    s.core->taken();
    EXPECT_EQ(run(resolve_contact_share(services(), rendered(), c.peer, *Hash::from_bytes(c.root), c.doc)), c.open)
        << c.name;
    EXPECT_EQ(s.core->taken().size(), c.core_calls) << c.name;
  }
  // Through the store's resolver slot, with any share value.
  auto resolver = make_contact_share_resolver(services(), rendered());
  auto doc = Document::from_value(identity_doc);
  const Hash root = *Hash::from_bytes(mine);
  EXPECT_EQ(resolver->resolve(map({{t("self"), CborValue::boolean(true)}}), friend_uid, root, *doc).get(), true);
  EXPECT_EQ(resolver->resolve(std::nullopt, stranger, root, *doc).get(), false);
}

}  // namespace mirror_steps_test
}  // namespace
}  // namespace vesk::dashboard
