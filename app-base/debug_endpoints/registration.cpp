// register_debug_endpoints: the six handler objects, in their registration order. Each
// holds one shared reference to the services and starts its body as a task of the
// runtime; the debug methods need no signal bus.
#include "app-base/debug_endpoints/handlers.h"
#include "app-base/rpc/rpc.h"

namespace vesk::app_base {

void register_debug_endpoints(sdk::RpcServer& server, std::shared_ptr<Services> services) {
  using namespace debug;
  auto add = [&](const char* op, Task (*body)(CborValue, sdk::ReplyHandle, ServicesRef)) {
    register_task_method(server, op, [services, body](CborValue args, sdk::ReplyHandle reply) {
      return body(std::move(args), std::move(reply), services);
    });
  };
  add("debug.ds.export_plain", handle_debug_ds_export_plain);
  add("debug.ds.get", handle_debug_ds_get);
  add("debug.ds.list", handle_debug_ds_list);
  add("debug.document.inspect", handle_debug_document_inspect);
  add("debug.document.edits", handle_debug_document_edits);
  add("debug.document.verify", handle_debug_document_verify);
}

namespace debug {

std::expected<Hash, std::string> document_hash_arg(const CborValue& args) {
  const CborValue::Array* items = args.as_array();
  if (!items) return std::unexpected("args must be array");
  if (items->empty()) return std::unexpected("missing [hash: bytes]");
  const Bytes* bytes = (*items)[0].as_bytes();
  if (!bytes) return std::unexpected("expected [hash: bytes]");
  auto hash = Hash::from_bytes(*bytes);
  if (!hash) return std::unexpected("hash must be 32 bytes");
  return *hash;
}

uint64_t u64_arg_or(const CborValue& args, size_t index, uint64_t fallback) {
  const CborValue::Array* items = args.as_array();
  if (!items || items->size() <= index) return fallback;
  return (*items)[index].as_u64().value_or(fallback);
}

}  // namespace debug
}  // namespace vesk::app_base
