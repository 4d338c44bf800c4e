// The wire protocol's two machines for one context: the transport machine cuts the
// input into the hello, the relay session message and length-prefixed frames; the
// protocol machine runs the handshake on each frame and, once running, decrypts it
// and dispatches the wire message. The cryptography is in wire_crypto.cpp.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "core/api/peer_ops.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/events/vesk_events.h"
#include "core/ice/vesk_ice.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"
#include "core/requests/vesk_requests.h"

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

#define LOG(...)                     \
  do {                               \
    vesk_platform_printf(__VA_ARGS__); \
    vesk_platform_printf("\n");      \
  } while (0)

// The context still is the connection it was when processing began.
static bool still_open(const vesk_context* ctx, int32_t id) {
  return ctx->id == id && (ctx->state == VESK_CONTEXT_IN_MAKING || ctx->state == VESK_CONTEXT_CONNECTED);
}

static void free_dh(vesk_context* ctx) {
  vesk_dh_free(ctx->dh_context);
  ctx->dh_context = nullptr;
}

// ---- hello ---------------------------------------------------------------------------

static void send_hello(vesk_core* core, vesk_context* ctx) {
  uint8_t hello[VESK_HELLO_SIZE];
  hello[0] = 'V';
  hello[1] = '.';
  hello[2] = ctx->contact_request ? 0x13 : 0x12;
  memcpy(hello + 3, ctx->ruid, 32);
  memcpy(hello + 35, ctx->rhid, 32);
  memcpy(hello + 67, ctx->luid, 32);
  vesk_signer* own = vesk_identity_get_local_signer(core, ctx->luid);
  if (own) {
    vesk_signer_id(own->public_key, ctx->local_signer_id);
  }
  memcpy(hello + 99, ctx->local_signer_id, 32);
  vesk_connection_send_plain(ctx, hello, sizeof hello);
  // The client's key pair is made now, while the server makes its own, rather than
  // after the server's DH message: the two exponentiations overlap. Its public value
  // still goes out only in answer to the server's (state 1). A failure here is left
  // for state 1 to meet again and report.
  free_dh(ctx);
  vesk_dh* dh = vesk_dh_setup();
  uint8_t public_value[VESK_DH_PUBLIC_SIZE];
  if (dh && vesk_dh_make_public(dh, public_value) == 0) {
    ctx->dh_context = dh;
  } else {
    vesk_dh_free(dh);
  }
  OPENSSL_cleanse(public_value, sizeof public_value);
}

static void log_unknown_signer(vesk_core* core, vesk_context* ctx) {
  vesk_identity contact{};
  if (vesk_identity_get(core, ctx->ruid, &contact) != VESK_STATUS_OK) {
    LOG("Client signer not found in their identity (uid %02x%02x.., signer %02x%02x.., contact load failed)",
        ctx->ruid[0], ctx->ruid[1], ctx->remote_signer_id[0], ctx->remote_signer_id[1]);
    return;
  }
  LOG("Client signer not found in their identity: contact '%s' (uid %02x%02x..) presented signer %02x%02x.. — we "
      "know %d signer(s):",
      contact.name, ctx->ruid[0], ctx->ruid[1], ctx->remote_signer_id[0], ctx->remote_signer_id[1],
      (int)contact.signer_count);
  for (uint32_t i = 0; i < contact.signer_count; i++) {
    uint8_t sid[32];
    vesk_signer_id(contact.signers[i].public_key, sid);
    LOG("  known signer %d: %02x%02x.. '%s'", (int)i, sid[0], sid[1], contact.signers[i].name);
  }
  log_line("  → likely a stale contact; re-exchange/re-import it to pick up the peer's new device key");
  vesk_identity_release(&contact);
}

