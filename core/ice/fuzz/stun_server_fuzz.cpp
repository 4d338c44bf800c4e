// One datagram to the STUN server of -S, as it reads it: the whole input is the
// datagram, from an IPv4 client; an answer must be a STUN message of the size given.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/ice/vesk_ice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sockaddr_storage from{};
  auto* in = reinterpret_cast<sockaddr_in*>(&from);
  in->sin_family = AF_INET;
  in->sin_port = htons(40000);
  in->sin_addr.s_addr = htonl(0xC6336407);
  uint8_t out[512];
  size_t n = stun_server_answer(data, size, &from, sizeof(sockaddr_in), out, sizeof out);
  if (n > sizeof out || (n > 0 && (n < 20 || (size_t)((out[2] << 8 | out[3]) + 20) != n))) abort();
  return 0;
}
