// The identity table and vesk_identity_db.cbor: what survives a write and a load,
// the limits of the file, members (signers, contacts, hosts) and the exported
// identity document.
#include "core/config/tests/scratch_core.h"
#include "core/crypto/vesk_crypto.h"
#include "core/identity/vesk_identity.h"

#include "document-store/cbor/cbor.h"

#include <algorithm>
#include <cstring>
#include <regex>

namespace {
namespace identity_db_test {

using vesk::CborValue;

class IdentityDbTest : public ScratchCore {
 protected:
  static vesk_signer signer(uint8_t seed_byte, const char* name, bool with_private) {
    vesk_signer s{};
    uint8_t seed[32];
    std::memset(seed, seed_byte, 32);
    vesk_ed25519_keypair(s.public_key, s.private_key, seed);
    if (!with_private) std::memset(s.private_key, 0, 64);
    s.has_privkey = with_private ? 1 : 0;
    std::strncpy(s.name, name, 47);
    return s;
  }

  static vesk_identity_host host(uint8_t id_byte, const char* name, const char* role,
                                 std::vector<const char*> transports, uint32_t last_seen, bool is_public) {
    vesk_identity_host h{};
    std::memset(h.host_id, id_byte, 32);
    std::strncpy(h.name, name, 47);
    std::strncpy(h.role, role, 15);
    for (const char* t : transports) std::strncpy(h.transports[h.transport_count++], t, 63);
    h.last_seen = last_seen;
    h.is_public = is_public ? 1 : 0;
    return h;
  }

  // Stores an identity named `name` whose uid is `uid_byte` repeated.
  vesk_identity* add_identity(uint8_t uid_byte, const char* name) {
    vesk_identity r{};
    std::memset(r.uid, uid_byte, 32);
    std::strncpy(r.name, name, 47);
    return vesk_identity_store_entry(core_, &r);
  }

  // A uid of one repeated byte, alive until the end of the full expression.
  struct Uid {
    uint8_t b[32];
    operator const uint8_t*() const { return b; }
  };
  static Uid uid(uint8_t byte) {
    Uid u;
    std::memset(u.b, byte, 32);
    return u;
  }

  // A full identity: two signers (one own), contacts, two hosts, genesis, head hash.
  void populate() {
    add_identity(1, "alice");
    vesk_signer own = signer(11, "laptop", true), other = signer(12, "", false);
    ASSERT_EQ(vesk_identity_add_signer(core_, uid(1), &own), 0);
    ASSERT_EQ(vesk_identity_add_signer(core_, uid(1), &other), 0);
    ASSERT_EQ(vesk_identity_add_contact(core_, uid(1), uid(2)), 1);
    auto h1 = host(21, "desk", "", {"vesk://10.0.0.1:37009", "relay://10.0.0.9:40000"}, 1700000000, true);
    auto h2 = host(22, "", "dht", {}, 5, false);
    ASSERT_EQ(vesk_identity_update_host(core_, uid(1), &h1), 0);
    ASSERT_EQ(vesk_identity_update_host(core_, uid(1), &h2), 0);
    vesk_identity* alice = vesk_identity_find(core_, uid(1));
    alice->genesis = static_cast<uint8_t*>(vesk_platform_malloc(3));
    std::memcpy(alice->genesis, "\xa1\x01\x02", 3);
    alice->genesis_len = 3;
    std::memset(alice->head_hash, 0x77, 32);
    alice->has_head_hash = 1;
    add_identity(2, "bob");
    vesk_signer bobs = signer(13, "bob-phone", false);
    ASSERT_EQ(vesk_identity_add_signer(core_, uid(2), &bobs), 0);
    ASSERT_EQ(vesk_identity_db_write(core_), 0);
  }

