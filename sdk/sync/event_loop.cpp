// The sync runner's threads: start_sync_runner builds the endpoint, the client and the
// event thread "<prefix>-sync-events", whose loop takes one peer event at a time, routes
// it, keeps the sessions and the session table in step with the peers online, runs one
// "sync-peer-signals" thread per linked peer, and pumps the outboxes. Stopping the
// runner ends the event thread and every peer thread it started.
#include <pthread.h>

#include <condition_variable>
#include <cstdio>

#include "sdk/identity_cache.h"
#include "sdk/sync/runner.h"

namespace vesk::sync {

namespace {

class AppEventSource : public PeerEventSource {
 public:
  explicit AppEventSource(std::shared_ptr<SharedApp> app) : app_(std::move(app)) {}

  std::optional<sdk::AppEvent> try_take() override {
    std::lock_guard lock(app_->mutex);
    if (!app_->app) return std::nullopt;
    // A new link (after a reconnect) gets the wake hook too.
    if (wake_ && hooked_ != app_->app.get()) {
      app_->app->events.on_send(wake_);
      hooked_ = app_->app.get();
    }
    sdk::AppEvent event;
    if (app_->app->events.receive(event, std::chrono::steady_clock::now()) != sdk::EventReceiver::Wait::Event)
      return std::nullopt;
    return event;
  }
  std::expected<sdk::PeerSendOutcome, sdk::SdkError> peer_send(const sdk::Peer& peer,
                                                                std::span<const uint8_t> payload) override {
    std::lock_guard lock(app_->mutex);
    if (!app_->app) return std::unexpected(sdk::SdkError::disconnected());
    return sdk::peer_send(*app_->app, peer, payload);
  }
  std::optional<std::vector<sdk::IdentityRecord>> reload_identities() override {
    std::lock_guard lock(app_->mutex);
    if (!app_->app || !sdk::load_identity_cache(*app_->app) || !app_->app->identity_cache) return std::nullopt;
    std::vector<sdk::IdentityRecord> out;
    for (const auto& [uid, record] : *app_->app->identity_cache) out.push_back(record);
    return out;
  }
  std::string peer_identity(const sdk::Peer& peer) override {
    std::lock_guard lock(app_->mutex);
    if (!app_->app) return sdk::peer_label(to_hex(peer.ruid));
    return sdk::peer_identity(*app_->app, peer);
  }
  void set_wake(std::function<void()> wake) override {
    std::lock_guard lock(app_->mutex);
    wake_ = std::move(wake);
    hooked_ = nullptr;
  }

 private:
  std::shared_ptr<SharedApp> app_;
  std::function<void()> wake_;
  const void* hooked_ = nullptr;
};

void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), os_thread_name(name).c_str()); }

// A stop flag that waits can be woken from.
struct StopFlag {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;  // work arrived since the last wait (under mutex)
  void raise() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
  }
  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    cv.notify_all();
  }
  // Waits until the clock reaches deadline or the flag is raised; false when raised.
  bool wait_until(const SyncClock& clock, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    while (!stop && clock() < deadline) cv.wait_for(lock, std::chrono::milliseconds(20));
    return !stop;
  }
};

bool is_document_changed(const CborValue& item) {
  const CborValue::Array* a = item.as_array();
  return a && !a->empty() && (*a)[0].as_text() && *(*a)[0].as_text() == "document.changed";
}

// Listens to one peer's "signals" and pulls on "document.changed". A stream that ends
// while the peer is still linked is asked for again after 2 s; the end is said once
// until an item arrives again.
void peer_signals_loop(std::string key, std::shared_ptr<sdk::RpcClient> rpc, std::shared_ptr<SyncClient> client,
                       std::shared_ptr<StopFlag> flag, SyncClock clock) {
  name_this_thread("sync-peer-signals");
  bool failing = false;
  while (!flag->stop) {
    if (auto sub = sdk::rpc_request(*rpc, "signals", CborValue::array({}))) {
      while (!flag->stop) {
        std::optional<CborValue> item = sub->next();
        if (!item) break;
        failing = false;
        if (is_document_changed(*item)) trigger_peer_pull(client, key);
      }
    }
    if (flag->stop) break;
    if (!failing) {
      std::fprintf(stderr, "[sync] signals from %s ended; asking again every 2 s\n",
                   sdk::peer_key_label(key, client->peer_name).c_str());
      failing = true;
    }
    if (!flag->wait_until(clock, clock() + kRetryAfter)) break;
  }
}

