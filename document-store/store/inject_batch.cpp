// The envelopes of one peer reply into the store together. Each goes through the same
// path as a single injection, against a view of ds.db that holds the rows the batch wrote
// so far on top of the database; the rows are committed in one transaction at the end
// and the render operations follow in one batch. A read the view cannot answer from its
// rows (a query, a trash group, ...) commits what is pending first, as does a statement
// that is not a plain row write, so every check sees what it would have seen one
// envelope at a time. The batch's roots keep their injection queue from before the first
// check until the rows are rendered; their write locks are taken only once every
// signature the batch needs has been verified, so that a local change of a root never
// waits on the verifier. Once the locks are held, the view reads in one go which of the
// envelopes the log holds already and which of their roots are banned, and answers those
// checks from that; a row the batch writes, a ban or unban, or a purge of a root's log
// makes the view read that key from the database again.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "document-store/store/store_internal.h"

namespace vesk {

using boost::asio::use_awaitable;

namespace {

using namespace store_detail;

bool plain_row_write(const WriteOp& op) {
  return std::holds_alternative<WriteOp::PutDocument>(op.v) || std::holds_alternative<WriteOp::DeleteDocument>(op.v) ||
         std::holds_alternative<WriteOp::AppendLog>(op.v) || std::holds_alternative<WriteOp::PutTrash>(op.v) ||
         std::holds_alternative<WriteOp::DeleteTrash>(op.v);
}

// ds.db as the batch sees it. Used by one injection at a time.
class BatchPersistence final : public Persistence, public std::enable_shared_from_this<BatchPersistence> {
 public:
  explicit BatchPersistence(std::shared_ptr<Persistence> real) : real_(std::move(real)) {}

  void set_owner(std::size_t index) {
    std::lock_guard lock(m_);
    owner_ = index;
  }
  std::size_t owner() const {
    std::lock_guard lock(m_);
    return owner_;
  }
  // The envelopes whose rows a failed commit took with it, and the failure.
  std::map<std::size_t, PersistenceError> failed() const {
    std::lock_guard lock(m_);
    return failed_;
  }

  // Reads ahead which of `hashes` the log holds and which of `roots` are banned. When
  // that read fails, every check reads the database as it comes.
  Future<void> prefetch(std::vector<Hash> hashes, std::vector<Hash> roots) {
    auto self = shared_from_this();
    auto logged = real_->log_entries_among(hashes);
    return Future<void>([self, logged, hashes = std::move(hashes), roots = std::move(roots)](
                            Future<void>::Done done) mutable {
      logged.on_complete([self, done, hashes = std::move(hashes), roots = std::move(roots)](
                             Future<std::vector<LogEntry>>::Finisher got_logs) mutable {
        auto logs = got_logs();
        if (!logs) {
          done([] { return Future<void>::Result{}; });
          return;
        }
        self->real_->banned_among(roots).on_complete(
            [self, done, hashes = std::move(hashes), roots = std::move(roots),
             logs = std::move(*logs)](Future<std::vector<Hash>>::Finisher got_bans) mutable {
              auto bans = got_bans();
              if (bans) {
                std::lock_guard lock(self->m_);
                for (const Hash& h : hashes) self->known_logs_[h] = std::nullopt;
                for (LogEntry& e : logs) self->known_logs_[e.hash] = std::move(e);
                for (const Hash& r : roots) self->known_bans_[r] = false;
                for (const Hash& r : *bans) self->known_bans_[r] = true;
              }
              done([] { return Future<void>::Result{}; });
            });
      });
    });
  }

  // Commits the pending rows in one transaction; the view then reads the database.
  Future<void> flush() {
    std::vector<WriteOp> ops;
    std::set<std::size_t> owners;
    {
      std::lock_guard lock(m_);
      ops.swap(pending_);
      owners.swap(pending_owners_);
      forget_rows();
    }
    return commit(std::move(ops), std::move(owners));
  }

  std::optional<uint64_t> changes() const override { return real_->changes(); }
  void note_change() override { real_->note_change(); }

