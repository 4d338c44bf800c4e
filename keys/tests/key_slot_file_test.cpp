// keyslots.cbor: the exact bytes written, what the reader accepts and refuses with its
// messages, the slot's additional data, and the replace-by-rename write.
#include "keys/keys.h"
#include "keys/tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {
namespace key_slot_file_test {

using namespace vesk::keys;
using namespace keytest;

namespace {

// Bytes 0x00 to 0x0f in ascending order, so a swapped or dropped byte shows up both in the raw
// master id and in the hex account name made from it.
std::array<uint8_t, 16> counting_id() {
  std::array<uint8_t, 16> id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
  return id;
}

// The smallest file with a slot in it. Fixed fill bytes keep the output reproducible, which the
// byte-for-byte comparisons need.
KeySlotFile keystore_file() {
  KeySlotFile f;
  f.master_id = counting_id();
  Slot s;
  s.id = 1;
  // The account is derived from the file's own master id, so master_id has to be set before this
  // line.
  s.kind = KeystoreKind{"Vesk", keystore_account_name(f.master_id)};
  s.nonce.fill(0xaa);
  s.wrapped.assign(48, 0xbb);
  f.slots.push_back(s);
  return f;
}

// One slot of every kind, with ids that are not the slot count.
KeySlotFile every_kind_file() {
  // Together with the keystore slot this gives the kinds in index order 0 to 4. The ids 7, 8, 300
  // and 70000 also cover three CBOR integer widths: inside the initial byte, two bytes and four
  // bytes.
  KeySlotFile f = keystore_file();
  Slot p{7, PassphraseKind{{65536, 3, 4}, {}}, {}, Bytes(48, 1)};
  std::get<PassphraseKind>(p.kind).salt.fill(0x11);
  Slot r{8, RecoveryKind{}, {}, Bytes(48, 2)};
  std::get<RecoveryKind>(r.kind).salt.fill(0x22);
  Slot k{300, FileKind{"/home/u/.local/share/app/keyslots.key"}, {}, Bytes(48, 3)};
  // A wrapped value of 5 bytes, unlike the 48 of the other slots, shows in the round trip that the
  // reader takes the length from the data and does not insist on one size.
  Slot e{70000, ExternalKind{}, {}, Bytes(5, 4)};
  std::get<ExternalKind>(e.kind).salt.fill(0x33);
  for (Slot* s : {&p, &r, &k, &e}) {
    // The cast keeps the low byte of the id: 7, 8, 300 - 256 = 44 and 70000 - 273 * 256 = 112.
    // Each slot thus has its own nonce, and one attached to the wrong slot breaks the comparison.
    s->nonce.fill(static_cast<uint8_t>(s->id));
    f.slots.push_back(*s);
  }
  return f;
}

// Accepted input yields a marker text instead of a message, so a case that should be refused but
// decodes fails as a plain string mismatch and the table goes on.
std::string error_of(const Bytes& bytes) {
  auto r = read_key_slot_file(bytes);
  return r ? std::string("(decoded)") : r.error().message();
}

// A file's top level around the given slot maps (the count must match).
Bytes file_with(std::initializer_list<Bytes> slots, uint64_t version = 1) {
  // 0xa3 opens a map of exactly three entries. Only the array head is computed from the slots;
  // their bytes are appended unchecked, so each must be one complete CBOR item or the reader will
  // take the following bytes for part of it.
  Bytes out = cat({raw({0xa3}), t("version"), u(version), t("master_id"), b(16, 0x01), t("slots"),
                   head(4, slots.size())});
  for (const auto& s : slots) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// An indefinite slot map with the given entries between "id" and "nonce".
Bytes slot_with(const Bytes& kind_entries) {
  // The indefinite form, 0xbf up to the closing 0xff, needs no entry count, so kind_entries may
  // hold any number of pairs, none included. The order id, kind entries, nonce, wrapped is also
  // the writer's, which lets a rewritten file be compared with this one.
  return cat({raw({0xbf}), t("id"), u(1), kind_entries, t("nonce"), b(24, 0x02), t("wrapped"),
              b(48, 0x03), raw({0xff})});
}

// Put in front of decoding errors. An unsupported version has its own message without it, so that
// case spells its text out in full.
const std::string kPrefix = "key-slot file is not valid: ";

}  // namespace

TEST(KeySlotFileBytes, KeystoreSlotIsWrittenExactlyAsSpecified) {
  KeySlotFile f = keystore_file();
  const std::string account = "keyslots/000102030405060708090a0b0c0d0e0f";
  // The heads are written by hand so that an error shared by the encoder and the test helpers
  // cannot hide. The file map and the slots array are definite (0xa3, 0x81), the slot map is
  // indefinite (0xbf to 0xff). The account has 9 + 32 = 41 characters, hence 0x78 0x29; the
  // nonce's 24 bytes give 0x58 0x18 and the 48 wrapped bytes 0x58 0x30.
  Bytes expected = cat({raw({0xa3}), raw({0x67}), Bytes{'v', 'e', 'r', 's', 'i', 'o', 'n'}, raw({0x01}),
                        t("master_id"), raw({0x50}), Bytes(f.master_id.begin(), f.master_id.end()),
                        t("slots"), raw({0x81}), raw({0xbf}), raw({0x62, 'i', 'd', 0x01}),
                        t("kind"), t("keystore"), t("service"), t("Vesk"), t("account"),
                        raw({0x78, 0x29}), Bytes(account.begin(), account.end()), t("nonce"),
                        raw({0x58, 0x18}), Bytes(24, 0xaa), t("wrapped"), raw({0x58, 0x30}),
                        Bytes(48, 0xbb), raw({0xff})});
  EXPECT_EQ(hex(encode_key_slot_file(f)), hex(expected));
}

TEST(KeySlotFileBytes, TwentyFourSlotsTakeAOneByteCount) {
  KeySlotFile f = keystore_file();
  // Copies of one slot, all with id 1, are enough, since the encoder writes what it is given and
  // does not merge equal ids.
  f.slots.assign(24, f.slots[0]);
  Bytes bytes = encode_key_slot_file(f);
  const Bytes slots_key = t("slots");
  // The search pattern includes the text head 0x65, so it cannot match the "slots" inside
  // "keyslots/", where a 'y' stands in front. The iterator ends up just past the key, on the array
  // head.
  auto at = std::search(bytes.begin(), bytes.end(), slots_key.begin(), slots_key.end()) + slots_key.size();
  // Counts up to 23 fit in the initial byte, so 23 slots would give 0x97. From 24 on the head is
  // 0x98 followed by the count in a byte of its own.
  EXPECT_EQ(at[0], 0x98);
  EXPECT_EQ(at[1], 24);
}

TEST(KeySlotFileBytes, EncodeDecodeEncodeIsIdentical) {
  KeySlotFile f = every_kind_file();
  Bytes first = encode_key_slot_file(f);
  auto decoded = read_key_slot_file(first);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Comparing the structs catches a field that the encoder or the reader loses. The comparison of
  // bytes after it shows that a file read and written again unchanged stays the same on disk.
  EXPECT_EQ(*decoded, f);
  EXPECT_EQ(hex(encode_key_slot_file(*decoded)), hex(first));
}

TEST(KeySlotFileBytes, SlotAadBindsFileSlotAndKind) {
  KeySlotFile f = keystore_file();
  const std::string account = keystore_account_name(f.master_id);
  // The additional data holds the version, the master id, the slot id and the kind with its own
  // fields, but neither nonce nor wrapped key. A wrapped key moved to another file, slot or kind
  // therefore meets different additional data. The key here is "slot_id", while the slot map in
  // the file says "id"; any change to these bytes would shut out slots already written.
  Bytes expected = cat({raw({0xbf}), t("version"), u(1), t("master_id"), b(Bytes(f.master_id.begin(), f.master_id.end())),
                        raw({0x67}), Bytes{'s', 'l', 'o', 't', '_', 'i', 'd'}, raw({0x01}), t("kind"),
                        t("keystore"), t("service"), t("Vesk"), t("account"), t(account), raw({0xff})});
  auto aad = slot_aad(f, 1, f.slots[0].kind);
  ASSERT_TRUE(aad);
  EXPECT_EQ(hex(*aad), hex(expected));
  // a passphrase kind's params stand as a definite map of three, as in the file
  auto pp = slot_aad(f, 2, PassphraseKind{{1, 2, 3}, {}});
  // Only this fragment is searched for, as the rest of the layout is pinned above. The order
  // m_cost, t_cost, p_cost is part of the bytes and must not change.
  Bytes params = cat({t("params"), raw({0xa3}), t("m_cost"), u(1), t("t_cost"), u(2), t("p_cost"), u(3)});
  EXPECT_NE(std::search(pp->begin(), pp->end(), params.begin(), params.end()), pp->end());
}

TEST(KeySlotFileRead, Refusals) {
  // A well-formed slot, so that the cases built on it fail for the one thing they alter around it.
  const Bytes ks_slot = slot_with(cat({t("kind"), t("keystore"), t("service"), t("S"), t("account"), t("A")}));
  Bytes too_deep;
  for (int i = 0; i < 300; ++i) too_deep.push_back(0x81);
  // The innermost array gets its element, which makes the item complete; depth is then the sole
  // reason to refuse it, not missing data.
  too_deep.push_back(0x00);
  // Tags chained in front of an item nest like containers: 100 000 of them (each
  // 0xc6) would run the reader's stack out if it followed them one call deeper each.
  const Bytes chained_tags(100000, 0xc6);
  Bytes valid = file_with({ks_slot});
  // Messages are compared whole, so the table also fixes which error wins. Version 2 is reported
  // only once all fields are there: without slots the same file gives the missing field instead.
  // When several fields are absent the first in order is named, id before nonce and service before
  // account. Bignums are shown by value: 0xc2 with bytes 01 00 is 256, and 0xc3 with ff is -1 -
  // 255 = -256. Syntax offsets point at the head of the bad item, so in a1 61 78 1c the reserved
  // byte is at 3.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"empty input", {}, kPrefix + "end of data: failed to fill whole buffer"},
      {"cut short", Bytes(valid.begin(), valid.end() - 3), kPrefix + "end of data: failed to fill whole buffer"},
      {"top-level array", raw({0x80}), kPrefix + "semantic error: \"invalid type: sequence, expected map\""},
      {"version 2", file_with({ks_slot}, 2), "unsupported key-slot file version 2"},
      {"version 2 without slots", cat({raw({0xa2}), t("version"), u(2), t("master_id"), b(16, 1)}),
       kPrefix + "semantic error: \"missing field `slots`\""},
      {"15-byte master id", cat({raw({0xa3}), t("version"), u(1), t("master_id"), b(15, 1), t("slots"), raw({0x80})}),
       kPrefix + "semantic error: \"invalid length 15, expected a byte array of length 16\""},
      {"master id as text", cat({raw({0xa1}), t("master_id"), t("x")}),
       kPrefix + "semantic error: \"invalid type: string, expected bytes\""},
      {"23-byte nonce",
       file_with({cat({raw({0xbf}), t("id"), u(1), t("nonce"), b(23, 2), raw({0xff})})}),
       kPrefix + "semantic error: \"invalid length 23, expected a byte array of length 24\""},
      {"unknown kind", file_with({slot_with(cat({t("kind"), t("platform")}))}),
       kPrefix + "semantic error: \"unknown variant `platform`, expected one of `keystore`, `passphrase`, `recovery`, `file`, `external`\""},
      {"kind 3 needs a path", file_with({slot_with(cat({t("kind"), u(3)}))}),
       kPrefix + "semantic error: \"missing field `path`\""},
      {"kind index 5", file_with({slot_with(cat({t("kind"), u(5)}))}),
       kPrefix + "semantic error: \"invalid value: integer `5`, expected variant index 0 <= i < 5\""},
      {"kind as boolean", file_with({slot_with(cat({t("kind"), raw({0xf5})}))}),
       kPrefix + "semantic error: \"invalid type: boolean `true`, expected variant identifier\""},
      {"tagged kind", file_with({slot_with(cat({t("kind"), raw({0xc1}), t("file")}))}),
       kPrefix + "semantic error: \"untagged and internally tagged enums do not support enum input\""},
      {"bignum kind", file_with({slot_with(cat({t("kind"), raw({0xc2, 0x42, 0x01, 0x00})}))}),
       kPrefix + "semantic error: \"invalid type: integer `256`, expected any value\""},
      {"negative bignum kind", file_with({slot_with(cat({t("kind"), raw({0xc3, 0x41, 0xff})}))}),
       kPrefix + "semantic error: \"invalid type: integer `-256`, expected any value\""},
      {"missing account", file_with({slot_with(cat({t("kind"), t("keystore"), t("service"), t("S")}))}),
       kPrefix + "semantic error: \"missing field `account`\""},
      {"missing service and account", file_with({slot_with(cat({t("kind"), t("keystore")}))}),
       kPrefix + "semantic error: \"missing field `service`\""},
      {"service as bytes", file_with({slot_with(cat({t("kind"), t("keystore"), t("service"), b(2, 0x41), t("account"), t("A")}))}),
       kPrefix + "semantic error: \"invalid type: byte array, expected a string\""},
      {"missing kind", file_with({slot_with({})}), kPrefix + "semantic error: \"missing field `kind`\""},
      {"two kinds", file_with({slot_with(cat({t("kind"), t("file"), t("path"), t("p"), b(Bytes{'k', 'i', 'n', 'd'}), t("file")}))}),
       kPrefix + "semantic error: \"duplicate field `kind`\""},
      {"slot without id or nonce", file_with({cat({raw({0xbf}), t("wrapped"), b(1, 0), raw({0xff})})}),
       kPrefix + "semantic error: \"missing field `id`\""},
      {"slot without nonce", file_with({cat({raw({0xa2}), t("id"), u(1), t("wrapped"), b(1, 0)})}),
       kPrefix + "semantic error: \"missing field `nonce`\""},
      {"wrapped as text", file_with({cat({raw({0xa1}), t("wrapped"), t("x")})}),
       kPrefix + "semantic error: \"invalid type: string, expected byte buffer\""},
      {"slot as array", file_with({raw({0x80})}), kPrefix + "semantic error: \"invalid type: sequence, expected map\""},
      {"slots as bytes", cat({raw({0xa1}), t("slots"), b(Bytes{7, 8})}),
       kPrefix + "semantic error: \"invalid type: integer `7`, expected struct Slot\""},
      {"slots as map", cat({raw({0xa1}), t("slots"), raw({0xa0})}),
       kPrefix + "semantic error: \"invalid type: map, expected array\""},
      {"duplicate version", cat({raw({0xa2}), t("version"), u(1), t("version"), u(1)}),
       kPrefix + "semantic error: \"duplicate field `version`\""},
      {"negative version", cat({raw({0xa1}), t("version"), raw({0x20})}),
       kPrefix + "semantic error: \"unexpected negative integer\""},
      {"version beyond u32", cat({raw({0xa1}), t("version"), u(4294967296ULL)}),
       kPrefix + "semantic error: \"invalid value: integer `4294967296`, expected u32\""},
      {"version as text", cat({raw({0xa1}), t("version"), t("1")}),
       kPrefix + "semantic error: \"invalid type: string, expected integer\""},
      {"version as huge bignum", cat({raw({0xa1}), t("version"), raw({0xc2}), b(9, 1)}),
       kPrefix + "semantic error: \"integer too large\""},
      {"key of 4097 bytes", cat({raw({0xa1}), t(std::string(4097, 'k')), u(0)}),
       kPrefix + "semantic error: \"invalid type: string, expected str or bytes\""},
      {"integer key", cat({raw({0xa1}), u(1), u(0)}),
       kPrefix + "semantic error: \"invalid type: integer `1`, expected str or bytes\""},
      {"key not UTF-8", cat({raw({0xa1, 0x62, 0xc3, 0x28}), u(0)}), kPrefix + "syntax error at offset 1"},
      {"reserved initial byte", cat({raw({0xa1}), t("x"), raw({0x1c})}), kPrefix + "syntax error at offset 3"},
      {"nesting deeper than 256", cat({raw({0xa1}), t("x"), too_deep}), kPrefix + "recursion limit exceeded"},
      {"tags before a skipped value", cat({raw({0xa1}), t("x"), chained_tags, u(0)}), kPrefix + "recursion limit exceeded"},
      {"tags before the file", cat({chained_tags, valid}), kPrefix + "recursion limit exceeded"},
      {"tags before a key", cat({raw({0xa1}), chained_tags, t("version"), u(1)}), kPrefix + "recursion limit exceeded"},
      {"tags before the version", cat({raw({0xa1}), t("version"), chained_tags, u(1)}),
       kPrefix + "recursion limit exceeded"},
      {"tags before a slot", file_with({cat({chained_tags, ks_slot})}), kPrefix + "recursion limit exceeded"},
      {"tags before a nonce byte",
       file_with({cat({raw({0xbf}), t("id"), u(1), t("nonce"), raw({0x98, 24}), chained_tags, u(2), raw({0xff})})}),
       kPrefix + "recursion limit exceeded"},
      // The file's map is the first level: 255 tags in it still read, 256 do not.
      {"255 tags before the version", cat({raw({0xa1}), t("version"), Bytes(255, 0xc6), u(1)}),
       kPrefix + "semantic error: \"missing field `master_id`\""},
      {"256 tags before the version", cat({raw({0xa1}), t("version"), Bytes(256, 0xc6), u(1)}),
       kPrefix + "recursion limit exceeded"},
      // Tags and containers share one budget: 200 of each are too many together.
      {"tags inside deep arrays",
       cat({raw({0xa1}), t("x"), Bytes(200, 0x81), Bytes(200, 0xc6), u(0)}), kPrefix + "recursion limit exceeded"},
  };
  // EXPECT instead of ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.name;
}

TEST(KeySlotFileRead, UnsupportedVersionIsItsOwnVariant) {
  // An empty slots array still counts as a present field, so decoding gets as far as the version
  // check.
  auto r = read_key_slot_file(file_with({}, 2));
  ASSERT_FALSE(r);
  // Callers can tell a newer file from a damaged one by the kind, and read the version found from
  // number, without parsing the message.
  EXPECT_EQ(r.error().kind, KeySlotError::Kind::UnsupportedVersion);
  EXPECT_EQ(r.error().number, 2u);
}

TEST(KeySlotFileRead, LenientForms) {
  const Bytes nonce = b(24, 0x02), wrapped = b(48, 0x03);
  // Encodes a map key as a byte string; the reader takes keys as text or as bytes.
  auto bkey = [](const std::string& s) { return b(Bytes(s.begin(), s.end())); };
  // definite slot map, entries in another order, byte-string keys, kind by index
  Bytes reordered = file_with({cat({raw({0xa5}), bkey("wrapped"), wrapped, t("path"), t("/k"), bkey("nonce"), nonce,
                                    t("kind"), u(3), bkey("id"), u(9)})});
  // Here "path" comes before "kind", so the reader has to hold on to entries it cannot place until
  // the kind is known. Kind 3 is the index of "file".
  auto r = read_key_slot_file(reordered);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->slots.size(), 1u);
  EXPECT_EQ(r->slots[0].id, 9u);
  EXPECT_EQ(std::get<FileKind>(r->slots[0].kind).path, "/k");

