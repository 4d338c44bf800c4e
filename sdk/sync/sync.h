// Document sync on the application side: the signed envelopes that carry documents and
// edits between two applications, with their wire form and its reader, and the store's
// signer and verifier that ask the core to sign with and check against its identities,
// the sync methods' answers from the store and the injection of what a peer sends.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "document-store/cbor/cbor.h"
#include "document-store/store/store.h"
#include "sdk/app.h"
#include "sdk/frames.h"
#include "sdk/peer.h"
#include "sdk/rpc_client.h"
#include "sdk/rpc_server.h"
#include "sdk/sync/envelope/envelope.h"

namespace vesk::sync {

// ---------------------------------------------------------------------------
// The sync endpoint: "signals", "document.discover", "document.pull", "document.find".

// Who is calling: the endpoint connection the runner opened for a peer, to that peer.
// A caller whose connection is not in it is an "unknown session".
struct SessionTable {
  std::mutex mutex;
  std::unordered_map<uint64_t, sdk::Peer, sdk::SeededHash> peers;

  void insert(uint64_t connection_id, sdk::Peer peer);
  std::optional<sdk::Peer> find(uint64_t connection_id);
  // Drops every entry of the peer with this peer key (the peer went offline).
  void remove_peer(const std::string& key);
};

// The store's answers behind the document methods, for one calling peer; each gives
// the envelopes in the order the reply carries them. What since, types, limit and type
// select is the store's.
class SyncQueries {
 public:
  using Envelopes = Future<std::vector<SignedEnvelope>, std::string>;
  virtual ~SyncQueries() = default;
  virtual Envelopes discover(const sdk::Peer& peer, uint64_t since, std::vector<std::string> types) = 0;
  virtual Envelopes pull(const sdk::Peer& peer, Hash root, uint64_t since, std::optional<uint64_t> limit,
                         std::optional<std::string> type) = 0;
  virtual Envelopes find(const sdk::Peer& peer, std::string type, Bytes uid, uint64_t since) = 0;
};

// The size a reply's envelope list keeps below: under the app stream's frame limit, with
// room for the reply map around it and for whatever carries it to the peer.
inline constexpr size_t kReplyLimit = sdk::kMaxFrameBody - 0x10000;

// One log entry as it travels: hash, data, time, receivedAt and its signatures.
SignedEnvelope envelope_from_log_entry(const LogEntry& entry);

// The entries as envelopes, cut so that their list encodes to at most limit bytes. A
// cut falls only after an entry received after since, and never between entries
// received at the same time, so the peer's cursor (the last receivedAt it got) leaves
// nothing behind; the rest comes on its next call. Entries that cannot be cut below the
// limit go whole (the runner sends a message larger than one "peer.send" in parts).
struct ReplyEnvelopes {
  std::vector<SignedEnvelope> envelopes;
  bool cut = false;  // entries were left for the next call
};
ReplyEnvelopes envelopes_within(std::vector<LogEntry> entries, uint64_t since, size_t limit);

// The sync methods' answers from the store: what the calling peer's identity (its ruid)
// may read of what is stored under the connection's local identity (its luid). Each
// query runs as a task on the given executor; a store failure fails the query.
//
// A discover reply that stops short is followed by the peer's next question, asked from
// the latest time the reply carried. That answer is read while the reply travels and is
// given to the question when it comes, as long as the question is the one foreseen and
// the store's data has not changed since the read began (Persistence::changes); else the
// question is answered afresh. A few such answers are kept, the latest one per peer.
class StoreSyncQueries : public SyncQueries {
 public:
  StoreSyncQueries(Store store, boost::asio::any_io_executor runtime, size_t reply_limit = kReplyLimit);
  Envelopes discover(const sdk::Peer& peer, uint64_t since, std::vector<std::string> types) override;
  Envelopes pull(const sdk::Peer& peer, Hash root, uint64_t since, std::optional<uint64_t> limit,
                 std::optional<std::string> type) override;
  Envelopes find(const sdk::Peer& peer, std::string type, Bytes uid, uint64_t since) override;

