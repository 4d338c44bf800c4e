// The application's side of stalled trees and pull triggers: the "sync.error" and
// "sync.stopped" payloads, the "sync.stopped" method that answers the latest list, and
// which "sync.trigger_pull" signals start a pull.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "app-base/sync_hookup/sync_hookup.h"
#include "sdk/tests/sdk_test_support.h"

namespace vesk::app_base {
namespace {
namespace sync_hookup_test {

CborValue t(const char* s) { return CborValue::text(s); }

sync::StalledTree tree(uint8_t n, std::optional<Bytes> signer) {
  Hash root;
  root.bytes.fill(n);
  return sync::StalledTree{Bytes{1, n}, root, "peer-key", Bytes{2, n}, std::move(signer)};
}

TEST(SyncHookupSignals, PayloadsCarryTheTreeInOrderWithNullForAnAbsentSigner) {
  const CborValue error = sync_error_payload(tree(7, std::nullopt));
  const CborValue::Map& m = *error.as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "luid", "root", "peer", "uid", "signerId"}));
  EXPECT_EQ(*error.map_get("kind"), t("unknownSigner"));
  EXPECT_TRUE(error.map_get("signerId")->is_null());
  EXPECT_EQ(error.map_get("root")->as_bytes()->size(), 32u);

  const CborValue stopped = sync_stopped_payload({tree(1, Bytes{9}), tree(2, std::nullopt)});
  ASSERT_EQ(stopped.as_array()->size(), 2u);
  EXPECT_EQ((*stopped.as_array())[0].as_map()->size(), 5u);
  EXPECT_EQ(*(*stopped.as_array())[0].map_get("signerId"), CborValue::bytes(Bytes{9}));
  EXPECT_EQ(sync_stopped_payload({}), CborValue::array({}));
}

TEST(SyncHookupSignals, TheMethodAnswersTheLatestStoppedListFromAnEmptyStart) {
  auto server = sdk::rpc_server_new();
  auto bus = std::make_shared<SignalBus>();
  register_sync_stopped(*server, bus);
  sdk::testing::RecordingSink page;
  auto ask = [&](uint64_t id) {
    sdk::rpc_server_handle(*server, sdk::rpc_request_value("sync.stopped", CborValue::array({}), id), page.sink(), nullptr,
                           sdk::rpc_server_open_connection(*server));
    return *page.values().back().map_get("data");
  };
  EXPECT_EQ(ask(1), CborValue::array({}));
  emit_sync_stopped(*bus, {tree(1, std::nullopt)});
  emit_sync_stopped(*bus, {tree(1, std::nullopt), tree(2, Bytes{3})});
  EXPECT_EQ(ask(2), sync_stopped_payload({tree(1, std::nullopt), tree(2, Bytes{3})}));
  emit_sync_stopped(*bus, {});
  EXPECT_EQ(ask(3), CborValue::array({}));
}

TEST(SyncHookupSignals, OnlyTriggerPullWithUidBytesStartsAPull) {
  boost::asio::thread_pool pool(1);
  sync::SyncOptions o;
  o.runtime = pool.get_executor();
  auto client = sync::sync_client_new(Store(nullptr), std::move(o));
  const Bytes uid(32, 5);
  {
    std::lock_guard lock(client->sessions_mutex);
    client->sessions["k"] = sync::PeerSession{uid, nullptr, 0, true, false};  // a pull under way
  }
  struct Case {
    const char* what;
    std::string name;
    std::vector<CborValue> args;
    bool pulls;
  };
  const std::vector<Case> cases = {
      {"text argument", "sync.trigger_pull", {t("05")}, false},
      {"no argument", "sync.trigger_pull", {}, false},
      {"another uid", "sync.trigger_pull", {CborValue::bytes(Bytes(32, 6))}, false},
      {"another signal", "sync.trigger", {CborValue::bytes(uid)}, false},
      {"the session's uid", "sync.trigger_pull", {CborValue::bytes(uid), t("extra")}, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(client->sessions_mutex);
      client->sessions["k"].again = false;
    }
    on_trigger_pull_signal(client, c.name, c.args);
    std::lock_guard lock(client->sessions_mutex);
    EXPECT_EQ(client->sessions["k"].again, c.pulls) << c.what;
  }
}

}  // namespace sync_hookup_test
}  // namespace
}  // namespace vesk::app_base
