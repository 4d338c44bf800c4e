// The apps database as the core sees it across restarts: what survives a save and a
// load, what a damaged file turns into, the permission answers, and that a change that
// cannot reach the disk is reported and leaves the old file whole.
#include "core/apps/vesk_apps.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/cbor/vesk_cbor.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {
namespace apps_db_test {

using Id = std::array<uint8_t, 32>;

Id id(uint8_t tag, uint8_t sub = 0) {
  Id v{};
  v.fill(tag);
  v[31] = sub;
  return v;
}

std::string g_out;
int capture(const char* fmt, va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_out += buf;
  return n;
}

bool exists(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0;
}

long file_size(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void write_file(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class AppsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    g_out.clear();
    char tmpl[] = "/tmp/vesk-appsdb-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_cwd_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    vesk_app_db_clear(&core_);
    vesk_app_db_clear(&other_);
    vesk_platform_install_defaults();
    unlink(VESK_APPS_DB_FILE);
    unlink(VESK_APPS_DB_FILE ".tmp");
    EXPECT_EQ(chdir(old_cwd_), 0);
    free(old_cwd_);
    rmdir(dir_.c_str());
  }

  vesk_app_permission* store(const Id& vsid, const char* name = "app", bool admin = false) {
    const char protocols[2][VESK_APP_PROTOCOL_SIZE] = {"chat", "files"};
    return vesk_app_db_store_app(&core_, vsid.data(), name, protocols, 2, admin);
  }

  // The table as a second core reads it from the file.
  vesk_core& reloaded() {
    vesk_app_db_clear(&other_);
    EXPECT_EQ(vesk_app_db_load(&other_), 0);
    return other_;
  }

  vesk_core core_{};
  vesk_core other_{};
  std::string dir_;
  char* old_cwd_ = nullptr;
};

TEST_F(AppsDb, FullyConfiguredAppSurvivesSaveAndLoad) {
  Id vsid = id(0xA1);
  const char protocols[2][VESK_APP_PROTOCOL_SIZE] = {"0123456789", "abcdefghij"};
  ASSERT_NE(vesk_app_db_store_app(&core_, vsid.data(), "a name of exactly 31 bytes long", protocols, 2, true),
            nullptr);
  for (uint8_t i = 0; i < VESK_APP_MAX_IDENTITIES; i++) {
    ASSERT_EQ(vesk_app_db_grant_identity(&core_, vsid.data(), id(0x10 + i).data()), 0);
    uint8_t contacts[VESK_APP_MAX_CONTACTS][32];
    for (uint8_t c = 0; c < VESK_APP_MAX_CONTACTS; c++) memcpy(contacts[c], id(0x80 + c, i).data(), 32);
    ASSERT_EQ(vesk_app_db_set_contacts(&core_, vsid.data(), id(0x10 + i).data(), 2 + i % 2, contacts, 32), 0);
  }
  for (uint8_t i = 0; i < VESK_APP_MAX_PINS; i++)
    ASSERT_EQ(vesk_pins_add(&core_, vsid.data(), id(0x10).data(), id(0x40, i).data(), id(0x60, i).data(), i % 2,
                            static_cast<uint8_t>(200 + i)),
              0);
  // More than a fixed 13180-byte buffer per app would have held.
  EXPECT_GT(file_size(VESK_APPS_DB_FILE), 13180);

  vesk_app_permission* a = vesk_app_permission_find(&reloaded(), vsid.data());
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "a name of exactly 31 bytes long");
  EXPECT_EQ(a->admin, 1);
  EXPECT_EQ(a->denied, 0);
  ASSERT_EQ(a->protocol_count, 2);
  EXPECT_STREQ(a->protocols[0], "0123456789");
  EXPECT_STREQ(a->protocols[1], "abcdefghij");
  ASSERT_EQ(a->identity_count, VESK_APP_MAX_IDENTITIES);
  for (uint8_t i = 0; i < VESK_APP_MAX_IDENTITIES; i++) {
    EXPECT_EQ(memcmp(a->identities[i], id(0x10 + i).data(), 32), 0);
    vesk_app_contact_setting* s = vesk_app_db_get_contacts(&other_, vsid.data(), id(0x10 + i).data());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->mode, 2 + i % 2);
    ASSERT_EQ(s->contact_count, VESK_APP_MAX_CONTACTS);
    for (uint8_t c = 0; c < VESK_APP_MAX_CONTACTS; c++) EXPECT_EQ(memcmp(s->contacts[c], id(0x80 + c, i).data(), 32), 0);
  }
  int pins = 0;
  for (vesk_app_pin* p = a->pins; p; p = p->next, pins++) {
    uint8_t i = static_cast<uint8_t>(VESK_APP_MAX_PINS - 1 - pins);  // newest first
    EXPECT_EQ(memcmp(p->ruid, id(0x40, i).data(), 32), 0);
    EXPECT_EQ(memcmp(p->rhid, id(0x60, i).data(), 32), 0);
    EXPECT_EQ(p->policy, i % 2);
    EXPECT_EQ(p->priority, 200 + i);
  }
  EXPECT_EQ(pins, VESK_APP_MAX_PINS);
}

