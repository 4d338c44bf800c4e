// The document store's engine object: the one Store of the process, which ties ds.db's
// persistence to the type registry, the schema and write-rule checks, the signer, the
// share resolver and the render handler over rendered.db. Every local change of a
// document goes through it: creation, edit by update operators, delete to the trash,
// restore, purge, each recorded as a signed entry of the root's edit log. This is the
// module's one public header; persistence, validation and rendering stay in their own
// modules.
//
// Operations are Boost.Asio coroutines: they run in the caller's task and await each
// persistence call, one statement on the blocking pool, before the next step. A Store is
// a handle: copies share every registry, slot and cache, and an operation keeps its own
// copy, so the object it was called on may go away while it runs.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "document-store/domain/document.h"
#include "document-store/operators/operators.h"
#include "document-store/render/render.h"
#include "document-store/schema_validator/schema_validator.h"
#include "document-store/sqlite/persistence.h"
#include "document-store/validator/validator.h"

namespace vesk {

template <class T>
using StoreResult = std::expected<T, StoreError>;
template <class T>
using StoreTask = boost::asio::awaitable<StoreResult<T>>;

// ---------------------------------------------------------------------------
// Collaborators.

// Signs what the store writes: the writer's uid, the hash of what is written and the
// canonical intent bytes. An error is a text.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual Future<Signature, std::string> sign(Bytes uid, Hash hash, Bytes intent) = 0;
};

enum class VerifyOutcome { Valid, Invalid, UnknownSigner };

// Checks the signatures of envelopes from peers. Invalid: the signature does not hold, or
// its bytes are not a signature that can be checked; the envelope is refused for good.
// The error side: the verifier could not decide now (whoever checks was not reached);
// the envelope is refused for now, to be asked for again.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Future<VerifyOutcome, std::string> verify(Bytes uid, Hash hash, Signature signature, Bytes intent,
                                                    Bytes data) = 0;
};

// The application's last word on whether a peer may read a document: given the
// document's "share" value (absent when it has none), the peer uid, the document's hash
// and the document. It cannot fail: the error side of its Future counts as false.
class ShareResolver {
 public:
  virtual ~ShareResolver() = default;
  virtual Future<bool, std::string> resolve(std::optional<CborValue> share, Bytes peer_uid, Hash hash,
                                            Document doc) = 0;
};

// Loads a stored document by its hash for the write-rule checks and the parent walk of
// share resolution: the document with "hash" set, or nothing (also when the load
// failed, or the bytes are not 32 long).
class DocumentFetcher {
 public:
  explicit DocumentFetcher(std::shared_ptr<Persistence> persistence) : persistence_(std::move(persistence)) {}
  boost::asio::awaitable<std::optional<Document>> fetch_document(Bytes hash) const;
  // The same, waiting on the calling thread.
  std::optional<Document> fetch_document_blocking(std::span<const uint8_t> hash) const;

 private:
  std::shared_ptr<Persistence> persistence_;
};

// ---------------------------------------------------------------------------
// The type registry's records.

using TimeKey = TimeColumn;

// How documents of a type list their members (read scopes).
struct MembershipSpec {
  std::string members_field;
  std::string member_key;
  std::vector<std::string> roles;  // strongest first
  std::optional<std::string> role_key;

  friend bool operator==(const MembershipSpec&, const MembershipSpec&) = default;
};

struct TypeEntry {
  std::vector<TemporalField> temporal;  // in field-name order
  std::optional<MembershipSpec> membership;
  TimeKey created_key;
  TimeKey updated_key;
};

// The roles of a member field that declares none.
std::vector<std::string> default_member_roles();

// The entry a definition and its two time-key settings give.
TypeEntry derive_type_entry(const TypeDef& def, const TimeKey& created_key, const TimeKey& updated_key);

// ---------------------------------------------------------------------------
// Results.

struct EditOutcome {
  enum class Kind { Edited, Tombstone, Unchanged };
  Kind kind = Kind::Unchanged;
  Hash hash{};  // Edited, Tombstone

