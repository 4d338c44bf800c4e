// "identity.list": every rendered identity as the front end's summary row, newest first.
// What was built per row is kept with the state of rendered.db it was read at; after a
// write on the list's own connection only the rows that write touched are read again,
// and a change the list cannot account for (another connection's commit, a schema
// change, a rolled-back write, a write it did not see) reads every row again.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"
#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/rendered_read.h"
#include "document-store/sqlite/statement.h"

namespace vesk::dashboard {

namespace {

constexpr const char* kTable = "identity";

// ---------------------------------------------------------------------------
// One row's list entry.

struct Summary {
  int64_t created = 0;
  CborValue map;
};

// The first entry's value moved out of the map (the map is not used again).
CborValue take_or(CborValue& content, std::string_view key, CborValue fallback) {
  CborValue* v = content.map_get(key);
  return v ? std::move(*v) : std::move(fallback);
}

Summary identity_summary(const Bytes& hash, CborValue content) {
  CborValue::Array signer_ids;
  if (CborValue* signers = content.map_get("signers"); signers && signers->as_array())
    for (CborValue& signer : *signers->as_array())
      if (CborValue* id = signer.map_get("signerId")) signer_ids.push_back(std::move(*id));
  int64_t created = 0;
  if (const CborValue* c = cbor_map_get(content, "createdAt"))
    if (auto n = c->as_i64()) created = *n;
  CborValue::Map out;
  out.emplace_back(text("hash"), CborValue::text(to_hex(hash)));
  out.emplace_back(text("name"), take_or(content, "name", CborValue::text("")));
  out.emplace_back(text("signerIds"), CborValue::array(std::move(signer_ids)));
  out.emplace_back(text("hosts"), take_or(content, "hosts", CborValue::array({})));
  out.emplace_back(text("created"), CborValue::integer(created));
  return {created, CborValue::map(std::move(out))};
}

// A row of the table as read: its hash when the column holds bytes, its content when it
// holds text.
struct StoredRow {
  int64_t rowid = 0;
  std::optional<Bytes> hash;
  std::optional<std::string> content;
};

// A row as the list keeps it, with its list entry when it makes one; rows that make no
// entry are kept too, so that the kept rows can be counted against the table's.
struct ListRow {
  int64_t rowid = 0;
  std::optional<Bytes> hash;
  int64_t created = 0;
  std::optional<CborValue> entry;
};
using RowRef = std::shared_ptr<const ListRow>;

ListRow list_row(StoredRow stored) {
  ListRow row;
  row.rowid = stored.rowid;
  if (stored.hash && stored.content)
    if (auto content = rendered_content(*stored.content)) {
      Summary summary = identity_summary(*stored.hash, std::move(*content));
      row.created = summary.created;
      row.entry = std::move(summary.map);
    }
  row.hash = std::move(stored.hash);
  return row;
}

// List order: newest first, rows of the same time in the table's order.
bool listed_before(const ListRow& a, const ListRow& b) {
  if (a.created != b.created) return a.created > b.created;
  return a.rowid < b.rowid;
}
bool listed_before_ref(const RowRef& a, const RowRef& b) { return listed_before(*a, *b); }

// ---------------------------------------------------------------------------
// What the list knows of rendered.db.

// A state of rendered.db as one connection sees it. changes counts the rows the
// connection itself wrote, data_version moves with other connections' commits, and
// events counts the row changes the list's hooks saw (plus one for each write it may
// have missed).
struct Stamp {
  int64_t changes = 0;
  int64_t data_version = 0;
  int64_t schema_version = 0;
  uint64_t events = 0;
  bool operator==(const Stamp&) const = default;
};

// The list as built at one stamp: every row of the table by rowid, and the rows that make
// an entry in list order. Never changed once kept; a later state is a new one, sharing
// the rows that stayed.
struct KeptList {
  Stamp stamp;
  uint64_t read = 0;  // the read it was built from, in the connection's lock order
  std::vector<RowRef> rows;
  std::vector<RowRef> order;
};

// The list's watch over one connection, kept with the connection itself (its client
// data), so that it lives exactly as long as the connection and every handler on it
// shares it. The connection's update and rollback hooks are the watch's.
struct Watch {
  // Touched under the connection's lock only: the hooks run inside statements on it.
  uint64_t events = 0;
  // A list kept at fewer events than this cannot be brought forward.
  uint64_t horizon = 0;
  // The identity rows changed, each with the event that changed it, oldest first; only
  // those after the kept list's events are still needed.
  std::vector<std::pair<uint64_t, int64_t>> touched;
  uint64_t reads = 0;