  // extra top-level entry skipped; extra slot entry gone after a rewrite; trailing bytes
  Bytes extra = cat({raw({0xa4}), t("comment"), raw({0x82, 0x01, 0xa1}), t("x"), t("y"), t("version"), u(1),
                     t("master_id"), b(16, 1), t("slots"), raw({0x81}),
                     slot_with(cat({t("kind"), t("file"), t("note"), t("dropped"), t("path"), t("/k")})),
                     raw({0xde, 0xad})});
  r = read_key_slot_file(extra);
  ASSERT_TRUE(r) << r.error().message();
  Bytes rewritten = encode_key_slot_file(*r);
  // What the reader does not know is not kept, so loading and saving a file drops foreign entries
  // and anything after the top-level map. The result equals the plain form built by the helpers.
  EXPECT_EQ(hex(rewritten), hex(file_with({slot_with(cat({t("kind"), t("file"), t("path"), t("/k")}))})));

  // two slots with one id, master id as an array of bytes, tags in front of values,
  // wrapped in chunks, params as an array
  Bytes id_array = raw({0x90});
  // Integers below 24 are encoded as the single byte of their own value, so 0 to 15 can be pushed
  // directly after 0x90, the head of an array of 16.
  for (int i = 0; i < 16; ++i) id_array.push_back(static_cast<uint8_t>(i));
  Bytes odd = cat({raw({0xbf}), t("version"), raw({0xc6}), u(1), t("master_id"), id_array, t("slots"), raw({0x9f}),
                   slot_with(cat({t("kind"), t("passphrase"), t("params"), raw({0x83, 1, 2, 3}), t("salt"), b(16, 5)})),
                   cat({raw({0xbf}), t("id"), u(1), t("kind"), t("recovery"), t("salt"), b(16, 6), t("nonce"), nonce,
                        t("wrapped"), raw({0x5f, 0x41, 0x01, 0x42, 0x02, 0x03, 0xff}), raw({0xff})}),
                   raw({0xff, 0xff})});
  r = read_key_slot_file(odd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->master_id, counting_id());
  ASSERT_EQ(r->slots.size(), 2u);
  // The reader does not refuse or merge slots that share an id, so code working on a decoded file
  // cannot rely on ids being unique.
  EXPECT_EQ(r->slots[0].id, r->slots[1].id);
  // In array form the params have no names and are taken by position: m_cost 1, t_cost 2, p_cost
  // 3.
  EXPECT_EQ(std::get<PassphraseKind>(r->slots[0].kind).params, (Argon2Params{1, 2, 3}));
  // The chunks 0x41 01 and 0x42 02 03 are joined in order into one value of three bytes.
  EXPECT_EQ(r->slots[1].wrapped, (Bytes{1, 2, 3}));

