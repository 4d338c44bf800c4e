// Envelopes from a peer injected into ds.db per second: new documents (each its own
// root) and edits of one document, checked by an in-process Ed25519 verifier and by a
// real vesk-core's verifier, against the same rows written straight into a ds.db of the
// same kind with SQLCipher statements, one transaction per envelope as injection writes
// them. Prints the rates and the ratio of injection to the raw rows last.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "document-store/sqlite/persistence.h"
#include "document-store/sqlite/statement.h"
#include "bench/local_signing.h"
#include "sdk/sync/sync.h"
#ifdef VESK_BENCH_WITH_CORE
#include "sdk/tests/core_runner.h"
#endif

namespace vesk {
namespace {

// These counts also fix the layout of the list: indexes 0 to 199 are new documents, 200 to 399
// edits. The timing loops tell the kinds apart by position alone, and kGenesis must stay at least
// 1, as the edits need a first document.
constexpr int kGenesis = 200, kEdits = 200;

CborValue t(const char* s) { return CborValue::text(s); }

using bench::key_of;
using bench::LocalKeys;
using bench::LocalSigner;
using bench::LocalVerifier;
using bench::signed_message;
std::string scratch() { return bench::scratch("vesk-inject-bench"); }

// The intent a signature covers, as injection computes it.
Bytes intent_for(const CborValue& value) {
  // The result is dereferenced unchecked, so value must already form a document.
  auto doc = *Document::from_value(value);
  const int64_t time = static_cast<int64_t>(doc.time().value_or(0));
  // A prev makes it an edit, whose intent names the root, or prev itself if no root is given.
  // Without prev the intent names the document type, which must then be present.
  if (auto prev = doc.prev()) return *signing_intent(SigningIntent::edit(doc.root().value_or(*prev), time));
  return *signing_intent(SigningIntent::create(std::string(*doc.doc_type()), time));
}

// kGenesis new documents, then kEdits edits of the first one, signed by signer as uid.
std::vector<SignedEnvelope> envelopes(Signer& signer, const Bytes& uid) {
  std::vector<SignedEnvelope> out;
  auto make = [&](CborValue value) {
    SignedEnvelope e;
    e.data = *to_canonical_cbor(value);
    // The hash covers the canonical bytes, so encoding has to come first; the signature then
    // covers this hash together with the intent drawn from the same value.
    e.hash = sha256(e.data);
    auto s = signer.sign(uid, e.hash, intent_for(value)).get();
    if (!s) {
      std::fprintf(stderr, "sign: %s\n", s.error().c_str());
      std::exit(1);
    }
    e.signed_ = std::vector<Signature>{*s};
    out.push_back(std::move(e));
  };
  // The time and title change with n, so each document encodes to different bytes and gets its own
  // hash.
  for (int n = 0; n < kGenesis; ++n)
    make(CborValue::map({{t("_type"), t("note")}, {t("uid"), CborValue::bytes(uid)},
                         {t("time"), CborValue::integer(1000 + n)}, {t("title"), t(("note " + std::to_string(n)).c_str())},
                         {t("write"), CborValue::map({{t("*"), t("any")}})}}));
  // A copy, not a reference: the edits pushed below can reallocate out.
  const Hash root = out.front().hash;
  // Each edit names the first document as both root and prev, so the edits are siblings and not a
  // chain. Their times, 5000 to 5199, lie after the documents' 1000 to 1199.
  for (int n = 0; n < kEdits; ++n)
    make(CborValue::map({{t("root"), CborValue::bytes(root.span())}, {t("prev"), CborValue::bytes(root.span())},
                         {t("uid"), CborValue::bytes(uid)}, {t("time"), CborValue::integer(5000 + n)},
                         {t("update"), CborValue::map({{t("$set"), CborValue::map({{t("n"), CborValue::integer(n)}})}})}}));
  return out;
}

// Envelopes per second for each phase; a rate stays 0 until its phase has ended.
struct Rates {
  double genesis = 0, edits = 0;
};

// Injects every envelope in order into a fresh store; envelopes per second of each kind.
Rates inject_all(const std::vector<SignedEnvelope>& list, std::shared_ptr<Verifier> verifier, const Bytes& luid) {
  const std::string dir = scratch();
  auto key = key_of(1);
  auto opened = SqlitePersistence::open_encrypted(dir + "/ds.db", key).get();
  if (!opened) std::abort();
  Store store(std::make_shared<SqlitePersistence>(*opened));
  store.set_verifier(std::move(verifier));
  Rates rates;
  // The coroutine runs on this thread inside io.run(), so the locals it captures by reference
  // outlive it.
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        using clock = std::chrono::steady_clock;
        // Started inside the coroutine, so opening the database and setting up the store are not
        // timed.
        auto start = clock::now();
        for (size_t n = 0; n < list.size(); ++n) {
          auto outcome = co_await sync::inject_envelope(store, list[n], luid);
          // Any outcome but Applied ends the run, since an envelope that wrote nothing would still
          // be counted in the rate.
          if (outcome.kind != sync::EnvelopeOutcome::Kind::Applied) {
            std::fprintf(stderr, "envelope %zu not applied\n", n);
            std::exit(1);
          }
          // At n = 199 the 200th document is in: its phase is closed and the clock restarted, so
          // the edits are timed on their own.
          if (n + 1 == static_cast<size_t>(kGenesis)) {
            rates.genesis = kGenesis / std::chrono::duration<double>(clock::now() - start).count();
            start = clock::now();
          }
        }
        rates.edits = kEdits / std::chrono::duration<double>(clock::now() - start).count();
      },
      boost::asio::detached);
  io.run();
  std::filesystem::remove_all(dir);
  return rates;
}

