/*
 * Plays either end of a node connection over a blocking socket, using the core's own key
 * derivation, framing and encryption on a private context. A connection comes from connect_to or
 * from listen_any and accept_one, and both leave it in the same descriptor, which the context's
 * send hook reads. The handshake calls advance the context's protocol state by hand, and that
 * state decides which frame header is expected, so encrypted calls need a completed key exchange.
 * The rest builds identity databases and small CBOR maps for tests.
 */
#include "wire_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

// The seed is one byte repeated 32 times, so the same seed byte gives the same keys, uid and
// signer id in every run.
TestIdentity::TestIdentity(const std::string& n, uint8_t seed_byte) : name(n) {
  uint8_t seed[32];
  memset(seed, seed_byte, 32);
  vesk_ed25519_keypair(public_key, private_key, seed);
  vesk_sha256(public_key, 32, uid);
  vesk_signer_id(public_key, signer_id);
}

// The database write takes no path, so the working directory is switched to dir for the duration
// and put back at the end. That directory is process-wide, so nothing else may rely on relative
// paths meanwhile.
void write_identity_db(const std::string& dir, const std::vector<TestDbEntry>& entries) {
  vesk_platform_install_defaults();
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto* core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
  for (const TestDbEntry& e : entries) {
    vesk_identity r{};
    memcpy(r.uid, e.identity->uid, 32);
    strncpy(r.name, e.identity->name.c_str(), 47);
    vesk_identity_store_entry(core, &r);
    vesk_signer s{};
    memcpy(s.public_key, e.identity->public_key, 32);
    // Without own, the signer keeps only its public key and has_privkey stays 0 from the zeroed
    // struct.
    if (e.own) {
      memcpy(s.private_key, e.identity->private_key, 64);
      s.has_privkey = 1;
    }
    strncpy(s.name, "device", 47);
    vesk_identity_add_signer(core, e.identity->uid, &s);
  }
  // Contacts and hosts are added in a second pass, once every identity is stored, so an entry may
  // name a contact that comes later in the list.
  for (const TestDbEntry& e : entries) {
    for (const TestIdentity* c : e.contacts) vesk_identity_add_contact(core, e.identity->uid, c->uid);
    for (const TestHost& h : e.hosts) {
      vesk_identity_host host{};
      memcpy(host.host_id, h.host_id, 32);
      strncpy(host.transports[0], h.transport.c_str(), 63);
      host.transport_count = 1;
      vesk_identity_update_host(core, e.identity->uid, &host);
    }
  }
  vesk_identity_db_write(core);
  vesk_identity_clear_all(core);
  if (core->identities) vesk_platform_free(core->identities);
  free(core);
  std::filesystem::current_path(old);
}

namespace {

// Returns the whole length or -1, never a partial count, since short sends are continued.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process.
int send_to_fd(vesk_context* ctx, const uint8_t* bytes, int length) {
  int fd = *static_cast<int*>(ctx->send_arg);
  int done = 0;
  while (done < length) {
    ssize_t n = send(fd, bytes + done, (size_t)(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (int)n;
  }
  return done;
}

// A hangup or socket error also makes poll return above 0; the recv that follows then reports it.
// A timeout gives false.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

WirePeer::WirePeer() {
  ctx_ = static_cast<vesk_context*>(calloc(1, sizeof(vesk_context)));
  ctx_->state = VESK_CONTEXT_IN_MAKING;
  ctx_->send = send_to_fd;
  // The hook gets the address of the member, not its value, so it follows fd_ when a connection is
  // opened later. The peer must therefore stay at one address.
  ctx_->send_arg = &fd_;
  vesk_os_random(host_, sizeof host_);
}

WirePeer::~WirePeer() {
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  // The crypto state hangs off the context, so it is released before the context itself.
  vesk_connection_crypto_free(ctx_);
  free(ctx_);
}

// Every message goes out in one write: none waits for the previous one's ACK.
static void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool WirePeer::connect_to(uint16_t port, const char* from) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so binding fixes only the source address and the system picks the port.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (from && inet_pton(AF_INET, from, &source.sin_addr) != 1) return false;
  // The core names its port just before it listens: a refused attempt is retried
  // within a bound.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each attempt takes a new socket, because one whose connect failed cannot be relied on for
    // another try.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from && bind(fd_, (sockaddr*)&source, sizeof source) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    if (connect(fd_, (sockaddr*)&a, sizeof a) == 0) {
      no_delay(fd_);
      return true;
    }
    close(fd_);
    fd_ = -1;
    if (errno != ECONNREFUSED || std::chrono::steady_clock::now() > end) return false;
    // With no descriptors to watch, poll is just a 5 ms pause between attempts.
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);
  }
}