  std::mutex mutex;
  std::shared_ptr<const KeptList> kept;

  // A write the watch may not have seen in full.
  void lose() {
    horizon = ++events;
    touched.clear();
  }
  std::shared_ptr<const KeptList> kept_now() {
    std::lock_guard lock(mutex);
    return kept;
  }
  // Kept unless a list read later under the lock is kept already.
  void keep(std::shared_ptr<const KeptList> list) {
    std::lock_guard lock(mutex);
    if (!kept || kept->read < list->read) kept = std::move(list);
  }
};

// Past this many identity rows written with no list read, the next read reads them all.
constexpr size_t kTouchedLimit = 4096;

void on_row_changed(void* arg, int, const char* db, const char* table, sqlite3_int64 rowid) {
  auto* watch = static_cast<Watch*>(arg);
  ++watch->events;
  if (sqlite3_stricmp(table, kTable) != 0) return;
  if (std::strcmp(db, "main") != 0 || watch->touched.size() >= kTouchedLimit) return watch->lose();
  watch->touched.emplace_back(watch->events, rowid);
}

void on_rollback(void* arg) { static_cast<Watch*>(arg)->lose(); }

constexpr const char* kWatchName = "dashboard.identity_list";

// The connection's watch with its hooks in place; null when it cannot be attached. A
// hook found replaced means writes went unseen.
Watch* watch_of(sqlite3* db) {
  auto* watch = static_cast<Watch*>(sqlite3_get_clientdata(db, kWatchName));
  if (!watch) {
    watch = new Watch;
    if (sqlite3_set_clientdata(db, kWatchName, watch, [](void* w) { delete static_cast<Watch*>(w); }) != SQLITE_OK)
      return nullptr;  // SQLite has called the destructor
  }
  const bool updates_seen = sqlite3_update_hook(db, on_row_changed, watch) == watch;
  const bool rollbacks_seen = sqlite3_rollback_hook(db, on_rollback, watch) == watch;
  if (!updates_seen || !rollbacks_seen) watch->lose();
  return watch;
}

// The first column of sql's first row as an integer.
std::optional<int64_t> number_of(sqlite3* db, const char* sql) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto n = st->integer(0);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<Stamp> stamp_of(sqlite3* db, const Watch& watch) {
  auto data = number_of(db, "PRAGMA data_version");
  auto schema = number_of(db, "PRAGMA schema_version");
  if (!data || !schema) return std::nullopt;
  return Stamp{sqlite3_total_changes64(db), *data, *schema, watch.events};
}

// Whether every write between the two stamps was one the watch saw row by row: all on
// this connection, no schema change, every counted row change hooked, nothing lost.
bool accountable(const Stamp& kept, const Stamp& now, const Watch& watch) {
  return kept.data_version == now.data_version && kept.schema_version == now.schema_version &&
         kept.events >= watch.horizon && now.events >= kept.events &&
         static_cast<uint64_t>(now.changes - kept.changes) == now.events - kept.events;
}

// ---------------------------------------------------------------------------
// Reading under the connection's lock.

// Rows of sql with its values bound; nothing when a step fails.
std::optional<std::vector<StoredRow>> read_stored_rows(sqlite3* db, const char* sql, std::span<const SqlValue> values) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::nullopt;
  if (!values.empty() && !st->bind(values)) return std::nullopt;
  std::vector<StoredRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::nullopt;
    if (!*more) return rows;
    StoredRow row;
    auto rowid = st->integer(0);
    if (!rowid) return std::nullopt;
    row.rowid = *rowid;
    if (auto hash = st->blob(1)) row.hash = std::move(*hash);
    if (auto content = st->text(2)) row.content = std::move(*content);
    rows.push_back(std::move(row));
  }
}