TEST_F(AppsDb, TinyOrMissingFileIsAnEmptyTableWithoutAMessage) {
  for (size_t n : {0, 1, 4}) {
    store(id(1));
    write_file(VESK_APPS_DB_FILE, std::vector<uint8_t>(n, 0xbf));
    EXPECT_EQ(vesk_app_db_load(&core_), 0) << n;
    EXPECT_EQ(vesk_app_db_count(&core_), 0) << n;
  }
  unlink(VESK_APPS_DB_FILE);
  EXPECT_EQ(vesk_app_db_load(&core_), 0);
  EXPECT_EQ(g_out, "");
}

TEST_F(AppsDb, DamagedFilesLoadWhatIsValid) {
  // {"apps": [{"vsid": 31 bytes}, {"vsid": 32 bytes, "name": 40 bytes, "admin": 1, "identities": [h'00', 32 bytes]}, 7]}
  uint8_t buf[512];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_array(&w, "apps");
  vesk_cbor_writer_open_map_element(&w);
  vesk_cbor_put_bytes(&w, "vsid", id(7).data(), 31);
  vesk_cbor_writer_close(&w);
  vesk_cbor_writer_open_map_element(&w);
  vesk_cbor_put_bytes(&w, "vsid", id(8).data(), 32);
  vesk_cbor_put_text(&w, "name", "a name far too long for its 32-byte field");
  vesk_cbor_put_int(&w, "admin", 1);
  vesk_cbor_put_array(&w, "identities");
  vesk_cbor_add_bytes(&w, id(9).data(), 1);
  vesk_cbor_add_bytes(&w, id(9).data(), 32);
  vesk_cbor_writer_close(&w);
  vesk_cbor_writer_close(&w);
  vesk_cbor_add_raw(&w, reinterpret_cast<const uint8_t*>("\x07"), 1);
  size_t len = vesk_cbor_writer_finish(&w);
  ASSERT_GT(len, 0u);
  write_file(VESK_APPS_DB_FILE, std::vector<uint8_t>(buf, buf + len));

  ASSERT_EQ(vesk_app_db_load(&core_), 0);
  ASSERT_EQ(vesk_app_db_count(&core_), 1);
  vesk_app_permission* a = vesk_app_permission_find(&core_, id(8).data());
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "");
  EXPECT_EQ(a->admin, 0);
  ASSERT_EQ(a->identity_count, 1);
  EXPECT_EQ(memcmp(a->identities[0], id(9).data(), 32), 0);

  // The next save no longer holds the dropped record.
  ASSERT_EQ(vesk_app_db_set_admin(&core_, id(8).data(), true), 0);
  EXPECT_EQ(vesk_app_db_count(&reloaded()), 1);

  // A file cut short anywhere loads without a crash.
  std::vector<uint8_t> whole = read_file(VESK_APPS_DB_FILE);
  for (size_t cut = 5; cut < whole.size(); cut += 7) {
    write_file(VESK_APPS_DB_FILE, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
    EXPECT_EQ(vesk_app_db_load(&other_), 0) << cut;
  }
}