// Returns 0 on failure. Binding to port 0 lets the system choose, so the real port is read back
// with getsockname.
uint16_t WirePeer::listen_any(const char* on) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (on && inet_pton(AF_INET, on, &a.sin_addr) != 1) return 0;
  if (bind(listen_fd_, (sockaddr*)&a, sizeof a) != 0 || listen(listen_fd_, 4) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(listen_fd_, (sockaddr*)&a, &len);
  return ntohs(a.sin_port);
}

bool WirePeer::accept_one(int timeout_ms) {
  if (!wait_readable(listen_fd_, timeout_ms)) return false;
  fd_ = accept(listen_fd_, nullptr, nullptr);
  if (fd_ >= 0) no_delay(fd_);
  return fd_ >= 0;
}

// The bytes bypass framing and encryption. An empty vector sends nothing and counts as success.
bool WirePeer::send_raw(const Bytes& bytes) { return send_to_fd(ctx_, bytes.data(), (int)bytes.size()) == (int)bytes.size(); }

// The deadline is fixed on entry, so data arriving in pieces cannot stretch the wait. On failure
// out already has size n but may be only partly filled; n of 0 succeeds at once.
bool WirePeer::read_exact(Bytes& out, size_t n, int timeout_ms) {
  out.resize(n);
  size_t got = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got < n) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_readable(fd_, left)) return false;
    ssize_t r = recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// Data still in flight is read and dropped, so only the end of the stream or a receive error gives
// true. A peer that keeps sending past the deadline gives false.
bool WirePeer::closed_by_peer(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[4096];
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_readable(fd_, left)) return false;
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// The uid of the receiver fills bytes 3 to 34, the sender's uid 67 to 98 and its signer id 99 to
// 130. Bytes 35 to 66 stay zero.
Bytes WirePeer::hello(const TestIdentity& me, const TestIdentity& them, uint8_t type_byte) const {
  Bytes h(VESK_HELLO_SIZE, 0);
  h[0] = 'V';
  h[1] = '.';
  h[2] = type_byte;
  memcpy(&h[3], them.uid, 32);
  memcpy(&h[67], me.uid, 32);
  memcpy(&h[99], me.signer_id, 32);
  return h;
}

// Before the running state a header is a 2-byte big-endian length, so 00 50 announces 80 bytes.
// Once running it is a first byte, not checked here, and a 4-byte length. Reading with the wrong
// state would misplace every later frame boundary.
bool WirePeer::read_frame(Bytes& payload, int timeout_ms) {
  Bytes header;
  uint32_t len;
  if (ctx_->protocol_state == VESK_PROTO_RUNNING) {
    if (!read_exact(header, 5, timeout_ms)) return false;
    len = (uint32_t)header[1] << 24 | (uint32_t)header[2] << 16 | (uint32_t)header[3] << 8 | header[4];
  } else {
    if (!read_exact(header, 2, timeout_ms)) return false;
    len = (uint32_t)header[0] << 8 | header[1];
  }
  return read_exact(payload, len, timeout_ms);
}

// The tag follows the ciphertext, so the last VESK_TAG_SIZE bytes are split off. A payload of just
// a tag decrypts to an empty plaintext; a shorter one is refused.
static bool decrypt_payload(vesk_context* ctx, const Bytes& payload, Bytes& plain) {
  if (payload.size() < VESK_TAG_SIZE) return false;
  size_t n = payload.size() - VESK_TAG_SIZE;
  plain.assign(n, 0);
  return vesk_connection_decrypt(ctx, payload.data(), (uint32_t)n, payload.data() + n, VESK_TAG_SIZE, plain.data(),
                                 (uint32_t)n) == 0;
}

