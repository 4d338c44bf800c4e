// The fixture of the method tests: a real vesk-core (the store signs and verifies with its
// identity's key), real ds.db and rendered.db, and the bridge with a recording page
// subscribed to "signals", on which the document and trash methods are registered. A
// test calls methods as the page would and reads the final reply.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "app-base/ds_endpoints/ds_endpoints.h"
#include "app-base/render_notifier/render_notifier.h"
#include "app-base/rpc/rpc.h"
#include "app-base/rpc/tests/recording_channel.h"
#include "sdk/cbor_util.h"
#include "sdk/tests/core_runner.h"

namespace vesk::app_base::method_test {

inline CborValue t(const char* s) { return CborValue::text(s); }
inline CborValue t(const std::string& s) { return CborValue::text(s); }
inline CborValue i(int64_t n) { return CborValue::integer(n); }
inline CborValue b(Bytes v) { return CborValue::bytes(std::move(v)); }
inline CborValue h(const Hash& x) { return CborValue::bytes(x.span()); }
inline CborValue arr(CborValue::Array a) { return CborValue::array(std::move(a)); }
inline CborValue map(CborValue::Map m) { return CborValue::map(std::move(m)); }

// Write rules that let anyone edit, delete and make children of the given types.
inline CborValue open_rules(std::vector<const char*> child_types = {"note"}) {
  CborValue any = t("any");
  CborValue child = map({{t("$create"), any}, {t("$delete"), any}, {t("*"), any}});
  CborValue::Map children;
  for (const char* type : child_types) children.emplace_back(t(type), child);
  return map({{t("*"), any}, {t("$delete"), any}, {t("$child"), map(std::move(children))}});
}

// What the page saw of one request: its final reply, and the names of the bus signals
// that reached the page's "signals" subscription after the request was sent and before
// its final reply.
struct Answer {
  CborValue reply;
  std::vector<std::string> signals_before;

  bool ok() const { return reply.map_get("ack") != nullptr; }
  const CborValue& data() const { return *reply.map_get("data"); }
  std::string error() const {
    const CborValue* err = reply.map_get("err");
    if (!err) return "(no error: " + cbor_diagnostic(reply) + ")";
    const CborValue& d = data();
    return std::to_string(*d.map_get("code")->as_i64()) + " " + *d.map_get("msg")->as_text();
  }
  Hash hash() const { return *Hash::from_bytes(*data().as_bytes()); }
};

inline constexpr uint64_t kSignalsId = 1000;

class MethodFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    auto connected = sdk::testing::start_with_app(core, apps.path);
    ASSERT_TRUE(connected) << connected.error();
    auto app = std::make_shared<SharedApp>();
    app->app = std::move(*connected);
    auto created = sdk::rpc_one_shot(*app->app->client, "identity.create", arr({t("Ada")}));
    ASSERT_TRUE(created) << created.error().message();
    luid = *created->map_get("uid")->as_bytes();

    std::array<uint8_t, 32> key{};
    key.fill(0x42);
    auto rendered = open_rendered_db((fs::path(state.path) / "rendered.db").string(), key).get();
    ASSERT_TRUE(rendered) << rendered.error();
    rendered_db = *rendered;
    bus = std::make_shared<SignalBus>();
    auto notifier = std::make_shared<RenderNotifier>(rendered->renderer, bus);
    auto opened = open_document_store((fs::path(state.path) / "core").string(), notifier, app, key).get();
    ASSERT_TRUE(opened) << opened.error();
    services = std::make_shared<Services>(std::move(*opened));
    services->app = app;

    bridge = RpcBridge::create();
    bridge->set_channel(page);
    bus->attach(bridge->server(), "signals");
    register_ds_endpoints(*bridge->server(), services, bus);
    ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("signals", arr({}), kSignalsId))));
    ASSERT_TRUE(page->wait_for(1));
  }

  Answer call(const char* op, CborValue args) {
    const uint64_t id = next_id++;
    const size_t from = page->count();
    EXPECT_TRUE(bridge->send(encode_value(sdk::rpc_request_value(op, std::move(args), id))));
    Answer out;
    for (size_t seen = from;; ++seen) {
      if (!page->wait_for(seen + 1)) {
        ADD_FAILURE() << op << ": no final reply";
        return out;
      }
      CborValue m = page->messages()[seen];
      const CborValue* sig = m.map_get("sig");
      if (sig && *sig == i(kSignalsId)) {
        out.signals_before.push_back(*(*m.map_get("data")->as_array())[0].as_text());
        continue;
      }
      for (const char* kind : {"ack", "err"})
        if (const CborValue* v = m.map_get(kind); v && *v == i(static_cast<int64_t>(id))) {
          out.reply = std::move(m);
          return out;
        }
    }
  }

  Hash add(CborValue::Map fields, const char* type = "note") {
    Answer a = call("document.add", arr({b(luid), t(type), map(std::move(fields))}));
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? a.hash() : Hash{};
  }
  CborValue get(const Hash& hash) { return call("document.get", arr({h(hash)})).data(); }
  size_t log_length(const Hash& root) { return services->persistence->log_of_root(root).get()->size(); }

  sdk::testing::TempDir apps, state;
  sdk::testing::CoreRunner core{state.path, state.path + "/core.sock"};
  Bytes luid;
  RenderedDb rendered_db;
  std::shared_ptr<SignalBus> bus;
  std::shared_ptr<Services> services;
  std::shared_ptr<RpcBridge> bridge;
  std::shared_ptr<fakes::RecordingChannel> page = std::make_shared<fakes::RecordingChannel>();
  uint64_t next_id = 1;
};

}  // namespace vesk::app_base::method_test
