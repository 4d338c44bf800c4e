// The sync runner's routing, on the event thread only: peers online and offline make
// and drop a link (an endpoint connection and an RpcClient per peer), frames from a peer
// go to the endpoint (requests) or to the peer's client (replies), and everything for a
// peer waits in its outbox until "peer.send" takes it, with a pause when the core says
// the peer is busy (507) or a send failed. A message larger than one "peer.send" goes in
// parts and is put back together on the other side. Writers on other threads only queue.
#include <cstdio>

#include "sdk/sync/runner.h"

namespace vesk::sync {

namespace {

// False means the channels are closed and the message was not taken.
bool queue_frame(HubChannels& channels, const sdk::Peer& peer, OutgoingMessage message) {
  {
    std::lock_guard lock(channels.mutex);
    if (!channels.open) return false;
    channels.frames.emplace_back(peer, std::move(message));
  }
  // Called after the lock is released, so a woken thread can take the queues at once.
  if (channels.wake) channels.wake();
  return true;
}

// Forgets everything queued or half received for the peer, even where no link exists. Early frames
// are left alone; the caller handles those.
void drop_link(SyncHub& hub, const std::string& key) {
  hub.outboxes.erase(key);
  hub.send_failures.erase(key);
  hub.incoming.erase(key);
  hub.parts_refused.erase(key);
  auto it = hub.links.find(key);
  if (it == hub.links.end()) return;
  // The link leaves the map before its connection and client are closed, so a lookup made during
  // the closing no longer finds it.
  PeerLink link = std::move(it->second);
  hub.links.erase(it);
  if (auto ep = hub.endpoints.find(link.endpoint); ep != hub.endpoints.end())
    sdk::rpc_server_close_connection(*ep->second, link.connection);
  sdk::close_client(*link.client);
}

// The protocol is not compared, so one Writable event frees the outboxes of every protocol towards
// that peer.
bool same_host_peer(const sdk::Peer& p, const sdk::AppEvent& e) {
  return p.luid == e.luid && p.ruid == e.ruid && p.rhid == e.rhid;
}

// Says once, until a message of the peer comes through again, that its parts were refused.
void refuse_parts(SyncHub& hub, const std::string& key, const char* why) {
  // With the partial message gone, its remaining parts are refused too, as none of them starts at
  // 0; the flag below keeps those refusals quiet.
  hub.incoming.erase(key);
  bool& said = hub.parts_refused[key];
  if (said) return;
  said = true;
  std::fprintf(stderr, "[sync] a message in parts from %s dropped: %s\n", key.c_str(), why);
}

// Takes one part of a peer's message; the message once its last part came.
std::optional<Bytes> take_part(SyncHub& hub, const std::string& key, const CborValue& message,
                               std::atomic<uint64_t>& taken) {
  // The caller has checked that "part" is there; a value that is not bytes gives null and is
  // refused below.
  const Bytes* piece = message.map_get("part")->as_bytes();
  const CborValue* at_value = message.map_get("at");
  const CborValue* of_value = message.map_get("of");
  std::optional<uint64_t> at, of;
  if (at_value) at = at_value->as_u64();
  if (of_value) of = of_value->as_u64();
  if (!piece || piece->empty() || !at || !of) {
    refuse_parts(hub, key, "a part without its bytes, place or size");
    return std::nullopt;
  }
  if (*of > kMaxMessageBytes) {
    refuse_parts(hub, key, "larger than a message may be");
    return std::nullopt;
  }
  auto found = hub.incoming.find(key);
  if (*at == 0) {
    // A message's first part: whatever was under way before it will not be completed.
    IncomingParts fresh;
    fresh.size = static_cast<size_t>(*of);
    found = hub.incoming.insert_or_assign(key, std::move(fresh)).first;
  } else if (found == hub.incoming.end() || found->second.size != *of || found->second.bytes.size() != *at) {
    // A later part must repeat the total and start exactly where the held bytes end: with 300
    // held, only at = 300 is taken, so a repeated or skipped part ends the message.
    refuse_parts(hub, key, "a part out of its place");
    return std::nullopt;
  }
  IncomingParts& parts = found->second;
  // The held bytes never exceed the size, because this check comes before each append, so the
  // subtraction can't wrap. With a size of 1000 and 900 held, 100 bytes fit and 101 are refused. A
  // size of 0 is refused here as well, since a piece is never empty.
  if (piece->size() > parts.size - parts.bytes.size()) {
    refuse_parts(hub, key, "more bytes than the message said it has");
    return std::nullopt;
  }
  parts.bytes.insert(parts.bytes.end(), piece->begin(), piece->end());
  // Only accepted parts count, so refused ones do not prolong a wait for a reply.
  taken.fetch_add(1);
  if (parts.bytes.size() < parts.size) return std::nullopt;
  Bytes whole = std::move(parts.bytes);
  hub.incoming.erase(found);
  hub.parts_refused.erase(key);
  return whole;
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

// The writer keeps its own copies of the channels pointer and the peer and never touches the hub,
// which is what lets other threads use it. Encoding happens on the calling thread.
sdk::FrameSink peer_frame_writer(std::shared_ptr<HubChannels> channels, sdk::Peer peer) {
  return sdk::make_frame_sink([channels, peer](const CborValue& value) -> std::expected<void, sdk::SdkError> {
    OutgoingMessage message{encode_value(value), std::nullopt};
    // A request of this side's client: a failed send fails that request alone.
    if (value.map_get("op")) {
      const CborValue* id = value.map_get("id");
      // Kept so that drop_sending can find the waiting call; without a numeric id the message is
      // treated like a reply.
      message.request = id ? id->as_u64() : std::nullopt;
    }
    if (!queue_frame(*channels, peer, std::move(message))) return std::unexpected(sdk::SdkError::disconnected());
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
  // The index above leaves a null entry for a new name; it is filled once, and later calls for
  // that name share the server.
  if (!server) server = sdk::rpc_server_new();
  return server;
}

void route_sync_event(SyncHub& hub, const sdk::AppEvent& event) {
  using Kind = sdk::AppEvent::Kind;
  switch (event.kind) {
    case Kind::PeerOnline:
    case Kind::PeerOffline: {
      const std::string key = sdk::peer_key(event.peer);
      // Done for online too: a peer that comes online again under the same key gets a fresh client
      // and connection, and calls on the old client end.
      drop_link(hub, key);
      std::deque<Bytes> early;
      // Frames that came before the peer was online. They are taken out in either case, so going
      // offline, or having no endpoint for the protocol, discards them.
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
        // Queued rather than routed here; pump_outgoing routes them, in the order they came,
        // before it sends anything.
        hub.replay.push_back(std::move(frame));
      }
      return;
    }
    case Kind::PeerFrame: {
      const std::string key = sdk::peer_key(event.peer);
      auto it = hub.links.find(key);
      if (it == hub.links.end()) {
        // Frames are held only for a protocol that has an endpoint, as no link could follow for
        // another. When the peer's queue is full the oldest frame goes.
        if (hub.endpoints.find(event.peer.protocol) == hub.endpoints.end()) return;
        auto& early = hub.early_frames[key];
        if (early.size() == kEarlyFramesPerPeer) early.pop_front();
        early.push_back(event.data);
        return;
      }
      auto message = sdk::decode_frame_body(event.data);
      if (!message || !message->is_map()) return;
      if (message->map_get("part")) {
        std::optional<Bytes> whole = take_part(hub, key, *message, *it->second.parts_moved);
        if (!whole) return;
        // The joined bytes are an ordinary message from here on; a "part" inside it is not
        // unpacked again.
        message = sdk::decode_frame_body(*whole);
        if (!message || !message->is_map()) return;
      } else {
        hub.parts_refused.erase(key);
      }
      const PeerLink& link = it->second;
      auto has = [&](const char* k) { return message->map_get(k) != nullptr; };
      // Requests and stream ends go to this side's server, replies to this side's client. A
      // message with keys of both kinds counts as a request.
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
      // This only lifts the pause; the waiting bytes leave at the next pump_outgoing.
      for (auto& [key, outbox] : hub.outboxes)
        if (same_host_peer(outbox.peer, event)) outbox.blocked_since.reset();
      return;
    case Kind::Disconnected:
    case Kind::Reconnected:
      // Lifts the busy pauses of all peers, while pauses after a failed send run their time.
      for (auto& [key, outbox] : hub.outboxes) outbox.blocked_since.reset();
      return;
  }
}

namespace {

// The next item of the streams queued now, one item each in turn; none when none gave one.
std::optional<Bytes> next_stream_item(PeerOutbox& outbox) {
  // The count is taken once, so each stream gets at most one try per call. With A, B and C queued
  // and A exhausted, A is finished, B gives the item, and the queue is left as C, B.
  for (size_t n = outbox.streams.size(); n > 0; --n) {
    PeerStream stream = std::move(outbox.streams.front());
    outbox.streams.pop_front();
    // A stream whose reply is already closed is dropped without a fin.
    if (!sdk::reply_is_open(stream.handle)) continue;
    std::optional<CborValue> item = stream.next ? stream.next() : std::nullopt;
    if (!item) {
      sdk::reply_fin(stream.handle);
      continue;
    }
    CborValue wrap = CborValue::map({{CborValue::text("sig"), CborValue::integer(static_cast<int64_t>(stream.handle.id))},
                                     {CborValue::text("data"), std::move(*item)}});
    outbox.streams.push_back(std::move(stream));
    return encode_value(wrap);
  }
  return std::nullopt;
}

// What goes to the peer next of the message being sent: all of it, or its next part.
Bytes next_piece(const PeerOutbox& outbox) {
  const Bytes& bytes = outbox.sending->bytes;
  // A message within the limit goes as it is, without the part wrapper.
  if (bytes.size() <= kPeerSendPayloadLimit) return bytes;
  // For a message of two and a half times kPartBytes the parts start at 0, one and two times
  // kPartBytes, and the last is half as long. Each carries the same total, which take_part
  // compares.
  const size_t n = std::min(kPartBytes, bytes.size() - outbox.sent);
  return encode_value(CborValue::map(
      {{CborValue::text("part"), CborValue::bytes(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(outbox.sent),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(outbox.sent + n)))},
       {CborValue::text("at"), CborValue::integer(static_cast<int64_t>(outbox.sent))},
       {CborValue::text("of"), CborValue::integer(static_cast<int64_t>(bytes.size()))}}));
}

// A message that did not go: a request of this side's client fails now, with the
// reason, rather than waiting for a reply that cannot come; other messages (replies)
// are simply gone.
void drop_sending(SyncHub& hub, PeerOutbox& outbox, const sdk::SdkError& why) {
  if (outbox.sending && outbox.sending->request) {
    if (auto link = hub.links.find(outbox.key); link != hub.links.end()) {
      sdk::PendingTable& table = *link->second.client->pending;
      // Calling threads add and remove entries at the same time. An entry already gone, for
      // instance after a timeout, is left at that.
      std::lock_guard lock(table.mutex);
      if (auto it = table.entries.find(*outbox.sending->request); it != table.entries.end()) {
        it->second.send(sdk::ReplyItem{sdk::ReplyItem::Kind::Error, CborValue(), why});
        table.entries.erase(it);
      }
    }
  }
  outbox.sending.reset();
  outbox.sent = 0;
}

}  // namespace

// Returns true when a per-pass limit stopped a peer with work possibly left, so the caller should
// pump again without waiting for an event. Pauses do not count as work left.
bool pump_outgoing(SyncHub& hub, PeerEventSource& app) {
  while (!hub.replay.empty()) {
    sdk::AppEvent frame = std::move(hub.replay.front());
    hub.replay.pop_front();
    // If the link has gone again meanwhile, the frame returns to the early frames and not to this
    // queue, so the loop ends.
    route_sync_event(hub, frame);
  }
  {
    // Held only while the queues move into the outboxes. Sending and the streams' next calls run
    // after it is released, so writers don't wait for them.
    std::lock_guard lock(hub.channels->mutex);
    while (!hub.channels->frames.empty()) {
      auto [peer, message] = std::move(hub.channels->frames.front());
      hub.channels->frames.pop_front();
      const std::string key = sdk::peer_key(peer);
      auto [it, made] = hub.outboxes.try_emplace(key);
      // Only a new outbox is filled in; an existing one keeps its pause and its half-sent message.
      if (made) it->second = PeerOutbox{key, peer, {}, {}, std::nullopt, 0, std::nullopt};
      it->second.frames.push_back(std::move(message));
    }
    while (!hub.channels->streams.empty()) {
      auto [peer, stream] = std::move(hub.channels->streams.front());
      hub.channels->streams.pop_front();
      const std::string key = sdk::peer_key(peer);
      auto [it, made] = hub.outboxes.try_emplace(key);
      if (made) it->second = PeerOutbox{key, peer, {}, {}, std::nullopt, 0, std::nullopt};
      it->second.streams.push_back(std::move(stream));
    }
  }
  const auto now = hub.clock();
  bool work_left = false;
  for (auto& [key, outbox] : hub.outboxes) {
    if (outbox.blocked_since) {
      // The pause also ends by time, so a peer for which no Writable event comes is still tried
      // again.
      if (now - *outbox.blocked_since < kRetryAfter) continue;
      outbox.blocked_since.reset();
    }
    // The entry outlives its pause and goes only when a send succeeds, which keeps repeated
    // failures from being printed each time.
    if (auto failed = hub.send_failures.find(key); failed != hub.send_failures.end())
      if (now - failed->second.since < kRetryAfter) continue;
    size_t items = 0, parts = 0;
    for (;;) {
      if (!outbox.sending) {
        // Queued frames go before stream items, so requests and single replies don't wait behind
        // long streams. The message already under way is finished first, since the receiver
        // accepts parts only in order.
        if (!outbox.frames.empty()) {
          outbox.sending = std::move(outbox.frames.front());
          outbox.frames.pop_front();
        } else {
          // Tested before an item is drawn, because a drawn item has left its stream and must be
          // sent.
          if (items == kStreamItemsPerPass) {
            work_left = true;
            break;
          }
          std::optional<Bytes> item = next_stream_item(outbox);
          if (!item) break;
          outbox.sending = OutgoingMessage{std::move(*item), std::nullopt};
          ++items;
        }
        outbox.sent = 0;
        if (outbox.sending->bytes.size() > kMaxMessageBytes) {
          std::fprintf(stderr, "[sync] a message of %zu bytes for %s is more than a peer takes; dropped\n",
                       outbox.sending->bytes.size(), app.peer_identity(outbox.peer).c_str());
          drop_sending(hub, outbox, sdk::SdkError::rpc(500, "Message too large for a peer"));
          continue;
        }
      }
      const bool in_parts = outbox.sending->bytes.size() > kPeerSendPayloadLimit;
      // The message and its offset stay in the outbox, so the next pass resumes at the same part
      // while other peers get their turn.
      if (in_parts && parts == kPartsPerPass) {
        work_left = true;
        break;
      }
      const Bytes piece = next_piece(outbox);
      auto sent = app.peer_send(outbox.peer, piece);
      if (sent && *sent == sdk::PeerSendOutcome::Sent) {
        hub.send_failures.erase(key);
        if (in_parts) {
          ++parts;
          // Parts sent count as progress just as parts received do, so a call whose large request
          // is still leaving does not time out between them.
          if (auto link = hub.links.find(key); link != hub.links.end()) link->second.parts_moved->fetch_add(1);
          // Must be the same length as next_piece used; the offset has not changed since, so both
          // give the same number.
          outbox.sent += std::min(kPartBytes, outbox.sending->bytes.size() - outbox.sent);
          if (outbox.sent < outbox.sending->bytes.size()) continue;
        }
        outbox.sending.reset();
        outbox.sent = 0;
        continue;
      }
      if (sent) {  // busy: the core's buffer towards the peer is full
        // The message and offset are left as they were, so this same piece is sent again after the
        // pause.
        outbox.blocked_since = now;
        break;
      }
      // Said once until a send to the peer gets through again. Only the message that
      // failed is dropped: the peer's other messages, and this side's calls to it, go on
      // after the pause.
      if (hub.send_failures.find(key) == hub.send_failures.end())
        std::fprintf(stderr, "rpc_app: peer.send failed for %s: %s\n", app.peer_identity(outbox.peer).c_str(),
                     sent.error().message().c_str());
      hub.send_failures[key] = SendFailure{now};
      // The whole message goes, even if some of its parts got through. The receiver discards those
      // when the next message's first part arrives.
      drop_sending(hub, outbox, sent.error());
      break;
    }
  }
  // A busy outbox still holds its message and so stays, pause included. The pause after a failure
  // lives in send_failures and holds even if the outbox is removed here and made anew.
  std::erase_if(hub.outboxes, [](const auto& entry) {
    const PeerOutbox& o = entry.second;
    return o.frames.empty() && o.streams.empty() && !o.sending;
  });
  return work_left;
}

// Looks at busy pauses only; a peer waiting after a failed send is not counted.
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

// The caller shares ownership, so the counter stays readable after the link is dropped; it then no
// longer moves.
std::shared_ptr<const std::atomic<uint64_t>> find_peer_parts(const SyncHub& hub, const sdk::Peer& peer) {
  auto it = hub.links.find(sdk::peer_key(peer));
  if (it == hub.links.end()) return nullptr;
  return it->second.parts_moved;
}

std::optional<std::string> lookup_peer_name(NameTable& table, std::span<const uint8_t> uid) {
  std::shared_lock lock(table.mutex);
  // Names are keyed by the uid's raw bytes, not by hex text. The name is copied out while the
  // shared lock is held.
  auto it = table.names.find(std::string(uid.begin(), uid.end()));
  if (it == table.names.end()) return std::nullopt;
  return it->second;
}

// Linux allows a thread name 16 bytes with its terminator, so 15 are kept; shorter names pass
// unchanged.
std::string os_thread_name(const std::string& name) { return name.substr(0, 15); }

}  // namespace vesk::sync
