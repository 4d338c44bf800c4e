// The DHT operations of the app/admin API: bootstrap (starting the DHT when it is not
// running), status, announcing the local identities' presence, a peer search, and the
// list of mutable items this node stores. All admin-only; the DHT itself is core/dht.
#include "core/api/dht_ops.h"

#include <cstring>
#include <vector>

#include "core/api/op_args.h"
#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/cbor/vesk_cbor.h"
#include "core/dht/dht_engine.h"
#include "core/dht/vesk_dht.h"
#include "core/main/vesk_core.h"
#include "core/rpc/vesk_rpc.h"

// One item's map takes at most this many bytes; the list is sized for the whole store,
// which strangers can fill.
#define DHT_LIST_ITEM_BOUND 96

namespace {

using vesk_ops::arg;
using vesk_ops::core_of;
using vesk_ops::require_admin;

// The DHT must run and be ready; otherwise the error is answered.
bool require_ready(vesk_rpc_server_request* req) {
  // Starting, bootstrapping and failed states all fall under the second error; only a DHT that was
  // never started gets the first. Callers must return at once on false, because the request has
  // then been answered.
  int state = vesk_dht_get_state(core_of(req));
  if (state == VESK_DHT_STATE_UNINIT) {
    vesk_rpc_server_error(req, 500, "DHT not initialized.");
    return false;
  }
  if (state != VESK_DHT_STATE_READY) {
    vesk_rpc_server_error(req, 500, "DHT not ready.");
    return false;
  }
  return true;
}

// Sends what the writer holds as the ack. A finished length of 0 means the map could not be
// completed, and the caller gets error 303 in place of a partial reply.
void answer(vesk_rpc_server_request* req, vesk_cbor_writer* w) {
  size_t len = vesk_cbor_writer_finish(w);
  if (len)
    rpc_server_send_ack(req, vesk_cbor_writer_buffer(w), len);
  else
    vesk_rpc_server_error(req, 303, "Failed writing response.");
}

void answer_success(vesk_rpc_server_request* req, bool success) {
  uint8_t buf[32];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bool(&w, "success", success);
  answer(req, &w);
}

// The state is used as the index, so the order of the names must follow the numeric values of the
// state constants. The range test comes first and keeps a new state from reading past the table.
const char* state_name(int state) {
  static const char* names[] = {"uninit", "starting", "bootstrapping", "ready", "error"};
  return state >= 0 && state <= 4 ? names[state] : "unknown";
}

}  // namespace

void dht_bootstrap_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_cbor_value v;
  // The read below is given 255 bytes at most, which leaves one for a terminator.
  char host[256];
  size_t host_len = 0;
  if (!arg(args, len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT) {
    vesk_rpc_server_error(req, 307, "Argument 0 (host) must be string.");
    return;
  }
  if (vesk_cbor_get_text(&v, host, sizeof host - 1, &host_len) != 0) {
    vesk_rpc_server_error(req, 307, "Failed to read host string.");
    return;
  }
  int64_t port = 0;
  if (!arg(args, len, 1, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_INTEGER) {
    vesk_rpc_server_error(req, 307, "Argument 1 (port) must be int.");
    return;
  }
  if (vesk_cbor_get_int64(&v, &port) != 0) {
    vesk_rpc_server_error(req, 307, "Failed to read port.");
    return;
  }
  // Checked on the 64-bit value before the cast below: as a uint16_t, 65536 would turn into port
  // 0.
  if (port < 1 || port > 65535) {
    vesk_rpc_server_error(req, 307, "Invalid port number.");
    return;
  }
  vesk_core* core = core_of(req);
  // Starting the DHT waits until both arguments have passed, so a bad request leaves it as it was.
  // A DHT in any other state, the error state included, is not initialized again.
  if (vesk_dht_get_state(core) == VESK_DHT_STATE_UNINIT && vesk_dht_init(core, 0) != 0) {
    vesk_rpc_server_error(req, 500, "Failed to initialize DHT.");
    return;
  }
  // A bootstrap that fails is an ack with success false, not an RPC error.
  answer_success(req, vesk_dht_bootstrap(core, host, (uint16_t)port) == 0);
}

void dht_status_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  int good, dubious, cached;
  vesk_dht_node_counts(core, &good, &dubious, &cached);
  uint8_t buf[128];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_text(&w, "state", state_name(vesk_dht_get_state(core)));
  vesk_cbor_put_int(&w, "goodNodes", good);
  vesk_cbor_put_int(&w, "dubiousNodes", dubious);
  vesk_cbor_put_int(&w, "cachedNodes", cached);
  answer(req, &w);
}

void dht_announce_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req) || !require_ready(req)) return;
  int n = vesk_dht_announce(core_of(req));
  // A failed announce is reported like one that reached nothing: announced 0 and success false.
  if (n < 0) n = 0;
  uint8_t buf[64];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bool(&w, "success", n > 0);
  vesk_cbor_put_int(&w, "announced", n);
  answer(req, &w);
}

void dht_search_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req) || !require_ready(req)) return;
  vesk_cbor_value v;
  if (!arg(args, len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES) {
    vesk_rpc_server_error(req, 307, "Argument 0 (signerId) must be Buffer.");
    return;
  }
  uint8_t id[32];
  size_t n = 0;
  // The length is compared before the bytes are read, so both a shorter and a longer id are
  // refused and the 32-byte array is filled exactly.
  if (vesk_cbor_get_bytes_length(&v, &n) != 0 || n != 32 || vesk_cbor_get_bytes(&v, id, 32, &n) != 0) {
    vesk_rpc_server_error(req, 307, "Argument 0 (signerId) must be Buffer(32).");
    return;
  }
  answer_success(req, vesk_dht_search(core_of(req), id) == 0);
}

void dht_mutable_list_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  const int count = vesk_dht_engine_running() ? vesk_dht_mutable_count() : 0;
  // 64 bytes cover the outer map and its count; three items give 64 + 3 * 96 = 352 bytes.
  std::vector<uint8_t> buf(64 + static_cast<size_t>(count) * DHT_LIST_ITEM_BOUND);
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf.data(), buf.size());
  vesk_cbor_put_int(&w, "count", count);
  vesk_cbor_put_array(&w, "items");
  if (vesk_dht_engine_running()) {
    // With the widest integers an item needs 41 bytes for target, 13 for seq, 13 for blobLen and
    // 14 for time, plus its map framing, which stays under DHT_LIST_ITEM_BOUND. A longer key or a
    // new field must be checked against that bound.
    vesk_dht_mutable_foreach(
        [](void* user, const uint8_t target[32], uint64_t seq, const uint8_t*, size_t len, int64_t stored) {
          auto* w = (vesk_cbor_writer*)user;
          vesk_cbor_writer_open_map_element(w);
          vesk_cbor_put_bytes(w, "target", target, 32);
          vesk_cbor_put_int64(w, "seq", (int64_t)seq);
          vesk_cbor_put_int(w, "blobLen", (int32_t)len);
          vesk_cbor_put_int64(w, "time", stored);
          vesk_cbor_writer_close(w);
          // A writer that has failed asks the walk to stop, as further items could not be added.
          return w->error ? 1 : 0;
        },
        &w);
  }
  answer(req, &w);
}
