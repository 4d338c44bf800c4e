// vesk.conf: the host key's life across restarts, the sizes and fields the file
// allows, and that no save or failed load ever loses the stored host key.
#include "core/config/tests/scratch_core.h"
#include "core/config/vesk_config.h"
#include "core/crypto/vesk_crypto.h"
#include "core/relay/vesk_relay.h"

#include "document-store/cbor/cbor.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {
namespace config_test {

using vesk::CborValue;

class ConfigTest : public ScratchCore {
 protected:
  static CborValue file_map() {
    auto bytes = read_file(VESK_CONFIG_FILE);
    auto v = vesk::decode_cbor(bytes);
    EXPECT_TRUE(v && v->is_map());
    return v ? *v : CborValue();
  }
  // A configuration map encoded with indefinite lengths, as the core writes it.
  static std::vector<uint8_t> encode(const CborValue::Map& entries) {
    std::vector<uint8_t> out{0xbf};
    for (const auto& [k, v] : entries) {
      vesk::encode_value_into(k, out);
      vesk::encode_value_into(v, out);
    }
    out.push_back(0xff);
    return out;
  }
  static CborValue seed(size_t n, uint8_t fill = 0x42) { return CborValue::bytes(std::vector<uint8_t>(n, fill)); }
};

TEST_F(ConfigTest, EmptyDirectoryGetsAConfigurationAndAHostKey) {
  EXPECT_EQ(vesk_config_load(core_), -2);
  ASSERT_TRUE(exists(VESK_CONFIG_FILE));
  CborValue first = file_map();
  ASSERT_NE(first.map_get("version"), nullptr);
  EXPECT_EQ(*first.map_get("version")->as_text(), "v0.2.0-45-g1556");
  EXPECT_EQ(first.map_get("hostSeed"), nullptr);
  if (core_->host_name[0]) {
    EXPECT_EQ(*first.map_get("host_name")->as_text(), core_->host_name);
  }
  EXPECT_EQ(read_file(VESK_CONFIG_FILE)[0], 0xbf) << "a map of indefinite length";

  uint8_t id[32];
  vesk_core_get_host_id(core_, id);
  EXPECT_TRUE(logged("Creating new host key"));
  char line[64];
  std::snprintf(line, sizeof line, "New host id: %02x %02x %02x", id[0], id[1], id[2]);
  EXPECT_TRUE(logged(line)) << log();

  CborValue saved = file_map();
  ASSERT_NE(saved.map_get("id"), nullptr);
  ASSERT_NE(saved.map_get("hostSeed"), nullptr);
  EXPECT_EQ(*saved.map_get("id")->as_bytes(), std::vector<uint8_t>(id, id + 32));
  EXPECT_EQ(saved.map_get("hostSeed")->as_bytes()->size(), 32u);
  EXPECT_EQ(mode_of(VESK_CONFIG_FILE), 0600u);
  EXPECT_FALSE(exists("vesk.conf.tmp"));

  // A restart derives the same host id from the stored seed.
  vesk_core* again = new_core();
  scratch_log().clear();
  EXPECT_EQ(vesk_config_load(again), 0);
  uint8_t id2[32];
  vesk_core_get_host_id(again, id2);
  EXPECT_EQ(std::memcmp(id, id2, 32), 0);
  EXPECT_FALSE(logged("Creating new host key"));
}

TEST_F(ConfigTest, SeedOfTheWrongLengthGivesANewHostAndKeepsTheOldFile) {
  auto old = encode({{CborValue::text("version"), CborValue::text("v")},
                     {CborValue::text("id"), seed(32, 1)},
                     {CborValue::text("hostSeed"), seed(31)}});
  write_file(VESK_CONFIG_FILE, old);
  EXPECT_EQ(vesk_config_load(core_), 0);
  EXPECT_TRUE(logged("vesk.conf: hostSeed has the wrong length; creating a new host key")) << log();
  EXPECT_FALSE(core_->host_key_present);
  uint8_t id[32];
  vesk_core_get_host_id(core_, id);
  EXPECT_NE(std::vector<uint8_t>(id, id + 32), std::vector<uint8_t>(32, 1));
  auto aside = moved_aside(VESK_CONFIG_FILE);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), old);
  EXPECT_TRUE(file_map().map_get("hostSeed"));
}

