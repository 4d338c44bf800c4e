// The dashboard's hooks into document sync, called as the sync runner will call them:
// a pull that stored something starts a reconciliation, peer presence reaches the page
// as a signal with its six keys in order, and "document.changed" (that exact name
// only) goes to the peers that hold a "signals" request on the sync endpoint.
#include <atomic>

#include "app-base/signal_bus.h"
#include "dashboard/lib/sync_hooks.h"
#include "dashboard/lib/tests/page.h"

namespace vesk::dashboard {
namespace {
namespace sync_hooks_test {

using namespace testing;

sdk::Peer a_peer() {
  sdk::Peer p;
  p.luid = Bytes(32, 1);
  p.ruid = Bytes(32, 2);
  p.rhid = Bytes(32, 3);
  p.rsid = Bytes(32, 4);
  p.protocol = "dashboard";
  p.online = false;  // the hook, not the record, says which way
  return p;
}

CborValue presence(bool online) {
  return map({{t("luid"), b(Bytes(32, 1))},
              {t("ruid"), b(Bytes(32, 2))},
              {t("rhid"), b(Bytes(32, 3))},
              {t("rsid"), b(Bytes(32, 4))},
              {t("protocol"), t("dashboard")},
              {t("online"), CborValue::boolean(online)}});
}

TEST(SyncHooks, PullDoneReconcilesOnlyAfterAPullThatStoredSomething) {
  std::atomic<int> runs{0};
  auto hook = forward_pull_done([&] { ++runs; });
  hook(false);
  EXPECT_EQ(runs, 0);
  hook(true);
  hook(true);  // even while the first may still run
  EXPECT_EQ(runs, 2);
}

TEST(SyncHooks, PeerPresenceReachesThePageWithItsSixKeys) {
  auto bus = std::make_shared<app_base::SignalBus>();
  Page page;
  bus->attach(page.server(), "signals");
  const uint64_t id = page.send("signals", arr({}));
  ASSERT_TRUE(page.channel().wait_for(1));

  emit_peer_online(bus)(a_peer());
  emit_peer_offline(bus)(a_peer());
  ASSERT_TRUE(page.channel().wait_for(3));
  auto items = page.items_of(id);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], arr({t("peer.online"), presence(true)}));
  EXPECT_EQ(items[2], arr({t("peer.offline"), presence(false)}));
}

// A peer endpoint's server with one peer's "signals" request open on it.
struct PeerEndpoint {
  std::shared_ptr<sdk::RpcServer> server = sdk::rpc_server_new();
  std::mutex m;
  std::vector<CborValue> sent;

  PeerEndpoint() {
    sdk::rpc_server_register(*server, "signals", [](sdk::MethodCall, sdk::ReplyHandle) {});
    auto sink = sdk::make_frame_sink([this](const CborValue& v) -> std::expected<void, sdk::SdkError> {
      std::lock_guard lock(m);
      sent.push_back(v);
      return {};
    });
    const uint64_t connection = sdk::rpc_server_open_connection(*server);
    sdk::rpc_server_handle(*server, sdk::rpc_request_value("signals", arr({}), 7), sink, nullptr, connection);
  }
  std::vector<CborValue> all() {
    std::lock_guard lock(m);
    return sent;
  }
};

TEST(SyncHooks, DocumentChangedTellsThePeersToPull) {
  PeerEndpoint peer;
  auto listener = forward_document_changed(peer.server);
  const CborValue item = map({{t("sig"), i(7)}, {t("data"), arr({t("document.changed")})}});

  const CborValue args[] = {t("with"), i(1)};
  (*listener)("document.changed", args);  // its arguments are not forwarded
  EXPECT_EQ(peer.all(), std::vector<CborValue>{item});

  for (const char* other : {"Document.changed", "document.changed ", "document.change", "document.changedX", "",
                            "peer.online"})
    (*listener)(other, {});
  EXPECT_EQ(peer.all(), std::vector<CborValue>{item});
}

TEST(SyncHooks, DocumentChangedWithNoPeerListeningSendsNothing) {
  auto server = sdk::rpc_server_new();
  auto listener = forward_document_changed(server);
  (*listener)("document.changed", {});
  std::lock_guard lock(server->endpoints_lock);
  EXPECT_TRUE(server->endpoints.empty() || server->endpoints["signals"].empty());
}

}  // namespace sync_hooks_test
}  // namespace
}  // namespace vesk::dashboard
