// Contact and join requests between real vesk-core processes on loopback: a request
// from one core reaches the other, whose admin app accepts or declines it, and both
// identity databases end as they should; a join window lets a second device of the
// same identity join it; and the refusals a requester or an app meets, with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "core/crypto/vesk_crypto.h"
#include "core/identity/vesk_identity.h"
#include "core/platform/vesk_platform.h"
#include "core/requests/tests/request_peers.h"
#include "core/rpc/tests/c2c_peer.h"
#include "core/tests/embedded_core.h"

namespace {
namespace contact_requests_test {

using namespace request_peers;

// Creating or joining an identity announces it on the local network: where the system
// allows, this test process and every core it starts live in a network of their own
// (loopback only), so nothing leaves this machine while the cores still reach each other.
class PrivateNetwork : public ::testing::Environment {
 public:
  // The conditions run left to right, so the network is entered only when this suite is selected
  // and the system offers one; where it is not available the tests still run, in the ordinary
  // network. Only a failed entry is an error: a fatal failure in an environment's SetUp makes
  // GoogleTest skip the tests.
  void SetUp() override {
    if (suites_selected({"ContactRequests"}) && private_network_available() && !enter_private_network())
      FAIL() << "cannot enter a private network";
  }
};
// Environments must be registered before RUN_ALL_TESTS, which this namespace-scope initialiser
// ensures. GoogleTest takes ownership of the object, so the pointer is never to be deleted; it
// exists only to make the initialiser run.
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Two cores, each owning one identity, with a signal listener and an admin app on each. The
// listeners and apps are pointers because they can be made only once their core runs. They are
// declared after the cores, so they are destroyed first, while the processes they talk to still
// exist; keep that order.
struct TwoCores {
  TestIdentity alice{"alice", 0xA1}, bob{"bob", 0xB2};
  Core one, two;
  std::unique_ptr<Signals> one_signals, two_signals;
  std::unique_ptr<AppOn> a, b;

  // The databases are written before the cores start, so that each comes up already owning its
  // identity. A fatal assertion returns from this method alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE again, or a test would go on with null listeners and apps.
  void start() {
    write_identity_db(one.dir, {{&alice, true, {}, {}}});
    write_identity_db(two.dir, {{&bob, true, {}, {}}});
    ASSERT_NO_FATAL_FAILURE(one.start());
    ASSERT_NO_FATAL_FAILURE(two.start());
    // The listeners are in place before any request is sent, so that the signals a request raises
    // have someone to receive them.
    one_signals = std::make_unique<Signals>(one, 0x61);
    two_signals = std::make_unique<Signals>(two, 0x62);
    a = std::make_unique<AppOn>(one, "admin a", 0x71, true);
    b = std::make_unique<AppOn>(two, "admin b", 0x72, true);
  }
  // Alice asks bob; bob's core holds the request and alice's core hears it is pending.
  void send_request() {
    // Bob's certificate carries his document with the port of his core, and that is where alice's
    // core learns the address to dial: no address is passed separately. The first argument names
    // which of the core's own identities is asking.
    auto sent = a->app.call("identity.contact.request.send",
                            array({bytes(id_bytes(alice.uid)), bytes(cert_of(bob, document_of(bob, two.port))),
                                   bytes(contact_meta())}));
    // The true reply says only that the core took the request on; its outcome arrives later as a
    // signal. Waiting for both signals means that, on return, bob's core has the request to decide
    // and alice's has seen it pending, so a test can accept or decline straight away.
    const CborValue* ok = ack_data(sent);
    ASSERT_TRUE(ok && ok->as_bool() == true) << one.process.out;
    ASSERT_TRUE(two_signals->wait("contactRequest")) << two.process.out;
    ASSERT_TRUE(one_signals->wait("contactRequest.pending")) << one.process.out;
  }
};

// The full path of a request: listed at bob's core, accepted there, pushed back to alice's core
// while her connection is open, and recorded in both databases. A second request then shows the
// shortcut for a pair that are already contacts.
TEST(ContactRequests, AnAcceptedRequestMakesEachSideTheOthersContact) {
  TwoCores t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  ASSERT_NO_FATAL_FAILURE(t.send_request());
  EXPECT_TRUE(t.one.process.wait_for_output("Friend request transport: 127.0.0.1:" + std::to_string(t.two.port)));

  auto list = requests_of(t.b->app);
  ASSERT_EQ(list.size(), 1u);
  const CborValue& req = list[0];
  // The keys are collected in the order of the map, so this comparison fixes the order of the
  // fields as well as their presence. A field that is added, dropped or moved in the listing must
  // be changed here too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *req.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"luid", "ruid", "name", "kind", "status", "created", "signers",
                                            "fingerprint", "device", "meta", "cert"}));
  // The listing is seen from the deciding side: luid is the local identity that was asked, ruid
  // the one asking. Accept and decline take the pair in this same order, so bob's uid comes first
  // in the calls below.
  EXPECT_EQ(bytes_of(req.map_get("luid")), id_bytes(t.bob.uid));
  EXPECT_EQ(bytes_of(req.map_get("ruid")), id_bytes(t.alice.uid));
  EXPECT_EQ(text_of(req.map_get("name")), "alice");
  EXPECT_EQ(text_of(req.map_get("kind")), "contact");
  EXPECT_EQ(text_of(req.map_get("status")), "pending");
  EXPECT_EQ(bytes_of(at_path((*req.map_get("signers")->as_array())[0], {"pubkey"})), id_bytes(t.alice.public_key));
  char fingerprint[10];
  vesk_fingerprint(t.alice.public_key, fingerprint);
  EXPECT_EQ(text_of(req.map_get("fingerprint")), fingerprint);
  EXPECT_FALSE(text_of(req.map_get("device")).empty()) << "the name of the requester's host";
  EXPECT_EQ(bytes_of(req.map_get("meta")), contact_meta());

  auto accepted = t.b->app.call("identity.contact.request.accept",
                                array({bytes(id_bytes(t.bob.uid)), bytes(id_bytes(t.alice.uid))}));
  ASSERT_TRUE(ack_data(accepted) && ack_data(accepted)->as_bool() == true) << t.two.process.out;
  // This line of output tells the push over the open connection apart from delivery at the next
  // attempt, which the restart test covers; the signal at alice's core has the same name in both
  // cases.
  EXPECT_TRUE(t.two.process.wait_for_output("request db: pushing accepted result on live connection"));
  ASSERT_TRUE(t.one_signals->wait("contactRequestAccepted")) << t.one.process.out;

  // Each side holds the other as a contact identity and as a contact of its own.
  EXPECT_EQ(contacts_of(t.a->app, t.alice), std::vector<Bytes>{id_bytes(t.bob.uid)});
  EXPECT_EQ(contacts_of(t.b->app, t.bob), std::vector<Bytes>{id_bytes(t.alice.uid)});
  auto bob_at_one = t.a->app.call("identity.get", array({bytes(id_bytes(t.bob.uid))}));
  ASSERT_TRUE(ack_data(bob_at_one));
  EXPECT_EQ(text_of(ack_data(bob_at_one)->map_get("name")), "bob");
  // Without a private key bob is only a contact at alice's core, not an identity it can act as.
  EXPECT_EQ(ack_data(bob_at_one)->map_get("privkey")->as_bool(), false);
  EXPECT_EQ(signer_ids(t.a->app, id_bytes(t.bob.uid)), std::vector<Bytes>{id_bytes(t.bob.signer_id)});
  EXPECT_EQ(signer_ids(t.b->app, id_bytes(t.alice.uid)), std::vector<Bytes>{id_bytes(t.alice.signer_id)});
  EXPECT_TRUE(requests_of(t.b->app).empty());
  // Neither side keeps a request: alice's outgoing one went with the outcome.
  auto file = vesk::decode_cbor(file_bytes(t.one.dir + "/vesk_requests.db"));
  // The request store is read straight from disk, as the listing at bob's core says nothing about
  // the outgoing request that alice's core kept.
  ASSERT_TRUE(file) << t.one.process.out;
  EXPECT_TRUE(file->map_get("requests")->as_array()->empty());

  // Asking again is answered at once: alice already is bob's contact.
  size_t from = t.two.process.out.size();
  auto again = t.a->app.call("identity.contact.request.send",
                             array({bytes(id_bytes(t.alice.uid)), bytes(cert_of(t.bob, document_of(t.bob, t.two.port)))}));
  ASSERT_TRUE(ack_data(again));
  ASSERT_TRUE(t.one_signals->wait("contactRequestAccepted")) << t.one.process.out;
  EXPECT_TRUE(t.two.process.wait_for_output_after(from, "contactRequest: already satisfied — answering with cert"));
}