struct SignalsThread {
  std::shared_ptr<StopFlag> flag;
  std::shared_ptr<sdk::RpcClient> rpc;
  std::thread thread;
};

}  // namespace

std::shared_ptr<PeerEventSource> app_event_source(std::shared_ptr<SharedApp> app) {
  return std::make_shared<AppEventSource>(std::move(app));
}

struct RunnerThreads {
  StopFlag flag;
  std::thread event_thread;
  std::mutex join_mutex;
};

namespace {

struct EventLoop {
  std::unique_ptr<SyncHub> hub;
  std::shared_ptr<PeerEventSource> source;
  std::shared_ptr<SyncClient> client;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<NameTable> names;
  std::function<void(const sdk::Peer&, std::shared_ptr<sdk::RpcClient>)> on_peer_online;
  std::function<void(const sdk::Peer&)> on_peer_offline;
  std::shared_ptr<RunnerThreads> threads;
  std::unordered_map<std::string, SignalsThread> signals;

  void stop_signals(const std::string& key, bool before_route) {
    auto it = signals.find(key);
    if (it == signals.end()) return;
    if (before_route) {
      it->second.flag->raise();
      return;
    }
    sdk::fail_pending(*it->second.rpc);
    if (it->second.thread.joinable()) it->second.thread.join();
    signals.erase(it);
  }

  void refresh_names() {
    auto identities = source->reload_identities();
    if (!identities) return;
    std::unique_lock lock(names->mutex);
    names->names.clear();
    for (const auto& record : *identities)
      if (record.name) names->names[std::string(record.uid.begin(), record.uid.end())] = *record.name;
  }

  void on_event(const sdk::AppEvent& event) {
    using Kind = sdk::AppEvent::Kind;
    const bool membership = event.kind == Kind::PeerOnline || event.kind == Kind::PeerOffline;
    const std::string key = membership ? sdk::peer_key(event.peer) : std::string();
    if (membership) stop_signals(key, true);
    route_sync_event(*hub, event);
    if (membership) stop_signals(key, false);
    if (event.kind == Kind::PeerOnline) {
      refresh_names();
      auto rpc = find_peer_entry(*hub, event.peer);
      if (!rpc) return;
      add_peer_session(client, event.peer.luid, peer_call_new(rpc, event.peer, find_peer_parts(*hub, event.peer)));
      if (auto connection = find_peer_value(*hub, event.peer)) sessions->insert(*connection, event.peer);
      auto flag = std::make_shared<StopFlag>();
      try {
        std::thread t(peer_signals_loop, key, rpc, client, flag, hub->clock);
        signals[key] = SignalsThread{flag, rpc, std::move(t)};
      } catch (const std::system_error&) {
      }
      if (on_peer_online) on_peer_online(event.peer, rpc);
    } else if (event.kind == Kind::PeerOffline) {
      remove_peer_session(*client, key);
      sessions->remove_peer(key);
      if (on_peer_offline) on_peer_offline(event.peer);
    }
  }

  void run() {
    while (!threads->flag.stop) {
      std::optional<sdk::AppEvent> event = source->try_take();
      if (event) on_event(*event);
      const bool work_left = pump_outgoing(*hub, *source);
      if (!event && !work_left) {
        // Woken at once by an arriving event or a queued frame or stream; the pause
        // bounds the wait for sources that cannot wake it and for blocked outboxes.
        const auto nap = any_outbox_blocked(*hub) ? std::chrono::milliseconds(1) : std::chrono::milliseconds(20);
        std::unique_lock lock(threads->flag.mutex);
        threads->flag.cv.wait_for(lock, nap, [&] { return threads->flag.stop.load() || threads->flag.woken; });
        threads->flag.woken = false;
      }
    }
    shut_down();
  }

