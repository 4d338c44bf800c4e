// The admin-request channel: any app asks the admin apps for something
// ("admin.request"), the request waits in one core-wide list in arrival order, and an
// admin app answers it ("admin.response"), which tells the asking app and forgets the
// request. Both directions travel as signals on the apps' "signals" subscriptions.
#include <cstring>
#include <vector>

#include "core/api/app_ops.h"
#include "core/api/op_args.h"
#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/cbor/vesk_cbor.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"
#include "document-store/cbor/cbor.h"

using namespace vesk_ops;

// The "admin.request" signal is built in a buffer of this size; an access map too large
// for it is refused, so every recorded request reaches the admin apps and fits the list.
#define ADMIN_SIGNAL_BUFFER 512
#define ADMIN_RESPONSE_BUFFER 512
// One entry of the "admin.requests" list besides its access map.
#define ADMIN_LIST_ENTRY 160

namespace {

struct AdminRequest {
  int32_t id;
  uint8_t app_id[32];
  char request_type[VESK_ADMIN_REQUEST_TYPE_MAX + 1];
  char app_name[32];
  std::vector<uint8_t> access;  // the encoded map, or empty
};

std::vector<AdminRequest>& requests() {
  static std::vector<AdminRequest> list;
  return list;
}

int32_t next_id() {
  static int32_t counter = 0;
  counter = counter == INT32_MAX ? 1 : counter + 1;
  return counter;
}

void put_request_fields(vesk_cbor_writer* w, const AdminRequest& r) {
  vesk_cbor_put_int(w, "id", r.id);
  vesk_cbor_put_bytes(w, "appId", r.app_id, 32);
  vesk_cbor_put_text(w, "requestType", r.request_type);
  vesk_cbor_put_text(w, "appName", r.app_name);
  if (!r.access.empty()) vesk_cbor_put_raw(w, "access", r.access.data(), r.access.size());
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
size_t utf8_cut(const char* text, size_t length, size_t max) {
  if (length <= max) return length;
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

// What is passed on to other apps must decode there: args the codec refuses (text that
// is not UTF-8, say) count as none, so the operation answers with its argument error.
void readable_args(const uint8_t*& args, size_t& len) {
  static const uint8_t empty_array = 0x80;
  if (vesk::decode_cbor(std::span<const uint8_t>(args, len))) return;
  args = &empty_array;
  len = 1;
}

}  // namespace

void vesk_admin_requests_clear(void) { requests().clear(); }

void admin_request_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  vesk_core* core = core_of(req);
  const vesk_service_entry* caller = caller_of(req);
  if (!caller) {
    vesk_rpc_server_error(req, 500, "App context not found");
    return;
  }
  readable_args(args, len);
  vesk_cbor_value v;
  if (!arg(args, len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT) {
    vesk_rpc_server_error(req, 400, "Argument 0 (type) must be string");
    return;
  }
  AdminRequest r{};
  size_t n = 0;
  if (vesk_cbor_get_text(&v, r.request_type, sizeof r.request_type, &n) != 0 || n == 0 ||
      n > VESK_ADMIN_REQUEST_TYPE_MAX || memchr(r.request_type, 0, n)) {
    vesk_rpc_server_error(req, 400, "Invalid type length");
    return;
  }
  if (arg(args, len, 1, &v) && vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_MAP) {
    size_t item = vesk_cbor_item_length(v.ptr, static_cast<size_t>(args + len - v.ptr));
    if (item > ADMIN_SIGNAL_BUFFER) {
      vesk_rpc_server_error(req, 400, "Argument 1 (access) too large");
      return;
    }
    r.access.assign(v.ptr, v.ptr + item);
  }
  memcpy(r.app_id, caller->vsid, 32);
  memcpy(r.app_name, caller->name, sizeof r.app_name);
  r.app_name[sizeof r.app_name - 1] = 0;

  uint8_t buf[ADMIN_SIGNAL_BUFFER];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  vesk_cbor_writer_array(&w);
  vesk_cbor_put_key(&w, "admin.request");
  vesk_cbor_writer_open_map_element(&w);
  r.id = next_id();
  put_request_fields(&w, r);
  size_t signal_len = vesk_cbor_writer_finish(&w);
  if (!signal_len) {
    vesk_rpc_server_error(req, 400, "Argument 1 (access) too large");
    return;
  }
  const int32_t id = r.id;
  requests().push_back(std::move(r));
  vesk_signals_emit_admin_payload(core, buf, signal_len);

  uint8_t answer[16];
  vesk_cbor_writer_init_map(&w, answer, sizeof answer);
  vesk_cbor_put_int(&w, "id", id);
  ack_writer(req, &w);
}

// The first "signals" subscription of the app, or none.
static vesk_rpc_server_request* subscription_of(vesk_core* core, const uint8_t vsid[32]) {
  vesk_rpc_server* server = core->rpc_core_from_app;
  for (vesk_rpc_server_request* r = server ? server->pending : nullptr; r; r = r->next) {
    const vesk_service_entry* e = vesk_service_entry_valid(core, r->caller);
    if (e && strcmp(r->op, "signals") == 0 && memcmp(e->vsid, vsid, 32) == 0) return r;
  }
  return nullptr;
}

void admin_response_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  readable_args(args, len);
  vesk_cbor_value v;
  int64_t id = 0;
  if (!arg(args, len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_INTEGER ||
      vesk_cbor_get_int64(&v, &id) != 0) {
    vesk_rpc_server_error(req, 400, "Argument 0 (id) must be int");
    return;
  }
  bool success = false;
  if (!arg(args, len, 1, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BOOLEAN ||
      vesk_cbor_get_bool(&v, &success) != 0) {
    vesk_rpc_server_error(req, 400, "Argument 1 (success) must be bool");
    return;
  }
  std::vector<AdminRequest>& list = requests();
  auto found = list.begin();
  while (found != list.end() && found->id != id) ++found;
  if (found == list.end()) {
    vesk_rpc_server_error(req, 404, "Request not found");
    return;
  }

  // The message: a text, cut to its limit on a character boundary; left out when empty.
  char text[VESK_ADMIN_RESPONSE_MESSAGE_MAX + 1] = {};
  size_t message_len = 0;
  if (arg(args, len, 2, &v) && vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_TEXT) {
    std::vector<char> whole(vesk_cbor_item_length(v.ptr, static_cast<size_t>(args + len - v.ptr)) + 1);
    size_t n = 0;
    if (vesk_cbor_get_text(&v, whole.data(), whole.size(), &n) == 0 && !memchr(whole.data(), 0, n)) {
      message_len = utf8_cut(whole.data(), n, VESK_ADMIN_RESPONSE_MESSAGE_MAX);
      memcpy(text, whole.data(), message_len);
    }
  }

  uint8_t buf[ADMIN_RESPONSE_BUFFER];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  vesk_cbor_writer_array(&w);
  vesk_cbor_put_key(&w, "admin.response");
  vesk_cbor_writer_open_map_element(&w);
  vesk_cbor_put_int(&w, "id", found->id);
  vesk_cbor_put_text(&w, "requestType", found->request_type);
  vesk_cbor_put_bool(&w, "success", success);
  if (message_len) vesk_cbor_put_text(&w, "message", text);
  size_t signal_len = vesk_cbor_writer_finish(&w);
  if (vesk_rpc_server_request* to = subscription_of(core, found->app_id); to && signal_len)
    rpc_server_send_sig(to, buf, signal_len);
  list.erase(found);
  ack_bool(req, true);
}

void admin_requests_op_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  const std::vector<AdminRequest>& list = requests();
  size_t size = 16;
  for (const AdminRequest& r : list) size += ADMIN_LIST_ENTRY + r.access.size();
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(size));
  if (!buf) {
    vesk_rpc_server_error(req, 500, "CBOR error in admin.requests");
    return;
  }
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, size);
  vesk_cbor_writer_array(&w);
  for (const AdminRequest& r : list) {
    vesk_cbor_writer_open_map_element(&w);
    put_request_fields(&w, r);
    vesk_cbor_writer_close(&w);
  }
  ack_writer(req, &w, "CBOR error in admin.requests");
  vesk_platform_free(buf);
}
