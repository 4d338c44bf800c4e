// The mirror's readers of rendered.db and its small value helpers. A reader holds the
// connection's lock only while its statements run; byte strings come back as their hex
// text. Rows that act on the core or decide a share are the user's own (see
// mirror_parts.h), told apart by the rendered "uid" and "luid" columns.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "app-base/runtime/runtime.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror_parts.h"
#include "dashboard/lib/rendered_read.h"
#include "document-store/sqlite/statement.h"

namespace vesk::dashboard {

std::optional<std::string> id_text(const CborValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const Bytes* b = value->as_bytes()) return to_hex(*b);
  if (const std::string* t = value->as_text()) return *t;
  return std::nullopt;
}

std::optional<Bytes> id_bytes(const CborValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const Bytes* b = value->as_bytes()) return *b;
  if (const std::string* t = value->as_text()) return from_hex(*t);
  return std::nullopt;
}

std::optional<Bytes> cbor_map_get_bytes(const CborValue& value, std::string_view key) {
  const CborValue* v = cbor_map_get(value, key);
  if (v == nullptr || !v->as_bytes()) return std::nullopt;
  return *v->as_bytes();
}

std::optional<Bytes> local_identity_uid(const CborValue& element) {
  const CborValue* privkey = cbor_map_get(element, "privkey");
  if (privkey == nullptr || privkey->as_bool() != std::optional<bool>(true)) return std::nullopt;
  return cbor_map_get_bytes(element, "uid");
}

int64_t now_seconds() { return now_ms() / 1000; }

namespace {

// The contact a contact row names, as the hex of its byte string; null for a text or a
// row that does not parse. The same expression picks rows and keys their index.
constexpr const char* kContactUidOfRow =
    "(CASE WHEN json_valid(content) THEN json_extract(content, '$.contactUid.__buf') END)";

// The contact rows of owner that owner wrote itself and that name their contact by a
// byte string (rendered as {"__buf": hex}); the "uid" and "luid" columns pick them
// without building any other row.
Task<std::vector<ContactRow>> own_contacts_of(RenderedDb rendered, Bytes owner) {
  std::function<std::vector<RenderedRow>(sqlite3*)> select = [owner](sqlite3* db) {
    const SqlValue key[] = {Blob(owner)};
    return read_rendered_rows(db,
                              "SELECT hash, content FROM contact WHERE uid = ?1 AND luid = ?1 AND " +
                                  std::string(kContactUidOfRow) + " IS NOT NULL",
                              key);
  };
  auto read = read_rendered(rendered, std::move(select));
  auto rows = co_await std::move(read);
  std::vector<ContactRow> out;
  if (!rows) co_return out;
  for (RenderedRow& row : *rows) {
    auto content = rendered_content(row.content);
    if (!content || !content->is_map()) continue;
    out.push_back({std::move(row.hash), std::move(*content)});
  }
  co_return out;
}

struct StoredRequest {
  Bytes hash;
  std::string content;
  std::optional<Bytes> author;
};

std::vector<StoredRequest> read_request_rows(sqlite3* db) {
  std::vector<StoredRequest> out;
  auto st = Statement::prepare(db, "SELECT hash, content, CASE WHEN uid = luid THEN uid END FROM request");
  if (!st) return out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto hash = st->blob(0);
    auto content = st->text(1);
    auto author = st->optional_blob(2);
    if (hash && content && author) out.push_back({std::move(*hash), std::move(*content), std::move(*author)});
  }
  return out;
}

// The index that finds a contact row by the contact it names, made once the renderer
// has made the table; until then the look-up reads no rows.
constexpr const char* kContactIndex = "contact_by_contact_uid";

bool contacts_indexed(sqlite3* db) {
  auto st = Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  const SqlValue name[] = {std::string(kContactIndex)};
  if (!st || !st->bind(name)) return false;
  auto found = st->step();
  return found && *found;
}

void index_contacts(sqlite3* db) {
  if (contacts_indexed(db)) return;
  (void)execute(db, "CREATE INDEX IF NOT EXISTS " + std::string(kContactIndex) + " ON contact (" + kContactUidOfRow + ")", {});
}

