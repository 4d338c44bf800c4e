// relay.list, relay.add and relay.remove on a scratch core: their refusals, what the
// list shows of each entry, and vesk.conf saved after every change, a removal that
// found nothing included. Identity creation, new signers and removal keep the relay
// entries.
#include "core/api/identity_ops.h"
#include "core/api/relay_ops.h"
#include "core/config/tests/scratch_core.h"
#include "core/config/vesk_config.h"
#include "core/relay/vesk_relay.h"

#include <cstring>

namespace {
namespace relay_ops_test {

using vesk::Bytes;
using vesk::CborValue;

CborValue args(CborValue::Array a) { return CborValue::array(std::move(a)); }

// Fixture on a scratch core. The default relay points to loopback with port 4999, a number the
// identity test recognises again; TearDown unsets the variable so that it does not reach later
// tests in the same process.
class RelayOpsTest : public ScratchCore {
 protected:
  void SetUp() override {
    ScratchCore::SetUp();
    setenv("VESK_DEFAULT_RELAY", "127.0.0.1:4999", 1);
  }
  void TearDown() override {
    unsetenv("VESK_DEFAULT_RELAY");
    ScratchCore::TearDown();
  }
  // Stores an identity with just a uid of 32 equal bytes and the private key flag. That is enough
  // for relay.add to count it as an own identity and make an entry for it.
  void own(uint8_t byte) {
    vesk_identity r{};
    memset(r.uid, byte, 32);
    r.has_privkey = 1;
    ASSERT_NE(vesk_identity_store_entry(core_, &r), nullptr);
  }
  // A reply that cannot be decoded becomes a default value, not an array, so a caller should check
  // is_array() where that matters.
  CborValue list() {
    vesk_api_reply r = vesk_op_relay_list(core_, args({}));
    EXPECT_EQ(r.code, 0) << r.msg;
    auto v = vesk::decode_cbor(r.data);
    return v ? *v : CborValue();
  }
  // The "relay" texts of the saved vesk.conf.
  std::vector<std::string> saved_relays() {
    // A missing file, an undecodable one and one without relays all give an empty vector. An empty
    // result alone therefore does not show that the file was written; the tests use exists() for
    // that.
    auto v = vesk::decode_cbor(read_file(VESK_CONFIG_FILE));
    std::vector<std::string> out;
    const CborValue* relay = v ? v->map_get("relay") : nullptr;
    if (relay && relay->is_array())
      for (const CborValue& t : *relay->as_array()) out.push_back(*t.as_text());
    return out;
  }
};

TEST_F(RelayOpsTest, RefusalsNameTheOperationAndTheFault) {
  struct Case {
    const char* name;
    bool add;
    CborValue args;
    const char* msg;
  } cases[] = {
      {"add without argument", true, args({}), "Could not add relay. Missing parameter 0."},
      {"add a number", true, args({CborValue::integer(5)}),
       "Could not add relay. Expecting string parameter host: 203.0.113.7:40000"},
      {"add a host name", true, args({CborValue::text("relay.example:40000")}), "Could not read relay address string."},
      {"add without port", true, args({CborValue::text("10.0.0.1")}), "Could not read relay address string."},
      {"add port 99999", true, args({CborValue::text("1.2.3.4:99999")}), "Could not read relay address string."},
      {"add port 0", true, args({CborValue::text("1.2.3.4:0")}), "Could not read relay address string."},
      {"add a port of text", true, args({CborValue::text("1.2.3.4:http")}), "Could not read relay address string."},
      {"add 255 bytes", true, args({CborValue::text("10.0.0.1:1" + std::string(245, ' '))}),
       "Could not read relay address string."},
      {"remove without argument", false, args({}), "Could not remove relay. Missing parameter 0."},
      {"remove bytes", false, args({CborValue::bytes(Bytes{1, 2})}),
       "Could not remove relay. Expecting string parameter host: 203.0.113.7:40000"},
      {"remove garbage", false, args({CborValue::text("x")}), "Could not read relay address string."},
  };
  // With an own identity present, an address accepted by mistake would create an entry, so the
  // count of 0 below means something.
  own(0xA1);
  for (const Case& c : cases) {
    vesk_api_reply r = c.add ? vesk_op_relay_add(core_, c.args) : vesk_op_relay_remove(core_, c.args);
    EXPECT_EQ(r.code, 306) << c.name;
    EXPECT_EQ(r.msg, c.msg) << c.name;
  }
  EXPECT_EQ(relay_count(core_), 0);
  EXPECT_FALSE(exists(VESK_CONFIG_FILE)) << "a refused change saves nothing";
}

// Entries are made per server and own identity, while the file lists servers: one add with two
// identities gives two entries in the list but a single saved text.
TEST_F(RelayOpsTest, AddListsTheServerForEachOwnIdentityAndRemoveTakesItAway) {
  own(0xA1);
  own(0xA2);
  vesk_api_reply r = vesk_op_relay_add(core_, args({CborValue::text("10.0.0.1:40000")}));
  ASSERT_EQ(r.code, 0) << r.msg;
  // The reply data is one CBOR byte: 0xF5 is true, 0xF4 is false. For remove it tells whether
  // something was found.
  EXPECT_EQ(r.data, Bytes{0xF5});
  EXPECT_EQ(saved_relays(), (std::vector<std::string>{"10.0.0.1:40000"}));

  CborValue shown = list();
  ASSERT_TRUE(shown.is_array());
  ASSERT_EQ(shown.as_array()->size(), 2u);
  const CborValue& first = (*shown.as_array())[0];
  std::vector<std::string> keys;
  // Collected in a vector, so the order of the fields is checked as well as their names.
  for (const auto& [k, v] : *first.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "connected", "state", "uid"}));
  EXPECT_EQ(*first.map_get("host")->as_text(), "10.0.0.1:40000");
  EXPECT_EQ(first.map_get("connected")->as_bool(), false);
  EXPECT_EQ(*first.map_get("state")->as_text(), "initial");
  EXPECT_EQ(*first.map_get("uid")->as_bytes(), Bytes(32, 0xA1));
  // Set by hand, as no relay answers in this test. The list is fetched anew because "connected" is
  // worked out from the entry's state at the time of the call.
  core_->relay_clients->state = VESK_RELAY_CONNECTED;
  EXPECT_EQ((*list().as_array())[0].map_get("connected")->as_bool(), true);