static Bytes own_map(const uint8_t host[32]) {
  uint8_t buf[200];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bytes(&w, "host", host, 32);
  vesk_cbor_put_int(&w, "max_frame_kb", 4096);
  size_t n = vesk_cbor_writer_finish(&w);
  return Bytes(buf, buf + n);
}

// Needs a connected socket. Each step returns at its first failure, with why naming it; why is
// left untouched on success.
bool WirePeer::client_handshake(const TestIdentity& me, const TestIdentity& them, std::string* why,
                                bool stop_after_dh, uint8_t type_byte) {
  auto fail = [&](const char* what) {
    if (why) *why = what;
    return false;
  };
  if (!send_raw(hello(me, them, type_byte))) return fail("hello not sent");
  // Like the core, the key pair is made while the server makes its own.
  vesk_dh* dhm = vesk_dh_setup();
  // The prefix 01 80 is the length 384 (1 * 256 + 128), the size of the public value after it.
  Bytes msg(2 + 384);
  msg[0] = 0x01;
  msg[1] = 0x80;
  bool made = dhm && vesk_dh_make_public(dhm, msg.data() + 2) == 0;
  Bytes header, dh;
  // Used while dhm is still held, so that every early exit releases it; after the secret is
  // computed, plain fail is enough.
  auto dh_fail = [&](const char* what) {
    vesk_dh_free(dhm);
    return fail(what);
  };
  // 01 A0 is 416: a 32-byte signer id followed by the 384-byte public value.
  if (!read_exact(header, 2) || header[0] != 0x01 || header[1] != 0xA0) return dh_fail("no server DH header 01 a0");
  if (!read_exact(dh, 416)) return dh_fail("no server DH message");
  if (memcmp(dh.data(), them.signer_id, 32) != 0) return dh_fail("server signer id");
  if (!made || vesk_dh_read_public(dhm, dh.data() + 32, 384) != 0) return dh_fail("DH");
  // Sent before the secret is computed, as the core does: both ends then compute it at once.
  if (!send_raw(msg)) return dh_fail("client DH not sent");
  uint8_t secret[384];
  bool ok = vesk_dh_calc_secret(dhm, secret) == 0;
  vesk_dh_free(dhm);
  if (!ok) return fail("DH");
  // The last argument tells the ends apart: the client passes true and the server false, so the
  // two derive matching keys for opposite roles.
  vesk_derive_keys(ctx_, secret, true);
  vesk_derive_hashes(ctx_, secret);
  ctx_->protocol_state = VESK_PROTO_SEND_CLIENT_HASH;
  if (stop_after_dh) return true;
  uint8_t sig[64];
  // Each end signs its own hash and checks the other's signature against the other hash, so one
  // signature cannot stand in for the other.
  vesk_ed25519_sign(sig, ctx_->client_hash, 32, me.private_key);
  if (vesk_connection_write(nullptr, ctx_, sig, 64) != 0) return fail("signature not sent");
  Bytes payload, plain;
  // 80 is the 64-byte signature plus its tag; the check keeps the verify below from reading past a
  // short plaintext.
  if (!read_frame(payload, 5000) || payload.size() != 80 || !decrypt_payload(ctx_, payload, plain))
    return fail("server signature frame");
  if (!vesk_ed25519_verify(plain.data(), ctx_->server_hash, 32, them.public_key)) return fail("server signature");
  ctx_->protocol_state = VESK_PROTO_HANDSHAKE;
  // The server sends its map first and the client answers. If both ends read first, both would
  // wait until the timeout.
  if (!read_frame(payload, 5000) || !decrypt_payload(ctx_, payload, plain)) return fail("server map");
  vesk_cbor_value reader, v;
  size_t n = 0;
  if (vesk_cbor_get_path(&reader, plain.data(), plain.size(), "host", &v) != 0 ||
      vesk_cbor_get_bytes(&v, peer_host_, 32, &n) != 0 || n != 32)
    return fail("server map host");
  // Only the presence of the key is tested; its value is not used.
  if (vesk_cbor_get_path(&reader, plain.data(), plain.size(), "max_frame_kb", &v) != 0) return fail("max_frame_kb");
  Bytes map = own_map(host_);
  if (vesk_connection_write(nullptr, ctx_, map.data(), (uint32_t)map.size()) != 0) return fail("map not sent");
  // Set only after the map is written, since the map still belongs to the handshake; from here
  // read_frame expects the 5-byte header.
  ctx_->protocol_state = VESK_PROTO_RUNNING;
  return true;
}

