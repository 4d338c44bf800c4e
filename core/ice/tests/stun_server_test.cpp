// The STUN server of -S as a client sees it: a Binding request in either form gets the
// client's own address back, with the request's transaction id; anything that is not a
// well-formed Binding request gets no answer; and the server of a real vesk-core keeps
// answering after such datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/ice/vesk_ice.h"
#include "core/rpc/tests/c2c_peer.h"

namespace {
namespace stun_server_test {

using Bytes = std::vector<uint8_t>;

// STUN's magic cookie. It fills bytes 4-7 of a message and is also the mask for
// XOR-MAPPED-ADDRESS: the whole value for the IPv4 address, its upper half 0x2112 for the port.
constexpr uint32_t kCookie = 0x2112A442;

// Appends in network byte order, high byte first; put32 relies on this by writing its upper half
// first.
void put16(Bytes& b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
void put32(Bytes& b, uint32_t v) {
  put16(b, (uint16_t)(v >> 16));
  put16(b, (uint16_t)v);
}
// Reads two bytes in network order without a bounds check, so the caller must know that at + 1
// lies inside b.
uint16_t get16(const Bytes& b, size_t at) { return (uint16_t)(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes& b, size_t at) { return (uint32_t)get16(b, at) << 16 | get16(b, at + 2); }

// A message of the given type; attributes are (type, value) and padded to whole words.
// With cookie, bytes 4-7 are the magic cookie and 8-19 the transaction id; without
// (the RFC 3489 form) all 16 bytes are the transaction id.
Bytes message(uint16_t type, bool cookie, std::vector<std::pair<uint16_t, Bytes>> attrs = {}) {
  Bytes body;
  for (auto& [t, v] : attrs) {
    put16(body, t);
    // The attribute's length field excludes the padding: a value of one byte is written as length
    // 1 followed by three zero bytes.
    put16(body, (uint16_t)v.size());
    body.insert(body.end(), v.begin(), v.end());
    while (body.size() % 4) body.push_back(0);
  }
  Bytes m;
  put16(m, type);
  // The header's length does count the padding, but not the 20 header bytes themselves.
  put16(m, (uint16_t)body.size());
  put32(m, cookie ? kCookie : 0x01020304);
  for (int i = 0; i < 12; i++) m.push_back((uint8_t)(0xA0 + i));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

struct Answer {
  uint16_t type = 0;
  Bytes id;  // bytes 4-19
  std::optional<std::pair<std::string, uint16_t>> mapped, xor_mapped;
  std::optional<uint16_t> error_code;
};

// Takes an 8-byte IPv4 address value: port in bytes 2-3, address in bytes 4-7. For example, port
// 40123 is 0x9CBB and travels as 0xBDA9 when xored with 0x2112.
std::pair<std::string, uint16_t> address_of(const Bytes& v, bool xored) {
  uint16_t port = get16(v, 2);
  uint32_t ip = get32(v, 4);
  if (xored) {
    port ^= (uint16_t)(kCookie >> 16);
    ip ^= kCookie;
  }
  // get32 gave a host-order number, while inet_ntop reads the address in network order.
  in_addr a{htonl(ip)};
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return {text, port};
}

// Gives nullopt unless the header's length matches the datagram exactly and each attribute's value
// fits. The size test comes first, because get16 must not read from a shorter buffer.
std::optional<Answer> parse(const Bytes& m) {
  if (m.size() < 20 || get16(m, 2) + 20u != m.size()) return std::nullopt;
  Answer a;
  a.type = get16(m, 0);
  a.id.assign(m.begin() + 4, m.begin() + 20);
  for (size_t at = 20; at + 4 <= m.size();) {
    uint16_t t = get16(m, at), len = get16(m, at + 2);
    if (at + 4 + len > m.size()) return std::nullopt;
    Bytes v(m.begin() + (long)at + 4, m.begin() + (long)(at + 4 + len));
    // The length is tested before v[1], the address family, is read; 1 means IPv4. Values of
    // another size or family are skipped, which leaves the field empty.
    if (t == 0x0001 && len == 8 && v[1] == 1) a.mapped = address_of(v, false);
    if (t == 0x0020 && len == 8 && v[1] == 1) a.xor_mapped = address_of(v, true);
    // The error code is split into hundreds and remainder: bytes 4 and 20 give 420.
    if (t == 0x0009 && len >= 4) a.error_code = (uint16_t)(v[2] * 100 + v[3]);
    // Steps over the 4-byte attribute header and the value rounded up to whole words, so a length
    // of 5 moves on by 12.
    at += 4 + ((len + 3u) & ~3u);
  }
  return a;
}

sockaddr_storage from_address(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, ip, &in->sin_addr);
  return s;
}

// Calls the server's answer function directly, without a socket, as if the request had come from
// ip and port. A result of 0 bytes means no answer; an answer that parse rejects also gives
// nullopt, but fails the test as well.
std::optional<Answer> answer_to(const Bytes& request, const char* ip = "198.51.100.7", uint16_t port = 40123) {
  sockaddr_storage from = from_address(ip, port);
  uint8_t out[512];
  size_t n = stun_server_answer(request.data(), request.size(), &from, sizeof(sockaddr_in), out, sizeof out);
  if (n == 0) return std::nullopt;
  auto a = parse(Bytes(out, out + n));
  EXPECT_TRUE(a) << "the answer is not a well-formed STUN message";
  return a;
}

TEST(StunServer, BindingRequestOfEitherFormGetsTheClientsAddressBack) {
  struct Case {
    const char* name;
    bool cookie;
    bool xor_expected;
  } cases[] = {{"RFC 5389 (magic cookie)", true, true}, {"RFC 3489 (no cookie)", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes request = message(0x0001, c.cookie);
    auto a = answer_to(request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, 0x0101) << "Binding success response";
    EXPECT_EQ(a->id, Bytes(request.begin() + 4, request.begin() + 20)) << "the request's transaction id";
    ASSERT_TRUE(a->mapped);
    EXPECT_EQ(*a->mapped, std::make_pair(std::string("198.51.100.7"), uint16_t{40123}));
    EXPECT_EQ(a->xor_mapped.has_value(), c.xor_expected);
    if (a->xor_mapped) {
      EXPECT_EQ(*a->xor_mapped, *a->mapped);
    }
  }
}

TEST(StunServer, RequestWithOptionalAttributesIsAnswered) {
  Bytes software = {'t', 'e', 's', 't'};
  // Both types are 0x8000 or higher, the range STUN marks as optional to understand, so not
  // knowing them is no reason to refuse the request.
  auto a = answer_to(message(0x0001, true, {{0x8022, software}, {0xC057, Bytes(4, 1)}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 0x0101);
}

// The reflected CRC-32 worked out bit by bit, starting from all ones and inverted at the end, as
// FINGERPRINT uses it.
uint32_t crc32_of(const Bytes& b) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : b) {
    crc ^= byte;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return ~crc;
}

// A request with the FINGERPRINT its sender computed over it.
Bytes with_fingerprint(Bytes m) {
  // The length must include the 8 bytes of FINGERPRINT before the checksum is taken, since the
  // checksum covers the header. Only the low byte is raised, so the attributes already in m must
  // stay below 248 bytes.
  m[3] = (uint8_t)(m[3] + 8);
  // The checksum covers everything before the attribute and is then xored with the constant the
  // STUN standard sets for FINGERPRINT.
  uint32_t f = crc32_of(m) ^ 0x5354554Eu;
  put16(m, 0x8028);
  put16(m, 4);
  put32(m, f);
  return m;
}

TEST(StunServer, RequestWithItsFingerprintIsAnswered) {
  auto a = answer_to(with_fingerprint(message(0x0001, true)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 0x0101);
}

// 0x0033 lies below 0x8000, where a receiver must understand the attribute or refuse the request.
TEST(StunServer, UnknownComprehensionRequiredAttributeIsAnswered420) {
  auto a = answer_to(message(0x0001, true, {{0x0033, Bytes(4, 0)}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 0x0111) << "Binding error response";
  EXPECT_EQ(a->error_code, 420);
}

TEST(StunServer, MalformedOrForeignDatagramsGetNoAnswer) {
  Bytes good = message(0x0001, true);
  Bytes short_header(good.begin(), good.begin() + 19);
  Bytes length_too_long = good;
  length_too_long[3] = 8;  // says 8 bytes of attributes, none follow
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0, 0, 0, 0});  // 4 bytes the header does not count
  Bytes unaligned = message(0x0001, true, {{0x8022, {'x'}}});
  // Cuts the three padding bytes, leaving 25 bytes; with the length set to 5 the header agrees
  // with the datagram again, so only the whole-word rule is broken.
  unaligned.resize(unaligned.size() - 3);
  unaligned[3] = 5;
  Bytes overrun = message(0x0001, true, {{0x8022, Bytes(4, 'x')}});
  // Byte 23 is the low byte of the first attribute's length. The header's own length stays right,
  // so only the check on the attribute can catch this.
  overrun[23] = 40;  // the attribute claims more than the message holds
  Bytes bad_fingerprint = with_fingerprint(message(0x0001, true));
  bad_fingerprint.back() ^= 1;
  Bytes top_bits = good;
  top_bits[0] |= 0xC0;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"19 bytes", short_header},
      {"length beyond the datagram", length_too_long},
      {"bytes beyond the length", trailing},
      {"length not in whole words", unaligned},
      {"attribute beyond the message", overrun},
      {"wrong FINGERPRINT", bad_fingerprint},
      {"first two bits set", top_bits},
      {"a success response", message(0x0101, true)},
      {"an error response", message(0x0111, true)},
      {"a Binding indication", message(0x0011, true)},
      {"an Allocate request", message(0x0003, true)},
      {"plain text", Bytes(40, 'a')},
      {"1500 zero bytes", Bytes(1500, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(answer_to(c.bytes));
  }
}

// ---- the server of a real core --------------------------------------------------------------

struct UdpClient {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~UdpClient() { close(fd); }
  // The port in host order. The kernel assigns one at the first send or at bind, so call this only
  // after either.
  uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void send_to(uint16_t port, const Bytes& b) const {
    sockaddr_storage to = from_address("127.0.0.1", port);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)),
              (ssize_t)b.size());
  }
  // Returns nullopt on timeout or error; an empty datagram comes back as an empty Bytes instead.
  std::optional<Bytes> receive(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
};

uint16_t stun_port_of(c2c::Core& core) {
  EXPECT_TRUE(core.process.wait_for_output("STUN server listening on port ")) << core.process.out;
  size_t at = core.process.out.find("STUN server listening on port ");
  // The searched text is 30 characters long, so the number starts right behind it. 0 tells the
  // caller that the line never came.
  return at == std::string::npos ? 0 : (uint16_t)std::stoi(core.process.out.substr(at + 30));
}

TEST(StunServerOfCore, AnswersBothFormsAndKeepsAnsweringAfterMalformedDatagrams) {
  c2c::Core core;
  // Port 0 lets the system choose a free port, which is why the test reads the real one from the
  // core's output.
  ASSERT_NO_FATAL_FAILURE(core.start({"-S", "0"}));
  uint16_t port = stun_port_of(core);
  ASSERT_NE(port, 0);
  UdpClient client;
  // These go out from the same socket as the requests below, so an answer to one of them would be
  // received first and fail the checks.
  client.send_to(port, {0x00});
  client.send_to(port, message(0x0101, true));
  client.send_to(port, Bytes(600, 0xFF));
  for (bool cookie : {true, false}) {
    SCOPED_TRACE(cookie ? "RFC 5389" : "RFC 3489");
    Bytes request = message(0x0001, cookie);
    client.send_to(port, request);
    // The first datagram that comes back must be this answer: the malformed ones got none.
    auto reply = client.receive(5000);
    ASSERT_TRUE(reply) << core.process.out << core.process.err;
    auto a = parse(*reply);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, 0x0101);
    // The two requests differ in bytes 4-7, so an answer to the first cannot pass for one to the
    // second.
    EXPECT_EQ(a->id, Bytes(request.begin() + 4, request.begin() + 20));
    ASSERT_TRUE(a->mapped);
    EXPECT_EQ(*a->mapped, std::make_pair(std::string("127.0.0.1"), client.local_port()));
    if (cookie) {
      EXPECT_EQ(a->xor_mapped, a->mapped);
    }
  }
}

TEST(StunServerOfCore, PortInUseIsReported) {
  UdpClient holder;
  // The wildcard address with port 0 takes a free port on all IPv4 interfaces. The holder is
  // declared before the core, so it keeps the port until the core is gone.
  sockaddr_storage any = from_address("0.0.0.0", 0);
  ASSERT_EQ(bind(holder.fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  uint16_t taken = holder.local_port();
  c2c::Core core;
  ASSERT_NO_FATAL_FAILURE(core.start({"-S", std::to_string(taken)}));
  EXPECT_TRUE(core.process.wait_for_output("Failed to initialize STUN server on port " + std::to_string(taken)))
      << core.process.out;
  EXPECT_TRUE(core.process.out.find("stun_server: Failed to create server") != std::string::npos) << core.process.out;
}

}  // namespace stun_server_test
}  // namespace