TEST_F(AppsDb, RecordsKeepTheirOrderAndNewestSettingsComeFirst) {
  store(id(1), "first");
  store(id(2), "second");
  Id v = id(1);
  ASSERT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x10).data()), 0);
  ASSERT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x11).data()), 0);
  ASSERT_EQ(vesk_app_db_set_contacts(&core_, v.data(), id(0x10).data(), VESK_APP_CONTACTS_ALL, nullptr, 0), 0);
  ASSERT_EQ(vesk_app_db_set_contacts(&core_, v.data(), id(0x11).data(), VESK_APP_CONTACTS_ALL, nullptr, 0), 0);
  ASSERT_EQ(vesk_pins_add(&core_, v.data(), id(0x10).data(), id(0x20).data(), id(0x30).data(), 0, 1), 0);
  ASSERT_EQ(vesk_pins_add(&core_, v.data(), id(0x10).data(), id(0x21).data(), id(0x30).data(), 0, 1), 0);

  // The file holds newest first; loading keeps the file's order.
  vesk_core& loaded = reloaded();
  ASSERT_EQ(vesk_app_db_count(&loaded), 2);
  EXPECT_STREQ(loaded.app_permissions->name, "first");
  EXPECT_STREQ(loaded.app_permissions->next->name, "second");
  vesk_app_permission* a = loaded.app_permissions;
  EXPECT_EQ(a->contact_settings->uid[0], 0x11);
  EXPECT_EQ(a->contact_settings->next->uid[0], 0x10);
  EXPECT_EQ(a->pins->ruid[0], 0x21);
  EXPECT_EQ(a->pins->next->ruid[0], 0x20);

  // One added after loading is written first.
  ASSERT_EQ(vesk_pins_add(&loaded, v.data(), id(0x10).data(), id(0x22).data(), id(0x30).data(), 0, 1), 0);
  vesk_core again{};
  ASSERT_EQ(vesk_app_db_load(&again), 0);
  vesk_app_pin* p = vesk_app_permission_find(&again, v.data())->pins;
  EXPECT_EQ(p->ruid[0], 0x22);
  EXPECT_EQ(p->next->ruid[0], 0x21);
  EXPECT_EQ(p->next->next->ruid[0], 0x20);
  vesk_app_db_clear(&again);
}

TEST_F(AppsDb, StoreDenyRemoveAndAdmins) {
  ASSERT_NE(store(id(1), "one", true), nullptr);
  ASSERT_NE(store(id(2), "two"), nullptr);
  EXPECT_EQ(vesk_app_db_count_admins(&core_), 1);
  ASSERT_EQ(vesk_app_db_deny_app(&core_, id(1).data(), "one again"), 0);
  vesk_app_permission* a = vesk_app_permission_find(&reloaded(), id(1).data());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->denied, 1);
  EXPECT_EQ(a->admin, 0);
  EXPECT_EQ(a->protocol_count, 2);  // a denial keeps the protocols
  EXPECT_STREQ(a->name, "one again");
  EXPECT_EQ(vesk_app_db_count_admins(&core_), 0);

  EXPECT_EQ(vesk_app_db_set_admin(&core_, id(3).data(), true), -1);
  EXPECT_EQ(vesk_app_db_remove(&core_, id(3).data()), -1);
  ASSERT_EQ(vesk_app_db_remove(&core_, id(1).data()), 0);
  EXPECT_EQ(vesk_app_permission_find(&reloaded(), id(1).data()), nullptr);
  EXPECT_EQ(vesk_app_db_count(&other_), 1);
}

TEST_F(AppsDb, IdentityGrantsAndRevocations) {
  Id v = id(1);
  store(v);
  EXPECT_EQ(vesk_app_db_grant_identity(&core_, id(9).data(), id(0x10).data()), -1);
  ASSERT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x10).data()), 0);

  // Granting again changes nothing and writes nothing.
  ASSERT_EQ(unlink(VESK_APPS_DB_FILE), 0);
  EXPECT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x10).data()), 0);
  EXPECT_FALSE(exists(VESK_APPS_DB_FILE));
  EXPECT_EQ(vesk_app_permission_find(&core_, v.data())->identity_count, 1);

  for (uint8_t i = 1; i < 5; i++) ASSERT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x10 + i).data()), 0);
  ASSERT_EQ(vesk_app_db_set_contacts(&core_, v.data(), id(0x12).data(), VESK_APP_CONTACTS_ALL, nullptr, 0), 0);
  ASSERT_EQ(vesk_app_db_revoke_identity(&core_, v.data(), id(0x12).data()), 0);
  vesk_app_permission* a = vesk_app_permission_find(&reloaded(), v.data());
  ASSERT_EQ(a->identity_count, 4);
  const uint8_t expected[] = {0x10, 0x11, 0x13, 0x14};
  for (int i = 0; i < 4; i++) EXPECT_EQ(a->identities[i][0], expected[i]);
  EXPECT_EQ(a->identities[4][0], 0);
  EXPECT_EQ(a->contact_settings, nullptr);
  EXPECT_FALSE(vesk_app_db_has_identity(&core_, v.data(), id(0x12).data()));
  EXPECT_EQ(vesk_app_db_revoke_identity(&core_, v.data(), id(0x12).data()), -1);

  for (uint8_t i = 5; i < 9; i++) ASSERT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x10 + i).data()), 0);
  g_out.clear();
  EXPECT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x30).data()), -2);
  EXPECT_EQ(g_out, "App has reached max identities limit\n");
}