  Future<void> write(std::vector<WriteOp> ops) override {
    {
      std::lock_guard lock(m_);
      for (const WriteOp& op : ops) forget_known(op);
    }
    if (std::all_of(ops.begin(), ops.end(), plain_row_write)) {
      std::lock_guard lock(m_);
      for (WriteOp& op : ops) {
        keep_row(op, pending_.size());
        pending_.push_back(std::move(op));
      }
      if (!ops.empty()) pending_owners_.insert(owner_);
      return Future<void>::ready({});
    }
    // Anything else is written with what is pending, in the same transaction.
    std::vector<WriteOp> all;
    std::set<std::size_t> owners;
    {
      std::lock_guard lock(m_);
      all.swap(pending_);
      owners.swap(pending_owners_);
      forget_rows();
      owners.insert(owner_);
    }
    for (WriteOp& op : ops) all.push_back(std::move(op));
    return commit(std::move(all), std::move(owners));
  }

  Future<std::optional<StoredDocument>> get_document(const Hash& hash) override {
    {
      std::lock_guard lock(m_);
      if (auto it = docs_.find(hash); it != docs_.end()) {
        if (!it->second) return Future<std::optional<StoredDocument>>::ready(std::nullopt);
        return Future<std::optional<StoredDocument>>::ready(row<WriteOp::PutDocument>(*it->second).stored);
      }
    }
    return real_->get_document(hash);
  }
  Future<std::optional<LogEntry>> get_log_entry(const Hash& hash) override {
    {
      std::lock_guard lock(m_);
      if (auto it = logs_.find(hash); it != logs_.end())
        return Future<std::optional<LogEntry>>::ready(std::optional<LogEntry>(row<WriteOp::AppendLog>(it->second).entry));
      if (auto it = known_logs_.find(hash); it != known_logs_.end())
        return Future<std::optional<LogEntry>>::ready(it->second);
    }
    return real_->get_log_entry(hash);
  }
  Future<std::optional<TrashEntry>> get_trash(const Hash& root) override {
    {
      std::lock_guard lock(m_);
      if (auto it = trash_.find(root); it != trash_.end()) {
        if (!it->second) return Future<std::optional<TrashEntry>>::ready(std::nullopt);
        return Future<std::optional<TrashEntry>>::ready(row<WriteOp::PutTrash>(*it->second).entry);
      }
    }
    return real_->get_trash(root);
  }
  Future<std::vector<LogEntry>> log_of_root(const Hash& root) override {
    std::vector<LogEntry> mine;
    {
      std::lock_guard lock(m_);
      for (const auto& [hash, at] : logs_)
        if (const LogEntry& entry = row<WriteOp::AppendLog>(at).entry; entry.root == root) mine.push_back(entry);
    }
    if (mine.empty()) return real_->log_of_root(root);
    using R = Future<std::vector<LogEntry>>::Result;
    return real_->log_of_root(root).then<std::vector<LogEntry>>([mine](R r) -> R {
      if (!r) return r;
      for (const LogEntry& e : mine) r->push_back(e);
      return r;
    });
  }
  // Bans are never pending (a ban commits at once).
  Future<bool> is_banned(const Hash& root) override {
    {
      std::lock_guard lock(m_);
      // Built from a constant: built from the map's value, GCC in the sanitizer build loses
      // track of which side of the result is set and warns that the error's hash is unset.
      if (auto it = known_bans_.find(root); it != known_bans_.end())
        return it->second ? Future<bool>::ready(true) : Future<bool>::ready(false);
    }
    return real_->is_banned(root);
  }

