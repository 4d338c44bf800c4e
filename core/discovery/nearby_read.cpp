// Reading one received announcement: the magic, then the map's members in a fixed
// order, each bounded before it is copied. Only this file looks at the datagram's
// bytes; the table and the connection attempt work on what it returns, with the
// datagram's source address and the port it advertises.
#include <cstdio>
#include <cstring>

#include "core/cbor/vesk_cbor.h"
#include "core/config/vesk_config.h"
#include "core/crypto/vesk_crypto.h"
#include "core/discovery/vesk_nearby.h"

namespace {

struct reader {
  const uint8_t* map;
  size_t length;

  // A byte string of exactly 32 bytes at key, into out.
  bool id(const char* key, uint8_t out[32]) const {
    vesk_cbor_value root, v;
    if (vesk_cbor_get_path(&root, map, length, key, &v) != 0) return false;
    if (vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES) return false;
    size_t n = 0;
    if (vesk_cbor_get_bytes_length(&v, &n) != 0 || n != 32) return false;
    return vesk_cbor_get_bytes(&v, out, 32, &n) == 0 && n == 32;
  }

  // A text of at most max bytes at path, NUL-terminated into out (max + 1 bytes).
  bool text(const char* path, char* out, size_t max) const {
    vesk_cbor_value root, v;
    if (vesk_cbor_get_path(&root, map, length, path, &v) != 0) return false;
    if (vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT) return false;
    size_t n = 0;
    if (vesk_cbor_get_text(&v, out, max + 1, &n) != 0 || n > max) return false;
    out[n] = '\0';
    return true;
  }

  bool flag(const char* key) const {
    vesk_cbor_value root, v;
    bool value = false;
    if (vesk_cbor_get_path(&root, map, length, key, &v) != 0) return false;
    if (vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BOOLEAN) return false;
    return vesk_cbor_get_bool(&v, &value) == 0 && value;
  }
};

int refuse(char refusal[256], const char* fmt, const char* a = "", const char* b = "") {
  snprintf(refusal, 256, fmt, a, b);
  return VESK_NEARBY_REFUSED;
}

}  // namespace

int vesk_nearby_read(const uint8_t ip[4], uint16_t port, const uint8_t* bytes, int length,
                     vesk_nearby_announcement* out, char refusal[256]) {
  refusal[0] = '\0';
  memset(out, 0, sizeof *out);
  if (!bytes || length < 3 || bytes[0] != 'V' || bytes[1] != '.') return VESK_NEARBY_IGNORED;
  const reader r{bytes + 2, (size_t)length - 2};

  const bool has_uid = r.id("uid", out->uid);
  if (!r.id("signerId", out->signer_id) && !r.id("vuid", out->signer_id))
    return refuse(refusal, "Malformed nearby message (no signerId or vuid)");
  if (!has_uid) memcpy(out->uid, out->signer_id, 32);
  if (!r.id("vhid", out->host_id)) return refuse(refusal, "Malformed nearby message (no vhid)");
  if (!r.id("pubkey", out->public_key)) return refuse(refusal, "Malformed nearby message (no pubkey)");
  // The signer id is the hash of the key: a datagram that pairs another node's signer
  // id with a key of its own would make the table show a key that signer never had.
  uint8_t key_id[32];
  vesk_sha256(out->public_key, 32, key_id);
  if (memcmp(key_id, out->signer_id, 32) != 0)
    return refuse(refusal, "Malformed nearby message (pubkey does not match signerId)");
  if (!r.text("name", out->name, VESK_NEARBY_NAME_SIZE - 1)) return refuse(refusal, "Malformed nearby message (no name)");
  out->claim = r.flag("claim") ? 1 : 0;
  out->has_product = r.text("meta.product", out->product, VESK_NEARBY_PRODUCT_MAX) ? 1 : 0;
  if (!out->has_product) out->product[0] = '\0';
  if (!r.text("transports.0", out->transport, VESK_NEARBY_TRANSPORT_MAX))
    return refuse(refusal, "No transport in nearby discovery message");

  memcpy(out->address, ip, 4);
  out->port = 0;
  const size_t n = strlen(out->transport);
  if (n >= 8 && strncmp(out->transport, "vesk://", 7) == 0) {
    uint8_t advertised[4];
    uint16_t advertised_port = 0;
    if (vesk_parse_ip(out->transport, (int)n, advertised) != 0)
      return refuse(refusal, "nearby: '%s' advertises unusable transport '%s' \xE2\x80\x94 ignoring", out->name,
                    out->transport);
    if (vesk_parse_port(out->transport, (int)n, &advertised_port) != 0)
      return refuse(refusal, "nearby: '%s' advertises transport '%s' with unparseable port \xE2\x80\x94 ignoring",
                    out->name, out->transport);
    // The advertised address is checked but not taken: a datagram's claims are its
    // sender's word, and whoever can broadcast here could name any other address.
    out->port = advertised_port;
  }
  (void)port;
  return VESK_NEARBY_ACCEPTED;
}