// Checks the hello and answers with the server DH message; false when it closed.
static bool server_take_hello(vesk_core* core, vesk_context* ctx) {
  uint8_t hello[VESK_HELLO_SIZE];
  ring_buffer_read(&ctx->input, hello, sizeof hello);
  if (hello[0] != 'V' || hello[1] != '.') {
    log_line("Bad connection attempt");
    return false;
  }
  if ((hello[2] >> 4) != 1) {
    log_line("Bad version attempted");
    return false;
  }
  int type = hello[2] & 0x0F;
  if (type != 2 && type != 3) {
    LOG("Unknown connection type 0x%x", type);
    return false;
  }
  memcpy(ctx->luid, hello + 3, 32);
  memcpy(ctx->ruid, hello + 67, 32);
  memcpy(ctx->remote_signer_id, hello + 99, 32);
  ctx->contact_request = type == 3;
  if (!ctx->contact_request) {
    if (!vesk_identity_exists(core, ctx->luid)) {
      log_line("Local identity not found");
      return false;
    }
    if (!vesk_identity_exists(core, ctx->ruid)) {
      log_line("Remote identity not found");
      return false;
    }
    if (!vesk_identity_find_signer_by_id(core, ctx->ruid, ctx->remote_signer_id)) {
      log_unknown_signer(core, ctx);
      return false;
    }
  }
  vesk_signer* own = vesk_identity_get_local_signer(core, ctx->luid);
  if (!own) {
    log_line("No local signer found for identity");
    return false;
  }
  vesk_signer_id(own->public_key, ctx->local_signer_id);
  free_dh(ctx);
  vesk_dh* dh = vesk_dh_setup();
  if (!dh) {
    LOG("Failed allocation near line %d", 642);
    return false;
  }
  ctx->dh_context = dh;
  uint8_t message[2 + 32 + VESK_DH_PUBLIC_SIZE];
  message[0] = (uint8_t)((32 + VESK_DH_PUBLIC_SIZE) >> 8);
  message[1] = (uint8_t)(32 + VESK_DH_PUBLIC_SIZE);
  memcpy(message + 2, ctx->local_signer_id, 32);
  int ret = vesk_dh_make_public(dh, message + 34);
  if (ret != 0) {
    LOG("Error writing DHM own public %hhx", (unsigned char)-ret);
    return false;
  }
  vesk_connection_send_plain(ctx, message, sizeof message);
  ctx->transport_state = VESK_TRANSPORT_WAIT_FRAME_LEN;
  ctx->protocol_state = VESK_PROTO_SERVER_DH;
  return true;
}

static void send_relay_session(vesk_context* ctx) {
  uint8_t message[13] = {'V', '.', 0x17};
  if (ctx->relay_entry) memcpy(message + 3, ctx->relay_entry->session_id, 10);
  vesk_connection_send_plain(ctx, message, sizeof message);
}

// ---- events --------------------------------------------------------------------------

void vesk_connection_event(vesk_core* core, vesk_context* ctx, int event) {
  switch (event) {
    case VESK_CONN_CONNECTED:
      ctx->outgoing = 1;
      send_hello(core, ctx);
      ctx->transport_state = VESK_TRANSPORT_WAIT_FRAME_LEN;
      ctx->protocol_state = VESK_PROTO_DH;
      break;
    case VESK_CONN_CLOSED:
    case VESK_CONN_CLOSED_2:
      vesk_context_teardown(core, ctx);
      break;
    case VESK_CONN_ACCEPTED:
      ctx->outgoing = 0;
      ctx->transport_state = VESK_TRANSPORT_SERVER_WAIT_INITIAL;
      break;
    case VESK_CONN_CONNECTED_VIA_RELAY:
      ctx->transport_state = VESK_TRANSPORT_RELAY_SEND_SESSION_ID;
      vesk_transport_process(core, ctx);
      break;
  }
}

// ---- transport machine ---------------------------------------------------------------

