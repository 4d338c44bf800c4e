// Documents travelling between devices: the sync runner that carries the peer RPC of
// document sync inside the core's peer frames (one event thread, per-peer links and
// outboxes), the sync client that keeps one session per online peer and decides when a
// pull starts, and the pull itself. The endpoint's methods, injection and the cursor
// stores are sync.h's; the application's hookup is the application base's.
#pragma once

#include "sdk/sync/sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "sdk/core_calls.h"
#include "sdk/peer_label.h"
#include "sdk/rpc_client.h"

namespace vesk::sync {

// ---------------------------------------------------------------------------
// Client side: options, sessions, stalls.

// A tree whose pull stopped at an envelope signed by a signer without a known key.
struct StalledTree {
  Bytes luid;
  Hash root{};
  std::string peer;
  Bytes uid;
  std::optional<Bytes> signer_id;
  bool operator==(const StalledTree&) const = default;
};

// The monotonic clock the runner's and the client's retry waits read; tests drive it.
using SyncClock = std::function<std::chrono::steady_clock::time_point()>;
SyncClock steady_sync_clock();

// How one received envelope goes into the store (tests put in their own).
using EnvelopeInjector = std::function<boost::asio::awaitable<EnvelopeOutcome>(SignedEnvelope, Bytes luid)>;
// How the envelopes of one reply go into the store together (inject_envelopes' shape).
using EnvelopeBatchInjector = std::function<boost::asio::awaitable<std::vector<EnvelopeOutcome>>(
    std::vector<SignedEnvelope>, Bytes luid, bool stop_at_unknown_signer)>;

struct SyncOptions {
  std::optional<boost::asio::any_io_executor> runtime;  // none: the caller's must be given by the starter
  std::vector<std::string> type_filter;
  std::function<std::vector<Hash>(const Bytes& uid)> scope;  // required
  std::shared_ptr<SyncProgress> progress;                    // none: MemorySyncProgress
  std::function<void(bool changed)> on_pull_done;
  std::function<void(const StalledTree&)> on_sync_error;
  std::function<void(const std::vector<StalledTree>&)> on_sync_stopped;
  std::function<void(const sdk::Peer&, std::shared_ptr<sdk::RpcClient>)> on_peer_online;
  std::function<void(const sdk::Peer&)> on_peer_offline;
  sdk::NameResolver peer_name;
  // Below: what a test or a benchmark replaces; left empty, the runner's own.
  EnvelopeInjector inject;               // none: inject_envelope into the store
  // none: inject_envelopes into the store when inject is none too, else inject one by one
  EnvelopeBatchInjector inject_batch;
  std::shared_ptr<SyncQueries> queries;  // none: StoreSyncQueries with replies that fit one "peer.send"
  SyncClock clock;                       // none: the steady clock
};

struct PeerSession {
  Bytes uid;
  std::shared_ptr<PeerCall> peer_call;
  int64_t last_discover = 0;
  bool running = false;
  bool again = false;
};

class SyncClient {
 public:
  SyncClient(Store store, SyncOptions options);

  Store doc_store;
  boost::asio::any_io_executor runtime;
  std::vector<std::string> type_filter;
  std::function<std::vector<Hash>(const Bytes&)> scope;
  std::shared_ptr<SyncProgress> progress;
  std::function<void(bool)> on_pull_done;
  std::function<void(const StalledTree&)> on_sync_error;
  std::function<void(const std::vector<StalledTree>&)> on_sync_stopped;
  sdk::NameResolver peer_name;
  EnvelopeInjector inject;
  EnvelopeBatchInjector inject_batch;
  // The envelopes go into doc_store through its own injection, so their signatures can
  // be verified ahead while earlier replies are stored.
  bool verifies_ahead = false;

  std::mutex sessions_mutex;
  std::unordered_map<std::string, PeerSession, sdk::SeededHash> sessions;
  std::mutex stalled_mutex;
  std::vector<StalledTree> stalled;

  // How many pull tasks were spawned and how many passes ran (diagnostics and tests).
  std::atomic<uint64_t> tasks_started{0};
  std::atomic<uint64_t> passes_run{0};

