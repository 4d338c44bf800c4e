// The front end as the dashboard's tests see it: a bridge with a recording page channel,
// requests sent as the page sends them, and their replies and stream items read back
// from what the page received. Also the dashboard's services over fresh databases in a
// temporary directory, with or without a core link.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <set>

#include "app-base/databases.h"
#include "app-base/rpc/rpc.h"
#include "app-base/rpc/tests/recording_channel.h"
#include "app-base/signal_bus.h"
#include "dashboard/lib/setup.h"
#include "document-store/sqlite/statement.h"
#include "sdk/tests/core_runner.h"

namespace vesk::dashboard::testing {

inline CborValue t(const std::string& s) { return CborValue::text(s); }
inline CborValue i(int64_t n) { return CborValue::integer(n); }
inline CborValue b(Bytes v) { return CborValue::bytes(std::move(v)); }
inline CborValue arr(CborValue::Array a) { return CborValue::array(std::move(a)); }
inline CborValue map(CborValue::Map m) { return CborValue::map(std::move(m)); }

// One final reply as the page got it.
struct Reply {
  CborValue message;
  bool ok() const { return message.map_get("ack") != nullptr; }
  const CborValue& data() const { return *message.map_get("data"); }
  // "<code> <msg>" of an error reply.
  std::string error() const {
    if (message.map_get("err") == nullptr) return "(no error: " + cbor_diagnostic(message) + ")";
    return std::to_string(*data().map_get("code")->as_i64()) + " " + *data().map_get("msg")->as_text();
  }
};

class Page {
 public:
  Page() { bridge_->set_channel(channel_); }

  const std::shared_ptr<sdk::RpcServer>& server() const { return bridge_->server(); }
  app_base::fakes::RecordingChannel& channel() { return *channel_; }

  uint64_t send(const std::string& op, CborValue args) {
    const uint64_t id = next_id_++;
    EXPECT_TRUE(bridge_->send(encode_value(sdk::rpc_request_value(op, std::move(args), id))));
    return id;
  }

  // The final reply (ack or err) to request id, waited for a bounded time.
  Reply reply_to(uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t seen = 0;; ++seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !channel_->wait_for(seen + 1, left)) {
        ADD_FAILURE() << "no final reply to request " << id;
        return {};
      }
      CborValue m = channel_->messages()[seen];
      for (const char* kind : {"ack", "err"})
        if (const CborValue* v = m.map_get(kind); v && *v == i(static_cast<int64_t>(id))) return {std::move(m)};
    }
  }

  Reply call(const std::string& op, CborValue args) { return reply_to(send(op, std::move(args))); }

  // The data of every message the page got for request id so far, replies and items.
  std::vector<CborValue> items_of(uint64_t id, const char* kind = "sig") {
    std::vector<CborValue> out;
    for (const CborValue& m : channel_->messages())
      if (const CborValue* v = m.map_get(kind); v && *v == i(static_cast<int64_t>(id))) out.push_back(*m.map_get("data"));
    return out;
  }

 private:
  std::shared_ptr<app_base::RpcBridge> bridge_ = app_base::RpcBridge::create();
  std::shared_ptr<app_base::fakes::RecordingChannel> channel_ = std::make_shared<app_base::fakes::RecordingChannel>();
  uint64_t next_id_ = 1;
};

// Runs SQL on rendered.db in turn with its other users.
inline std::expected<void, SqliteError> rendered_sql(const RenderedDb& rendered, const std::string& sql,
                                                     std::vector<SqlValue> values = {}) {
  std::promise<std::expected<void, SqliteError>> done;
  submit_locked(
      rendered.connection,
      [&](GuardedConnection& c) { done.set_value(execute(c.db(), sql, values)); }, [](std::optional<std::string>) {});
  return done.get_future().get();
}

// ds.db (plain) and rendered.db in a fresh directory, the bus, and the front-end page
// with "core.status" registered as the shell registers it.
struct DashboardParts {
  sdk::testing::TempDir dir;
  RenderedDb rendered;
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  std::shared_ptr<app_base::Services> services;
  Page page;

  // link: the core link, or none.
  void open(std::shared_ptr<app_base::SharedApp> link) {
    std::array<uint8_t, 32> key{};
    key.fill(0x5a);
    auto opened_rendered = app_base::open_rendered_db((std::filesystem::path(dir.path) / "rendered.db").string(), key).get();
    ASSERT_TRUE(opened_rendered) << opened_rendered.error();
    rendered = *opened_rendered;
    auto opened = app_base::open_document_store((std::filesystem::path(dir.path) / "core").string(), rendered.renderer,
                                                link, std::nullopt)
                      .get();
    ASSERT_TRUE(opened) << opened.error();
    services = std::make_shared<app_base::Services>(std::move(*opened));
    services->app = link;
    sdk::rpc_server_register(*page.server(), "core.status", handle_core_status(bus));
  }

  // The methods the setup added to the page's server.
  std::set<std::string> setup_methods;

  std::set<std::string> method_names() {
    std::shared_lock lock(page.server()->methods_lock);
    std::set<std::string> names;
    for (const auto& [name, handler] : page.server()->methods) names.insert(name);
    return names;
  }

  void setup() {
    const std::set<std::string> before = method_names();
    setup_dashboard_services(page.server(), services, bus, rendered);
    for (const std::string& name : method_names())
      if (!before.count(name)) setup_methods.insert(name);
  }
};

}  // namespace vesk::dashboard::testing
