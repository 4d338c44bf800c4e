// The sync runner's routing, on the event thread only: peers online and offline make
// and drop a link (an endpoint connection and an RpcClient per peer), frames from a peer
// go to the endpoint (requests) or to the peer's client (replies), and everything for a
// peer waits in its outbox until "peer.send" takes it, with a pause when the core says
// the peer is busy (507) or a send failed. Writers on other threads only queue.
#include <cstdio>

#include "sdk/sync/runner.h"

namespace vesk::sync {

namespace {

bool queue_frame(HubChannels& channels, const sdk::Peer& peer, Bytes bytes) {
  {
    std::lock_guard lock(channels.mutex);
    if (!channels.open) return false;
    channels.frames.emplace_back(peer, std::move(bytes));
  }
  if (channels.wake) channels.wake();
  return true;
}

void drop_link(SyncHub& hub, const std::string& key) {
  hub.outboxes.erase(key);
  hub.send_failures.erase(key);
  auto it = hub.links.find(key);
  if (it == hub.links.end()) return;
  PeerLink link = std::move(it->second);
  hub.links.erase(it);
  if (auto ep = hub.endpoints.find(link.endpoint); ep != hub.endpoints.end())
    sdk::rpc_server_close_connection(*ep->second, link.connection);
  sdk::close_client(*link.client);
}

bool same_host_peer(const sdk::Peer& p, const sdk::AppEvent& e) {
  return p.luid == e.luid && p.ruid == e.ruid && p.rhid == e.rhid;
}

}  // namespace

void StreamSink::push(PeerStream stream) {
  {
    std::lock_guard lock(channels->mutex);
    if (!channels->open) return;
    channels->streams.emplace_back(peer, std::move(stream));
  }
  if (channels->wake) channels->wake();
}

sdk::FrameSink peer_frame_writer(std::shared_ptr<HubChannels> channels, sdk::Peer peer) {
  return sdk::make_frame_sink([channels, peer](const CborValue& value) -> std::expected<void, sdk::SdkError> {
    if (!queue_frame(*channels, peer, encode_value(value))) return std::unexpected(sdk::SdkError::disconnected());
    return {};
  });
}

std::unique_ptr<SyncHub> new_sync_hub(SyncClock clock) {
  auto hub = std::make_unique<SyncHub>();
  if (clock) hub->clock = std::move(clock);
  return hub;
}

std::shared_ptr<sdk::RpcServer> endpoint_entry(EndpointMap& endpoints, const std::string& name) {
  auto& server = endpoints[name];
  if (!server) server = sdk::rpc_server_new();
  return server;
}

void route_sync_event(SyncHub& hub, const sdk::AppEvent& event) {
  using Kind = sdk::AppEvent::Kind;
  switch (event.kind) {
    case Kind::PeerOnline:
    case Kind::PeerOffline: {
      const std::string key = sdk::peer_key(event.peer);
      drop_link(hub, key);
      std::deque<Bytes> early;
      if (auto it = hub.early_frames.find(key); it != hub.early_frames.end()) {
        early = std::move(it->second);
        hub.early_frames.erase(it);
      }
      if (event.kind == Kind::PeerOffline) return;
      auto ep = hub.endpoints.find(event.peer.protocol);
      if (ep == hub.endpoints.end()) return;
      PeerLink link{event.peer.protocol, event.peer,
                    sdk::rpc_client_new(peer_frame_writer(hub.channels, event.peer)),
                    sdk::rpc_server_open_connection(*ep->second)};
      hub.links.emplace(key, std::move(link));
      for (Bytes& data : early) {
        sdk::AppEvent frame;
        frame.kind = Kind::PeerFrame;
        frame.peer = event.peer;
        frame.data = std::move(data);
        hub.replay.push_back(std::move(frame));
      }
      return;
    }
    case Kind::PeerFrame: {
      const std::string key = sdk::peer_key(event.peer);
      auto it = hub.links.find(key);
      if (it == hub.links.end()) {
        if (hub.endpoints.find(event.peer.protocol) == hub.endpoints.end()) return;
        auto& early = hub.early_frames[key];
        if (early.size() == kEarlyFramesPerPeer) early.pop_front();
        early.push_back(event.data);
        return;
      }
      auto message = sdk::decode_frame_body(event.data);
      if (!message || !message->is_map()) return;
      const PeerLink& link = it->second;
      auto has = [&](const char* k) { return message->map_get(k) != nullptr; };
      if (has("op") || has("end")) {
        auto ep = hub.endpoints.find(link.endpoint);
        if (ep == hub.endpoints.end()) return;
        sdk::rpc_server_handle(*ep->second, *message, peer_frame_writer(hub.channels, link.peer),
                               std::make_shared<StreamSink>(hub.channels, link.peer), link.connection);
      } else if (has("ack") || has("err") || has("sig") || has("fin")) {
        sdk::dispatch_reply(*link.client, *message);
      }
      return;
    }
    case Kind::Writable:
      for (auto& [key, outbox] : hub.outboxes)
        if (same_host_peer(outbox.peer, event)) outbox.blocked_since.reset();
      return;
    case Kind::Disconnected:
    case Kind::Reconnected:
      for (auto& [key, outbox] : hub.outboxes) outbox.blocked_since.reset();
      return;
  }
}

namespace {

// Fills current from the streams queued now, one item each in turn; false when none gave one.
bool next_stream_item(PeerOutbox& outbox) {
  for (size_t n = outbox.streams.size(); n > 0; --n) {
    PeerStream stream = std::move(outbox.streams.front());
    outbox.streams.pop_front();
    if (!sdk::reply_is_open(stream.handle)) continue;
    std::optional<CborValue> item = stream.next ? stream.next() : std::nullopt;
    if (!item) {
      sdk::reply_fin(stream.handle);
      continue;
    }
    CborValue wrap = CborValue::map({{CborValue::text("sig"), CborValue::integer(static_cast<int64_t>(stream.handle.id))},
                                     {CborValue::text("data"), std::move(*item)}});
    outbox.streams.push_back(std::move(stream));
    outbox.current = encode_value(wrap);
    return true;
  }
  return false;
}

}  // namespace

bool pump_outgoing(SyncHub& hub, PeerEventSource& app) {
  while (!hub.replay.empty()) {
    sdk::AppEvent frame = std::move(hub.replay.front());
    hub.replay.pop_front();
    route_sync_event(hub, frame);
  }
  {
    std::lock_guard lock(hub.channels->mutex);
    while (!hub.channels->frames.empty()) {
      auto [peer, bytes] = std::move(hub.channels->frames.front());
      hub.channels->frames.pop_front();
      const std::string key = sdk::peer_key(peer);
      auto [it, made] = hub.outboxes.try_emplace(key);
      if (made) it->second = PeerOutbox{key, peer, {}, {}, std::nullopt, std::nullopt};
      it->second.frames.push_back(std::move(bytes));
    }
    while (!hub.channels->streams.empty()) {
      auto [peer, stream] = std::move(hub.channels->streams.front());
      hub.channels->streams.pop_front();
      const std::string key = sdk::peer_key(peer);
      auto [it, made] = hub.outboxes.try_emplace(key);
      if (made) it->second = PeerOutbox{key, peer, {}, {}, std::nullopt, std::nullopt};
      it->second.streams.push_back(std::move(stream));
    }
  }
  const auto now = hub.clock();
  bool work_left = false;
  for (auto& [key, outbox] : hub.outboxes) {
    if (outbox.blocked_since) {
      if (now - *outbox.blocked_since < kRetryAfter) continue;
      outbox.blocked_since.reset();
    }
    if (auto failed = hub.send_failures.find(key); failed != hub.send_failures.end())
      if (now - failed->second.since < kRetryAfter) continue;
    size_t items = 0;
    for (;;) {
      bool from_frames = !outbox.frames.empty();
      if (!from_frames) {
        if (items == kStreamItemsPerPass) {
          work_left = true;
          break;
        }
        if (!outbox.current && !next_stream_item(outbox)) break;
      }
      const Bytes& message = from_frames ? outbox.frames.front() : *outbox.current;
      auto sent = app.peer_send(outbox.peer, message);
      if (sent && *sent == sdk::PeerSendOutcome::Sent) {
        hub.send_failures.erase(key);
        if (from_frames) outbox.frames.pop_front();
        else {
          outbox.current.reset();
          ++items;
        }
        continue;
      }
      if (sent) {  // busy: the core's buffer towards the peer is full
        outbox.blocked_since = now;
        break;
      }
      // Said once until a send to the peer gets through again.
      if (hub.send_failures.find(key) == hub.send_failures.end())
        std::fprintf(stderr, "rpc_app: peer.send failed for %s: %s\n", app.peer_identity(outbox.peer).c_str(),
                     sent.error().message().c_str());
      hub.send_failures[key] = SendFailure{now};
      if (auto link = hub.links.find(key); link != hub.links.end()) sdk::fail_pending(*link->second.client);
      outbox.frames.clear();
      outbox.streams.clear();
      outbox.current.reset();
      break;
    }
  }
  std::erase_if(hub.outboxes, [](const auto& entry) {
    const PeerOutbox& o = entry.second;
    return o.frames.empty() && o.streams.empty() && !o.current;
  });
  return work_left;
}

bool any_outbox_blocked(const SyncHub& hub) {
  for (const auto& [key, outbox] : hub.outboxes)
    if (outbox.blocked_since) return true;
  return false;
}

std::shared_ptr<sdk::RpcClient> find_peer_entry(const SyncHub& hub, const sdk::Peer& peer) {
  auto it = hub.links.find(sdk::peer_key(peer));
  return it == hub.links.end() ? nullptr : it->second.client;
}

std::optional<uint64_t> find_peer_value(const SyncHub& hub, const sdk::Peer& peer) {
  auto it = hub.links.find(sdk::peer_key(peer));
  if (it == hub.links.end()) return std::nullopt;
  return it->second.connection;
}

std::optional<std::string> lookup_peer_name(NameTable& table, std::span<const uint8_t> uid) {
  std::shared_lock lock(table.mutex);
  auto it = table.names.find(std::string(uid.begin(), uid.end()));
  if (it == table.names.end()) return std::nullopt;
  return it->second;
}

std::string os_thread_name(const std::string& name) { return name.substr(0, 15); }

}  // namespace vesk::sync
