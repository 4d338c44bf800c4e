// The key file keyslots.key and a vault with the credential store switched off: the file
// is created once, owner-only, and a second process unlocks the same master key with it.
#include "keys/keys.h"
#include "keys/tests/test_support.h"
#include "keys/tests/vault_child.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {
namespace key_file_test {

using namespace vesk::keys;
using namespace keytest;

TEST(KeyFile, WrongLengthsAreRefused) {
  const std::string dir = temp_dir();
  for (std::size_t n : {0u, 31u, 33u, 4096u}) {
    const std::string path = dir + "/k" + std::to_string(n);
    write_bytes(path, Bytes(n, 1));
    chmod(path.c_str(), 0600);
    for (auto r : {read_key_file(path), create_key_file(path)}) {
      ASSERT_FALSE(r) << n;
      EXPECT_EQ(r.error().message(), "key-slot file is not valid: " + path + ": key file must be exactly 32 bytes");
    }
    EXPECT_EQ(std::filesystem::file_size(path), n);  // never replaced
  }
}

TEST(KeyFile, CreateMakesAnOwnerOnlyFileAndReusesIt) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/keyslots.key";
  umask(0);  // even with a permissive umask the key stays private
  auto made = create_key_file(path);
  umask(022);
  ASSERT_TRUE(made);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(path), Bytes(made->bytes.begin(), made->bytes.end()));
  auto again = create_key_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(*read_key_file(path), *made);
}

// A key file is the user's own 0600 file or no key at all: one that others could read
// or have written is refused before its bytes are used, by the read and by the reuse in
// create_key_file alike.
TEST(KeyFile, OnlyTheUsersOwnPrivateFileIsAKey) {
  const std::string dir = temp_dir();
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    bool refused;
  };
  const Case cases[] = {
      {"0600", 0600, false, false},
      {"0400", 0400, false, false},
      {"readable by the group", 0640, false, true},
      {"readable by all", 0644, false, true},
      {"writable by others", 0602, false, true},
      {"another user's", 0600, true, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    write_bytes(path, Bytes(32, 7));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.other_owner && (geteuid() != 0 || chown(path.c_str(), 65534, 65534) != 0)) continue;  // root only
    for (auto r : {read_key_file(path), create_key_file(path)}) {
      EXPECT_EQ(!r, c.refused) << c.name;
      if (!r)
        EXPECT_EQ(r.error().message(),
                  "key-slot file is not valid: " + path + ": key file must be this user's own file with mode 0600");
      else
        EXPECT_EQ(*r, Kek(std::span<const uint8_t, 32>(Bytes(32, 7).data(), 32)));
    }
  }
}

// The file slot keeps an absolute path, so a start from another working directory finds
// the key.
TEST(KeyFile, TheSlotStoresAnAbsolutePath) {
  const std::string dir = temp_dir();
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  ::setenv("VESK_KEYSTORE", "off", 1);
  auto f = create_key_slot_file("vault/keyslots.cbor");
  std::filesystem::create_directory("vault");
  ASSERT_TRUE(f);
  MasterKey m = generate_master_key();
  auto source = choose_keystore(*f, m, "vault", "VeskKeysTest");
  std::filesystem::current_path(old);
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_EQ(f->file.slots.size(), 1u);
  EXPECT_EQ(std::get<FileKind>(f->file.slots[0].kind).path, dir + "/vault/keyslots.key");
  auto master = unlock_silent(read_key_slot_file(read_bytes(dir + "/vault/keyslots.cbor")).value());
  ASSERT_TRUE(master && *master);
  EXPECT_EQ(**master, m);
}

TEST(KeyFile, IoFailuresNameThePath) {
  const std::string dir = temp_dir();
  auto missing = read_key_file(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "key-slot file " + dir + "/none: No such file or directory");
  std::filesystem::create_directory(dir + "/d");
  auto on_dir = create_key_file(dir + "/d");
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(on_dir.error().message(), "key-slot file " + dir + "/d: Is a directory");
  auto no_parent = create_key_file(dir + "/no/keyslots.key");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind, KeySlotError::Kind::Io);
}

TEST(KeystoreOff, ASecondProcessUnlocksWithTheKeyFile) {
  const std::string dir = temp_dir();
  ASSERT_EQ(run_shell("VESK_KEYSTORE=off " + child_command("create", dir) + " 2>" + dir + "/stderr.create"), 0);
  ASSERT_EQ(read_text(dir + "/result.create"), "key file");
  EXPECT_EQ(read_text(dir + "/stderr.create"), "");  // switched off without a message

  struct stat st{};
  ASSERT_EQ(stat((dir + "/keyslots.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = read_key_slot_file(read_bytes(dir + "/keyslots.cbor"));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->slots.size(), 1u);
  EXPECT_EQ(std::get<FileKind>(file->slots[0].kind).path, dir + "/keyslots.key");

  ASSERT_EQ(run_shell("VESK_KEYSTORE=off " + child_command("unlock", dir)), 0);
  ASSERT_EQ(read_text(dir + "/result.unlock"), "unlocked");
  EXPECT_EQ(read_text(dir + "/master.unlock"), read_text(dir + "/master.create"));
  EXPECT_EQ(read_text(dir + "/master.create").size(), 64u);
}

TEST(KeystoreOff, OnlyTheExactWordSwitchesItOff) {
  // "OFF" and "off " leave the credential store on; with no session bus it is unavailable,
  // which shows as the probe's line
  for (const char* value : {"OFF", "off "}) {
    const std::string dir = temp_dir();
    ASSERT_EQ(run_shell("env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus VESK_KEYSTORE='" +
                        value + "' " + child_command("create", dir) + " 2>" + dir + "/stderr.create"),
              0);
    EXPECT_EQ(read_text(dir + "/result.create"), "key file") << value;
    EXPECT_EQ(read_text(dir + "/stderr.create").rfind("[secrets] no platform keystore: platform keystore: ", 0), 0u)
        << read_text(dir + "/stderr.create");
  }
}

// The child step of the vault tests (see vault_child.h); skipped when run directly.
TEST(Child, Run) {
  const char* step = std::getenv("VESK_KEYS_CHILD");
  if (!step) GTEST_SKIP() << "runs only as a child of the vault tests";
  std::string s = step;
  auto colon = s.find(':');
  std::string what = s.substr(0, colon), dir = s.substr(colon + 1);
  const char* app = std::getenv("VESK_KEYS_APP");
  if (what == "create") keytest::child_create(dir, app ? app : "VeskKeysTest");
  else keytest::child_unlock(dir);
}

}  // namespace key_file_test
}  // namespace
