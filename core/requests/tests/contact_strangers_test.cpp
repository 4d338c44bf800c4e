// Contact and join requests against peers that lie, between a real vesk-core and raw
// node peers on loopback: the peer a request goes to cannot answer for another identity,
// speak for a known one without its signer, or turn the request round; a stranger is
// told only what its own certificate proves; accepting a request takes from it only what
// the requester speaks for; a flood of requests leaves room for a genuine one and for the
// user's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "core/requests/tests/request_peers.h"
#include "core/requests/vesk_requests.h"
#include "core/tests/embedded_core.h"

namespace {
namespace contact_strangers_test {

using namespace request_peers;

// This test process and the cores it starts live in a network of their own where the
// system allows, so that peers can be several hosts (127.0.0.x) and nothing leaves.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (suites_selected({"ContactRequestAnswers", "ContactRequestFlood"}) && private_network_available() &&
        !enter_private_network())
      FAIL() << "cannot enter a private network";
  }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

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
const TestIdentity& dave() {
  static TestIdentity id("dave", 0xD4);
  return id;
}
const TestIdentity& mallory() {
  static TestIdentity id("mallory", 0x66);
  return id;
}

std::string loopback(int n) { return "127.0." + std::to_string(n / 250) + "." + std::to_string(2 + n % 250); }

CborValue request(const CborValue& cert, int id) {
  return map({{"op", text("contactRequest")}, {"args", array({cert})}, {"id", integer(id)}});
}

// A contact request from a raw peer at a loopback address of its own: the reply.
std::optional<CborValue> ask(uint16_t port, const TestIdentity& core_identity, const CborValue& cert,
                             const std::string& from) {
  RpcPeer peer;
  if (!peer.join(port, mallory(), core_identity, true, from)) return std::nullopt;
  EXPECT_TRUE(peer.request(request(cert, 1)));
  return peer.reply_to(1);
}

