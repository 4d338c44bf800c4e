// What the app API's handlers share: the caller's service entry, the admin gate,
// positional arguments read from the args array, and small answers. Private to core/api.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/apps/app_registry.h"
#include "core/cbor/vesk_cbor.h"
#include "core/rpc/vesk_rpc.h"

namespace vesk_ops {

inline vesk_core* core_of(vesk_rpc_server_request* req) { return req->server->core; }

inline const vesk_service_entry* caller_of(vesk_rpc_server_request* req) {
  return vesk_service_entry_valid(core_of(req), req->caller);
}

// Answers 403 and gives false unless the caller is an admin app.
inline bool require_admin(vesk_rpc_server_request* req) {
  const vesk_service_entry* e = caller_of(req);
  if (e && e->admin) return true;
  vesk_rpc_server_error(req, 403, "Admin permission required");
  return false;
}

inline bool arg(const uint8_t* args, size_t len, size_t index, vesk_cbor_value* out) {
  vesk_cbor_value reader;
  return vesk_cbor_get_array_index(&reader, args, len, index, out) == 0;
}

enum id_arg { ID_OK, ID_NOT_BYTES, ID_BAD_LENGTH };

// A 32-byte id at index: not bytes when absent or of another type.
inline id_arg arg_id(const uint8_t* args, size_t len, size_t index, uint8_t out[32]) {
  vesk_cbor_value v;
  size_t n = 0;
  if (!arg(args, len, index, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES) return ID_NOT_BYTES;
  if (vesk_cbor_get_bytes_length(&v, &n) != 0 || n != 32 || vesk_cbor_get_bytes(&v, out, 32, &n) != 0)
    return ID_BAD_LENGTH;
  return ID_OK;
}

// Reads a 32-byte id or answers 400 with the message; false when it answered.
inline bool need_id(vesk_rpc_server_request* req, const uint8_t* args, size_t len, size_t index, uint8_t out[32],
                    const char* message) {
  if (arg_id(args, len, index, out) == ID_OK) return true;
  vesk_rpc_server_error(req, 400, message);
  return false;
}

inline void ack_bool(vesk_rpc_server_request* req, bool value) {
  const uint8_t b = value ? 0xf5 : 0xf4;
  rpc_server_send_ack(req, &b, 1);
}

// Sends the writer's encoding, or 500 with the message when it did not fit.
inline void ack_writer(vesk_rpc_server_request* req, vesk_cbor_writer* w, const char* failure = "Internal error") {
  size_t len = vesk_cbor_writer_finish(w);
  if (len)
    rpc_server_send_ack(req, vesk_cbor_writer_buffer(w), len);
  else
    vesk_rpc_server_error(req, 500, failure);
}

}  // namespace vesk_ops