  // Row writes go through write(), the rest after a commit.
  Future<void> put_document(Hash hash, StoredDocument stored) override {
    return write({{WriteOp::PutDocument{hash, std::move(stored)}}});
  }
  Future<void> append_log(LogEntry entry) override { return write({{WriteOp::AppendLog{std::move(entry)}}}); }
  Future<void> delete_document(const Hash& hash) override { return write({{WriteOp::DeleteDocument{hash}}}); }
  Future<void> put_trash(TrashEntry entry) override { return write({{WriteOp::PutTrash{std::move(entry)}}}); }
  Future<void> delete_trash(const Hash& root) override { return write({{WriteOp::DeleteTrash{root}}}); }
  Future<void> delete_log_of_root(const Hash& root) override { return write({{WriteOp::DeleteLogOfRoot{root}}}); }
  Future<void> ban_root(const Hash& root) override { return write({{WriteOp::BanRoot{root}}}); }
  Future<void> unban_root(const Hash& root) override {
    {
      std::lock_guard lock(m_);
      known_bans_.erase(root);
    }
    return after_flush<void>([real = real_, root] { return real->unban_root(root); });
  }
  Future<std::vector<LogEntry>> log_of_root_since(const Hash& root, int64_t since) override {
    return after_flush<std::vector<LogEntry>>([real = real_, root, since] { return real->log_of_root_since(root, since); });
  }
  Future<std::vector<TrashEntry>> trash_by_group(const Hash& grp) override {
    return after_flush<std::vector<TrashEntry>>([real = real_, grp] { return real->trash_by_group(grp); });
  }
  Future<std::vector<TrashEntry>> list_trash() override {
    return after_flush<std::vector<TrashEntry>>([real = real_] { return real->list_trash(); });
  }
  Future<std::vector<Hash>> list_bans() override { return real_->list_bans(); }
  Future<std::vector<DocumentRow>> query(const Filter& filter) override {
    return after_flush<std::vector<DocumentRow>>([real = real_, filter] { return real->query(filter); });
  }
  Future<std::vector<DocumentRow>> query_page(const Filter& filter, uint64_t limit, uint64_t offset) override {
    return after_flush<std::vector<DocumentRow>>(
        [real = real_, filter, limit, offset] { return real->query_page(filter, limit, offset); });
  }
  Future<std::vector<TypeCount>> count_by_type(const Hash& parent) override {
    return after_flush<std::vector<TypeCount>>([real = real_, parent] { return real->count_by_type(parent); });
  }

 private:
  // What the pending rows say, for the reads above: where each key's row is among them,
  // `at` being the place of op.
  void keep_row(const WriteOp& op, std::size_t at) {
    if (const auto* put = std::get_if<WriteOp::PutDocument>(&op.v)) docs_[put->hash] = at;
    else if (const auto* del = std::get_if<WriteOp::DeleteDocument>(&op.v)) docs_[del->hash] = std::nullopt;
    else if (const auto* log = std::get_if<WriteOp::AppendLog>(&op.v)) logs_[log->entry.hash] = at;
    else if (const auto* trash = std::get_if<WriteOp::PutTrash>(&op.v)) trash_[trash->entry.root] = at;
    else if (const auto* untrash = std::get_if<WriteOp::DeleteTrash>(&op.v)) trash_[untrash->root] = std::nullopt;
  }
  template <class Op>
  const Op& row(std::size_t at) const {
    return std::get<Op>(pending_[at].v);
  }
  // A write that may change a read-ahead answer: that key is read from the database
  // (or the pending rows) from now on.
  void forget_known(const WriteOp& op) {
    if (const auto* log = std::get_if<WriteOp::AppendLog>(&op.v)) {
      known_logs_.erase(log->entry.hash);
    } else if (const auto* purge = std::get_if<WriteOp::DeleteLogOfRoot>(&op.v)) {
      std::erase_if(known_logs_, [&](const auto& kv) { return kv.second && kv.second->root == purge->root; });
    } else if (const auto* ban = std::get_if<WriteOp::BanRoot>(&op.v)) {
      known_bans_.erase(ban->root);
    }
  }
  void forget_rows() {
    docs_.clear();
    logs_.clear();
    trash_.clear();
  }

  Future<void> commit(std::vector<WriteOp> ops, std::set<std::size_t> owners) {
    if (ops.empty()) return Future<void>::ready({});
    auto self = shared_from_this();
    using R = Future<void>::Result;
    return real_->write(std::move(ops)).then<void>([self, owners = std::move(owners)](R r) -> R {
      if (!r) {
        std::lock_guard lock(self->m_);
        for (std::size_t i : owners) self->failed_.emplace(i, r.error());
      }
      return r;
    });
  }

  template <class T>
  Future<T> after_flush(std::function<Future<T>()> read) {
    Future<void> flushed = flush();
    return Future<T>([flushed, read](typename Future<T>::Done done) mutable {
      flushed.on_complete([done, read](Future<void>::Finisher finished) {
        auto r = finished();
        if (!r) {
          done([e = r.error()]() -> typename Future<T>::Result { return std::unexpected(e); });
          return;
        }
        read().on_complete([done](typename Future<T>::Finisher f) { done(std::move(f)); });
      });
    });
  }