TEST_F(AppsDb, ContactSettings) {
  Id v = id(1);
  store(v);
  EXPECT_EQ(vesk_app_db_set_contacts(&core_, id(9).data(), id(0x10).data(), 1, nullptr, 0), -1);
  EXPECT_EQ(vesk_app_db_set_contacts(&core_, v.data(), id(0x10).data(), 1, nullptr, 0), -2);
  ASSERT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x10).data()), 0);
  ASSERT_EQ(vesk_app_db_set_contacts(&core_, v.data(), id(0x10).data(), VESK_APP_CONTACTS_ALL, nullptr, 0), 0);
  ASSERT_NE(vesk_app_db_get_contacts(&core_, v.data(), id(0x10).data()), nullptr);
  // "none" without contacts removes the setting.
  ASSERT_EQ(vesk_app_db_set_contacts(&core_, v.data(), id(0x10).data(), VESK_APP_CONTACTS_NONE, nullptr, 0), 0);
  EXPECT_EQ(vesk_app_db_get_contacts(&core_, v.data(), id(0x10).data()), nullptr);
  // More than 32 contacts keep the first 32.
  uint8_t many[40][32];
  for (uint8_t i = 0; i < 40; i++) memcpy(many[i], id(0x50 + i).data(), 32);
  ASSERT_EQ(vesk_app_db_set_contacts(&core_, v.data(), id(0x10).data(), VESK_APP_CONTACTS_ALLOW, many, 40), 0);
  EXPECT_EQ(vesk_app_db_get_contacts(&core_, v.data(), id(0x10).data())->contact_count, 32);

  EXPECT_EQ(vesk_app_contact_mode_from_name("deny"), VESK_APP_CONTACTS_DENY);
  EXPECT_EQ(vesk_app_contact_mode_from_name("everyone"), VESK_APP_CONTACTS_NONE);
  EXPECT_STREQ(vesk_app_contact_mode_name(VESK_APP_CONTACTS_ALLOW), "allow");
}

TEST_F(AppsDb, WhichPeersAnAppMayReachAndSee) {
  Id app = id(1), admin = id(2), luid = id(0x10), listed = id(0x20), other = id(0x21);
  store(app);
  store(admin, "admin", true);
  ASSERT_EQ(vesk_app_db_grant_identity(&core_, app.data(), luid.data()), 0);
  struct Case {
    int32_t mode;
    bool with_list;
    bool listed_allowed, other_allowed;
  } cases[] = {
      {VESK_APP_CONTACTS_ALL, false, true, true},     {VESK_APP_CONTACTS_ALLOW, true, true, false},
      {VESK_APP_CONTACTS_ALLOW, false, false, false}, {VESK_APP_CONTACTS_DENY, true, false, true},
      {VESK_APP_CONTACTS_DENY, false, true, true},    {VESK_APP_CONTACTS_NONE, true, false, false},
      {9, true, false, false},
  };
  for (const Case& c : cases) {
    const uint8_t(*list)[32] = reinterpret_cast<const uint8_t(*)[32]>(listed.data());
    ASSERT_EQ(vesk_app_db_set_contacts(&core_, app.data(), luid.data(), c.mode, c.with_list ? list : nullptr,
                                       c.with_list ? 1 : 0),
              0);
    EXPECT_EQ(vesk_app_db_contact_allowed(&core_, app.data(), luid.data(), listed.data()), c.listed_allowed) << c.mode;
    EXPECT_EQ(vesk_app_db_contact_allowed(&core_, app.data(), luid.data(), other.data()), c.other_allowed) << c.mode;
    EXPECT_EQ(vesk_app_db_peer_allowed(&core_, app.data(), luid.data(), other.data()), c.other_allowed) << c.mode;
    // Another host of the granted identity itself is always visible.
    EXPECT_TRUE(vesk_app_db_peer_allowed(&core_, app.data(), luid.data(), luid.data()));
  }
  // Without the identity granted nothing is visible; an admin sees everything; an
  // unknown app nothing.
  EXPECT_FALSE(vesk_app_db_peer_allowed(&core_, app.data(), other.data(), other.data()));
  EXPECT_TRUE(vesk_app_db_peer_allowed(&core_, admin.data(), other.data(), listed.data()));
  EXPECT_TRUE(vesk_app_db_contact_allowed(&core_, admin.data(), other.data(), listed.data()));
  EXPECT_FALSE(vesk_app_db_peer_allowed(&core_, id(3).data(), luid.data(), luid.data()));
}