std::optional<int64_t> row_count(sqlite3* db) { return number_of(db, "SELECT count(*) FROM identity"); }

// One turn under the lock: the kept list when nothing changed; the rows changed since it
// (with the table's row count) when every change was seen; else the whole table.
struct ListRead {
  Watch* watch = nullptr;
  std::optional<Stamp> stamp;
  uint64_t read = 0;
  std::shared_ptr<const KeptList> base;  // what changed and rows bring forward; null: rows are the table
  bool unchanged = false;
  std::vector<int64_t> changed;  // rowids, ascending
  std::optional<int64_t> count;
  // Nothing when the table could not be read to the end.
  std::optional<std::vector<StoredRow>> rows;
};

ListRead read_changes(sqlite3* db, bool whole) {
  ListRead read;
  read.watch = watch_of(db);
  if (read.watch) {
    read.read = ++read.watch->reads;
    read.stamp = stamp_of(db, *read.watch);
  }
  std::shared_ptr<const KeptList> kept = read.watch ? read.watch->kept_now() : nullptr;
  if (kept) {
    // Entries the kept list has seen are needed by no later read.
    auto& touched = read.watch->touched;
    auto seen = std::find_if(touched.begin(), touched.end(), [&](const auto& t) { return t.first > kept->stamp.events; });
    touched.erase(touched.begin(), seen);
  }
  if (!whole && kept && read.stamp) {
    if (kept->stamp == *read.stamp) {
      read.base = std::move(kept);
      read.unchanged = true;
      return read;
    }
    if (accountable(kept->stamp, *read.stamp, *read.watch)) {
      std::set<int64_t> changed;
      for (const auto& [event, rowid] : read.watch->touched) changed.insert(rowid);
      read.changed.assign(changed.begin(), changed.end());
      read.count = row_count(db);
      if (read.changed.empty()) {
        read.rows.emplace();
      } else {
        nlohmann::json ids = read.changed;
        const SqlValue values[] = {ids.dump()};
        read.rows = read_stored_rows(
            db, "SELECT rowid, hash, content FROM identity WHERE rowid IN (SELECT value FROM json_each(?1)) ORDER BY rowid",
            values);
      }
      if (read.count && read.rows) {
        read.base = std::move(kept);
        return read;
      }
      read.changed.clear();
      read.count.reset();
    }
  }
  read.rows = read_stored_rows(db, "SELECT rowid, hash, content FROM identity ORDER BY rowid", {});
  return read;
}

// ---------------------------------------------------------------------------
// Building the list outside the lock.

std::shared_ptr<KeptList> whole_list(std::vector<StoredRow> stored) {
  std::vector<ListRow> parsed;
  parsed.reserve(stored.size());
  for (StoredRow& s : stored) parsed.push_back(list_row(std::move(s)));
  std::vector<ListRow*> listed;
  for (ListRow& row : parsed)
    if (row.entry) listed.push_back(&row);
  std::stable_sort(listed.begin(), listed.end(), [](const ListRow* a, const ListRow* b) { return listed_before(*a, *b); });
  // The kept rows are copies made one after another in list order, apart from what
  // parsing left behind: every reply walks them in that order.
  std::vector<RowRef> by_rowid(parsed.size());
  auto list = std::make_shared<KeptList>();
  list->order.reserve(listed.size());
  for (ListRow* row : listed) {
    list->order.push_back(std::make_shared<const ListRow>(*row));
    by_rowid[row - parsed.data()] = list->order.back();
  }
  for (size_t i = 0; i < parsed.size(); ++i)
    if (!by_rowid[i]) by_rowid[i] = std::make_shared<const ListRow>(std::move(parsed[i]));
  list->rows = std::move(by_rowid);
  return list;
}