// The same rows straight into ds.db: per genesis its row and log entry, per edit its log
// entry and the row's new version, each envelope one transaction.
Rates raw_rows(const std::vector<SignedEnvelope>& list, const Bytes& luid) {
  const std::string dir = scratch();
  auto key = key_of(1);
  // Opened the same way and with the same key as in inject_all, so both sides pay for the same
  // kind of database.
  auto opened = SqlitePersistence::open_encrypted(dir + "/ds.db", key).get();
  if (!opened) std::abort();
  // Borrowed from opened, which has to stay alive while db is used.
  sqlite3* db = opened->connection()->db();
  Rates rates;
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  const Hash root = list.front().hash;
  for (size_t n = 0; n < list.size(); ++n) {
    const SignedEnvelope& e = list[n];
    // Decoding, the JSON text and the encoding of signatures fall within the timed loop and so
    // count towards the raw rate. No signature is checked and no edit is merged here.
    auto doc = *Document::from_cbor(e.data);
    auto json = *document_json_text(doc);
    auto sig = *encode_signed(*e.signed_);
    // A counter from 1 to 400 stands in for the time of receipt.
    const int64_t now = static_cast<int64_t>(n + 1);
    const bool genesis = static_cast<int>(n) < kGenesis;
    // The order must match ?1 to ?8 below. A new document has a null prev and its own hash as
    // root; envelope 200, the first edit, has the first document's hash in both.
    std::vector<SqlValue> log{Blob(e.hash.bytes.begin(), e.hash.bytes.end()),
                              genesis ? SqlValue() : SqlValue(Blob(root.bytes.begin(), root.bytes.end())),
                              Blob(genesis ? e.hash.bytes.begin() : root.bytes.begin(),
                                   genesis ? e.hash.bytes.end() : root.bytes.end()),
                              std::string("note"), static_cast<int64_t>(e.time), now, Blob(e.data), Blob(sig)};
    // Keyed by the root, with the envelope's own hash last as prev_edit. All 200 edits therefore
    // write to the first document's row, while the log gains an entry for each.
    std::vector<SqlValue> row{Blob(genesis ? e.hash.bytes.begin() : root.bytes.begin(),
                                   genesis ? e.hash.bytes.end() : root.bytes.end()),
                              json, Blob(luid), Blob(e.hash.bytes.begin(), e.hash.bytes.end())};
    // The && chain stops at the first statement that fails, so COMMIT is reached only when both
    // inserts succeeded.
    bool ok = execute(db, "BEGIN IMMEDIATE", {}).has_value() &&
              execute(db,
                      "INSERT INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      log)
                  .has_value() &&
              execute(db,
                      "INSERT OR REPLACE INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4)",
                      row)
                  .has_value() &&
              execute(db, "COMMIT", {}).has_value();
    if (!ok) std::abort();
    if (n + 1 == static_cast<size_t>(kGenesis)) {
      rates.genesis = kGenesis / std::chrono::duration<double>(clock::now() - start).count();
      start = clock::now();
    }
  }
  rates.edits = kEdits / std::chrono::duration<double>(clock::now() - start).count();
  std::filesystem::remove_all(dir);
  return rates;
}

}  // namespace
}  // namespace vesk

