// Render batches per second: one flat upsert plus 50 temporal operations (25 archives,
// 25 inserts) applied by SqliteRenderer, each batch one transaction, against the same 51
// statements in one transaction on the same rendered.db connection in the same run. The
// ratio is what the renderer costs beyond the statements themselves (table claims, row
// conversion, its place in the connection's line), as the median of rounds run back to
// back, with the quartiles of the rounds' ratios to show how far they spread. The same
// transaction run as one blocking-pool task is measured too: the cost of a trip to the
// pool and back, which a batch this short, started while the connection is free, saves.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/sqlite/statement.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr int kTemporalPairs = 25;
constexpr int kBatches = 25;
constexpr int kRounds = 24;

Hash hash_of(int n) {
  Hash h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(n * 7 + i);
  h.bytes[0] = static_cast<uint8_t>(n);
  h.bytes[1] = static_cast<uint8_t>(n >> 8);
  return h;
}

RenderBatch batch_of(int n) {
  RenderBatch batch;
  CborValue::Map flat;
  flat.emplace_back(CborValue::text("name"), CborValue::text("document " + std::to_string(n)));
  flat.emplace_back(CborValue::text("createdAt"), CborValue::integer(n));
  batch.push_back({RenderOp::Upsert{CborValue::map(std::move(flat)), hash_of(n), "identity"}});
  Hash doc = hash_of(n);
  for (int i = 0; i < kTemporalPairs; ++i) {
    batch.push_back({RenderOp::TemporalArchive{doc, CborValue::text("s" + std::to_string(i)), n, Bytes{1},
                                               "identity-signers", "signerId"}});
    CborValue::Map row;
    row.emplace_back(CborValue::text("signerId"), CborValue::text("s" + std::to_string(i)));
    row.emplace_back(CborValue::text("docHash"), CborValue::bytes(Bytes(doc.bytes.begin(), doc.bytes.end())));
    row.emplace_back(CborValue::text("addedAt"), CborValue::integer(n));
    batch.push_back({RenderOp::TemporalInsert{CborValue::map(std::move(row)), "identity-signers"}});
  }
  return batch;
}