TEST_F(ConfigTest, HostIdWithoutSeedIsReported) {
  write_file(VESK_CONFIG_FILE, encode({{CborValue::text("id"), seed(32, 9)}}));
  EXPECT_EQ(vesk_config_load(core_), 0);
  EXPECT_TRUE(logged("vesk.conf has a host id but no host key; this core becomes a new host"));
  EXPECT_EQ(moved_aside(VESK_CONFIG_FILE).size(), 1u);
}

// Builds a loadable file of exactly `size` bytes whose seed is 0x42 * 32.
std::vector<uint8_t> padded_file(size_t size) {
  for (size_t pad = 0; pad < size; pad++) {
    CborValue::Map m = {{CborValue::text("hostSeed"), CborValue::bytes(std::vector<uint8_t>(32, 0x42))},
                        {CborValue::text("pad"), CborValue::bytes(std::vector<uint8_t>(pad, 0))}};
    std::vector<uint8_t> out{0xbf};
    for (const auto& [k, v] : m) {
      vesk::encode_value_into(k, out);
      vesk::encode_value_into(v, out);
    }
    out.push_back(0xff);
    if (out.size() == size) return out;
  }
  return {};
}

TEST_F(ConfigTest, FileSizeLimit) {
  auto at_limit = padded_file(4096);
  ASSERT_EQ(at_limit.size(), 4096u);
  write_file(VESK_CONFIG_FILE, at_limit);
  EXPECT_EQ(vesk_config_load(core_), 0);
  EXPECT_TRUE(core_->host_key_present);

  auto over = padded_file(4097);
  ASSERT_EQ(over.size(), 4097u);
  write_file(VESK_CONFIG_FILE, over);
  vesk_core* second = new_core();
  EXPECT_EQ(vesk_config_load(second), -3);
  EXPECT_TRUE(logged("Configuration load, file too large (4KiB limit). Found: 4097 bytes.")) << log();
  EXPECT_FALSE(second->host_key_present);
  auto aside = moved_aside(VESK_CONFIG_FILE);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), over);
}

TEST_F(ConfigTest, UnreadableContentIsMovedAside) {
  std::vector<uint8_t> garbage = {0x82, 0x01};  // a truncated array
  write_file(VESK_CONFIG_FILE, garbage);
  EXPECT_EQ(vesk_config_load(core_), 0);
  EXPECT_FALSE(core_->host_key_present);
  auto aside = moved_aside(VESK_CONFIG_FILE);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), garbage);
}

TEST_F(ConfigTest, HostNameLimits) {
  const std::string n48(48, 'n'), n49(49, 'm');
  write_file(VESK_CONFIG_FILE, encode({{CborValue::text("host_name"), CborValue::text(n48)}}));
  EXPECT_EQ(vesk_config_load(core_), 0);
  EXPECT_EQ(std::string(core_->host_name), n48);

  write_file(VESK_CONFIG_FILE, encode({{CborValue::text("host_name"), CborValue::text(n49)}}));
  vesk_core* second = new_core();
  EXPECT_EQ(vesk_config_load(second), 0);
  char fallback[48];
  vesk_default_host_name(fallback);
  EXPECT_STREQ(second->host_name, fallback);
}

TEST_F(ConfigTest, HostNameThatIsNotUtf8StillReadsBack) {
  ASSERT_EQ(vesk_config_load(core_), -2);
  uint8_t id[32];
  vesk_core_get_host_id(core_, id);
  std::strcpy(core_->host_name, "pc\xe2\x82");
  ASSERT_GT(vesk_config_save(core_), 0);
  vesk_core* again = new_core();
  EXPECT_EQ(vesk_config_load(again), 0);
  EXPECT_STREQ(again->host_name, "pc??");
  EXPECT_EQ(std::memcmp(again->host_id, id, 32), 0);
  EXPECT_TRUE(moved_aside(VESK_CONFIG_FILE).empty());
}

