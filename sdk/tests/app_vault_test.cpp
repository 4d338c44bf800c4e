// The app vault on disk: where it lies, the files a new vault gets, reopening it, the
// two small files' formats and the faults a damaged or foreign vault reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sdk/app_vault.h"

namespace vesk::sdk {
namespace {
namespace app_vault_test {

namespace fs = std::filesystem;

// Opens app vaults in a temporary directory and checks both the objects returned and the bytes
// left on disk. Most tests open a vault, alter or delete one of its files through the helpers
// here, then open or decode again and compare the result or the exact error text. The fixture sets
// the environment that open_app_vault reads, so it has to run before the first open. Sizes and
// offsets in the tests follow from the CBOR layout of the files.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces the whole content, so a shorter case leaves no tail of the previous one. The stream is
// closed on return, before the next read of the file.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A fresh VESK_APPS_DIR with the credential store switched off.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart, even when several run at the same time.
    root = fs::temp_directory_path() / ("vesk-vault-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("VESK_APPS_DIR", root.c_str(), 1);
    ::setenv("VESK_KEYSTORE", "off", 1);
  }
  void TearDown() override {
    fs::remove_all(root);
    ::unsetenv("VESK_APPS_DIR");
  }

  // Unwraps the vault from the credential choice and passes an error on unchanged. A second call
  // in the same test is how a vault is reopened from its files.
  std::expected<std::shared_ptr<const AppVault>, SdkError> open(const std::string& app = "Notes") {
    auto choice = open_app_vault(AutomaticCredential{}, app);
    if (!choice) return std::unexpected(choice.error());
    return std::get<std::shared_ptr<const AppVault>>(*choice);
  }

  fs::path root;
};

TEST_F(VaultTest, NewVaultUsesTheKeyFileAndWritesItsFiles) {
  auto vault = open();
  ASSERT_TRUE(vault) << vault.error().message();
  const fs::path dir = root / "Notes";
  EXPECT_EQ((*vault)->vault_dir, dir.string());
  EXPECT_EQ((*vault)->unlocked_via, keys::UnlockSource::KeyFile);
  EXPECT_EQ(fs::file_size(dir / "keyslots.key"), 32u);
  ASSERT_EQ((*vault)->key_slots.file.slots.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<keys::FileKind>((*vault)->key_slots.file.slots[0].kind));

  const Bytes cred = read_file(dir / "app-credential.cbor");
  // One byte of map header, 8 + 1 for "version" and its value, 7 + 34 for "pubkey" with 32 bytes,
  // and 12 + 74 for "sealed_seed" with 72 bytes make 137.
  ASSERT_EQ(cred.size(), 137u);
  EXPECT_EQ(cred[0], 0xA3);
  auto decoded = decode_app_credential((dir / "app-credential.cbor").string());
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->pubkey, Bytes((*vault)->signing_key.public_key.begin(), (*vault)->signing_key.public_key.end()));
  // Sealing adds 40 bytes to the 32-byte seed.
  EXPECT_EQ((*decoded)->sealed_seed.size(), 72u);
  // Opening a vault does not pin anything; the file appears with the first write_core_pin.
  EXPECT_FALSE(fs::exists(dir / "core-pin.cbor"));
}

TEST_F(VaultTest, ReopeningGivesTheSameCredential) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*first)->signing_key.public_key, (*second)->signing_key.public_key);
  EXPECT_EQ((*first)->signing_key.seed, (*second)->signing_key.seed);
  EXPECT_EQ((*second)->unlocked_via, keys::UnlockSource::KeyFile);
}

TEST_F(VaultTest, GivenChoicesPassUnchanged) {
  auto key = std::make_shared<const SigningKey>(signing_key_from_seed({}));
  auto choice = open_app_vault(CredentialChoice(key), "Notes");
  ASSERT_TRUE(choice);
  // Compares the pointers, so the very same key object must come back, and the next check shows
  // that no vault directory was made for it.
  EXPECT_EQ(std::get<std::shared_ptr<const SigningKey>>(*choice), key);
  EXPECT_FALSE(fs::exists(root / "Notes"));
}

TEST_F(VaultTest, ADeletedCredentialIsRecreatedUnderTheSameMasterKey) {
  auto first = open();
  ASSERT_TRUE(first);
  // The key slots stay, so the master key can still be unlocked, but the seed is lost with this
  // file and a new key pair has to be made.
  fs::remove(root / "Notes" / "app-credential.cbor");
  auto second = open();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*first)->signing_key.public_key, (*second)->signing_key.public_key);
  EXPECT_TRUE((*first)->master_key == (*second)->master_key);
}

