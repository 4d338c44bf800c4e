// The wire protocol's cryptography on libcrypto: the 3072-bit Diffie-Hellman group, the
// key and IV schedule from the shared secret, the two hashes each side signs, and the
// AES-128-GCM frames with their counter IVs. Each connection keeps one cipher context
// per direction, keyed once, so a frame costs only its IV set-up and the cipher itself.
// The handshake and the frame cutting are in wire.cpp.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

static void print_array(int level, const char* label, const uint8_t* bytes, uint32_t length) {
  if (level < 8) return;
  if (length > 255) length = 255;
  vesk_platform_printf("%s: print_array len: %d:", label, (int)length);
  vesk_platform_printf("\n");
  for (uint32_t i = 0; i < length; i++) vesk_platform_printf("%02x%s", bytes[i], (i % 16 == 15) ? "\n" : " ");
  vesk_platform_printf("\n");
}

// ---- Diffie-Hellman -------------------------------------------------------------------

struct vesk_dh {
  EVP_PKEY* own;  // this side's private value, on the group
  BIGNUM* peer;   // the other side's public value
  uint8_t public_value[VESK_DH_PUBLIC_SIZE];  // this side's, once own is made
};

namespace {

constexpr const char* kGroupName = "modp_3072";  // RFC 3526 group 15, generator 2

struct DhGroup {
  BIGNUM* p = nullptr;
  BIGNUM* g = nullptr;
  BIGNUM* p_minus_2 = nullptr;
  BN_MONT_CTX* mont = nullptr;  // read-only once made, shared by every exchange
  bool ok = false;
};

const DhGroup& dh_group() {
  static const DhGroup group = [] {
    DhGroup d;
    BN_CTX* bn = BN_CTX_new();
    d.p = BN_get_rfc3526_prime_3072(nullptr);
    d.g = BN_new();
    d.p_minus_2 = BN_new();
    d.mont = BN_MONT_CTX_new();
    d.ok = bn && d.p && d.g && d.p_minus_2 && d.mont && BN_set_word(d.g, 2) && BN_copy(d.p_minus_2, d.p) &&
           BN_sub_word(d.p_minus_2, 2) && BN_MONT_CTX_set(d.mont, d.p, bn);
    BN_CTX_free(bn);
    return d;
  }();
  return group;
}

// A key on the group from its private and/or public value.
EVP_PKEY* group_key(const BIGNUM* priv, const BIGNUM* pub) {
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  bool ok = build && pctx && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) &&
            (!priv || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, priv)) &&
            (!pub || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, pub)) &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1;
  if (ok && EVP_PKEY_fromdata(pctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  OSSL_PARAM_free(params);  // clears the copy of the private value it holds
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY_CTX_free(pctx);
  return key;
}

// libcrypto's reason for the last failure as a negative number (-1 when it gave none);
// the thread's error queue is left empty.
int dh_error() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  int reason = e ? ERR_GET_REASON(e) : 0;
  return reason > 0 ? -reason : -1;
}

}  // namespace

vesk_dh* vesk_dh_setup(void) {
  auto* dh = static_cast<vesk_dh*>(vesk_platform_malloc(sizeof(vesk_dh)));
  if (dh) *dh = vesk_dh{};
  return dh;
}

void vesk_dh_free(vesk_dh* dh) {
  if (!dh) return;
  EVP_PKEY_free(dh->own);
  BN_free(dh->peer);
  vesk_platform_free(dh);
}

int vesk_dh_make_public(vesk_dh* dh, uint8_t public_value[VESK_DH_PUBLIC_SIZE]) {
  const DhGroup& group = dh_group();
  if (!dh || !group.ok) return -1;
  // The private value is uniform over [2, p-2], drawn from the platform's random
  // source; 384 random bytes fall outside that range with a chance near 2^-64.
  uint8_t raw[VESK_DH_PUBLIC_SIZE];
  BIGNUM* x = BN_secure_new();
  BIGNUM* y = BN_new();
  BN_CTX* bn = BN_CTX_secure_new();
  int ret = -1;
  if (x && y && bn) {
    do {
      vesk_platform_fill_random(nullptr, raw, sizeof raw);
      if (!BN_bin2bn(raw, sizeof raw, x)) break;
    } while (BN_cmp(x, BN_value_one()) <= 0 || BN_cmp(x, group.p_minus_2) > 0);
    BN_set_flags(x, BN_FLG_CONSTTIME);
    EVP_PKEY* key = nullptr;
    if (BN_mod_exp_mont_consttime(y, group.g, x, group.p, bn, group.mont) == 1 &&
        BN_bn2binpad(y, public_value, VESK_DH_PUBLIC_SIZE) == VESK_DH_PUBLIC_SIZE && (key = group_key(x, y))) {
      EVP_PKEY_free(dh->own);
      dh->own = key;
      memcpy(dh->public_value, public_value, VESK_DH_PUBLIC_SIZE);
      ret = 0;
    } else {
      ret = dh_error();
    }
  }
  OPENSSL_cleanse(raw, sizeof raw);
  BN_clear_free(x);
  BN_free(y);
  BN_CTX_free(bn);
  return ret;
}