TEST_F(ConfigTest, RelayTextsFromTheFile) {
  CborValue::Array relays = {CborValue::text("1.1.1.1:1"), CborValue::integer(5), CborValue::text(std::string(64, 'x')),
                             CborValue::text("3.3.3.3:3"), CborValue::text("4.4.4.4:4"), CborValue::text("5.5.5.5:5"),
                             CborValue::text("6.6.6.6:6")};
  write_file(VESK_CONFIG_FILE, encode({{CborValue::text("relay"), CborValue::array(relays)}}));
  EXPECT_EQ(vesk_config_load(core_), 0);
  ASSERT_EQ(core_->config_relay_count, 4u);
  EXPECT_STREQ(core_->config_relays[0], "1.1.1.1:1");
  EXPECT_STREQ(core_->config_relays[1], "") << "a text of 64 characters leaves its slot empty";
  EXPECT_STREQ(core_->config_relays[2], "3.3.3.3:3");
  EXPECT_STREQ(core_->config_relays[3], "4.4.4.4:4");
}

TEST_F(ConfigTest, SavedRelaysAreDistinctServers) {
  vesk_relay_client a{}, b{}, c{};
  const uint8_t one[4] = {10, 0, 0, 1}, two[4] = {10, 0, 0, 2};
  std::memcpy(a.server_ip, one, 4);
  a.server_port = 40000;
  std::memcpy(b.server_ip, two, 4);
  b.server_port = 40000;
  std::memcpy(c.server_ip, one, 4);
  c.server_port = 40000;
  a.next = &b;
  b.next = &c;
  core_->relay_clients = &a;
  ASSERT_GT(vesk_config_save(core_), 0);
  core_->relay_clients = nullptr;

  const CborValue map = file_map();
  const CborValue* saved = map.map_get("relay");
  ASSERT_TRUE(saved && saved->is_array());
  ASSERT_EQ(saved->as_array()->size(), 2u);
  EXPECT_EQ(*(*saved->as_array())[0].as_text(), "10.0.0.1:40000");
  EXPECT_EQ(*(*saved->as_array())[1].as_text(), "10.0.0.2:40000");

  vesk_core* again = new_core();
  EXPECT_EQ(vesk_config_load(again), 0);
  EXPECT_EQ(again->config_relay_count, 2u);
}

TEST_F(ConfigTest, CoreWithoutOutsideServicesKeepsItsConfiguredRelays) {
  write_file(VESK_CONFIG_FILE, encode({{CborValue::text("relay"), CborValue::array({CborValue::text("9.9.9.9:99")})}}));
  ASSERT_EQ(vesk_config_load(core_), 0);
  core_->no_outside = 1;
  std::strcpy(core_->host_name, "renamed");
  ASSERT_GT(vesk_config_save(core_), 0);
  const CborValue map = file_map();
  const CborValue* saved = map.map_get("relay");
  ASSERT_TRUE(saved && saved->is_array());
  EXPECT_EQ(*(*saved->as_array())[0].as_text(), "9.9.9.9:99");
}

