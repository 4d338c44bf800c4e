// The connection and local-discovery operations of the app/admin API: the running
// connections and the pool, a connection's remote services, closing and opening
// connections, a connect pass on demand, and the nearby table. They only read that
// state or call the connection manager and local discovery; all are admin-only.
#include "core/api/network_ops.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/api/op_args.h"
#include "core/apps/app_registry.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/connection_manager.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/discovery/vesk_nearby.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"
#include "core/transports/vesk_utp.h"

// Size of the reply buffer for the connection, pool, uTP and remote service lists. It does not
// grow: when the encoding fails, as when a list is too long, the caller gets an error through
// answer and never a shortened list. Each list handler follows the same path: admin check, one
// array in this buffer, one map per entry, then answer.
#define LIST_BUFFER 16384
// The nearby list always fits: 64 entries with their longest name, product and address.
#define NEARBY_LIST_BUFFER 65536

namespace {

using vesk_ops::arg;
using vesk_ops::core_of;
using vesk_ops::require_admin;

// A 32-byte byte string: 1; another byte string: 0; anything else or nothing: -1.
int id_of(const vesk_cbor_value* v, uint8_t out[32]) {
  // The three results let callers tell a missing or foreign value from an id of the wrong size.
  // connection_connect_handler relies on this: it goes on without a host on -1 but refuses the
  // request on 0.
  if (vesk_cbor_value_type(v) != VESK_CBOR_TYPE_BYTES) return -1;
  size_t n = 0;
  // The length is checked before the copy, so a 20-byte string gives 0 and leaves out untouched.
  // The contents of out count only when the result is 1.
  if (vesk_cbor_get_bytes_length(v, &n) != 0 || n != 32) return 0;
  return vesk_cbor_get_bytes(v, out, 32, &n) == 0 && n == 32 ? 1 : 0;
}

// Sends exactly one reply for the request. A finished length of 0 means the encoding failed, so
// failure_code goes out instead of data; callers must not reply again afterwards.
void answer(vesk_rpc_server_request* req, vesk_cbor_writer* w, int32_t failure_code) {
  size_t len = vesk_cbor_writer_finish(w);
  if (len)
    rpc_server_send_ack(req, vesk_cbor_writer_buffer(w), len);
  else
    vesk_rpc_server_error(req, failure_code, "Failed writing response.");
}

void answer_true(vesk_rpc_server_request* req, int32_t failure_code) {
  // CBOR encodes true in a single byte, so four bytes are ample.
  uint8_t buf[4];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  vesk_cbor_writer_bool(&w, true);
  answer(req, &w, failure_code);
}

// The position in the table is the numeric state, so the order must follow the transport state
// values and the bound must grow with the table. For example 1 gives "wait_frame_len", while 6 or
// a negative value gives "unknown" without touching the array.
const char* transport_state_name(int32_t s) {
  static const char* names[] = {"initial",     "wait_frame_len", "wait_payload", "server_wait_initial",
                                "relay_client_send_session_id", "connecting"};
  return s >= 0 && s < 6 ? names[s] : "unknown";
}

// Indexed by the numeric protocol state under the same rule as the transport names, here with ten
// entries: 9 is the last valid index and 10 gives "unknown".
const char* protocol_state_name(int32_t s) {
  static const char* names[] = {"initial",        "dh",          "id_verify_send_client_hash", "id_verify_server_hash",
                                "vesk_handshake", "vesk_running", "server_dh", "server_verify_client_hash",
                                "server_vesk_send_handshake", "server_vesk_handshake_read_reply"};
  return s >= 0 && s < 10 ? names[s] : "unknown";
}

// An idle context has no name here and would give "unknown"; connection_pool_handler skips idle
// slots before it asks.
const char* context_state_name(int32_t s) {
  switch (s) {
    case VESK_CONTEXT_IN_MAKING:
      return "in_making";
    case VESK_CONTEXT_CONNECTED:
      return "connected";
    case VESK_CONTEXT_CLOSING:
      return "closing";
    default:
      return "unknown";
  }
}

// The subtraction wraps modulo 2^32, so the result stays right when the seconds counter passes its
// limit: then = 4294967294 and a counter of 3 give 5. A time later than the counter gives a
// negative number.
int32_t seconds_since(const vesk_core* core, uint32_t then) { return (int32_t)(core->seconds - then); }

}  // namespace