// Whether an own row of a names b, or one of b names a: one statement, each half an
// index look-up.
bool names_own_contact(sqlite3* db, const Bytes& a, const Bytes& b) {
  const std::string named = kContactUidOfRow;
  auto st = Statement::prepare(db, "SELECT 1 FROM contact WHERE (" + named + " = ?2 AND uid = ?1 AND luid = ?1) OR (" +
                                       named + " = ?3 AND uid = ?4 AND luid = ?4) LIMIT 1");
  const SqlValue keys[] = {Blob(a), to_hex(b), to_hex(a), Blob(b)};
  if (!st || !st->bind(keys)) return false;
  auto found = st->step();
  return found && *found;
}

}  // namespace

Task<std::vector<RequestRow>> load_requests(RenderedDb rendered) {
  std::function<std::vector<StoredRequest>(sqlite3*)> select = [](sqlite3* db) { return read_request_rows(db); };
  auto read = read_rendered(rendered, std::move(select));
  auto rows = co_await std::move(read);
  std::vector<RequestRow> out;
  if (!rows) co_return out;
  out.reserve(rows->size());
  for (StoredRequest& row : *rows)
    if (auto content = rendered_content(row.content))
      out.push_back({std::move(row.hash), std::move(*content), std::move(row.author)});
  co_return out;
}

Task<std::vector<ContactRow>> load_contact_rows(RenderedDb rendered, Bytes uid) {
  auto read = own_contacts_of(rendered, std::move(uid));
  co_return co_await std::move(read);
}

Task<std::vector<CborValue>> load_contacts(RenderedDb rendered, Bytes uid) {
  auto read = own_contacts_of(rendered, std::move(uid));
  std::vector<ContactRow> rows = co_await std::move(read);
  std::vector<CborValue> out;
  out.reserve(rows.size());
  for (ContactRow& row : rows) out.push_back(std::move(row.content));
  co_return out;
}

Task<std::set<std::string>> known_contact_uids(RenderedDb rendered, Bytes uid) {
  auto read = own_contacts_of(rendered, std::move(uid));
  std::vector<ContactRow> contacts = co_await std::move(read);
  std::set<std::string> known;
  for (const ContactRow& c : contacts)
    if (auto id = id_text(c.content.map_get("contactUid"))) known.insert(std::move(*id));
  co_return known;
}

std::optional<bool> own_contact_either_way_now(const RenderedDb& rendered, const Bytes& a, const Bytes& b) {
  if (!rendered.connection) return false;
  GuardedConnection& connection = *rendered.connection;
  auto ticket = connection.mutex.try_request();
  if (!ticket) return std::nullopt;
  // Making the index reads the whole table: that is the blocking pool's to do.
  std::optional<bool> found;
  if (contacts_indexed(connection.db())) found = names_own_contact(connection.db(), a, b);
  connection.mutex.release(*ticket);
  return found;
}

Task<bool> own_contact_either_way(RenderedDb rendered, Bytes a, Bytes b) {
  std::function<bool(sqlite3*)> look = [a, b](sqlite3* db) {
    index_contacts(db);
    return names_own_contact(db, a, b);
  };
  auto read = read_rendered(rendered, std::move(look));
  auto found = co_await std::move(read);
  co_return found.value_or(false);
}

Task<std::optional<CborValue>> load_identity_doc(RenderedDb rendered, Bytes hash) {
  std::function<std::optional<std::string>(sqlite3*)> select = [hash](sqlite3* db) {
    return read_identity_content(db, hash);
  };
  auto read = read_rendered(rendered, std::move(select));
  auto stored = co_await std::move(read);
  if (!stored || !*stored) co_return std::nullopt;
  co_return rendered_content(**stored);
}

Task<std::map<Bytes, CborValue>> load_identity_docs(RenderedDb rendered, std::vector<Bytes> hashes) {
  std::map<Bytes, CborValue> out;
  if (hashes.empty()) co_return out;
  std::function<std::vector<std::pair<Bytes, std::string>>(sqlite3*)> select = [hashes = std::move(hashes)](sqlite3* db) {
    std::vector<std::pair<Bytes, std::string>> found;
    for (const Bytes& hash : hashes)
      if (auto content = read_identity_content(db, hash)) found.emplace_back(hash, std::move(*content));
    return found;
  };
  auto read = read_rendered(rendered, std::move(select));
  auto stored = co_await std::move(read);
  if (!stored) co_return out;
  for (auto& [hash, content] : *stored)
    if (auto doc = rendered_content(content)) out.insert_or_assign(std::move(hash), std::move(*doc));
  co_return out;
}

void block_on(Task<> task) {
  std::promise<void> done;
  boost::asio::co_spawn(app_base::runtime_executor(), std::move(task), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

}  // namespace vesk::dashboard