  static std::vector<uint8_t> db_of(const CborValue::Array& identities, size_t pad = 0) {
    CborValue::Map m = {{CborValue::text("version"), CborValue::integer(1)},
                         {CborValue::text("identities"), CborValue::array(identities)}};
    if (pad) m.emplace_back(CborValue::text("pad"), CborValue::bytes(std::vector<uint8_t>(pad, 0)));
    return vesk::encode_value(CborValue::map(m));
  }
};

TEST_F(IdentityDbTest, NoFileLoadsNothingAndCreatesNothing) {
  EXPECT_EQ(vesk_identity_db_load(core_), 0);
  EXPECT_FALSE(exists(VESK_IDENTITY_DB_FILE));
  add_identity(1, "a");
  EXPECT_EQ(vesk_identity_save(core_, nullptr), 0);
  EXPECT_TRUE(exists(VESK_IDENTITY_DB_FILE));
  EXPECT_EQ(mode_of(VESK_IDENTITY_DB_FILE), 0600u);
}

TEST_F(IdentityDbTest, RoundTripIsByteEqual) {
  populate();
  const auto first = read_file(VESK_IDENTITY_DB_FILE);

  vesk_core* again = new_core();
  EXPECT_EQ(vesk_identity_db_load(again), 2);
  vesk_identity* alice = vesk_identity_find(again, uid(1));
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->name, "alice");
  EXPECT_EQ(alice->signer_count, 2u);
  EXPECT_EQ(alice->has_privkey, 1);
  EXPECT_EQ(alice->contact_count, 1);
  EXPECT_EQ(alice->host_count, 2);
  EXPECT_EQ(alice->genesis_len, 3u);
  EXPECT_TRUE(alice->has_head_hash);
  EXPECT_EQ(vesk_identity_count_local(again), 1);

  ASSERT_EQ(vesk_identity_db_write(again), 0);
  EXPECT_EQ(read_file(VESK_IDENTITY_DB_FILE), first);
}

TEST_F(IdentityDbTest, FileLayout) {
  populate();
  auto db = vesk::decode_cbor(read_file(VESK_IDENTITY_DB_FILE));
  ASSERT_TRUE(db);
  EXPECT_EQ(read_file(VESK_IDENTITY_DB_FILE)[0], 0xa2) << "a definite-length map of two entries";
  const CborValue& alice = (*db->map_get("identities")->as_array())[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : *alice.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "name", "has_privkey", "num_signers", "signers", "contacts", "hosts",
                                            "genesis", "head_hash"}));
  const auto& signers = *alice.map_get("signers")->as_array();
  EXPECT_NE(signers[0].map_get("privkey"), nullptr);
  EXPECT_EQ(signers[1].map_get("privkey"), nullptr) << "no private key is written for a signer without one";
  // The newest host comes first.
  const auto& hosts = *alice.map_get("hosts")->as_array();
  EXPECT_EQ(*hosts[0].map_get("role")->as_text(), "dht");
  EXPECT_EQ(hosts[0].map_get("name"), nullptr);
  EXPECT_EQ(hosts[0].map_get("public"), nullptr);
  EXPECT_EQ(*hosts[1].map_get("public")->as_bool(), true);
  EXPECT_EQ(*hosts[1].map_get("last_seen")->as_i64(), 1700000000);
}

TEST_F(IdentityDbTest, SizeLimit) {
  CborValue one = CborValue::map({{CborValue::text("uid"), CborValue::bytes(std::vector<uint8_t>(32, 5))},
                                  {CborValue::text("name"), CborValue::text("x")}});
  size_t base = db_of({one}, 1).size();
  auto at_limit = db_of({one}, 1 + (262144 - base));
  while (at_limit.size() > 262144) at_limit = db_of({one}, 1 + (262144 - base) - (at_limit.size() - 262144));
  ASSERT_EQ(at_limit.size(), 262144u);
  write_file(VESK_IDENTITY_DB_FILE, at_limit);
  EXPECT_EQ(vesk_identity_db_load(core_), 1);

  at_limit.push_back(0);
  write_file(VESK_IDENTITY_DB_FILE, at_limit);
  scratch_log().clear();
  EXPECT_EQ(vesk_identity_db_load(core_), -1);
  EXPECT_TRUE(logged("Invalid identity DB size: 262145")) << log();
  EXPECT_TRUE(logged("Failed to load identity database"));
  auto aside = moved_aside(VESK_IDENTITY_DB_FILE);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]).size(), 262145u);
}

