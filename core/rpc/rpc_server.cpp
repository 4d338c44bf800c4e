// The serving end of the core's RPC engine: op lookup, the open-request list, the
// reply maps and cancellation. A request record lives from its acceptance until its
// final reply (ack, err, fin) or its deletion; sigs leave it open.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cbor/vesk_cbor.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"

static const uint8_t k_empty_array[1] = {0x80};

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

vesk_rpc_server* vesk_rpc_server_init(vesk_core* core, vesk_rpc_send_fn send) {
  auto* s = static_cast<vesk_rpc_server*>(vesk_platform_malloc(sizeof(vesk_rpc_server)));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  s->core = core;
  s->send = send;
  return s;
}

void vesk_rpc_server_free(vesk_rpc_server* server) {
  if (!server) return;
  while (server->pending) {
    vesk_rpc_server_request* r = server->pending;
    server->pending = r->next;
    vesk_platform_free(r);
  }
  vesk_platform_free(server);
}

void vesk_rpc_server_set_name(vesk_rpc_server* server, const char* name) {
  snprintf(server->name, sizeof server->name, "%s", name ? name : "");
}

void vesk_rpc_server_set_acl(vesk_rpc_server* server, vesk_rpc_acl_fn acl) { server->acl = acl; }

void vesk_rpc_server_add_handler(vesk_rpc_server* server, vesk_rpc_handler* entry) {
  entry->next = nullptr;
  vesk_rpc_handler** at = &server->handlers;
  while (*at) at = &(*at)->next;
  *at = entry;
}

static vesk_rpc_handler* find_handler(vesk_rpc_server* server, const char* op) {
  for (vesk_rpc_handler* h = server->handlers; h; h = h->next)
    if (strncmp(h->op, op, VESK_RPC_MAX_OP + 1) == 0) return h;
  return nullptr;
}

static bool is_pending(const vesk_rpc_server_request* req) {
  for (const vesk_rpc_server_request* r = req->server->pending; r; r = r->next)
    if (r == req) return true;
  return false;
}

static void cancel(vesk_rpc_server* server, void* reply_ctx, void* caller, const vesk_cbor_value* end) {
  int32_t id;
  if (vesk_cbor_get_int(end, &id) < 0) return;
  for (vesk_rpc_server_request* r = server->pending; r; r = r->next) {
    if (r->id == id && r->reply_ctx == reply_ctx && r->caller == caller) {
      rpc_server_send(r);
      return;
    }
  }
}

// Reads the op into out (NUL-terminated); 1 when it is longer than the limit (out then
// holds its first bytes), -1 when it cannot be read.
static int read_op(const vesk_cbor_value* op, char* out) {
  char buf[VESK_RPC_MAX_OP + 2];
  size_t len = 0;
  if (vesk_cbor_get_text(op, buf, sizeof buf, &len) == 0 && len <= VESK_RPC_MAX_OP) {
    memcpy(out, buf, len);
    out[len] = 0;
    return 0;
  }
  // The message is well formed, so a text that does not fit the buffer is too long.
  size_t item = vesk_cbor_item_length(op->ptr, (size_t)(op->buf + op->len - op->ptr));
  char* whole = static_cast<char*>(vesk_platform_malloc(item + 1));
  if (!whole) return -1;
  int rc = vesk_cbor_get_text(op, whole, item + 1, &len);
  if (rc == 0) {
    memcpy(out, whole, VESK_RPC_MAX_OP);
    out[VESK_RPC_MAX_OP] = 0;
  }
  vesk_platform_free(whole);
  return rc == 0 ? 1 : -1;
}