void connection_list_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  std::vector<uint8_t> buf(LIST_BUFFER);
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf.data(), buf.size());
  vesk_cbor_writer_array(&w);
  // Without a pool the loop does not run and the reply is an empty array, not an error.
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    // Contexts still in their handshake are left out here; connection_pool_handler shows them,
    // since it skips only idle slots.
    if (c->state == VESK_CONTEXT_IDLE || c->protocol_state != VESK_PROTO_RUNNING) continue;
    char address[24];
    snprintf(address, sizeof address, "%u.%u.%u.%u:%u", c->remote_ip[0], c->remote_ip[1], c->remote_ip[2],
             c->remote_ip[3], c->remote_port);
    vesk_cbor_writer_open_map_element(&w);
    // The pool index is also what connection_disconnect_handler takes as its argument. It names a
    // slot, not a lasting connection id, so it must match the position in core->pool.
    vesk_cbor_put_int(&w, "cid", i);
    vesk_cbor_put_bytes(&w, "luid", c->luid, 32);
    vesk_cbor_put_bytes(&w, "ruid", c->ruid, 32);
    vesk_cbor_put_bytes(&w, "rhid", c->rhid, 32);
    vesk_cbor_put_bool(&w, "outgoing", c->outgoing);
    vesk_cbor_put_bool(&w, "relay", c->via_relay);
    vesk_cbor_put_text(&w, "transport", c->over_utp ? "utp" : "tcp");
    vesk_cbor_put_text(&w, "remoteAddress", address);
    vesk_cbor_put_int(&w, "age", seconds_since(core, c->created));
    vesk_cbor_put_int64(&w, "bytesIn", c->bytes_in);
    vesk_cbor_put_int64(&w, "bytesOut", c->bytes_out);
    vesk_cbor_put_text(&w, "transportState", transport_state_name(c->transport_state));
    vesk_cbor_put_text(&w, "protocolState", protocol_state_name(c->protocol_state));
    vesk_cbor_put_bool(&w, "eagain", c->eagain);
    // Bytes of the current output not yet written: a length of 1000 with 400 written gives 600.
    // Without a buffer the two counters are ignored and 0 is reported.
    vesk_cbor_put_int64(&w, "outBufferPending", c->out_buffer ? (int64_t)(c->out_length - c->out_written) : 0);
    vesk_cbor_put_bool(&w, "sendNull", c->send == nullptr);
    vesk_cbor_put_int(&w, "idleInput", seconds_since(core, c->last_input));
    // A last_ping of 0 stands for no ping, reported as -1 so that it differs from a ping within
    // the current second.
    vesk_cbor_put_int(&w, "ageSinceLastPing", c->last_ping ? seconds_since(core, c->last_ping) : -1);
    vesk_cbor_writer_close(&w);
  }
  answer(req, &w, 303);
}

void connection_pool_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  std::vector<uint8_t> buf(LIST_BUFFER);
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf.data(), buf.size());
  vesk_cbor_writer_array(&w);
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    if (c->state == VESK_CONTEXT_IDLE) continue;
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_int(&w, "cid", i);
    vesk_cbor_put_text(&w, "state", context_state_name(c->state));
    vesk_cbor_put_bytes(&w, "luid", c->luid, 32);
    vesk_cbor_put_bytes(&w, "ruid", c->ruid, 32);
    vesk_cbor_put_bool(&w, "outgoing", c->outgoing);
    vesk_cbor_put_bool(&w, "relay", c->via_relay);
    // The same measure that connection_list_handler reports as idleInput: seconds since the last
    // input, not since the last output.
    vesk_cbor_put_int(&w, "idle", seconds_since(core, c->last_input));
    vesk_cbor_writer_close(&w);
  }
  answer(req, &w, 303);
}

