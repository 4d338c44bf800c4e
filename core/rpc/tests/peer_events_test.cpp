// Which apps hear of a connection's remote services, in one process: the online and
// offline notices of a connection and the resend after a grant follow the apps' rights
// (admin, granted identity, contact settings) and protocols, and going offline forgets
// the services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/transports/app_server.h"
#include "document-store/cbor/cbor.h"

namespace {
namespace peer_events_test {

using vesk::Bytes;
using vesk::CborValue;

// An id built from a tag is that byte repeated 32 times, so comparing the first byte is enough to
// tell two test ids apart.
const uint8_t kLocal = 0x11, kContact = 0x22, kStranger = 0x33;

// Both ends of one socket pair: the slot is claimed with core_fd, and events() reads from app_fd
// what the core wrote. TearDown closes both.
struct AppUnderTest {
  int core_fd = -1, app_fd = -1, slot = -1;
  uint8_t vsid[32] = {};
};

class PeerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    app_slots_init();
    // add() returns a reference into this vector and the tests hold several at once. Without the
    // reserved room a later push_back could move the elements and leave the earlier references
    // dangling.
    apps_.reserve(VESK_SERVICE_SLOTS);
    // Zeroed memory rather than constructed objects: unused contexts start with null service
    // lists, and TearDown must release these blocks with free.
    core_ = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core_->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    vesk_service_table_init(core_);
  }
  void TearDown() override {
    for (AppUnderTest& a : apps_) {
      // The slot is taken down while core_ and both descriptors still exist; closing first would
      // leave it naming a descriptor that is already gone.
      app_server_slot(a.slot)->registered = 0;
      app_connection_cleanup(core_, a.slot);
      close(a.core_fd);
      close(a.app_fd);
    }
    // The tests here place connections at indexes 0 and 1 only. A test that uses a higher index
    // must raise this bound, or the services it allocated stay behind.
    for (int i = 0; i < 2; i++) vesk_remote_services_clear(&core_->pool[i]);
    // Needs a live core_, so it comes before the frees, and core_ itself goes last because the two
    // arrays are reached through it.
    vesk_app_db_clear(core_);
    free(core_->services);
    free(core_->pool);
    free(core_);
  }

  // A registered app with its apps-database record: admin, or granted `granted` (0 for
  // none) with an optional contact setting admitting `allowed`.
  AppUnderTest& add(uint8_t tag, const char* protocol1, const char* protocol2, bool admin, uint8_t granted = 0,
                    uint8_t allowed = 0) {
    AppUnderTest a;
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Without non-blocking ends, events() would hang on an app that was sent nothing, which
    // several tests expect.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    a.core_fd = pair[0];
    a.app_fd = pair[1];
    a.slot = app_server_claim_slot(pair[0], -1);
    memset(a.vsid, tag, 32);
    vesk_service_entry e{};
    memcpy(e.vsid, a.vsid, 32);
    snprintf(e.name, sizeof e.name, "app%d", tag);
    snprintf(e.protocol1, sizeof e.protocol1, "%s", protocol1);
    snprintf(e.protocol2, sizeof e.protocol2, "%s", protocol2);
    e.admin = admin;
    EXPECT_NE(vesk_service_table_add(core_, &e), nullptr);
    app_server_bind_slot(core_, a.slot, a.vsid);
    // The rights go into the record in place; p points at the core's own entry for this vsid, not
    // at a copy.
    vesk_app_permission* p = vesk_app_permission_get_or_add(core_, a.vsid);
    p->admin = admin;
    if (granted) {
      memset(p->identities[0], granted, 32);
      p->identity_count = 1;
    }
    if (allowed) {
      // The setting is handed over to the permission record through p->contact_settings, so it
      // must come from the platform allocator and must not be freed here. Its uid is the granted
      // identity, so passing `allowed` makes sense only together with a nonzero `granted`.
      auto* s = static_cast<vesk_app_contact_setting*>(vesk_platform_malloc(sizeof(vesk_app_contact_setting)));
      memset(s, 0, sizeof *s);
      memset(s->uid, granted, 32);
      s->mode = VESK_APP_CONTACTS_ALLOW;
      memset(s->contacts[0], allowed, 32);
      s->contact_count = 1;
      p->contact_settings = s;
    }
    apps_.push_back(a);
    return apps_.back();
  }

  // A connected context of (luid, ruid) whose peer offered these services.
  vesk_context* connection(int index, uint8_t luid, uint8_t ruid,
                           std::initializer_list<std::pair<uint8_t, const char*>> services) {
    vesk_context* ctx = &core_->pool[index];
    ctx->core = core_;
    ctx->state = VESK_CONTEXT_CONNECTED;
    memset(ctx->luid, luid, 32);
    memset(ctx->ruid, ruid, 32);
    // The remote host id is the same for both connections, so the tests tell them apart by their
    // rsid tags.
    memset(ctx->rhid, 0x44, 32);
    // `at` points to the link that the next service goes into, so the list keeps the order of the
    // initializer. The expected event order {0xC1, 0xC2} in the resend test follows from that.
    vesk_remote_service** at = &ctx->remote_services;
    for (auto [rsid, protocol] : services) {
      auto* s = static_cast<vesk_remote_service*>(vesk_platform_malloc(sizeof(vesk_remote_service)));
      // Zeroing also sets next to null, which ends the list after the last service.
      memset(s, 0, sizeof *s);
      memset(s->rsid, rsid, 32);
      snprintf(s->protocol, sizeof s->protocol, "%s", protocol);
      *at = s;
      at = &s->next;
    }
    return ctx;
  }