void rpc_server_receive(vesk_rpc_server* server, void* reply_ctx, void* caller, const uint8_t* msg, size_t len) {
  vesk_cbor_value root, v;
  bool is_map = vesk_cbor_reader_init(&root, msg, len) == 0 && vesk_cbor_value_type(&root) == VESK_CBOR_TYPE_MAP;
  if (!is_map || vesk_cbor_map_find(&root, "op", &v) < 0 || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT) {
    if (is_map && vesk_cbor_map_find(&root, "end", &v) == 0 && vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_INTEGER) {
      cancel(server, reply_ctx, caller, &v);
      return;
    }
    vesk_platform_printf("rpc_server_receive: %s (no op or end)", server->name);
    vesk_platform_printf("\n");
    return;
  }

  // An op that is not UTF-8 names no handler: it is answered as an unknown one.
  char op[VESK_RPC_MAX_OP + 1] = {};
  int op_rc = 0;
  if (!vesk_cbor_text_is_utf8(&v)) {
    vesk_platform_printf("vesk_rpc_server_receive(%s): op is not UTF-8.", server->name);
    vesk_platform_printf("\n");
  } else {
    op_rc = read_op(&v, op);
  }
  if (op_rc < 0) {
    log_line("rpc_server_receive: failed to read op string");
    return;
  }
  if (op_rc == 1) {
    vesk_platform_printf("vesk_rpc_server_receive(%s): too long op string.", server->name);
    vesk_platform_printf("\n");
  }

  const uint8_t* args = k_empty_array;
  size_t args_len = 1;
  if (vesk_cbor_map_find(&root, "args", &v) == 0 && vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_ARRAY) {
    args = v.ptr;
    args_len = vesk_cbor_item_length(v.ptr, (size_t)(msg + len - v.ptr));
  }
  int32_t id = 0;
  if (vesk_cbor_map_find(&root, "id", &v) == 0 && vesk_cbor_get_int(&v, &id) < 0) id = 0;

  auto* req = static_cast<vesk_rpc_server_request*>(vesk_platform_malloc(sizeof(vesk_rpc_server_request)));
  if (!req) {
    vesk_platform_printf("vesk_rpc_server_receive: out of memory (%s)", server->name);
    vesk_platform_printf("\n");
    vesk_rpc_server_request temp{};
    temp.server = server;
    memcpy(temp.op, op, sizeof temp.op);
    temp.id = id;
    temp.reply_ctx = reply_ctx;
    temp.caller = caller;
    temp.send_ctx = &temp;
    char text[VESK_RPC_MAX_ERROR_MESSAGE + 1];
    snprintf(text, sizeof text, "rpc-server request memory full: %s", server->name);
    vesk_rpc_server_error(&temp, VESK_RPC_ERR_TOO_LONG, text);
    return;
  }
  memset(req, 0, sizeof *req);
  req->server = server;
  memcpy(req->op, op, sizeof req->op);
  req->args = args;
  req->args_len = args_len;
  req->id = id;
  req->reply_ctx = reply_ctx;
  req->caller = caller;
  req->send_ctx = req;
  vesk_rpc_server_request** at = &server->pending;
  while (*at) at = &(*at)->next;
  *at = req;
  req->sequence = ++server->request_counter;

  if (op_rc == 1) {
    vesk_rpc_server_error(req, VESK_RPC_ERR_TOO_LONG, "Op string is too long.");
    return;
  }
  if (!find_handler(server, req->op)) {
    vesk_rpc_server_error(req, VESK_RPC_ERR_NOT_FOUND, "Command not found or permission denied.");
    return;
  }
  if (server->acl) {
    server->acl(req, req->op, "call", nullptr, rpc_server_receive_callback);
    return;
  }
  if (rpc_server_dispatch(req, args, args_len) != 0) {
    vesk_platform_printf("RPC server %s does not contain op: %s.", server->name, req->op);
    vesk_platform_printf("\n");
    vesk_rpc_server_error(req, VESK_RPC_ERR_NOT_FOUND, "Command not found or permission denied.");
  }
}

int rpc_server_dispatch(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  vesk_rpc_handler* h = find_handler(req->server, req->op);
  if (!h || !h->handler) return 1;
  h->handler(req, args, args_len);
  return 0;
}

