// The node wire protocol against a running vesk-core on loopback: handshakes per second
// (hello, 3072-bit Diffie-Hellman on both ends, signatures, handshake maps), and MB/s of
// encrypted running frames into the core against raw loopback TCP carrying the same
// bytes in the same run. Two library floors measured in the same run show how much of
// each figure is the cryptography itself: the Diffie-Hellman exchange of both ends, and
// AES-128-GCM over the same frames in one thread.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_wire.h"
#include "core/platform/vesk_platform.h"
#include "bench/raw_tcp.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A running frame's plaintext the core reads and drops: {"pong": true, "pad": bytes}.
Bytes padded_pong(size_t pad) {
  Bytes buf(pad + 64);
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf.data(), buf.size());
  vesk_cbor_put_bool(&w, "pong", true);
  Bytes zeros(pad, 0x5A);
  vesk_cbor_put_bytes(&w, "pad", zeros.data(), zeros.size());
  buf.resize(vesk_cbor_writer_finish(&w));
  return buf;
}

using vesk::bench::raw_tcp_mb_per_s;

// User and system CPU seconds the process has used so far.
double cpu_seconds(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char line[1024] = {};
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  const char* p = strrchr(line, ')');  // the command name may hold spaces
  unsigned long long utime = 0, stime = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Both ends' Diffie-Hellman work for one handshake, as the core and the peer do it (a key
// pair with a full-range private value on each side, the constant-time secret on each
// side): the seconds per exchange, four 3072-bit exponentiations.
double dh_exchange_seconds(int rounds) {
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; i++) {
    vesk_dh* a = vesk_dh_setup();
    vesk_dh* b = vesk_dh_setup();
    uint8_t pa[VESK_DH_PUBLIC_SIZE], pb[VESK_DH_PUBLIC_SIZE], sa[VESK_DH_PUBLIC_SIZE], sb[VESK_DH_PUBLIC_SIZE];
    bool ok = a && b && vesk_dh_make_public(a, pa) == 0 && vesk_dh_read_public(b, pa, sizeof pa) == 0 &&
              vesk_dh_make_public(b, pb) == 0 && vesk_dh_read_public(a, pb, sizeof pb) == 0 &&
              vesk_dh_calc_secret(a, sa) == 0 && vesk_dh_calc_secret(b, sb) == 0;
    vesk_dh_free(a);
    vesk_dh_free(b);
    if (!ok || memcmp(sa, sb, sizeof sa) != 0) {
      fprintf(stderr, "Diffie-Hellman floor: the two ends disagree\n");
      return -1;
    }
  }
  return seconds_since(t0) / rounds;
}

// AES-128-GCM decryption of frames of this size in one thread, without any I/O, on one
// cipher context keyed once, as a connection holds it.
double gcm_mb_per_s(size_t frame, size_t total) {
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  uint8_t key[16] = {1}, iv[12] = {2}, tag[16] = {};
  Bytes in(frame, 0x5A), out(frame);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex2(gcm, EVP_aes_128_gcm(), key, iv, nullptr);
  EVP_EncryptUpdate(gcm, in.data(), &n, in.data(), (int)frame);
  EVP_EncryptFinal_ex(gcm, tag, &tail);
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  EVP_DecryptInit_ex2(gcm, EVP_aes_128_gcm(), key, nullptr, nullptr);
  bool ok = true;
  auto t0 = Clock::now();
  for (size_t done = 0; done < total; done += frame) {
    EVP_DecryptInit_ex2(gcm, nullptr, nullptr, iv, nullptr);
    EVP_DecryptUpdate(gcm, out.data(), &n, in.data(), (int)frame);
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    ok = EVP_DecryptFinal_ex(gcm, out.data() + n, &tail) == 1 && ok;
  }
  double secs = seconds_since(t0);
  EVP_CIPHER_CTX_free(gcm);
  if (!ok) fprintf(stderr, "AES-128-GCM floor: a tag did not match\n");
  return (double)total / secs / 1e6;
}

}  // namespace