  std::shared_ptr<Persistence> real_;
  mutable std::mutex m_;
  std::size_t owner_ = 0;
  std::vector<WriteOp> pending_;
  std::set<std::size_t> pending_owners_;
  // Where among pending_ each key's row is; none: the row is deleted.
  std::map<Hash, std::optional<std::size_t>> docs_;
  std::map<Hash, std::size_t> logs_;
  std::map<Hash, std::optional<std::size_t>> trash_;
  // The answers read ahead: a log entry or its absence, a root banned or not.
  std::map<Hash, std::optional<LogEntry>> known_logs_;
  std::map<Hash, bool> known_bans_;
  std::map<std::size_t, PersistenceError> failed_;
};

// Keeps each envelope's render operations until the batch's rows are committed.
class HeldRender final : public RenderHandler {
 public:
  explicit HeldRender(std::shared_ptr<BatchPersistence> rows) : rows_(std::move(rows)) {}
  Future<void, std::string> apply_batch(const RenderBatch& batch) override {
    std::lock_guard lock(m_);
    held_.emplace_back(rows_->owner(), batch);
    return Future<void, std::string>::ready({});
  }
  std::vector<std::pair<std::size_t, RenderBatch>> take() {
    std::lock_guard lock(m_);
    return std::move(held_);
  }

 private:
  std::shared_ptr<BatchPersistence> rows_;
  std::mutex m_;
  std::vector<std::pair<std::size_t, RenderBatch>> held_;
};

// What ds.db holds of the batch ahead of the checks: the envelopes logged, the roots
// banned. Nothing when the read failed.
struct HeldAhead {
  std::set<Hash> logged;
  std::set<Hash> banned;
};

boost::asio::awaitable<std::optional<HeldAhead>> read_ahead(std::shared_ptr<Persistence> persistence,
                                                            std::vector<Hash> hashes, std::vector<Hash> ban_roots) {
  auto logs = co_await persistence->log_entries_among(std::move(hashes)).async_wait(use_awaitable);
  if (!logs) co_return std::nullopt;
  auto bans = co_await persistence->banned_among(std::move(ban_roots)).async_wait(use_awaitable);
  if (!bans) co_return std::nullopt;
  HeldAhead held;
  for (const LogEntry& e : *logs) held.logged.insert(e.hash);
  held.banned.insert(bans->begin(), bans->end());
  co_return held;
}

// The envelopes judged in order (their signatures verified) while no write lock is held,
// so that a local change of their roots never waits on the verifier. Not judged here,
// each to be judged under the locks should it come to that: an envelope ds.db holds or
// whose root it bans (answered from the database there), one whose data an earlier
// envelope of the batch carried with signatures that held (then present), and, with
// stop_at_unknown_signer, those after the first unknown signer. ds.db is asked only
// about envelopes with a signature nobody verified ahead: judging the others verifies
// nothing, and the read would wait on the writes before it.
boost::asio::awaitable<std::vector<std::optional<EnvelopeVerdict>>> judge_ahead(
    Store store, const std::vector<SignedEnvelope>& envelopes, const std::vector<Hash>& hashes,
    bool stop_at_unknown_signer) {
  std::vector<std::optional<EnvelopeVerdict>> verdicts(envelopes.size());
  std::vector<std::optional<Document>> docs;
  std::vector<Hash> asked, ban_roots;
  const std::vector<Signature> no_signatures;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const SignedEnvelope& e = envelopes[i];
    auto doc = Document::from_cbor(e.data);
    docs.push_back(doc ? std::optional<Document>(std::move(*doc)) : std::nullopt);
    if (!docs.back() || store.verified_ahead()->noted(hashes[i], e.signed_ ? *e.signed_ : no_signatures)) continue;
    asked.push_back(hashes[i]);
    ban_roots.push_back(docs.back()->root().value_or(hashes[i]));
  }
  std::optional<HeldAhead> held = HeldAhead{};
  if (!asked.empty()) held = co_await read_ahead(store.persistence(), std::move(asked), std::move(ban_roots));
  std::set<Hash> passed;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    if (!docs[i] || passed.contains(hashes[i])) continue;
    if (held && (held->logged.contains(hashes[i]) || held->banned.contains(docs[i]->root().value_or(hashes[i]))))
      continue;
    auto verdict = co_await judge_envelope(store.verifier(), store.verified_ahead(), hashes[i], *docs[i], envelopes[i]);
    if (!verdict) continue;  // the same error comes again under the locks, where it is answered
    if (!verdict->refusal) passed.insert(hashes[i]);
    const bool unknown = verdict->refusal && verdict->refusal->kind == InjectOutcome::Kind::UnknownSigner;
    verdicts[i] = std::move(*verdict);
    if (unknown && stop_at_unknown_signer) break;
  }
  co_return verdicts;
}