TEST_F(IdentityDbTest, WriteTooLargeLeavesTheFileUnchanged) {
  populate();
  const auto before = read_file(VESK_IDENTITY_DB_FILE);
  vesk_identity* alice = vesk_identity_find(core_, uid(1));
  alice->genesis = static_cast<uint8_t*>(vesk_platform_realloc(alice->genesis, 300000));
  std::memset(alice->genesis, 0x33, 300000);
  alice->genesis_len = 300000;
  EXPECT_EQ(vesk_identity_db_write(core_), -1);
  EXPECT_NE(log().find("Identity DB too large to write"), std::string::npos) << log();
  EXPECT_EQ(read_file(VESK_IDENTITY_DB_FILE), before);
  EXPECT_FALSE(exists("vesk_identity_db.cbor.tmp"));
}

// Names come from apps and peers as bytes; whatever they hold, the file reads back.
TEST_F(IdentityDbTest, NamesThatAreNotUtf8StillReadBack) {
  add_identity(1, "caf\xc3\xa9 \xff\xc3");
  vesk_signer s = signer(40, "\xed\xa0\x80x", false);
  ASSERT_EQ(vesk_identity_add_signer(core_, uid(1), &s), 0);
  vesk_core* again = new_core();
  ASSERT_EQ(vesk_identity_db_load(again), 1);
  EXPECT_STREQ(vesk_identity_find(again, uid(1))->name, "caf\xc3\xa9 ??");
  EXPECT_STREQ(vesk_identity_find(again, uid(1))->signers[0].name, "???x");
}

TEST_F(IdentityDbTest, BadFileIsKeptAsideBeforeTheNextWrite) {
  const std::vector<uint8_t> garbage = {0xff, 0x00, 0x13};
  write_file(VESK_IDENTITY_DB_FILE, garbage);
  EXPECT_EQ(vesk_identity_db_load(core_), -1);
  EXPECT_TRUE(logged("Invalid identity DB format"));
  add_identity(3, "new");
  ASSERT_EQ(vesk_identity_db_write(core_), 0);
  auto aside = moved_aside(VESK_IDENTITY_DB_FILE);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), garbage);
  EXPECT_NE(read_file(VESK_IDENTITY_DB_FILE), garbage);
}

TEST_F(IdentityDbTest, SignerCountIsBoundedByTheSignersRead) {
  auto signer_map = [](uint8_t b) {
    return CborValue::map({{CborValue::text("pubkey"), CborValue::bytes(std::vector<uint8_t>(32, b))},
                           {CborValue::text("has_privkey"), CborValue::boolean(false)},
                           {CborValue::text("name"), CborValue::text("s")}});
  };
  struct {
    CborValue num_signers;
    uint32_t expected;
  } cases[] = {{CborValue::integer(3), 2}, {CborValue::integer(20), 2}, {CborValue::integer(1), 1},
               {CborValue::integer(-4), 2}, {CborValue::text("3"), 2}};
  for (auto& c : cases) {
    CborValue id = CborValue::map(
        {{CborValue::text("uid"), CborValue::bytes(std::vector<uint8_t>(32, 4))},
         {CborValue::text("name"), CborValue::text("three")},
         {CborValue::text("num_signers"), c.num_signers},
         {CborValue::text("signers"), CborValue::array({signer_map(1), CborValue::text("not a signer"), signer_map(2)})}});
    write_file(VESK_IDENTITY_DB_FILE, db_of({id}));
    ASSERT_EQ(vesk_identity_db_load(core_), 1);
    EXPECT_EQ(vesk_identity_find(core_, uid(4))->signer_count, c.expected);
  }
}

