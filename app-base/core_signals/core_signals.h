// The core's signals inside the application: the relay, one thread for the life of the
// process that keeps a "signals" subscription at the core and re-emits what it carries on
// the signal bus with the link's state ("core.connected", "core.error"), and the method
// "core.signals", whose every call gets a thread and a subscription of its own streaming
// the same to that one caller until the caller ends the request or its channel closes.
// The app link and its reconnection are the link's; the bus is signal_bus.h's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "sdk/rpc_server.h"

namespace vesk::app_base {

// A relay thread's stop request: set once; it wakes a pause and ends the subscription
// read the thread is blocked in.
class StopSignal {
 public:
  void stop();
  bool stopped() const;
  // Waits d, or less when stopped; false when stopped.
  bool sleep_for(std::chrono::milliseconds d);
  // While set, stop() also runs wake; runs it at once when already stopped.
  void set_wake(std::function<void()> wake);
  void clear_wake();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::function<void()> wake_;
};

// A failed subscription is tried again after this pause, and a new subscription begins
// no sooner than this after the one before it began.
inline constexpr std::chrono::milliseconds kResubscribePause{1000};

// The relay's time: the clock its pacing is measured with and the pause it takes (false
// when stopped during it). Tests replace both.
struct RelayClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(std::chrono::milliseconds, StopSignal&)> pause;
  static RelayClock system();
};

// ["core.connected", connected]
CborValue core_connected_signal(bool connected);

// Emits the current login state on the bus and follows its changes, then starts the
// relay thread and returns at once. The setup never stops the relay; the returned
// signal stops it (tests).
std::shared_ptr<StopSignal> start_kernel_signal_relay(std::shared_ptr<SignalBus> bus,
                                                      std::shared_ptr<Services> services,
                                                      RelayClock clock = RelayClock::system());

// Registers method ("core.signals") on server: each call starts a thread streaming the
// core's signals to the caller.
void register_kernel_signals_proxy(sdk::RpcServer& server, std::shared_ptr<Services> services,
                                   const std::string& method, RelayClock clock = RelayClock::system());

}  // namespace vesk::app_base