TEST_F(VaultTest, ANewVaultCannotOpenAnOldPin) {
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_core_pin(**first, std::array<uint8_t, 32>{7}));
  fs::remove(root / "Notes" / "keyslots.cbor");  // the key file stays and is reused
  // The old credential file is still there, sealed under the former master key. That this open
  // succeeds with a different public key shows that a new vault replaces it instead of trying to
  // unseal it.
  auto second = open();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*first)->signing_key.public_key, (*second)->signing_key.public_key);
  auto pin = read_core_pin(**second);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().message(), "wrong secret (or tampered slot)");
}

TEST_F(VaultTest, PinRoundTripAndReplace) {
  auto vault = open();
  ASSERT_TRUE(vault);
  // A pin that does not exist is a success holding an empty optional; an error is kept for a file
  // that is there but cannot be read.
  auto none = read_core_pin(**vault);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::array<uint8_t, 32> a{}, b{};
  a.fill(0x11);
  b.fill(0x22);
  ASSERT_TRUE(write_core_pin(**vault, a));
  // Map header 1, "version" and its value 8 + 1, "sealed" 7, then a 2-byte header and 72 sealed
  // bytes: 91.
  EXPECT_EQ(fs::file_size(root / "Notes" / "core-pin.cbor"), 91u);
  ASSERT_TRUE(write_core_pin(**vault, b));
  auto pin = read_core_pin(**vault);
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ(**pin, b);
  // No temporary file may be left behind after the pin has been replaced.
  EXPECT_FALSE(fs::exists(root / "Notes" / "core-pin.tmp"));
}

TEST_F(VaultTest, AnotherAppNameIsNotSealedForIt) {
  auto vault = open();
  ASSERT_TRUE(vault);
  const std::string dir = (root / "Notes").string();
  // Calls the loader directly because open("notes") would look in a directory of that name.
  // Directory, slots and master key are the right ones here, so the app name, which differs only
  // in case, is the sole cause of the refusal.
  auto other = load_app_credential(dir, (*vault)->key_slots, (*vault)->master_key, "notes", keys::UnlockSource::KeyFile);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), SecretsErrorKind::NotSealedForApp);
  EXPECT_EQ(other.error().message(), "app credential " + dir + "/app-credential.cbor was not sealed for app notes");
}

TEST_F(VaultTest, LockedVaultListsItsSlotKinds) {
  const fs::path dir = root / "Notes";
  fs::create_directories(dir);
  // Neither slot can be opened by the key file or the credential store, and the test supplies no
  // passphrase or recovery secret, so the vault stays locked and the error lists what could unlock
  // it.
  keys::KeySlotFile file;
  file.version = 1;
  keys::Slot pass;
  pass.id = 1;
  pass.kind = keys::PassphraseKind{};
  pass.wrapped.assign(48, 0);
  keys::Slot rec;
  rec.id = 2;
  rec.kind = keys::RecoveryKind{};
  rec.wrapped.assign(48, 0);
  file.slots = {pass, rec};
  write_file(dir / "keyslots.cbor", keys::encode_key_slot_file(file));
  auto vault = open();
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().message(), "app credential: " + dir.string() +
                                         ": app secrets are locked; available slots: [\"passphrase\", \"recovery\"]");
}

TEST_F(VaultTest, ADirectoryInPlaceOfTheKeySlotFileIsRefused) {
  // Creates a directory under the file's name. Something that exists but is no usable file must
  // not pass for a missing one, which would start a new vault in its place.
  fs::create_directories(root / "Notes" / "keyslots.cbor");
  auto vault = open();
  ASSERT_FALSE(vault);
  EXPECT_NE(vault.error().message().find("key-slot file exists"), std::string::npos) << vault.error().message();
}

TEST_F(VaultTest, EmptyAppsDirMeansTheWorkingDirectory) {
  ::setenv("VESK_APPS_DIR", "", 1);
  // The name comes back bare, with no slash in front, so the path is relative.
  EXPECT_EQ(apps_dir("Notes"), "Notes");
  ::setenv("VESK_APPS_DIR", "/x/y", 1);
  EXPECT_EQ(apps_dir("Notes"), "/x/y/Notes");
}

