// The master key and its slots: slot ids, the first write of keyslots.cbor, and the silent
// unlock over file and keystore slots with the error that survives.
#include "keys/keys.h"
#include "keys/tests/fake_credential_store.h"
#include "keys/tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {
namespace master_key_test {

using namespace vesk::keys;
using namespace keytest;

namespace {

Kek kek_of(uint8_t fill) {
  Kek k;
  k.bytes.fill(fill);
  return k;
}

OpenKeySlotFile memory_file() {
  OpenKeySlotFile f;
  f.file.master_id.fill(0x42);
  return f;
}

// A key file at dir/name holding the 32 bytes of fill; the file slot's kind.
FileKind key_file(const std::string& dir, const std::string& name, uint8_t fill) {
  write_bytes(dir + "/" + name, Bytes(32, fill));
  chmod((dir + "/" + name).c_str(), 0600);  // as the key file is made
  return FileKind{dir + "/" + name};
}

}  // namespace

TEST(MasterKeySlots, FirstSlotWritesTheFileThroughTheTemporaryFile) {
  const std::string dir = temp_dir();
  auto f = create_key_slot_file(dir + "/keyslots.cbor");
  ASSERT_TRUE(f);
  EXPECT_FALSE(std::filesystem::exists(dir + "/keyslots.cbor"));  // nothing before the first slot
  const MasterKey m = generate_master_key();
  auto id = add_slot(*f, m, key_file(dir, "k", 1), kek_of(1));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/keyslots.cbor.tmp"));
  auto back = read_key_slot_file(read_bytes(dir + "/keyslots.cbor"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f->file);
  EXPECT_EQ(back->slots[0].wrapped.size(), 48u);
  auto unlocked = unlock_silent(*back);
  ASSERT_TRUE(unlocked && *unlocked);
  EXPECT_EQ(**unlocked, m);
}

TEST(MasterKeySlots, NewIdIsTheLargestPlusOne) {
  struct Case {
    std::vector<uint32_t> ids;
    uint32_t next;
  } cases[] = {{{}, 1}, {{1}, 2}, {{1, 5}, 6}, {{5, 1}, 6}, {{4294967295u}, 0}};
  const MasterKey m = generate_master_key();
  for (const auto& c : cases) {
    OpenKeySlotFile f = memory_file();
    for (uint32_t id : c.ids) f.file.slots.push_back(Slot{id, FileKind{"/x"}, {}, {}});
    auto id = add_slot(f, m, FileKind{"/y"}, kek_of(2));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.next);
    EXPECT_EQ(f.file.slots.back().id, c.next);
  }
}

TEST(MasterKeySlots, CreateRefusesAnExistingPath) {
  const std::string dir = temp_dir();
  std::filesystem::create_directory(dir + "/keyslots.cbor");
  auto f = create_key_slot_file(dir + "/keyslots.cbor");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "key-slot file " + dir + "/keyslots.cbor: key-slot file exists");
}

TEST(MasterKeyUnlock, AlteredSlotsNoLongerOpen) {
  const std::string dir = temp_dir();
  OpenKeySlotFile f = memory_file();
  const MasterKey m = generate_master_key();
  ASSERT_TRUE(add_slot(f, m, key_file(dir, "k", 9), kek_of(9)));
  const KeySlotFile good = f.file;
  std::filesystem::copy_file(dir + "/k", dir + "/k2");
  struct Case {
    const char* name;
    std::function<void(KeySlotFile&)> change;
  } cases[] = {
      {"nonce", [](KeySlotFile& x) { x.slots[0].nonce[0] ^= 1; }},
      {"wrapped", [](KeySlotFile& x) { x.slots[0].wrapped[47] ^= 1; }},
      {"id", [](KeySlotFile& x) { x.slots[0].id = 2; }},
      {"path", [&](KeySlotFile& x) { x.slots[0].kind = FileKind{dir + "/k2"}; }},
      {"master id", [](KeySlotFile& x) { x.master_id[15] ^= 1; }},
  };
  for (const auto& c : cases) {
    KeySlotFile changed = good;
    c.change(changed);
    auto r = unlock_silent(changed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "wrong secret (or tampered slot)") << c.name;
  }
}

TEST(MasterKeyUnlock, OnlyNonSilentSlotsGiveNothing) {
  OpenKeySlotFile f = memory_file();
  f.file.slots = {Slot{1, PassphraseKind{}, {}, Bytes(48)}, Slot{2, RecoveryKind{}, {}, Bytes(48)},
                  Slot{3, ExternalKind{}, {}, Bytes(48)}};
  auto r = unlock_silent(f.file);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(MasterKeyUnlock, TheLatestFailureSurvives) {
  const std::string dir = temp_dir();
  OpenKeySlotFile f = memory_file();
  f.file.slots = {Slot{1, FileKind{dir + "/gone1"}, {}, Bytes(48)}, Slot{2, FileKind{dir + "/gone2"}, {}, Bytes(48)}};
  auto r = unlock_silent(f.file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "key-slot file " + dir + "/gone2: No such file or directory");
}

TEST(MasterKeyUnlock, WrappedValueOfAnotherLength) {
  const std::string dir = temp_dir();
  const FileKind kind = key_file(dir, "k", 3);
  for (std::size_t n : {31u, 33u}) {
    OpenKeySlotFile f = memory_file();
    Slot s{1, kind, {}, {}};
    s.nonce.fill(8);
    auto aad = slot_aad(f.file, 1, kind);
    s.wrapped = aead_encrypt(kek_of(3).span(), s.nonce, Bytes(n, 1), *aad);
    f.file.slots.push_back(s);
    auto r = unlock_silent(f.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "key-slot file is not valid: wrapped master has wrong length");
  }
}

TEST(MasterKeyUnlock, AMissingKeystoreEntryFallsThroughToTheFileSlot) {
  auto store = std::make_shared<FakeCredentialStore>();
  set_default_credential_store(store);
  const std::string dir = temp_dir();
  OpenKeySlotFile f = memory_file();
  const MasterKey m = generate_master_key();
  ASSERT_TRUE(add_keystore_slot(f, m, "Vesk"));
  ASSERT_TRUE(add_slot(f, m, key_file(dir, "k", 4), kek_of(4)));
  store->items.clear();  // the entry is gone
  auto r = unlock_silent(f.file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, m);
  set_default_credential_store(nullptr);
}

TEST(MasterKeySlots, KeystoreSlotStoresItsKeyUnderTheVaultsAccount) {
  auto store = std::make_shared<FakeCredentialStore>();
  set_default_credential_store(store);
  OpenKeySlotFile f = memory_file();
  const MasterKey m = generate_master_key();
  auto id = add_keystore_slot(f, m, "Vesk");
  ASSERT_TRUE(id);
  const auto& kind = std::get<KeystoreKind>(f.file.slots[0].kind);
  EXPECT_EQ(kind.service, "Vesk");
  EXPECT_EQ(kind.account, "keyslots/42424242424242424242424242424242");
  auto r = unlock_silent(f.file);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, m);

  store->fail_set_secret = true;
  OpenKeySlotFile g = memory_file();
  auto refused = add_keystore_slot(g, m, "Vesk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "platform keystore: store refused");
  EXPECT_TRUE(g.file.slots.empty());
  set_default_credential_store(nullptr);
}

}  // namespace master_key_test
}  // namespace
