// Envelopes from peers into the store: one injection per root at a time, in the order
// the injections asked. Under the root's queue: skip what the log already holds, refuse
// a banned root, check the envelope's own bytes (a genesis's parent shape, each signer's
// signature once through the verifier, or its answer given ahead), then store a genesis here or hand an edit or
// restore to the inbound-edit path; both take the root's write lock for their writes
// only. The caller has compared the envelope's hash with its data; this file hashes the
// data itself and trusts nothing else the envelope says about it.
#include <algorithm>

#include "document-store/store/store_internal.h"

namespace vesk {

using boost::asio::use_awaitable;

namespace {

using namespace store_detail;

// The root's turn in the injection queues: resumes on the caller's executor, never
// inside the releasing call.
boost::asio::awaitable<RootGuard> queue_turn(std::shared_ptr<RootLocks> queues, Hash root) {
  Future<bool, std::string> turn([queues, root](Future<bool, std::string>::Done done) {
    queues->acquire(root, [done] { done([] { return Future<bool, std::string>::Result(true); }); });
  });
  co_await turn.async_wait(use_awaitable);
  co_return RootGuard(queues, root);
}

InjectOutcome invalid_signature() { return InjectOutcome::rejected_for_good("invalid signature"); }
// The verifier could not decide now: the same answer, to be asked again.
InjectOutcome unverified_now() { return InjectOutcome::rejected("invalid signature"); }

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::optional<Bytes> byte_uid(const Document& doc) {
  const CborValue* uid = doc.get("uid");
  if (uid == nullptr || !uid->is_bytes()) return std::nullopt;
  return *uid->as_bytes();
}

// An identity's genesis: the document whose hash is the identity's uid, so it names no
// "uid" of its own. Only it may be signed by its own hash (its first signer's key,
// carried in the document itself).
bool is_identity_genesis(const Document& doc) {
  return !doc.prev() && doc.get("uid") == nullptr && doc.doc_type() == std::optional<std::string_view>("identity");
}

// Every signature valid, and the document's author among the signers. Nothing when the
// signatures hold; otherwise the outcome to answer. The checks made before any signature
// is verified are checks_before_verifying's; each distinct signature is then verified in
// turn (or its answer given ahead taken), the first one that does not hold ending the
// checks. Every refusal here is for good but one: a verifier that could not decide.
StoreTask<std::optional<InjectOutcome>> check_signatures(std::shared_ptr<Verifier> verifier,
                                                         std::shared_ptr<VerifiedAhead> ahead, Hash hash,
                                                         SignatureChecks checks, SignedEnvelope envelope) {
  using Result = StoreResult<std::optional<InjectOutcome>>;
  for (const Signature& s : checks.distinct) {
    auto asked = ahead ? ahead->verify(verifier, s.uid, hash, s, checks.intent, envelope.data)
                       : verifier->verify(s.uid, hash, s, checks.intent, envelope.data);
    auto verdict = co_await asked.async_wait(use_awaitable);
    if (!verdict) co_return Result(unverified_now());
    const VerifyOutcome outcome = *verdict;
    if (outcome == VerifyOutcome::Invalid) co_return Result(invalid_signature());
    if (outcome == VerifyOutcome::UnknownSigner) {
      InjectOutcome unknown;
      unknown.kind = InjectOutcome::Kind::UnknownSigner;
      unknown.uid = s.uid;
      unknown.signer_id = s.signerId;
      co_return Result(std::move(unknown));
    }
  }
  if (checks.author) {
    bool signed_by_author = false;
    for (const Signature& s : checks.distinct) signed_by_author = signed_by_author || s.uid == *checks.author;
    if (!signed_by_author) co_return Result(invalid_signature());
  }
  co_return Result(std::nullopt);
}

// What the envelope's own bytes decide, before any row is read: a genesis's "parent"
// shape, then its signatures.
StoreTask<EnvelopeVerdict> judge(std::shared_ptr<Verifier> verifier, std::shared_ptr<VerifiedAhead> ahead, Hash hash,
                                 Document doc, SignedEnvelope envelope) {
  auto checks = checks_before_verifying(verifier != nullptr, hash, doc, envelope);
  if (!checks) co_return EnvelopeVerdict{std::move(checks.error())};
  auto refused =
      co_await check_signatures(std::move(verifier), std::move(ahead), hash, std::move(*checks), std::move(envelope));
  if (!refused) co_return std::unexpected(refused.error());
  co_return EnvelopeVerdict{std::move(*refused)};
}

// A new document from a peer, stored as it came under the hash of its bytes, with the
// envelope's signatures as its "signed" field: the row its author holds, and the one a
// replay of its log gives.
StoreTask<InjectOutcome> store_genesis(Store store, Hash hash, Document doc, SignedEnvelope envelope, Bytes luid,
                                       int64_t now) {
  auto type_view = doc.doc_type();
  if (!type_view) co_return InjectOutcome::rejected_for_good("genesis missing _type");
  const std::string type(*type_view);
  if (auto schema = store.validate_schema(type, doc); !schema) {
    if (const auto* errors = schema.error().schema_errors())
      co_return InjectOutcome::rejected_for_good("inbound genesis schema validation failed: " +
                                                 std::to_string(errors->size()) + " error(s)");
  }
  const std::optional<Bytes> author = byte_uid(doc);
  // A child whose parent is in the trash here goes to the trash in the parent's group, as
  // it would have on a node that had it before the parent's delete; the parent's rules
  // are read from its trash row.
  std::optional<TrashEntry> parent_trashed;
  if (auto parent = doc.parent(); parent && *parent != hash) {
    auto row = co_await await_persistence(store.persistence()->get_trash(*parent));
    if (!row) co_return std::unexpected(row.error());
    parent_trashed = std::move(*row);
  }
  // Refused for now: the parent, or the part of its log that allows the child, may come later.
  if (store.enforce_write_rules() && doc.parent()) {
    ValidationContext context;
    context.new_doc = doc;
    context.uid = author.value_or(Bytes{});
    // The parent as its log leaves it at the genesis's place, in the trash or not.
    context.fetch_parent = parent_fetcher(store, Place{doc.time().value_or(static_cast<uint64_t>(now)), hash});
    context.resolver = store.permission_resolver();
    auto errors = validate_write(context);
    if (!errors.empty())
      co_return InjectOutcome::rejected("child-doc validation failed: " + std::to_string(errors.size()) + " error(s)");
  }
  const int64_t time = doc.time() ? static_cast<int64_t>(*doc.time()) : now;
  if (auto signed_value = genesis_signed(envelope.signed_)) doc.set("signed", std::move(*signed_value));

  // The row and its log entry in one transaction, under the root's write lock.
  auto guard = co_await store.lock_root(hash);
  StoredDocument row;
  row.doc = doc;
  row.luid = luid;
  row.prev_edit = hash;
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = type;
  entry.time = time;
  entry.received_at = now;
  entry.cbor = envelope.data;
  entry.signed_ = envelope.signed_;
  std::vector<WriteOp> ops;
  if (parent_trashed) {
    TrashEntry trashed;
    trashed.root = hash;
    trashed.doc = doc;
    trashed.luid = luid;
    trashed.prev_edit = hash;
    trashed.doc_type = type;
    trashed.deleted_by = parent_trashed->deleted_by;
    trashed.deleted_at = parent_trashed->deleted_at;
    trashed.grp = parent_trashed->grp;
    ops.push_back({WriteOp::PutTrash{std::move(trashed)}});
    ops.push_back({WriteOp::AppendLog{std::move(entry)}});
    if (auto written = co_await write_all(store, std::move(ops)); !written)
      co_return std::unexpected(written.error());
    co_return InjectOutcome::applied();
  }
  ops.push_back({WriteOp::PutDocument{hash, std::move(row)}});
  ops.push_back({WriteOp::AppendLog{std::move(entry)}});
  if (auto written = co_await write_all(store, std::move(ops)); !written) co_return std::unexpected(written.error());

  std::optional<std::span<const uint8_t>> by;
  if (author) by = std::span<const uint8_t>(*author);
  auto temporal = store.temporal_ops_for_write(type, hash, nullptr, &doc, time, by);
  if (!temporal) co_return std::unexpected(temporal.error());
  auto registered = store.type_entry(type);
  RenderBatch batch;
  batch.push_back({RenderOp::Upsert{render_flat(doc, registered ? registered->created_key : TimeKey{},
                                                registered ? registered->updated_key : TimeKey{}, time, luid),
                                    hash, type}});
  for (auto& op : *temporal) batch.push_back(std::move(op));
  if (auto rendered = co_await store.apply_render_ops(std::move(batch)); !rendered)
    co_return std::unexpected(rendered.error());
  co_return InjectOutcome::applied();
}

StoreTask<InjectOutcome> inject_impl(Store store, std::shared_ptr<RootLocks> queues, SignedEnvelope envelope,
                                     Bytes luid, std::optional<EnvelopeVerdict> judged) {
  // Data that is no document is refused for good, as its bytes stay what they are.
  auto queue_root = envelope_root(envelope.data);
  if (!queue_root) co_return InjectOutcome::rejected_for_good(queue_root.error().message());
  auto turn = co_await queue_turn(std::move(queues), *queue_root);

  const Hash hash = sha256(envelope.data);
  auto persistence = store.persistence();
  auto logged = co_await await_persistence(persistence->get_log_entry(hash));
  if (!logged) co_return std::unexpected(logged.error());
  if (*logged) {
    InjectOutcome present;
    present.kind = InjectOutcome::Kind::AlreadyPresent;
    co_return present;
  }
  auto doc = Document::from_cbor(envelope.data);
  if (!doc) co_return InjectOutcome::rejected_for_good(StoreError(doc.error()).message());

  const Hash ban_root = doc->root().value_or(hash);
  auto banned = co_await await_persistence(persistence->is_banned(ban_root));
  if (!banned) co_return std::unexpected(banned.error());
  if (*banned) co_return InjectOutcome::rejected_for_good("root " + ban_root.hex() + " is banned on this node");

  if (!judged) {
    auto verdict = co_await judge(store.verifier(), store.verified_ahead(), hash, *doc, envelope);
    if (!verdict) co_return std::unexpected(verdict.error());
    judged = std::move(*verdict);
  }
  if (judged->refusal) co_return std::move(*judged->refusal);

  const int64_t now = now_ms();
  if (doc->prev())
    co_return co_await store.apply_inbound_edit(hash, std::move(*doc), std::move(envelope), std::move(luid),
                                                static_cast<uint64_t>(now));
  co_return co_await store_genesis(store, hash, std::move(*doc), std::move(envelope), std::move(luid), now);
}

}  // namespace

namespace store_detail {

boost::asio::awaitable<RootGuard> inject_queue_turn(std::shared_ptr<RootLocks> queues, Hash root) {
  return queue_turn(std::move(queues), root);
}

StoreTask<InjectOutcome> inject_one(Store store, std::shared_ptr<RootLocks> queues, SignedEnvelope envelope,
                                    Bytes luid, std::optional<EnvelopeVerdict> judged) {
  return inject_impl(std::move(store), std::move(queues), std::move(envelope), std::move(luid), std::move(judged));
}

StoreTask<EnvelopeVerdict> judge_envelope(std::shared_ptr<Verifier> verifier, std::shared_ptr<VerifiedAhead> ahead,
                                          Hash hash, Document doc, SignedEnvelope envelope) {
  return judge(std::move(verifier), std::move(ahead), hash, std::move(doc), std::move(envelope));
}

std::expected<SignatureChecks, InjectOutcome> checks_before_verifying(bool has_verifier, const Hash& hash,
                                                                      const Document& doc,
                                                                      const SignedEnvelope& envelope) {
  if (!doc.prev()) {
    if (auto refusal = parent_shape_refusal(doc))
      return std::unexpected(InjectOutcome::rejected_for_good("inbound genesis: " + *refusal));
  }
  if (!has_verifier || !envelope.signed_ || envelope.signed_->empty()) return std::unexpected(invalid_signature());
  const std::vector<Signature>& signatures = *envelope.signed_;
  if (signatures.size() > kMaxEnvelopeSignatures)
    return std::unexpected(InjectOutcome::rejected_for_good("envelope carries " + std::to_string(signatures.size()) +
                                                            " signatures; at most " +
                                                            std::to_string(kMaxEnvelopeSignatures) + " are taken"));
  auto intent = signing_intent_of(doc);
  if (!intent) return std::unexpected(InjectOutcome::rejected_for_good(intent.error().message()));
  if (const CborValue* uid = doc.get("uid"); uid != nullptr && !uid->is_bytes())
    return std::unexpected(InjectOutcome::rejected_for_good(std::string("'uid' must be a byte string; got ") +
                                                            std::string(kind_name(*uid))));
  SignatureChecks checks;
  checks.intent = std::move(*intent);
  checks.author = byte_uid(doc);
  if (doc.prev() && !checks.author) return std::unexpected(invalid_signature());
  if (!is_identity_genesis(doc)) {
    for (const Signature& s : signatures)
      if (same_bytes(s.uid, hash.span())) return std::unexpected(invalid_signature());
  }
  for (const Signature& s : signatures) {
    auto earlier = std::find_if(checks.distinct.begin(), checks.distinct.end(), [&](const Signature& d) {
      return d.uid == s.uid && d.signerId == s.signerId;
    });
    if (earlier == checks.distinct.end()) checks.distinct.push_back(s);
    else if (!(*earlier == s))
      return std::unexpected(InjectOutcome::rejected_for_good("two different signatures by one signer"));
  }
  return checks;
}

StoreResult<Bytes> signing_intent_of(const Document& doc) {
  const int64_t time = static_cast<int64_t>(doc.time().value_or(0));
  std::optional<SigningIntent> intent;
  if (auto prev = doc.prev()) {
    intent = SigningIntent::edit(doc.root().value_or(*prev), time);
  } else {
    auto type = doc.doc_type();
    if (!type) return std::unexpected(StoreError::missing_field("_type"));
    intent = SigningIntent::create(std::string(*type), time);
  }
  auto bytes = signing_intent(*intent);
  if (!bytes) return std::unexpected(StoreError(bytes.error()));
  return std::move(*bytes);
}

}  // namespace store_detail

StoreTask<InjectOutcome> Store::inject(SignedEnvelope envelope, Bytes luid) const {
  return inject_impl(*this, inject_queues_, std::move(envelope), std::move(luid), std::nullopt);
}

}  // namespace vesk