int main() {
  using namespace vesk;
  // Must precede the key generation; libsodium returns a negative value only on failure, and 1 if
  // it was already initialised.
  if (sodium_init() < 0) return 1;
  LocalKeys keys;
  crypto_sign_keypair(keys.pk, keys.sk);
  const Bytes uid(32, 0xa1), luid(32, 0x10);
  LocalSigner local_signer(keys);
  // Signed once, before either measurement, so both take the same envelopes and neither includes
  // the cost of signing.
  auto local = envelopes(local_signer, uid);
  const Rates raw = raw_rows(local, luid);
  const Rates in_process = inject_all(local, std::make_shared<LocalVerifier>(keys), luid);
  std::printf("raw SQLCipher rows:        genesis %8.1f/s  edits %8.1f/s\n", raw.genesis, raw.edits);
  std::printf("inject, in-process verify: genesis %8.1f/s  edits %8.1f/s\n", in_process.genesis, in_process.edits);
  // Stays empty when the core part is not built or one of its steps fails; the lines about the
  // core are then left out of the results.
  std::optional<Rates> through_core;
#ifdef VESK_BENCH_WITH_CORE
  {
    // Declared before core, so the directories are destroyed after it.
    sdk::testing::TempDir apps, state;
    ::setenv("VESK_APPS_DIR", apps.path.c_str(), 1);
    ::setenv("VESK_KEYSTORE", "off", 1);
    sdk::testing::CoreRunner core(state.path, state.path + "/core.sock");
    auto shared = std::make_shared<sync::SharedApp>();
    if (core.start()) {
      auto fd = sdk::connect_core_socket(core.socket_path());
      sdk::ConnectOptions o;
      o.credential = sdk::AutomaticCredential{};
      o.protocols = {"dashboard"};
      o.admin = true;
      // A failed socket connection passes its error on, so the one check below covers both steps.
      auto connected = fd ? sdk::app_connect(*fd, "Vesk", std::move(o)) : std::unexpected(fd.error());
      if (connected) {
        shared->app = std::move(*connected);
        auto created = sdk::rpc_one_shot(*shared->app->client, "identity.create", CborValue::array({t("Ada")}));
        if (created) {
          const Bytes core_uid = *created->map_get("uid")->as_bytes();
          sync::CoreSigner signer(shared);
          // Signed afresh through the core under the identity just created, because the local list
          // belongs to another uid and key pair.
          auto signed_by_core = envelopes(signer, core_uid);
          through_core = inject_all(signed_by_core, std::make_shared<sync::CoreVerifier>(shared), luid);
        }
      }
    }
    if (!through_core) std::fprintf(stderr, "no vesk-core to verify with:\n%s\n", core.output().c_str());
  }
#endif
  if (through_core)
    std::printf("inject, core's verify:     genesis %8.1f/s  edits %8.1f/s\n", through_core->genesis, through_core->edits);
  // Below 1 means injection is slower than the raw rows: 100/s against 400/s prints 0.25x.
  std::printf("injection / raw rows: genesis %.2fx, edits %.2fx (in-process verify)", in_process.genesis / raw.genesis,
              in_process.edits / raw.edits);
  // Divided by the same raw rates, which were measured with the locally signed list.
  if (through_core)
    std::printf("; genesis %.2fx, edits %.2fx (core's verify)", through_core->genesis / raw.genesis,
                through_core->edits / raw.edits);
  std::printf("\n");
  // The ratios do not affect the exit status, nor does a core that could not be used.
  return 0;
}