  static EditOutcome edited(const Hash& h) { return {Kind::Edited, h}; }
  static EditOutcome tombstone(const Hash& h) { return {Kind::Tombstone, h}; }
  static EditOutcome unchanged() { return {}; }
  friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

// The edit history of one root: its genesis, the number of edits, and the state after
// each edit with the edit's log entry, newest first and paged. An absent state: the
// document stood deleted after that edit.
struct VersionHistory {
  Document original;
  uint64_t editCount = 0;
  std::vector<std::optional<Document>> states;
  std::vector<LogEntry> edits;
};

// What bringing one envelope from a peer into the store came to.
//
// A refusal is for good when it stands whenever the envelope comes again: the
// envelope's own bytes decide it (a signature that does not hold, a document that does
// not decode or has the wrong shape, more signatures than are taken, a genesis its
// type's schema refuses), or its root is banned here. Any other refusal is for now: it
// may not stand once something else is here (the signer's key, the root or an earlier
// entry, the parent's state its write rules are read from, a clock that caught up), and
// a peer's cursor stays before the envelope so that it is asked for again.
struct InjectOutcome {
  enum class Kind { Applied, AlreadyPresent, Rejected, UnknownSigner };
  Kind kind = Kind::Applied;
  std::string text;              // Rejected
  Bytes uid;                     // UnknownSigner
  std::optional<Bytes> signer_id;  // UnknownSigner
  bool for_good = false;         // Rejected

  static InjectOutcome applied() { return {}; }
  static InjectOutcome rejected(std::string t) { return {Kind::Rejected, std::move(t), {}, std::nullopt, false}; }
  static InjectOutcome rejected_for_good(std::string t) {
    return {Kind::Rejected, std::move(t), {}, std::nullopt, true};
  }
};

// The most signatures one envelope from a peer may carry. A document or edit is signed
// once, by its author's signer, so this stands well above any genuine envelope; one with
// more is refused before any signature is verified.
inline constexpr std::size_t kMaxEnvelopeSignatures = 32;

// A root rebuilt from its whole log: the document (none when the log leaves it deleted)
// and the hash and time of the last entry in replay order. kept is the document as the
// log leaves it, deleted or not; while deleted, the delete entry that left it so names
// the trash group, with its time and editor. A child whose creation its parent's rules
// refuse at the genesis's place has no document at all: creation_refusal says why, and
// kept is its genesis.
struct ReplayedRoot {
  std::optional<Document> doc;
  Hash last_hash{};
  int64_t last_time = 0;
  Document kept;
  std::optional<Hash> delete_hash;
  int64_t delete_time = 0;
  Bytes delete_uid;
  std::optional<std::string> creation_refusal;
};

// The per-root write lock: a root's writes (add, edit, save, delete, restore, purge and
// the inbound paths) run one at a time, in the order they asked. Turns are handed out
// on the waiter's own executor; nothing blocks a thread.
class RootLocks {
 public:
  // Calls grant() once the root is free (at once when nobody holds it).
  void acquire(const Hash& root, std::function<void()> grant);
  void release(const Hash& root);
  // Roots held or waited for: none once every guard has gone.
  std::size_t busy_roots() const;

 private:
  mutable std::mutex m_;
  std::map<Hash, std::vector<std::function<void()>>> held_;  // a root present is held; its waiters in order
};

// Holds one root's lock until it goes.
class RootGuard {
 public:
  RootGuard() = default;
  RootGuard(std::shared_ptr<RootLocks> locks, const Hash& root) : locks_(std::move(locks)), root_(root) {}
  RootGuard(RootGuard&& other) noexcept : locks_(std::move(other.locks_)), root_(other.root_) {}
  RootGuard& operator=(RootGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      locks_ = std::move(other.locks_);
      root_ = other.root_;
    }
    return *this;
  }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;
  ~RootGuard() { unlock(); }
  void unlock() {
    if (locks_) std::exchange(locks_, nullptr)->release(root_);
  }

 private:
  std::shared_ptr<RootLocks> locks_;
  Hash root_{};
};

// What one peer asks of the store when it pulls a tree, and when it looks a document up
// by its type and owner. The handler passes the connection's local identity as
// local_uid and the peer's identity as peer_uid. reply_bytes: how much one reply
// carries (see discover_for_peer).
struct PullRequest {
  Hash root{};
  uint64_t since = 0;
  std::optional<uint64_t> limit;
  std::optional<Bytes> local_uid;
  std::optional<std::string> doc_type;
  Bytes peer_uid;
  std::optional<std::size_t> reply_bytes;
};