void vesk_transport_process(vesk_core* core, vesk_context* ctx) {
  const int32_t id = ctx->id;
  while (still_open(ctx, id)) {
    vesk_ice_drain_pending(core, ctx);
    ring_buffer* in = &ctx->input;
    switch (ctx->transport_state) {
      case VESK_TRANSPORT_WAIT_FRAME_LEN: {
        uint8_t header[5];
        if (ctx->protocol_state == VESK_PROTO_RUNNING) {
          if (ring_buffer_used(in) < 5) return;
          ring_buffer_read(in, header, 5);
          ctx->frame_flags = header[0] & 0x0F;
          ctx->frame_len = (uint32_t)header[1] << 24 | (uint32_t)header[2] << 16 | (uint32_t)header[3] << 8 | header[4];
        } else {
          if (ring_buffer_used(in) < 2) return;
          ring_buffer_read(in, header, 2);
          ctx->frame_len = (uint32_t)header[0] << 8 | header[1];
        }
        ctx->transport_state = VESK_TRANSPORT_WAIT_PAYLOAD;
        if (ring_buffer_used(in) < ctx->frame_len) return;
        break;
      }
      case VESK_TRANSPORT_WAIT_PAYLOAD: {
        if (ring_buffer_used(in) < ctx->frame_len) return;
        // A payload in one piece is taken where it lies: it is consumed first, and nothing
        // writes to the input while the frame is processed. One split by the end of the
        // storage gets a copy of its own.
        bool in_place = ctx->frame_len > 0 && in->capacity - in->read_pos >= ctx->frame_len;
        uint8_t* payload = in_place ? in->storage + in->read_pos
                                    : static_cast<uint8_t*>(vesk_platform_malloc(ctx->frame_len ? ctx->frame_len : 1));
        if (!payload) {
          log_line("Could not allocate memory for payload");
          return;
        }
        if (in_place)
          ring_buffer_skip(in, ctx->frame_len);
        else
          ring_buffer_read(in, payload, ctx->frame_len);
        vesk_protocol_process(core, ctx, payload, ctx->frame_len);
        if (!in_place) vesk_platform_free(payload);
        if (!still_open(ctx, id)) return;
        ctx->transport_state = VESK_TRANSPORT_WAIT_FRAME_LEN;
        ctx->last_input = core->seconds;
        if (ring_buffer_used(in) <= 1) vesk_ice_drain_pending(core, ctx);
        if (ring_buffer_used(in) <= 1) return;
        break;
      }
      case VESK_TRANSPORT_SERVER_WAIT_INITIAL:
        if (ring_buffer_used(in) < VESK_HELLO_SIZE) return;
        if (!server_take_hello(core, ctx)) {
          vesk_close_connection(core, ctx);
          return;
        }
        break;
      case VESK_TRANSPORT_RELAY_SEND_SESSION_ID:
        send_relay_session(ctx);
        ctx->transport_state = VESK_TRANSPORT_SERVER_WAIT_INITIAL;
        break;
      default:
        LOG("Impossible transport state reached %i", ctx->transport_state);
        return;
    }
  }
}

// ---- handshake maps ------------------------------------------------------------------

size_t vesk_handshake_build(vesk_core* core, vesk_context* ctx, uint8_t* buffer, size_t capacity) {
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buffer, capacity);
  uint8_t host_id[32];
  vesk_core_get_host_id(core, host_id);
  vesk_cbor_put_bytes(&w, "host", host_id, 32);
  vesk_cbor_put_array(&w, "transports");
  for (vesk_relay_client* e = core->relay_clients; e; e = e->next) {
    char text[64];
    snprintf(text, sizeof text, "vesk://%d.%d.%d.%d:%d", e->server_ip[0], e->server_ip[1], e->server_ip[2],
             e->server_ip[3], e->server_port);
    vesk_cbor_put_key(&w, text);  // a text element of the open array
  }
  vesk_cbor_writer_close(&w);
  vesk_cbor_put_int(&w, "max_frame_kb", VESK_MAX_FRAME_KB);
  if (ctx->via_relay) vesk_cbor_put_bool(&w, "relay", true);
  return vesk_cbor_writer_finish(&w);
}