int main() {
  TestIdentity alice("alice", 0xA1), carol("carol", 0xC3);
  std::string dir = make_temp_dir();
  write_identity_db(dir, {{&alice, true, {&carol}, {}}, {&carol, false, {}, {}}});
  CoreProcess core;
  core.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, dir,
             {"VESK_STUN_HOST=stun.test.invalid"});
  if (!core.wait_for_output("Node port ")) {
    fprintf(stderr, "vesk-core did not start\n");
    return 1;
  }
  uint16_t port = (uint16_t)std::stoi(core.out.substr(core.out.find("Node port ") + 10));

  // Handshakes, one after another, each on a fresh connection that is then dropped.
  int handshakes = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < 3.0) {
    WirePeer peer;
    std::string why;
    if (!peer.connect_to(port) || !peer.client_handshake(carol, alice, &why)) {
      core.wait_for_output("\x01", 200);
      fprintf(stderr, "handshake failed: %s\n%s\n", why.c_str(), core.out.c_str());
      return 1;
    }
    handshakes++;
  }
  double handshakes_per_s = handshakes / seconds_since(t0);

  // Running frames into the core, then a ping whose pong says the core read them all.
  const size_t frames = 2048, pad = 64 * 1024;
  Bytes plain = padded_pong(pad);
  WirePeer peer;
  if (!peer.connect_to(port) || !peer.client_handshake(carol, alice)) return 1;
  size_t wire_bytes = frames * (plain.size() + 16 + 5);
  double core_cpu0 = cpu_seconds(core.pid);
  t0 = Clock::now();
  for (size_t i = 0; i < frames; i++)
    if (!peer.send_encrypted(plain)) return 1;
  // The core's own requests (it asks every new peer for its services) may come first.
  Bytes reply;
  if (!peer.send_encrypted(cbor_map_bool("ping", true))) return 1;
  do {
    if (!peer.read_encrypted(reply, 60000)) return 1;
  } while (!cbor_has_bool(reply, "pong", true));
  double frames_seconds = seconds_since(t0);
  double wire_mb_per_s = (double)wire_bytes / frames_seconds / 1e6;
  double core_cpu = cpu_seconds(core.pid) - core_cpu0;
  double raw_mb_per_s = raw_tcp_mb_per_s(wire_bytes, plain.size() + 21);

  core.kill_now();
  std::filesystem::remove_all(dir);
  double dh_seconds = dh_exchange_seconds(5);
  if (dh_seconds <= 0) return 1;
  double gcm_mb = gcm_mb_per_s(plain.size() + 16, wire_bytes / 4);
  printf("handshakes: %d in 3 s, %.0f per second (target: at least 40)\n", handshakes, handshakes_per_s);
  printf("3072-bit Diffie-Hellman of both ends alone: %.1f ms, at most %.0f handshakes per second\n",
         dh_seconds * 1e3, 1.0 / dh_seconds);
  printf("raw loopback TCP, same bytes: %.0f MB/s\n", raw_mb_per_s);
  printf("AES-128-GCM alone, one thread, same frames: %.0f MB/s (%.3fx raw loopback TCP)\n", gcm_mb,
         gcm_mb / raw_mb_per_s);
  printf("encrypted frames into vesk-core: %.0f MB/s (%zu frames of %zu bytes)\n", wire_mb_per_s, frames, plain.size());
  if (core_cpu > 0)
    printf("vesk-core busy %.0f%% of that time: %.0f MB per CPU-second\n", 100 * core_cpu / frames_seconds,
           (double)wire_bytes / core_cpu / 1e6);
  printf("handshakes vs Diffie-Hellman alone: %.2fx\n", handshakes_per_s * dh_seconds);
  printf("wire frames vs AES-128-GCM alone: %.2fx\n", wire_mb_per_s / gcm_mb);
  printf("wire frames vs raw loopback TCP: %.3fx (target: at least 0.25x)\n", wire_mb_per_s / raw_mb_per_s);
  return 0;
}