  // Nothing of that address: false, and the file is still written.
  std::remove(VESK_CONFIG_FILE);
  r = vesk_op_relay_remove(core_, args({CborValue::text("10.0.0.9:1")}));
  EXPECT_EQ(r.data, Bytes{0xF4});
  EXPECT_TRUE(exists(VESK_CONFIG_FILE));
  r = vesk_op_relay_remove(core_, args({CborValue::text("vesk://10.0.0.1:40000")}));
  EXPECT_EQ(r.data, Bytes{0xF5});
  EXPECT_EQ(list().as_array()->size(), 0u);
  EXPECT_TRUE(saved_relays().empty());
}

TEST_F(RelayOpsTest, ANewIdentityGetsEntriesAndARemovedOneClosesThem) {
  CborValue created = *vesk::decode_cbor(vesk_op_identity_create(core_, args({CborValue::text("Alice")})).data);
  // A reference into created, which has to stay alive to the end of the test.
  const Bytes& uid = *created.map_get("uid")->as_bytes();
  ASSERT_EQ(relay_count(core_), 1) << "the default relay, with no server listed";
  EXPECT_EQ(core_->relay_clients->server_port, 4999);
  EXPECT_EQ(Bytes(core_->relay_clients->uid, core_->relay_clients->uid + 32), uid);

  EXPECT_EQ(core_->relay_clients->state, VESK_RELAY_INITIAL);
  // A new signer registers the identity with its relays again at once.
  ASSERT_EQ(vesk_op_identity_signer_create(core_, args({CborValue::bytes(uid)})).code, 0);
  // Checks only that the entry left its initial state, not which state it reached.
  EXPECT_NE(core_->relay_clients->state, VESK_RELAY_INITIAL);

  // Put into the connected state by hand so that removing the identity has something to close.
  // Afterwards the socket is -1 and the entry waits to reconnect, but it is still counted.
  core_->relay_clients->state = VESK_RELAY_CONNECTED;
  vesk_op_identity_remove(core_, args({CborValue::bytes(uid)}));
  EXPECT_EQ(core_->relay_clients->state, VESK_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(core_->relay_clients->socket, -1);
  EXPECT_EQ(relay_count(core_), 1) << "entries stay until relay.remove";
}

}  // namespace relay_ops_test
}  // namespace