// The same statements as the renderer runs, all inside one transaction.
void apply_in_transaction(sqlite3* db, const RenderBatch& batch) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const RenderOp& op : batch) {
    std::string sql;
    std::vector<SqlValue> values;
    if (const auto* u = std::get_if<RenderOp::Upsert>(&op.v)) {
      sql = "INSERT OR REPLACE INTO \"identity\" (\"hash\", \"uid\", \"luid\", \"parent\", \"createdAt\", "
            "\"updatedAt\", \"content\") VALUES (?, ?, ?, ?, ?, ?, ?)";
      values = {Blob(u->hash.bytes.begin(), u->hash.bytes.end()), std::monostate{}, std::monostate{},
                std::monostate{}, *u->row.map_get("createdAt")->as_i64(), std::monostate{}, *to_json_text(u->row)};
    } else if (const auto* a = std::get_if<RenderOp::TemporalArchive>(&op.v)) {
      sql = "UPDATE \"identity_signers\" SET \"removed_at\" = ?1, \"removed_by\" = ?2 WHERE \"doc_hash\" = ?3 AND "
            "\"removed_at\" IS NULL AND json_extract(\"row\", ?4) = ?5";
      values = {a->removed_at, Blob(*a->removed_by), Blob(a->doc_hash.bytes.begin(), a->doc_hash.bytes.end()),
                "$." + a->key_field, *a->key.as_text()};
    } else {
      const auto& t = std::get<RenderOp::TemporalInsert>(op.v);
      sql = "INSERT INTO \"identity_signers\" (\"doc_hash\", \"key\", \"added_at\", \"added_by\", \"row\") VALUES "
            "(?, ?, ?, ?, ?)";
      values = {Blob(*t.row.map_get("docHash")->as_bytes()), std::string("null"), *t.row.map_get("addedAt")->as_i64(),
                std::monostate{}, *to_json_text(t.row)};
    }
    if (auto r = execute(db, sql, values); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      std::exit(1);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-render-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::array<uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 5);
  auto db = open_rendered_db((dir / "rendered.db").string(), key).get();
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 1;
  }
  // Create the tables through the renderer first.
  if (auto r = db->renderer->apply_batch(batch_of(0)).get(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }

  // Rounds of each side back to back, taking turns at going first, so that all meet the
  // same load on a busy machine; the figures are the medians of the rounds' ratios.
  int n = 1;
  // Each round starts from an empty WAL, so that no side pays for a checkpoint of
  // another's pages.
  auto checkpoint = [&] {
    auto& conn = *db->connection;
    auto ticket = conn.mutex.request();
    conn.mutex.wait(ticket);
    sqlite3_exec(conn.db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    conn.mutex.release(ticket);
  };
  auto rate_of = [](Clock::time_point start) {
    return kBatches / std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto renderer_round = [&]() -> double {
    checkpoint();
    auto start = Clock::now();
    for (int i = 0; i < kBatches; ++i)
      if (auto r = db->renderer->apply_batch(batch_of(n++)).get(); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::exit(1);
      }
    return rate_of(start);
  };
  auto transaction_round = [&]() -> double {
    checkpoint();
    auto& conn = *db->connection;
    auto ticket = conn.mutex.request();
    conn.mutex.wait(ticket);
    auto start = Clock::now();
    for (int i = 0; i < kBatches; ++i) apply_in_transaction(conn.db(), batch_of(n++));
    const double rate = rate_of(start);
    conn.mutex.release(ticket);
    return rate;
  };
  // The same transaction as one task of the blocking pool, as the renderer runs it: the
  // difference to the line above is the trip to the pool and back.
  auto pool_round = [&]() -> double {
    checkpoint();
    auto start = Clock::now();
    for (int i = 0; i < kBatches; ++i) {
      auto batch = std::make_shared<RenderBatch>(batch_of(n++));
      Future<void, std::string> done([&db, batch](Future<void, std::string>::Done finish) {
        submit_locked(
            db->connection, [batch](GuardedConnection& c) { apply_in_transaction(c.db(), *batch); },
            [finish](std::optional<std::string>) { finish([] { return Future<void, std::string>::Result{}; }); });
      });
      done.get();
    }
    return rate_of(start);
  };
  double best[3] = {0, 0, 0};
  std::vector<double> against_tx, against_pool, pool_against_tx;
  for (int round = 0; round < kRounds; ++round) {
    double rates[3];
    for (int k = 0; k < 3; ++k) {
      const int side = (round + k) % 3;
      rates[side] = side == 0 ? renderer_round() : side == 1 ? transaction_round() : pool_round();
      best[side] = std::max(best[side], rates[side]);
    }
    against_tx.push_back(rates[0] / rates[1]);
    against_pool.push_back(rates[0] / rates[2]);
    pool_against_tx.push_back(rates[2] / rates[1]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  };
  auto quartile = [](std::vector<double> v, int which) {
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) * which / 4];
  };
  std::filesystem::remove_all(dir);

  std::printf("batch of 1 upsert + %d temporal operations, rendered.db encrypted, WAL, synchronous NORMAL\n",
              2 * kTemporalPairs);
  std::printf("renderer, one transaction per batch:        %8.1f batches/s (best round)\n", best[0]);
  std::printf("same statements in one transaction:         %8.1f batches/s (best round)\n", best[1]);
  std::printf("the same as one task of the blocking pool:  %8.1f batches/s (best round)\n", best[2]);
  std::printf("ratio against the blocking-pool task: %.2fx (median of %d rounds)\n", median(against_pool), kRounds);
  std::printf("the blocking-pool task against one transaction: %.2fx (median of %d rounds)\n", median(pool_against_tx),
              kRounds);
  std::printf("ratio against one transaction: %.2fx (median of %d rounds; quartiles %.2fx to %.2fx)\n",
              median(against_tx), kRounds, quartile(against_tx, 1), quartile(against_tx, 3));
  return 0;
}
