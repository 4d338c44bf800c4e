// The credential store on the Secret Service: a private session bus (dbus-run-session)
// with a gnome-keyring daemon that the test starts and unlocks itself, and vault steps
// run as separate processes inside it. Without any Secret Service the vault falls back
// to its key file with the probe's line.
#include "keys/keys.h"
#include "keys/tests/test_support.h"
#include "keys/tests/vault_child.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {
namespace secret_service_test {

using namespace vesk::keys;
using namespace keytest;

namespace {

bool have(const char* program) {
  return run_shell(std::string("command -v ") + program + " >/dev/null 2>&1") == 0;
}

// Runs script lines inside a new session bus whose keyring lives under dir; the keyring
// daemon is started and unlocked first. Returns the script's exit code.
int in_keyring_session(const std::string& dir, const std::string& lines) {
  const std::string script = dir + "/session.sh";
  write_text(script,
             "set -e\n"
             "export HOME=" + dir + "/home XDG_DATA_HOME=" + dir + "/home/data XDG_RUNTIME_DIR=" + dir + "/run\n"
             "mkdir -p \"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\"\n"
             "unset DISPLAY WAYLAND_DISPLAY\n"
             "printf 'vesk-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77\n"
             // the daemon forks before it owns its bus name: without this wait a client
             // could have a second, locked daemon started by bus activation
             "gdbus wait --session --timeout 20 org.freedesktop.secrets || exit 77\n" +
                 lines);
  return run_shell("timeout 120 dbus-run-session -- sh " + script + " >" + dir + "/session.log 2>&1");
}

constexpr int kNoSecretService = 77;

struct SecretServiceTest : ::testing::Test {
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("gdbus"))
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus is not installed (scripts/setup installs them)";
  }
};

}  // namespace

TEST_F(SecretServiceTest, KeyStoredByOneProcessUnlocksInAnother) {
  const std::string dir = temp_dir();
  const std::string a = dir + "/a", b = dir + "/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  // two vaults of one application in one keyring: the second must not lock out the first
  int rc = in_keyring_session(dir, child_command("create", a) + "\n" + child_command("create", b) + "\n" +
                                       child_command("unlock", a) + "\n" + child_command("unlock", b) + "\n");
  if (rc == kNoSecretService)
    GTEST_SKIP() << "no Secret Service could be started on a private session bus:\n" << read_text(dir + "/session.log");
  ASSERT_EQ(rc, 0) << read_text(dir + "/session.log");
  for (const std::string& v : {a, b}) {
    ASSERT_EQ(read_text(v + "/result.create"), "platform keystore") << read_text(dir + "/session.log");
    ASSERT_EQ(read_text(v + "/result.unlock"), "unlocked") << read_text(v + "/result.unlock");
    EXPECT_EQ(read_text(v + "/master.unlock"), read_text(v + "/master.create"));
    EXPECT_FALSE(std::filesystem::exists(v + "/keyslots.key"));
    auto file = read_key_slot_file(read_bytes(v + "/keyslots.cbor"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->slots.size(), 1u);
    const auto& kind = std::get<KeystoreKind>(file->slots[0].kind);
    EXPECT_EQ(kind.service, "VeskKeysTest");
    EXPECT_EQ(kind.account, keystore_account_name(file->master_id));
  }
  EXPECT_NE(read_text(a + "/master.create"), read_text(b + "/master.create"));
}

TEST_F(SecretServiceTest, UnlockFailsCleanlyWhenTheEntryIsGone) {
  const std::string dir = temp_dir();
  const std::string a = dir + "/a";
  std::filesystem::create_directories(a);
  // the keyring of the second session is a new one: the entry is not there
  int rc = in_keyring_session(dir, child_command("create", a) + "\n");
  if (rc == kNoSecretService)
    GTEST_SKIP() << "no Secret Service could be started on a private session bus:\n" << read_text(dir + "/session.log");
  ASSERT_EQ(rc, 0) << read_text(dir + "/session.log");
  std::filesystem::remove_all(dir + "/home");
  ASSERT_EQ(in_keyring_session(dir, child_command("unlock", a) + "\n"), 0) << read_text(dir + "/session.log");
  EXPECT_EQ(read_text(a + "/result.unlock"), "platform keystore: no matching entry found in secure storage");
}

TEST(SecretServiceAbsent, NewVaultUsesTheKeyFileWithTheProbesLine) {
  const std::string dir = temp_dir();
  const std::string env = "env -u DISPLAY -u VESK_KEYSTORE DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus ";
  ASSERT_EQ(run_shell(env + child_command("create", dir) + " 2>" + dir + "/stderr.create"), 0);
  EXPECT_EQ(read_text(dir + "/result.create"), "key file");
  const std::string line = read_text(dir + "/stderr.create");
  EXPECT_EQ(line.rfind("[secrets] no platform keystore: platform keystore: ", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(std::filesystem::file_size(dir + "/keyslots.key"), 32u);
  ASSERT_EQ(run_shell(env + child_command("unlock", dir)), 0);
  EXPECT_EQ(read_text(dir + "/master.unlock"), read_text(dir + "/master.create"));
}

}  // namespace secret_service_test
}  // namespace