// What a peer is sent for one question: the entries, and whether the answer stopped
// short of everything the question takes (the peer asks again from its cursor).
struct PeerAnswer {
  std::vector<LogEntry> entries;
  bool more = false;
};

struct FindRequest {
  std::string doc_type;
  Bytes uid;
  uint64_t since = 0;
  std::optional<Bytes> local_uid;
  Bytes peer_uid;
};

// What the share checks know of one peer for one request.
class ShareTokenSource;
struct PeerReadScope {
  std::vector<std::string> tokens;  // the identity token first
  std::shared_ptr<ShareResolver> share_resolver;
  std::shared_ptr<const DocumentFetcher> fetch_parent;
  std::shared_ptr<const ShareTokenSource> token_source;
};

// The tokens that open a document: its type's member-role tokens.
class ShareTokenSource {
 public:
  virtual ~ShareTokenSource() = default;
  virtual std::vector<std::string> tokens_for_document(const Document& doc, const Hash& hash,
                                                       std::optional<std::string> type) const = 0;
};

// ---------------------------------------------------------------------------
class VerifiedAhead;

// The store.

class Store {
 public:
  // Touches no database and cannot fail. Write rules are enforced.
  explicit Store(std::shared_ptr<Persistence> persistence);

  // Set once, before the store is shared: each replaces what the slot held.
  void set_render_handler(std::shared_ptr<RenderHandler> handler) { render_handler_ = std::move(handler); }
  void set_signer(std::shared_ptr<Signer> signer) { signer_ = std::move(signer); }
  void set_verifier(std::shared_ptr<Verifier> verifier) { verifier_ = std::move(verifier); }
  void set_permission_resolver(std::shared_ptr<PermissionResolver> r) { permission_resolver_ = std::move(r); }
  void set_enforce_write_rules(bool on) { enforce_write_rules_ = on; }

  const std::shared_ptr<Persistence>& persistence() const { return persistence_; }
  const std::shared_ptr<const DocumentFetcher>& fetch_parent() const { return fetch_parent_; }
  const std::shared_ptr<Signer>& signer() const { return signer_; }
  const std::shared_ptr<Verifier>& verifier() const { return verifier_; }
  const std::shared_ptr<VerifiedAhead>& verified_ahead() const { return verified_ahead_; }
  const std::shared_ptr<RenderHandler>& render_handler() const { return render_handler_; }
  const std::shared_ptr<PermissionResolver>& permission_resolver() const { return permission_resolver_; }
  bool enforce_write_rules() const { return enforce_write_rules_; }

  // --- the per-root write lock. The store's own writes take it themselves: a caller
  // that holds it must not call them for the same root.
  boost::asio::awaitable<RootGuard> lock_root(Hash root) const;
  const std::shared_ptr<RootLocks>& root_locks() const { return root_locks_; }

  // --- reading and rendering
  // The document as stored (no "hash" added), nothing for no row, or the persistence's error.
  StoreTask<std::optional<Document>> get(Hash hash) const;
  // Hands a non-empty batch to the render handler; without a handler it is dropped.
  StoreTask<void> apply_render_ops(RenderBatch batch) const;

  // --- type registry (synchronous)
  StoreResult<void> register_type(TypeDef def, TimeKey created_key = {}, TimeKey updated_key = {});
  StoreResult<void> insert_type(const std::string& name, TypeEntry entry);
  std::optional<TypeEntry> type_entry(std::string_view name) const;
  std::vector<TemporalField> temporal_fields(std::string_view name) const;
  // Every registered (name, entry), copied under one read lock, in name order.
  std::vector<std::pair<std::string, TypeEntry>> type_entries() const;
  std::shared_ptr<const TypeDef> schema(std::string_view name) const;
  std::vector<std::string> schema_names() const;
  void set_share_resolver(std::shared_ptr<ShareResolver> resolver);
  std::shared_ptr<ShareResolver> share_resolver() const;
  // Success when the type has no compiled schema or the document passes it.
  StoreResult<void> validate_schema(std::string_view type, const Document& doc) const;