int vesk_handshake_parse(vesk_core* core, vesk_context* ctx, const uint8_t* plaintext, size_t length) {
  vesk_cbor_value reader, v;
  if (vesk_cbor_get_path(&reader, plaintext, length, "host", &v) != 0) {
    log_line("We could not get the host field");
    return 1;
  }
  size_t n = 0;
  if (vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES || vesk_cbor_get_bytes_length(&v, &n) != 0) {
    log_line("Failed to extract host id");
    return 1;
  }
  if (n != 32 || vesk_cbor_get_bytes(&v, ctx->rhid, 32, &n) != 0) {
    log_line("Bad hostid length");
    return 1;
  }
  int32_t kb = 0;
  if (vesk_cbor_get_path(&reader, plaintext, length, "max_frame_kb", &v) != 0 ||
      vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_INTEGER || vesk_cbor_get_int(&v, &kb) != 0) {
    log_line("Peer doesn't support max_frame_kb negotiation, closing connection");
    vesk_close_connection(core, ctx);
    return -1;
  }
  ctx->peer_max_frame = (kb >= 0 && kb < 4096) ? (uint32_t)kb * 1024u : 4194304u;
  bool relay = false;
  if (vesk_cbor_get_path(&reader, plaintext, length, "relay", &v) == 0 && vesk_cbor_get_bool(&v, &relay) == 0 &&
      relay)
    ctx->via_relay = 1;
  return 0;
}

static bool map_says_banned(const uint8_t* plaintext, size_t length) {
  vesk_cbor_value reader, v;
  bool banned = false;
  return vesk_cbor_get_path(&reader, plaintext, length, "banned", &v) == 0 && vesk_cbor_get_bool(&v, &banned) == 0 &&
         banned;
}

static void queue_established(vesk_context* ctx) {
  LOG("Connection %d running with host %02x%02x.. (%s)", ctx->id, ctx->rhid[0], ctx->rhid[1],
      ctx->outgoing ? "outgoing" : "incoming");
  vesk_event e{VESK_EVENT_CONNECTION_ESTABLISHED, ctx, nullptr, ctx->id};
  vesk_event_push(&e);
}

// ---- protocol machine ----------------------------------------------------------------

// Signs one of the two hashes with the local signer and sends it encrypted.
static bool send_signature(vesk_core* core, vesk_context* ctx, const uint8_t hash[32]) {
  vesk_signer* own = vesk_identity_find_signer_by_id(core, ctx->luid, ctx->local_signer_id);
  if (!own || !own->has_privkey) {
    log_line("Could not find local signer with privkey");
    return false;
  }
  uint8_t signature[VESK_SIGNATURE_SIZE];
  vesk_ed25519_sign(signature, hash, 32, own->private_key);
  // A failed write shows as a closed transport; the handshake itself goes on.
  vesk_connection_write(core, ctx, signature, sizeof signature);
  return true;
}

// The public key of the peer's signer (remote_signer_id) as this side ties it to the
// identity it reaches (ruid): one of ruid's signers, or, on a contact-request
// connection this side opened, a key the request was sent to (an identity new to this
// core, named by its invite or heard nearby). False when there is none.
static bool remote_key(vesk_core* core, vesk_context* ctx, uint8_t key[32]) {
  if (ctx->contact_request)
    return ctx->outgoing && vesk_request_target_key(core, ctx->luid, ctx->ruid, ctx->remote_signer_id, key);
  const vesk_signer* peer = vesk_identity_find_signer_by_id(core, ctx->ruid, ctx->remote_signer_id);
  if (peer) memcpy(key, peer->public_key, 32);
  return peer != nullptr;
}

