// Payloads between apps on different hosts: the app operation "peer.send", the peer
// operation "send" that carries the payload to the other core and hands it to the
// receiving app as a frame event, the peer operation "iceOffer", and the wire wrapping
// of core-to-core requests and replies.
#include "core/api/peer_ops.h"

#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"
#include "document-store/cbor/cbor_stream.h"

namespace cs = vesk::cbor_stream;

// Room for a frame event besides its payload: the map, the peer record and the heads.
#define FRAME_OVERHEAD 438
#define PROTOCOL_MAX 10
#define OFFER_MAX 2047

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

int32_t vesk_c2c_write(vesk_core* core, vesk_context* ctx, const char* key, const uint8_t* bytes, size_t length,
                       const char* who) {
  bool request = strcmp(key, "req") == 0;
  if (length > VESK_C2C_MAX_MESSAGE) {
    vesk_platform_printf("%s: %s too large", who, request ? "request" : "response");
    vesk_platform_printf("\n");
    return 1;
  }
  // The wire map is built in a 16384-byte buffer: the key and the byte string's head
  // take at most 32 of it.
  uint8_t buf[16384];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bytes(&w, key, bytes, length);
  size_t n = vesk_cbor_writer_finish(&w);
  if (n == 0) {
    vesk_platform_printf("%s: CBOR error", who);
    vesk_platform_printf("\n");
    return 1;
  }
  return vesk_connection_write(core, ctx, buf, (uint32_t)n);
}

// The opening of the wire map {key: <length bytes>} as the CBOR writer makes it: the
// indefinite map's head, the key and the byte string's head. The map's end, 0xFF,
// follows the bytes.
static size_t wire_opening(const char* key, size_t length, uint8_t out[VESK_C2C_WIRE_ROOM]) {
  size_t k = strlen(key);
  size_t n = 0;
  out[n++] = 0xBF;
  n += cs::put_head(out + n, cs::kTextString, k);
  memcpy(out + n, key, k);
  n += k;
  n += cs::put_head(out + n, cs::kByteString, length);
  return n;
}

int32_t vesk_c2c_write_around(vesk_core* core, vesk_context* ctx, const char* key, uint8_t* buf, size_t length,
                              const char* who) {
  if (length > VESK_C2C_MAX_MESSAGE) {
    vesk_platform_printf("%s: %s too large", who, strcmp(key, "req") == 0 ? "request" : "response");
    vesk_platform_printf("\n");
    return 1;
  }
  uint8_t opening[VESK_C2C_WIRE_ROOM];
  size_t n = wire_opening(key, length, opening);
  uint8_t* start = buf + VESK_C2C_WIRE_ROOM - n;
  memcpy(start, opening, n);
  buf[VESK_C2C_WIRE_ROOM + length] = 0xFF;
  return vesk_connection_write(core, ctx, start, (uint32_t)(n + length + 1));
}

// ---- argument readers ------------------------------------------------------------------

enum read_result { READ_OK, READ_MISSING, READ_BAD };

// A 32-byte byte string: missing when absent or not bytes, bad when of another length.
static read_result read_id(const vesk_cbor_value* v, bool found, uint8_t out[32]) {
  size_t n = 0;
  if (!found || vesk_cbor_value_type(v) != VESK_CBOR_TYPE_BYTES) return READ_MISSING;
  if (vesk_cbor_get_bytes_length(v, &n) != 0 || n != 32 || vesk_cbor_get_bytes(v, out, 32, &n) != 0) return READ_BAD;
  return READ_OK;
}

// A text of 1..10 bytes without NUL: missing when absent or not text, bad when longer.
static read_result read_protocol(const vesk_cbor_value* v, bool found, char out[PROTOCOL_MAX + 1]) {
  size_t n = 0;
  if (!found || vesk_cbor_value_type(v) != VESK_CBOR_TYPE_TEXT) return READ_MISSING;
  char buf[PROTOCOL_MAX + 2];
  if (vesk_cbor_get_text(v, buf, sizeof buf, &n) != 0 || n > PROTOCOL_MAX || memchr(buf, 0, n)) return READ_BAD;
  memcpy(out, buf, n);
  out[n] = 0;
  return READ_OK;
}