  // Pull tasks still running; stop_sync_runner waits for them before its last flush.
  std::mutex tasks_mutex;
  std::condition_variable tasks_cv;
  int tasks_running = 0;
};

// The runtime of the options must be set (start_sync_runner fills it in).
std::shared_ptr<SyncClient> sync_client_new(Store store, SyncOptions options);

void add_peer_session(const std::shared_ptr<SyncClient>& client, Bytes uid, std::shared_ptr<PeerCall> call);
void remove_peer_session(SyncClient& client, const std::string& key);
// One pull per session at a time; a trigger during a pull makes exactly one more pass.
void trigger_peer_pull(const std::shared_ptr<SyncClient>& client, const std::string& key);
void trigger_uid_pull(const std::shared_ptr<SyncClient>& client, const Bytes& uid);
void record_stall(SyncClient& client, const Bytes& luid, const Hash& root, const std::string& peer,
                  std::optional<StalledTree> record);
void report_stalled_tree(SyncClient& client, StalledTree record);
// "[sync] tree <root> stopped at <peer>: no pubkey for signer <s> of identity <id> — ..."
std::string stalled_tree_line(const StalledTree& record, const sdk::NameResolver& names);

// Walks one reply list in its order and says how far the cursor (the receivedAt up to
// which the peer's answers were taken) may move: to the latest time after the start at
// which no envelope of the reply was refused at or before it. Refused here means not
// stored for now (refused for now, or never tried): an envelope refused for good is
// seen as one stored. A refused envelope received after the start holds the cursor
// below its own time. One received at or before it (a root's earlier entries, which
// the serving side sends just before the root's first new one) holds the cursor below
// the new envelope that follows it, or at the reply's end the one before it, so that
// the root comes again with its history.
class CursorWalk {
 public:
  explicit CursorWalk(int64_t start) : start_(start) {}
  // Each envelope's time (receivedAt, else time), in reply order.
  void see(int64_t t) { seen_.push_back({t, false}); }
  // The envelope seen last was not stored and may be later (refused for now, or never tried).
  void refuse();
  int64_t result() const;
  // The latest time after the start seen, stored or not (the start when none).
  int64_t latest() const;
  bool failed() const { return failed_; }