TEST_F(AppsDb, PinsReplaceLimitRemoveAndMerge) {
  Id a = id(1), b = id(2), l = id(0x10), r = id(0x20), h = id(0x30);
  store(a);
  store(b);
  EXPECT_EQ(vesk_pins_add(&core_, id(3).data(), l.data(), r.data(), h.data(), 0, 0), -1);
  ASSERT_EQ(vesk_pins_add(&core_, a.data(), l.data(), r.data(), h.data(), VESK_APP_PIN_EAGER, 5), 0);
  ASSERT_EQ(vesk_pins_add(&core_, b.data(), l.data(), r.data(), h.data(), VESK_APP_PIN_ALWAYS, 9), 0);
  ASSERT_EQ(vesk_pins_add(&core_, b.data(), l.data(), id(0x21).data(), h.data(), VESK_APP_PIN_EAGER, 7), 0);
  vesk_app_pin* merged = vesk_pins_collect(&core_);
  int count = 0;
  for (vesk_app_pin* p = merged; p; p = p->next, count++) {
    if (p->ruid[0] != 0x20) continue;
    EXPECT_EQ(p->policy, VESK_APP_PIN_ALWAYS);
    EXPECT_EQ(p->priority, 5);
  }
  EXPECT_EQ(count, 2);
  vesk_pins_free(merged);

  // The same peer again replaces policy and priority.
  ASSERT_EQ(vesk_pins_add(&core_, a.data(), l.data(), r.data(), h.data(), VESK_APP_PIN_ALWAYS, 1), 0);
  vesk_app_permission* pa = vesk_app_permission_find(&core_, a.data());
  EXPECT_EQ(pa->pins->next, nullptr);
  EXPECT_EQ(pa->pins->priority, 1);

  for (uint8_t i = 1; i < VESK_APP_MAX_PINS; i++)
    ASSERT_EQ(vesk_pins_add(&core_, a.data(), l.data(), id(0x40, i).data(), h.data(), 0, 0), 0);
  g_out.clear();
  EXPECT_EQ(vesk_pins_add(&core_, a.data(), l.data(), id(0x41).data(), h.data(), 0, 0), -2);
  EXPECT_EQ(g_out, "App has reached max pins limit (32)\n");

  EXPECT_EQ(vesk_pins_remove(&core_, a.data(), l.data(), id(0x41).data(), h.data()), -1);
  ASSERT_EQ(vesk_pins_remove(&core_, a.data(), l.data(), r.data(), h.data()), 0);
  int left = 0;
  for (vesk_app_pin* p = vesk_app_permission_find(&reloaded(), a.data())->pins; p; p = p->next) left++;
  EXPECT_EQ(left, VESK_APP_MAX_PINS - 1);
}

long failing_write(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

long short_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len > 8 ? 8 : len); }

TEST_F(AppsDb, AFailedWriteIsReportedAndTheOldFileStaysWhole) {
  Id v = id(1);
  store(v, "kept");
  std::vector<uint8_t> before = read_file(VESK_APPS_DB_FILE);

  vesk_fs_set_write(failing_write);
  g_out.clear();
  EXPECT_EQ(vesk_app_db_grant_identity(&core_, v.data(), id(0x10).data()), VESK_APP_DB_SAVE_FAILED);
  EXPECT_EQ(vesk_app_db_set_admin(&core_, v.data(), true), VESK_APP_DB_SAVE_FAILED);
  EXPECT_EQ(vesk_app_db_deny_app(&core_, v.data(), "gone"), -1);
  EXPECT_EQ(store(id(2)), nullptr);
  EXPECT_NE(g_out.find("Failed to write app db"), std::string::npos);
  EXPECT_EQ(read_file(VESK_APPS_DB_FILE), before);
  EXPECT_FALSE(exists(VESK_APPS_DB_FILE ".tmp"));

  // Partial writes are carried on until the whole table is out.
  vesk_fs_set_write(short_write);
  ASSERT_EQ(vesk_app_db_save(&core_), 0);
  EXPECT_EQ(vesk_app_db_count(&reloaded()), 2);
  EXPECT_TRUE(vesk_app_db_has_identity(&other_, v.data(), id(0x10).data()));
}

}  // namespace apps_db_test
}  // namespace