// Decrypts the peer's signature and checks it over `hash`; false after logging.
static bool check_signature(vesk_core* core, vesk_context* ctx, const uint8_t* payload, uint32_t n,
                            const uint8_t hash[32], const char* decrypt_fail, const char* verify_fail) {
  uint8_t signature[VESK_SIGNATURE_SIZE];
  if (n != VESK_SIGNATURE_SIZE + VESK_TAG_SIZE ||
      vesk_connection_decrypt(ctx, payload, n - VESK_TAG_SIZE, payload + n - VESK_TAG_SIZE, VESK_TAG_SIZE, signature,
                              sizeof signature) != 0) {
    log_line(decrypt_fail);
    return false;
  }
  // The side a contact-request connection reaches may not know who asks (the request's
  // certificate then speaks for it), but the asking side knows whom it asked.
  if (ctx->contact_request && !ctx->outgoing) return true;
  uint8_t key[32];
  if (!remote_key(core, ctx, key)) {
    log_line("Could not find remote signer in identity");
    return false;
  }
  if (!vesk_ed25519_verify(signature, hash, 32, key)) {
    log_line(verify_fail);
    return false;
  }
  return true;
}

// The shared secret as exactly 384 bytes, zeros in front when shorter.
static bool shared_secret(vesk_dh* dh, uint8_t secret[VESK_DH_PUBLIC_SIZE]) {
  int ret = vesk_dh_calc_secret(dh, secret);
  if (ret != 0) {
    LOG("Error deriving shared secret %x", (unsigned)-ret);
    return false;
  }
  return true;
}

// State 1: the server DH message. False when the connection must close.
static bool client_dh(vesk_core* core, vesk_context* ctx, const uint8_t* payload, uint32_t n) {
  if (n < 32 + VESK_DH_PUBLIC_SIZE) {
    LOG("DH response too short: %d", (int)n);
    return false;
  }
  memcpy(ctx->remote_signer_id, payload, 32);
  // The server proves a signer of the identity asked for, on a contact-request
  // connection too: otherwise whoever is on the path could answer in its place.
  uint8_t key[32];
  if (!remote_key(core, ctx, key)) {
    log_line("Server signer not found in their identity");
    return false;
  }
  bool ok = false;
  uint8_t message[2 + VESK_DH_PUBLIC_SIZE];
  uint8_t secret[VESK_DH_PUBLIC_SIZE] = {};
  int ret;
  // The key pair made with the hello, or a fresh one.
  vesk_dh* dh = ctx->dh_context;
  ctx->dh_context = nullptr;
  bool made = dh && vesk_dh_public_value(dh, message + 2) == 0;
  if (!made) {
    vesk_dh_free(dh);
    dh = vesk_dh_setup();
  }
  if (!dh) {
    log_line("Error setting up DHM group");
  } else if (vesk_dh_read_public(dh, payload + 32, n - 32) != 0) {
    log_line("Error reading DHM peer public ");
  } else if (!made && (ret = vesk_dh_make_public(dh, message + 2)) != 0) {
    LOG("Error writing DHM own public %hhx", (unsigned char)-ret);
  } else {
    message[0] = (uint8_t)(VESK_DH_PUBLIC_SIZE >> 8);
    message[1] = (uint8_t)VESK_DH_PUBLIC_SIZE;
    vesk_connection_send_plain(ctx, message, sizeof message);
    if (shared_secret(dh, secret)) {
      vesk_derive_keys(ctx, secret, true);
      vesk_derive_hashes(ctx, secret);
      ctx->protocol_state = VESK_PROTO_SEND_CLIENT_HASH;
      ok = true;
    }
  }
  OPENSSL_cleanse(secret, sizeof secret);
  vesk_dh_free(dh);
  return ok;
}

// State 6: the client's public value; answers with the server's signature.
static bool server_dh(vesk_core* core, vesk_context* ctx, const uint8_t* payload, uint32_t n) {
  vesk_dh* dh = ctx->dh_context;
  if (!dh) return false;
  if (vesk_dh_read_public(dh, payload, n) != 0) log_line("Error reading DHM peer public ");
  uint8_t secret[VESK_DH_PUBLIC_SIZE];
  bool ok = shared_secret(dh, secret);
  free_dh(ctx);
  if (!ok) return false;
  vesk_derive_keys(ctx, secret, false);
  vesk_derive_hashes(ctx, secret);
  OPENSSL_cleanse(secret, sizeof secret);
  if (!send_signature(core, ctx, ctx->server_hash)) return false;
  ctx->protocol_state = VESK_PROTO_SERVER_VERIFY_CLIENT_HASH;
  return true;
}

