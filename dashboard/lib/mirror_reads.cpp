// The mirror's readers of rendered.db and its small value helpers. A reader holds the
// connection's lock only while its statement runs; the stored JSON is parsed after, and
// byte strings come back as their hex text.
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

Task<std::vector<RenderedRow>> read_table(RenderedDb rendered, std::string sql) {
  std::function<std::vector<RenderedRow>(sqlite3*)> select = [sql](sqlite3* db) { return read_rendered_rows(db, sql); };
  auto read = read_rendered(rendered, std::move(select));
  auto rows = co_await std::move(read);
  if (!rows) co_return std::vector<RenderedRow>{};
  co_return std::move(*rows);
}

// The contact documents whose "uid" reads as the hex of uid. SQLite picks the rows
// whose "uid" could match (its hex text, or a plain text) without building every
// document; each is then checked as the display form reads it.
Task<std::vector<CborValue>> contacts_of(RenderedDb rendered, Bytes uid) {
  const std::string owner = to_hex(uid);
  std::function<std::vector<RenderedRow>(sqlite3*)> select = [owner](sqlite3* db) {
    const SqlValue key[] = {owner};
    return read_rendered_rows(db,
                              "SELECT hash, content FROM contact WHERE CASE WHEN json_valid(content) THEN "
                              "COALESCE(json_extract(content, '$.uid.__buf'), json_extract(content, '$.uid')) END = ?1",
                              key);
  };
  auto read = read_rendered(rendered, std::move(select));
  auto rows = co_await std::move(read);
  std::vector<CborValue> out;
  if (!rows) co_return out;
  for (const RenderedRow& row : *rows) {
    auto content = rendered_content(row.content);
    if (!content || !content->is_map()) continue;
    if (id_text(content->map_get("uid")) != owner) continue;
    out.push_back(std::move(*content));
  }
  co_return out;
}

}  // namespace

Task<std::vector<RequestRow>> load_requests(RenderedDb rendered) {
  auto read = read_table(rendered, "SELECT hash, content FROM request");
  std::vector<RenderedRow> rows = co_await std::move(read);
  std::vector<RequestRow> out;
  out.reserve(rows.size());
  for (RenderedRow& row : rows)
    if (auto content = rendered_content(row.content)) out.push_back({std::move(row.hash), std::move(*content)});
  co_return out;
}

Task<std::vector<CborValue>> load_contacts(RenderedDb rendered, Bytes uid) {
  auto read = contacts_of(rendered, std::move(uid));
  co_return co_await std::move(read);
}

Task<std::set<std::string>> known_contact_uids(RenderedDb rendered, Bytes uid) {
  auto read = contacts_of(rendered, std::move(uid));
  std::vector<CborValue> contacts = co_await std::move(read);
  std::set<std::string> known;
  for (const CborValue& c : contacts)
    if (auto id = id_text(c.map_get("contactUid"))) known.insert(std::move(*id));
  co_return known;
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

void block_on(Task<> task) {
  std::promise<void> done;
  boost::asio::co_spawn(app_base::runtime_executor(), std::move(task), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

}  // namespace vesk::dashboard
