// Helpers the store's write paths share and nobody else sees: the kind names of error
// texts, the signing step and the awaiting of persistence calls.
#pragma once

#include "document-store/store/store.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/use_awaitable.hpp>

namespace vesk::store_detail {

// "integer", "bytes", "float", "text", "bool", "null", "tag", "array", "map".
std::string_view kind_name(const CborValue& value);

// Why a document's "parent" cannot stand: present but not a 32-byte byte string. Child
// rules and child queries read only a 32-byte parent, so no other shape is stored.
std::optional<std::string> parent_shape_refusal(const Document& doc);

// Signs a write when the store has a signer: the signature list (one signature, whose
// claim is the intent bytes when the signer gave none), or nothing without a signer.
StoreTask<std::optional<std::vector<Signature>>> sign_write(std::shared_ptr<Signer> signer, Bytes uid, Hash hash,
                                                            SigningIntent intent);

// Where an entry stands among the entries of every root: its time as an unsigned number,
// then its hash. A child's entry is judged against its parent as the parent's own log
// leaves it just before this place.
struct Place {
  uint64_t time = 0;
  Hash hash{};
};
bool place_before(const Place& a, const Place& b);
Place place_of(const LogEntry& entry);

class ParentStates;

// The validator's parent fetcher for an entry at `place`: the parent as its log leaves it
// just before that place (ParentStates::at), read through `parents`.
FetchParent parent_fetcher(std::shared_ptr<ParentStates> parents, Place place);
// The same with states of its own, for a single check.
FetchParent parent_fetcher(const Store& store, Place place);

// The write-rule findings on a change of a stored document (new_doc null: a delete), the
// rules being the old document's own, both documents carrying "hash" = root; a child's
// parent comes from fetch_parent.
std::vector<ValidationError> write_rule_errors(const Store& store, const Hash& root, const Document& old_doc,
                                               const Document* new_doc, const Bytes& uid, FetchParent fetch_parent);

// Awaits a persistence call and turns its error into StoreError::Persistence.
template <class T>
boost::asio::awaitable<StoreResult<T>> await_persistence(Future<T> future) {
  auto r = co_await future.async_wait(boost::asio::use_awaitable);
  if (!r) co_return std::unexpected(StoreError(r.error()));
  if constexpr (std::is_void_v<T>)
    co_return StoreResult<void>{};
  else
    co_return std::move(*r);
}

}  // namespace vesk::store_detail

namespace vesk::store_detail {

// One change of a root as its edit envelope: "root", "prev", "uid", "time", "_type" when
// given, "update", and "share" and "write" when given. Its canonical bytes and hash.
struct EnvelopeFields {
  Hash root{};
  Hash prev{};
  Bytes uid;
  int64_t time = 0;
  std::optional<std::string> type;
  CborValue update;
  std::optional<CborValue> share;
  std::optional<CborValue> write;
};

struct BuiltEnvelope {
  Hash hash{};
  Bytes bytes;  // canonical CBOR
};

StoreResult<BuiltEnvelope> build_envelope(const EnvelopeFields& fields);

// The log row of an envelope, received now.
LogEntry envelope_log_entry(const BuiltEnvelope& envelope, const EnvelopeFields& fields,
                            std::optional<std::vector<Signature>> signatures);

}  // namespace vesk::store_detail

