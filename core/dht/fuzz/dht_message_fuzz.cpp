// Feeds arbitrary datagrams to the DHT: the bencode reader must stay inside the buffer,
// and the engine step that handles the message (answers, table updates, searches and
// stores) must never crash. Replies go to a capturing send hook, not the network.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <vector>

#include "core/crypto/vesk_crypto.h"
#include "core/dht/dht_engine.h"
#include "core/dht/dht_message.h"

namespace {

int64_t g_now = 1'700'000'000;

int drop_send(int, const void*, int len, const sockaddr*, socklen_t) { return len; }
void hash3(void* out, int hash_len, const void* v1, int len1, const void* v2, int len2, const void* v3, int len3) {
  uint8_t buf[64] = {};
  size_t n = 0;
  for (auto [p, l] : {std::pair{v1, len1}, std::pair{v2, len2}, std::pair{v3, len3}})
    if (p && l > 0 && n + (size_t)l <= sizeof buf) memcpy(buf + n, p, (size_t)l), n += (size_t)l;
  uint8_t digest[32];
  vesk_sha256(buf, n, digest);
  memcpy(out, digest, (size_t)(hash_len < 32 ? hash_len : 32));
}
int fixed_random(void* buf, size_t size) {
  memset(buf, 0x5A, size);
  return 0;
}
int nobody(const sockaddr*, socklen_t) { return 0; }
int64_t now() { return g_now; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_dht_message m;
  int kind = vesk_dht_parse_message(data, size, &m);
  if (kind == VESK_DHT_UNPARSEABLE && !m.refusal) std::abort();
  if (m.tid_len > 15 || m.token_len > 127 || m.nodes_len > 608 || m.nodes6_len > 800 || m.values_len > 2048 ||
      m.values6_len > 2048 || m.blob_len > 1152)
    std::abort();

  if (!vesk_dht_engine_running()) {
    vesk_dht_hooks h{drop_send, hash3, fixed_random, nobody, now};
    vesk_dht_engine_set_hooks(&h);
    uint8_t id[32] = {0x01};
    vesk_dht_engine_init(3, -1, id, nullptr);
  }
  std::vector<uint8_t> copy(data, data + size);
  copy.push_back(0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000001 + (size & 0xFF));
  from.sin_port = htons(7000);
  int64_t sleep = 0;
  g_now++;  // keeps the rate limit from hiding the handlers
  vesk_dht_engine_step(copy.data(), size, (sockaddr*)&from, sizeof from, &sleep, nullptr, nullptr);
  return 0;
}
