// Who a join or a contact request trusts, between real vesk-core processes behind the
// test relay on loopback: a join adds exactly the key that signed it, and only once the
// new device has taken the identity; a request whose document lists another new key is
// refused whole; a core run with another key that answers through the relay in the
// target's place is refused at the handshake, and the asking device keeps every
// identity as it was; a join given up on the new device leaves the identity's signers
// as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/relay/tests/test_relay.h"
#include "core/requests/tests/request_peers.h"

namespace {
namespace join_trust_test {

using namespace request_peers;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (suites_selected({"JoinTrust"}) && private_network_available() && !enter_private_network())
      FAIL() << "cannot enter a private network";
  }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string hex4(const uint8_t* b) {
  char s[9];
  snprintf(s, sizeof s, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return s;
}

// who's identity document with one host, reached at the relay.
Bytes relayed_document(const TestIdentity& who, const TestRelay& relay) {
  return vesk::encode_value(
      map({{"uid", bytes(id_bytes(who.uid))},
           {"name", text(who.name)},
           {"signers", array({map({{"signerId", bytes(id_bytes(who.signer_id))}, {"pubkey", bytes(id_bytes(who.public_key))}})})},
           {"hosts", array({map({{"host_id", bytes(Bytes(32, who.uid[0]))}, {"transports", array({text("relay://" + relay.address())})}})})}}));
}

// The invite of who as another device shows it: who's document, reached at the relay.
Bytes invite(const TestIdentity& who, const TestRelay& relay) {
  return vesk::encode_value(map({{"data", bytes(relayed_document(who, relay))}}));
}

// An identity that takes who's uid and name with the key of the one who makes it.
TestIdentity impersonating(const TestIdentity& who, const TestIdentity& maker) {
  TestIdentity forged = maker;
  std::memcpy(forged.uid, who.uid, 32);
  forged.name = who.name;
  return forged;
}

// Every identity an admin app sees, each with its signer ids: what "unchanged" compares.
std::vector<std::pair<Bytes, std::vector<Bytes>>> identities_of(raw_app::App& app) {
  std::vector<std::pair<Bytes, std::vector<Bytes>>> out;
  auto got = app.call("identity.list");
  const CborValue* list = ack_data(got);
  for (size_t i = 0; list && list->as_array() && i < list->as_array()->size(); i++) {
    const Bytes uid = *bytes_of((*list->as_array())[i].map_get("uid"));
    out.emplace_back(uid, signer_ids(app, uid));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A core that serves its identities through the relay (its relay client on).
void start_served(Core& core, TestRelay& relay, const TestIdentity& registered) {
  core.outside_off = false;
  core.env.push_back("VESK_DEFAULT_RELAY=" + relay.address());
  ASSERT_NO_FATAL_FAILURE(core.start());
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(registered.uid), 10000).empty()) << core.process.out;
}

// Dave's desk, served through the relay, with a join window open under a known code; a
// new device (its own core, without a relay client) that asks from a temporary identity.
struct Join {
  TestIdentity dave{"dave", 0xD4};
  TestRelay relay;
  Core desk, laptop;
  std::unique_ptr<Signals> desk_signals, laptop_signals;
  std::unique_ptr<AppOn> d, l;
  Bytes temp;

  void start() {
    ASSERT_TRUE(relay.start());
    write_identity_db(desk.dir, {{&dave, true, {}, {}}});
    ASSERT_NO_FATAL_FAILURE(start_served(desk, relay, dave));
    ASSERT_NO_FATAL_FAILURE(start_devices());
  }
  // The new device and both admin apps, with the desk started.
  void start_devices() {
    ASSERT_NO_FATAL_FAILURE(laptop.start());
    desk_signals = std::make_unique<Signals>(desk, 0x61);
    laptop_signals = std::make_unique<Signals>(laptop, 0x62);
    d = std::make_unique<AppOn>(desk, "desk admin", 0x71, true);
    l = std::make_unique<AppOn>(laptop, "laptop admin", 0x72, true);
    ASSERT_TRUE(ack_data(d->app.call("identity.join.enable", array({bytes(id_bytes(dave.uid)), map({{"code", text("123456")}})}))));
    auto made = l->app.call("identity.create", array({text("laptop")}));
    ASSERT_TRUE(ack_data(made));
    temp = *ack_data(made)->map_get("uid")->as_bytes();
  }
  void send() {
    auto sent = l->app.call("identity.contact.request.send",
                            array({bytes(temp), bytes(invite(dave, relay)), bytes(join_meta("123456"))}));
    ASSERT_TRUE(ack_data(sent)) << err_msg(sent);
  }
  CborValue pair() { return array({bytes(id_bytes(dave.uid)), bytes(temp)}); }
  // Waits until the desk holds no connection with the temporary identity (the desk's
  // admin apps hear of each connection that closes).
  bool connection_gone() {
    for (int heard = 0; heard < 20; heard++) {
      auto pool = d->app.call("connection.pool");
      const CborValue* list = ack_data(pool);
      if (!list || !list->as_array()) return false;
      bool held = false;
      for (const CborValue& c : *list->as_array()) held = held || bytes_of(c.map_get("ruid")) == temp;
      if (!held) return true;
      if (!desk_signals->wait("connection", 10000)) return false;
    }
    return false;
  }
  std::string outputs() { return "desk:\n" + desk.process.out + "\nlaptop:\n" + laptop.process.out; }
};

TEST(JoinTrust, AJoinThroughTheRelayAddsExactlyTheKeyThatSignedIt) {
  TestIdentity extra("extra", 0x6E);
  struct Case {
    const char* what;
    bool extra_key;  // the temporary identity lists one more key besides its own
  } cases[] = {{"a device's own key", false}, {"the device's key and one more", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Join t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    const std::vector<Bytes> device = signer_ids(t.l->app, t.temp);
    ASSERT_EQ(device.size(), 1u);
    if (c.extra_key) {
      ASSERT_TRUE(ack_data(t.l->app.call("identity.signer.add", array({bytes(t.temp), bytes(id_bytes(extra.public_key))}))));
    }
    ASSERT_NO_FATAL_FAILURE(t.send());

    if (c.extra_key) {
      // Refused as it arrives: nothing is stored, the desk's signers stay, and the new
      // device hears the refusal and keeps its temporary identity.
      ASSERT_TRUE(t.laptop_signals->wait("contactRequest.rejected")) << t.outputs();
      EXPECT_TRUE(t.desk.process.wait_for_output("join-identity request rejected: it lists keys other than the one that signed it"));
      EXPECT_TRUE(t.laptop.process.wait_for_output("Contact request rejected by remote core (403)"));
      EXPECT_TRUE(requests_of(t.d->app).empty());
      EXPECT_EQ(signer_ids(t.d->app, id_bytes(t.dave.uid)), std::vector<Bytes>{id_bytes(t.dave.signer_id)});
      EXPECT_EQ(signer_ids(t.l->app, t.temp).size(), 2u);
      continue;
    }
    ASSERT_TRUE(t.desk_signals->wait("contactRequest")) << t.outputs();
    const CborValue::Array listed = requests_of(t.d->app);
    ASSERT_EQ(listed.size(), 1u);
    char fingerprint[10];
    const Bytes key = *bytes_of(at_path((*listed[0].map_get("signers")->as_array())[0], {"pubkey"}));
    vesk_fingerprint(key.data(), fingerprint);
    EXPECT_EQ(text_of(listed[0].map_get("fingerprint")), fingerprint) << "the check code is the joining key's";

    auto accepted = t.d->app.call("identity.contact.request.accept", t.pair());
    ASSERT_EQ(ack_data(accepted) ? ack_data(accepted)->as_bool() : std::nullopt, true) << err_msg(accepted);
    ASSERT_TRUE(t.laptop_signals->wait("contactRequestAccepted")) << t.outputs();
    ASSERT_TRUE(t.desk.process.wait_for_output("join-identity: Added 1 signer(s) from joining device")) << t.outputs();
    std::vector<Bytes> both = {id_bytes(t.dave.signer_id), device[0]};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(signer_ids(t.d->app, id_bytes(t.dave.uid)), both);
    EXPECT_EQ(signer_ids(t.l->app, id_bytes(t.dave.uid)), both);
    EXPECT_EQ(err_code(t.l->app.call("identity.get", array({bytes(t.temp)}))), 404);
  }
}

// Dave's contact carol learns the new device's key from dave's desk once the join is
// done (dave's certificate, signed by the desk's key that carol holds), and lets the new
// device in when it calls her as dave.
TEST(JoinTrust, TheIdentitysContactsLetTheNewDeviceIn) {
  Join t;
  TestIdentity carol("carol", 0xC3);
  ASSERT_TRUE(t.relay.start());
  TestHost at_relay{};
  at_relay.transport = "relay://" + t.relay.address();
  std::memset(at_relay.host_id, 0xC0, 32);
  write_identity_db(t.desk.dir, {{&t.dave, true, {&carol}, {}}, {&carol, false, {}, {at_relay}}});
  ASSERT_NO_FATAL_FAILURE(start_served(t.desk, t.relay, t.dave));
  Core carols;
  std::memset(at_relay.host_id, 0xD0, 32);
  write_identity_db(carols.dir, {{&carol, true, {&t.dave}, {}}, {&t.dave, false, {}, {at_relay}}});
  ASSERT_NO_FATAL_FAILURE(start_served(carols, t.relay, carol));
  ASSERT_NO_FATAL_FAILURE(t.start_devices());
  ASSERT_NO_FATAL_FAILURE(t.send());
  ASSERT_TRUE(t.desk_signals->wait("contactRequest")) << t.outputs();
  ASSERT_TRUE(ack_data(t.d->app.call("identity.contact.request.accept", t.pair())));
  ASSERT_TRUE(t.laptop_signals->wait("contactRequestAccepted")) << t.outputs();
  ASSERT_TRUE(carols.process.wait_for_output("contactRequest: took 1 new signer(s) of contact 'dave'", 10000))
      << carols.process.out << t.outputs();
  AppOn c(carols, "carol's admin", 0x73, true);
  EXPECT_EQ(signer_ids(c.app, id_bytes(t.dave.uid)), signer_ids(t.d->app, id_bytes(t.dave.uid)));

  // The new device knows carol as its identity's contact (its dashboard imports her from
  // the contact document the desk wrote) and calls her: she lets it in.
  ASSERT_TRUE(ack_data(t.l->app.call("identity.contact.import", array({bytes(relayed_document(carol, t.relay))}))));
  ASSERT_TRUE(ack_data(t.l->app.call("identity.contact.add", array({bytes(id_bytes(t.dave.uid)), bytes(id_bytes(carol.uid))}))));
  ASSERT_TRUE(ack_data(t.l->app.call("connection.check", array({integer(0)}))));
  const Bytes laptop_host = *bytes_of(ack_data(t.l->app.call("host.get"))->map_get("hid"));
  char from_laptop[64];
  snprintf(from_laptop, sizeof from_laptop, "running with host %02x%02x.. (incoming)", laptop_host[0], laptop_host[1]);
  EXPECT_TRUE(carols.process.wait_for_output(from_laptop, 10000)) << carols.process.out;
  EXPECT_EQ(carols.process.out.find("Client signer not found in their identity"), std::string::npos) << carols.process.out;
}

// A join request an earlier core stored while it still took every key its document
// listed: accepting it adds nothing.
TEST(JoinTrust, AStoredJoinThatListsAnotherNewKeyIsNotAccepted) {
  TestIdentity dave("dave", 0xD4), laptop("laptop", 0x1A), extra("extra", 0x6E);
  Core desk;
  write_identity_db(desk.dir, {{&dave, true, {}, {}}});
  const Bytes doc = document_listing(laptop, {&laptop, &extra}, 4004);
  const CborValue record = map({{"dir", integer(0)},
                                {"kind", integer(1)},
                                {"status", integer(0)},
                                {"luid", bytes(id_bytes(dave.uid))},
                                {"ruid", bytes(id_bytes(laptop.uid))},
                                {"rpubkey", bytes(id_bytes(laptop.public_key))},
                                {"cert", bytes(doc)},
                                {"meta", bytes(join_meta("123456"))},
                                {"created", integer(static_cast<int64_t>(time(nullptr)))},
                                {"updated", integer(static_cast<int64_t>(time(nullptr)))}});
  const Bytes file = vesk::encode_value(map({{"version", integer(1)}, {"requests", array({record})}}));
  std::ofstream(desk.dir + "/vesk_requests.db", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  ASSERT_NO_FATAL_FAILURE(desk.start());
  AppOn admin(desk, "admin", 0x71, true);
  ASSERT_EQ(requests_of(admin.app).size(), 1u) << desk.process.out;

  auto accepted = admin.app.call("identity.contact.request.accept",
                                 array({bytes(id_bytes(dave.uid)), bytes(id_bytes(laptop.uid))}));
  EXPECT_EQ(err_code(accepted), 403);
  EXPECT_EQ(err_msg(accepted), "Join request lists keys other than its signer's");
  EXPECT_EQ(signer_ids(admin.app, id_bytes(dave.uid)), std::vector<Bytes>{id_bytes(dave.signer_id)});
  EXPECT_EQ(requests_of(admin.app).size(), 1u) << "still there to be declined";
}

// Mallory's core holds an identity of her own making under the uid of the one asked
// (with her key) and registers it with the relay, which hands her the call. Her identity
// already lists the asking device (its key as a signer of "dave", the asker as a
// contact of "carol"), so she would answer at once with her certificate. The asking core
// never takes it: she cannot prove a key it ties to that identity, so the handshake ends
// before the request is even sent.
TEST(JoinTrust, ACoreThatAnswersThroughTheRelayInTheTargetsPlaceIsRefused) {
  TestIdentity dave("dave", 0xD4), carol("carol", 0xC3), bob("bob", 0xB2), laptop("laptop", 0x1A),
      mallory("mallory", 0x66);
  struct Case {
    const char* what;
    const TestIdentity* target;
    const TestIdentity* asker;
    bool join;
  } cases[] = {{"a join to the identity an invite names", &dave, &laptop, true},
               {"a contact request to a known contact", &carol, &bob, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRelay relay;
    ASSERT_TRUE(relay.start());
    const TestIdentity forged = impersonating(*c.target, mallory);
    Core attacker, asking;
    if (c.join)
      write_identity_db(attacker.dir, {{&forged, true, {}, {}}});
    else
      write_identity_db(attacker.dir, {{&forged, true, {&bob}, {}}, {&bob, false, {}, {}}});
    ASSERT_NO_FATAL_FAILURE(start_served(attacker, relay, forged));
    AppOn m(attacker, "mallory's admin", 0x70, true);
    if (c.join) {
      ASSERT_TRUE(ack_data(m.app.call("identity.signer.add", array({bytes(id_bytes(forged.uid)), bytes(id_bytes(laptop.public_key))}))));
    }

    TestHost carol_host{};
    std::memset(carol_host.host_id, 0xC0, 32);
    carol_host.transport = "relay://" + relay.address();
    if (c.join)
      write_identity_db(asking.dir, {{&laptop, true, {}, {}}});
    else
      write_identity_db(asking.dir, {{&bob, true, {&carol}, {}}, {&carol, false, {}, {carol_host}}});
    ASSERT_NO_FATAL_FAILURE(asking.start());
    AppOn a(asking, "admin", 0x71, true);
    const auto before = identities_of(a.app);

    auto sent = a.app.call("identity.contact.request.send",
                           array({bytes(id_bytes(c.asker->uid)), bytes(invite(*c.target, relay)),
                                  bytes(c.join ? join_meta("123456") : contact_meta())}));
    ASSERT_TRUE(ack_data(sent)) << err_msg(sent);
    EXPECT_FALSE(relay.line_after(0, "paired ", 10000).empty()) << relay.proc.out;
    EXPECT_TRUE(asking.process.wait_for_output("Server signer not found in their identity")) << asking.process.out;

    // Mallory never got the request; the asking device's identities, their signers and
    // carol's one host are as they were, and its request waits for the genuine answer.
    EXPECT_EQ(attacker.process.out.find("contactRequest"), std::string::npos) << attacker.process.out;
    EXPECT_EQ(identities_of(a.app), before) << asking.process.out;
    if (!c.join) { EXPECT_EQ(transports_of(a.app, carol.uid), std::vector<std::string>{"relay://" + relay.address()}); }
    auto file = vesk::decode_cbor(file_bytes(asking.dir + "/vesk_requests.db"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->map_get("requests")->as_array()->size(), 1u);
  }
}

// A join the new device gives up before the desk's user accepts it: its temporary
// identity removed (Back), or its program gone. Accepting it on the desk then adds no
// signer, and the desk's identity keeps the one it had.
TEST(JoinTrust, AJoinGivenUpOnTheNewDeviceAddsNoSigner) {
  struct Case {
    const char* what;
    bool quits;  // the new device's program ends; else it removes its temporary identity
  } cases[] = {{"Back on the new device", false}, {"the new device's program quits", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Join t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    ASSERT_NO_FATAL_FAILURE(t.send());
    ASSERT_TRUE(t.desk_signals->wait("contactRequest")) << t.outputs();
    ASSERT_TRUE(t.laptop_signals->wait("contactRequest.pending")) << t.outputs();
    if (c.quits) {
      t.laptop.process.kill_now();
    } else {
      ASSERT_TRUE(ack_data(t.l->app.call("identity.remove", array({bytes(t.temp)}))));
    }
    // The desk sees the connection go; then its user accepts.
    ASSERT_TRUE(t.connection_gone()) << t.outputs();
    // Accepted twice, as the dashboard carries its decision in on every refresh: the
    // second changes nothing (each change would start another refresh).
    for (int i = 0; i < 2; i++) {
      auto accepted = t.d->app.call("identity.contact.request.accept", t.pair());
      ASSERT_TRUE(ack_data(accepted)) << err_msg(accepted);
    }
    // Both found no connection to push to (the second says so again, and only that).
    const std::string none = "request db: no live requester connection";
    ASSERT_TRUE(t.desk.process.wait_for_output(none)) << t.outputs();
    EXPECT_TRUE(t.desk.process.wait_for_output_after(t.desk.process.out.find(none) + 1, none)) << t.outputs();
    EXPECT_EQ(signer_ids(t.d->app, id_bytes(t.dave.uid)), std::vector<Bytes>{id_bytes(t.dave.signer_id)});
    const std::string& out = t.desk.process.out;
    EXPECT_EQ(out.find("join-identity: Added"), std::string::npos);
    const size_t first = out.find("join-identity: accepted;");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("join-identity: accepted;", first + 1), std::string::npos) << out;
  }
}

}  // namespace join_trust_test
}  // namespace