StoreTask<std::vector<StoreResult<InjectOutcome>>> batch_impl(Store store, std::shared_ptr<RootLocks> queues,
                                                             Store view, std::shared_ptr<BatchPersistence> rows,
                                                             std::shared_ptr<HeldRender> render,
                                                             std::vector<SignedEnvelope> envelopes, Bytes luid,
                                                             bool stop_at_unknown_signer) {
  using Outcomes = std::vector<StoreResult<InjectOutcome>>;
  // The roots in one order for every batch, so that two batches never wait on each other.
  std::vector<Hash> roots;
  std::vector<Hash> hashes;
  hashes.reserve(envelopes.size());
  for (const SignedEnvelope& e : envelopes) {
    if (auto root = envelope_root(e.data)) roots.push_back(*root);
    hashes.push_back(sha256(e.data));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<RootGuard> held;
  held.reserve(roots.size() * 2);
  for (const Hash& root : roots) held.push_back(co_await inject_queue_turn(queues, root));
  auto verdicts = co_await judge_ahead(store, envelopes, hashes, stop_at_unknown_signer);
  for (const Hash& root : roots) held.push_back(co_await store.lock_root(root));
  // Read once the roots are held, so that no other injection or local change of them
  // comes between this read and the checks it answers.
  co_await rows->prefetch(hashes, roots).async_wait(use_awaitable);

  Outcomes out;
  out.reserve(envelopes.size());
  auto view_queues = std::make_shared<RootLocks>();
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    rows->set_owner(i);
    auto outcome = co_await inject_one(view, view_queues, std::move(envelopes[i]), luid, std::move(verdicts[i]));
    const bool unknown = outcome && outcome->kind == InjectOutcome::Kind::UnknownSigner;
    out.push_back(std::move(outcome));
    if (unknown && stop_at_unknown_signer) break;
  }
  co_await rows->flush().async_wait(use_awaitable);
  for (auto& [i, error] : rows->failed())
    if (i < out.size() && out[i]) out[i] = std::unexpected(StoreError(error));
  std::vector<Hash> logged;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] && (out[i]->kind == InjectOutcome::Kind::Applied || out[i]->kind == InjectOutcome::Kind::AlreadyPresent))
      logged.push_back(hashes[i]);
  store.verified_ahead()->note_logged(logged);

  // The render operations of the envelopes whose rows are in, in one batch.
  std::vector<std::size_t> rendered;
  RenderBatch batch;
  for (auto& [i, ops] : render->take()) {
    if (i >= out.size() || !out[i]) continue;
    rendered.push_back(i);
    for (auto& op : ops) batch.push_back(std::move(op));
  }
  if (auto applied = co_await store.apply_render_ops(std::move(batch)); !applied)
    for (std::size_t i : rendered) out[i] = std::unexpected(applied.error());
  co_return out;
}

}  // namespace

Store Store::batch_view(std::shared_ptr<Persistence> persistence, std::shared_ptr<RenderHandler> render) const {
  Store view = *this;
  view.persistence_ = persistence;
  view.fetch_parent_ = std::make_shared<const DocumentFetcher>(std::move(persistence));
  view.render_handler_ = std::move(render);
  view.root_locks_ = std::make_shared<RootLocks>();
  view.inject_queues_ = std::make_shared<RootLocks>();
  return view;
}

StoreTask<std::vector<StoreResult<InjectOutcome>>> Store::inject_batch(std::vector<SignedEnvelope> envelopes,
                                                                        Bytes luid, bool stop_at_unknown_signer) const {
  auto rows = std::make_shared<BatchPersistence>(persistence_);
  auto render = std::make_shared<HeldRender>(rows);
  Store view = batch_view(rows, render);
  return batch_impl(*this, inject_queues_, std::move(view), std::move(rows), std::move(render), std::move(envelopes),
                    std::move(luid), stop_at_unknown_signer);
}

}  // namespace vesk