  // Nothing of the runner outlives it: peer threads end, waiting calls fail, later
  // writes to a peer are refused.
  void shut_down() {
    for (auto& [key, t] : signals) t.flag->raise();
    for (auto& [key, link] : hub->links) sdk::close_client(*link.client);
    for (auto& [key, t] : signals) {
      sdk::fail_pending(*t.rpc);
      if (t.thread.joinable()) t.thread.join();
    }
    signals.clear();
    {
      std::lock_guard lock(hub->channels->mutex);
      hub->channels->open = false;
      hub->channels->frames.clear();
      hub->channels->streams.clear();
    }
    for (auto& [key, link] : hub->links)
      if (auto ep = hub->endpoints.find(link.endpoint); ep != hub->endpoints.end())
        sdk::rpc_server_close_connection(*ep->second, link.connection);
    hub->links.clear();
    hub->outboxes.clear();
    {
      std::lock_guard lock(client->sessions_mutex);
      client->sessions.clear();
    }
    std::lock_guard lock(sessions->mutex);
    sessions->peers.clear();
  }
};

}  // namespace

std::shared_ptr<SyncRunner> start_sync_runner(std::shared_ptr<PeerEventSource> events, const std::string& prefix,
                                              Store store, SyncOptions options) {
  auto sessions = std::make_shared<SessionTable>();
  auto names = std::make_shared<NameTable>();
  auto hub = new_sync_hub(options.clock);
  options.peer_name = std::make_shared<const std::function<std::optional<std::string>(std::span<const uint8_t>)>>(
      [names](std::span<const uint8_t> uid) { return lookup_peer_name(*names, uid); });
  if (!options.runtime) throw std::logic_error("start_sync_runner: no runtime");
  std::shared_ptr<SyncQueries> queries = options.queries;
  if (!queries) queries = std::make_shared<StoreSyncQueries>(store, *options.runtime, kPeerReplyLimit);
  auto on_online = options.on_peer_online;
  auto on_offline = options.on_peer_offline;
  auto client = sync_client_new(store, std::move(options));
  auto endpoint = register_sync_methods(hub->endpoints, prefix, queries, sessions);

  auto runner = std::make_shared<SyncRunner>();
  runner->client = client;
  runner->endpoint = endpoint;
  runner->sessions = sessions;
  runner->threads = std::make_shared<RunnerThreads>();
  auto loop = std::make_shared<EventLoop>();
  loop->hub = std::move(hub);
  loop->source = std::move(events);
  loop->client = client;
  loop->sessions = sessions;
  loop->names = names;
  loop->on_peer_online = std::move(on_online);
  loop->on_peer_offline = std::move(on_offline);
  loop->threads = runner->threads;
  std::function<void()> wake = [weak = std::weak_ptr<RunnerThreads>(runner->threads)] {
    if (auto threads = weak.lock()) threads->flag.wake();
  };
  loop->hub->channels->wake = wake;
  loop->source->set_wake(wake);
  const std::string thread_name = prefix + "-sync-events";
  try {
    runner->threads->event_thread = std::thread([loop, thread_name] {
      name_this_thread(thread_name);
      loop->run();
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn sync event loop: %s\n", e.what());
    std::abort();
  }
  return runner;
}

// How long stopping waits for the passes under way and for the cursors' last write.
constexpr std::chrono::milliseconds kStopWait{10000};

void stop_sync_runner(SyncRunner& runner) {
  if (!runner.threads) return;
  std::lock_guard lock(runner.threads->join_mutex);
  runner.threads->flag.raise();
  if (runner.threads->event_thread.joinable() && runner.threads->event_thread.get_id() != std::this_thread::get_id())
    runner.threads->event_thread.join();
  // The passes under way end on their failed calls; then the cursors they advanced are
  // written, so that the next start pulls on from them rather than from the beginning.
  if (!runner.client) return;
  {
    std::unique_lock lock(runner.client->tasks_mutex);
    runner.client->tasks_cv.wait_for(lock, kStopWait, [&] { return runner.client->tasks_running == 0; });
  }
  if (runner.client->progress && !runner.client->progress->flush().wait_for(kStopWait))
    std::fprintf(stderr, "[sync] cursors not written within %lld s of stopping\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopWait).count()));
}

SyncRunner::~SyncRunner() { stop_sync_runner(*this); }

}  // namespace vesk::sync
