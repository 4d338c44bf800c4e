// The store object itself: construction, the parent fetcher over ds.db, reading a
// document and handing render batches to the render handler. The write paths, the
// registry and the trash walks have files of their own.
#include "document-store/store/store.h"
#include "document-store/store/inject_queues.h"

#include <boost/asio/use_awaitable.hpp>

namespace vesk {

using boost::asio::use_awaitable;

Store::Store(std::shared_ptr<Persistence> persistence)
    : persistence_(std::move(persistence)),
      registry_(std::make_shared<TypeMaps>()),
      validator_(std::make_shared<SchemaValidatorCache>()),
      fetch_parent_(std::make_shared<const DocumentFetcher>(persistence_)),
      inject_queues_(store_detail::new_inject_queues()) {}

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

StoreTask<void> apply_render_ops_impl(std::shared_ptr<RenderHandler> handler, RenderBatch batch) {
  if (batch.empty() || !handler) co_return StoreResult<void>{};
  auto done = co_await handler->apply_batch(batch).async_wait(use_awaitable);
  if (!done) co_return std::unexpected(StoreError::render_handler(done.error()));
  co_return StoreResult<void>{};
}

}  // namespace

StoreTask<std::optional<Document>> Store::get(Hash hash) const { return get_impl(*this, hash); }

StoreTask<void> Store::apply_render_ops(RenderBatch batch) const {
  return apply_render_ops_impl(render_handler_, std::move(batch));
}

}  // namespace vesk