TEST_F(IdentityDbTest, SignerRules) {
  add_identity(1, "alice");
  for (int i = 0; i < 16; i++) {
    vesk_signer s = signer(static_cast<uint8_t>(100 + i), "s", false);
    ASSERT_EQ(vesk_identity_add_signer(core_, uid(1), &s), 0);
  }
  vesk_signer seventeenth = signer(200, "late", true);
  EXPECT_EQ(vesk_identity_add_signer(core_, uid(1), &seventeenth), -1);
  EXPECT_EQ(vesk_identity_find(core_, uid(1))->signer_count, 16u);

  // A known public key changes nothing and writes nothing.
  std::remove(VESK_IDENTITY_DB_FILE);
  vesk_signer again = signer(100, "renamed", true);
  EXPECT_EQ(vesk_identity_add_signer(core_, uid(1), &again), 0);
  EXPECT_FALSE(exists(VESK_IDENTITY_DB_FILE));
  EXPECT_EQ(vesk_identity_add_signer(core_, uid(9), &again), -1);

  // Removing moves the later signers down and recomputes the own flag.
  vesk_signer first = signer(100, "", false);
  ASSERT_EQ(vesk_identity_remove_signer(core_, uid(1), first.public_key), 0);
  vesk_identity* alice = vesk_identity_find(core_, uid(1));
  EXPECT_EQ(alice->signer_count, 15u);
  vesk_signer second = signer(101, "", false);
  EXPECT_EQ(std::memcmp(alice->signers[0].public_key, second.public_key, 32), 0);
  EXPECT_EQ(vesk_identity_remove_signer(core_, uid(1), first.public_key), -1);

  vesk_signer own = signer(50, "own", true);
  vesk_identity* empty = add_identity(2, "b");
  ASSERT_EQ(vesk_identity_add_signer(core_, uid(2), &own), 0);
  EXPECT_EQ(empty->has_privkey, 1);
  EXPECT_EQ(vesk_identity_get_local_signer(core_, uid(2)), &empty->signers[0]);
  uint8_t sid[32];
  vesk_signer_id(own.public_key, sid);
  EXPECT_EQ(vesk_identity_find_signer_by_id(core_, uid(2), sid), &empty->signers[0]);
  ASSERT_EQ(vesk_identity_remove_signer(core_, uid(2), own.public_key), 0);
  EXPECT_EQ(empty->has_privkey, 0);
  EXPECT_EQ(vesk_identity_get_local_signer(core_, uid(2)), nullptr);
}

TEST_F(IdentityDbTest, Contacts) {
  add_identity(1, "alice");
  EXPECT_EQ(vesk_identity_add_contact(core_, uid(1), uid(7)), 1);
  EXPECT_EQ(vesk_identity_add_contact(core_, uid(1), uid(7)), 0);
  EXPECT_EQ(vesk_identity_add_contact(core_, uid(1), uid(8)), 1);
  EXPECT_EQ(vesk_identity_add_contact(core_, uid(9), uid(8)), -1);
  EXPECT_TRUE(vesk_identity_has_contact(core_, uid(1), uid(8)));
  EXPECT_FALSE(vesk_identity_has_contact(core_, uid(1), uid(9)));
  EXPECT_EQ(vesk_identity_find(core_, uid(1))->contact_count, 2);
}

TEST_F(IdentityDbTest, HostMergeRules) {
  add_identity(1, "alice");
  auto base = host(21, "", "", {"vesk://1.1.1.1:1"}, 100, false);
  ASSERT_EQ(vesk_identity_update_host(core_, uid(1), &base), 0);

  struct Case {
    const char* what;
    vesk_identity_host input;
    bool writes;
  } cases[] = {
      {"older last_seen", host(21, "", "", {}, 50, false), false},
      {"same transports", host(21, "", "", {"vesk://1.1.1.1:1"}, 0, false), false},
      {"name when none", host(21, "desk", "", {}, 0, false), true},
      {"name kept once set", host(21, "other", "", {}, 0, false), false},
      {"role when none", host(21, "", "dht", {}, 0, false), true},
      {"newer last_seen", host(21, "", "", {}, 200, false), true},
      {"public set", host(21, "", "", {}, 0, true), true},
      {"public never cleared", host(21, "", "", {}, 0, false), false},
      {"transports replaced", host(21, "", "", {"relay://2.2.2.2:2", "vesk://3.3.3.3:3"}, 0, false), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(VESK_IDENTITY_DB_FILE);
    EXPECT_EQ(vesk_identity_update_host(core_, uid(1), &c.input), 0);
    EXPECT_EQ(exists(VESK_IDENTITY_DB_FILE), c.writes);
  }
  const vesk_identity_host* h = vesk_identity_find_host(core_, uid(1), base.host_id);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "desk");
  EXPECT_STREQ(h->role, "dht");
  EXPECT_EQ(h->last_seen, 200u);
  EXPECT_EQ(h->is_public, 1);
  EXPECT_EQ(h->transport_count, 2);
  EXPECT_STREQ(h->transports[0], "relay://2.2.2.2:2");

  auto newer = host(22, "", "", {}, 0, false);
  ASSERT_EQ(vesk_identity_update_host(core_, uid(1), &newer), 0);
  EXPECT_EQ(vesk_identity_hosts(core_, uid(1))->host_id[0], 22) << "a new host goes to the front";
  EXPECT_EQ(vesk_identity_update_host(core_, uid(9), &newer), -1);
}

