// Feeds arbitrary datagrams to the DHT: the bencode reader must stay inside the buffer,
// and the engine step that handles the message (answers, table updates, searches and
// stores) must never crash. An input that begins with 'P' is instead put, with a valid
// token, as the value of a known identity's presence record, which the core reads and
// checks before it keeps it. Replies go to a capturing send hook, not the network.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "core/crypto/vesk_crypto.h"
#include "core/dht/dht_engine.h"
#include "core/dht/dht_message.h"
#include "core/dht/vesk_dht.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {

int64_t g_now = 1'700'000'000;
std::string g_last_sent;

int capture_send(int, const void* buf, int len, const sockaddr*, socklen_t) {
  g_last_sent.assign((const char*)buf, (size_t)len);
  return len;
}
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
int quiet(const char*, va_list) { return 0; }

std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

vesk_core g_core{};
std::string g_target;  // the presence target of the identity the core knows

// A core with one contact identity and the DHT started on it; the engine's hooks are
// the test's, except the core's own check of received items.
void start() {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(quiet);
  g_core.host_key_present = 1;  // no vesk.conf is written
  g_core.dht_node_id_present = 1;
  g_core.dht_node_id[0] = 0x01;
  vesk_identity alice{};
  uint8_t seed[32], secret[64];
  memset(seed, 0xA1, 32);
  vesk_ed25519_keypair(alice.signers[0].public_key, secret, seed);
  vesk_sha256(alice.signers[0].public_key, 32, alice.uid);
  alice.signer_count = 1;
  strcpy(alice.name, "alice");
  vesk_identity_store_entry(&g_core, &alice);
  vesk_dht_init(&g_core, 0);
  vesk_dht_hooks h;
  vesk_dht_engine_get_hooks(&h);
  h.sendto = capture_send;
  h.hash = hash3;
  h.random_bytes = fixed_random;
  h.blacklisted = nobody;
  h.now = now;
  vesk_dht_engine_set_hooks(&h);
  uint8_t in[40], target[32];
  memcpy(in, alice.uid, 32);
  memcpy(in + 32, "presence", 8);
  vesk_sha256(in, sizeof in, target);
  g_target.assign((const char*)target, 32);
}

void deliver(const std::string& datagram, uint32_t host) {
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  copy.push_back(0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(host);
  from.sin_port = htons(7000);
  int64_t sleep = 0;
  g_now++;  // keeps the rate limit from hiding the handlers
  vesk_dht_engine_step(copy.data(), datagram.size(), (sockaddr*)&from, sizeof from, &sleep, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_dht_message m;
  int kind = vesk_dht_parse_message(data, size, &m);
  if (kind == VESK_DHT_UNPARSEABLE && !m.refusal) std::abort();
  if (m.tid_len > 15 || m.token_len > 127 || m.nodes_len > 608 || m.nodes6_len > 800 || m.values_len > 2048 ||
      m.values6_len > 2048 || m.blob_len > 1152)
    std::abort();

  if (!vesk_dht_engine_running()) start();
  const uint32_t host = 0x0A000001 + (uint32_t)(size & 0xFF);
  if (size < 2 || data[0] != 'P' || size > 1153) {
    deliver(std::string((const char*)data, size), host);
    return 0;
  }
  const std::string id(32, '\x42');
  deliver("d1:ad2:id32:" + id + "6:target32:" + g_target + "e1:q11:get_mutable1:t2:aa1:y1:qe", host);
  vesk_dht_message reply;
  if (vesk_dht_parse_message((const uint8_t*)g_last_sent.data(), g_last_sent.size(), &reply) != VESK_DHT_REPLY) return 0;
  const std::string token((const char*)reply.token, (size_t)reply.token_len);
  const std::string blob((const char*)data + 1, size - 1);
  const uint64_t seq = (uint64_t)g_now;
  deliver("d1:ad4:blob" + bstr(blob) + "2:id32:" + id + "3:seqi" + std::to_string(seq) + "e6:target32:" + g_target +
              "5:token" + bstr(token) + "e1:q11:put_mutable1:t2:bb1:y1:qe",
          host);
  return 0;
}
