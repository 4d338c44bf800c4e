// Address texts and the default host name.
#include "core/config/tests/scratch_core.h"
#include "core/config/vesk_config.h"

#include "platform/platform.h"

#include <cstring>

namespace {
namespace address_test {

struct IpPortCase {
  const char* text;
  int result;
  uint8_t ip[4];
  uint16_t port;  // the port location starts at 7
  const char* line;
};

class AddressTest : public ScratchCore {};

TEST_F(AddressTest, ParseIpPort) {
  const IpPortCase cases[] = {
      {"vesk://10.0.0.5:37009", 0, {10, 0, 0, 5}, 37009, nullptr},
      {"relay://1.2.3.4:40000", 0, {1, 2, 3, 4}, 40000, nullptr},
      {"192.168.1.20:80", 0, {192, 168, 1, 20}, 80, nullptr},
      {"1.2.3.4:65535", 0, {1, 2, 3, 4}, 65535, nullptr},
      {"1.2.3.4:1", 0, {1, 2, 3, 4}, 1, nullptr},
      {"1.2.3.4:0", 1, {0, 0, 0, 0}, 7, "Parse error, port is not a number from 1 to 65535"},
      {"1.2.3.4:65536", 1, {0, 0, 0, 0}, 7, "Parse error, port is not a number from 1 to 65535"},
      {"1.2.3.4:99999", 1, {0, 0, 0, 0}, 7, "Parse error, port is not a number from 1 to 65535"},
      {"1.2.3.4:-1", 1, {0, 0, 0, 0}, 7, "Parse error, port is not a number from 1 to 65535"},
      {"1.2.3.4:", 1, {0, 0, 0, 0}, 7, "Parse error, port is not a number from 1 to 65535"},
      {"1.2.3.4:port", 1, {0, 0, 0, 0}, 7, "Parse error, port is not a number from 1 to 65535"},
      {"300.2.3.4:9", 0, {44, 2, 3, 4}, 9, nullptr},
      {"1.2.3.4", 1, {0, 0, 0, 0}, 7, "IP addr parse error"},
      {"1.2.3:80", 1, {0, 0, 0, 0}, 7, "Parse error, IP part seems too short"},
      {"1111.2222.3333.4:80", 1, {0, 0, 0, 0}, 7, "Parse error, IP part seems too long"},
      {"1.2.3.4.5:80", 1, {0, 0, 0, 0}, 7, "Parse error, IP part is not four dot-separated numbers"},
      {"abc.def.g:80", 1, {0, 0, 0, 0}, 7, "Parse error, IP part is not four dot-separated numbers"},
      {"vesk:/", 1, {0, 0, 0, 0}, 7, "IP addr parse error"},
      {"", 1, {0, 0, 0, 0}, 7, "IP addr parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    scratch_log().clear();
    uint8_t ip[4] = {0, 0, 0, 0};
    uint16_t port = 7;
    EXPECT_EQ(vesk_parse_ip_port(c.text, static_cast<int>(std::strlen(c.text)), ip, &port), c.result);
    EXPECT_EQ(std::memcmp(ip, c.ip, 4), 0);
    EXPECT_EQ(port, c.port);
    if (c.line) EXPECT_TRUE(logged(c.line)) << log();
    else EXPECT_EQ(log(), "");
  }
}

TEST_F(AddressTest, ParseIpNeedsAnOutput) {
  EXPECT_EQ(vesk_parse_ip("1.2.3.4:5", 9, nullptr), 1);
}

TEST_F(AddressTest, ParsePort) {
  struct {
    const char* text;
    int result;
    uint16_t port;
  } cases[] = {{"1.2.3.4:80", 0, 80}, {"x:65535", 0, 65535}, {"80", 1, 7},   {"a:0", 1, 7},
               {"a:65536", 1, 7},      {"a:99999", 1, 7},      {"a:-80", 1, 7}};
  for (const auto& c : cases) {
    uint16_t port = 7;
    EXPECT_EQ(vesk_parse_port(c.text, 0, &port), c.result) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  EXPECT_EQ(vesk_parse_port("a:80", 4, nullptr), 1);
}

TEST_F(AddressTest, RelayUrl) {
  EXPECT_TRUE(vesk_is_relay_url("relay://1.2.3.4:5", 17));
  EXPECT_FALSE(vesk_is_relay_url("relay://", 7));
  EXPECT_FALSE(vesk_is_relay_url("vesk://1.2.3.4:5", 16));
}

TEST_F(AddressTest, HostNameNormalisation) {
  const std::string a47(47, 'a');
  struct {
    std::string computer, expected;
  } cases[] = {
      {"DESKTOP-AB12CD.corp", "desktop-ab12cd"},
      {"My  PC!", "my-pc"},
      {"--x", "x"},
      {"LOCALHOST", ""},
      {"localhost.localdomain", ""},
      {"", ""},
      {"---", ""},
      {".hidden", ""},
      {std::string(60, 'A'), a47},
      {std::string(46, 'a') + "!bcd", std::string(46, 'a')},
      {"caf\xc3\xa9-bar", "caf-bar"},
  };
  for (const auto& c : cases) {
    char out[48];
    std::memset(out, 'z', sizeof out);
    vesk_normalize_host_name(c.computer.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected) << "computer name " << c.computer;
  }
  char out[48], expected[48];
  vesk_default_host_name(out);
  vesk_normalize_host_name(vesk::platform::host_name().c_str(), expected);
  EXPECT_STREQ(out, expected);
}

}  // namespace address_test
}  // namespace