// State 8: the server's handshake map; the state stays 8 when it cannot go out.
static void server_send_handshake(vesk_core* core, vesk_context* ctx) {
  uint8_t map[VESK_HANDSHAKE_MAP_CAPACITY];
  size_t len = vesk_handshake_build(core, ctx, map, sizeof map);
  if (len == 0) {
    log_line("Invalid CBOR message in server state vesk send handshake");
    return;
  }
  if (vesk_connection_write(core, ctx, map, (uint32_t)len) > 0) {
    log_line("Send fails in server state vesk send handshake");
    return;
  }
  ctx->protocol_state = VESK_PROTO_SERVER_READ_REPLY;
}

// Decrypts a handshake map into a buffer sized from the payload; null after logging.
static uint8_t* open_map(vesk_context* ctx, const uint8_t* payload, uint32_t n) {
  if (n < VESK_TAG_SIZE) return nullptr;
  auto* plain = static_cast<uint8_t*>(vesk_platform_malloc(n - VESK_TAG_SIZE + 1));
  if (!plain) return nullptr;
  if (vesk_connection_decrypt(ctx, payload, n - VESK_TAG_SIZE, payload + n - VESK_TAG_SIZE, VESK_TAG_SIZE, plain,
                              n - VESK_TAG_SIZE) != 0) {
    vesk_platform_free(plain);
    return nullptr;
  }
  return plain;
}

// State 4: the server's handshake map; the client answers with its own.
static void client_handshake(vesk_core* core, vesk_context* ctx, const uint8_t* payload, uint32_t n) {
  uint8_t* plain = open_map(ctx, payload, n);
  if (!plain) {
    log_line("Decrypt fails in Vesk handshake");
    vesk_close_connection(core, ctx);
    return;
  }
  size_t len = n - VESK_TAG_SIZE;
  int parsed = vesk_handshake_parse(core, ctx, plain, len);
  bool banned = parsed == 0 && map_says_banned(plain, len);
  vesk_platform_free(plain);
  // A dropped map leaves the state at 4 until the set-up timeout; a closed one ends here.
  if (parsed != 0) return;
  uint8_t map[VESK_HANDSHAKE_MAP_CAPACITY];
  size_t map_len = vesk_handshake_build(core, ctx, map, sizeof map);
  if (map_len == 0) {
    log_line("Failed to get handshake message size");
    ctx->protocol_state = VESK_PROTO_HANDSHAKE;
    return;
  }
  int32_t sent = vesk_connection_write(core, ctx, map, (uint32_t)map_len);
  if (sent > 0 || ctx->state == VESK_CONTEXT_IDLE || ctx->state == VESK_CONTEXT_CLOSING) {
    ctx->protocol_state = VESK_PROTO_HANDSHAKE;
    return;
  }
  ctx->protocol_state = VESK_PROTO_RUNNING;
  if (ctx->contact_request) {
    vesk_core_send_contact_request(core, ctx);
    ctx->state = VESK_CONTEXT_CONNECTED;
    return;
  }
  if (banned) {
    log_line("Note: We are banned from the remote host (outgoing connection)");
    vesk_close_connection(core, ctx);
    return;
  }
  queue_established(ctx);
}