TEST_F(IdentityDbTest, HostTransports) {
  add_identity(1, "alice");
  auto h = host(21, "", "", {"vesk://1.1.1.1:1", "vesk://1.1.1.2:1", "vesk://1.1.1.3:1"}, 0, false);
  ASSERT_EQ(vesk_identity_update_host(core_, uid(1), &h), 0);
  EXPECT_EQ(vesk_identity_set_host_transports(core_, uid(1), h.host_id, "vesk://1.1.1.2:1"), 0);
  EXPECT_EQ(vesk_identity_set_host_transports(core_, uid(1), h.host_id, "relay://9.9.9.9:9"), 0);
  EXPECT_EQ(vesk_identity_find_host(core_, uid(1), h.host_id)->transport_count, 4);
  EXPECT_EQ(vesk_identity_set_host_transports(core_, uid(1), h.host_id, "relay://8.8.8.8:8"), -1);
  uint8_t unknown[32] = {1};
  EXPECT_EQ(vesk_identity_set_host_transports(core_, uid(1), unknown, "relay://8.8.8.8:8"), -1);
}

TEST_F(IdentityDbTest, ThisHostJoinsEveryOwnIdentity) {
  std::strcpy(core_->host_name, "this-host");
  add_identity(1, "own");
  vesk_signer own = signer(30, "k", true);
  ASSERT_EQ(vesk_identity_add_signer(core_, uid(1), &own), 0);
  add_identity(2, "contact");
  vesk_identity_refresh_local_hosts(core_);
  uint8_t host_id[32];
  vesk_core_get_host_id(core_, host_id);
  const vesk_identity_host* h = vesk_identity_find_host(core_, uid(1), host_id);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "this-host");
  EXPECT_EQ(h->is_public, 1);
  EXPECT_EQ(vesk_identity_find_host(core_, uid(2), host_id), nullptr);
}

TEST_F(IdentityDbTest, CopiesAndRemoval) {
  populate();
  vesk_identity copy;
  ASSERT_EQ(vesk_identity_get(core_, uid(1), &copy), VESK_STATUS_OK);
  EXPECT_NE(copy.hosts, vesk_identity_find(core_, uid(1))->hosts);
  EXPECT_EQ(copy.host_count, 2);
  EXPECT_EQ(std::memcmp(copy.genesis, "\xa1\x01\x02", 3), 0);
  vesk_identity_release(&copy);
  EXPECT_EQ(copy.signer_count, 0u);
  EXPECT_EQ(vesk_identity_get(core_, uid(9), &copy), VESK_STATUS_FAILURE);

  uint8_t uids[4][32];
  EXPECT_EQ(vesk_identity_get_local_uids(core_, uids, 4), 1);
  EXPECT_EQ(vesk_identity_get_local_uids(core_, uids, 0), 0);
  EXPECT_EQ(vesk_identity_remove(core_, uid(1)), 0);
  EXPECT_FALSE(vesk_identity_exists(core_, uid(1)));
  EXPECT_EQ(vesk_identity_remove(core_, uid(1)), -1);
  vesk_core* again = new_core();
  EXPECT_EQ(vesk_identity_db_load(again), 1);
}

TEST_F(IdentityDbTest, ManyIdentitiesKeepTheirOrder) {
  for (int i = 1; i <= 200; i++) add_identity(static_cast<uint8_t>(i), "n");
  EXPECT_EQ(vesk_identity_remove(core_, uid(100)), 0);
  vesk_identity r{};
  std::memset(r.uid, 50, 32);
  std::strcpy(r.name, "replaced");
  vesk_identity_store_entry(core_, &r);
  std::vector<int> order;
  vesk_identity_foreach(
      core_, [](vesk_identity* id, void* arg) {
        static_cast<std::vector<int>*>(arg)->push_back(id->uid[0]);
        return true;
      },
      &order);
  ASSERT_EQ(order.size(), 199u);
  EXPECT_EQ(order[49], 50) << "a replaced identity keeps its place";
  EXPECT_STREQ(vesk_identity_find(core_, uid(50))->name, "replaced");
  EXPECT_EQ(order[99], 101);
  for (int i = 1; i <= 200; i++) EXPECT_EQ(vesk_identity_exists(core_, uid(static_cast<uint8_t>(i))), i != 100);
}