void utp_list_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  std::vector<uint8_t> buf(LIST_BUFFER);
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf.data(), buf.size());
  vesk_cbor_writer_array(&w);
  // As with the pool, a missing uTP state gives an empty array.
  for (int i = 0; core->utp && i < VESK_UTP_POOL_SIZE; i++) {
    const vesk_utp_socket* s = &core->utp->sockets[i];
    if (!s->in_use) continue;
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_int(&w, "slot", i);
    vesk_cbor_put_text(&w, "state", vesk_utp_state_name(s->state));
    vesk_cbor_put_bool(&w, "hasLibutp", s->utp != nullptr);
    vesk_cbor_put_bool(&w, "hasIceAgent", s->ice_agent != nullptr);
    vesk_cbor_put_int64(&w, "bytesSent", (int64_t)s->bytes_sent);
    vesk_cbor_put_int64(&w, "bytesRecv", (int64_t)s->bytes_received);
    // Both times are widened before the subtraction, so this age is a plain 64-bit difference and
    // does not wrap as seconds_since does.
    vesk_cbor_put_int64(&w, "age", (int64_t)core->seconds - (int64_t)s->created);
    vesk_cbor_writer_close(&w);
  }
  answer(req, &w, 303);
}

void connection_apps_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_cbor_value host;
  if (!arg(args, len, 0, &host) || vesk_cbor_value_type(&host) != VESK_CBOR_TYPE_MAP) {
    vesk_rpc_server_error(req, 307, "Argument 0 not object.");
    return;
  }
  uint8_t ids[3][32];
  // The order must match the use of ids below: local uid, remote uid, remote host id, as
  // vesk_connection_find takes them.
  static const char* keys[3] = {"luid", "ruid", "rhid"};
  for (int k = 0; k < 3; k++) {
    vesk_cbor_value v;
    // A key that is missing counts like a value of another type, -1, and v is not read in that
    // case. Only a byte string of another length gets the Buffer(32) message.
    int got = vesk_cbor_map_find(&host, keys[k], &v) == 0 ? id_of(&v, ids[k]) : -1;
    if (got != 1) {
      char msg[48];
      snprintf(msg, sizeof msg, got < 0 ? "Argument %s not Buffer." : "Argument %s not Buffer(32).", keys[k]);
      vesk_rpc_server_error(req, 307, msg);
      return;
    }
  }
  vesk_context* ctx = vesk_connection_find(core_of(req), ids[0], ids[1], ids[2]);
  if (!ctx) {
    vesk_rpc_server_error(req, 39, "Connection not found.");
    return;
  }
  std::vector<uint8_t> buf(LIST_BUFFER);
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf.data(), buf.size());
  vesk_cbor_writer_array(&w);
  // The list hangs on the context, so it is walked only after the lookup has found one; a
  // connection with no remote services gives an empty array.
  for (const vesk_remote_service* s = ctx->remote_services; s; s = s->next) {
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_text(&w, "name", s->name);
    vesk_cbor_put_bytes(&w, "rsid", s->rsid, 32);
    // The protocols go out as an array although each service holds one, so two closes follow: the
    // first ends this array, the second the service's map.
    vesk_cbor_put_array(&w, "protocols");
    vesk_cbor_put_key(&w, s->protocol);  // a text element
    vesk_cbor_writer_close(&w);
    vesk_cbor_writer_close(&w);
  }
  answer(req, &w, 344);
}

void connection_disconnect_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_cbor_value v;
  int64_t index = 0;
  if (!arg(args, len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_INTEGER ||
      vesk_cbor_get_int64(&v, &index) != 0) {
    vesk_rpc_server_error(req, 343, "Invalid argument. Int index required.");
    return;
  }
  // A negative index names no context either.
  if (index < 0 || index >= VESK_POOL_SIZE) {
    vesk_rpc_server_error(req, 344, "Invalid connection index");
    return;
  }
  vesk_core* core = core_of(req);
  vesk_close_connection(core, &core->pool[index]);
  answer_true(req, 344);
}