// State 9: the client's handshake map.
static void server_read_reply(vesk_core* core, vesk_context* ctx, const uint8_t* payload, uint32_t n) {
  uint8_t* plain = n >= VESK_TAG_SIZE ? static_cast<uint8_t*>(vesk_platform_malloc(n - VESK_TAG_SIZE + 1)) : nullptr;
  if (n >= VESK_TAG_SIZE && !plain) {
    log_line("Out of memory in server handshake read reply phase");
    vesk_close_connection(core, ctx);
    return;
  }
  if (!plain || vesk_connection_decrypt(ctx, payload, n - VESK_TAG_SIZE, payload + n - VESK_TAG_SIZE, VESK_TAG_SIZE,
                                        plain, n - VESK_TAG_SIZE) != 0) {
    if (plain) vesk_platform_free(plain);
    log_line("There was an error while decrypting Vesk message");
    vesk_close_connection(core, ctx);
    return;
  }
  size_t len = n - VESK_TAG_SIZE;
  ctx->protocol_state = VESK_PROTO_SERVER_READ_REPLY;
  vesk_cbor_value reader, v;
  size_t host_len = 0;
  const char* drop = nullptr;
  char buf[128];
  if (vesk_cbor_get_path(&reader, plain, len, "host", &v) != 0) {
    drop = "We could not get the host field from client handshake";
  } else if (vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES) {
    drop = "We could not get the host field from client handshake, invalid type";
  } else if (vesk_cbor_get_bytes_length(&v, &host_len) != 0) {
    drop = "We could not read the host field length from client handshake";
  } else if (host_len != 32) {
    snprintf(buf, sizeof buf, "We could not get the host field from client handshake, invalid len. Expected %d, got %zu",
             32, host_len);
    drop = buf;
  } else if (vesk_cbor_get_bytes(&v, ctx->rhid, 32, &host_len) != 0) {
    drop = "Could not extract host id from client handshake";
  }
  bool banned = !drop && map_says_banned(plain, len);
  vesk_platform_free(plain);
  if (drop) {
    log_line(drop);
    return;
  }
  if (banned) {
    log_line("Note: We are banned from the remote host (incoming connection)");
    vesk_close_connection(core, ctx);
    return;
  }
  ctx->protocol_state = VESK_PROTO_RUNNING;
  if (!ctx->contact_request) queue_established(ctx);
}

// State 5: one running frame, decrypted in place: the payload is this frame's own copy.
static void running_frame(vesk_core* core, vesk_context* ctx, uint8_t* payload, uint32_t n) {
  if (n < VESK_TAG_SIZE || vesk_connection_decrypt(ctx, payload, n - VESK_TAG_SIZE, payload + n - VESK_TAG_SIZE,
                                                   VESK_TAG_SIZE, payload, n - VESK_TAG_SIZE) != 0) {
    log_line("There was an error while decrypting Vesk message");
    vesk_close_connection(core, ctx);
    return;
  }
  ctx->protocol_state = VESK_PROTO_RUNNING;
  if (ctx->frame_flags & 1) {
    ctx->frame_flags = 0;
    // The flag sits in the header, outside what the tag covers: anyone on the path
    // can set it. It means something only as the empty frame that ends the relayed
    // byte stream while this connection moves to uTP; anywhere else it would make
    // a message vanish unnoticed.
    if (n != VESK_TAG_SIZE || !vesk_ice_is_swapping(core, ctx)) {
      LOG("LAST flag on a frame outside an upgrade of connection %d, closing connection", ctx->id);
      vesk_close_connection(core, ctx);
      return;
    }
    log_line("LAST frame received on relay connection");
    vesk_ice_last_received(core, ctx);
    return;
  }
  ctx->frame_flags = 0;
  if (n > VESK_TAG_SIZE) vesk_wire_dispatch(core, ctx, payload, n - VESK_TAG_SIZE);
}