// A definite-length byte string: missing when absent or not bytes, bad when indefinite.
static read_result read_payload(const vesk_cbor_value* v, bool found, const uint8_t** out, size_t* length) {
  if (!found || vesk_cbor_value_type(v) != VESK_CBOR_TYPE_BYTES) return READ_MISSING;
  *out = vesk_cbor_get_bytes_ptr(v, length);
  return *out ? READ_OK : READ_BAD;
}

static bool arg_at(const uint8_t* args, size_t len, size_t index, vesk_cbor_value* out) {
  vesk_cbor_value reader;
  return vesk_cbor_get_array_index(&reader, args, len, index, out) == 0;
}

// The frame event for an app: {"type": "frame", "peer": {...}, "data": payload}, in a
// buffer the caller frees; none (with *size the wanted size) when memory is short.
static uint8_t* build_frame(const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
                            const uint8_t rsid[32], const char* protocol, const uint8_t* payload, size_t payload_len,
                            size_t* size) {
  *size = payload_len + FRAME_OVERHEAD;
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(*size));
  if (!buf) return nullptr;
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, *size);
  vesk_cbor_put_text(&w, "type", "frame");
  vesk_cbor_put_map(&w, "peer");
  vesk_cbor_put_bytes(&w, "luid", luid, 32);
  vesk_cbor_put_bytes(&w, "ruid", ruid, 32);
  vesk_cbor_put_bytes(&w, "rhid", rhid, 32);
  vesk_cbor_put_bytes(&w, "rsid", rsid, 32);
  vesk_cbor_put_text(&w, "protocol", protocol);
  vesk_cbor_writer_close(&w);
  vesk_cbor_put_bytes(&w, "data", payload, payload_len);
  *size = vesk_cbor_writer_finish(&w);
  return buf;
}

// ---- "send" from a peer -------------------------------------------------------------------

static void send_refused(vesk_rpc_server_request* req, const char* log_text, const char* message) {
  log_line(log_text);
  vesk_rpc_server_error(req, 41, message);
}

void send_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  vesk_core* core = req->server->core;
  auto* ctx = static_cast<vesk_context*>(req->reply_ctx);
  vesk_cbor_value v;
  uint8_t rsid[32], lsid[32];
  char protocol[PROTOCOL_MAX + 1];
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;

  switch (read_id(&v, arg_at(args, args_len, 0, &v), rsid)) {
    case READ_MISSING: return send_refused(req, "send_op_handler: Could not get rsid", "rsid not Buffer.");
    case READ_BAD: return send_refused(req, "send_op_handler: rsid not Buffer(32)", "rsid not Buffer(32).");
    case READ_OK: break;
  }
  switch (read_id(&v, arg_at(args, args_len, 1, &v), lsid)) {
    case READ_MISSING: return send_refused(req, "send_op_handler: Could not get lsid", "lsid not Buffer.");
    case READ_BAD: return send_refused(req, "send_op_handler: lsid not Buffer(32)", "lsid not Buffer(32).");
    case READ_OK: break;
  }
  if (read_protocol(&v, arg_at(args, args_len, 2, &v), protocol) != READ_OK)
    return send_refused(req, "send_op_handler: Could not get protocol", "Protocol not string.");
  switch (read_payload(&v, arg_at(args, args_len, 3, &v), &payload, &payload_len)) {
    case READ_MISSING: return send_refused(req, "send_op_handler: Could not get payload", "payload not Buffer.");
    case READ_BAD: return send_refused(req, "send_op_handler: Invalid payload encoding", "Invalid payload encoding.");
    case READ_OK: break;
  }

  size_t size = 0;
  uint8_t* frame = build_frame(ctx->luid, ctx->ruid, ctx->rhid, rsid, protocol, payload, payload_len, &size);
  if (!frame) {
    vesk_platform_printf("send_op_handler: Failed to allocate %zu bytes", size);
    vesk_platform_printf("\n");
    vesk_rpc_server_error(req, 500, "Memory allocation failed.");
    return;
  }
  // A frame for an app that may not see this peer, or for no app at all, is dropped.
  if (size && vesk_app_db_peer_allowed(core, lsid, ctx->luid, ctx->ruid)) send_core_to_app(core, lsid, frame, size);
  vesk_platform_free(frame);
  rpc_server_send_ack(req, nullptr, 0);
}