  // --- render operations of a write
  StoreResult<std::vector<RenderOp>> temporal_ops_for_write(std::string_view type, const Hash& hash,
                                                            const Document* old_doc, const Document* new_doc,
                                                            int64_t time,
                                                            std::optional<std::span<const uint8_t>> by) const;
  StoreResult<std::vector<RenderOp>> temporal_ops_for_delete(std::string_view type, const Hash& hash,
                                                             const Document* old_doc, int64_t time,
                                                             std::optional<std::span<const uint8_t>> by) const;

  // --- writes
  StoreTask<Hash> add(std::string type, Document doc, Bytes luid) const;
  StoreTask<EditOutcome> edit(Filter filter, Update update, Bytes uid) const;
  StoreTask<EditOutcome> save(Hash hash, Document doc, Bytes uid) const;
  StoreTask<std::vector<Hash>> delete_(Hash hash, Bytes uid) const;
  StoreTask<std::vector<Hash>> restore(Hash hash, Bytes uid) const;

  // --- trash, restore and purge of whole trees; the caller applies the batch
  StoreTask<void> trash_tree(Hash root, Hash group, int64_t deleted_at, Bytes deleted_by,
                             std::shared_ptr<RenderBatch> batch) const;
  StoreTask<void> restore_tree(Hash group, Hash restore_hash, std::shared_ptr<RenderBatch> batch) const;
  StoreTask<void> purge_tree(Hash hash, std::shared_ptr<RenderBatch> batch,
                             std::shared_ptr<std::vector<Hash>> purged) const;

  // --- edits from peers, their hashes and signatures already checked by the caller
  StoreTask<InjectOutcome> apply_inbound_edit(Hash hash, Document envelope, SignedEnvelope signed_envelope, Bytes luid,
                                              uint64_t received_at) const;
  StoreTask<InjectOutcome> apply_inbound_restore(Hash root, Hash hash, Document envelope,
                                                 SignedEnvelope signed_envelope, uint64_t received_at) const;
  StoreTask<ReplayedRoot> replay_root_log(Hash root) const;

  // --- envelopes from peers: hash, ban and signatures checked, then a genesis stored or
  // an edit applied; one injection per root at a time
  StoreTask<InjectOutcome> inject(SignedEnvelope envelope, Bytes luid) const;
  // Several envelopes (one peer reply) with every check inject makes, their rows written
  // in one ds.db transaction and their render operations handed over in one batch once
  // it committed. Each envelope gets its own outcome, in order; one that fails (refused,
  // or an error) does not keep the others out. The roots of the batch keep their
  // injection queue from the first check to the commit, and their write locks from after
  // the signatures were verified to the commit. With stop_at_unknown_signer, the
  // envelopes after the first UnknownSigner are not tried and get no outcome.
  StoreTask<std::vector<StoreResult<InjectOutcome>>> inject_batch(std::vector<SignedEnvelope> envelopes, Bytes luid,
                                                                  bool stop_at_unknown_signer = false) const;
  // The signatures of envelopes a peer sent, verified before they are injected (while
  // earlier ones are stored). The envelopes are taken note of at once; the returned task
  // verifies their signatures one after the other, skipping envelopes ds.db holds. An
  // injection that meets a signature noted here waits for that answer instead of asking
  // the verifier again; where the verifier could not decide, it is asked again then.
  boost::asio::awaitable<void> verify_ahead(std::vector<SignedEnvelope> envelopes) const;

