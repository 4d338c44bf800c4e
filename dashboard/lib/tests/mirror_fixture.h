// What the mirror's tests share: a core link whose core answers each operation from a
// script and records every call (for exactly which calls a step makes), rows written
// straight into rendered.db (for documents the store would never hold), documents added
// through the store, and the mirror's tasks run to their end from the test's thread.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>

#include "app-base/runtime/runtime.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/mirror_parts.h"
#include "dashboard/lib/tests/page.h"
#include "sdk/rpc_client.h"

namespace vesk::dashboard::testing {

// A task's result, waited for on this thread.
template <class T>
T run(Task<T> task) {
  std::promise<T> done;
  boost::asio::co_spawn(app_base::runtime_executor(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) ADD_FAILURE() << "task threw";
    done.set_value(std::move(value));
  });
  return done.get_future().get();
}
inline void run(Task<> task) { block_on(std::move(task)); }

inline Bytes fill(uint8_t byte, size_t n = 32) { return Bytes(n, byte); }

struct CoreCall {
  std::string op;
  CborValue args;
};

// The scripted core: an operation without a script answers 404 "unknown operation".
struct ScriptedCore {
  using Answer = std::function<CborValue::Map(const CborValue& args)>;
  std::mutex m;
  std::vector<CoreCall> calls;
  std::map<std::string, Answer> script;

  static CborValue::Map ack(CborValue data) { return {{t("ack"), CborValue::null()}, {t("data"), std::move(data)}}; }
  static CborValue::Map err(int code, std::string msg) {
    return {{t("err"), CborValue::null()}, {t("data"), map({{t("code"), i(code)}, {t("msg"), t(std::move(msg))}})}};
  }
  void answer(const std::string& op, CborValue data) {
    std::lock_guard lock(m);
    script[op] = [data](const CborValue&) { return ack(data); };
  }
  void refuse(const std::string& op, int code, std::string msg) {
    std::lock_guard lock(m);
    script[op] = [code, msg](const CborValue&) { return err(code, msg); };
  }
  std::vector<CoreCall> taken() {
    std::lock_guard lock(m);
    return std::exchange(calls, {});
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (CoreCall& c : taken()) out.push_back(c.op);
    return out;
  }
};

inline std::shared_ptr<app_base::SharedApp> scripted_link(std::shared_ptr<ScriptedCore> core) {
  auto [events_in, events_out] = sdk::event_channel();
  (void)events_in;
  auto link = std::make_shared<app_base::SharedApp>();
  link->app = std::make_unique<sdk::App>(std::move(events_out));
  auto client = std::make_shared<std::weak_ptr<sdk::RpcClient>>();
  link->app->client = sdk::rpc_client_new(sdk::make_frame_sink([client, core](const CborValue& request)
                                                                    -> std::expected<void, sdk::SdkError> {
    const std::string op = *request.map_get("op")->as_text();
    const CborValue args = *request.map_get("args");
    ScriptedCore::Answer answer;
    {
      std::lock_guard lock(core->m);
      core->calls.push_back({op, args});
      if (auto it = core->script.find(op); it != core->script.end()) answer = it->second;
    }
    CborValue::Map reply = answer ? answer(args) : ScriptedCore::err(404, "unknown operation");
    for (auto& [k, v] : reply)
      if (*k.as_text() != "data") v = *request.map_get("id");
    if (auto c = client->lock()) sdk::dispatch_reply(*c, CborValue::map(std::move(reply)));
    return {};
  }));
  *client = link->app->client;
  return link;
}

// Creates a rendered flat table the way the renderer does, for rows written directly.
inline void make_flat_table(const RenderedDb& rendered, const std::string& table) {
  auto made = rendered_sql(rendered, "CREATE TABLE IF NOT EXISTS \"" + table +
                                         "\" (\"hash\" BLOB PRIMARY KEY, \"uid\" BLOB, \"luid\" BLOB, \"parent\" BLOB,"
                                         " \"createdAt\" INTEGER, \"updatedAt\" INTEGER, \"content\" TEXT NOT NULL)");
  ASSERT_TRUE(made) << made.error().text();
}

