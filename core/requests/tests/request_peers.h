// What the contact-request tests share: identity documents and certificates as cores
// exchange them, join and contact meta, an admin app that waits for signals, and
// readers of the identities, contacts and requests an admin app sees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/crypto/vesk_crypto.h"
#include "core/rpc/tests/c2c_peer.h"

namespace request_peers {

using namespace c2c;


inline CborValue integer(int64_t n) { return CborValue::integer(n); }

// The identity document a core exports for who, with one host at that node port.
inline Bytes document_of(const TestIdentity& who, uint16_t port, const std::string& name = "") {
  CborValue::Array hosts;
  if (port)
    hosts.push_back(map({{"host_id", bytes(Bytes(32, 0xEE))},
                         {"name", text("desk")},
                         {"transports", array({text("vesk://127.0.0.1:" + std::to_string(port))})}}));
  return vesk::encode_value(map({{"uid", bytes(id_bytes(who.uid))},
                                 {"name", text(name.empty() ? who.name : name)},
                                 {"signers", array({map({{"signerId", bytes(id_bytes(who.signer_id))},
                                                         {"pubkey", bytes(id_bytes(who.public_key))},
                                                         {"name", text("device")}})})},
                                 {"hosts", CborValue::array(std::move(hosts))}}));
}

// A signed certificate as cores exchange it: the document signed by `signer`.
inline CborValue cert_value(const TestIdentity& signer, const Bytes& doc, const Bytes& meta = {0xA0}) {
  uint8_t sign[64];
  vesk_ed25519_sign(sign, doc.data(), doc.size(), signer.private_key);
  return map({{"data", bytes(doc)},
              {"meta", bytes(meta)},
              {"signatures", array({map({{"uid", bytes(id_bytes(signer.signer_id))}, {"sign", bytes(Bytes(sign, sign + 64))}})})}});
}
inline Bytes cert_of(const TestIdentity& signer, const Bytes& doc, const Bytes& meta = {0xA0}) {
  return vesk::encode_value(cert_value(signer, doc, meta));
}

inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes contact_meta() { return vesk::encode_value(map({{"type", text("contact")}})); }
inline Bytes join_meta(const std::string& code) {
  return vesk::encode_value(map({{"type", text("join-identity")}, {"code", text(code)}}));
}

// Waits on a "signals" subscription (request id) of an app that is read for nothing
// else; the names seen on the way are kept in `seen`.
struct SignalWait {
  raw_app::App& app;
  int id;
  std::vector<std::string> seen;

  explicit SignalWait(raw_app::App& a) : app(a) {
    id = app.request("signals");
    auto ok = app.read();
    EXPECT_TRUE(ok && ok->map_get("sig")) << "the subscription's first sig";
  }
  bool wait(const std::string& name, int timeout_ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto v = app.read(static_cast<int>(left.count()) + 1);
      if (!v) return false;
      const CborValue* sig = v->map_get("sig");
      if (!sig || sig->as_i64() != id) continue;
      const CborValue* data = v->map_get("data");
      const CborValue* first = data && data->as_array() && !data->as_array()->empty() ? &(*data->as_array())[0] : nullptr;
      seen.push_back(text_of(first));
      if (seen.back() == name) return true;
    }
    return false;
  }
};

// An admin app of a core process that only listens for signals.
struct Signals {
  AppOn on;
  SignalWait w;
  Signals(const Core& core, uint8_t seed) : on(core, "signals", seed, true), w(on.app) {}
  bool wait(const std::string& name, int timeout_ms = 15000) { return w.wait(name, timeout_ms); }
};

inline const CborValue* ack_data(const std::optional<CborValue>& reply) {
  return reply && reply->map_get("ack") ? reply->map_get("data") : nullptr;
}
inline int64_t err_code(const std::optional<CborValue>& reply) {
  const CborValue* code = reply ? at_path(*reply, {"data", "code"}) : nullptr;
  return code && code->as_i64() ? *code->as_i64() : 0;
}
inline std::string err_msg(const std::optional<CborValue>& reply) { return reply ? text_of(at_path(*reply, {"data", "msg"})) : ""; }

inline std::vector<Bytes> contacts_of(raw_app::App& app, const TestIdentity& who) {
  auto got = app.call("identity.get", array({bytes(id_bytes(who.uid))}));
  std::vector<Bytes> out;
  const CborValue* data = ack_data(got);
  const CborValue* list = data ? data->map_get("contacts") : nullptr;
  for (size_t i = 0; list && list->as_array() && i < list->as_array()->size(); i++)
    out.push_back(*(*list->as_array())[i].as_bytes());
  return out;
}

inline std::vector<Bytes> signer_ids(raw_app::App& app, const Bytes& uid) {
  auto got = app.call("identity.get", array({bytes(uid)}));
  std::vector<Bytes> out;
  const CborValue* data = ack_data(got);
  const CborValue* list = data ? data->map_get("signers") : nullptr;
  for (size_t i = 0; list && list->as_array() && i < list->as_array()->size(); i++)
    out.push_back(*(*list->as_array())[i].map_get("signerId")->as_bytes());
  std::sort(out.begin(), out.end());
  return out;
}

inline CborValue::Array requests_of(raw_app::App& app) {
  auto got = app.call("identity.contact.request.list");
  const CborValue* data = ack_data(got);
  EXPECT_TRUE(data && data->as_array()) << "identity.contact.request.list";
  return data && data->as_array() ? *data->as_array() : CborValue::Array{};
}

// A document that names `of`'s uid and name but lists the given signers (the first of
// which usually signs it), with one host (host id bytes all `host`) at that node port.
inline Bytes document_listing(const TestIdentity& of, std::initializer_list<const TestIdentity*> signers,
                              uint16_t port, uint8_t host = 0xEE) {
  CborValue::Array list;
  for (const TestIdentity* s : signers)
    list.push_back(map({{"signerId", bytes(id_bytes(s->signer_id))}, {"pubkey", bytes(id_bytes(s->public_key))},
                        {"name", text(s->name)}}));
  return vesk::encode_value(map({{"uid", bytes(id_bytes(of.uid))},
                                 {"name", text(of.name)},
                                 {"signers", CborValue::array(std::move(list))},
                                 {"hosts", array({map({{"host_id", bytes(Bytes(32, host))},
                                                       {"name", text("desk")},
                                                       {"transports", array({text("vesk://127.0.0.1:" +
                                                                                  std::to_string(port))})}})})}}));
}

// The transports of every host the admin app sees for uid.
inline std::vector<std::string> transports_of(raw_app::App& app, const uint8_t* uid) {
  std::vector<std::string> out;
  auto got = app.call("identity.get", array({bytes(id_bytes(uid))}));
  const CborValue* hosts = ack_data(got) ? ack_data(got)->map_get("hosts") : nullptr;
  for (size_t i = 0; hosts && hosts->as_array() && i < hosts->as_array()->size(); i++) {
    const CborValue* t = (*hosts->as_array())[i].map_get("transports");
    for (size_t j = 0; t && t->as_array() && j < t->as_array()->size(); j++) out.push_back(text_of(&(*t->as_array())[j]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The uids of the nearby table's entries.
inline std::vector<Bytes> nearby_uids(raw_app::App& app) {
  std::vector<Bytes> out;
  auto got = app.call("nearby.list");
  const CborValue* list = ack_data(got);
  for (size_t i = 0; list && list->as_array() && i < list->as_array()->size(); i++)
    if (auto uid = bytes_of((*list->as_array())[i].map_get("ruid"))) out.push_back(*uid);
  return out;
}

}  // namespace request_peers
