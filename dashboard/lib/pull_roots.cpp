// Which roots document sync pulls from a peer: every identity, contact and request
// document, then the extra roots that a local identity's own pullRoots document lists
// (one another device of the user wrote counts; one anybody else wrote does not). The
// mirror adds such roots (an identity's own document it lacks, a contact's identity)
// and asks sync to pull again.
#include <set>

#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/mirror_parts.h"
#include "dashboard/lib/rendered_read.h"
#include "document-store/sqlite/statement.h"

namespace vesk::dashboard {

Task<std::optional<PullRoots>> load_pull_roots(RenderedDb rendered, Bytes uid) {
  std::function<std::vector<RenderedRow>(sqlite3*)> select = [uid](sqlite3* db) {
    const SqlValue key[] = {Blob(uid)};
    return read_rendered_rows(db, "SELECT hash, content FROM pullRoots WHERE uid = ?1 AND luid = ?1", key);
  };
  auto read = read_rendered(rendered, std::move(select));
  auto rows = co_await std::move(read);
  if (!rows) co_return std::nullopt;
  for (RenderedRow& row : *rows) {
    auto content = rendered_content(row.content);
    if (!content || !content->is_map()) continue;
    PullRoots found{std::move(row.hash), {}};
    if (const CborValue* roots = content->map_get("roots"); roots && roots->as_array())
      for (const CborValue& r : *roots->as_array())
        if (auto t = id_text(&r)) found.roots.insert(std::move(*t));
    co_return found;
  }
  co_return std::nullopt;
}

Task<> add_pull_roots(ServicesPtr services, RenderedDb rendered, BusPtr bus, Bytes uid, std::vector<Bytes> roots) {
  if (roots.empty()) co_return;
  auto read = load_pull_roots(rendered, uid);
  std::optional<PullRoots> found = co_await std::move(read);
  // The roots the document lacks, each once: all of them go in with one write (a new
  // document holds them from its creation), and a document that lists them all already
  // is not written at all.
  std::set<std::string> listed = found ? found->roots : std::set<std::string>();
  CborValue::Array missing;
  for (Bytes& root : roots)
    if (listed.insert(to_hex(root)).second) missing.push_back(CborValue::bytes(std::move(root)));
  if (!found) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("uid"), CborValue::bytes(uid));
    m.emplace_back(CborValue::text("roots"), CborValue::array(std::move(missing)));
    m.emplace_back(CborValue::text("share"), CborValue::map({{CborValue::text("self"), CborValue::boolean(true)}}));
    m.emplace_back(CborValue::text("write"), CborValue::map({{CborValue::text("*"), CborValue::text("uid")}}));
    auto doc = Document::from_value(CborValue::map(std::move(m)));
    if (!doc) co_return;
    auto add = services->store->add("pullRoots", std::move(*doc), uid);
    StoreResult<Hash> added = co_await std::move(add);
    if (!added) co_return;
  } else if (!missing.empty()) {
    auto hash = Hash::from_bytes(found->hash);
    if (!hash) co_return;
    // A set-add rather than an append: a root another device added meanwhile, which the
    // rendered row read above may not show yet, is not listed twice.
    Update update;
    update.add_to_set.insert_or_assign("roots", AddToSetEach{std::move(missing)});
    auto edit = services->store->edit(Filter().by_hash(*hash), std::move(update), uid);
    StoreResult<EditOutcome> edited = co_await std::move(edit);
    if (!edited) co_return;
  }
  std::vector<CborValue> args;
  args.push_back(CborValue::bytes(uid));
  bus->emit("sync.trigger_pull", std::move(args));
}

Task<> add_pull_roots(ServicesPtr services, RenderedDb rendered, BusPtr bus, Bytes uid, Bytes root) {
  std::vector<Bytes> roots;
  roots.push_back(std::move(root));
  auto add = add_pull_roots(std::move(services), std::move(rendered), std::move(bus), std::move(uid), std::move(roots));
  co_await std::move(add);
}

namespace {

void append_hashes(sqlite3* db, const char* table, std::vector<Bytes>& out) {
  std::vector<Bytes> read;
  auto st = Statement::prepare(db, std::string("SELECT hash FROM ") + table);
  if (!st) return;
  for (;;) {
    auto more = st->step();
    if (!more) return;
    if (!*more) break;
    auto hash = st->optional_blob(0);
    if (!hash) return;
    if (*hash) read.push_back(std::move(**hash));
  }
  for (Bytes& h : read) out.push_back(std::move(h));
}

void append_pull_roots(sqlite3* db, const Bytes& uid, std::vector<Bytes>& out) {
  auto st = Statement::prepare(db,
                               "SELECT json_extract(m.value, '$.__buf')\n"
                               "               FROM pullRoots p, json_each(p.content, '$.roots') m\n"
                               "              WHERE p.uid = ?1 AND p.luid = ?1");
  if (!st) return;
  const SqlValue key[] = {Blob(uid)};
  if (!st->bind(key)) return;
  std::vector<Bytes> read;
  for (;;) {
    auto more = st->step();
    if (!more) return;
    if (!*more) break;
    auto root = st->optional_text(0);
    if (!root) return;
    if (*root)
      if (auto bytes = from_hex(**root)) read.push_back(std::move(*bytes));
  }
  for (Bytes& r : read) out.push_back(std::move(r));
}

}  // namespace

std::vector<Hash> sync_scope_for_peer(const RenderedDb& rendered, const Bytes& uid) {
  if (!rendered.connection) return {};
  GuardedConnection& connection = *rendered.connection;
  auto ticket = connection.mutex.try_request();
  if (!ticket) return {};
  std::vector<Bytes> found;
  for (const char* table : {"identity", "contact", "request"}) append_hashes(connection.db(), table, found);
  append_pull_roots(connection.db(), uid, found);
  connection.mutex.release(*ticket);
  std::vector<Hash> scope;
  for (const Bytes& b : found)
    if (auto h = Hash::from_bytes(b)) scope.push_back(*h);
  return scope;
}

std::function<std::vector<Hash>(const Bytes& uid)> make_sync_scope(RenderedDb rendered) {
  return [rendered](const Bytes& uid) { return sync_scope_for_peer(rendered, uid); };
}

}  // namespace vesk::dashboard
