// A contact met at the address its invite named hears of the identity's new device,
// between real vesk-core processes without a relay on loopback: the requesting core
// keeps the address its request reached the contact's desk at (the desk's answer names
// itself without one), and after a join sends the contact its identity update there,
// to the first of the contact's hosts that has an address; a contact none of whose
// hosts has one is named in the log instead.
#include <gtest/gtest.h>

#include "core/requests/tests/request_peers.h"

namespace {
namespace update_reach_test {

using namespace request_peers;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (suites_selected({"IdentityUpdateReach"}) && private_network_available() && !enter_private_network())
      FAIL() << "cannot enter a private network";
  }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

Bytes host_id(AppOn& owner) {
  auto host = owner.app.call("host.get");
  const CborValue* hid = ack_data(host) ? ack_data(host)->map_get("hid") : nullptr;
  EXPECT_TRUE(hid && hid->as_bytes());
  return hid && hid->as_bytes() ? *hid->as_bytes() : Bytes(32, 0);
}

// who's invite as the front end builds it for a core that knows no address of its own:
// {"data": who's document}, naming the core's host at its node port on loopback.
Bytes invite(const TestIdentity& who, AppOn& owner, uint16_t port) {
  const CborValue hid = bytes(host_id(owner));
  const Bytes doc = vesk::encode_value(
      map({{"uid", bytes(id_bytes(who.uid))},
           {"name", text(who.name)},
           {"signers", array({map({{"signerId", bytes(id_bytes(who.signer_id))}, {"pubkey", bytes(id_bytes(who.public_key))}})})},
           {"hosts", array({map({{"host_id", hid}, {"transports", array({text("vesk://127.0.0.1:" + std::to_string(port))})}})})}}));
  return vesk::encode_value(map({{"data", bytes(doc)}}));
}

TEST(IdentityUpdateReach, AContactMetByItsInviteHearsOfANewDeviceWithoutARelay) {
  TestIdentity ann("ann", 0xA7), cy("cy", 0xC7), dora("dora", 0xD7);
  Core ann_desk, cy_desk, cy_phone;  // each with -n: no relay client
  write_identity_db(ann_desk.dir, {{&ann, true, {}, {}}});
  // Dora is a contact of Cy's known without any address.
  write_identity_db(cy_desk.dir, {{&cy, true, {&dora}, {}}, {&dora, false, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(ann_desk.start());
  ASSERT_NO_FATAL_FAILURE(cy_desk.start());
  ASSERT_NO_FATAL_FAILURE(cy_phone.start());
  Signals ann_signals(ann_desk, 0x61), cy_signals(cy_desk, 0x62), phone_signals(cy_phone, 0x63);
  AppOn a(ann_desk, "ann's admin", 0x71, true), c(cy_desk, "cy's admin", 0x72, true), p(cy_phone, "phone's admin", 0x73, true);
  auto outputs = [&] {
    return "ann desk:\n" + ann_desk.process.out + "\ncy desk:\n" + cy_desk.process.out + "\ncy phone:\n" + cy_phone.process.out;
  };

  // Ann's desk lists her laptop first, as after a join, and neither with an address.
  const Bytes laptop(32, 0x1A);
  auto listed = a.app.call("identity.update", array({bytes(id_bytes(ann.uid)),
                                                     map({{"hosts", array({map({{"hostId", bytes(laptop)}}),
                                                                           map({{"hostId", bytes(host_id(a))}})})}})}));
  ASSERT_TRUE(ack_data(listed)) << err_msg(listed);

  // Cy asks Ann by her invite; Ann accepts. Her answer lists her hosts without an
  // address; Cy's core keeps the one the invite named, where it reached her desk.
  const std::string ann_at = "vesk://127.0.0.1:" + std::to_string(ann_desk.port);
  auto sent = c.app.call("identity.contact.request.send",
                         array({bytes(id_bytes(cy.uid)), bytes(invite(ann, a, ann_desk.port)), bytes(contact_meta())}));
  ASSERT_TRUE(ack_data(sent)) << err_msg(sent);
  ASSERT_TRUE(ann_signals.wait("contactRequest")) << outputs();
  ASSERT_TRUE(ack_data(a.app.call("identity.contact.request.accept", array({bytes(id_bytes(ann.uid)), bytes(id_bytes(cy.uid))}))));
  ASSERT_TRUE(cy_signals.wait("contactRequestAccepted")) << outputs();
  EXPECT_EQ(transports_of(c.app, ann.uid), std::vector<std::string>{ann_at}) << outputs();

  // Cy's phone joins Cy through the desk's join window.
  ASSERT_TRUE(ack_data(c.app.call("identity.join.enable", array({bytes(id_bytes(cy.uid)), map({{"code", text("271828")}})}))));
  auto temp = p.app.call("identity.create", array({text("phone")}));
  ASSERT_TRUE(ack_data(temp));
  const Bytes temp_uid = *ack_data(temp)->map_get("uid")->as_bytes();
  auto asked = p.app.call("identity.contact.request.send",
                          array({bytes(temp_uid), bytes(cert_of(cy, document_of(cy, cy_desk.port))), bytes(join_meta("271828"))}));
  ASSERT_TRUE(ack_data(asked)) << err_msg(asked);
  ASSERT_TRUE(cy_signals.wait("contactRequest")) << outputs();
  ASSERT_TRUE(ack_data(c.app.call("identity.contact.request.accept", array({bytes(id_bytes(cy.uid)), bytes(temp_uid)}))));
  ASSERT_TRUE(phone_signals.wait("contactRequestAccepted")) << outputs();

  // Cy's desk sends Ann's desk the update at the invite's address, passing over the
  // laptop that has none: Ann's core takes the phone's key. Dora, whom no address
  // reaches, is named instead.
  EXPECT_TRUE(cy_desk.process.wait_for_output("request db: retrying contact request via " + ann_at)) << outputs();
  EXPECT_TRUE(ann_desk.process.wait_for_output("contactRequest: took 1 new signer(s) of contact 'cy'", 10000)) << outputs();
  const std::vector<Bytes> cy_signers = signer_ids(c.app, id_bytes(cy.uid));
  EXPECT_EQ(cy_signers.size(), 2u);
  EXPECT_EQ(signer_ids(a.app, id_bytes(cy.uid)), cy_signers);
  EXPECT_TRUE(cy_desk.process.wait_for_output(
      "request db: no host of contact 'dora' can be reached (none has an address): 'cy''s identity update is not sent to it"))
      << outputs();
}

}  // namespace update_reach_test
}  // namespace