// A request is never sent to an identity this core holds under other keys: an impostor's
// certificate for bob (his uid with the impostor's key, or his key beside the impostor's,
// and the impostor's host) is refused before anything is stored or dialled; bob's own
// certificate goes out.
TEST(ContactRequests, AnIdentityHeldUnderOtherKeysIsNeverDialled) {
  TestIdentity alice{"alice", 0xA1}, bob{"bob", 0xB2}, mallory{"mallory", 0xC3};
  Core one, two;
  write_identity_db(one.dir, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {}}});
  write_identity_db(two.dir, {{&bob, true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(one.start());
  ASSERT_NO_FATAL_FAILURE(two.start());
  AppOn a(one, "admin a", 0x71, true);
  const uint16_t impostor_port = 9;  // nobody's: the impostor's host is never dialled
  struct Case {
    const char* what;
    const TestIdentity* signer;
    Bytes doc;
  } refused[] = {
      {"bob's uid with mallory's key", &mallory, document_listing(bob, {&mallory}, impostor_port)},
      {"bob's key beside mallory's", &mallory, document_listing(bob, {&bob, &mallory}, impostor_port)},
  };
  for (const Case& c : refused) {
    auto sent = a.app.call("identity.contact.request.send",
                           array({bytes(id_bytes(alice.uid)), bytes(cert_of(*c.signer, c.doc)), bytes(contact_meta())}));
    EXPECT_EQ(err_code(sent), 351) << c.what;
    EXPECT_EQ(err_msg(sent), "Identity is held under other keys.") << c.what;
  }
  // The counterpart to the refusals: same app, same identities, but bob's own document and
  // signature. Without it the test would also pass on a core that refused every request.
  auto sent = a.app.call("identity.contact.request.send",
                         array({bytes(id_bytes(alice.uid)), bytes(cert_of(bob, document_of(bob, two.port))),
                                bytes(contact_meta())}));
  ASSERT_TRUE(ack_data(sent) && ack_data(sent)->as_bool() == true) << one.process.out;
  EXPECT_TRUE(one.process.wait_for_output("Friend request transport: 127.0.0.1:" + std::to_string(two.port)));
  EXPECT_EQ(one.process.out.find("127.0.0.1:" + std::to_string(impostor_port) + "\n"), std::string::npos)
      << one.process.out;
  auto file = vesk::decode_cbor(file_bytes(one.dir + "/vesk_requests.db"));
  ASSERT_TRUE(file) << one.process.out;
  EXPECT_EQ(file->map_get("requests")->as_array()->size(), 1u) << "only bob's own certificate was stored";
}

// Bob's core restarts while alice's request waits: the request is still there, and
// the acceptance, with no live requester to push to, reaches alice on her next attempt.
TEST(ContactRequests, AnAcceptanceWithoutALiveRequesterReachesItOnItsNextAttempt) {
  TwoCores t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  ASSERT_NO_FATAL_FAILURE(t.send_request());
  // This is a copy, not a view into a reply, so that it outlives the app and the process and can
  // be compared with the listing after the restart.
  const CborValue::Array before = requests_of(t.b->app);
  ASSERT_EQ(before.size(), 1u);

  // The listener and the app belong to the old process, so they go before it is killed. Its
  // descriptors are then closed by hand and its collected output cleared; otherwise the waits
  // below could match text from before the restart.
  t.two_signals.reset();
  t.b.reset();
  t.two.process.kill_now();
  close(t.two.process.out_fd);
  close(t.two.process.err_fd);
  t.two.process.out.clear();
  t.two.process.err.clear();
  // The core comes back on its former port, so the address in bob's certificate still leads to it
  // when alice asks again at the end.
  ASSERT_NO_FATAL_FAILURE(t.two.start({}, std::to_string(t.two.port)));
  EXPECT_TRUE(t.two.process.wait_for_output("request db: loaded 1 pending/outgoing request(s)"));
  AppOn b(t.two, "admin b", 0x72, true);
  const CborValue::Array after = requests_of(b.app);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], before[0]) << "the request survives the restart whole";

  auto accepted = b.app.call("identity.contact.request.accept",
                             array({bytes(id_bytes(t.bob.uid)), bytes(id_bytes(t.alice.uid))}));
  ASSERT_TRUE(ack_data(accepted)) << err_msg(accepted);
  EXPECT_TRUE(t.two.process.wait_for_output("request db: no live requester connection — outcome delivered on next poll"));
  // Acceptance takes the request off bob's list at once, although alice has not heard of it yet.
  // What reaches her later comes from her asking again, not from a request still waiting here.
  EXPECT_TRUE(requests_of(b.app).empty());

  auto sent = t.a->app.call("identity.contact.request.send",
                            array({bytes(id_bytes(t.alice.uid)), bytes(cert_of(t.bob, document_of(t.bob, t.two.port)))}));
  ASSERT_TRUE(ack_data(sent));
  ASSERT_TRUE(t.one_signals->wait("contactRequestAccepted")) << t.one.process.out;
  EXPECT_EQ(contacts_of(t.a->app, t.alice), std::vector<Bytes>{id_bytes(t.bob.uid)});
  EXPECT_EQ(contacts_of(b.app, t.bob), std::vector<Bytes>{id_bytes(t.alice.uid)});
}