namespace vesk::store_detail {

// How far ahead of this node's clock an edit time may stand: a peer's envelope beyond it
// is refused, and a local change is never stamped beyond it.
inline constexpr int64_t kFutureBoundMs = 24LL * 60 * 60 * 1000;

// Replay order: the genesis (no prev) first, then time as an unsigned number, then hash.
bool replay_before(const LogEntry& a, const LogEntry& b);

// The time of a local change of a root whose log is `log`: now, or one past the newest
// edit entry when that stands later, but never beyond now + kFutureBoundMs. The genesis
// is passed over: it comes first whatever its time.
int64_t local_stamp(const std::vector<LogEntry>& log, int64_t now);

// Whether an entry of time `time`, hash `hash` sorts after every entry of the log.
bool sorts_last(const std::vector<LogEntry>& log, uint64_t time, const Hash& hash);

// What one log entry does to its root at its place in replay order.
struct EntryEffect {
  enum class Kind { Edit, Delete, Restore, NoOp };
  Kind kind = Kind::NoOp;
  std::optional<Document> doc;     // Edit: the new document
  std::optional<std::string> refusal;  // the schema or write rules refuse it (then NoOp)
};

// The state of a root during replay: the document as kept (also while deleted), whether
// it stands deleted and by which delete entry, and every delete entry met so far.
struct ReplayState {
  Document doc;
  bool deleted = false;
  std::optional<Hash> delete_hash{};
  int64_t delete_time = 0;
  Bytes delete_uid{};
  std::set<Hash> deletes{};
};

// One entry at its place: an update that does not parse or apply, or that would change
// "_type" or "uid", changes nothing; an edit or delete the schema or write rules refuse
// changes nothing and carries the refusal; a restore clears a deletion made by the delete
// entry its "prev" names, and nothing else; a second delete changes nothing. A child's
// parent comes from parent_at, the fetcher for the entry's place.
EntryEffect entry_effect(const Store& store, const Hash& root, const ReplayState& state, const Document& envelope,
                         const std::optional<Hash>& prev, const Bytes& editor, const FetchParent& parent_at);

// Whether the change from old_doc to new_doc keeps "_type" and "uid" as they were.
bool keeps_identity(const Document& old_doc, const Document& new_doc);

// What the checks of an envelope's own bytes (a genesis's parent shape, the signatures)
// came to: nothing when they hold, else the outcome to answer.
struct EnvelopeVerdict {
  std::optional<InjectOutcome> refusal;
};

// Those checks, the signatures through the verifier (or the answers verified ahead);
// hash is the data's own.
StoreTask<EnvelopeVerdict> judge_envelope(std::shared_ptr<Verifier> verifier, std::shared_ptr<VerifiedAhead> ahead,
                                          Hash hash, Document doc, SignedEnvelope envelope);

// The intent an envelope's signatures cover: an edit of its root, or the creation of its
// type, at the document's time (0 when it has no unsigned "time").
StoreResult<Bytes> signing_intent_of(const Document& doc);

// What is checked of an envelope's own bytes before any signature is verified: a
// genesis's "parent" shape; a verifier and at least one signature, at most
// kMaxEnvelopeSignatures; a "uid" that is a byte string, which an edit must name; no
// signature by the document's own hash but on an identity's genesis; and one signature
// per signer, a second different one refusing the envelope. Held, the signatures to
// verify (one per signer, in order), the intent they cover and the author they must
// include; else the refusal, for good but for a missing verifier or signature.
struct SignatureChecks {
  Bytes intent;
  std::optional<Bytes> author;
  std::vector<Signature> distinct;
};
std::expected<SignatureChecks, InjectOutcome> checks_before_verifying(bool has_verifier, const Hash& hash,
                                                                      const Document& doc,
                                                                      const SignedEnvelope& envelope);

// The root's turn in the injection queues, and one envelope injected under it (Store::inject).
// With judged, the envelope's own checks are taken as made and nothing is verified.
boost::asio::awaitable<RootGuard> inject_queue_turn(std::shared_ptr<RootLocks> queues, Hash root);
StoreTask<InjectOutcome> inject_one(Store store, std::shared_ptr<RootLocks> queues, SignedEnvelope envelope,
                                    Bytes luid, std::optional<EnvelopeVerdict> judged);

// The "signed" field a root's row carries: the signature list of its genesis entry.
std::optional<CborValue> genesis_signed(const std::optional<std::vector<Signature>>& signatures);

// A root's log replayed one entry at a time in replay order, starting from the genesis
// with "signed" put back (the given value, else the genesis entry's signatures). With
// write rules enforced, a child's genesis is judged first, as a creation under its
// parent at the genesis's own place; refused, the root has no document and nothing
// after it is replayed. Parents are read through `parents`, which a replay may share
// with the states it is asked for.
class LogReplay {
 public:
  static StoreResult<LogReplay> start(const Store& store, std::vector<LogEntry> log, const CborValue* signed_value,
                                      std::shared_ptr<ParentStates> parents);

