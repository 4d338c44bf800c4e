// register_ds_endpoints: the eight handler objects, in their registration order. Each
// holds shared references only and starts its body as a task of the runtime.
#include "app-base/ds_endpoints/handlers.h"
#include "app-base/rpc/rpc.h"

namespace vesk::app_base {

void register_ds_endpoints(sdk::RpcServer& server, std::shared_ptr<Services> services,
                           std::shared_ptr<SignalBus> bus) {
  using namespace ds;
  using Reply = sdk::ReplyHandle;
  auto with_bus = [&](const char* op, Task (*body)(CborValue, Reply, ServicesRef, BusRef)) {
    register_task_method(server, op, [services, bus, body](CborValue args, Reply reply) {
      return body(std::move(args), std::move(reply), services, bus);
    });
  };
  auto without_bus = [&](const char* op, Task (*body)(CborValue, Reply, ServicesRef)) {
    register_task_method(server, op, [services, body](CborValue args, Reply reply) {
      return body(std::move(args), std::move(reply), services);
    });
  };
  with_bus("document.add", handle_document_add);
  with_bus("document.edit", handle_document_edit);
  with_bus("document.save", handle_document_save);
  with_bus("document.delete", handle_document_delete);
  without_bus("document.get", handle_document_get);
  with_bus("document.purge", handle_document_purge);
  without_bus("trash.list", handle_trash_list);
  with_bus("trash.restore", handle_trash_restore);
}

}  // namespace vesk::app_base
