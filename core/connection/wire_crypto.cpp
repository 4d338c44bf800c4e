// The wire protocol's cryptography: the 3072-bit Diffie-Hellman group, the key and IV
// schedule from the shared secret, the two hashes each side signs, and the AES-128-GCM
// frames with their counter IVs. The handshake and the frame cutting are in wire.cpp.
#include <cstring>

#include <mbedtls/dhm.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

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

int vesk_dh_setup(void* dhm_context) {
  auto* dhm = static_cast<mbedtls_dhm_context*>(dhm_context);
  static const uint8_t p[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
  static const uint8_t g[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;
  mbedtls_mpi P, G;
  mbedtls_mpi_init(&P);
  mbedtls_mpi_init(&G);
  int ret = mbedtls_mpi_read_binary(&P, p, sizeof p);
  if (ret == 0) ret = mbedtls_mpi_read_binary(&G, g, sizeof g);
  if (ret == 0) ret = mbedtls_dhm_set_group(dhm, &P, &G);
  mbedtls_mpi_free(&P);
  mbedtls_mpi_free(&G);
  return ret;
}

void vesk_derive_keys(vesk_context* ctx, const uint8_t secret[VESK_DH_PUBLIC_SIZE], bool client) {
  const uint8_t* c2s_key = secret;
  const uint8_t* c2s_iv = secret + 16;
  const uint8_t* s2c_key = secret + 32;
  const uint8_t* s2c_iv = secret + 48;
  memcpy(ctx->out_key, client ? c2s_key : s2c_key, 16);
  memcpy(ctx->out_iv, client ? c2s_iv : s2c_iv, 12);
  memcpy(ctx->in_key, client ? s2c_key : c2s_key, 16);
  memcpy(ctx->in_iv, client ? s2c_iv : c2s_iv, 12);
}

void vesk_derive_hashes(vesk_context* ctx, const uint8_t secret[VESK_DH_PUBLIC_SIZE]) {
  uint8_t buf[6 + VESK_DH_PUBLIC_SIZE];
  memcpy(buf + 6, secret, VESK_DH_PUBLIC_SIZE);
  memcpy(buf, "client", 6);
  vesk_sha256(buf, sizeof buf, ctx->client_hash);
  memcpy(buf, "server", 6);
  vesk_sha256(buf, sizeof buf, ctx->server_hash);
  mbedtls_platform_zeroize(buf, sizeof buf);
}

void vesk_iv_advance(uint8_t iv[12]) {
  for (int i = 11; i >= 4; i--)
    if (++iv[i] != 0) return;
}

static bool tags_equal(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint8_t diff = 0;
  for (uint32_t i = 0; i < n; i++) diff |= (uint8_t)(a[i] ^ b[i]);
  return diff == 0;
}

int vesk_connection_decrypt(vesk_context* ctx, const uint8_t* ciphertext, uint32_t length, const uint8_t* tag,
                            uint32_t tag_length, uint8_t* plaintext, uint32_t capacity) {
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  if (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, ctx->in_key, 128) != 0) {
    log_line("Set key failed (out)");
    mbedtls_gcm_free(&gcm);
    ctx->protocol_state = VESK_PROTO_INITIAL;
    return 1;
  }
  if (length > capacity) {
    vesk_platform_printf("Would overwrite buffer bounds. Stop. cipherlen %i plainlen %i", (int)length, (int)capacity);
    vesk_platform_printf("\n");
    mbedtls_gcm_free(&gcm);
    ctx->protocol_state = VESK_PROTO_INITIAL;
    return 1;
  }
  uint8_t check[VESK_TAG_SIZE];
  int ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_DECRYPT, length, ctx->in_iv, 12, nullptr, 0, ciphertext,
                                      plaintext, sizeof check, check);
  mbedtls_gcm_free(&gcm);
  if (ret != 0) {
    vesk_platform_printf("Decrypting failed, ret=%x", (unsigned)-ret);
    vesk_platform_printf("\n");
    ctx->protocol_state = VESK_PROTO_INITIAL;
    return 1;
  }
  if (tag_length != VESK_TAG_SIZE || !tags_equal(tag, check, VESK_TAG_SIZE)) {
    print_array(9, "Auth tag check fail, auth", tag, tag_length < VESK_TAG_SIZE ? tag_length : VESK_TAG_SIZE);
    print_array(9, "Auth tag check fail, check", check, VESK_TAG_SIZE);
    // Nothing of an unauthenticated frame is left for a caller to read.
    mbedtls_platform_zeroize(plaintext, length);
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

int vesk_connection_send_plain(vesk_context* ctx, const uint8_t* bytes, uint32_t length) {
  if (!ctx->send) {
    log_line("Can't send, the connection's send function is NULL");
    return 1;
  }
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
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  if (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, ctx->out_key, 128) != 0) {
    log_line("Set key failed (out)");
    mbedtls_gcm_free(&gcm);
    return 1;
  }
  bool running = ctx->protocol_state == VESK_PROTO_RUNNING;
  uint32_t header = running ? 5 : 2;
  uint32_t payload = length + VESK_TAG_SIZE;
  uint32_t total = header + payload;
  // A handshake frame's 2-byte length cannot say more than 65535.
  if (!running && payload > 0xFFFF) {
    mbedtls_gcm_free(&gcm);
    return 1;
  }
  auto* buffer = static_cast<uint8_t*>(vesk_platform_malloc(total));
  if (!buffer) {
    vesk_platform_printf("Memory allocation fail: %d", (int)total);
    vesk_platform_printf("\n");
    mbedtls_gcm_free(&gcm);
    return 1;
  }
  int ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, length, ctx->out_iv, 12, nullptr, 0, data,
                                      buffer + header, VESK_TAG_SIZE, buffer + header + length);
  mbedtls_gcm_free(&gcm);
  if (ret != 0) {
    log_line("Encryption fail");
    vesk_platform_free(buffer);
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
  if (!ctx->send) {
    log_line("Can't send, the connection's send function is NULL");
    vesk_platform_free(buffer);
    return 1;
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
