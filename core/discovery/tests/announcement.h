// A local-discovery announcement as a sender would write it, with each member left
// out or replaced at will, and the sending of one from a chosen source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/cbor/vesk_cbor.h"
#include "core/tests/wire_peer.h"

inline Bytes id_bytes(const uint8_t* id) { return Bytes(id, id + 32); }
inline Bytes filled(size_t n, uint8_t b) { return Bytes(n, b); }

// One announcement as a sender would write it; each member can be left out or replaced.
struct Datagram {
  std::string magic = "V.";
  std::optional<std::string> name = "friend";
  std::optional<Bytes> uid, signer_id, vuid, host_id, pubkey;
  std::optional<std::string> transport = "vesk://10.1.2.3:37009";
  bool transports_array = true;
  std::optional<bool> claim;
  std::optional<std::string> product;
  bool bytes_name = false;

  explicit Datagram(const TestIdentity& who, uint8_t host_byte = 0x77) {
    uid = id_bytes(who.uid);
    signer_id = id_bytes(who.signer_id);
    vuid = id_bytes(who.signer_id);
    host_id = filled(32, host_byte);
    pubkey = id_bytes(who.public_key);
  }

  Bytes bytes() const {
    uint8_t area[2048];
    vesk_cbor_writer w;
    vesk_cbor_writer_init_map(&w, area, sizeof area);
    if (name) {
      if (bytes_name)
        vesk_cbor_put_bytes(&w, "name", (const uint8_t*)name->data(), name->size());
      else
        vesk_cbor_put_text(&w, "name", name->c_str());
    }
    auto put = [&](const char* key, const std::optional<Bytes>& b) {
      if (b) vesk_cbor_put_bytes(&w, key, b->data(), b->size());
    };
    put("uid", uid);
    put("signerId", signer_id);
    put("vuid", vuid);
    put("vhid", host_id);
    put("pubkey", pubkey);
    if (transports_array) {
      vesk_cbor_put_array(&w, "transports");
      if (transport) vesk_cbor_put_key(&w, transport->c_str());
      vesk_cbor_writer_close(&w);
    } else if (transport) {
      vesk_cbor_put_text(&w, "transports", transport->c_str());
    }
    if (claim) vesk_cbor_put_bool(&w, "claim", *claim);
    if (product) {
      vesk_cbor_put_map(&w, "meta");
      vesk_cbor_put_text(&w, "product", product->c_str());
      vesk_cbor_writer_close(&w);
    }
    size_t n = vesk_cbor_writer_finish(&w);
    Bytes out(magic.begin(), magic.end());
    out.insert(out.end(), area, area + n);
    return out;
  }
};

// Sends the datagram from `from` (a loopback address of this host) to the local
// discovery port on 127.0.0.1; false when it could not be sent.
inline bool send_announcement(const Bytes& datagram, const char* from, uint16_t to_port = 9090) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in source{}, to{};
  source.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(to_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = inet_pton(AF_INET, from, &source.sin_addr) == 1 && bind(fd, (sockaddr*)&source, sizeof source) == 0 &&
            sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr*)&to, sizeof to) == (ssize_t)datagram.size();
  close(fd);
  return ok;
}