void vesk_protocol_process(vesk_core* core, vesk_context* ctx, uint8_t* payload, uint32_t n) {
  switch (ctx->protocol_state) {
    case VESK_PROTO_DH:
      if (!client_dh(core, ctx, payload, n)) vesk_close_connection(core, ctx);
      return;
    case VESK_PROTO_SERVER_DH:
      if (!server_dh(core, ctx, payload, n)) vesk_close_connection(core, ctx);
      return;
    case VESK_PROTO_SEND_CLIENT_HASH:
      if (!send_signature(core, ctx, ctx->client_hash) ||
          !check_signature(core, ctx, payload, n, ctx->server_hash, "Decryption fails in server hash check",
                           "Server hash signature check fail")) {
        vesk_close_connection(core, ctx);
        return;
      }
      ctx->protocol_state = VESK_PROTO_HANDSHAKE;
      return;
    case VESK_PROTO_SERVER_VERIFY_CLIENT_HASH:
      if (!check_signature(core, ctx, payload, n, ctx->client_hash, "Decryption fails in client hash check",
                           "Client hash signature check fail")) {
        vesk_close_connection(core, ctx);
        return;
      }
      ctx->protocol_state = VESK_PROTO_SERVER_SEND_HANDSHAKE;
      server_send_handshake(core, ctx);
      return;
    case VESK_PROTO_SERVER_SEND_HANDSHAKE:
      server_send_handshake(core, ctx);
      return;
    case VESK_PROTO_HANDSHAKE:
      client_handshake(core, ctx, payload, n);
      return;
    case VESK_PROTO_SERVER_READ_REPLY:
      server_read_reply(core, ctx, payload, n);
      return;
    case VESK_PROTO_RUNNING:
      running_frame(core, ctx, payload, n);
      return;
    case VESK_PROTO_INITIAL:
      LOG("PROTO_STATE_INITIAL: id %d", ctx->id);
      [[fallthrough]];
    default:
      LOG("illegal protocol state reached, connection id %d", ctx->id);
      return;
  }
}

// ---- wire messages -------------------------------------------------------------------

int send_pong(vesk_core* core, vesk_context* ctx) {
  uint8_t buf[50];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bool(&w, "pong", true);
  size_t len = vesk_cbor_writer_finish(&w);
  int32_t ret = len ? vesk_connection_write(core, ctx, buf, (uint32_t)len) : 1;
  if (ret != 0) LOG("Pong send failed (ret=%d), peer may timeout", ret);
  return ret;
}

int32_t vesk_send_ping(vesk_core* core, vesk_context* ctx) {
  uint8_t buf[128];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bool(&w, "ping", true);
  size_t len = vesk_cbor_writer_finish(&w);
  return len ? vesk_connection_write(core, ctx, buf, (uint32_t)len) : 1;
}

void vesk_wire_dispatch(vesk_core* core, vesk_context* ctx, const uint8_t* plaintext, size_t length) {
  vesk_cbor_value reader, v;
  size_t n = 0;
  if (vesk_cbor_get_path(&reader, plaintext, length, "req", &v) == 0) {
    const uint8_t* bytes = vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_BYTES ? vesk_cbor_get_bytes_ptr(&v, &n) : nullptr;
    vesk_core_c2c_receive_request(core, ctx, bytes, bytes ? n : 0);
    return;
  }
  if (vesk_cbor_get_path(&reader, plaintext, length, "res", &v) == 0) {
    const uint8_t* bytes = vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_BYTES ? vesk_cbor_get_bytes_ptr(&v, &n) : nullptr;
    vesk_core_c2c_receive_response(core, ctx, bytes, bytes ? n : 0);
    return;
  }
  bool flag = false;
  if (vesk_cbor_get_path(&reader, plaintext, length, "ping", &v) == 0 &&
      vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_BOOLEAN && vesk_cbor_get_bool(&v, &flag) == 0) {
    send_pong(core, ctx);
    return;
  }
  if (vesk_cbor_get_path(&reader, plaintext, length, "pong", &v) == 0 &&
      vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_BOOLEAN && vesk_cbor_get_bool(&v, &flag) == 0)
    return;
  uint8_t first[8] = {};
  memcpy(first, plaintext, length < 8 ? length : 8);
  LOG("Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x", first[0], first[1], first[2],
      first[3], first[4], first[5], first[6], first[7]);
}