  bool done() const { return refusal_.has_value() || next_ >= log_.size(); }
  const LogEntry& upcoming() const { return log_[next_]; }
  // Replays the upcoming entry: what it did, and its refusal when the rules refused it.
  EntryEffect::Kind step(std::optional<std::string>* refusal = nullptr);

  const ReplayState& state() const { return state_; }
  // Why the root's creation is refused, when it is.
  const std::optional<std::string>& creation_refusal() const { return refusal_; }
  ReplayedRoot finish() &&;

 private:
  LogReplay(Store store, std::vector<LogEntry> log, ReplayState state, std::shared_ptr<ParentStates> parents)
      : store_(std::move(store)), log_(std::move(log)), state_(std::move(state)), parents_(std::move(parents)) {}

  Store store_;
  std::vector<LogEntry> log_;
  ReplayState state_;
  std::shared_ptr<ParentStates> parents_;
  std::size_t next_ = 1;
  std::optional<std::string> refusal_;
  Hash root_{};
  Hash last_hash_{};
  int64_t last_time_ = 0;
};

// How many parents' replays one judgement may nest: a tree's depth, where each parent
// stands before its newest entry. Deeper, the parent's row answers, so that a long chain
// of documents from a peer cannot run the replays off the end of the stack.
inline constexpr std::size_t kParentNestingLimit = 64;

// Documents as their own logs leave them at a place, for judging their children's entries
// there. Each root's log is read once and replayed only as far as it is asked, keeping the
// state after each entry; a root whose row already stands past the place is answered
// from its row. One per operation, used by one thread at a time.
class ParentStates {
 public:
  explicit ParentStates(Store store) : store_(std::move(store)) {}

  // The document with "hash" set as its log leaves it just before `place` (its genesis
  // counts whatever its time), deleted or not; nothing for bytes that are not a hash, a
  // document with neither log nor row, or one whose creation is refused. A parent that
  // only replays nested deeper than kParentNestingLimit could tell is taken as its row
  // stands.
  std::optional<CborValue> at(std::span<const uint8_t> hash, const Place& place);

 private:
  struct Root;
  Root& root(const Hash& hash);

