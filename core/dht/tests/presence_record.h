// A presence record as a publisher writes it, for tests: the map (version 3, signer id,
// time, one host with an optional relay text), then the signature over "presence", the
// time as 8 big-endian bytes and the map, with the signer's key.
#pragma once

#include <cstring>
#include <string>

#include "core/cbor/vesk_cbor.h"
#include "core/crypto/vesk_crypto.h"
#include "core/tests/wire_peer.h"

inline std::string presence_record(const TestIdentity& signer, uint64_t ts, uint8_t host, const std::string& relay = "") {
  uint8_t map[256];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, map, sizeof map);
  vesk_cbor_put_int(&w, "v", 3);
  vesk_cbor_put_bytes(&w, "sid", signer.signer_id, 32);
  vesk_cbor_put_int64(&w, "ts", (int64_t)ts);
  vesk_cbor_put_int(&w, "f", 3);
  vesk_cbor_put_array(&w, "hosts");
  vesk_cbor_writer_open_map_element(&w);
  uint8_t hid[32];
  memset(hid, host, 32);
  vesk_cbor_put_bytes(&w, "hid", hid, 32);
  vesk_cbor_put_array(&w, "t");
  if (!relay.empty()) vesk_cbor_put_key(&w, relay.c_str());  // a text element
  vesk_cbor_writer_close(&w);
  vesk_cbor_writer_close(&w);
  vesk_cbor_writer_close(&w);
  size_t n = vesk_cbor_writer_finish(&w);
  std::string message = "presence";
  for (int i = 0; i < 8; i++) message += (char)(uint8_t)(ts >> (56 - 8 * i));
  message.append((const char*)map, n);
  uint8_t sig[64];
  vesk_ed25519_sign(sig, (const uint8_t*)message.data(), message.size(), signer.private_key);
  return std::string((const char*)map, n) + std::string((const char*)sig, 64);
}