void connection_connect_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  uint8_t luid[32], ruid[32], rhid[32];
  vesk_cbor_value v;
  if (!arg(args, len, 0, &v) || id_of(&v, luid) != 1) {
    vesk_rpc_server_error(req, 343, "Invalid argument. luid (Buffer of VESK_ID_LEN) required.");
    return;
  }
  if (!arg(args, len, 1, &v) || id_of(&v, ruid) != 1) {
    vesk_rpc_server_error(req, 343, "Invalid argument. ruid (Buffer of VESK_ID_LEN) required.");
    return;
  }
  // Stays null unless a valid id was given, and only this pointer is passed on, because rhid is
  // uninitialised when the argument is absent or not bytes.
  const uint8_t* host = nullptr;
  if (arg(args, len, 2, &v)) {
    int got = id_of(&v, rhid);
    // A byte string of the wrong length is refused instead of being treated as no host, which
    // would widen the request to one without a host.
    if (got == 0) {
      vesk_rpc_server_error(req, 343, "Invalid argument. rhid must be Buffer of VESK_VHID_LEN.");
      return;
    }
    if (got == 1) host = rhid;
  }
  int attempts = vesk_connect_to_identity(core_of(req), luid, ruid, host);
  // The map needs at most 16 bytes: one to open it, nine for the key, five for a 32-bit integer
  // and perhaps one to end it.
  uint8_t buf[32];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_int(&w, "attempts", attempts);
  answer(req, &w, 344);
}

void connection_disconnect_all_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_close_all_connections(core_of(req));
  answer_true(req, 303);
}

void connection_check_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_connection_manager_run(core_of(req));
  // Sent once the pass has returned; it says that the pass ran, not that a connection was opened.
  answer_true(req, 344);
}

void nearby_list_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t own[32];
  // This host's own id, needed to keep its own entries out of the list below.
  vesk_core_get_host_id(core, own);
  std::vector<uint8_t> buf(NEARBY_LIST_BUFFER);
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf.data(), buf.size());
  vesk_cbor_writer_array(&w);
  const vesk_nearby_entry* table = vesk_nearby_get_table(core);
  for (int i = 0; table && i < VESK_NEARBY_ENTRIES; i++) {
    const vesk_nearby_entry* e = &table[i];
    if (!e->in_use || memcmp(e->host_id, own, 32) == 0) continue;
    // Other kinds are dropped before a map is opened, so they leave no empty element, and the else
    // branch below deals with VESK_NEARBY_LOCAL alone.
    if (e->kind != VESK_NEARBY_LOCAL && e->kind != VESK_NEARBY_CONTACT_REQ) continue;
    char name[VESK_NEARBY_NAME_SIZE];
    // The precision stops the read after sizeof name - 1 bytes, so the copy is bounded and
    // terminated even if the stored name fills its field without a terminator.
    snprintf(name, sizeof name, "%.*s", (int)sizeof name - 1, e->name);
    vesk_cbor_writer_open_map_element(&w);
    if (e->kind == VESK_NEARBY_CONTACT_REQ) {
      vesk_cbor_put_text(&w, "type", "contactReq");
      vesk_cbor_put_text(&w, "name", name);
      vesk_cbor_put_bytes(&w, "ruid", e->uid, 32);
      vesk_cbor_put_bytes(&w, "rhid", e->host_id, 32);
      vesk_cbor_put_bytes(&w, "rsid", e->service_id, 32);
      vesk_cbor_put_bytes(&w, "pubkey", e->public_key, 32);
    } else {
      char transport[32];
      snprintf(transport, sizeof transport, "vesk://%hhu.%hhu.%hhu.%hhu:%d", e->address[0], e->address[1],
               e->address[2], e->address[3], (int)e->port);
      vesk_cbor_put_text(&w, "type", "local");
      vesk_cbor_put_text(&w, "name", name);
      vesk_cbor_put_bytes(&w, "ruid", e->uid, 32);
      vesk_cbor_put_bytes(&w, "rhid", e->host_id, 32);
      vesk_cbor_put_bytes(&w, "pubkey", e->public_key, 32);
      vesk_cbor_put_array(&w, "transports");
      vesk_cbor_put_key(&w, transport);  // a text element
      vesk_cbor_writer_close(&w);
      // Optional keys: claim appears only when set, so its absence means false, and class appears
      // only when the entry has a product.
      if (e->claim) vesk_cbor_put_bool(&w, "claim", true);
      if (e->product) vesk_cbor_put_text(&w, "class", e->product);
    }
    vesk_cbor_writer_close(&w);
  }
  answer(req, &w, 303);
}

void nearby_clear_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_nearby_clear(core_of(req));
  answer_true(req, 303);
}

void nearby_announce_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_nearby_announce_all(core_of(req));
  answer_true(req, 303);
}