TEST_F(IdentityDbTest, ExportThenParse) {
  populate();
  uint8_t doc[2048];
  uint32_t len = 0;
  ASSERT_EQ(vesk_identity_export(core_, uid(1), doc, sizeof doc, &len), 0);
  EXPECT_EQ(doc[0], 0xbf) << "indefinite-length map";
  const vesk_identity* alice = vesk_identity_find(core_, uid(1));
  // No private key, genesis or contact leaves the core in the document.
  std::vector<uint8_t> bytes(doc, doc + len);
  auto contains = [&bytes](const uint8_t* p, size_t n) {
    return std::search(bytes.begin(), bytes.end(), p, p + n) != bytes.end();
  };
  EXPECT_FALSE(contains(alice->signers[0].private_key, 32));
  EXPECT_FALSE(contains(uid(2), 32));

  vesk_identity parsed;
  ASSERT_EQ(vesk_identity_parse_document(doc, len, &parsed), 0);
  EXPECT_EQ(std::memcmp(parsed.uid, alice->uid, 32), 0);
  EXPECT_STREQ(parsed.name, "alice");
  ASSERT_EQ(parsed.signer_count, 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(std::memcmp(parsed.signers[i].public_key, alice->signers[i].public_key, 32), 0);
    EXPECT_STREQ(parsed.signers[i].name, alice->signers[i].name);
    EXPECT_EQ(parsed.signers[i].has_privkey, 0);
  }
  EXPECT_EQ(parsed.has_privkey, 0);
  ASSERT_EQ(parsed.host_count, 2);
  const vesk_identity_host* a = alice->hosts;
  for (const vesk_identity_host* p = parsed.hosts; p; p = p->next, a = a->next) {
    EXPECT_EQ(std::memcmp(p->host_id, a->host_id, 32), 0);
    EXPECT_STREQ(p->name, a->name);
    EXPECT_STREQ(p->role, a->role);
    ASSERT_EQ(p->transport_count, a->transport_count);
    for (int t = 0; t < p->transport_count; t++) EXPECT_STREQ(p->transports[t], a->transports[t]);
    EXPECT_EQ(p->last_seen, 0u);
  }
  vesk_identity_release(&parsed);

  EXPECT_EQ(vesk_identity_export(core_, uid(1), doc, 10, &len), -1) << "too small a buffer";
  EXPECT_EQ(vesk_identity_export(core_, uid(9), doc, sizeof doc, &len), -1);
}

TEST_F(IdentityDbTest, ParseRefusesDocumentsWithoutUidOrName) {
  auto doc = [](CborValue uid_value, CborValue name_value) {
    return vesk::encode_value(CborValue::map({{CborValue::text("uid"), uid_value}, {CborValue::text("name"), name_value}}));
  };
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;
  } cases[] = {
      {"valid", doc(CborValue::bytes(std::vector<uint8_t>(32, 1)), CborValue::text("n")), 0},
      {"short uid", doc(CborValue::bytes(std::vector<uint8_t>(31, 1)), CborValue::text("n")), -1},
      {"uid as text", doc(CborValue::text("u"), CborValue::text("n")), -1},
      {"long name", doc(CborValue::bytes(std::vector<uint8_t>(32, 1)), CborValue::text(std::string(48, 'n'))), -1},
      {"not a map", {0x80}, -1},
      {"truncated", {0xbf, 0x63}, -1},
  };
  for (auto& c : cases) {
    vesk_identity out;
    EXPECT_EQ(vesk_identity_parse_document(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &out), c.result)
        << c.what;
    vesk_identity_release(&out);
  }
}

TEST_F(IdentityDbTest, Fingerprint) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  char fp[10];
  vesk_fingerprint(key, fp);
  EXPECT_STREQ(fp, "MMG4-2KLG");
  uint8_t zero[32] = {};
  vesk_fingerprint(zero, fp);
  EXPECT_STREQ(fp, "MZUH-VLPY");
  EXPECT_TRUE(std::regex_match(fp, std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}")));
}

}  // namespace identity_db_test
}  // namespace