bool WirePeer::server_start(const TestIdentity& me, size_t dh_length) {
  Bytes hello_bytes;
  if (!read_exact(hello_bytes, VESK_HELLO_SIZE)) return false;
  client_hello_ = hello_bytes;
  // An exchange left from an earlier call on this peer is released before its pointer is replaced.
  vesk_dh_free(ctx_->dh_context);
  ctx_->dh_context = vesk_dh_setup();
  Bytes msg(2 + 416);
  memcpy(&msg[2], me.signer_id, 32);
  // Offset 34 skips the 2-byte length and the 32-byte signer id.
  if (!ctx_->dh_context || vesk_dh_make_public(ctx_->dh_context, msg.data() + 34) != 0) return false;
  // The prefix states the shortened length, so the frame itself is consistent and only its content
  // is too short: a dh_length of 100 sends 00 64 and 100 bytes.
  msg.resize(2 + dh_length);
  msg[0] = (uint8_t)(dh_length >> 8);
  msg[1] = (uint8_t)dh_length;
  return send_raw(msg);
}

// The length has two bytes, so the payload must stay below 65536 bytes; 300 bytes get the prefix
// 01 2C.
bool WirePeer::send_frame_raw(const Bytes& payload) {
  Bytes frame = {(uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return send_raw(frame);
}

// Uses the key pair made by server_start, which must have run first; without it the call returns
// false after reading the client's message.
bool WirePeer::server_finish_dh() {
  Bytes header, pub;
  if (!read_exact(header, 2) || header[0] != 0x01 || header[1] != 0x80 || !read_exact(pub, 384)) return false;
  vesk_dh* dhm = ctx_->dh_context;
  uint8_t secret[384];
  if (!dhm || vesk_dh_read_public(dhm, pub.data(), pub.size()) != 0 || vesk_dh_calc_secret(dhm, secret) != 0)
    return false;
  vesk_derive_keys(ctx_, secret, false);
  vesk_derive_hashes(ctx_, secret);
  ctx_->protocol_state = VESK_PROTO_SERVER_VERIFY_CLIENT_HASH;
  return true;
}

bool WirePeer::server_handshake(const TestIdentity& me, std::string* why) {
  auto fail = [&](const char* what) {
    if (why) *why = what;
    return false;
  };
  if (!server_start(me)) return fail("no hello, or the server DH message not sent");
  if (!server_finish_dh()) return fail("client DH message");
  uint8_t sig[64];
  // The signature goes out before the client's is read. The client does the same, so neither end
  // waits for the other here.
  vesk_ed25519_sign(sig, ctx_->server_hash, 32, me.private_key);
  if (vesk_connection_write(nullptr, ctx_, sig, 64) != 0) return fail("signature not sent");
  Bytes payload, plain;
  if (!read_frame(payload, 5000) || !decrypt_payload(ctx_, payload, plain) || plain.size() != 64)
    return fail("client signature frame");
  Bytes map = own_map(host_);
  if (vesk_connection_write(nullptr, ctx_, map.data(), (uint32_t)map.size()) != 0) return fail("map not sent");
  if (!read_frame(payload, 5000) || !decrypt_payload(ctx_, payload, plain)) return fail("client map");
  vesk_cbor_value reader, v;
  size_t n = 0;
  if (vesk_cbor_get_path(&reader, plain.data(), plain.size(), "host", &v) != 0 ||
      vesk_cbor_get_bytes(&v, peer_host_, 32, &n) != 0 || n != 32)
    return fail("client map host");
  ctx_->protocol_state = VESK_PROTO_RUNNING;
  return true;
}

// Port 0 asks the system for an unused port; closing the socket gives it up again, so the caller
// can bind it.
uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(fd, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WirePeer::send_encrypted(const Bytes& plaintext) {
  return vesk_connection_write(nullptr, ctx_, plaintext.data(), (uint32_t)plaintext.size()) == 0;
}

// False covers a timeout, a closed connection and a payload that does not decrypt; the caller
// cannot tell them apart.
bool WirePeer::read_encrypted(Bytes& plaintext, int timeout_ms) {
  Bytes payload;
  return read_frame(payload, timeout_ms) && decrypt_payload(ctx_, payload, plaintext);
}

// The length takes four bytes here: a 300-byte payload goes out after 20 00 00 01 2C.
bool WirePeer::send_running_raw(const Bytes& payload) {
  Bytes frame = {0x20, (uint8_t)(payload.size() >> 24), (uint8_t)(payload.size() >> 16), (uint8_t)(payload.size() >> 8),
                 (uint8_t)payload.size()};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return send_raw(frame);
}

// Holds the bytes of the latest captured send, replacing earlier ones; both functions that alter a
// sealed frame share it.
static Bytes g_captured;
static int capture_send(vesk_context*, const uint8_t* bytes, int length) {
  g_captured.assign(bytes, bytes + length);
  return length;
}

bool WirePeer::send_flipped_tag(const Bytes& plaintext) {
  vesk_send_fn real = ctx_->send;
  ctx_->send = capture_send;
  int32_t r = vesk_connection_write(nullptr, ctx_, plaintext.data(), (uint32_t)plaintext.size());
  // The real hook goes back before the result is checked, so a failed write does not leave the
  // context sending into the capture.
  ctx_->send = real;
  if (r != 0) return false;
  // The tag ends the frame, so flipping a bit of the last byte leaves header and ciphertext
  // intact.
  g_captured.back() ^= 0x01;
  return send_raw(g_captured);
}

// Only meaningful once running: in a handshake frame the first byte is part of the length. The
// flag is set after sealing, on the captured copy.
bool WirePeer::send_flagged_last(const Bytes& plaintext) {
  vesk_send_fn real = ctx_->send;
  ctx_->send = capture_send;
  int32_t r = vesk_connection_write(nullptr, ctx_, plaintext.data(), (uint32_t)plaintext.size());
  ctx_->send = real;
  if (r != 0) return false;
  g_captured[0] |= 0x01;
  return send_raw(g_captured);
}

bool WirePeer::running() const { return ctx_->protocol_state == VESK_PROTO_RUNNING; }

// Key and value must fit the 64-byte buffer together, so this is meant for short keys.
Bytes cbor_map_bool(const char* key, bool value) {
  uint8_t buf[64];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bool(&w, key, value);
  size_t n = vesk_cbor_writer_finish(&w);
  return Bytes(buf, buf + n);
}

Bytes cbor_map_int(const char* key, int value) {
  uint8_t buf[64];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_int(&w, key, value);
  size_t n = vesk_cbor_writer_finish(&w);
  return Bytes(buf, buf + n);
}

// The 64 spare bytes leave room for the map framing and a short key; the buffer is then trimmed to
// the length the writer reports.
Bytes cbor_map_bytes(const char* key, const Bytes& value) {
  Bytes buf(value.size() + 64);
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf.data(), buf.size());
  vesk_cbor_put_bytes(&w, key, value.data(), value.size());
  buf.resize(vesk_cbor_writer_finish(&w));
  return buf;
}

// A missing key or a value of another type gives false even when value is false, so asking for
// false proves the key is there.
bool cbor_has_bool(const Bytes& map, const char* key, bool value) {
  vesk_cbor_value reader, v;
  bool b = false;
  return vesk_cbor_get_path(&reader, map.data(), map.size(), key, &v) == 0 && vesk_cbor_get_bool(&v, &b) == 0 &&
         b == value;
}
