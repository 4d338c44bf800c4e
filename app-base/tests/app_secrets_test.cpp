// The application's secrets in a core directory: created on the first start (key file
// when the credential store is off), reopened with the same app id and no file changes,
// refused with a clear text when keyslots.cbor or app-credential.cbor are tampered
// with or keyslots.cbor is a directory, and a new credential when the old one is gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app-base/app_secrets.h"
#include "keys/keys.h"
#include "sdk/app_key.h"

namespace vesk::app_base {
namespace {
namespace app_secrets_test {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes come back exactly as stored. A file that cannot be opened
// yields an empty string rather than an error, so comparing two reads does not by itself prove
// that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so a
// read straight afterwards sees the new bytes. Existing content is replaced; a missing parent
// directory is not created.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class AppSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vesk-secrets-XXXXXX";
    root = mkdtemp(tmpl);
    // Only the path is set here. The directory is left uncreated, so the first init() in a test
    // has to make it unless the test does so beforehand.
    dir = root / "core";
    ::setenv("VESK_KEYSTORE", "off", 1);
  }
  void TearDown() override { fs::remove_all(root); }

  // Opens and returns the standard-error text.
  std::pair<std::expected<SharedVault, std::string>, std::string> init() {
    // The capture has to begin before the call and be collected after it. The braced return
    // evaluates left to right, and fetching the text also ends the capture, so init() can be
    // called again in the same test.
    testing::internal::CaptureStderr();
    auto v = init_app_secrets(dir.string(), "Vesk");
    return {std::move(v), testing::internal::GetCapturedStderr()};
  }

  std::string app_id_hex(const SharedVault& v) {
    auto id = sdk::compute_app_id(v->signing_key);
    // Six bytes give twelve hex digits plus the terminator. Each snprintf writes two digits and a
    // NUL at offset 2*i, and the next round overwrites that NUL; the last one writes offsets 10
    // and 11 and leaves the NUL at 12. Bytes 0x0a, 0xff start the text as "0aff".
    char buf[13];
    for (int i = 0; i < 6; ++i) snprintf(buf + 2 * i, 3, "%02x", id[i]);
    return buf;
  }