  Store store_;
  std::map<Hash, std::shared_ptr<Root>> roots_;
  // Replays started from inside other replays: a parent judged by its own parent, and so
  // on up the tree.
  std::size_t nesting_ = 0;
};

// The root rebuilt from its whole log (LogReplay to its end). The refusal of the entry
// `candidate` (when given) is reported through candidate_refusal; every other refused
// entry simply changes nothing. Parents are read through `parents` when given.
StoreResult<ReplayedRoot> replay_log(const Store& store, std::vector<LogEntry> log, const CborValue* signed_value,
                                     const Hash* candidate, std::optional<std::string>* candidate_refusal,
                                     std::shared_ptr<ParentStates> parents = nullptr);

// The statements and render operations of the tree walks, to be written by the caller in
// one transaction. The root's own trash row takes root_doc and root_prev when given.
StoreTask<void> plan_trash(Store store, Hash root, Hash group, int64_t deleted_at, Bytes deleted_by,
                           std::optional<Document> root_doc, std::optional<Hash> root_prev,
                           std::shared_ptr<RenderBatch> batch, std::shared_ptr<std::vector<WriteOp>> ops);
// Brings group back: the document the delete was made on (the tombstone's root) gets
// root_doc when given and prev_edit root_prev (default: restore_hash).
StoreTask<void> plan_restore(Store store, Hash group, Hash restore_hash, std::optional<Document> root_doc,
                             std::optional<Hash> root_prev, std::shared_ptr<RenderBatch> batch,
                             std::shared_ptr<std::vector<WriteOp>> ops);
// Brings rows back: the row of top gets top_doc and top_prev when given, the others
// their own document and prev_edit.
StoreTask<void> plan_restore_rows(Store store, Hash top, std::vector<TrashEntry> rows, std::optional<Document> top_doc,
                                  std::optional<Hash> top_prev, std::shared_ptr<RenderBatch> batch,
                                  std::shared_ptr<std::vector<WriteOp>> ops);
// The trash rows of group at or below root: root's own and those whose parent chain
// inside the group leads to it.
StoreTask<std::vector<TrashEntry>> group_below(Store store, Hash root, Hash group);
StoreTask<void> plan_purge(Store store, Hash hash, std::shared_ptr<RenderBatch> batch,
                           std::shared_ptr<std::vector<Hash>> purged, std::shared_ptr<std::vector<WriteOp>> ops);

// The batch through the render handler; once it is applied (or failed), the store's
// count of changes moves, as the rendered rows may decide what a peer is sent.
Future<void, std::string> render_and_note(RenderHandler& handler, const std::shared_ptr<Persistence>& persistence,
                                          const RenderBatch& batch);

// Writes the statements in one transaction (nothing for none).
StoreTask<void> write_all(const Store& store, std::vector<WriteOp> ops);
// write_all, then the batch to the render handler as apply_render_ops does, the batch
// handed over by the thread that saw the transaction commit rather than after a trip
// back to the caller's. Nothing is rendered when the write fails.
StoreTask<void> write_and_render(const Store& store, std::vector<WriteOp> ops, RenderBatch batch);

// Brings a root's rows in line with its replayed log: the live row rewritten, trashed,
// restored with its group, or its trash row regrouped and updated; a root whose creation
// is refused loses its rows. luid is the flat row's; editor the writer named in the
// rendered rows.
StoreTask<void> plan_settle(Store store, Hash root, std::optional<StoredDocument> live,
                            std::optional<TrashEntry> trashed, ReplayedRoot replayed, Bytes editor, Bytes luid,
                            std::shared_ptr<RenderBatch> batch, std::shared_ptr<std::vector<WriteOp>> ops);

// After an entry at `from` changed the content of root (whose log, the entry included,
// is `log`): every child of root with an entry placed after it is replayed and its rows
// brought in line, each child in a transaction of its own, then the same below each of
// them. Without `from`, every entry of the children counts (root has gone). Children
// are not locked, as in the tree walks.
StoreTask<void> settle_children(Store store, Hash root, std::vector<LogEntry> log, std::optional<Place> from,
                                Bytes editor);

// The flat row and temporal operations of a document written under type.
StoreResult<RenderBatch> write_batch(const Store& store, const std::string& type, const Hash& root,
                                     const Document* old_doc, const Document& new_doc, int64_t time,
                                     const Bytes& editor, const Bytes& luid);

std::optional<std::string> text_type(const Document& doc);

}  // namespace vesk::store_detail

namespace vesk {

// Signatures verified ahead of their envelopes' injection, by the hash they sign and the
// signature's bytes. An answer is taken once; answers the injection has not taken are
// kept, the oldest dropped beyond a bound. Also kept, to the same bound: the envelopes
// that batches found or stored in the log lately, which a peer may send again (after a
// cursor held back) and which need no verifying ahead then.
class VerifiedAhead {
 public:
  using Key = std::pair<Hash, Bytes>;
  struct Answer;
  static constexpr std::size_t kKept = 8192;

  // A place for the answer about signature s over hash and intent; none when there is
  // one already.
  std::shared_ptr<Answer> expect(const Hash& hash, const Signature& s, const Bytes& intent);
  // The verifier's answer, or none when it could not decide (or nobody asked it): a place
  // left without an answer is forgotten at once.
  void give(const std::shared_ptr<Answer>& answer, std::optional<VerifyOutcome> outcome);
  // What the injection asks instead of the verifier: the answer noted for this signature,
  // once it is there, else the verifier's own.
  Future<VerifyOutcome, std::string> verify(const std::shared_ptr<Verifier>& verifier, const Bytes& uid,
                                            const Hash& hash, const Signature& s, const Bytes& intent,
                                            const Bytes& data);
  std::size_t size() const;

  // Whether an answer about each of the signatures is kept, given or still coming.
  bool noted(const Hash& hash, const std::vector<Signature>& signatures) const;

  // Envelopes a batch found in the log or stored there; whether one was, lately.
  void note_logged(const std::vector<Hash>& hashes);
  bool logged_lately(const Hash& hash) const;

 private:
  std::shared_ptr<Answer> take(const Hash& hash, const Signature& s, const Bytes& intent);

  mutable std::mutex m_;
  std::map<Key, std::shared_ptr<Answer>> answers_;
  std::deque<Key> order_;
  std::set<Hash> logged_;
  std::deque<Hash> logged_order_;
};

}  // namespace vesk
