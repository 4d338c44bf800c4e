// The store object itself: construction, the parent fetcher over ds.db, reading a
// document and handing render batches to the render handler. The write paths, the
// registry and the trash walks have files of their own.
#include "document-store/store/store.h"

#include "document-store/store/store_internal.h"

#include <boost/asio/use_awaitable.hpp>

namespace vesk {

using boost::asio::use_awaitable;

Store::Store(std::shared_ptr<Persistence> persistence)
    : persistence_(std::move(persistence)),
      registry_(std::make_shared<TypeMaps>()),
      validator_(std::make_shared<SchemaValidatorCache>()),
      fetch_parent_(std::make_shared<const DocumentFetcher>(persistence_)),
      verified_ahead_(std::make_shared<VerifiedAhead>()),
      root_locks_(std::make_shared<RootLocks>()),
      inject_queues_(std::make_shared<RootLocks>()) {}

void RootLocks::acquire(const Hash& root, std::function<void()> grant) {
  {
    std::lock_guard lock(m_);
    auto [it, fresh] = held_.try_emplace(root);
    if (!fresh) {
      it->second.push_back(std::move(grant));
      return;
    }
  }
  grant();
}

void RootLocks::release(const Hash& root) {
  std::function<void()> next;
  {
    std::lock_guard lock(m_);
    auto it = held_.find(root);
    if (it == held_.end()) return;
    if (it->second.empty()) {
      held_.erase(it);
      return;
    }
    // The turn passes straight to the first waiter: the root stays held.
    next = std::move(it->second.front());
    it->second.erase(it->second.begin());
  }
  next();
}

std::size_t RootLocks::busy_roots() const {
  std::lock_guard lock(m_);
  return held_.size();
}

boost::asio::awaitable<RootGuard> Store::lock_root(Hash root) const {
  auto locks = root_locks_;
  // The turn comes as a Future: the waiter resumes on its own executor, which is kept
  // from running out of work while it waits, never inside the releasing call.
  Future<bool, std::string> turn([locks, root](Future<bool, std::string>::Done done) {
    locks->acquire(root, [done] { done([] { return Future<bool, std::string>::Result(true); }); });
  });
  co_await turn.async_wait(use_awaitable);
  co_return RootGuard(locks, root);
}

boost::asio::awaitable<std::optional<Document>> DocumentFetcher::fetch_document(Bytes bytes) const {
  auto hash = Hash::from_bytes(bytes);
  if (!hash) co_return std::nullopt;
  auto persistence = persistence_;
  auto row = co_await persistence->get_document(*hash).async_wait(use_awaitable);
  // A failed read counts as no document: the write-rule check then reports the parent
  // as not found, the same as a missing one.
  if (!row || !*row) co_return std::nullopt;
  co_return (**row).doc.with_hash(*hash);
}

std::optional<Document> DocumentFetcher::fetch_document_blocking(std::span<const uint8_t> bytes) const {
  auto hash = Hash::from_bytes(bytes);
  if (!hash) return std::nullopt;
  auto row = persistence_->get_document(*hash).get();
  if (!row || !*row) return std::nullopt;
  return (**row).doc.with_hash(*hash);
}

namespace {

StoreTask<std::optional<Document>> get_impl(Store store, Hash hash) {
  auto doc = co_await store.persistence()->get_document_only(hash).async_wait(use_awaitable);
  if (!doc) co_return std::unexpected(StoreError(doc.error()));
  co_return std::move(*doc);
}

StoreTask<void> apply_render_ops_impl(std::shared_ptr<RenderHandler> handler, std::shared_ptr<Persistence> persistence,
                                      RenderBatch batch) {
  if (batch.empty() || !handler) co_return StoreResult<void>{};
  auto done = co_await store_detail::render_and_note(*handler, persistence, batch).async_wait(use_awaitable);
  if (!done) co_return std::unexpected(StoreError::render_handler(done.error()));
  co_return StoreResult<void>{};
}

}  // namespace

Future<void, std::string> store_detail::render_and_note(RenderHandler& handler,
                                                        const std::shared_ptr<Persistence>& persistence,
                                                        const RenderBatch& batch) {
  using Rendered = Future<void, std::string>;
  Rendered render = handler.apply_batch(batch);
  return Rendered([render, persistence](Rendered::Done done) mutable {
    render.on_complete([persistence, done](Rendered::Finisher finish) {
      persistence->note_change();
      done(std::move(finish));
    });
  });
}

StoreTask<std::optional<Document>> Store::get(Hash hash) const { return get_impl(*this, hash); }

StoreTask<void> Store::apply_render_ops(RenderBatch batch) const {
  return apply_render_ops_impl(render_handler_, persistence_, std::move(batch));
}

}  // namespace vesk