 private:
  struct Seen {
    int64_t time;
    bool refused;
  };
  int64_t start_;
  std::vector<Seen> seen_;
  bool failed_ = false;
};

// How many times one pass asks a peer one question (its discover, or one root's pull)
// while each reply says it was cut; the pass then goes on, and runs once more when it
// stored anything new. A pass ends with its store writes drained and starts the next
// from one reply, so the cap is set high enough (some 4 MiB of replies) that a long
// sync runs in few passes. And how many roots of refused envelopes one pass pulls by name.
inline constexpr int kCallsPerQuestion = 256;
inline constexpr size_t kRefusedRootsPerPass = 8;

// Whether a reply leaves more for the next call: its last envelope says so; a reply from
// a peer that does not say counts as cut when it carries more than half of what one
// reply holds.
bool reply_cut(const std::vector<SignedEnvelope>& list);

// One pull from the session of key, pass after pass while more were asked for.
boost::asio::awaitable<void> sync_with_peer(std::shared_ptr<SyncClient> client, std::string key);

// ---------------------------------------------------------------------------
// Runner side.

// The app link as the runner sees it: its peer events, "peer.send" and the identities.
class PeerEventSource {
 public:
  virtual ~PeerEventSource() = default;
  // At most one event, without waiting; none when nothing is queued.
  virtual std::optional<sdk::AppEvent> try_take() = 0;
  virtual std::expected<sdk::PeerSendOutcome, sdk::SdkError> peer_send(const sdk::Peer& peer,
                                                                        std::span<const uint8_t> payload) = 0;
  // The core's identities, reloaded; none when the reload failed.
  virtual std::optional<std::vector<sdk::IdentityRecord>> reload_identities() = 0;
  // "name:host" of a peer for the failure line.
  virtual std::string peer_identity(const sdk::Peer& peer) = 0;
  // A source that can say when an event arrives calls wake then, so that the event loop
  // takes it at once; otherwise the loop looks again after a short pause.
  virtual void set_wake(std::function<void()> wake) { (void)wake; }
};

// Over the services' shared App (each step under its mutex).
std::shared_ptr<PeerEventSource> app_event_source(std::shared_ptr<SharedApp> app);

// The most data one "peer.send" carries between two cores, and so the size a reply's
// envelope list keeps below (room left for the reply map).
inline constexpr size_t kPeerSendPayloadLimit = 16352 - 128;
inline constexpr size_t kPeerReplyLimit = kPeerSendPayloadLimit - 64;

// A message larger than one "peer.send" goes in parts, each {"part": bytes, "at": where
// those bytes start in the message, "of": the message's size}, sent one after the other
// and put back together by the receiving runner (a runner that does not know parts
// drops them: they carry none of the keys of a request or a reply). Each part carries at
// most kPartBytes of the message; a message may take at most kMaxMessageBytes, room for
// a reply with the largest document the store keeps.
inline constexpr size_t kPartBytes = kPeerSendPayloadLimit - 64;
inline constexpr size_t kMaxMessageBytes = kCborMaxEncodedSize + (size_t{1} << 20);
// The parts one pump sends to one peer before it takes the next event.
inline constexpr size_t kPartsPerPass = 64;

// A reply stream fed to a peer item by item.
struct PeerStream {
  sdk::ReplyHandle handle;
  std::function<std::optional<CborValue>()> next;
};

// One encoded message for a peer; request: the id of a request of this side's client.
struct OutgoingMessage {
  Bytes bytes;
  std::optional<uint64_t> request;
};

// The two ways into the event thread: encoded messages and reply streams for a peer.
struct HubChannels {
  std::mutex mutex;
  std::deque<std::pair<sdk::Peer, OutgoingMessage>> frames;
  std::deque<std::pair<sdk::Peer, PeerStream>> streams;
  bool open = true;
  std::function<void()> wake;  // set before any writer runs: wakes the event loop
};

// Queues a stream for the peer (the request context handed to the endpoint).
struct StreamSink : sdk::RpcContext {
  StreamSink(std::shared_ptr<HubChannels> c, sdk::Peer p) : channels(std::move(c)), peer(std::move(p)) {}
  void push(PeerStream stream);
  std::shared_ptr<HubChannels> channels;
  sdk::Peer peer;
};

// A FrameSink that encodes and queues for the peer; never waits for the network.
sdk::FrameSink peer_frame_writer(std::shared_ptr<HubChannels> channels, sdk::Peer peer);

struct PeerLink {
  std::string endpoint;
  sdk::Peer peer;
  std::shared_ptr<sdk::RpcClient> client;
  uint64_t connection = 0;
  // The parts of messages taken from the peer or sent to it: a call waits on while they
  // move (its request may wait behind a large message to the peer, as its reply may take
  // long to come).
  std::shared_ptr<std::atomic<uint64_t>> parts_moved = std::make_shared<std::atomic<uint64_t>>(0);
};

struct PeerOutbox {
  std::string key;
  sdk::Peer peer;
  std::deque<OutgoingMessage> frames;
  std::deque<PeerStream> streams;
  // The message going out now, and how much of it went (more than nothing only for one
  // that goes in parts: no other message goes to the peer before its last part).
  std::optional<OutgoingMessage> sending;
  size_t sent = 0;
  std::optional<std::chrono::steady_clock::time_point> blocked_since;
};

// A peer whose "peer.send" failed: its later messages wait 2 s, and the failure line is
// written once until a send gets through again.
struct SendFailure {
  std::chrono::steady_clock::time_point since;
};

// A message of a peer coming in parts: the bytes so far and the size it said.
struct IncomingParts {
  Bytes bytes;
  size_t size = 0;
};

inline constexpr std::chrono::seconds kRetryAfter{2};
inline constexpr size_t kStreamItemsPerPass = 8;
inline constexpr size_t kEarlyFramesPerPeer = 64;

struct SyncHub {
  std::shared_ptr<HubChannels> channels = std::make_shared<HubChannels>();
  EndpointMap endpoints;
  std::unordered_map<std::string, PeerLink, sdk::SeededHash> links;
  std::unordered_map<std::string, PeerOutbox, sdk::SeededHash> outboxes;
  std::unordered_map<std::string, SendFailure, sdk::SeededHash> send_failures;
  // Frames of a peer whose online notice has not been routed yet (the peer's core may
  // pass on its first request before this side's core announces the peer): kept, a
  // bounded number, and routed by the next pump, once the link is made and the event
  // loop has entered the peer's session.
  std::unordered_map<std::string, std::deque<Bytes>, sdk::SeededHash> early_frames;
  std::deque<sdk::AppEvent> replay;
  // Messages of linked peers coming in parts, and the peers whose parts were refused
  // since their last message that came through (the refusal line is written once).
  std::unordered_map<std::string, IncomingParts, sdk::SeededHash> incoming;
  std::unordered_map<std::string, bool, sdk::SeededHash> parts_refused;
  SyncClock clock = steady_sync_clock();
};

std::unique_ptr<SyncHub> new_sync_hub(SyncClock clock = {});
std::shared_ptr<sdk::RpcServer> endpoint_entry(EndpointMap& endpoints, const std::string& name);
void route_sync_event(SyncHub& hub, const sdk::AppEvent& event);
// Sends what can be sent now; true when work was left for the next pass.
bool pump_outgoing(SyncHub& hub, PeerEventSource& app);
bool any_outbox_blocked(const SyncHub& hub);
std::shared_ptr<sdk::RpcClient> find_peer_entry(const SyncHub& hub, const sdk::Peer& peer);
std::optional<uint64_t> find_peer_value(const SyncHub& hub, const sdk::Peer& peer);
std::shared_ptr<const std::atomic<uint64_t>> find_peer_parts(const SyncHub& hub, const sdk::Peer& peer);

// Display names of the core's identities, for log labels.
struct NameTable {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::string> names;  // uid bytes as a string
};
std::optional<std::string> lookup_peer_name(NameTable& table, std::span<const uint8_t> uid);

// The thread name Linux keeps (15 characters); printed texts keep the full name.
std::string os_thread_name(const std::string& name);

struct RunnerThreads;

// The running sync service.
struct SyncRunner {
  std::shared_ptr<SyncClient> client;
  std::shared_ptr<sdk::RpcServer> endpoint;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<RunnerThreads> threads;
  ~SyncRunner();
};

// Starts the event thread "<prefix>-sync-events" over the source. The runner runs until
// stop_sync_runner (or its destruction): then the event thread and every per-peer thread
// have ended.
std::shared_ptr<SyncRunner> start_sync_runner(std::shared_ptr<PeerEventSource> events, const std::string& prefix,
                                              Store store, SyncOptions options);
void stop_sync_runner(SyncRunner& runner);

}  // namespace vesk::sync
