// The mirror's refresh thread: one run of the whole mirror at start, then one more for
// every "identity" or "contactRequest" signal of the core, one run at a time, until the
// core's signal stream ends. Also the trigger that starts a reconciliation after a pull.
#include "app-base/runtime/runtime.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/mirror_parts.h"

namespace vesk::dashboard {

namespace {

bool triggers_refresh(const CborValue& item) {
  const CborValue::Array* list = item.as_array();
  if (!list || list->empty() || !(*list)[0].as_text()) return false;
  const std::string& name = *(*list)[0].as_text();
  return name == "contactRequest" || name == "identity";
}

}  // namespace

void core_signals_refresh_loop(std::shared_ptr<app_base::Services> services, RenderedDb rendered,
                               std::shared_ptr<app_base::SignalBus> bus, std::shared_ptr<sdk::RpcClient> core) {
  // The signal stream is opened before the start-up run: a change the core makes while
  // that run is under way (after the step that reads it) then waits in the stream and
  // brings one more run, rather than staying unmirrored until some later signal.
  auto stream = sdk::rpc_request(*core, "signals", CborValue::array({}));
  block_on(refresh_core_mirror(services, rendered, bus));
  if (!stream) return;
  while (auto item = sdk::subscription_next(*stream))
    if (triggers_refresh(*item)) block_on(refresh_core_mirror(services, rendered, bus));
}

std::function<void()> make_reconcile_trigger(std::shared_ptr<app_base::Services> services, RenderedDb rendered,
                                             std::shared_ptr<app_base::SignalBus> bus) {
  return [services, rendered, bus] { app_base::spawn_task(reconcile_core_state(services, rendered, bus)); };
}

}  // namespace vesk::dashboard