// Credential files as they may be found on disk, and what reading them gives.
TEST_F(VaultTest, CredentialFileReadingRules) {
  auto vault = open();
  ASSERT_TRUE(vault);
  const fs::path path = root / "Notes" / "app-credential.cbor";
  const Bytes good = read_file(path);
  auto parsed = decode_cbor(good);
  ASSERT_TRUE(parsed);
  // The entries keep their order in the file: version at 0, pubkey at 1, sealed_seed at 2. The
  // variants below are edits of copies by these indexes.
  const CborValue::Map entries = *parsed->as_map();
  auto with = [&](CborValue::Map m) { return encode_value(CborValue::map(std::move(m))); };

  CborValue::Map extra = entries;
  extra.emplace_back(CborValue::text("note"), CborValue::text("ignored"));
  CborValue::Map repeated = entries;
  repeated.push_back(entries[1]);
  CborValue::Map v2 = entries;
  v2[0].second = CborValue::integer(2);
  CborValue::Map vtext = entries;
  vtext[0].second = CborValue::text("app-credential-v1");
  CborValue::Map byte_key = entries;
  // The key has the same letters but is a CBOR byte string instead of text, and is still
  // recognised.
  byte_key[1].first = CborValue::bytes(Bytes{'p', 'u', 'b', 'k', 'e', 'y'});
  CborValue::Map as_array = entries;
  CborValue::Array ints;
  // Turns the 32 key bytes into an array of 32 integers, another form the reader accepts for the
  // same value.
  for (uint8_t b : *entries[1].second.as_bytes()) ints.push_back(CborValue::integer(b));
  as_array[1].second = CborValue::array(ints);
  CborValue::Map missing(entries.begin(), entries.begin() + 2);

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"extra keys", with(extra), nullptr},
      {"byte-string key", with(byte_key), nullptr},
      {"pubkey as integer array", with(as_array), nullptr},
      {"repeated pubkey", with(repeated), "app credential file is not valid: duplicate field `pubkey`"},
      {"version 2", with(v2), "app credential file is not valid: unsupported version 2"},
      {"version as text", with(vtext),
       "app credential file is not valid: invalid type: string \"app-credential-v1\", expected u32"},
      {"missing sealed_seed", with(missing), "app credential file is not valid: missing field `sealed_seed`"},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    auto r = decode_app_credential(path.string());
    if (!c.error) {
      EXPECT_TRUE(r && *r) << c.name;
      // Decoding alone checks just the form; opening the vault also shows that the seed still
      // unseals and matches the public key.
      auto reopened = open();
      EXPECT_TRUE(reopened) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // 0xA3 promises three entries and 0x61 a one-letter text, but the input ends there.
  write_file(path, Bytes{0xA3, 0x61});
  auto truncated = decode_app_credential(path.string());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), SecretsErrorKind::InvalidCredential);
}

TEST_F(VaultTest, ASwappedPublicKeyIsRefused) {
  auto vault = open();
  ASSERT_TRUE(vault);
  const fs::path path = root / "Notes" / "app-credential.cbor";
  Bytes bytes = read_file(path);
  // The terms are the map header, the key "version", its value, the key "pubkey" and the 2-byte
  // header of the byte string: offset 19. Flipping a bit keeps the file well formed, so only the
  // comparison with the key derived from the sealed seed can catch it.
  bytes[1 + 8 + 1 + 7 + 2] ^= 1;  // first byte of the stored public key
  write_file(path, bytes);
  auto again = open();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("public key does not match sealed seed"), std::string::npos);
}

TEST_F(VaultTest, APinOfAnotherVersionStillReads) {
  auto vault = open();
  ASSERT_TRUE(vault);
  std::array<uint8_t, 32> key{};
  key.fill(0x5a);
  ASSERT_TRUE(write_core_pin(**vault, key));
  const fs::path path = root / "Notes" / "core-pin.cbor";
  Bytes bytes = read_file(path);
  ASSERT_EQ(bytes[9], 0x01);  // the version's value after 0xA2 and "version"
  // Small integers take one byte in CBOR, so the layout stays intact. A credential file of another
  // version is refused, but a pin is read whatever its version says.
  bytes[9] = 0x07;
  write_file(path, bytes);
  auto pin = read_core_pin(**vault);
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ(**pin, key);

  // The last byte belongs to the sealed value, so the file still parses and the change shows up
  // only when it is unsealed.
  bytes[bytes.size() - 1] ^= 1;
  write_file(path, bytes);
  auto tampered = read_core_pin(**vault);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(), "wrong secret (or tampered slot)");

  write_file(path, encode_value(CborValue::map({{CborValue::text("version"), CborValue::integer(1)}})));
  auto missing = read_core_pin(**vault);
  ASSERT_FALSE(missing);
  // The text speaks of the credential file although the pin was read; both files report a missing
  // field in the same words.
  EXPECT_EQ(missing.error().message(), "app credential file is not valid: missing field `sealed`");
}

}  // namespace app_vault_test
}  // namespace
}  // namespace vesk::sdk