// Covers both ways a decline reaches the requester: pushed while the connection is open, and as
// the answer to a later request. The output of alice's core tells them apart, ending in (pushed)
// for the first and (460) for the second.
TEST(ContactRequests, ADeclinedRequestIsPushedAndAnsweredDeclinedLater) {
  TwoCores t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  ASSERT_NO_FATAL_FAILURE(t.send_request());
  const CborValue pair = array({bytes(id_bytes(t.bob.uid)), bytes(id_bytes(t.alice.uid))});
  auto declined = t.b->app.call("identity.contact.request.decline", pair);
  ASSERT_TRUE(ack_data(declined) && ack_data(declined)->as_bool() == true);
  EXPECT_TRUE(t.two.process.wait_for_output("request db: pushing declined result on live connection"));
  ASSERT_TRUE(t.one_signals->wait("contactRequest.declined")) << t.one.process.out;
  EXPECT_TRUE(t.one.process.wait_for_output("Contact request declined by remote core (pushed)"));

  // The declined request stays listed; deciding it again finds nothing.
  auto list = requests_of(t.b->app);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text_of(list[0].map_get("status")), "declined");
  // A declined entry is listed but no longer open, so even accept reports it as not found: a
  // decline cannot be turned into an acceptance through this call.
  for (const char* op : {"identity.contact.request.decline", "identity.contact.request.accept"}) {
    auto again = t.b->app.call(op, pair);
    EXPECT_EQ(err_code(again), 356) << op;
    EXPECT_EQ(err_msg(again), "No such contact request found.") << op;
  }

  // Asking again: the remembered decline answers at once.
  auto sent = t.a->app.call("identity.contact.request.send",
                            array({bytes(id_bytes(t.alice.uid)), bytes(cert_of(t.bob, document_of(t.bob, t.two.port)))}));
  ASSERT_TRUE(ack_data(sent));
  ASSERT_TRUE(t.one_signals->wait("contactRequest.declined")) << t.one.process.out;
  EXPECT_TRUE(t.one.process.wait_for_output("Contact request declined by remote core (460)"));
  EXPECT_TRUE(contacts_of(t.a->app, t.alice).empty());
  // The 404 shows that alice's core did not store bob's identity at all, which is more than an
  // empty contact list would prove.
  EXPECT_EQ(err_code(t.a->app.call("identity.get", array({bytes(id_bytes(t.bob.uid))}))), 404);
  EXPECT_TRUE(contacts_of(t.b->app, t.bob).empty());
}