int vesk_dh_public_value(const vesk_dh* dh, uint8_t public_value[VESK_DH_PUBLIC_SIZE]) {
  if (!dh || !dh->own) return -1;
  memcpy(public_value, dh->public_value, VESK_DH_PUBLIC_SIZE);
  return 0;
}

int vesk_dh_read_public(vesk_dh* dh, const uint8_t* bytes, size_t length) {
  if (!dh || !bytes || length < 1 || length > VESK_DH_PUBLIC_SIZE) return -1;
  BIGNUM* y = BN_bin2bn(bytes, (int)length, dh->peer);
  if (!y) return dh_error();
  dh->peer = y;
  return 0;
}

int vesk_dh_calc_secret(vesk_dh* dh, uint8_t secret[VESK_DH_PUBLIC_SIZE]) {
  const DhGroup& group = dh_group();
  if (!dh || !dh->own || !dh->peer || !group.ok) {
    OPENSSL_cleanse(secret, VESK_DH_PUBLIC_SIZE);
    return -1;
  }
  // A public value outside [2, p-2] (0, 1, p-1, or not below p) pins S to a few values.
  if (BN_cmp(dh->peer, BN_value_one()) <= 0 || BN_cmp(dh->peer, group.p_minus_2) > 0) {
    OPENSSL_cleanse(secret, VESK_DH_PUBLIC_SIZE);
    return -2;
  }
  // libcrypto raises the peer's value to the private one in constant time and pads S
  // to the full 384 bytes.
  EVP_PKEY* peer = group_key(nullptr, dh->peer);
  EVP_PKEY_CTX* dctx = peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, dh->own, nullptr) : nullptr;
  size_t length = VESK_DH_PUBLIC_SIZE;
  bool ok = dctx && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_CTX_set_dh_pad(dctx, 1) == 1 &&
            EVP_PKEY_derive_set_peer_ex(dctx, peer, 0) == 1 && EVP_PKEY_derive(dctx, secret, &length) == 1 &&
            length == VESK_DH_PUBLIC_SIZE;
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  if (ok) return 0;
  OPENSSL_cleanse(secret, VESK_DH_PUBLIC_SIZE);
  return dh_error();
}

// ---- AES-128-GCM ---------------------------------------------------------------------

// One direction's cipher: libcrypto's context holding the key schedule of `key`.
struct vesk_gcm {
  EVP_CIPHER_CTX* evp;
  uint8_t key[16];
  bool keyed;
};

