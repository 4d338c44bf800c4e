// What a peer can send on a node connection, as the core reads it: the first byte picks
// the side. 0: a freshly accepted connection (the hello and its checks); otherwise a
// running connection whose keys are known here, so every following frame is encrypted
// before it is fed and reaches the wire-message dispatch (a frame is a 2-byte length
// and that many bytes of plaintext; 0xFFFF sends the rest unencrypted; the length's top
// bit sets the LAST flag in the frame's header).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

static int quiet(const char*, va_list) { return 0; }
static int swallow(vesk_context*, const uint8_t*, int length) { return length; }

static vesk_core* make_core() {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(quiet);
  auto* core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
  core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
  core->next_connection_id = 1;
  core->host_key_present = 1;
  return core;
}

// A frame as the peer's side of a running connection writes it.
static void feed_encrypted(vesk_core* core, vesk_context* ctx, uint8_t peer_iv[12], const uint8_t* plain, size_t n,
                           bool last) {
  static uint8_t frame[5 + 0x10000 + 16];
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  int out = 0, tail = 0;
  EVP_EncryptInit_ex2(gcm, EVP_aes_128_gcm(), ctx->in_key, peer_iv, nullptr);
  EVP_EncryptUpdate(gcm, frame + 5, &out, plain, (int)n);
  EVP_EncryptFinal_ex(gcm, frame + 5 + out, &tail);
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_GET_TAG, 16, frame + 5 + n);
  EVP_CIPHER_CTX_free(gcm);
  vesk_iv_advance(peer_iv);
  uint32_t len = (uint32_t)n + 16;
  frame[0] = last ? 0x21 : 0x20;
  frame[1] = (uint8_t)(len >> 24);
  frame[2] = (uint8_t)(len >> 16);
  frame[3] = (uint8_t)(len >> 8);
  frame[4] = (uint8_t)len;
  if (vesk_connection_feed(core, ctx, frame, (int)(5 + len)) == 0) vesk_transport_process(core, ctx);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vesk_core* core = make_core();
  if (size == 0) return 0;
  uint8_t zero[32] = {};
  vesk_context* ctx = vesk_context_get_vacant(core, zero, zero);
  if (!ctx) return 0;
  vesk_connection_set_send(core, ctx, swallow, nullptr);
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  if (data[0] == 0) {
    vesk_connection_event(core, ctx, VESK_CONN_ACCEPTED);
    if (vesk_connection_feed(core, ctx, p, (int)left) == 0) vesk_transport_process(core, ctx);
  } else {
    memset(ctx->in_key, 0x4B, 16);
    memset(ctx->out_key, 0x4C, 16);
    memset(ctx->in_iv, 0x01, 12);
    uint8_t peer_iv[12];
    memcpy(peer_iv, ctx->in_iv, 12);
    ctx->transport_state = VESK_TRANSPORT_WAIT_FRAME_LEN;
    ctx->protocol_state = VESK_PROTO_RUNNING;
    ctx->state = VESK_CONTEXT_CONNECTED;
    int32_t id = ctx->id;
    while (left >= 2 && ctx->id == id && ctx->state == VESK_CONTEXT_CONNECTED) {
      size_t n = (size_t)p[0] << 8 | p[1];
      p += 2;
      left -= 2;
      if (n == 0xFFFF) {
        if (vesk_connection_feed(core, ctx, p, (int)left) == 0) vesk_transport_process(core, ctx);
        break;
      }
      const bool last = n & 0x8000;
      n &= 0x7FFF;
      if (n > left) n = left;
      feed_encrypted(core, ctx, peer_iv, p, n, last);
      p += n;
      left -= n;
    }
  }
  if (ctx->state != VESK_CONTEXT_IDLE) vesk_close_connection(core, ctx);
  while (vesk_event* e = vesk_event_pop()) (void)e;
  return 0;
}