// The columns the renderer fills beside a row's content: its document's uid when that
// is a byte string, and the local identity it is stored under. The user's own row has
// both the same.
struct RowColumns {
  std::optional<Bytes> uid;
  std::optional<Bytes> luid;
};
inline RowColumns own_by(const Bytes& uid) { return {uid, uid}; }

// A rendered row holding content in its stored JSON form.
inline void put_row(const RenderedDb& rendered, const std::string& table, Bytes hash, const CborValue& content,
                    RowColumns columns = {}) {
  make_flat_table(rendered, table);
  auto json = to_json_text(content);
  ASSERT_TRUE(json);
  auto column = [](const std::optional<Bytes>& v) { return v ? SqlValue(Blob(*v)) : SqlValue(std::monostate{}); };
  auto put = rendered_sql(rendered, "INSERT INTO \"" + table + "\" (hash, content, uid, luid) VALUES (?1, ?2, ?3, ?4)",
                          {Blob(std::move(hash)), *json, column(columns.uid), column(columns.luid)});
  ASSERT_TRUE(put) << put.error().text();
}

// A document added through the store, as luid; its hash.
inline Bytes add_doc(const app_base::Services& services, const std::string& type, CborValue content, Bytes luid) {
  auto doc = Document::from_value(std::move(content));
  EXPECT_TRUE(doc);
  auto added = run(services.store->add(type, std::move(*doc), std::move(luid)));
  EXPECT_TRUE(added) << (added ? "" : added.error().message());
  return added ? Bytes(added->bytes.begin(), added->bytes.end()) : Bytes{};
}

// The current content of every request document, by hash.
inline std::map<Bytes, CborValue> request_docs(const RenderedDb& rendered) {
  std::map<Bytes, CborValue> out;
  for (RequestRow& row : run(load_requests(rendered))) out.emplace(std::move(row.hash), std::move(row.content));
  return out;
}

inline CborValue write_uid() { return map({{t("*"), t("uid")}}); }
inline CborValue share_self() { return map({{t("self"), CborValue::boolean(true)}}); }

// A join window document of uid as "joinWindow.open" writes it.
inline CborValue join_window(const Bytes& uid, const std::string& code, int64_t expires, bool closed, int64_t opened) {
  return map({{t("uid"), b(uid)},
              {t("kind"), t("joinWindow")},
              {t("code"), t(code)},
              {t("expires"), i(expires)},
              {t("closed"), CborValue::boolean(closed)},
              {t("opened"), i(opened)},
              {t("write"), write_uid()},
              {t("share"), share_self()}});
}

// A request document as the mirror writes it.
inline CborValue request_doc(const Bytes& uid, const Bytes& ruid, const std::string& kind, const std::string& status,
                             CborValue::Map extra = {}) {
  CborValue::Map m = {{t("uid"), b(uid)},  {t("kind"), t(kind)},       {t("ruid"), b(ruid)},
                      {t("name"), t("Bo")}, {t("status"), t(status)}, {t("received"), i(1)}};
  for (auto& e : extra) m.push_back(std::move(e));
  m.emplace_back(t("write"), write_uid());
  m.emplace_back(t("share"), share_self());
  return map(std::move(m));
}

// The dashboard's parts with a scripted core behind call_kernel and a store that signs
// nothing, the request methods registered on the page.
struct ScriptedParts {
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
  DashboardParts parts;

  void open() {
    parts.open(nullptr);
    register_dashboard_types(*parts.services->store);
    parts.services->app = scripted_link(core);
    register_request_methods(*parts.page.server(), parts.services, parts.rendered);
  }
};

}  // namespace vesk::dashboard::testing
