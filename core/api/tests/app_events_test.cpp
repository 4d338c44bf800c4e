// Writable wake-ups: apps waiting on a connection are each told once, in a rotating
// order, and only while they are registered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/app_server.h"
#include "document-store/cbor/cbor.h"

namespace {
namespace app_events_test {

struct RegisteredApp {
  int core_fd = -1, app_fd = -1, slot = -1;
  uint8_t vsid[32] = {};
};

class Writable : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    app_slots_init();
    apps_.reserve(VESK_SERVICE_SLOTS);  // references handed out stay valid
    core_ = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    vesk_service_table_init(core_);
    ctx_ = static_cast<vesk_context*>(calloc(1, sizeof(vesk_context)));
    memset(ctx_->luid, 0x11, 32);
    memset(ctx_->ruid, 0x22, 32);
    memset(ctx_->rhid, 0x33, 32);
  }
  void TearDown() override {
    for (RegisteredApp& a : apps_) {
      app_server_slot(a.slot)->registered = 0;
      app_connection_cleanup(core_, a.slot);
      close(a.core_fd);
      close(a.app_fd);
    }
    free(core_->services);
    free(core_);
    free(ctx_);
  }
  // A registered app in the next free service entry, on an app slot of its own.
  RegisteredApp& add(uint8_t tag) {
    RegisteredApp a;
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    a.core_fd = pair[0];
    a.app_fd = pair[1];
    a.slot = app_server_claim_slot(pair[0], -1);
    memset(a.vsid, tag, 32);
    vesk_service_entry e{};
    memcpy(e.vsid, a.vsid, 32);
    snprintf(e.name, sizeof e.name, "app%d", tag);
    EXPECT_NE(vesk_service_table_add(core_, &e), nullptr);
    app_server_bind_slot(core_, a.slot, a.vsid);
    apps_.push_back(a);
    return apps_.back();
  }
  // The frames an app has been sent so far.
  static std::vector<vesk::CborValue> received(const RegisteredApp& a) {
    std::vector<vesk::CborValue> out;
    uint8_t buf[4096];
    ssize_t n = recv(a.app_fd, buf, sizeof buf, 0);
    for (ssize_t at = 0; n > 0 && at + 5 <= n;) {
      size_t len = (size_t(buf[at + 3]) << 8) | buf[at + 4];
      auto v = vesk::decode_cbor(std::span<const uint8_t>(buf + at + 5, len));
      if (v) out.push_back(*v);
      at += static_cast<ssize_t>(5 + len);
    }
    return out;
  }

  vesk_core* core_ = nullptr;
  vesk_context* ctx_ = nullptr;
  std::vector<RegisteredApp> apps_;
};

TEST_F(Writable, WaitingAppsAreToldOnceAndTheRotationMovesOn) {
  for (uint8_t i = 0; i < VESK_SERVICE_SLOTS; i++) add(static_cast<uint8_t>(0x40 + i));
  const uint8_t unknown[32] = {9};
  EXPECT_EQ(vesk_context_wait_writable(core_, ctx_, unknown), 0);
  for (int index : {0, 3, 9}) EXPECT_EQ(vesk_context_wait_writable(core_, ctx_, apps_[index].vsid), 1u << index);
  ctx_->writable_next = 9;

  vesk_notify_writable(core_, ctx_);
  EXPECT_EQ(ctx_->writable_waiters, 0);
  EXPECT_EQ(ctx_->writable_next, 0);
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    std::vector<vesk::CborValue> got = received(apps_[i]);
    if (i != 0 && i != 3 && i != 9) {
      EXPECT_TRUE(got.empty()) << i;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(*got[0].map_get("type")->as_text(), "writable");
    EXPECT_EQ(*got[0].map_get("peer")->map_get("ruid")->as_bytes(), vesk::Bytes(32, 0x22));
  }
  // Nobody waits any more: nothing is sent, the rotation stays.
  vesk_notify_writable(core_, ctx_);
  EXPECT_TRUE(received(apps_[0]).empty());
  EXPECT_EQ(ctx_->writable_next, 0);
}

TEST_F(Writable, AnAppThatLeftIsNotWoken) {
  RegisteredApp& a = add(0x40);
  RegisteredApp& b = add(0x41);
  vesk_context_wait_writable(core_, ctx_, a.vsid);
  vesk_context_wait_writable(core_, ctx_, b.vsid);
  memset(vesk_service_find(core_, a.vsid), 0, sizeof(vesk_service_entry));
  vesk_notify_writable(core_, ctx_);
  EXPECT_TRUE(received(apps_[0]).empty());
  EXPECT_EQ(received(apps_[1]).size(), 1u);
  EXPECT_EQ(ctx_->writable_next, 1);
}

}  // namespace app_events_test
}  // namespace