 private:
  // The reply to one question: cut to the reply's size, its last envelope saying
  // whether the serving side has more.
  Envelopes answer(StoreTask<PeerAnswer> query, uint64_t since);

  // The store, the runtime and the reply's size, with the discover answers read ahead.
  class AnswersAhead;
  std::shared_ptr<AnswersAhead> ahead_;
};

// ---------------------------------------------------------------------------
// Injection of a peer's envelopes.

// What became of one envelope a peer sent. A drop for good (a hash that is not its
// data's, a refusal for good) stands however often the envelope comes: a cursor may pass
// it. Any other drop leaves the envelope to be asked for again.
struct EnvelopeOutcome {
  enum class Kind { Applied, AlreadyPresent, Dropped, UnknownSigner };
  Kind kind = Kind::Applied;
  Bytes uid;                       // UnknownSigner
  std::optional<Bytes> signer_id;  // UnknownSigner
  bool for_good = false;           // Dropped
};

// Checks the envelope's hash against its data, then injects it into the store under the
// local identity luid. Whatever it drops it says on standard error: "[sync] envelope hash
// mismatch for <12 hex> — dropped", "[sync] inject rejected: <why>", "[sync] inject
// failed: <error>".
boost::asio::awaitable<EnvelopeOutcome> inject_envelope(Store store, SignedEnvelope envelope, Bytes luid);
// The envelopes of one reply: each checked and said as inject_envelope does, the ones
// that pass stored together (Store::inject_batch, one transaction). The outcomes in order;
// with stop_at_unknown_signer they end at the first UnknownSigner, the envelopes after it
// untried.
boost::asio::awaitable<std::vector<EnvelopeOutcome>> inject_envelopes(Store store, std::vector<SignedEnvelope> envelopes,
                                                                      Bytes luid, bool stop_at_unknown_signer = false);

// On when VESK_SYNC_LOG is present, whatever its value; read once per process.
bool sync_log_enabled();

// The endpoints of a runner by name.
using EndpointMap = std::unordered_map<std::string, std::shared_ptr<sdk::RpcServer>>;

// Puts the four methods on the endpoint server registered under name (made and
// registered when there is none), replacing handlers already there; returns it.
std::shared_ptr<sdk::RpcServer> register_sync_methods(EndpointMap& endpoints, const std::string& name,
                                                      std::shared_ptr<SyncQueries> queries,
                                                      std::shared_ptr<SessionTable> sessions);

// ---------------------------------------------------------------------------
// Peer calls and in-memory pull cursors.

// The handle through which a pull calls one peer's sync methods.
class PeerCall {
 public:
  virtual ~PeerCall() = default;
  virtual const std::string& peer_key() const = 0;
  virtual const Bytes& remote_uid() const = 0;
  // The final reply's data, or the failure's text (an error reply, 15 s without an
  // answer or a part of one, a lost link; "join: ..." when the call could not run).
  virtual Future<CborValue, std::string> call(std::string op, CborValue args) = 0;
};

// The call handle over the RpcClient the runner made for the peer's link; parts_moved
// counts the parts of messages that came from the peer or went to it (none: no message
// goes in parts).
std::shared_ptr<PeerCall> peer_call_new(std::shared_ptr<sdk::RpcClient> client, const sdk::Peer& peer,
                                        std::shared_ptr<const std::atomic<uint64_t>> parts_moved = nullptr);

// The longest a call waits for its reply while parts keep moving on the link.
inline constexpr std::chrono::minutes kLongestReplyWait{5};

// Waits on a call's channel for its final item: limit at a time, once more each time
// parts (none: never) counts a part that moved in the wait before, at most longest in all.
sdk::ReplyChannel::Wait wait_for_reply(sdk::ReplyChannel& channel, sdk::ReplyItem& item,
                                       std::chrono::milliseconds limit, const std::function<uint64_t()>& parts,
                                       std::chrono::milliseconds longest = kLongestReplyWait);

// Per-root pull cursors: the time up to which a root was pulled from a peer for the
// local identity uid. set and flush answer nothing but completion.
class SyncProgress {
 public:
  virtual ~SyncProgress() = default;
  virtual Future<int64_t, std::string> get(Bytes uid, Hash root, std::string peer) = 0;
  virtual Future<std::monostate, std::string> set(Bytes uid, Hash root, std::string peer, int64_t since) = 0;
  virtual Future<std::monostate, std::string> flush() = 0;
};

// "hex(uid):hex(root):peer key"
std::string memory_progress_key(const Bytes& uid, const Hash& root, const std::string& peer);

// The cursors in memory only: every start pulls each root from 0 again.
class MemorySyncProgress : public SyncProgress {
 public:
  Future<int64_t, std::string> get(Bytes uid, Hash root, std::string peer) override;
  Future<std::monostate, std::string> set(Bytes uid, Hash root, std::string peer, int64_t since) override;
  Future<std::monostate, std::string> flush() override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int64_t, sdk::SeededHash> cursors_;
};

// ---------------------------------------------------------------------------
// Signing and verification through the core.

// The services' link to the core: every core request of the application takes this
// one mutex and holds it until its reply (at most 15 s), so they run one at a time.
struct SharedApp {
  std::mutex mutex;
  std::unique_ptr<sdk::App> app;
};

// The Signature an "identity.sign" reply gives: "uid", "sign" and "signerId" are taken
// when they are byte strings (the last of a repeated key wins); algo "ed25519"; the
// claim is the request's.
std::expected<Signature, std::string> signature_from_sign_reply(const CborValue& reply, const Bytes& uid,
                                                                 const Bytes& claim);
// What a verify reply means: true Valid; null from "identity.verify" UnknownSigner (the
// core knows no key for that signer); anything else Invalid.
VerifyOutcome verify_outcome_from_reply(const CborValue& reply, bool genesis);
// A signature claims to prove a genesis document when its uid is the hash being
// verified; the verifier takes that claim only for an identity's genesis: data that
// decodes to a map whose "_type" is "identity", with no "prev" and no "uid".
bool is_genesis_signature(const Signature& signature, const Hash& hash);
bool is_identity_genesis(std::span<const uint8_t> data);

// A verify request that got no verdict: why, and whether the core refused its arguments
// (a signature whose bytes it cannot check, which no later request changes) rather than
// not being reached or not answering.
struct VerifyFailure {
  std::string text;
  bool arguments_refused = false;
};

// The blocking steps, on a pool thread: lock the app, one request, read its reply.
std::expected<Signature, std::string> sign_blocking_task(const Bytes& uid, const Hash& hash, const Bytes& intent,
                                                         SharedApp& app);
std::expected<VerifyOutcome, VerifyFailure> verify_blocking_task(const Bytes& data, const Bytes& sign,
                                                               const Bytes& intent, const Bytes& signature_uid,
                                                               const Hash& hash,
                                                               const std::optional<Bytes>& signer_id, SharedApp& app,
                                                               bool genesis);

// The store's signer: the core signs with the identity's own Ed25519 signer key.
class CoreSigner : public Signer {
 public:
  explicit CoreSigner(std::shared_ptr<SharedApp> app) : app_(std::move(app)) {}
  Future<Signature, std::string> sign(Bytes uid, Hash hash, Bytes intent) override;

 private:
  std::shared_ptr<SharedApp> app_;
};

// The store's verifier. A request that fails is reported on standard error
// ("[vesk-verifier] verify failed: ...") and counts as Invalid when the core refused its
// arguments; otherwise (no core link, no answer in time) the verifier could not decide
// and answers the failure's text as its error.
class CoreVerifier : public Verifier {
 public:
  explicit CoreVerifier(std::shared_ptr<SharedApp> app) : app_(std::move(app)) {}
  Future<VerifyOutcome, std::string> verify(Bytes uid, Hash hash, Signature signature, Bytes intent,
                                            Bytes data) override;

 private:
  std::shared_ptr<SharedApp> app_;
};

}  // namespace vesk::sync
