// The STUN server of -S: a Binding responder on one UDP port, served by a thread of its
// own, that tells each client the address its request came from. It answers RFC 5389
// requests (magic cookie) with XOR-MAPPED-ADDRESS and MAPPED-ADDRESS, and older
// RFC 3489 requests with MAPPED-ADDRESS. Everything else is dropped; it keeps no
// credentials, so it never relays. The ICE agents are in ice_agent.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

extern "C" {
#include <stun/stunagent.h>
#include <stun/stunmessage.h>
}

#include "core/config/log_line.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
// The largest request answered: what fits an unfragmented datagram on any path.
constexpr size_t kMaxRequest = 1280;
constexpr size_t kMaxAnswer = 256;

struct stun_server {
  int socket = -1;
  uint16_t port = 0;
  std::atomic<bool> running{false};
};

stun_server* g_stun_server = nullptr;

// Attributes a Binding request may carry that need no action here. Any other
// attribute below 0x8000 (comprehension-required) is answered with 420.
const uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_SOFTWARE, STUN_ATTRIBUTE_FINGERPRINT, 0};

bool has_cookie(const uint8_t* request) {
  uint32_t cookie;
  memcpy(&cookie, request + 4, 4);
  return ntohl(cookie) == kMagicCookie;
}

uint32_t crc32(const uint8_t* bytes, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; i++) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A FINGERPRINT, when present, must be the last attribute and match: a datagram
// whose fingerprint is wrong is not STUN at all (it shares the port with nothing).
bool fingerprint_ok(StunMessage* msg, const uint8_t* request, size_t length) {
  uint32_t value = 0;
  if (stun_message_find32(msg, STUN_ATTRIBUTE_FINGERPRINT, &value) != STUN_MESSAGE_RETURN_SUCCESS) return true;
  if (length < 28 || ((request[length - 8] << 8) | request[length - 7]) != STUN_ATTRIBUTE_FINGERPRINT) return false;
  return value == (crc32(request, length - 8) ^ 0x5354554Eu);
}

void serve(stun_server* server) {
  uint8_t request[kMaxRequest + 1];
  uint8_t answer[kMaxAnswer];
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(server->socket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      vesk_perror("stun_server: recvfrom");
      server->running = false;
      return;
    }
    size_t size = stun_server_answer(request, (size_t)n, &from, from_len, answer, sizeof answer);
    if (size > 0)
      sendto(server->socket, answer, size, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace

size_t stun_server_answer(const uint8_t* request, size_t length, const sockaddr_storage* from, socklen_t from_len,
                          uint8_t* out, size_t capacity) {
  if (!request || length < 20 || length > kMaxRequest || !from || !out) return 0;
  // The header's length must cover exactly the attributes that follow, in whole words.
  if (stun_message_validate_buffer_length(request, length, true) != (int)length) return 0;
  bool rfc5389 = has_cookie(request);
  StunAgent agent;
  stun_agent_init(&agent, kKnownAttributes, rfc5389 ? STUN_COMPATIBILITY_RFC5389 : STUN_COMPATIBILITY_RFC3489,
                  STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  StunMessage msg;
  StunValidationStatus status = stun_agent_validate(&agent, &msg, request, length, nullptr, nullptr);
  if (status != STUN_VALIDATION_SUCCESS && status != STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE) return 0;
  if (stun_message_get_class(&msg) != STUN_REQUEST || stun_message_get_method(&msg) != STUN_BINDING) return 0;
  if (!fingerprint_ok(&msg, request, length)) return 0;

  StunMessage answer;
  if (status == STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE)
    return stun_agent_build_unknown_attributes_error(&agent, &answer, out, capacity, &msg);
  if (!stun_agent_init_response(&agent, &answer, out, capacity, &msg)) return 0;
  const sockaddr* addr = reinterpret_cast<const sockaddr*>(from);
  if (rfc5389 && stun_message_append_xor_addr(&answer, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, from, from_len) !=
                     STUN_MESSAGE_RETURN_SUCCESS)
    return 0;
  if (stun_message_append_addr(&answer, STUN_ATTRIBUTE_MAPPED_ADDRESS, addr, from_len) != STUN_MESSAGE_RETURN_SUCCESS)
    return 0;
  return stun_agent_finish_message(&agent, &answer, nullptr, 0);
}

int stun_server_start(vesk_core*, uint16_t port) {
  if (g_stun_server && g_stun_server->running) return 0;
  if (!g_stun_server) {
    g_stun_server = new (std::nothrow) stun_server;
    if (!g_stun_server) {
      vesk_log_line("stun_server: Failed to allocate context");
      return -1;
    }
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s >= 0) close(s);
    vesk_log_line("stun_server: Failed to create server");
    return -1;
  }
  g_stun_server->socket = s;
  g_stun_server->port = ntohs(addr.sin_port);
  g_stun_server->running = true;
  try {
    std::thread(serve, g_stun_server).detach();
  } catch (const std::system_error&) {
    close(s);
    g_stun_server->running = false;
    vesk_log_line("stun_server: Failed to create server");
    return -1;
  }
  return 0;
}

uint16_t stun_server_port(vesk_core*) {
  return g_stun_server && g_stun_server->running ? g_stun_server->port : 0;
}
