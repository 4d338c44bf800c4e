// The one loop behind the relay and every "core.signals" call, and the two places its
// output goes. The loop:
//   A. the link is down (once per outage);
//   B. no core link in the services at all: say so and end;
//   C. subscribed to the core's "signals" (a failed attempt is tried again after a pause);
//   D. each core signal, in the order the core sent them;
// and when the stream ends, back to A. The core's app mutex is held only while the
// subscription request is sent. A subscription that the core ended soon after it began
// is not taken up again before a pause has passed since it began, so a core that ends
// every stream at once is not asked again and again without rest.
#include "app-base/core_signals/core_signals.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "app-base/rpc/rpc.h"
#include "sdk/cbor_util.h"

namespace vesk::app_base {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

const char* const kUnavailable = "kernel unavailable";

class RelayOutput {
 public:
  virtual ~RelayOutput() = default;
  virtual void link_down() = 0;
  virtual void unavailable() = 0;
  virtual void subscribed() = 0;
  virtual void signal(std::string name, std::vector<CborValue> args) = 0;
};

struct Subscribed {
  sdk::Subscription subscription;
  std::shared_ptr<sdk::PendingTable> pending;
};

enum class Attempt { Subscribed, Failed, NoLink };

Attempt subscribe(const Services& services, std::unique_ptr<Subscribed>& out) {
  std::shared_ptr<SharedApp> app = services.app;
  if (!app) return Attempt::NoLink;
  std::lock_guard lock(app->mutex);
  if (!app->app || !app->app->client) return Attempt::NoLink;
  auto started = sdk::rpc_request(*app->app->client, "signals", CborValue::array());
  if (!started) return Attempt::Failed;
  out = std::make_unique<Subscribed>(Subscribed{std::move(*started), app->app->client->pending});
  return Attempt::Subscribed;
}

void relay_loop(const Services& services, RelayOutput& out, StopSignal& stop, RelayClock& clock) {
  std::optional<Clock::time_point> began;
  while (!stop.stopped()) {
    out.link_down();
    if (began) {
      const auto since = clock.now() - *began;
      if (since < kResubscribePause && !clock.pause(duration_cast<milliseconds>(kResubscribePause - since), stop))
        return;
    }
    std::unique_ptr<Subscribed> current;
    for (;;) {
      if (stop.stopped()) return;
      const Attempt attempt = subscribe(services, current);
      if (attempt == Attempt::Subscribed) break;
      if (attempt == Attempt::NoLink) {
        out.unavailable();
        return;
      }
      if (!clock.pause(kResubscribePause, stop)) return;
    }
    began = clock.now();
    // A stop ends the read below by closing the subscription's reply channel.
    stop.set_wake([pending = current->pending, id = current->subscription.id()] { sdk::remove_pending(*pending, id); });
    if (!stop.stopped()) {
      out.subscribed();
      while (auto item = sdk::collect_signals(current->subscription)) {
        if (stop.stopped()) break;
        out.signal(std::move(item->first), std::move(item->second));
      }
    }
    stop.clear_wake();
    current.reset();  // sends the core {"end": id}
  }
}

// The relay's output: the bus, with its connected flag.
class BusOutput final : public RelayOutput {
 public:
  explicit BusOutput(std::shared_ptr<SignalBus> bus) : bus_(std::move(bus)) {}
  void link_down() override {
    bus_->connected = false;
    bus_->emit("core.connected", {CborValue::boolean(false)});
  }
  void unavailable() override { bus_->emit("core.error", {CborValue::text(kUnavailable)}); }
  void subscribed() override {
    bus_->connected = true;
    bus_->emit("core.connected", {CborValue::boolean(true)});
  }
  void signal(std::string name, std::vector<CborValue> args) override { bus_->emit(name, std::move(args)); }

 private:
  std::shared_ptr<SignalBus> bus_;
};

// One "core.signals" caller's output: stream items on its request.
class CallerOutput final : public RelayOutput {
 public:
  explicit CallerOutput(sdk::ReplyHandle reply) : reply_(std::move(reply)) {}
  void link_down() override { sdk::reply_sig(reply_, core_connected_signal(false)); }
  void unavailable() override { sdk::reply_err(reply_, 500, kUnavailable); }
  void subscribed() override { sdk::reply_sig(reply_, core_connected_signal(true)); }
  void signal(std::string name, std::vector<CborValue> args) override {
    CborValue::Array item;
    item.reserve(args.size() + 1);
    item.push_back(CborValue::text(std::move(name)));
    for (CborValue& a : args) item.push_back(std::move(a));
    sdk::reply_sig(reply_, CborValue::array(std::move(item)));
  }

 private:
  sdk::ReplyHandle reply_;
};

template <class Body>
void start_thread(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

void StopSignal::stop() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void StopSignal::set_wake(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

void StopSignal::clear_wake() {
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(wake_);
  wake_ = nullptr;
}

RelayClock RelayClock::system() {
  return RelayClock{[] { return Clock::now(); },
                    [](milliseconds d, StopSignal& stop) { return stop.sleep_for(d); }};
}

CborValue core_connected_signal(bool connected) {
  return CborValue::array({CborValue::text("core.connected"), CborValue::boolean(connected)});
}

std::shared_ptr<StopSignal> start_kernel_signal_relay(std::shared_ptr<SignalBus> bus,
                                                      std::shared_ptr<Services> services, RelayClock clock) {
  if (services->login) {
    LoginWatch& watch = *services->login;
    std::lock_guard lock(watch.mutex);
    on_login_state(*bus, watch.state);
    watch.callbacks.push_back(std::make_shared<const std::function<void(const LoginState&)>>(
        [bus](const LoginState& state) { on_login_state(*bus, state); }));
  }
  auto stop = std::make_shared<StopSignal>();
  start_thread([bus, services, stop, clock]() mutable {
    BusOutput out(bus);
    relay_loop(*services, out, *stop, clock);
  });
  return stop;
}

void register_kernel_signals_proxy(sdk::RpcServer& server, std::shared_ptr<Services> services,
                                   const std::string& method, RelayClock clock) {
  sdk::rpc_server_register(server, method, [services, clock](sdk::MethodCall, sdk::ReplyHandle reply) {
    auto stop = std::make_shared<StopSignal>();
    // The caller ending the request, or the page behind its channel going away, ends
    // the thread and its subscription at the core.
    sdk::reply_on_end(reply, [stop] { stop->stop(); });
    std::shared_ptr<FrontEndChannel> channel = request_channel(reply);
    FrontEndChannel::Watch watch = channel ? channel->on_close([stop] { stop->stop(); }) : 0;
    start_thread([services, clock, reply, stop, channel, watch]() mutable {
      CallerOutput out(reply);
      relay_loop(*services, out, *stop, clock);
      if (channel) channel->forget(watch);
      // A request whose page went away is closed here; one its caller ended is already.
      if (sdk::reply_is_open(reply)) sdk::reply_fin(reply);
    });
  });
}

}  // namespace vesk::app_base