// ---- "iceOffer" from a peer ----------------------------------------------------------------

void ice_offer_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  vesk_core* core = req->server->core;
  // This core carries no ICE agents, so it can neither keep its own attempt nor accept
  // the peer's: the relayed connection stays as it is.
  if (!core->ice || !core->ice_entries) {
    vesk_rpc_server_error(req, 500, "ICE not available");
    return;
  }
  auto* ctx = static_cast<vesk_context*>(req->reply_ctx);
  if (vesk_ice_entry* own = vesk_ice_find_entry(core, ctx->luid, ctx->ruid)) {
    if (own->agent && own->state == VESK_ICE_READY) {
      vesk_rpc_server_error(req, 409, "ICE already connected");
      return;
    }
    // Offers crossed: the leading side keeps its own attempt.
    if (vesk_ice_compare_roles(core, own) > 0) {
      vesk_rpc_server_error(req, 409, "ICE already in progress");
      return;
    }
    vesk_ice_reset_entry(own);
  }
  vesk_cbor_value v;
  char offer[OFFER_MAX + 1];
  size_t n = 0;
  if (!arg_at(args, args_len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT ||
      vesk_cbor_get_text(&v, offer, sizeof offer, &n) != 0 || n > OFFER_MAX) {
    vesk_rpc_server_error(req, 400, "Missing offer SDP");
    return;
  }
  if (vesk_ice_accept_offer(core, ctx, offer, req) != 0) vesk_rpc_server_error(req, 500, "Failed to start ICE");
}

// ---- "peer.send" from an app ----------------------------------------------------------------

#define PEER_SEND_CHECK(expr, code, message) \
  do {                                        \
    if (!(expr)) {                            \
      vesk_rpc_server_error(req, code, message); \
      return;                                 \
    }                                         \
  } while (0)

static bool map_member(const vesk_cbor_value* map, bool is_map, const char* key, vesk_cbor_value* out) {
  return is_map && vesk_cbor_map_find(map, key, out) == 0;
}

// Marks the app as waiting for the connection's output to drain and answers 507.
static void out_buffer_full(vesk_rpc_server_request* req, vesk_context* ctx, const uint8_t vsid[32]) {
  vesk_context_wait_writable(req->server->core, ctx, vsid);
  vesk_rpc_server_error(req, 507, "Out buffer full, wait for writable");
}

// A payload to another app of this host: it sees the sender from the other side.
static void send_to_local_app(vesk_rpc_server_request* req, const uint8_t sender[32], const uint8_t luid[32],
                              const uint8_t ruid[32], const uint8_t rhid[32], const uint8_t rsid[32],
                              const char* protocol, const uint8_t* payload, size_t payload_len) {
  vesk_core* core = req->server->core;
  size_t size = 0;
  uint8_t* frame = build_frame(ruid, luid, rhid, sender, protocol, payload, payload_len, &size);
  if (!frame) {
    vesk_platform_printf("Failed to allocate %zu bytes for local service frame", size);
    vesk_platform_printf("\n");
    vesk_rpc_server_error(req, 500, "Memory allocation failed.");
    return;
  }
  if (!size) {
    vesk_platform_free(frame);
    log_line("Error creating frame to local service");
    vesk_rpc_server_error(req, 312, "Error creating frame for local service");
    return;
  }
  if (vesk_app_db_peer_allowed(core, rsid, ruid, luid)) send_core_to_app(core, rsid, frame, size);
  vesk_platform_free(frame);
  rpc_server_send_ack(req, nullptr, 0);
}

