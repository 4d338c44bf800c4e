// The leading announcement and the trailing windows. Both the leading step and the check
// that closes a window run under the state's lock, so a batch is either seen by the
// check that closes its window or arrives after the cycle closed and is announced at
// once: none goes unannounced, and there is never more than one window running.
#include "app-base/render_notifier/render_notifier.h"

#include "app-base/runtime/runtime.h"

namespace vesk::app_base {

RenderNotifier::RenderNotifier(std::shared_ptr<RenderHandler> inner, std::shared_ptr<SignalBus> bus)
    : RenderNotifier(std::move(inner), std::move(bus), run_after) {}

RenderNotifier::RenderNotifier(std::shared_ptr<RenderHandler> inner, std::shared_ptr<SignalBus> bus,
                               RenderDelay delay)
    : inner_(std::move(inner)), bus_(std::move(bus)), delay_(std::move(delay)) {}

Future<void, std::string> RenderNotifier::apply_batch(const RenderBatch& batch) {
  using F = Future<void, std::string>;
  F applied = inner_->apply_batch(batch);
  const bool empty = batch.empty();
  return F([applied, empty, state = state_, bus = bus_, delay = delay_](F::Done done) mutable {
    applied.on_complete([empty, state, bus, delay, done](F::Finisher finish) {
      // The finisher runs on the waiting side: the announcement comes from the task that
      // applied the batch, after rendered.db has it.
      done([finish, empty, state, bus, delay]() -> F::Result {
        auto result = finish();
        if (result && !empty) announce(state, bus, delay);
        return result;
      });
    });
  });
}

void RenderNotifier::announce(const std::shared_ptr<State>& state, const std::shared_ptr<SignalBus>& bus,
                              const RenderDelay& delay) {
  {
    std::lock_guard lock(state->mutex);
    if (state->pending) {
      state->again = true;
      return;
    }
    state->pending = true;
  }
  bus->emit("document.changed", {});
  delay(kRenderWindow, [state, bus, delay] { window_ended(state, bus, delay); });
}

void RenderNotifier::window_ended(std::shared_ptr<State> state, std::shared_ptr<SignalBus> bus, RenderDelay delay) {
  bool again;
  {
    std::lock_guard lock(state->mutex);
    again = std::exchange(state->again, false);
    if (!again) state->pending = false;
  }
  if (!again) return;
  bus->emit("document.changed", {});
  delay(kRenderWindow, [state, bus, delay] { window_ended(state, bus, delay); });
}

}  // namespace vesk::app_base