namespace {

const EVP_CIPHER* aes_128_gcm() {
  // Fetched once: an explicit fetch spares every keying the provider look-up.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

void gcm_release(vesk_gcm* g) {
  EVP_CIPHER_CTX_free(g->evp);  // clears the key schedule
  OPENSSL_cleanse(g->key, sizeof g->key);
  g->evp = nullptr;
  g->keyed = false;
}

// The state keyed with key for encryption or decryption; false when libcrypto fails.
// A state already holding this key keeps its schedule.
bool gcm_keyed(vesk_gcm* g, const uint8_t key[16], bool encrypt) {
  if (g->keyed && CRYPTO_memcmp(g->key, key, 16) == 0) return true;
  const EVP_CIPHER* cipher = aes_128_gcm();
  if (!cipher) return false;
  if (!g->evp && !(g->evp = EVP_CIPHER_CTX_new())) return false;
  g->keyed = false;
  int ok = encrypt ? EVP_EncryptInit_ex2(g->evp, cipher, key, nullptr, nullptr)
                   : EVP_DecryptInit_ex2(g->evp, cipher, key, nullptr, nullptr);
  if (ok != 1) {
    ERR_clear_error();
    return false;
  }
  memcpy(g->key, key, 16);
  g->keyed = true;
  return true;
}

// Frames of a context whose keys were set without vesk_derive_keys (or whose states
// could not be allocated) use the thread's spare states, keyed per frame as needed.
struct SpareGcm {
  vesk_gcm in{}, out{};
  ~SpareGcm() {
    gcm_release(&in);
    gcm_release(&out);
  }
};

vesk_gcm* gcm_state(vesk_context* ctx, bool out) {
  vesk_gcm* own = out ? ctx->gcm_out : ctx->gcm_in;
  if (own) return own;
  thread_local SpareGcm spare;
  return out ? &spare.out : &spare.in;
}

// AES-128-GCM encryption of length bytes (out may be in) under key and iv, no additional
// data, the 16-byte tag to tag. False when libcrypto fails.
bool gcm_seal(vesk_gcm* g, const uint8_t key[16], const uint8_t iv[12], const uint8_t* in, uint32_t length,
              uint8_t* out, uint8_t tag[VESK_TAG_SIZE]) {
  int n = 0, m = 0;
  uint8_t tail[16];  // GCM writes nothing at the end; libcrypto wants a place all the same
  bool ok = gcm_keyed(g, key, true) && EVP_EncryptInit_ex2(g->evp, nullptr, nullptr, iv, nullptr) == 1 &&
            (length == 0 || EVP_EncryptUpdate(g->evp, out, &n, in, (int)length) == 1) &&
            EVP_EncryptFinal_ex(g->evp, tail, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(g->evp, EVP_CTRL_AEAD_GET_TAG, VESK_TAG_SIZE, tag) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

int vesk_connection_seal(vesk_context* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                         uint8_t tag[VESK_TAG_SIZE]) {
  return gcm_seal(gcm_state(ctx, true), ctx->out_key, ctx->out_iv, in, length, out, tag) ? 0 : 1;
}

// ---- keys and hashes -------------------------------------------------------------------

void vesk_derive_keys(vesk_context* ctx, const uint8_t secret[VESK_DH_PUBLIC_SIZE], bool client) {
  const uint8_t* c2s_key = secret;
  const uint8_t* c2s_iv = secret + 16;
  const uint8_t* s2c_key = secret + 32;
  const uint8_t* s2c_iv = secret + 48;
  memcpy(ctx->out_key, client ? c2s_key : s2c_key, 16);
  memcpy(ctx->out_iv, client ? c2s_iv : s2c_iv, 12);
  memcpy(ctx->in_key, client ? s2c_key : c2s_key, 16);
  memcpy(ctx->in_iv, client ? s2c_iv : c2s_iv, 12);
  // The connection's own cipher states, keyed here once for all its frames. Without
  // them (no memory) frames still go through the thread's spare states.
  if (!ctx->gcm_out) ctx->gcm_out = static_cast<vesk_gcm*>(calloc(1, sizeof(vesk_gcm)));
  if (!ctx->gcm_in) ctx->gcm_in = static_cast<vesk_gcm*>(calloc(1, sizeof(vesk_gcm)));
  if (ctx->gcm_out) gcm_keyed(ctx->gcm_out, ctx->out_key, true);
  if (ctx->gcm_in) gcm_keyed(ctx->gcm_in, ctx->in_key, false);
}

void vesk_connection_crypto_free(vesk_context* ctx) {
  for (vesk_gcm** slot : {&ctx->gcm_in, &ctx->gcm_out}) {
    if (!*slot) continue;
    gcm_release(*slot);
    free(*slot);
    *slot = nullptr;
  }
  if (ctx->dh_context) {
    vesk_dh_free(ctx->dh_context);
    ctx->dh_context = nullptr;
  }
}

void vesk_derive_hashes(vesk_context* ctx, const uint8_t secret[VESK_DH_PUBLIC_SIZE]) {
  uint8_t buf[6 + VESK_DH_PUBLIC_SIZE];
  memcpy(buf + 6, secret, VESK_DH_PUBLIC_SIZE);
  memcpy(buf, "client", 6);
  vesk_sha256(buf, sizeof buf, ctx->client_hash);
  memcpy(buf, "server", 6);
  vesk_sha256(buf, sizeof buf, ctx->server_hash);
  OPENSSL_cleanse(buf, sizeof buf);
}

void vesk_iv_advance(uint8_t iv[12]) {
  for (int i = 11; i >= 4; i--)
    if (++iv[i] != 0) return;
}

int vesk_connection_decrypt(vesk_context* ctx, const uint8_t* ciphertext, uint32_t length, const uint8_t* tag,
                            uint32_t tag_length, uint8_t* plaintext, uint32_t capacity) {
  vesk_gcm* g = gcm_state(ctx, false);
  if (!gcm_keyed(g, ctx->in_key, false)) {
    log_line("Set key failed (out)");
    ctx->protocol_state = VESK_PROTO_INITIAL;
    return 1;
  }
  if (length > capacity) {
    vesk_platform_printf("Would overwrite buffer bounds. Stop. cipherlen %i plainlen %i", (int)length, (int)capacity);
    vesk_platform_printf("\n");
    ctx->protocol_state = VESK_PROTO_INITIAL;
    return 1;
  }
  int n = 0, m = 0;
  if (EVP_DecryptInit_ex2(g->evp, nullptr, nullptr, ctx->in_iv, nullptr) != 1 ||
      (length > 0 && EVP_DecryptUpdate(g->evp, plaintext, &n, ciphertext, (int)length) != 1)) {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    vesk_platform_printf("Decrypting failed, ret=%x", (unsigned)e);
    vesk_platform_printf("\n");
    ctx->protocol_state = VESK_PROTO_INITIAL;
    return 1;
  }
  // libcrypto compares all 16 bytes of the tag in constant time.
  uint8_t received[VESK_TAG_SIZE] = {};
  memcpy(received, tag, tag_length < VESK_TAG_SIZE ? tag_length : VESK_TAG_SIZE);
  uint8_t tail[16];
  bool matched = tag_length == VESK_TAG_SIZE &&
                 EVP_CIPHER_CTX_ctrl(g->evp, EVP_CTRL_AEAD_SET_TAG, VESK_TAG_SIZE, received) == 1 &&
                 EVP_DecryptFinal_ex(g->evp, tail, &m) == 1;
  if (!matched) {
    ERR_clear_error();
    // The tag this frame should have carried: sealing the decrypted bytes again gives
    // the received ciphertext back, and its tag. Only for the dump; then nothing of the
    // unauthenticated frame is left for a caller to read.
    uint8_t check[VESK_TAG_SIZE] = {};
    thread_local SpareGcm recheck;
    gcm_seal(&recheck.out, ctx->in_key, ctx->in_iv, plaintext, length, plaintext, check);
    print_array(9, "Auth tag check fail, auth", tag, tag_length < VESK_TAG_SIZE ? tag_length : VESK_TAG_SIZE);
    print_array(9, "Auth tag check fail, check", check, VESK_TAG_SIZE);
    OPENSSL_cleanse(plaintext, length);
    ctx->protocol_state = VESK_PROTO_INITIAL;
    return 1;
  }
  vesk_iv_advance(ctx->in_iv);
  return 0;
}

// Keeps the unsent rest of a message for the next flush.
static void keep_rest(vesk_context* ctx, uint8_t* buffer, uint32_t total, uint32_t written) {
  if (ctx->out_buffer) {
    log_line("Error there was stuff in output buffer when trying to set it..!");
    vesk_platform_free(ctx->out_buffer);
  }
  ctx->out_buffer = buffer;
  ctx->out_length = total;
  ctx->out_written = written;
  ctx->eagain = 1;
}

// Frames gathered for one send: while the loop serves its sockets, the running frames of
// a TCP connection are sealed one after another into its `held` buffer and go out
// together when the service ends. Only one connection gathers at a time; writing to
// another sends the first one's frames, so sends keep the order frames were written in.
namespace {

bool g_gathering;
vesk_context* g_gathered;
// Gathered bytes that are sent at once; a larger frame is not gathered.
constexpr uint32_t kGatherBytes = 1048576;

// Room for length more bytes after the held ones; false when memory is short.
bool held_room(vesk_context* ctx, uint32_t length) {
  uint64_t need = (uint64_t)ctx->held_length + length;
  if (need <= ctx->held_capacity) return true;
  uint64_t cap = ctx->held_capacity ? ctx->held_capacity : 65536;
  while (cap < need) cap *= 2;
  auto* grown = static_cast<uint8_t*>(vesk_platform_realloc(ctx->held, (size_t)cap));
  if (!grown) return false;
  ctx->held = grown;
  ctx->held_capacity = (uint32_t)cap;
  return true;
}

}  // namespace

void vesk_connection_gather_writes(bool on) {
  g_gathering = on;
  if (!on && g_gathered) vesk_connection_send_held(g_gathered);
}

int32_t vesk_connection_send_held(vesk_context* ctx) {
  if (g_gathered == ctx) g_gathered = nullptr;
  uint32_t length = ctx->held_length;
  if (length == 0) return 0;
  ctx->held_length = 0;
  if (!ctx->send) return 1;
  int n = ctx->send(ctx, ctx->held, (int)length);
  if (n < 0) return -4;
  ctx->bytes_out += (uint32_t)n;
  if ((uint32_t)n == length) return 0;
  // The unsent rest waits for the next flush in the held buffer itself.
  keep_rest(ctx, ctx->held, length, (uint32_t)n);
  ctx->held = nullptr;
  ctx->held_capacity = 0;
  return -3;
}

void vesk_connection_drop_held(vesk_context* ctx) {
  if (g_gathered == ctx) g_gathered = nullptr;
  vesk_platform_free(ctx->held);
  ctx->held = nullptr;
  ctx->held_length = ctx->held_capacity = 0;
}

int vesk_connection_send_plain(vesk_context* ctx, const uint8_t* bytes, uint32_t length) {
  if (!ctx->send) {
    log_line("Can't send, the connection's send function is NULL");
    return 1;
  }
  if (ctx->held_length) vesk_connection_send_held(ctx);
  if (ctx->eagain || ctx->out_buffer) return -2;
  int n = ctx->send(ctx, bytes, (int)length);
  if (n < 0) return -4;
  ctx->bytes_out += (uint32_t)n;
  if ((uint32_t)n == length) return 0;
  auto* rest = static_cast<uint8_t*>(vesk_platform_malloc(length));
  if (!rest) return 1;
  memcpy(rest, bytes, length);
  keep_rest(ctx, rest, length, (uint32_t)n);
  return -3;
}

int32_t vesk_connection_write(vesk_core* core, vesk_context* ctx, const uint8_t* data, uint32_t length) {
  if (ctx->state == VESK_CONTEXT_IDLE) {
    log_line("Attempt to send data on a connection which is not connected");
    return 1;
  }
  if (ctx->state == VESK_CONTEXT_CLOSING) {
    log_line("Attempt to send data on a connection which is already closing down");
    return 1;
  }
  // While the ICE upgrade moves the connection onto uTP, new frames wait.
  if (ctx->eagain || ctx->out_buffer || vesk_ice_is_swapping(core, ctx)) return -2;
  vesk_gcm* g = gcm_state(ctx, true);
  if (!gcm_keyed(g, ctx->out_key, true)) {
    log_line("Set key failed (out)");
    return 1;
  }
  bool running = ctx->protocol_state == VESK_PROTO_RUNNING;
  uint32_t header = running ? 5 : 2;
  uint32_t payload = length + VESK_TAG_SIZE;
  uint32_t total = header + payload;
  // A handshake frame's 2-byte length cannot say more than 65535.
  if (!running && payload > 0xFFFF) return 1;
  if (!ctx->send) {
    log_line("Can't send, the connection's send function is NULL");
    return 1;
  }
  bool gather = g_gathering && running && !ctx->over_utp && total <= kGatherBytes;
  if (g_gathered && g_gathered != ctx) vesk_connection_send_held(g_gathered);
  if (ctx->held_length && !gather) {
    int32_t sent = vesk_connection_send_held(ctx);
    if (sent < 0) return sent == -3 ? -2 : sent;
  }
  if (gather && !held_room(ctx, total)) gather = false;
  uint8_t* buffer = gather ? ctx->held + ctx->held_length : static_cast<uint8_t*>(vesk_platform_malloc(total));
  if (!buffer) {
    vesk_platform_printf("Memory allocation fail: %d", (int)total);
    vesk_platform_printf("\n");
    return 1;
  }
  if (!gcm_seal(g, ctx->out_key, ctx->out_iv, data, length, buffer + header, buffer + header + length)) {
    log_line("Encryption fail");
    if (!gather) vesk_platform_free(buffer);
    return 1;
  }
  if (running) {
    buffer[0] = 0x20;
    buffer[1] = (uint8_t)(payload >> 24);
    buffer[2] = (uint8_t)(payload >> 16);
    buffer[3] = (uint8_t)(payload >> 8);
    buffer[4] = (uint8_t)payload;
  } else {
    buffer[0] = (uint8_t)(payload >> 8);
    buffer[1] = (uint8_t)payload;
  }
  if (gather) {
    vesk_iv_advance(ctx->out_iv);
    ctx->held_length += total;
    g_gathered = ctx;
    return ctx->held_length < kGatherBytes ? 0 : vesk_connection_send_held(ctx);
  }
  int n = ctx->send(ctx, buffer, (int)total);
  if (n == -1 || n < 0) {
    vesk_platform_free(buffer);
    return -4;
  }
  vesk_iv_advance(ctx->out_iv);
  ctx->bytes_out += (uint32_t)n;
  if ((uint32_t)n < total) {
    keep_rest(ctx, buffer, total, (uint32_t)n);
    return -3;
  }
  vesk_platform_free(buffer);
  return 0;
}
