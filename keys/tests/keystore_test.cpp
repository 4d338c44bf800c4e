// Key-encryption keys in the credential store, against an in-memory store that injects
// each failure: no entry, another vault's entry, a secret of the wrong size, a refused
// target, a store without attributes and a fault on the call's thread.
#include "keys/keys.h"
#include "keys/tests/fake_credential_store.h"
#include "keys/tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {
namespace keystore_test {

using namespace vesk::keys;
using namespace keytest;

namespace {

// Gives each test a fresh in-memory store and makes it the process-wide default, which is where
// the keystore functions look for it; they take no store as an argument. Taking it out again
// afterwards keeps entries and injected faults from reaching later tests.
struct KeystoreTest : ::testing::Test {
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  const std::string account = "keyslots/000102030405060708090a0b0c0d0e0f";
  void SetUp() override { set_default_credential_store(store); }
  void TearDown() override { set_default_credential_store(nullptr); }
  // The entry's name holds the service but not the account, so two vaults of one app meet at the
  // same entry. at() throws if nothing has been stored yet.
  FakeCredentialStore::Item& item() { return store->items.at("target:Vesk"); }
};

}  // namespace

TEST(KeystoreAccount, IsTheMasterIdInLowercaseHex) {
  std::array<uint8_t, 16> id;
  // Values below 16 check the leading zero: 5 must become "05", or the name would be too short and
  // ambiguous.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(keystore_account_name(id), "keyslots/000102030405060708090a0b0c0d0e0f");
  id.fill(0xa0);
  EXPECT_EQ(keystore_account_name(id), "keyslots/a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0");
}

TEST_F(KeystoreTest, StoreThenLoadOnThreads) {
  auto stored = keystore_store_on_thread("Vesk", account);
  ASSERT_TRUE(stored);
  // The account is saved as the username attribute. Loading compares it, which is how a vault
  // notices that the shared entry belongs to another one.
  EXPECT_EQ(item().attributes.at("username"), account);
  // The secret is the raw key itself, with no encoding around it, so its length can be checked on
  // loading.
  EXPECT_EQ(Bytes(item().secret), Bytes(stored->bytes.begin(), stored->bytes.end()));
  auto loaded = keystore_load_on_thread("Vesk", account);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *stored);
}

TEST_F(KeystoreTest, LoadFailures) {
  struct Case {
    const char* name;
    // Puts the store into the failing state. It runs after the loop's reset, so a row needs to set
    // only what differs from an empty, working store.
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"no entry", [] {}, "platform keystore: no matching entry found in secure storage"},
      {"foreign entry",
       [&] { store->items["target:Vesk"] = {Bytes(32, 1), {{"username", "keyslots/ffffffffffffffffffffffffffffffff"}}}; },
       "platform keystore entry Vesk belongs to another vault of this app"},
      {"16-byte secret", [&] { store->items["target:Vesk"] = {Bytes(16, 1), {{"username", account}}}; },
       "key-slot file is not valid: keystore entry is not a 32-byte key"},
      {"33-byte secret", [&] { store->items["target:Vesk"] = {Bytes(33, 1), {}}; },
       "key-slot file is not valid: keystore entry is not a 32-byte key"},
      {"fault on the call thread",
       [&] {
         // The entry is a valid one of 32 bytes, so the exception thrown while reading it is the
         // only possible cause of the failure.
         store->items["target:Vesk"] = {Bytes(32, 1), {}};
         store->throw_on_get_secret = true;
       },
       "key-slot file is not valid: platform keystore call panicked"},
      {"no default store", [] { set_default_credential_store(nullptr); },
       "platform keystore: no default credential store is set"},
  };
  for (const auto& c : cases) {
    // Clearing the items, the fault flag and the default store undoes what the previous row
    // arranged; without it a failure could carry over and hide the one under test.
    store->items.clear();
    store->throw_on_get_secret = false;
    set_default_credential_store(store);
    c.arrange();
    auto r = keystore_load_on_thread("Vesk", account);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST_F(KeystoreTest, EntriesWithoutAUsernameOrAttributesLoad) {
  // A missing username is accepted. An entry is refused as another vault's only when it has a
  // username and that differs from the account.
  store->items["target:Vesk"] = {Bytes(32, 7), {{"other", "x"}}};
  auto r = keystore_load_key("Vesk", account);
  ASSERT_TRUE(r);
  // The 7 comes from the stored secret, which shows that the entry was read and not replaced by a
  // new key.
  EXPECT_EQ(r->bytes[0], 7);

  store->no_attributes = true;
  auto stored = keystore_store_new_key("Vesk", account);
  ASSERT_TRUE(stored);  // the unsupported attribute update is ignored
  EXPECT_TRUE(keystore_load_key("Vesk", account));
}

TEST_F(KeystoreTest, ARefusedTargetFallsBackToServiceAndAccount) {
  store->reject_target = true;
  ASSERT_TRUE(keystore_store_new_key("Vesk", account));
  // After the target is refused, the key is saved under service and account. Loading has to take
  // the same fallback, or the key just stored would not be found.
  EXPECT_EQ(store->keys_used.back(), "Vesk/" + account);
  EXPECT_TRUE(keystore_load_key("Vesk", account));
}

TEST_F(KeystoreTest, TheCallerThreadGoesOnAfterAFault) {
  store->items["target:Vesk"] = {Bytes(32, 1), {}};
  store->throw_on_get_secret = true;
  // Each call's exception ends as an error value and does not leave its thread. Repeating it shows
  // that a failed call does not block the next one.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(keystore_load_on_thread("Vesk", account));
  store->throw_on_get_secret = false;
  EXPECT_TRUE(keystore_load_on_thread("Vesk", account));
}

TEST(KeystoreProbe, RegistersThePlatformStore) {
  auto fake = std::make_shared<FakeCredentialStore>();
  // Unlike probe_platform_keystore, this call keeps no outcome: the factory set further down is
  // asked again and its error comes through.
  set_platform_store_factory([&]() -> CredentialResult<std::shared_ptr<CredentialStore>> { return fake; });
  ASSERT_TRUE(keystore_probe_on_thread());
  EXPECT_EQ(default_credential_store(), fake);
  set_platform_store_factory([]() -> CredentialResult<std::shared_ptr<CredentialStore>> {
    return std::unexpected(CredentialError{CredentialError::Kind::Failure, "no Secret Service on the session bus"});
  });
  auto r = keystore_probe_on_thread();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "platform keystore: no Secret Service on the session bus");
  // The first factory captured a local by reference, and both settings are process-wide, so they
  // are cleared before the test ends.
  set_platform_store_factory(nullptr);
  set_default_credential_store(nullptr);
}