// base with the changed rows as read now; nothing when the result does not hold the
// table's row count, that is when a row went without the watch seeing it.
std::shared_ptr<KeptList> brought_forward(const KeptList& base, const std::vector<int64_t>& changed,
                                          std::vector<StoredRow> stored, int64_t count) {
  std::vector<RowRef> fresh;
  fresh.reserve(stored.size());
  for (StoredRow& s : stored) fresh.push_back(std::make_shared<const ListRow>(list_row(std::move(s))));
  // A row whose hash a changed row holds now is gone: the hash is the table's key, and an
  // upsert replaces the row that held it without a hook seeing the old one go.
  std::set<Bytes> fresh_hashes;
  for (const RowRef& row : fresh)
    if (row->hash) fresh_hashes.insert(*row->hash);
  auto stays = [&](const RowRef& row) {
    if (std::binary_search(changed.begin(), changed.end(), row->rowid)) return false;
    return !row->hash || fresh_hashes.count(*row->hash) == 0;
  };

  std::vector<RowRef> rows;
  rows.reserve(base.rows.size() + fresh.size());
  std::copy_if(base.rows.begin(), base.rows.end(), std::back_inserter(rows), stays);
  if (rows.size() + fresh.size() != static_cast<uint64_t>(count)) return nullptr;
  auto list = std::make_shared<KeptList>();
  list->rows.reserve(rows.size() + fresh.size());
  std::merge(rows.begin(), rows.end(), fresh.begin(), fresh.end(), std::back_inserter(list->rows),
             [](const RowRef& a, const RowRef& b) { return a->rowid < b->rowid; });

  std::vector<RowRef> entries, staying;
  std::copy_if(fresh.begin(), fresh.end(), std::back_inserter(entries), [](const RowRef& row) { return row->entry.has_value(); });
  std::sort(entries.begin(), entries.end(), listed_before_ref);
  staying.reserve(base.order.size());
  std::copy_if(base.order.begin(), base.order.end(), std::back_inserter(staying), stays);
  list->order.reserve(staying.size() + entries.size());
  std::merge(staying.begin(), staying.end(), entries.begin(), entries.end(), std::back_inserter(list->order),
             listed_before_ref);
  return list;
}

// The list of read, kept for later calls when read was complete; nothing when it must
// be read again as a whole.
std::optional<std::shared_ptr<const KeptList>> build(ListRead& read) {
  if (read.unchanged) return read.base;
  std::shared_ptr<KeptList> list;
  if (read.base) {
    list = brought_forward(*read.base, read.changed, std::move(*read.rows), *read.count);
    if (!list) return std::nullopt;
  } else if (read.rows) {
    list = whole_list(std::move(*read.rows));
  } else {
    return std::make_shared<const KeptList>();  // no table to read: an empty list, not kept
  }
  if (read.watch && read.stamp) {
    list->stamp = *read.stamp;
    list->read = read.read;
    read.watch->keep(list);
  }
  return list;
}

}  // namespace

sdk::MethodHandler handle_identity_list(RenderedDb rendered) {
  return [rendered](sdk::MethodCall, sdk::ReplyHandle handle) {
    app_base::spawn_task([](RenderedDb rendered, sdk::ReplyHandle reply) -> boost::asio::awaitable<void> {
      CborValue::Array out;
      // A second turn, reading the whole table, only when the changed rows did not add up.
      for (bool whole : {false, true}) {
        std::function<ListRead(sqlite3*)> select = [whole](sqlite3* db) { return read_changes(db, whole); };
        auto pending = read_rendered(rendered, std::move(select));
        auto read = co_await std::move(pending);
        if (!read) break;
        if (auto list = build(*read)) {
          out.reserve((*list)->order.size());
          for (const RowRef& row : (*list)->order) out.push_back(*row->entry);
          break;
        }
      }
      sdk::reply_ack(std::move(reply), CborValue::array(std::move(out)));
    }(rendered, std::move(handle)));
  };
}

}  // namespace vesk::dashboard
