// The node wire protocol that runs on one connection context: the hello, the
// Diffie-Hellman exchange, the signatures over the derived hashes, the handshake maps,
// and then AES-128-GCM frames carrying the wire messages req, res, ping and pong.
// The transports raise the connection events and feed the context's input; the
// contexts themselves are vesk_context.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;
struct vesk_context;
struct vesk_dh;

#define VESK_HELLO_SIZE 131
#define VESK_DH_PUBLIC_SIZE 384
#define VESK_TAG_SIZE 16
#define VESK_SIGNATURE_SIZE 64
#define VESK_HANDSHAKE_MAP_CAPACITY 500
#define VESK_MAX_FRAME_KB 4096

enum vesk_protocol_state : int32_t {
  VESK_PROTO_INITIAL = 0,
  VESK_PROTO_DH = 1,
  VESK_PROTO_SEND_CLIENT_HASH = 2,
  VESK_PROTO_VERIFY_SERVER_HASH = 3,
  VESK_PROTO_HANDSHAKE = 4,
  VESK_PROTO_RUNNING = 5,
  VESK_PROTO_SERVER_DH = 6,
  VESK_PROTO_SERVER_VERIFY_CLIENT_HASH = 7,
  VESK_PROTO_SERVER_SEND_HANDSHAKE = 8,
  VESK_PROTO_SERVER_READ_REPLY = 9,
};

void vesk_connection_event(vesk_core* core, vesk_context* ctx, int event);
void vesk_transport_process(vesk_core* core, vesk_context* ctx);
// One frame payload, in the caller's own buffer: a running frame is decrypted in place.
void vesk_protocol_process(vesk_core* core, vesk_context* ctx, uint8_t* payload, uint32_t length);

// Encrypts and sends one message: 0 sent; 1 refused or failed; -2 an earlier message is
// still partly unsent; -3 only part went out (the rest goes with the next flush);
// -4 the transport failed.
int32_t vesk_connection_write(vesk_core* core, vesk_context* ctx, const uint8_t* data, uint32_t length);
// While on, running frames to TCP connections are gathered per connection (see
// vesk_context's `held`) and vesk_connection_write answers 0 for a gathered frame;
// turning it off sends what was gathered. The loop turns it on while it serves sockets.
void vesk_connection_gather_writes(bool on);
// Sends the connection's gathered frames: the results of vesk_connection_write (0 when
// nothing was held).
int32_t vesk_connection_send_held(vesk_context* ctx);
// Frees the gathered frames unsent (the connection is gone).
void vesk_connection_drop_held(vesk_context* ctx);
// 0 when the tag matched (the plaintext is then in `plaintext`), 1 otherwise.
int vesk_connection_decrypt(vesk_context* ctx, const uint8_t* ciphertext, uint32_t length, const uint8_t* tag,
                            uint32_t tag_length, uint8_t* plaintext, uint32_t capacity);

// Key schedule from the 384-byte shared secret, for the client or the server side.
void vesk_derive_keys(vesk_context* ctx, const uint8_t secret[VESK_DH_PUBLIC_SIZE], bool client);
void vesk_derive_hashes(vesk_context* ctx, const uint8_t secret[VESK_DH_PUBLIC_SIZE]);
// Frees what a connection's cryptography holds (its cipher states and any unfinished
// Diffie-Hellman exchange); the context's teardown calls it.
void vesk_connection_crypto_free(vesk_context* ctx);
// AES-128-GCM of length bytes from in to out (the same buffer or apart) under out_key
// and out_iv, no additional data, the tag to tag; out_iv is not advanced. 0 or 1.
int vesk_connection_seal(vesk_context* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                         uint8_t tag[VESK_TAG_SIZE]);

// One Diffie-Hellman exchange over the RFC 3526 3072-bit MODP group (group 15),
// generator 2. Null when out of memory.
vesk_dh* vesk_dh_setup(void);
void vesk_dh_free(vesk_dh* dh);
// A fresh key pair: the private value uniform over [2, p-2] from the platform random
// source, the public value as exactly 384 big-endian bytes. 0 or a negative error.
int vesk_dh_make_public(vesk_dh* dh, uint8_t public_value[VESK_DH_PUBLIC_SIZE]);
// The public value of the key pair made last; -1 when none was made.
int vesk_dh_public_value(const vesk_dh* dh, uint8_t public_value[VESK_DH_PUBLIC_SIZE]);
// The peer's public value, 1 to 384 big-endian bytes. 0 or a negative error.
int vesk_dh_read_public(vesk_dh* dh, const uint8_t* bytes, size_t length);
// The shared secret S, always 384 bytes (zeros in front when shorter), computed in time
// independent of the private value. A peer value outside [2, p-2] is refused. 0 or a
// negative error (secret then all zeros).
int vesk_dh_calc_secret(vesk_dh* dh, uint8_t secret[VESK_DH_PUBLIC_SIZE]);
// Bytes 4-11 of a GCM IV as a big-endian counter, increased by one.
void vesk_iv_advance(uint8_t iv[12]);

size_t vesk_handshake_build(vesk_core* core, vesk_context* ctx, uint8_t* buffer, size_t capacity);
// 0 parsed; 1 dropped (no usable host id; the state stays); -1 the connection was closed.
int vesk_handshake_parse(vesk_core* core, vesk_context* ctx, const uint8_t* plaintext, size_t length);
void vesk_wire_dispatch(vesk_core* core, vesk_context* ctx, const uint8_t* plaintext, size_t length);
int send_pong(vesk_core* core, vesk_context* ctx);
// Writes {"ping": true}; the result of vesk_connection_write.
int32_t vesk_send_ping(vesk_core* core, vesk_context* ctx);
// Sends unencrypted bytes (the hello, the DH messages); the results of vesk_connection_write.
int vesk_connection_send_plain(vesk_context* ctx, const uint8_t* bytes, uint32_t length);