// The once-per-process probe and the first slot of a new vault. The probe's outcome is
// kept for the whole process, so everything about it sits in this one test.
TEST(ChooseKeystore, ProbeOnceThenKeystoreOrKeyFileWithItsLine) {
  auto fake = std::make_shared<FakeCredentialStore>();
  int probes = 0;
  set_platform_store_factory([&]() -> CredentialResult<std::shared_ptr<CredentialStore>> {
    ++probes;
    return fake;
  });
  // An inherited value of "off" would switch the credential store off, while the first part of
  // this test needs it on.
  unsetenv("VESK_KEYSTORE");
  EXPECT_TRUE(probe_platform_keystore());
  EXPECT_TRUE(probe_platform_keystore());
  // The second call answers from the kept outcome, so the factory has run once for two calls.
  EXPECT_EQ(probes, 1);

  const MasterKey m = generate_master_key();
  const std::string dir = temp_dir();
  auto f = create_key_slot_file(dir + "/keyslots.cbor");
  ASSERT_TRUE(f);
  auto source = choose_keystore(*f, m, dir, "Vesk");
  ASSERT_TRUE(source);
  EXPECT_STREQ(unlock_source_name(*source), "platform keystore");
  EXPECT_TRUE(std::holds_alternative<KeystoreKind>(f->file.slots[0].kind));

  // the store refuses the new key: one line, then the key file
  fake->fail_set_secret = true;
  // The probe has already succeeded, so this failure comes later, when the new key is stored. That
  // too must end in a usable vault.
  const std::string dir2 = temp_dir();
  auto g = create_key_slot_file(dir2 + "/keyslots.cbor");
  ASSERT_TRUE(g);
  ::testing::internal::CaptureStderr();
  source = choose_keystore(*g, m, dir2, "Vesk");
  // The capture is ended before any ASSERT, since an early return would leave stderr redirected
  // for the tests that follow.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(source);
  EXPECT_EQ(*source, UnlockSource::KeyFile);
  EXPECT_EQ(err, "[secrets] platform keystore unavailable (platform keystore: store refused); falling back to key file\n");
  EXPECT_EQ(std::get<FileKind>(g->file.slots[0].kind).path, dir2 + "/keyslots.key");
  // Reads the file back from disk, which shows that choose_keystore saved the new slot and did not
  // just add it in memory.
  auto unlocked = unlock_silent(*read_key_slot_file(read_bytes(dir2 + "/keyslots.cbor")));
  // Two checks: the outer one for no error, the inner one for a key actually found.
  ASSERT_TRUE(unlocked && *unlocked);
  EXPECT_EQ(**unlocked, m);

  // a folder whose name is not UTF-8: the stored path text stays readable
  const std::string dir3 = temp_dir() + "/caf\xe9";
  std::filesystem::create_directory(dir3);
  setenv("VESK_KEYSTORE", "off", 1);
  auto h = create_key_slot_file(dir3 + "/keyslots.cbor");
  ASSERT_TRUE(h);
  ASSERT_TRUE(choose_keystore(*h, m, dir3, "Vesk"));
  unsetenv("VESK_KEYSTORE");
  auto reread = read_key_slot_file(read_bytes(dir3 + "/keyslots.cbor"));
  ASSERT_TRUE(reread) << reread.error().message();
  // dir3 ends in the four bytes "caf" and 0xe9, so size() - 4 starts at the 'c'. The lone 0xe9 is
  // not valid UTF-8 and is stored as U+FFFD, the three bytes ef bf bd; written raw, it would make
  // the text string, and with it the whole file, invalid CBOR.
  EXPECT_EQ(std::get<FileKind>(reread->slots[0].kind).path.substr(dir3.size() - 4), "caf\xef\xbf\xbd/keyslots.key");

  set_platform_store_factory(nullptr);
  set_default_credential_store(nullptr);
}

}  // namespace keystore_test
}  // namespace
