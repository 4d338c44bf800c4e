// What the core-to-core tests share: a core process with its node port and app
// socket, a raw node peer that speaks core-to-core RPC inside its running connection
// ({"req"} and {"res"} wire messages), and the shapes of the app events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/apps/tests/raw_app.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"
#include "document-store/cbor/cbor.h"

namespace c2c {

using raw_app::bytes;
using raw_app::map;
using vesk::CborValue;

inline const std::vector<std::string> kEnv = {"VESK_STUN_HOST=stun.test.invalid"};

inline Bytes id_bytes(const uint8_t* p) { return Bytes(p, p + 32); }

inline CborValue text(const std::string& s) { return CborValue::text(s); }
inline CborValue array(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }

inline std::optional<Bytes> bytes_of(const CborValue* v) {
  if (!v || !v->as_bytes()) return std::nullopt;
  return *v->as_bytes();
}
inline std::string text_of(const CborValue* v) { return v && v->as_text() ? *v->as_text() : std::string(); }
inline const CborValue* at_path(const CborValue& v, std::initializer_list<const char*> path) {
  const CborValue* cur = &v;
  for (const char* key : path) {
    cur = cur ? cur->map_get(key) : nullptr;
  }
  return cur;
}

// A core started in its own state directory with -Q (apps are approved at once), on
// a node port of the system's choice, serving apps on "<dir>/s".
struct Core {
  std::string dir = make_temp_dir();
  CoreProcess process;
  uint16_t port = 0;
  bool outside_off = true;  // -n: no relay client, no ICE
  std::vector<std::string> env = kEnv;

  void start(const std::vector<std::string>& extra = {}, const std::string& port_arg = "0") {
    std::vector<std::string> args = {vesk_core_path(), "-b", "-l", "-Q", "-p", port_arg, "-t", "unix:s"};
    if (outside_off) args.insert(args.begin() + 1, "-n");
    args.insert(args.end(), extra.begin(), extra.end());
    process.start(args, dir, env);
    if (port_arg != "0") {
      port = static_cast<uint16_t>(std::stoi(port_arg));
    } else {
      // A port of the system's choice is named.
      ASSERT_TRUE(process.wait_for_output("Node port ")) << process.out << process.err;
      size_t at = process.out.find("Node port ");
      port = static_cast<uint16_t>(std::stoi(process.out.substr(at + 10)));
    }
    ASSERT_TRUE(process.wait_for_output("App transport: unix:s")) << process.out << process.err;
  }
  std::string socket_path() const { return dir + "/s"; }
  ~Core() {
    process.kill_now();
    std::filesystem::remove_all(dir);
  }
};

// The core names its app transport as it starts listening: a refused attempt is
// retried within a bound.
inline int connect_app(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int fd;
  while ((fd = raw_app::connect_unix(path)) < 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);
  }
  return fd;
}

// A registered app on the core's socket (approved by -Q; admin when asked).
struct AppOn {
  raw_app::App app;
  AppOn(const Core& core, const std::string& name, uint8_t seed, bool admin,
        std::vector<std::string> protocols = {"chat"})
      : app(connect_app(core.socket_path()), name, seed) {
    EXPECT_TRUE(app.connect(protocols, admin)) << name;
  }
};

// Reads the app's frames until one is an event of that type (other frames are skipped
// and returned in `skipped` when given).
inline std::optional<CborValue> next_event(raw_app::App& app, const std::string& type, int timeout_ms = 5000,
                                           std::vector<CborValue>* skipped = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    auto v = app.read(left > 0 ? left : 1);
    if (!v) return std::nullopt;
    if (text_of(v->map_get("type")) == type) return v;
    if (skipped) skipped->push_back(*v);
  }
  return std::nullopt;
}

// Every frame that reaches the app before the answer to a "version" call: since the
// core handles one app's frames in order, anything it sent the app earlier is in here.
inline std::vector<CborValue> drain_until_barrier(raw_app::App& app) {
  std::vector<CborValue> seen;
  int id = app.request("version");
  for (;;) {
    auto v = app.read(5000);
    if (!v) {
      ADD_FAILURE() << "no answer to the barrier call";
      return seen;
    }
    if (raw_app::App::is_reply_to(*v, id)) return seen;
    seen.push_back(*v);
  }
}

inline int count_events(const std::vector<CborValue>& frames, const std::string& type) {
  int n = 0;
  for (const CborValue& v : frames) n += text_of(v.map_get("type")) == type ? 1 : 0;
  return n;
}

