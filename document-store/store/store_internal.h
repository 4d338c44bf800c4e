// Helpers the store's write paths share and nobody else sees: the kind names of error
// texts, the signing step and the awaiting of persistence calls.
#pragma once

#include "document-store/store/store.h"

#include <boost/asio/use_awaitable.hpp>

namespace vesk::store_detail {

// "integer", "bytes", "float", "text", "bool", "null", "tag", "array", "map".
std::string_view kind_name(const CborValue& value);

// Signs a write when the store has a signer: the signature list (one signature, whose
// claim is the intent bytes when the signer gave none), or nothing without a signer.
StoreTask<std::optional<std::vector<Signature>>> sign_write(std::shared_ptr<Signer> signer, Bytes uid, Hash hash,
                                                            SigningIntent intent);

// The validator's parent fetcher over the store's fetcher.
FetchParent parent_fetcher(const Store& store);

// The write-rule findings on a change of a stored document (new_doc null: a delete), the
// rules being the old document's own, both documents carrying "hash" = root.
std::vector<ValidationError> write_rule_errors(const Store& store, const Hash& root, const Document& old_doc,
                                               const Document* new_doc, const Bytes& uid);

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
