// What a local app can send before it is registered, as the core reads it: the hello and
// then the auth message of one app slot, each as one frame through the slot's parser
// into app authentication. Input layout:
//   byte 0      setup: bit 0 the core approves every app (-Q); bits 1-2 what the apps
//               database holds (0 nothing, 1 another admin app, 2 this app, 3 this app
//               denied)
//   bytes 1-2   length of the hello body (big-endian), then the hello body
//   the rest    the auth body
// So that inputs get past the signature check, 32 bytes of 0xA5 in the hello stand for
// the app's public key, and 64 bytes of 0x5A in the auth for its valid signature over
// this handshake's transcript; both are replaced before the body is fed.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/connection/vesk_context.h"
#include "core/crypto/vesk_crypto.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/app_server.h"

namespace {

constexpr uint8_t kKeyMark = 0xA5;
constexpr uint8_t kSigMark = 0x5A;

int quiet(const char*, va_list) { return 0; }

// A counter as the random source keeps every run of an input the same.
uint64_t g_random_counter;
int counting_random(void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; i++) out[i] = static_cast<uint8_t>(++g_random_counter * 0x9E3779B1u >> 24);
  return 0;
}

// The apps database is written to anonymous memory files, never to the disk.
int memory_open(const char*, int, int, int) { return memfd_create("apps-db", MFD_CLOEXEC); }
int pretend_ok(const char*, const char*) { return 0; }
int pretend_removed(const char*) { return 0; }

struct Harness {
  vesk_core* core;
  uint8_t app_public_key[32];
  uint8_t app_private_key[64];
  uint8_t app_id[32];
  uint8_t other_id[32];
};

Harness* make_harness() {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(quiet);
  vesk_platform_set_random(counting_random);
  vesk_fs_set_open(memory_open);
  vesk_fs_set_rename(pretend_ok);
  vesk_fs_set_remove(pretend_removed);
  app_slots_init();
  auto* h = new Harness{};
  h->core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
  h->core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
  h->core->next_connection_id = 1;
  vesk_service_table_init(h->core);
  uint8_t seed[32];
  memset(seed, 0x11, sizeof seed);
  vesk_host_keypair_from_seed(h->core, seed);
  memset(seed, 0x22, sizeof seed);
  vesk_ed25519_keypair(h->app_public_key, h->app_private_key, seed);
  vesk_sha256(h->app_public_key, 32, h->app_id);
  memset(h->other_id, 0x33, sizeof h->other_id);
  return h;
}

void replace_all(std::vector<uint8_t>& body, uint8_t mark, size_t width, const uint8_t* with) {
  if (body.size() < width) return;
  for (size_t i = 0; i + width <= body.size(); i++) {
    bool match = true;
    for (size_t j = 0; j < width && match; j++) match = body[i + j] == mark;
    if (match) memcpy(body.data() + i, with, width), i += width - 1;
  }
}

// The app's signature over the transcript the core builds for this slot.
void sign_transcript(Harness* h, const app_auth_slot* s, uint8_t sig[64]) {
  static const char label[] = "vesk-app-auth-v1";
  std::vector<uint8_t> t(label, label + sizeof label - 1);
  t.insert(t.end(), s->core_nonce, s->core_nonce + 32);
  t.insert(t.end(), s->app_nonce, s->app_nonce + 32);
  t.insert(t.end(), h->core->host_id, h->core->host_id + 32);
  t.insert(t.end(), s->app_public_key, s->app_public_key + 32);
  t.insert(t.end(), s->app_name, s->app_name + strnlen(s->app_name, sizeof s->app_name));
  uint8_t digest[32];
  vesk_sha256(t.data(), t.size(), digest);
  vesk_ed25519_sign(sig, digest, 32, h->app_private_key);
}

void feed_frame(vesk_core* core, int slot, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame{0x20, static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
                             static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  app_server_receive(core, slot, frame.data(), static_cast<int>(frame.size()));
}

void drain(int fd) {
  uint8_t buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = make_harness();
  if (size < 3) return 0;
  vesk_core* core = h->core;
  core->approve_all = data[0] & 1;
  switch ((data[0] >> 1) & 3) {
    case 1: vesk_app_db_store_app(core, h->other_id, "admin", nullptr, 0, true); break;
    case 2: vesk_app_db_store_app(core, h->app_id, "app", nullptr, 0, false); break;
    case 3: vesk_app_db_deny_app(core, h->app_id, "app"); break;
    default: break;
  }
  size_t hello_len = static_cast<size_t>(data[1]) << 8 | data[2];
  if (hello_len > size - 3) hello_len = size - 3;
  std::vector<uint8_t> hello(data + 3, data + 3 + hello_len);
  std::vector<uint8_t> auth(data + 3 + hello_len, data + size);
  replace_all(hello, kKeyMark, 32, h->app_public_key);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) abort();
  int slot = app_server_claim_slot(pair[0], -1);
  if (slot < 0) abort();
  static const uint8_t preface[3] = {'V', '.', 0x2A};
  app_server_receive(core, slot, preface, 3);
  feed_frame(core, slot, hello);
  const app_auth_slot* s = app_auth_get_slot(slot);
  if (s->state == APP_AUTH_EXPECT_AUTH) {
    uint8_t sig[64];
    sign_transcript(h, s, sig);
    replace_all(auth, kSigMark, 64, sig);
  }
  drain(pair[1]);
  feed_frame(core, slot, auth);
  drain(pair[1]);

  app_connection_cleanup(core, slot);
  close(pair[0]);
  close(pair[1]);
  vesk_app_db_clear(core);
  while (vesk_event* e = vesk_event_pop()) (void)e;
  return 0;
}