void rpc_server_receive_callback(vesk_rpc_server_request* req, bool allowed) {
  if (!allowed) {
    vesk_rpc_server_error(req, VESK_RPC_ERR_ACL, "Permission denied.");
    return;
  }
  if (rpc_server_dispatch(req, req->args, req->args_len) != 0) {
    vesk_platform_printf("RPC server %s does not contain op: %s.", req->server->name, req->op);
    vesk_platform_printf("\n");
    vesk_rpc_server_error(req, VESK_RPC_ERR_NOT_FOUND, "Command not found or permission denied.");
  }
}

int rpc_server_send_raw(vesk_rpc_server_request* req, const uint8_t* data, size_t len, const char* kind, bool final) {
  if (req->id == 0 && final) {
    vesk_rpc_server_delete_request(req);
    return 0;
  }
  size_t cap = len + 64;
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(cap));
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, buf ? cap : 0);
  if (data && len > 0) vesk_cbor_put_raw(&w, "data", data, len);
  vesk_cbor_put_int(&w, kind, req->id);
  size_t n = vesk_cbor_writer_finish(&w);
  if (n == 0) {
    log_line("CBOR error in rpc_server_send_raw");
    vesk_platform_free(buf);
    return 1;
  }
  req->server->send(req->send_ctx, buf, n);
  vesk_platform_free(buf);
  if (final) vesk_rpc_server_delete_request(req);
  return 0;
}

int rpc_server_send_ack(vesk_rpc_server_request* req, const uint8_t* data, size_t len) {
  return rpc_server_send_raw(req, data, len, "ack", true);
}

int rpc_server_send_sig(vesk_rpc_server_request* req, const uint8_t* data, size_t len) {
  return rpc_server_send_raw(req, data, len, "sig", false);
}

int vesk_rpc_server_error(vesk_rpc_server_request* req, int32_t code, const char* message) {
  if (!message || strlen(message) > VESK_RPC_MAX_ERROR_MESSAGE) {
    log_line("Error message too long in vesk_rpc_server_error");
    return 1;
  }
  uint8_t buf[384];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_map(&w, "data");
  vesk_cbor_put_int(&w, "code", code);
  vesk_cbor_put_text(&w, "msg", message);
  vesk_cbor_writer_close(&w);
  vesk_cbor_put_int(&w, "err", req->id);
  size_t n = vesk_cbor_writer_finish(&w);
  if (n == 0) {
    log_line("CBOR error in rpc_server_error_msg");
    return 1;
  }
  req->server->send(req->send_ctx, buf, n);
  vesk_rpc_server_delete_request(req);
  return 0;
}

int rpc_server_send(vesk_rpc_server_request* req) {
  if (req->id != 0) {
    uint8_t buf[512];
    vesk_cbor_writer w;
    vesk_cbor_writer_init_map(&w, buf, sizeof buf);
    vesk_cbor_put_int(&w, "fin", req->id);
    size_t n = vesk_cbor_writer_finish(&w);
    if (n == 0) {
      log_line("CBOR error in rpc_server_send");
      return 1;
    }
    req->server->send(req->send_ctx, buf, n);
  }
  vesk_rpc_server_delete_request(req);
  return 0;
}

void rpc_server_emit(vesk_rpc_server* server, const char* op, const uint8_t* data, size_t len) {
  vesk_rpc_server_request* r = server->pending;
  while (r) {
    vesk_rpc_server_request* next = r->next;
    if (strncmp(r->op, op, VESK_RPC_MAX_OP + 1) == 0) rpc_server_send_sig(r, data, len);
    r = next;
  }
}

void vesk_rpc_server_delete_request(vesk_rpc_server_request* req) {
  if (!req) {
    log_line("delete null req, is not a good idea.");
    return;
  }
  if (!is_pending(req)) return;
  if (req->end) req->end(req);
  vesk_rpc_server_request** at = &req->server->pending;
  while (*at != req) at = &(*at)->next;
  *at = req->next;
  vesk_platform_free(req);
}