// A node peer past its handshake that exchanges core-to-core RPC maps.
class RpcPeer {
 public:
  // from: the local address to connect from (a loopback address other than 127.0.0.1
  // makes the peer another host).
  bool join(uint16_t port, const TestIdentity& me, const TestIdentity& core_identity, bool contact_request = false,
            const std::string& from = "") {
    std::string why;
    if (!wire_->connect_to(port, from.empty() ? nullptr : from.c_str())) return false;
    bool ok = wire_->client_handshake(me, core_identity, &why, false, contact_request ? 0x13 : 0x12);
    if (!ok) ADD_FAILURE() << why;
    return ok;
  }
  // The other side: listens on a loopback port; serve() takes the core's connection and
  // answers its handshake as `me`.
  uint16_t listen() { return wire_->listen_any(); }
  bool serve(const TestIdentity& me, int timeout_ms = 5000) {
    std::string why;
    if (!wire_->accept_one(timeout_ms)) return false;
    bool ok = wire_->server_handshake(me, &why);
    if (!ok) ADD_FAILURE() << why;
    return ok;
  }
  // Closes the connection.
  void drop() { wire_.reset(); }
  // Names this host id in the handshakes that follow.
  void as_host(const uint8_t host[32]) { wire_->set_host_id(host); }

  bool send(const char* key, const Bytes& inner) {
    return wire_->send_encrypted(vesk::encode_value(map({{key, CborValue::bytes(inner)}})));
  }
  bool request(const CborValue& req) { return send("req", vesk::encode_value(req)); }
  bool reply(const CborValue& res) { return send("res", vesk::encode_value(res)); }

  // The next wire message of that kind ("req" or "res"), decoded from its inner bytes
  // (which go to `raw` when given). Pings are answered; messages of the other kind are
  // kept for later calls.
  std::optional<CborValue> next(const char* key, int timeout_ms = 5000, Bytes* raw = nullptr) {
    std::vector<Held>& mine = std::string(key) == "req" ? reqs_ : ress_;
    if (!mine.empty()) return take(mine, 0, raw);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read_one(left_ms(deadline))) return std::nullopt;
      if (!mine.empty()) return take(mine, 0, raw);
    }
    return std::nullopt;
  }
  // The next reply (sigs included) to request id; replies to other ids are kept.
  std::optional<CborValue> reply_to(int id, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t seen = 0;;) {
      for (; seen < ress_.size(); seen++)
        if (raw_app::App::is_reply_to(ress_[seen].value, id)) return take(ress_, seen, nullptr);
      if (std::chrono::steady_clock::now() >= deadline || !read_one(left_ms(deadline))) return std::nullopt;
    }
  }
  // A ping answered: every message the core wrote on this connection before it has
  // been read; those not yet taken are returned.
  std::vector<CborValue> barrier() {
    EXPECT_TRUE(wire_->send_encrypted(cbor_map_bool("ping", true)));
    pong_ = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    while (!pong_ && read_one(left_ms(deadline))) {
    }
    EXPECT_TRUE(pong_) << "no pong";
    std::vector<CborValue> out;
    for (auto* list : {&reqs_, &ress_})
      for (Held& h : *list) out.push_back(h.value);
    reqs_.clear();
    ress_.clear();
    return out;
  }

 private:
  struct Held {
    CborValue value;
    Bytes raw;
  };
  static int left_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 1;
  }
  static CborValue take(std::vector<Held>& list, size_t at, Bytes* raw) {
    Held h = std::move(list[at]);
    list.erase(list.begin() + static_cast<long>(at));
    if (raw) *raw = std::move(h.raw);
    return std::move(h.value);
  }
  // Reads one wire message and files it; false when none came or it was not readable.
  bool read_one(int timeout_ms) {
    Bytes plain;
    if (!wire_->read_encrypted(plain, timeout_ms)) return false;
    auto outer = vesk::decode_cbor(plain);
    if (!outer) return false;
    if (outer->map_get("ping")) return wire_->send_encrypted(cbor_map_bool("pong", true));
    if (outer->map_get("pong")) {
      pong_ = true;
      return true;
    }
    for (auto [key, list] : {std::pair{"req", &reqs_}, std::pair{"res", &ress_}}) {
      const CborValue* inner = outer->map_get(key);
      if (!inner || !inner->as_bytes()) continue;
      auto v = vesk::decode_cbor(*inner->as_bytes());
      if (!v) return false;
      list->push_back(Held{*v, *inner->as_bytes()});
    }
    return true;
  }

  std::unique_ptr<WirePeer> wire_ = std::make_unique<WirePeer>();
  std::vector<Held> reqs_, ress_;
  bool pong_ = false;
};

}  // namespace c2c