  // --- serving peers: the log entries a peer may read, received after since. A root
  // with any such entry comes with its earlier entries too, so a document shared after it
  // was made reaches the peer with its genesis. A peer uid that is not 32 bytes reads
  // nothing. The log is read across roots in the order received, never root by root.
  StoreTask<std::vector<LogEntry>> shared_roots_for(Bytes peer_uid, std::optional<Bytes> local_uid,
                                                    uint64_t since) const;
  StoreTask<std::vector<LogEntry>> shared_roots_of_types(Bytes peer_uid, std::optional<Bytes> local_uid,
                                                         std::vector<std::string> types, uint64_t since) const;
  // Both of the above in one read, an entry found by both sent once. With reply_bytes
  // the answer may stop short (more): it is then a prefix of the whole answer whose
  // entries take more than reply_bytes in any reply (their CBOR, hashes and signature
  // bytes alone do) and which ends with a new entry (received after since) whose next
  // new entry was received later. A reply of reply_bytes cut from it is the one cut from
  // the whole answer, and the peer's cursor resumes behind nothing it was not sent. With
  // reply_bytes, a root's earlier entries come only when they take at most reply_bytes:
  // a peer that lacks a longer history pulls the root by name.
  StoreTask<PeerAnswer> discover_for_peer(Bytes peer_uid, std::optional<Bytes> local_uid,
                                          std::vector<std::string> types, uint64_t since,
                                          std::optional<std::size_t> reply_bytes = std::nullopt) const;
  // The same for the readable members of one tree; a limit that leaves entries out makes
  // the answer stop short too.
  StoreTask<PeerAnswer> pull_for_peer(PullRequest request) const;
  StoreTask<std::vector<LogEntry>> find_for_peer(FindRequest request) const;
  // The live documents below root, in discovery order.
  StoreTask<std::vector<std::pair<Hash, Document>>> descendants(Hash root) const;

  // --- version inspection: nothing when the root has no log
  StoreTask<std::optional<VersionHistory>> inspect_versions(Hash root, uint64_t limit, uint64_t offset) const;

  // --- read scopes
  StoreTask<PeerReadScope> peer_read_scope(Bytes peer_uid) const;

 private:
  struct TypeMaps {
    mutable std::shared_mutex types_mutex;
    std::map<std::string, TypeEntry, std::less<>> types;
    mutable std::shared_mutex schemas_mutex;
    std::map<std::string, std::shared_ptr<const TypeDef>, std::less<>> schemas;
    mutable std::shared_mutex resolver_mutex;
    std::shared_ptr<ShareResolver> share_resolver;
  };

  std::shared_ptr<Persistence> persistence_;
  std::shared_ptr<TypeMaps> registry_;
  std::shared_ptr<SchemaValidatorCache> validator_;
  std::shared_ptr<PermissionResolver> permission_resolver_;
  std::shared_ptr<const DocumentFetcher> fetch_parent_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<Verifier> verifier_;
  // Signatures verified ahead of their injection, shared by every copy of the store.
  std::shared_ptr<VerifiedAhead> verified_ahead_;
  std::shared_ptr<RenderHandler> render_handler_;
  std::shared_ptr<RootLocks> root_locks_;
  // One injection per root at a time, from the hash check to the write; taken before
  // the root's write lock, which the inbound paths take themselves.
  std::shared_ptr<RootLocks> inject_queues_;
  bool enforce_write_rules_ = true;

  // This store reading and writing through persistence and rendering into render, with
  // locks and queues of its own (the batch holds the shared ones).
  Store batch_view(std::shared_ptr<Persistence> persistence, std::shared_ptr<RenderHandler> render) const;
};

// The order in which a peer is sent entries: by the time the new ones (received after
// since) were received, each root's earlier entries just before its first new one.
std::vector<LogEntry> order_for_peer(std::vector<LogEntry> entries, uint64_t since);

// ---------------------------------------------------------------------------
// Read scopes and share resolution.

struct MemberEntry {
  std::string key;  // lowercase hex of the identity
  std::optional<std::string> role;
  friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};

std::optional<std::vector<MemberEntry>> member_keys(const Document& doc, const MembershipSpec& spec);
std::vector<std::string> role_share_tokens(const std::optional<std::string>& role, std::string_view type,
                                           const Hash& hash, std::span<const std::string> roles);
std::vector<std::string> share_tokens(std::size_t member_count, std::string_view type, const Hash& hash,
                                      std::span<const std::string> roles);
void collect_member_tokens(std::string_view peer_hex, const Document& doc, const Hash& hash, std::string_view type,
                           const MembershipSpec& spec, std::vector<std::string>& tokens);

// The test of one document without parents or resolver.
bool check_access(std::span<const uint8_t> peer_uid, const Hash& hash, const Document& doc,
                  const PeerReadScope& scope);
// Whether the peer may read the document: the document itself, the scope's tokens, the
// chain of "ref": "parent" documents, then the application's resolver. Never fails.
boost::asio::awaitable<bool> resolve_share(Bytes peer_uid, Hash hash, Document doc, PeerReadScope scope);

}  // namespace vesk
