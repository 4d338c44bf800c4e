// A node peer over a raw socket for tests: it speaks the node wire protocol step by
// step, on either side, so a test can stop anywhere or send what a faulty peer would.
// It also writes identity databases for the cores it talks to.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct vesk_context;

using Bytes = std::vector<uint8_t>;

// A signing key and the identity it belongs to (uid = SHA-256 of the public key).
struct TestIdentity {
  std::string name;
  uint8_t public_key[32];
  uint8_t private_key[64];
  uint8_t uid[32];
  uint8_t signer_id[32];
  explicit TestIdentity(const std::string& name, uint8_t seed_byte);
};

struct TestHost {
  uint8_t host_id[32];
  std::string transport;  // "vesk://127.0.0.1:port"
};

// One entry of an identity database.
struct TestDbEntry {
  const TestIdentity* identity;
  bool own;  // the database holds its private key
  std::vector<const TestIdentity*> contacts;
  std::vector<TestHost> hosts;
};

// Writes vesk_identity_db.cbor into dir.
void write_identity_db(const std::string& dir, const std::vector<TestDbEntry>& entries);

class WirePeer {
 public:
  WirePeer();
  ~WirePeer();
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;

  // Connects to the port on 127.0.0.1, from the loopback address `from` when given
  // (each of 127.0.0.0/8 is a source of its own to the core).
  bool connect_to(uint16_t port, const char* from = nullptr);
  // Listens on a port of the system's choice, on 127.0.0.1 or the loopback address
  // `on`; accept() takes the connection.
  uint16_t listen_any(const char* on = nullptr);
  bool accept_one(int timeout_ms = 5000);

  bool send_raw(const Bytes& bytes);
  // Reads exactly n bytes within the bound.
  bool read_exact(Bytes& out, size_t n, int timeout_ms = 5000);
  // True when the other end closed (or reset) the connection within the bound.
  bool closed_by_peer(int timeout_ms = 5000);

  // Client side.
  Bytes hello(const TestIdentity& me, const TestIdentity& them, uint8_t type_byte = 0x12) const;
  // Hello, DH exchange, signatures and handshake maps; true once running.
  // With stop_after_dh, stops once both DH messages went and the keys are derived.
  // type_byte 0x13 makes it a contact-request connection.
  bool client_handshake(const TestIdentity& me, const TestIdentity& them, std::string* why = nullptr,
                        bool stop_after_dh = false, uint8_t type_byte = 0x12);

  // Server side: reads the hello and answers with the server DH message cut to `dh_length`
  // payload bytes (416 is the whole message).
  bool server_start(const TestIdentity& me, size_t dh_length = 416);
  // Reads the client DH message and derives the server's keys.
  bool server_finish_dh();
  // The whole server side: hello, DH, signatures and handshake maps; true once running.
  // The peer's signature is not checked (a contact-request connection asks for none).
  bool server_handshake(const TestIdentity& me, std::string* why = nullptr);
  // The hello the client sent, once server_start read it.
  const Bytes& client_hello() const { return client_hello_; }

  // Frames with their keys (after a handshake).
  bool send_encrypted(const Bytes& plaintext);
  // A handshake frame (2-byte length) with its payload as given.
  bool send_frame_raw(const Bytes& payload);
  bool read_encrypted(Bytes& plaintext, int timeout_ms = 5000);
  // A running frame with its raw payload as given (no encryption).
  bool send_running_raw(const Bytes& payload);
  // Encrypts plaintext and flips one bit of its tag.
  bool send_flipped_tag(const Bytes& plaintext);
  // A running frame of plaintext, sealed as usual, with the LAST flag set in its header.
  bool send_flagged_last(const Bytes& plaintext);

  bool running() const;
  const uint8_t* peer_host_id() const { return peer_host_; }
  // The host id this peer names in its handshake map (random unless set).
  void set_host_id(const uint8_t host[32]) { memcpy(host_, host, 32); }

 private:
  bool read_frame(Bytes& payload, int timeout_ms);
  int fd_ = -1;
  int listen_fd_ = -1;
  vesk_context* ctx_ = nullptr;  // keys, IVs and state, as a core keeps them
  uint8_t peer_host_[32] = {};
  uint8_t host_[32];  // this peer's host id, new for every peer
  Bytes client_hello_;
};

// A TCP port that was free a moment ago.
uint16_t free_tcp_port();

// CBOR helpers for wire messages.
Bytes cbor_map_bool(const char* key, bool value);
Bytes cbor_map_int(const char* key, int value);
Bytes cbor_map_bytes(const char* key, const Bytes& value);
// Reads a bool member of a map; false when absent.
bool cbor_has_bool(const Bytes& map, const char* key, bool value);