TEST_F(ConfigTest, SaveReplacesTheFileWhole) {
  ASSERT_EQ(vesk_config_load(core_), -2);
  uint8_t id[32];
  vesk_core_get_host_id(core_, id);
  const auto before = read_file(VESK_CONFIG_FILE);
  chmod(VESK_CONFIG_FILE, 0644);

  // The process ends after the new content is written to the temporary file but
  // before it replaces the old one: the old file is intact.
  EXPECT_EXIT(
      {
        vesk::platform::set_replace_file_probe([](const char* step) {
          if (std::strcmp(step, "synced") == 0) std::_Exit(3);
        });
        std::strcpy(core_->host_name, "other-name");
        vesk_config_save(core_);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(read_file(VESK_CONFIG_FILE), before);

  // A save that completes leaves only the new file, private to its owner.
  std::strcpy(core_->host_name, "other-name");
  const int written = vesk_config_save(core_);
  EXPECT_EQ(written, static_cast<int>(read_file(VESK_CONFIG_FILE).size()));
  EXPECT_EQ(*file_map().map_get("host_name")->as_text(), "other-name");
  EXPECT_EQ(*file_map().map_get("hostSeed")->as_bytes(), std::vector<uint8_t>(core_->host_seed, core_->host_seed + 32));
  EXPECT_EQ(mode_of(VESK_CONFIG_FILE), 0600u);
  EXPECT_FALSE(exists("vesk.conf.tmp"));
}

// The DHT node id is this host's own: made once beside the host key, kept across
// restarts, made anew with a new host key, and written where a core that predates it
// passes over it.
TEST_F(ConfigTest, TheDhtNodeIdIsKeptWithTheHostKey) {
  const CborValue version = CborValue::text("v0.2.0-45-g1556");
  struct Case {
    const char* what;
    std::vector<uint8_t> file;  // empty: no file
    bool same_host;              // the host key of the file stays
    bool same_node_id;           // the node id of the file stays
  } cases[] = {
      {"a new core", {}, false, false},
      {"a file from before node ids", encode({{CborValue::text("version"), version}, {CborValue::text("hostSeed"), seed(32)}}),
       true, false},
      {"a file with a node id", encode({{CborValue::text("version"), version}, {CborValue::text("hostSeed"), seed(32)},
                                        {CborValue::text("dhtId"), seed(32, 0x77)}}),
       true, true},
      {"a node id of the wrong length", encode({{CborValue::text("hostSeed"), seed(32)}, {CborValue::text("dhtId"), seed(31, 0x77)}}),
       true, false},
      {"a node id beside a seed of the wrong length",
       encode({{CborValue::text("hostSeed"), seed(31)}, {CborValue::text("dhtId"), seed(32, 0x77)}}), false, false},
  };
  std::vector<std::vector<uint8_t>> node_ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(VESK_CONFIG_FILE);
    if (!c.file.empty()) write_file(VESK_CONFIG_FILE, c.file);
    vesk_core* core = new_core();
    vesk_config_load(core);
    uint8_t node_id[32], host_id[32];
    vesk_dht_node_id(core, node_id);
    vesk_core_get_host_id(core, host_id);
    const std::vector<uint8_t> id(node_id, node_id + 32);
    EXPECT_EQ(core->host_seed[0] == 0x42 && core->host_seed[31] == 0x42, c.same_host);
    EXPECT_EQ(id == std::vector<uint8_t>(32, 0x77), c.same_node_id);
    EXPECT_NE(id, std::vector<uint8_t>(host_id, host_id + 32));
    node_ids.push_back(id);

    // Written right after the host key's seed; a restart reads the same id back.
    ASSERT_GT(vesk_config_save(core), 0);
    CborValue saved = file_map();
    std::vector<std::string> keys;
    for (const auto& [k, v] : *saved.as_map()) keys.push_back(*k.as_text());
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"version", "id", "hostSeed", "dhtId"}));
    EXPECT_EQ(*saved.map_get("dhtId")->as_bytes(), id);
    vesk_core* again = new_core();
    EXPECT_EQ(vesk_config_load(again), 0);
    uint8_t reread[32];
    vesk_dht_node_id(again, reread);
    EXPECT_EQ(std::vector<uint8_t>(reread, reread + 32), id);
  }
  std::sort(node_ids.begin(), node_ids.end());
  EXPECT_EQ(std::unique(node_ids.begin(), node_ids.end()), node_ids.end()) << "every new one is its own";
}

}  // namespace config_test
}  // namespace