void peer_send_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  vesk_core* core = req->server->core;
  const vesk_service_entry* caller = vesk_service_entry_valid(core, req->caller);
  PEER_SEND_CHECK(caller, 500, "App context not available");
  vesk_cbor_value peer, v;
  bool is_map = arg_at(args, args_len, 0, &peer) && vesk_cbor_value_type(&peer) == VESK_CBOR_TYPE_MAP;
  uint8_t luid[32], ruid[32], rhid[32], rsid[32];
  char protocol[PROTOCOL_MAX + 1];
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;

  read_result r = read_id(&v, map_member(&peer, is_map, "luid", &v), luid);
  PEER_SEND_CHECK(r != READ_MISSING, 311, "Invalid peer. (luid not Buffer)");
  PEER_SEND_CHECK(r == READ_OK, 311, "Invalid peer. (luid length)");
  PEER_SEND_CHECK(caller->admin || vesk_app_db_has_identity(core, caller->vsid, luid), 403, "Identity not granted");
  r = read_id(&v, map_member(&peer, is_map, "ruid", &v), ruid);
  PEER_SEND_CHECK(r != READ_MISSING, 311, "Invalid peer. (ruid not Buffer)");
  PEER_SEND_CHECK(r == READ_OK, 311, "Invalid peer. (ruid length)");
  r = read_id(&v, map_member(&peer, is_map, "rhid", &v), rhid);
  PEER_SEND_CHECK(r != READ_MISSING, 311, "Invalid peer. (rhid not Buffer)");
  PEER_SEND_CHECK(r == READ_OK, 311, "Invalid peer. (rhid length)");
  r = read_id(&v, map_member(&peer, is_map, "rsid", &v), rsid);
  PEER_SEND_CHECK(r != READ_MISSING, 311, "Invalid peer. (rsid not Buffer)");
  PEER_SEND_CHECK(r == READ_OK, 311, "Invalid peer. (rsid length)");
  r = read_protocol(&v, map_member(&peer, is_map, "protocol", &v), protocol);
  PEER_SEND_CHECK(r != READ_MISSING, 311, "Invalid peer. (protocol not String)");
  PEER_SEND_CHECK(r == READ_OK, 311, "Invalid peer. (protocol name length)");
  r = read_payload(&v, arg_at(args, args_len, 1, &v), &payload, &payload_len);
  PEER_SEND_CHECK(r != READ_MISSING, 311, "Invalid payload.");
  PEER_SEND_CHECK(r == READ_OK, 311, "Invalid payload encoding.");

  uint8_t host_id[32];
  vesk_core_get_host_id(core, host_id);
  if (memcmp(rhid, host_id, 32) == 0) {
    send_to_local_app(req, caller->vsid, luid, ruid, rhid, rsid, protocol, payload, payload_len);
    return;
  }

  vesk_context* ctx = vesk_connection_find(core, luid, ruid, rhid);
  PEER_SEND_CHECK(ctx, 311, "No connection.");
  if (ctx->eagain || ctx->out_buffer) return out_buffer_full(req, ctx, caller->vsid);

  // {"op": "send", "args": [sender, rsid, protocol, payload]} without an id: the peer
  // answers nothing. It is encoded where the wire map is then made around it.
  size_t cap = payload_len + 160;
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(VESK_C2C_WIRE_ROOM + cap + 1));
  if (!buf) {
    vesk_platform_printf("Failed to allocate %zu bytes", cap);
    vesk_platform_printf("\n");
    vesk_rpc_server_error(req, 500, "Memory allocation failed.");
    return;
  }
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf + VESK_C2C_WIRE_ROOM, cap);
  vesk_cbor_put_text(&w, "op", "send");
  vesk_cbor_put_array(&w, "args");
  vesk_cbor_add_bytes(&w, caller->vsid, 32);
  vesk_cbor_add_bytes(&w, rsid, 32);
  vesk_cbor_put_key(&w, protocol);  // a text element of the array
  vesk_cbor_add_bytes(&w, payload, payload_len);
  vesk_cbor_writer_close(&w);
  size_t len = vesk_cbor_writer_finish(&w);
  int32_t result = len ? vesk_c2c_write_around(core, ctx, "req", buf, len, "vesk_core_rpc_client_send") : 1;
  vesk_platform_free(buf);
  switch (result) {
    case 0:
    case -3:  // the rest goes out with the next flush
      ctx->app_frames_sent = 1;
      rpc_server_send_ack(req, nullptr, 0);
      return;
    case -2: return out_buffer_full(req, ctx, caller->vsid);
    default: vesk_rpc_server_error(req, 500, "Send failed");
  }
}