  // (rsid tag, online) of each peer event the app has been sent so far.
  static std::vector<std::pair<uint8_t, bool>> events(const AppUnderTest& a) {
    std::vector<std::pair<uint8_t, bool>> out;
    uint8_t buf[8192];
    // Reading consumes the bytes, so a second call returns just the events sent since the first.
    // The waiting frames have to fit in the buffer together.
    ssize_t n = recv(a.app_fd, buf, sizeof buf, 0);
    // When nothing is waiting, recv returns -1 and the loop does not start, which gives an empty
    // list.
    for (ssize_t at = 0; n > 0 && at + 5 <= n;) {
      // A frame has a five-byte header whose last two bytes hold the body length, high byte first:
      // 0x01 0x2C means 300 bytes, so the next frame starts 305 bytes further on.
      size_t len = (size_t(buf[at + 3]) << 8) | buf[at + 4];
      auto v = vesk::decode_cbor(std::span<const uint8_t>(buf + at + 5, len));
      at += static_cast<ssize_t>(5 + len);
      // Other messages to the app are passed over; counting them would break the exact comparisons
      // in the tests.
      if (!v || !v->map_get("peer")) continue;
      const CborValue* peer = v->map_get("peer");
      out.emplace_back((*peer->map_get("rsid")->as_bytes())[0], *peer->map_get("online")->as_bool());
    }
    return out;
  }

  vesk_core* core_ = nullptr;
  std::vector<AppUnderTest> apps_;
};

using Events = std::vector<std::pair<uint8_t, bool>>;

TEST_F(PeerEvents, OnlineAndOfflineNoticesFollowRightsAndProtocols) {
  AppUnderTest& admin = add(0x40, "chat", "", true);
  AppUnderTest& granted = add(0x41, "chat", "", false, kLocal);                     // no contact setting
  AppUnderTest& allowing = add(0x42, "chat", "", false, kLocal, kContact);          // admits the contact
  AppUnderTest& files = add(0x43, "notes", "files", false, kLocal, kContact);       // second protocol
  AppUnderTest& outsider = add(0x44, "chat", "", false, kStranger, kContact);       // acts for someone else
  vesk_context* contact = connection(0, kLocal, kContact, {{0xC1, "chat"}, {0xC2, "files"}});
  vesk_context* own_device = connection(1, kLocal, kLocal, {{0xD1, "chat"}});

  // The contact offers "chat" and "files", so an app with rights gets the one matching its
  // protocols: `files` has no use for 0xC1 and hears of 0xC2 through its second protocol.
  vesk_peers_notify_apps(core_, contact, true);
  EXPECT_EQ(events(admin), (Events{{0xC1, true}}));
  EXPECT_EQ(events(granted), Events{}) << "no contact setting admits the contact";
  EXPECT_EQ(events(allowing), (Events{{0xC1, true}}));
  EXPECT_EQ(events(files), (Events{{0xC2, true}}));
  EXPECT_EQ(events(outsider), Events{});
  EXPECT_NE(contact->remote_services, nullptr) << "online keeps the services";

  // The identity's own other host: an app granted the identity hears of it going
  // offline as it heard of it coming online, without a contact setting.
  vesk_peers_notify_apps(core_, own_device, false);
  EXPECT_EQ(events(admin), (Events{{0xD1, false}}));
  EXPECT_EQ(events(granted), (Events{{0xD1, false}}));
  EXPECT_EQ(events(allowing), (Events{{0xD1, false}}));
  EXPECT_EQ(events(outsider), Events{});
  EXPECT_EQ(own_device->remote_services, nullptr) << "offline forgets the services";

  vesk_peers_notify_apps(core_, contact, false);
  EXPECT_EQ(events(admin), (Events{{0xC1, false}}));
  EXPECT_EQ(events(files), (Events{{0xC2, false}}));
  EXPECT_EQ(contact->remote_services, nullptr);
  // The services were forgotten by the call before, so a repeated offline notice finds an empty
  // list and the admin does not hear of 0xC1 twice.
  vesk_peers_notify_apps(core_, contact, false);
  EXPECT_EQ(events(admin), Events{}) << "nothing is left to announce";
}

// The bystander is an admin with a matching protocol, so the ordinary notice would reach it; its
// silence shows that the resend is addressed by vsid. 0xC3 is left out for its protocol and 0xE1
// because its connection belongs to another local identity.
TEST_F(PeerEvents, AResendTellsOneAppAboutTheConnectionsOfItsIdentity) {
  AppUnderTest& granted = add(0x41, "chat", "files", false, kLocal, kContact);
  AppUnderTest& bystander = add(0x40, "chat", "", true);
  connection(0, kLocal, kContact, {{0xC1, "chat"}, {0xC2, "files"}, {0xC3, "other"}});
  vesk_context* elsewhere = connection(1, kStranger, kContact, {{0xE1, "chat"}});
  (void)elsewhere;

  uint8_t uid[32];
  memset(uid, kLocal, 32);
  app_resend_peers_for_identity(core_, granted.vsid, uid);
  EXPECT_EQ(events(granted), (Events{{0xC1, true}, {0xC2, true}}));
  EXPECT_EQ(events(bystander), Events{}) << "only the app named is told about remote services";
}

}  // namespace peer_events_test
}  // namespace