  // an empty byte string stands for no slots
  r = read_key_slot_file(cat({raw({0xa3}), t("version"), u(1), t("master_id"), b(16, 1), t("slots"), raw({0x40})}));
  // A byte string in place of the array is read as a list of integers. With bytes in it the first
  // one is refused as a slot, as the "slots as bytes" refusal shows; with none there is nothing to
  // refuse.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->slots.empty());
}

TEST(KeySlotFileWrite, ReplacesThroughTheTemporaryFile) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/keyslots.cbor";
  // Old content that differs from the new bytes, so the comparison below can only pass if the file
  // was really replaced.
  write_bytes(path, Bytes{1, 2, 3});
  Bytes bytes = encode_key_slot_file(keystore_file());
  ASSERT_TRUE(replace_key_slot_file(path, bytes));
  EXPECT_EQ(read_bytes(path), bytes);
  // The rename moves the temporary file onto the real name, so nothing is left under the old one
  // after success.
  EXPECT_FALSE(std::filesystem::exists(dir + "/keyslots.cbor.tmp"));
}

TEST(KeySlotFileWrite, FailuresNameTheStepsPath) {
  const std::string dir = temp_dir();
  // writing fails: the error names the temporary path
  auto r = replace_key_slot_file(dir + "/missing/keyslots.cbor", Bytes{1});
  // Stops the test on an unexpected success, because error() may not be called on a result that
  // holds a value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "key-slot file " + dir + "/missing/keyslots.cbor.tmp: No such file or directory");
  // the rename fails (a non-empty directory stands there): the error names the file, the
  // old content stays
  std::filesystem::create_directories(dir + "/keyslots.cbor/inner");
  r = replace_key_slot_file(dir + "/keyslots.cbor", Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeySlotError::Kind::Io);
  // The temporary file could be written here, so the path without .tmp shows that the error comes
  // from the second step, the rename.
  EXPECT_EQ(r.error().path, dir + "/keyslots.cbor");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/keyslots.cbor/inner"));
}

TEST(KeySlotFileNames, KindNames) {
  EXPECT_STREQ(slot_kind_name(ExternalKind{}), "external");
  // The number is the position in the list of names and the same index the reader accepts for
  // "kind" in a file, so reordering the kinds would change what stored files mean.
  EXPECT_EQ(slot_kind_from_name("file").value(), 3u);
  // Names match by exact case. The error is the bare text, without the key-slot prefix, which the
  // reader puts in front.
  EXPECT_EQ(slot_kind_from_name("File").error(),
            "unknown variant `File`, expected one of `keystore`, `passphrase`, `recovery`, `file`, `external`");
}

}  // namespace key_slot_file_test
}  // namespace