// A join runs over the same request calls as a contact request. The meta with the code makes it a
// join, and acceptance merges the asking device's signer into bob instead of making two contacts.
TEST(ContactRequests, AJoinWindowLetsASecondDeviceJoinTheIdentity) {
  TestIdentity bob("bob", 0xB2);
  Core two, laptop;
  write_identity_db(two.dir, {{&bob, true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(two.start());
  ASSERT_NO_FATAL_FAILURE(laptop.start());
  Signals two_signals(two, 0x62), laptop_signals(laptop, 0x63);
  AppOn b(two, "admin b", 0x72, true), d(laptop, "admin d", 0x73, true);

  // Only the code is given here, so the ttl in the reply is the default of 600 seconds.
  auto window = b.app.call("identity.join.enable", array({bytes(id_bytes(bob.uid)), map({{"code", text("123456")}})}));
  ASSERT_TRUE(ack_data(window)) << err_msg(window);
  EXPECT_EQ(text_of(ack_data(window)->map_get("code")), "123456");
  EXPECT_EQ(ack_data(window)->map_get("ttl")->as_i64(), 600);

  // The new device makes a temporary identity and asks to join bob with the code.
  auto temp = d.app.call("identity.create", array({text("laptop")}));
  ASSERT_TRUE(ack_data(temp));
  // The laptop's core makes up this uid, so it has to be taken from the reply. It is copied
  // because the join request, the listing check, the acceptance and the final lookup all need it.
  const Bytes temp_uid = *ack_data(temp)->map_get("uid")->as_bytes();
  auto sent = d.app.call("identity.contact.request.send",
                         array({bytes(temp_uid), bytes(cert_of(bob, document_of(bob, two.port))), bytes(join_meta("123456"))}));
  ASSERT_TRUE(ack_data(sent)) << err_msg(sent);
  ASSERT_TRUE(two_signals.wait("contactRequest")) << two.process.out;
  auto list = requests_of(b.app);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text_of(list[0].map_get("kind")), "join");
  EXPECT_EQ(text_of(list[0].map_get("name")), "laptop");
  EXPECT_EQ(bytes_of(list[0].map_get("ruid")), temp_uid);
  // The signer must be read before the acceptance: the join removes the temporary identity, and
  // asking for it afterwards gives 404, as checked further down.
  const std::vector<Bytes> temp_signer = signer_ids(d.app, temp_uid);
  ASSERT_EQ(temp_signer.size(), 1u);

  auto accepted = b.app.call("identity.contact.request.accept", array({bytes(id_bytes(bob.uid)), bytes(temp_uid)}));
  ASSERT_TRUE(ack_data(accepted)) << err_msg(accepted);
  EXPECT_TRUE(two.process.wait_for_output("join-identity: Added 1 signer(s) from joining device"));
  ASSERT_TRUE(laptop_signals.wait("contactRequestAccepted")) << laptop.process.out;
  EXPECT_TRUE(laptop.process.wait_for_output("join-identity: Claimed signer in identity 'bob'"));
  EXPECT_TRUE(laptop.process.wait_for_output("join-identity: Now acting as 'bob'"));

  // Both cores hold bob with both signers; the laptop holds its own signer's key and
  // no longer its temporary identity; bob's join window is closed.
  std::vector<Bytes> both = {id_bytes(bob.signer_id), temp_signer[0]};
  // The laptop's signer id comes from its core and not from a fixed test identity, so whether it
  // sorts before or after bob's is not known in advance. Sorting gives one expected order to
  // compare with both cores.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(signer_ids(b.app, id_bytes(bob.uid)), both);
  EXPECT_EQ(signer_ids(d.app, id_bytes(bob.uid)), both);
  auto identities = d.app.call("identity.list");
  ASSERT_TRUE(ack_data(identities));
  // A count of one shows that bob took the place of the temporary identity rather than being added
  // next to it.
  ASSERT_EQ(ack_data(identities)->as_array()->size(), 1u);
  const CborValue& joined = (*ack_data(identities)->as_array())[0];
  EXPECT_EQ(bytes_of(joined.map_get("uid")), id_bytes(bob.uid));
  EXPECT_EQ(joined.map_get("privkey")->as_bool(), true);
  EXPECT_EQ(err_code(d.app.call("identity.get", array({bytes(temp_uid)}))), 404);
  auto at_two = b.app.call("identity.list");
  ASSERT_TRUE(ack_data(at_two));
  EXPECT_EQ((*ack_data(at_two)->as_array())[0].map_get("joinMode"), nullptr);
  // The laptop now signs as bob, and bob's core verifies it.
  auto signed_by_laptop = d.app.call("identity.sign", array({bytes(id_bytes(bob.uid)), bytes(Bytes{1, 2, 3})}));
  ASSERT_TRUE(ack_data(signed_by_laptop)) << err_msg(signed_by_laptop);
  const CborValue& s = *ack_data(signed_by_laptop);
  // The signer id from the laptop's reply is handed on, so bob's core has to find the laptop's key
  // among bob's signers. This proves that the merged signer is usable and not merely listed.
  auto verified = b.app.call("identity.verify", array({bytes(id_bytes(bob.uid)), bytes(Bytes{1, 2, 3}), *s.map_get("sign"),
                                                       *s.map_get("signerId")}));
  // An error reply has no data; it becomes nullopt here, which differs from true, so the check
  // fails cleanly instead of dereferencing null.
  EXPECT_EQ(ack_data(verified) ? ack_data(verified)->as_bool() : std::nullopt, true);
}

// The refusals a requester meets, seen by a raw node peer on a contact-request
// connection, and those an app meets at the API.
TEST(ContactRequests, RefusalsCarryTheirCodesAndTexts) {
  TestIdentity bob("bob", 0xB2), carol("carol", 0xC3), stranger("stranger", 0x5A), other("other", 0x5B);
  Core core;
  write_identity_db(core.dir, {{&bob, true, {}, {}}, {&carol, false, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  Signals signals(core, 0x62);
  AppOn admin(core, "admin", 0x72, true), plain(core, "plain", 0x74, false);
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, stranger, bob, true));

  // With port 0 the document offers no transport, which does not matter here because the peer is
  // already connected. The API table below relies on the same thing to get "No transports
  // available."
  const Bytes doc = document_of(stranger, 0);
  int id = 0;
  // Each request takes a fresh id, so reply_to picks the answer to that very request. The lambda
  // uses EXPECT because ASSERT contains a plain return and cannot be used in a function that
  // returns a value.
  auto ask = [&](const CborValue::Array& args, const char* op = "contactRequest") {
    int n = ++id;
    EXPECT_TRUE(peer.request(map({{"op", text(op)}, {"args", CborValue::array(args)}, {"id", integer(n)}})));
    return peer.reply_to(n);
  };
  // A valid certificate with one bit flipped in the first byte of its signature. Signer and
  // document stay right, so only the verification itself can reject it.
  CborValue bad_sign = cert_value(stranger, doc);
  (*(*bad_sign.map_get("signatures")->as_array())[0].map_get("sign")->as_bytes())[0] ^= 1;
  // The rows show the order of the checks. The document without uid also has an empty signature
  // list, yet the missing uid is what gets reported; the join row is properly signed, so it passes
  // verification and fails only for want of a window. All go over one connection, so a refusal
  // must leave it usable for the next.
  struct Case {
    const char* what;
    CborValue::Array args;
    int code;
    const char* msg;
  } cases[] = {
      {"no certificate", {}, 501, "Bad contact request args"},
      {"data not bytes", {map({{"data", text("x")}, {"meta", bytes({0xA0})}, {"signatures", array({})}})}, 502,
       "contact req args does not have { data: <Buffer> }."},
      {"no meta", {map({{"data", bytes(doc)}, {"signatures", array({})}})}, 502,
       "contact req args does not have { meta: <Buffer> }."},
      {"signatures not a list", {map({{"data", bytes(doc)}, {"meta", bytes({0xA0})}, {"signatures", map({})}})}, 503,
       "contact req args does not have { signatures: [...] }."},
      {"document without uid",
       {map({{"data", bytes(vesk::encode_value(map({{"name", text("x")}})))}, {"meta", bytes({0xA0})}, {"signatures", array({})}})},
       502, "Bad cert: no uid"},
      {"signed by a key the document does not list", {cert_value(other, doc)}, 502, "Bad cert: signature does not verify"},
      {"a signature that does not verify", {bad_sign}, 502, "Bad cert: signature does not verify"},
      {"join without a window", {cert_value(stranger, doc, join_meta("123456"))}, 403, "Join mode not enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ask(c.args);
    ASSERT_TRUE(r) << core.process.out;
    EXPECT_EQ(err_code(r), c.code);
    EXPECT_EQ(err_msg(r), c.msg);
  }
  EXPECT_TRUE(requests_of(admin.app).empty()) << "nothing refused is stored";

  // Wrong codes count; the fifth closes the window, after which even the right code is refused.
  auto window = admin.app.call("identity.join.enable", array({bytes(id_bytes(bob.uid)), map({{"code", text("111111")}})}));
  ASSERT_TRUE(ack_data(window));
  // The third try sends 11111, the right code less its last digit: a matching prefix is refused
  // and counted like any other wrong code. The fifth try still gets "Invalid join code"; only the
  // request after it meets a closed window.
  for (int attempt = 1; attempt <= 5; attempt++) {
    auto r = ask({cert_value(stranger, doc, join_meta(attempt == 3 ? "11111" : "222222"))});
    EXPECT_EQ(err_code(r), 403);
    EXPECT_EQ(err_msg(r), "Invalid join code");
    EXPECT_TRUE(core.process.wait_for_output("join-identity request for 'bob' rejected: wrong code (" +
                                             std::to_string(attempt) + "/5)"));
  }
  EXPECT_TRUE(signals.wait("joinMode.locked"));
  EXPECT_TRUE(core.process.wait_for_output("join window for 'bob' closed after repeated wrong codes"));
  // The right code now gets the same answer as when no window was ever opened, so the reply does
  // not tell the requester that the code was correct.
  auto locked = ask({cert_value(stranger, doc, join_meta("111111"))});
  EXPECT_EQ(err_code(locked), 403);
  EXPECT_EQ(err_msg(locked), "Join mode not enabled");

  // A result this core never asked for.
  auto unsolicited = ask({map({{"status", text("declined")}})}, "contactRequestResult");
  EXPECT_EQ(err_code(unsolicited), 403);
  EXPECT_EQ(err_msg(unsolicited), "Not a solicited result");

  // At the API: unknown requests, a contact's window, bad codes, the ttl bounds, rights.
  const CborValue pair = array({bytes(id_bytes(bob.uid)), bytes(id_bytes(stranger.uid))});
  // Each row names the app that makes the call, so one table covers bad arguments from an admin
  // and valid calls from an app without admin rights. Several rows sit just past a limit: a uid of
  // 31 bytes where 32 are needed, a code of five digits instead of six, a meta of 513 bytes
  // against 512.
  struct ApiCase {
    const char* what;
    raw_app::App* app;
    const char* op;
    CborValue args;
    int code;
    const char* msg;
  } api_cases[] = {
      {"accept unknown", &admin.app, "identity.contact.request.accept", pair, 356, "No such contact request found."},
      {"decline unknown", &admin.app, "identity.contact.request.decline", pair, 356, "No such contact request found."},
      {"accept short luid", &admin.app, "identity.contact.request.accept", array({bytes(Bytes(31, 1))}), 345, "Invalid luid."},
      {"window of a contact", &admin.app, "identity.join.enable", array({bytes(id_bytes(carol.uid))}), 403,
       "Cannot enable join mode for a contact (no private key)"},
      {"five-digit code", &admin.app, "identity.join.enable",
       array({bytes(id_bytes(bob.uid)), map({{"code", text("12345")}})}), 8, "code must be 6 digits"},
      {"code with a letter", &admin.app, "identity.join.enable",
       array({bytes(id_bytes(bob.uid)), map({{"code", text("12a456")}})}), 8, "code must be 6 digits"},
      {"window of an unknown identity", &admin.app, "identity.join.enable", array({bytes(id_bytes(other.uid))}), 404,
       "Identity not found"},
      {"add a never imported contact", &admin.app, "identity.contact.add",
       array({bytes(id_bytes(bob.uid)), bytes(id_bytes(other.uid))}), 404,
       "Remote identity not found in database. Import it first with identity.contact.import."},
      {"send without transports", &admin.app, "identity.contact.request.send",
       array({bytes(id_bytes(bob.uid)), bytes(cert_of(stranger, document_of(stranger, 0)))}), 351, "No transports available."},
      {"meta over 512 bytes", &admin.app, "identity.contact.request.send",
       array({bytes(id_bytes(bob.uid)), bytes(cert_of(stranger, document_of(stranger, 9))), bytes(Bytes(513, 0xA0))}), 340,
       "Argument 3 too big"},
      {"nearby request, short luid", &admin.app, "nearby.contactRequest", array({bytes(Bytes(31, 1))}), 307,
       "Argument 1 not Buffer(32)."},
      {"nearby request, no rhid", &admin.app, "nearby.contactRequest",
       array({bytes(id_bytes(bob.uid)), bytes(id_bytes(stranger.uid))}), 307, "Argument 3 not Buffer."},
      {"nearby request to a peer never heard", &admin.app, "nearby.contactRequest",
       array({bytes(id_bytes(bob.uid)), bytes(id_bytes(stranger.uid)), bytes(Bytes(32, 0xEE))}), 304,
       "Nearby entry not found."},
      {"list without admin rights", &plain.app, "identity.contact.request.list", array({}), 403, "Admin permission required"},
      {"accept without admin rights", &plain.app, "identity.contact.request.accept", pair, 403, "Admin permission required"},
      {"window without admin rights", &plain.app, "identity.join.enable", array({bytes(id_bytes(bob.uid))}), 403,
       "Admin permission required"},
  };
  for (const ApiCase& c : api_cases) {
    SCOPED_TRACE(c.what);
    auto r = c.app->call(c.op, c.args);
    EXPECT_EQ(err_code(r), c.code);
    EXPECT_EQ(err_msg(r), c.msg);
  }
  // Zero, negative and absent values fall back to 600 seconds, 7200 is cut to the maximum of 3600,
  // and 30 is taken as given.
  struct Ttl {
    CborValue options;
    int64_t ttl;
  } ttls[] = {{map({{"ttl", integer(0)}}), 600}, {map({{"ttl", integer(-5)}}), 600}, {map({{"ttl", integer(7200)}}), 3600},
              {map({{"ttl", integer(30)}}), 30}, {map({}), 600}};
  for (const Ttl& t : ttls) {
    auto r = admin.app.call("identity.join.enable", array({bytes(id_bytes(bob.uid)), t.options}));
    ASSERT_TRUE(ack_data(r));
    EXPECT_EQ(ack_data(r)->map_get("ttl")->as_i64(), t.ttl);
    // No code was given, so the core chose one. The length check matters for codes with leading
    // zeros: a value of 42 has to appear as 000042.
    const std::string code = text_of(ack_data(r)->map_get("code"));
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  }
}

// The join window expires on the core's second counter: the core runs here with its
// clock hook ten times faster, so a one-second window passes at once.
int64_t fast_clock() { return vesk_default_monotonic_ms() * 10; }

TEST(ContactRequests, AJoinRequestAfterTheWindowExpiredIsRefused) {
  TestIdentity bob("bob", 0xB2), carol("carol", 0xC3), stranger("stranger", 0x5A);
  EmbeddedCore core;
  // Carol is an own identity here, unlike in the test above, because the loop below opens join
  // windows for her and a contact is refused one.
  write_identity_db(core.dir, {{&bob, true, {}, {}}, {&carol, true, {}, {}}});
  // The hook multiplies real milliseconds by ten, so the one-second window lasts about 100 ms of
  // real time. It is set in the start callback, before the test opens a window, so both the expiry
  // and the later comparison use the fast clock.
  ASSERT_TRUE(core.start({"-n", "-b", "-l", "-Q", "-p", "0", "-t", "inproc"},
                         [](vesk_core*) { vesk_platform_set_monotonic_clock(fast_clock); }))
      << core.proc.out;
  ASSERT_TRUE(core.proc.wait_for_output("Node port ")) << core.proc.out;
  // Port 0 lets the system choose, so the real port is read from the output. The 10 is the length
  // of "Node port " with its trailing space, and stoi stops at the first character that is not a
  // digit.
  const uint16_t port = static_cast<uint16_t>(std::stoi(core.proc.out.substr(core.proc.out.find("Node port ") + 10)));
  raw_app::App admin(core.app_fd, "admin", 0x72);
  core.app_fd = -1;  // the app closes it
  ASSERT_TRUE(admin.connect({}, true));

  auto window = admin.call("identity.join.enable",
                           array({bytes(id_bytes(bob.uid)), map({{"ttl", integer(1)}, {"code", text("123456")}})}));
  ASSERT_TRUE(ack_data(window)) << core.proc.out;
  const int64_t expires = *ack_data(window)->map_get("expires")->as_i64();
  // Opening carol's window tells the core's second counter; wait until bob's has passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Taking the 600 off a probe's expiry gives the core's present second. If bob's window expires
  // at 101, a probe expiring at 701 means second 101 and the loop goes on, while 702 means 102 and
  // it ends. The deadline uses the real clock, so a core whose time stands still fails the test
  // instead of hanging it.
  for (;;) {
    auto probe = admin.call("identity.join.enable", array({bytes(id_bytes(carol.uid)), map({{"ttl", integer(600)}})}));
    ASSERT_TRUE(ack_data(probe));
    if (*ack_data(probe)->map_get("expires")->as_i64() - 600 > expires) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the core's seconds did not advance";
  }
  RpcPeer peer;
  ASSERT_TRUE(peer.join(port, stranger, bob, true));
  ASSERT_TRUE(peer.request(map({{"op", text("contactRequest")},
                                {"args", array({cert_value(stranger, document_of(stranger, 0), join_meta("123456"))})},
                                {"id", integer(1)}})));
  auto refused = peer.reply_to(1);
  EXPECT_EQ(err_code(refused), 403);
  EXPECT_EQ(err_msg(refused), "Join mode not enabled");
  EXPECT_TRUE(core.proc.wait_for_output("join window for 'bob' expired")) << core.proc.out;
  auto identities = admin.call("identity.list");
  ASSERT_TRUE(ack_data(identities));
  // Only bob is checked: carol's window from the last probe may well be open, so her entry can
  // carry joinMode.
  for (const CborValue& id : *ack_data(identities)->as_array())
    if (bytes_of(id.map_get("uid")) == id_bytes(bob.uid)) {
      EXPECT_EQ(id.map_get("joinMode"), nullptr);
    }
}

// Import stores an identity without any exchange of requests, and add then links it to an own
// identity. An identity the core does not yet hold is taken from its bare document, with no
// signature.
TEST(ContactRequests, ImportedIdentitiesBecomeContactsDirectly) {
  TestIdentity bob("bob", 0xB2), dave("dave", 0xD4);
  Core core;
  write_identity_db(core.dir, {{&bob, true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  AppOn admin(core, "admin", 0x72, true);
  const Bytes dave_doc = document_of(dave, 4100);

  // Each row gets past the checks of the rows above it. The short uid and the long name come with
  // an empty signer list and are still reported for their own field, so signers are looked at
  // last. In the final row neither the text nor the 31-byte key counts as a signer, which leaves
  // none.
  struct Bad {
    const char* what;
    CborValue arg;
    const char* msg;
  } bad[] = {
      {"not bytes", text("x"), "Expected argument 1 to be Buffer"},
      {"over 16384 bytes", bytes(Bytes(16385, 0xA0)), "Import data too large"},
      {"not CBOR", bytes(Bytes{0xFF}), "Failed to read import data"},
      {"no signers", bytes(vesk::encode_value(map({{"uid", bytes(id_bytes(dave.uid))}, {"name", text("dave")}}))),
       "Invalid import format - expected { uid, name, signers }"},
      {"short uid",
       bytes(vesk::encode_value(map({{"uid", bytes(Bytes(31, 1))}, {"name", text("dave")}, {"signers", array({})}}))),
       "Invalid uid field"},
      {"name too long",
       bytes(vesk::encode_value(
           map({{"uid", bytes(id_bytes(dave.uid))}, {"name", text(std::string(48, 'd'))}, {"signers", array({})}}))),
       "Missing or invalid name field"},
      {"no usable signer",
       bytes(vesk::encode_value(map({{"uid", bytes(id_bytes(dave.uid))},
                                     {"name", text("dave")},
                                     {"signers", array({text("x"), map({{"pubkey", bytes(Bytes(31, 1))}})})}}))),
       "Identity has no signers"},
  };
  for (const Bad& b : bad) {
    auto r = admin.app.call("identity.contact.import", array({b.arg}));
    EXPECT_EQ(err_code(r), 76) << b.what;
    EXPECT_EQ(err_msg(r), b.msg) << b.what;
  }
  auto imported = admin.app.call("identity.contact.import", array({bytes(dave_doc)}));
  ASSERT_TRUE(ack_data(imported)) << err_msg(imported);
  EXPECT_EQ(bytes_of(ack_data(imported)->map_get("uid")), id_bytes(dave.uid));
  EXPECT_EQ(text_of(ack_data(imported)->map_get("name")), "dave");
  auto again = admin.app.call("identity.contact.import", array({bytes(dave_doc)}));
  EXPECT_EQ(err_code(again), 202);
  EXPECT_EQ(err_msg(again), "Identity already exists.");
  auto got = admin.app.call("identity.get", array({bytes(id_bytes(dave.uid))}));
  ASSERT_TRUE(ack_data(got));
  const CborValue* hosts = ack_data(got)->map_get("hosts");
  ASSERT_TRUE(hosts && hosts->as_array() && hosts->as_array()->size() == 1u);
  const CborValue* transports = (*hosts->as_array())[0].map_get("transports");
  ASSERT_TRUE(transports && transports->as_array() && !transports->as_array()->empty());
  EXPECT_EQ(text_of(&transports->as_array()->front()), "vesk://127.0.0.1:4100");

  const CborValue pair = array({bytes(id_bytes(bob.uid)), bytes(id_bytes(dave.uid))});
  // Adding the same contact twice succeeds both times, and the list below still has one entry: add
  // can be repeated without making duplicates.
  for (int i = 0; i < 2; i++) {
    auto added = admin.app.call("identity.contact.add", pair);
    EXPECT_EQ(ack_data(added) ? ack_data(added)->as_bool() : std::nullopt, true) << err_msg(added);
  }
  auto list = admin.app.call("identity.contact.list", array({bytes(id_bytes(bob.uid))}));
  ASSERT_TRUE(ack_data(list));
  ASSERT_EQ(ack_data(list)->as_array()->size(), 1u);
  EXPECT_EQ(bytes_of((*ack_data(list)->as_array())[0].map_get("uid")), id_bytes(dave.uid));
  EXPECT_EQ(text_of((*ack_data(list)->as_array())[0].map_get("name")), "dave");
  auto of_contact = admin.app.call("identity.contact.list", array({bytes(id_bytes(dave.uid))}));
  EXPECT_EQ(err_code(of_contact), 400);
  EXPECT_EQ(err_msg(of_contact), "Contact identity has no contacts list");
  // The first argument must be an identity with a private key here, so the pair does not work the
  // other way round.
  auto reversed = admin.app.call("identity.contact.add", array({bytes(id_bytes(dave.uid)), bytes(id_bytes(bob.uid))}));
  EXPECT_EQ(err_code(reversed), 403);
  EXPECT_EQ(err_msg(reversed), "Identity has no private key (not a local identity).");

  // A list of contacts longer than a few kilobytes is listed whole.
  for (int n = 0; n < 60; n++) {
    // The seeds run from 0x20 to 0x5B, clear of bob's 0xB2 and dave's 0xD4, so each identity is
    // distinct. The names are 41 or 42 characters long, below the 48 refused above. With dave this
    // makes the 61 entries expected below.
    const TestIdentity other(std::string(40, 'a') + std::to_string(n), static_cast<uint8_t>(0x20 + n));
    ASSERT_TRUE(ack_data(admin.app.call("identity.contact.import", array({bytes(document_of(other, 0))})))) << n;
    ASSERT_TRUE(ack_data(admin.app.call("identity.contact.add", array({bytes(id_bytes(bob.uid)), bytes(id_bytes(other.uid))}))))
        << n;
  }
  auto all = admin.app.call("identity.contact.list", array({bytes(id_bytes(bob.uid))}));
  ASSERT_TRUE(ack_data(all)) << err_msg(all);
  EXPECT_EQ(ack_data(all)->as_array()->size(), 61u);
  // Guards the test's own premise: 60 uids of 32 bytes and their names come to 4430 bytes before
  // any CBOR overhead, so the list really is longer than 4096. Shorter names or fewer contacts
  // could end that.
  EXPECT_GT(vesk::encode_value(*ack_data(all)).size(), 4096u);
}

// A contact the core holds changes its keys only by its own word: a certificate signed by
// a signer the core holds for it, whose new signers are then taken (and the certificate
// kept, for the user's other devices to be handed). A document alone, a certificate
// signed by a key the core does not hold for the contact, one whose signature does not
// verify, and one for an identity of the core's own change nothing.
TEST(ContactRequests, AHeldContactTakesNewKeysOnlyFromItsOwnCertificate) {
  TestIdentity bob("bob", 0xB2), dave("dave", 0xD4), tablet("tablet", 0x7A);
  Core core;
  write_identity_db(core.dir, {{&bob, true, {&dave}, {}}, {&dave, false, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  AppOn admin(core, "admin", 0x72, true);
  const Bytes grown = document_listing(dave, {&dave, &tablet}, 4100);
  // Signed with the tablet's key but relabelled, in the next line, with the id of dave's signer.
  // The core then finds a signer it holds and must notice that the signature is not that signer's.
  // The relabelling writes to the first entry of the signature map, so it depends on the signer id
  // coming first there.
  CborValue mislabelled = cert_value(tablet, grown);
  (*mislabelled.map_get("signatures")->as_array())[0].as_map()->front().second = bytes(id_bytes(dave.signer_id));
  const std::vector<Bytes> before = signer_ids(admin.app, id_bytes(dave.uid));
  ASSERT_EQ(before, std::vector<Bytes>{id_bytes(dave.signer_id)});

  // Every document here names an identity the core already has, so what differs is the proof. The
  // last row is signed by bob's own held key and is still refused, because that key's word is
  // enough for a contact but not for an identity of this core.
  struct Refused {
    const char* what;
    Bytes arg;
    int64_t code;
    const char* msg;
  } refused[] = {
      {"the document alone", grown, 202, "Identity already exists."},
      {"signed by the new key", cert_of(tablet, grown), 403, "Certificate not signed by a signer held for this identity"},
      {"the new key's signature under the held key's id", vesk::encode_value(mislabelled), 403,
       "Certificate signature does not verify"},
      {"an own identity", cert_of(bob, document_listing(bob, {&bob, &tablet}, 4100)), 403,
       "An own identity takes signers only by a join"},
  };
  for (const Refused& r : refused) {
    auto reply = admin.app.call("identity.contact.import", array({bytes(r.arg)}));
    EXPECT_EQ(err_code(reply), r.code) << r.what;
    EXPECT_EQ(err_msg(reply), r.msg) << r.what;
  }
  // Checked once after all the refusals, so a signer slipped in by any one of them would show up
  // here.
  EXPECT_EQ(signer_ids(admin.app, id_bytes(dave.uid)), before);
  EXPECT_EQ(signer_ids(admin.app, id_bytes(bob.uid)), std::vector<Bytes>{id_bytes(bob.signer_id)});
  EXPECT_EQ(ack_data(admin.app.call("identity.get", array({bytes(id_bytes(dave.uid))})))->map_get("cert"), nullptr);

  const Bytes cert = cert_of(dave, grown);
  // The first import adds the tablet's signer. Repeating the same certificate adds none, but it
  // succeeds with a count of 0 instead of failing with 202 as the bare document does.
  for (int64_t added : {1, 0}) {
    auto taken = admin.app.call("identity.contact.import", array({bytes(cert)}));
    ASSERT_TRUE(ack_data(taken)) << err_msg(taken);
    EXPECT_EQ(ack_data(taken)->map_get("signersAdded")->as_i64(), added);
  }
  std::vector<Bytes> both = {id_bytes(dave.signer_id), id_bytes(tablet.signer_id)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(signer_ids(admin.app, id_bytes(dave.uid)), both);
  auto got = admin.app.call("identity.get", array({bytes(id_bytes(dave.uid))}));
  ASSERT_TRUE(ack_data(got));
  // The certificate comes back byte for byte as imported. Its signature covers the document's
  // bytes, so a copy kept for others to verify must not have that document altered.
  EXPECT_EQ(bytes_of(ack_data(got)->map_get("cert")), cert);
}

}  // namespace contact_requests_test
}  // namespace