// The requesting side. The core (alice, who holds carol as a contact reached at :1111)
// sends a request whose certificate points at a raw peer; the peer answers as it likes.
// Whatever it answers, carol stays as she was unless carol's own signer answered.
TEST(ContactRequestAnswers, ThePeerAskedSpeaksOnlyForTheIdentityAskedAndOnlyWithItsSigner) {
  struct Case {
    const char* what;
    const TestIdentity* asked;  // whose certificate the request is sent with
    bool join;
    bool counter_request;  // the peer first sends a request of its own, naming carol
    const TestIdentity* answer_for;
    const TestIdentity* answer_signer;
    const char* line;  // what the requesting core says; none: it takes the answer
  } cases[] = {
      {"answers for a contact after turning the request round", &bob(), false, true, &carol(), &mallory(),
       "contactRequest outcome: the answer names another identity than the one asked, ignored"},
      {"answers for the contact asked, signed by a key it lists itself", &carol(), false, false, &carol(), &mallory(),
       "contactRequest outcome: the answer is not signed by a known signer of 'carol', ignored"},
      {"answers a join with another identity that lists this device's key", &bob(), true, false, &mallory(),
       &mallory(), "contactRequest outcome: the answer names another identity than the one asked, ignored"},
      {"answers a join for the identity asked, signed by another key it lists", &bob(), true, false, &bob(),
       &mallory(), "contactRequest outcome: the answer is not signed by a key the request was sent to, ignored"},
      {"answers for the contact asked, signed by the contact", &carol(), false, false, &carol(), &carol(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    TestHost carol_host{};
    memset(carol_host.host_id, 0xCC, 32);
    carol_host.transport = "vesk://127.0.0.1:1111";
    write_identity_db(core.dir, {{&alice(), true, {&carol()}, {}}, {&carol(), false, {}, {carol_host}}});
    ASSERT_NO_FATAL_FAILURE(core.start());
    Signals signals(core, 0x72);
    AppOn admin(core, "admin", 0x71, true);

    RpcPeer peer;
    const uint16_t port = peer.listen();
    const Bytes meta = c.join ? join_meta("123456") : contact_meta();
    auto sent = admin.app.call("identity.contact.request.send",
                               array({bytes(id_bytes(alice().uid)), bytes(cert_of(*c.asked, document_of(*c.asked, port))),
                                      bytes(meta)}));
    ASSERT_TRUE(ack_data(sent)) << err_msg(sent);
    ASSERT_TRUE(peer.serve(*c.asked)) << core.process.out;
    auto asked = peer.next("req");
    ASSERT_TRUE(asked && text_of(asked->map_get("op")) == "contactRequest") << core.process.out;

    if (c.counter_request) {
      const Bytes forged = document_listing(carol(), {&mallory()}, 6666, 0x66);
      ASSERT_TRUE(peer.request(request(cert_value(mallory(), forged), 1)));
      auto refused = peer.reply_to(1);
      EXPECT_EQ(err_code(refused), 403);
      EXPECT_EQ(err_msg(refused), "Contact request on an outgoing connection");
    }
    // The answer lists this device's key too: a join that took it would claim it.
    const Bytes answer = document_listing(*c.answer_for, {c.answer_signer, &alice()}, 6666, 0x66);
    ASSERT_TRUE(peer.reply(map({{"ack", *asked->map_get("id")}, {"data", cert_value(*c.answer_signer, answer)}})));
    if (c.line) {
      EXPECT_TRUE(core.process.wait_for_output(c.line)) << core.process.out;
    } else {
      EXPECT_TRUE(signals.wait("contactRequestAccepted")) << core.process.out;
    }

    // A taken answer also leaves carol's answering host reached where the request went.
    std::vector<std::string> expected = {"vesk://127.0.0.1:1111"};
    if (!c.line) {
      expected.push_back("vesk://127.0.0.1:6666");
      expected.push_back("vesk://127.0.0.1:" + std::to_string(port));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(transports_of(admin.app, carol().uid), expected);
    EXPECT_EQ(ack_data(admin.app.call("identity.get", array({bytes(id_bytes(alice().uid))}))) != nullptr, true)
        << "alice is still this core's identity";
    EXPECT_EQ(err_code(admin.app.call("identity.get", array({bytes(id_bytes(mallory().uid))}))), 404);
    EXPECT_EQ(contacts_of(admin.app, alice()), std::vector<Bytes>{id_bytes(carol().uid)});
  }
}

// The answering side. Bob's core holds carol as a contact and a request from dave that
// waits; strangers (mallory's key) name them, or bob himself, in documents of their own.
TEST(ContactRequestAnswers, AStrangerIsToldOnlyWhatItsCertificateProves) {
  Core core;
  write_identity_db(core.dir, {{&bob(), true, {&carol()}, {}}, {&carol(), false, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  AppOn admin(core, "admin", 0x71, true);
  const Bytes dave_doc = document_listing(dave(), {&dave()}, 4004, 0xDD);
  auto first = ask(core.port, bob(), cert_value(dave(), dave_doc), loopback(0));
  ASSERT_TRUE(ack_data(first)) << core.process.out;
  const CborValue::Array held = requests_of(admin.app);
  ASSERT_EQ(held.size(), 1u);

  const Bytes pending = vesk::encode_value(map({{"status", text("pending")}}));
  const Bytes update = vesk::encode_value(map({{"type", text("identity-update")}}));
  struct Case {
    const char* what;
    CborValue cert;
    int code;  // 0: an ack
    const char* msg;
    const TestIdentity* answered_with;  // the ack carries this identity's certificate
  } cases[] = {
      {"a stranger names bob's contact", cert_value(mallory(), document_listing(carol(), {&mallory()}, 5005)), 502,
       "Bad cert: signer not known for this identity", nullptr},
      {"a stranger names bob's contact and lists her key first",
       cert_value(mallory(), document_listing(carol(), {&carol(), &mallory()}, 5005)), 502,
       "Bad cert: signer not known for this identity", nullptr},
      {"a stranger lists bob's key first in a join request",
       cert_value(mallory(), document_listing(mallory(), {&bob(), &mallory()}, 5005), join_meta("000000")), 403,
       "Join request lists keys other than its signer's", nullptr},
      {"a stranger names bob himself", cert_value(mallory(), document_listing(bob(), {&mallory()}, 5005)), 502,
       "Bad cert: signer not known for this identity", nullptr},
      {"a stranger takes the place of dave's waiting request",
       cert_value(mallory(), document_listing(dave(), {&mallory()}, 5005)), 502,
       "Bad cert: signer not known for this identity", nullptr},
      {"carol herself", cert_value(carol(), document_listing(carol(), {&carol()}, 5005)), 0, nullptr, &bob()},
      {"dave again", cert_value(dave(), dave_doc), 0, nullptr, nullptr},
      {"a stranger's identity update", cert_value(mallory(), document_listing(mallory(), {&mallory()}, 5005), update), 403,
       "Not a contact", nullptr},
      {"carol's update naming a device she added", cert_value(carol(), document_listing(carol(), {&carol(), &dave()}, 5005), update),
       0, nullptr, &bob()},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ask(core.port, bob(), c.cert, loopback(n++));
    ASSERT_TRUE(r) << core.process.out;
    EXPECT_EQ(err_code(r), c.code);
    if (c.msg) {
      EXPECT_EQ(err_msg(r), c.msg);
      continue;
    }
    const CborValue* data = ack_data(r);
    ASSERT_TRUE(data);
    if (!c.answered_with) {
      EXPECT_EQ(vesk::encode_value(*data), pending);
      continue;
    }
    auto inner = bytes_of(data->map_get("data"));
    ASSERT_TRUE(inner);
    auto doc = vesk::decode_cbor(*inner);
    ASSERT_TRUE(doc);
    EXPECT_EQ(bytes_of(doc->map_get("uid")), id_bytes(c.answered_with->uid));
  }
  EXPECT_EQ(requests_of(admin.app), held) << "dave's request is still his own";
  // Only carol's own update added a signer, hers; the strangers' added none.
  std::vector<Bytes> carols = {id_bytes(carol().signer_id), id_bytes(dave().signer_id)};
  std::sort(carols.begin(), carols.end());
  EXPECT_EQ(signer_ids(admin.app, id_bytes(carol().uid)), carols);
  EXPECT_EQ(signer_ids(admin.app, id_bytes(bob().uid)), std::vector<Bytes>{id_bytes(bob().signer_id)});
}

// Accepting a request: the requester's hosts and nearby entry come only from a request
// that speaks for its identity: a new identity, or one whose signers this core holds.
TEST(ContactRequestAnswers, AcceptingTakesOnlyWhatTheRequesterSpeaksFor) {
  const TestIdentity erin("erin", 0xE5), gina("gina", 0x67), hank("hank", 0x68);
  struct Case {
    const char* what;
    const TestIdentity* requester;
    const TestIdentity* signer;  // who signs the request (listed in its document)
    const TestIdentity* meta_names;  // the identity its meta's contact data names
    bool imported_first;  // the requester's own document is imported before the accept
    bool nearby;          // the requester is then in the nearby table
    std::vector<std::string> transports;  // the requester's hosts after the accept
  } cases[] = {
      {"a new identity whose meta names it", &erin, &erin, &erin, false, true, {"vesk://127.0.0.1:7001"}},
      {"a new identity whose meta names another", &carol(), &carol(), &dave(), false, false, {"vesk://127.0.0.1:7002"}},
      {"an identity imported since, with other signers", &gina, &mallory(), &gina, true, false, {"vesk://127.0.0.1:8000"}},
      {"an identity imported since, with the same signer", &hank, &hank, &hank, true, true,
       {"vesk://127.0.0.1:7004", "vesk://127.0.0.1:8000"}},
  };
  Core core;
  write_identity_db(core.dir, {{&bob(), true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  AppOn admin(core, "admin", 0x71, true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    n++;
    const Bytes doc = document_listing(*c.requester, {c.signer}, static_cast<uint16_t>(7000 + n),
                                       static_cast<uint8_t>(0x70 + n));
    const Bytes contact = vesk::encode_value(map({{"name", text(c.meta_names->name)},
                                                  {"uid", bytes(id_bytes(c.meta_names->uid))},
                                                  {"pubkey", bytes(id_bytes(c.meta_names->public_key))},
                                                  {"hid", bytes(Bytes(32, static_cast<uint8_t>(0x70 + n)))},
                                                  {"transports", array({text("vesk://127.0.0.1:9009")})}}));
    const Bytes meta = vesk::encode_value(map({{"data", bytes(contact)}}));
    auto stored = ask(core.port, bob(), cert_value(*c.signer, doc, meta), loopback(n));
    ASSERT_TRUE(ack_data(stored)) << err_msg(stored) << core.process.out;
    if (c.imported_first) {
      auto imported = admin.app.call("identity.contact.import",
                                     array({bytes(document_listing(*c.requester, {c.requester}, 8000, 0x80))}));
      ASSERT_TRUE(ack_data(imported)) << err_msg(imported);
    }
    auto accepted = admin.app.call("identity.contact.request.accept",
                                   array({bytes(id_bytes(bob().uid)), bytes(id_bytes(c.requester->uid))}));
    ASSERT_TRUE(ack_data(accepted) && ack_data(accepted)->as_bool() == true) << err_msg(accepted);
    EXPECT_EQ(transports_of(admin.app, c.requester->uid), c.transports);
    const std::vector<Bytes> nearby = nearby_uids(admin.app);
    EXPECT_EQ(std::count(nearby.begin(), nearby.end(), id_bytes(c.requester->uid)), c.nearby ? 1 : 0);
    EXPECT_EQ(std::count(nearby.begin(), nearby.end(), id_bytes(c.meta_names->uid)), c.nearby ? 1 : 0);
  }
  EXPECT_EQ(contacts_of(admin.app, bob()).size(), 4u) << "every accepted requester is a contact";
}

// A join accepted while the identity already has 16 signers adds none: the answer is
// false, the request waits on, and the joiner, still connected, is told it did not get in.
TEST(ContactRequestAnswers, AJoinThatAddsNoSignerIsNotReportedAsAccepted) {
  Core core;
  write_identity_db(core.dir, {{&bob(), true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  AppOn admin(core, "admin", 0x71, true);
  for (uint8_t i = 1; i < 16; i++) {
    const TestIdentity extra("extra", static_cast<uint8_t>(0x10 + i));
    auto added = admin.app.call("identity.signer.add",
                                array({bytes(id_bytes(bob().uid)), bytes(id_bytes(extra.public_key))}));
    ASSERT_TRUE(ack_data(added)) << err_msg(added);
  }
  ASSERT_EQ(signer_ids(admin.app, id_bytes(bob().uid)).size(), 16u);
  auto window = admin.app.call("identity.join.enable", array({bytes(id_bytes(bob().uid)), map({{"code", text("123456")}})}));
  ASSERT_TRUE(ack_data(window));

  RpcPeer joiner;
  ASSERT_TRUE(joiner.join(core.port, mallory(), bob(), true, loopback(1)));
  ASSERT_TRUE(joiner.request(
      request(cert_value(mallory(), document_listing(mallory(), {&mallory()}, 5005), join_meta("123456")), 1)));
  ASSERT_TRUE(ack_data(joiner.reply_to(1))) << core.process.out;

  auto accepted = admin.app.call("identity.contact.request.accept",
                                 array({bytes(id_bytes(bob().uid)), bytes(id_bytes(mallory().uid))}));
  ASSERT_TRUE(ack_data(accepted)) << err_msg(accepted);
  EXPECT_EQ(ack_data(accepted)->as_bool(), false);
  EXPECT_TRUE(core.process.wait_for_output(
      "join-identity: the joining device's signer could not be added; the request stays pending"));
  auto told = joiner.next("req");
  ASSERT_TRUE(told) << core.process.out;
  EXPECT_EQ(text_of(told->map_get("op")), "contactRequestResult");
  const CborValue* args = told->map_get("args");
  ASSERT_TRUE(args && args->as_array() && !args->as_array()->empty());
  EXPECT_EQ(text_of((*args->as_array())[0].map_get("status")), "declined");
  const CborValue::Array waiting = requests_of(admin.app);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(text_of(waiting[0].map_get("status")), "pending");
  EXPECT_EQ(signer_ids(admin.app, id_bytes(bob().uid)).size(), 16u);
}

// A flood of contact requests, from one address and then from many, against bob's
// core: a genuine request from alice's core is still stored and answered pending, and
// bob can still send a request of his own.
TEST(ContactRequestFlood, LeavesRoomForAGenuineRequestAndAnOutgoingOne) {
  Core one, two;
  write_identity_db(one.dir, {{&alice(), true, {}, {}}});
  write_identity_db(two.dir, {{&bob(), true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(one.start());
  ASSERT_NO_FATAL_FAILURE(two.start());
  Signals one_signals(one, 0x73);
  AppOn a(one, "admin a", 0x71, true), b(two, "admin b", 0x72, true);

  // Each stranger's document carries a kilobyte and a half of padding, so that the
  // requests waiting for bob fill their share of the file long before the flood ends.
  auto stranger_cert = [](int n) {
    const TestIdentity s("s" + std::to_string(n), static_cast<uint8_t>(n));
    auto doc = vesk::decode_cbor(document_listing(s, {&s}, 5005));
    doc->as_map()->emplace_back(text("note"), bytes(Bytes(1500, 0x20)));
    return cert_value(s, vesk::encode_value(*doc));
  };
  struct Wave {
    const char* what;
    int requests;
    bool one_source;
    int stored;  // at least, of this wave
    int refused;  // at most
  } waves[] = {
      {"one address", 8, true, VESK_REQUEST_PER_SOURCE, 8 - VESK_REQUEST_PER_SOURCE},
      {"an address each", 40, false, 40, 0},
  };
  int n = 0;
  for (const Wave& w : waves) {
    SCOPED_TRACE(w.what);
    int stored = 0, refused = 0;
    for (int i = 0; i < w.requests; i++, n++) {
      auto r = ask(two.port, bob(), stranger_cert(n + 1), w.one_source ? "127.0.9.9" : loopback(n));
      ASSERT_TRUE(r) << two.process.out;
      if (ack_data(r)) stored++;
      if (err_code(r) == 500) refused++;
    }
    EXPECT_GE(stored, w.stored);
    EXPECT_LE(refused, w.refused);
  }
  EXPECT_TRUE(two.process.wait_for_output("request db: dropping the oldest pending contact request from "));

  auto sent = a.app.call("identity.contact.request.send",
                         array({bytes(id_bytes(alice().uid)), bytes(cert_of(bob(), document_of(bob(), two.port))),
                                bytes(contact_meta())}));
  ASSERT_TRUE(ack_data(sent)) << err_msg(sent);
  ASSERT_TRUE(one_signals.wait("contactRequest.pending")) << two.process.out;
  const CborValue::Array waiting = requests_of(b.app);
  EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(),
                          [](const CborValue& r) { return bytes_of(r.map_get("ruid")) == id_bytes(alice().uid); }),
            1);

  auto own = b.app.call("identity.contact.request.send",
                        array({bytes(id_bytes(bob().uid)), bytes(cert_of(carol(), document_of(carol(), 9))),
                               bytes(contact_meta())}));
  EXPECT_EQ(ack_data(own) ? ack_data(own)->as_bool() : std::nullopt, true) << err_msg(own);
}

}  // namespace contact_strangers_test
}  // namespace
