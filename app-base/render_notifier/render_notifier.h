// The store's render hook as the application gives it: every batch goes to the real
// renderer over rendered.db first, then the change is announced on the signal bus as
// "document.changed" at once, and further changes at most once per 250 ms window while
// they continue. Empty and failed batches are never announced. What the batches hold is
// the renderer's business.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "app-base/signal_bus.h"
#include "document-store/render/render.h"

namespace vesk::app_base {

inline constexpr std::chrono::milliseconds kRenderWindow{250};

// Runs fn once d has passed (the runtime's timer; tests end windows by hand).
using RenderDelay = std::function<void(std::chrono::milliseconds d, std::function<void()> fn)>;

class RenderNotifier final : public RenderHandler {
 public:
  RenderNotifier(std::shared_ptr<RenderHandler> inner, std::shared_ptr<SignalBus> bus);
  RenderNotifier(std::shared_ptr<RenderHandler> inner, std::shared_ptr<SignalBus> bus, RenderDelay delay);

  // The inner handler's result; the announcement is made by whoever waits for it, once
  // the batch is in rendered.db.
  Future<void, std::string> apply_batch(const RenderBatch& batch) override;

 private:
  struct State {
    std::mutex mutex;
    bool pending = false;  // a window is running
    bool again = false;    // a batch was applied in it
  };
  static void announce(const std::shared_ptr<State>& state, const std::shared_ptr<SignalBus>& bus,
                       const RenderDelay& delay);
  static void window_ended(std::shared_ptr<State> state, std::shared_ptr<SignalBus> bus, RenderDelay delay);

  std::shared_ptr<RenderHandler> inner_;
  std::shared_ptr<SignalBus> bus_;
  RenderDelay delay_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vesk::app_base