  fs::path root, dir;
};

TEST_F(AppSecrets, FirstStartCreatesThenReopensUnchanged) {
  auto [first, err1] = init();
  ASSERT_TRUE(first) << first.error();
  for (const char* f : {"keyslots.cbor", "keyslots.key", "app-credential.cbor"}) EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
  EXPECT_EQ(err1, "[secrets] Vesk: app id " + app_id_hex(*first) + " unlocked via key file\n");

  // The snapshot is taken between the two starts, so the comparison at the end shows that
  // reopening rewrote none of the three files.
  std::map<std::string, std::string> before;
  for (const char* f : {"keyslots.cbor", "keyslots.key", "app-credential.cbor"}) before[f] = read_file(dir / f);
  auto [second, err2] = init();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(err2, err1);
  EXPECT_EQ((*second)->master_key, (*first)->master_key);
  for (auto& [f, bytes] : before) EXPECT_EQ(read_file(dir / f), bytes) << f;
}

TEST_F(AppSecrets, ANewCredentialWhenTheOldIsGone) {
  auto [first, e1] = init();
  ASSERT_TRUE(first);
  // Only the credential goes; the key slots and key file stay. That is why the master key below
  // must be the same while the app id, computed from the signing key, must differ.
  fs::remove(dir / "app-credential.cbor");
  auto [second, e2] = init();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(app_id_hex(*second), app_id_hex(*first));
  EXPECT_EQ((*second)->master_key, (*first)->master_key);
}

// Each tampering is refused with "services: app secrets for Vesk: " and a cause; the
// files are left as they were.
TEST_F(AppSecrets, TamperedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
  };
  // Flips the lowest bit of the last byte, for example 0x41 becomes 0x40, and keeps the length.
  // The file must not be empty, since back() needs a character.
  auto flip_last = [](const fs::path& p) {
    std::string s = read_file(p);
    s.back() ^= 0x01;
    write_file(p, s);
  };
  const std::vector<Case> cases = {
      {"key-slot file bit flipped", [&](const fs::path& d) { flip_last(d / "keyslots.cbor"); }},
      {"key-slot file truncated", [&](const fs::path& d) {
         std::string s = read_file(d / "keyslots.cbor");
         write_file(d / "keyslots.cbor", s.substr(0, s.size() / 2));
       }},
      {"key file replaced", [&](const fs::path& d) { write_file(d / "keyslots.key", std::string(32, 'k')); }},
      {"credential bit flipped", [&](const fs::path& d) { flip_last(d / "app-credential.cbor"); }},
      {"credential not cbor", [&](const fs::path& d) { write_file(d / "app-credential.cbor", "garbage"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from freshly created secrets, so damage done by an earlier case cannot
    // cause the refusal seen here.
    fs::remove_all(dir);
    auto [v, e] = init();
    ASSERT_TRUE(v);
    c.tamper(dir);
    // Read after the tampering, not before: the checks below show that a refused start neither
    // repairs nor replaces the damaged files.
    std::string slots = read_file(dir / "keyslots.cbor"), cred = read_file(dir / "app-credential.cbor");
    auto [again, err] = init();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("services: app secrets for Vesk: ")) << again.error();
    EXPECT_EQ(err.find("unlocked via"), std::string::npos);
    EXPECT_EQ(read_file(dir / "keyslots.cbor"), slots);
    EXPECT_EQ(read_file(dir / "app-credential.cbor"), cred);
  }
}

// Slots that need the user cannot be opened at start-up: the text lists their kinds.
TEST_F(AppSecrets, OnlyUserSlotsLeaveTheSecretsLocked) {
  fs::create_directories(dir);
  auto file = keys::create_key_slot_file((dir / "keyslots.cbor").string());
  ASSERT_TRUE(file);
  keys::Kek kek;
  // Any fixed bytes will do, because the test looks only at the slot kinds named in the refusal
  // and never opens a slot with this key.
  kek.bytes.fill(7);
  const keys::MasterKey master = keys::generate_master_key();
  ASSERT_TRUE(keys::add_slot(*file, master, keys::PassphraseKind{}, kek));
  auto [one, e1] = init();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "services: app secrets for Vesk: app secrets are locked; available slots: [\"passphrase\"]");
  // The second slot is added through the same file object after one refused start, so the next
  // text must name both kinds, passphrase first.
  ASSERT_TRUE(keys::add_slot(*file, master, keys::RecoveryKind{}, kek));
  auto [two, e2] = init();
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().ends_with("available slots: [\"passphrase\", \"recovery\"]")) << two.error();
  // A locked start must stop before it makes a credential.
  EXPECT_FALSE(fs::exists(dir / "app-credential.cbor"));
}

TEST_F(AppSecrets, ADirectoryNamedKeySlotFileIsRefused) {
  // Creates the core directory as well as the directory that takes the key-slot file's name.
  fs::create_directories(dir / "keyslots.cbor");
  auto [v, e] = init();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("services: app secrets for Vesk: ")) << v.error();
  EXPECT_TRUE(v.error().ends_with("key-slot file exists")) << v.error();
}

TEST_F(AppSecrets, AnUncreatableDirectoryIsNamed) {
  // A regular file in the parent's place makes creating "core" beneath it fail whatever the user's
  // permissions are. init() always uses dir, so the function is called directly with this other
  // path.
  write_file(root / "file", "x");
  testing::internal::CaptureStderr();
  auto v = init_app_secrets((root / "file" / "core").string(), "Vesk");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(v);
  // This error carries the full path and starts without the "services: app secrets for" prefix
  // that the other refusals have.
  EXPECT_TRUE(v.error().starts_with("create state dir " + (root / "file" / "core").string() + ": ")) << v.error();
}

TEST(ServicesError, Display) { EXPECT_EQ(fmt_services_error("x"), "services: x"); }

}  // namespace app_secrets_test
}  // namespace
}  // namespace vesk::app_base
