// The requests database in-process: records survive a write and a start-up whole and
// in order, a damaged file is refused (and kept aside) without a crash, a failed write
// leaves the previous file, and the timer lets requests expire and go.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/config/tests/scratch_core.h"
#include "core/events/vesk_events.h"
#include "core/requests/vesk_requests.h"
#include "document-store/cbor/cbor.h"

namespace {
namespace requests_db_test {

using vesk::Bytes;
using vesk::CborValue;

CborValue text(const std::string& s) { return CborValue::text(s); }
CborValue bytes(const Bytes& b) { return CborValue::bytes(b); }
CborValue map(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}
CborValue array(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }

void restore_file_hooks() {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(scratch_capture);
}

Bytes id(uint8_t b) { return Bytes(32, b); }

// An identity document as a peer sends it, optionally with a first transport.
Bytes document(uint8_t uid_byte, uint8_t key_byte, const std::string& transport = "") {
  CborValue::Map m;
  m.emplace_back(text("uid"), bytes(id(uid_byte)));
  m.emplace_back(text("name"), text("peer"));
  m.emplace_back(text("signers"), array({map({{"pubkey", bytes(id(key_byte))}})}));
  if (!transport.empty())
    m.emplace_back(text("hosts"), array({map({{"host_id", bytes(id(0xEE))}, {"transports", array({text(transport)})}})}));
  return vesk::encode_value(CborValue::map(std::move(m)));
}

// A certificate around a document (signatures are not checked by the database).
Bytes cert_of(const Bytes& doc) {
  return vesk::encode_value(map({{"data", bytes(doc)}, {"meta", bytes(Bytes{0xA0})}, {"signatures", array({})}}));
}

Bytes join_meta(const std::string& code) {
  return vesk::encode_value(map({{"type", text("join-identity")}, {"code", text(code)}}));
}

class RequestsDb : public ScratchCore {
 protected:
  void TearDown() override {
    cores.push_back(core_);
    for (vesk_core* c : cores) {
      vesk_request_db_clear(c);
      vesk_timer_list_clear(c);
    }
    restore_file_hooks();
    ScratchCore::TearDown();
  }
  vesk_core* fresh() {
    vesk_core* c = new_core();
    cores.push_back(c);
    return c;
  }
  int count(vesk_core* c) {
    int n = 0;
    for (vesk_request* r = c->requests; r; r = r->next) n++;
    return n;
  }
  std::vector<vesk_core*> cores;  // besides core_
};

void expect_same(const vesk_request& a, const vesk_request& b) {
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(0, memcmp(a.luid, b.luid, 32));
  EXPECT_EQ(0, memcmp(a.ruid, b.ruid, 32));
  EXPECT_EQ(0, memcmp(a.rpubkey, b.rpubkey, 32));
  EXPECT_EQ(Bytes(a.cert, a.cert + a.cert_len), Bytes(b.cert, b.cert + b.cert_len));
  EXPECT_EQ(Bytes(a.meta, a.meta + a.meta_len), Bytes(b.meta, b.meta + b.meta_len));
  EXPECT_EQ(a.created, b.created);
  EXPECT_EQ(a.updated, b.updated);
}

TEST_F(RequestsDb, RecordsSurviveAWriteAndAStartUpWholeAndInOrder) {
  const Bytes incoming_doc = document(0x21, 0x31);
  const Bytes outgoing_cert = cert_of(document(0x22, 0x32, "vesk://10.0.0.9:4000"));
  vesk_request* in = vesk_request_db_add_incoming(core_, id(0x11).data(), incoming_doc.data(), incoming_doc.size(),
                                                  nullptr, 0);
  const Bytes meta = join_meta("123456");
  vesk_request* out = vesk_request_db_add_outgoing(core_, id(0x12).data(), outgoing_cert.data(),
                                                   outgoing_cert.size(), meta.data(), meta.size());
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->kind, VESK_REQUEST_CONTACT);
  EXPECT_EQ(out->kind, VESK_REQUEST_JOIN);
  EXPECT_EQ(Bytes(in->ruid, in->ruid + 32), id(0x21));
  EXPECT_EQ(Bytes(out->ruid, out->ruid + 32), id(0x22)) << "the uid inside the certificate's data";
  EXPECT_EQ(Bytes(out->rpubkey, out->rpubkey + 32), id(0x32));
  ASSERT_TRUE(vesk_request_db_decline(core_, id(0x11).data(), id(0x21).data()));
  EXPECT_FALSE(vesk_request_db_decline(core_, id(0x11).data(), id(0x21).data())) << "already declined";
  in->created = 1000;  // times survive as stored
  out->updated = 4000000000u;
  ASSERT_EQ(vesk_request_db_write(core_), 0);
  EXPECT_FALSE(exists("vesk_requests.db.tmp"));

  // The file: an indefinite map {"version": 1, "requests": [...]} with each record's
  // keys in their order, and no "meta" where there is none.
  const Bytes file = read_file("vesk_requests.db");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file[0], 0xBF);
  auto root = vesk::decode_cbor(file);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->map_get("version")->as_u64(), 1u);
  const auto& records = *root->map_get("requests")->as_array();
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *records[0].as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "kind", "status", "luid", "ruid", "rpubkey", "cert", "created",
                                            "updated"}));

  vesk_core* again = fresh();
  scratch_log().clear();
  EXPECT_EQ(vesk_request_db_load(again), 2);
  EXPECT_TRUE(logged("request db: loaded 2 pending/outgoing request(s)")) << log();
  ASSERT_EQ(count(again), 2);
  expect_same(*core_->requests, *again->requests);
  expect_same(*core_->requests->next, *again->requests->next);
  EXPECT_EQ(again->requests->status, VESK_REQUEST_DECLINED);
  EXPECT_NE(again->timers, nullptr) << "the 5-second timer runs";
}

TEST_F(RequestsDb, StoringTheSameRequestAgainKeepsItsCreationAndTakesTheNewerCertAndMeta) {
  const Bytes first = document(0x21, 0x31);
  vesk_request* r = vesk_request_db_add_incoming(core_, id(0x11).data(), first.data(), first.size(), nullptr, 0);
  ASSERT_TRUE(r);
  r->created = 77;
  const Bytes second = document(0x21, 0x41);
  const Bytes meta = join_meta("000000");
  vesk_request* again = vesk_request_db_add_incoming(core_, id(0x11).data(), second.data(), second.size(), meta.data(),
                                                     meta.size());
  EXPECT_EQ(again, r);
  EXPECT_EQ(count(core_), 1);
  EXPECT_EQ(r->created, 77u);
  EXPECT_EQ(Bytes(r->cert, r->cert + r->cert_len), second);
  EXPECT_EQ(Bytes(r->rpubkey, r->rpubkey + 32), id(0x41));
  EXPECT_EQ(r->kind, VESK_REQUEST_JOIN);
  // The other direction is another record.
  ASSERT_TRUE(vesk_request_db_add_outgoing(core_, id(0x11).data(), second.data(), second.size(), nullptr, 0));
  EXPECT_EQ(count(core_), 2);
}

TEST_F(RequestsDb, ACertificateWithoutA32ByteUidIsNotStored) {
  const Bytes no_uid = vesk::encode_value(map({{"name", text("x")}}));
  const Bytes short_uid = vesk::encode_value(map({{"uid", bytes(Bytes(31, 1))}}));
  const Bytes data_too_large = cert_of(Bytes(2049, 0x41));
  for (const Bytes* cert : {&no_uid, &short_uid, &data_too_large}) {
    scratch_log().clear();
    EXPECT_EQ(vesk_request_db_add_incoming(core_, id(1).data(), cert->data(), cert->size(), nullptr, 0), nullptr);
    EXPECT_TRUE(logged("request db: cannot parse cert, not storing")) << log();
  }
  EXPECT_EQ(core_->requests, nullptr);
  EXPECT_FALSE(exists("vesk_requests.db"));
}

TEST_F(RequestsDb, JoinMetaIsAMapWhoseTypeIsJoinIdentity) {
  struct Case {
    const char* what;
    Bytes meta;
    bool join;
  } cases[] = {
      {"join", join_meta("123456"), true},
      {"contact", vesk::encode_value(map({{"type", text("contact")}})), false},
      {"type of 33 bytes", vesk::encode_value(map({{"type", text("join-identity" + std::string(20, ' '))}})), false},
      {"type not text", vesk::encode_value(map({{"type", bytes(Bytes{'j'})}})), false},
      {"an array", vesk::encode_value(array({text("join-identity")})), false},
      {"empty", {}, false},
      {"not CBOR", {0xFF, 0x00}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vesk_request_is_join_meta(c.meta.data(), c.meta.size()), c.join) << c.what;
}

// One damaged file per case: what start-up loads, and whether it keeps the file aside
// so that the next change does not write over it.
TEST_F(RequestsDb, ADamagedFileIsRefusedWithoutACrash) {
  const Bytes good_record = vesk::encode_value(map({{"dir", CborValue::integer(0)},
                                                    {"kind", CborValue::integer(0)},
                                                    {"status", CborValue::integer(0)},
                                                    {"luid", bytes(id(1))},
                                                    {"ruid", bytes(id(2))},
                                                    {"created", CborValue::integer(5)},
                                                    {"updated", CborValue::integer(6)}}));
  auto file_with = [&](std::initializer_list<CborValue> records) {
    return vesk::encode_value(map({{"version", CborValue::integer(1)}, {"requests", CborValue::array(records)}}));
  };
  const CborValue good = *vesk::decode_cbor(good_record);
  auto record_with = [&](const char* key, CborValue value) {
    CborValue r = good;
    for (auto& [k, v] : *r.as_map()) {
      if (*k.as_text() != key) continue;
      v = value;
      return r;
    }
    r.as_map()->emplace_back(text(key), value);
    return r;
  };
  Bytes valid = file_with({good});
  Bytes deep(40, 0x81);  // arrays nested past any sensible depth
  struct Case {
    const char* what;
    Bytes file;
    int loaded;
    bool moved_aside;
    const char* line;
  } cases[] = {
      {"empty file", {}, 0, false, nullptr},
      {"one byte over the limit", Bytes(VESK_REQUESTS_DB_MAX_SIZE + 1, 0xA0), -1, true,
       "request db: vesk_requests.db is damaged (larger than 131072 bytes), starting without requests"},
      {"not CBOR", {0xFF, 0xFF, 0x13}, -1, true, "request db: vesk_requests.db is damaged (not CBOR), starting without requests"},
      {"cut short", Bytes(valid.begin(), valid.end() - 9), -1, true, nullptr},
      {"bytes after the map", [&] { Bytes b = valid; b.push_back(0x00); return b; }(), -1, true, nullptr},
      {"root is an array", vesk::encode_value(array({good})), -1, true,
       "request db: vesk_requests.db is damaged (no requests list), starting without requests"},
      {"requests is a map", vesk::encode_value(map({{"requests", map({})}})), -1, true, nullptr},
      {"nested too deep", deep, -1, true, nullptr},
      {"one good record", valid, 1, false, nullptr},
      {"records the core cannot act on are skipped",
       file_with({good, text("not a map"), record_with("luid", bytes(Bytes(31, 1))), record_with("dir", CborValue::integer(7)),
                  record_with("status", text("pending")), record_with("created", CborValue::integer(-1)),
                  record_with("cert", text("not bytes")), good}),
       2, false, "request db: skipped 6 unreadable record(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : moved_aside("vesk_requests.db")) std::filesystem::remove(dir_ + "/" + f);
    write_file("vesk_requests.db", c.file);
    vesk_core* core = fresh();
    scratch_log().clear();
    EXPECT_EQ(vesk_request_db_load(core), c.loaded) << log();
    EXPECT_EQ(count(core), c.loaded < 0 ? 0 : c.loaded);
    EXPECT_NE(core->timers, nullptr);
    EXPECT_EQ(moved_aside("vesk_requests.db").size(), c.moved_aside ? 1u : 0u);
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << log();
    }
  }
}

long failing_write(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
int failing_rename(const char*, const char*) {
  errno = EACCES;
  return -1;
}

// A request the file cannot take is not kept either: the requester would otherwise be
// told it waits while the next start has no trace of it.
TEST_F(RequestsDb, AFailedWriteIsReportedAndLeavesThePreviousFileAndList) {
  const Bytes doc = document(0x21, 0x31);
  ASSERT_TRUE(vesk_request_db_add_incoming(core_, id(0x11).data(), doc.data(), doc.size(), nullptr, 0));
  const Bytes before = read_file("vesk_requests.db");
  ASSERT_FALSE(before.empty());
  const Bytes other = document(0x22, 0x32), newer = document(0x21, 0x41);

  vesk_fs_set_write(failing_write);
  scratch_log().clear();
  EXPECT_EQ(vesk_request_db_add_incoming(core_, id(0x11).data(), other.data(), other.size(), nullptr, 0), nullptr);
  EXPECT_TRUE(logged("request db: write failed: No space left on device")) << log();
  EXPECT_TRUE(logged("request db: not storing a request the file could not take")) << log();
  EXPECT_EQ(vesk_request_db_add_incoming(core_, id(0x11).data(), newer.data(), newer.size(), nullptr, 0), nullptr);
  ASSERT_EQ(count(core_), 1);
  EXPECT_EQ(Bytes(core_->requests->cert, core_->requests->cert + core_->requests->cert_len), doc)
      << "a replacement that could not be written leaves the stored version";
  EXPECT_EQ(Bytes(core_->requests->rpubkey, core_->requests->rpubkey + 32), id(0x31));
  EXPECT_EQ(vesk_request_db_write(core_), -1);
  EXPECT_EQ(read_file("vesk_requests.db"), before);
  EXPECT_FALSE(exists("vesk_requests.db.tmp"));
  restore_file_hooks();

  vesk_fs_set_rename(failing_rename);
  scratch_log().clear();
  EXPECT_EQ(vesk_request_db_write(core_), -1);
  EXPECT_TRUE(logged("request db: cannot replace vesk_requests.db: Permission denied")) << log();
  EXPECT_EQ(read_file("vesk_requests.db"), before);
  EXPECT_FALSE(exists("vesk_requests.db.tmp"));
  restore_file_hooks();

  EXPECT_EQ(vesk_request_db_write(core_), 0);
  vesk_core* again = fresh();
  EXPECT_EQ(vesk_request_db_load(again), 1);
}

TEST_F(RequestsDb, TheTimerLetsRequestsExpireAndGo) {
  const uint32_t now = vesk_request_now();
  struct Case {
    const char* what;
    uint8_t direction;
    bool join;
    bool declined;
    uint32_t age, quiet;
    bool kept;
  } cases[] = {
      {"outgoing contact past 7 days", VESK_REQUEST_OUTGOING, false, false, 604801, 10, false},
      // Just inside 7 days: the timer reads the clock after this test, a second later at most.
      {"outgoing contact just inside 7 days", VESK_REQUEST_OUTGOING, false, false, 604799, 10, true},
      {"outgoing join past 600 s", VESK_REQUEST_OUTGOING, true, false, 601, 10, false},
      {"outgoing join without a transport, due for a retry", VESK_REQUEST_OUTGOING, true, false, 100, 30, true},
      {"incoming declined, 2 days old and quiet", VESK_REQUEST_INCOMING, false, true, 2 * 86400, 2 * 86400, false},
      {"incoming declined, 2 days old, touched an hour ago", VESK_REQUEST_INCOMING, false, true, 2 * 86400, 3600, true},
      {"incoming pending, 2 days old and quiet", VESK_REQUEST_INCOMING, false, false, 2 * 86400, 2 * 86400, true},
      {"incoming pending, 31 days old and quiet", VESK_REQUEST_INCOMING, true, false, 31 * 86400, 31 * 86400, false},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    const Bytes doc = document(static_cast<uint8_t>(0x40 + n), 0x31);
    const Bytes meta = join_meta("111111");
    vesk_request* r = vesk_request_db_add(core_, c.direction, id(static_cast<uint8_t>(0x10 + n)).data(), doc.data(),
                                          doc.size(), c.join ? meta.data() : nullptr, c.join ? meta.size() : 0);
    ASSERT_TRUE(r) << c.what;
    if (c.declined) r->status = VESK_REQUEST_DECLINED;
    r->created = now - c.age;
    r->updated = now - c.quiet;
    n++;
  }
  scratch_log().clear();
  request_db_timer(core_, nullptr);
  std::vector<std::string> kept;
  for (vesk_request* r = core_->requests; r; r = r->next) kept.push_back(cases[r->luid[0] - 0x10].what);
  std::vector<std::string> expected;
  for (const Case& c : cases)
    if (c.kept) expected.push_back(c.what);
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(logged("request db: outgoing contact request expired")) << log();
  EXPECT_TRUE(logged("request db: outgoing join request expired")) << log();
  EXPECT_EQ(log().find("retrying"), std::string::npos) << "a request without a transport is never sent";
  vesk_core* again = fresh();
  EXPECT_EQ(vesk_request_db_load(again), static_cast<int>(expected.size())) << "the file was written once at the end";
}

TEST_F(RequestsDb, RemovingAnIdentityTakesEveryRequestThatNamesIt) {
  const Bytes to_a = document(0xA0, 0x31), to_b = document(0xB0, 0x32);
  vesk_request_db_add_incoming(core_, id(0x11).data(), to_a.data(), to_a.size(), nullptr, 0);
  vesk_request_db_add_outgoing(core_, id(0x12).data(), to_a.data(), to_a.size(), nullptr, 0);
  vesk_request_db_add_incoming(core_, id(0x12).data(), to_b.data(), to_b.size(), nullptr, 0);
  EXPECT_EQ(vesk_request_db_remove_uid(core_, id(0xA0).data()), 2);
  EXPECT_EQ(vesk_request_db_remove_uid(core_, id(0x12).data()), 1);
  EXPECT_EQ(core_->requests, nullptr);
  vesk_core* again = fresh();
  EXPECT_EQ(vesk_request_db_load(again), 0);
}

TEST_F(RequestsDb, PendingRequestsAreAnsweredOnceTheirIdentityIsSatisfied) {
  // A local identity with one signer.
  vesk_identity local{};
  memcpy(local.uid, id(0x11).data(), 32);
  strcpy(local.name, "bob");
  local.signer_count = 1;
  memset(local.signers[0].public_key, 0x51, 32);
  local.has_privkey = 1;
  ASSERT_EQ(vesk_identity_save(core_, &local), 0);

  const Bytes joiner = document(0x21, 0x61), friend_doc = document(0x22, 0x62), zero_key = document(0x23, 0x00);
  const Bytes meta = join_meta("123456");
  vesk_request_db_add_incoming(core_, id(0x11).data(), joiner.data(), joiner.size(), meta.data(), meta.size());
  vesk_request_db_add_incoming(core_, id(0x11).data(), friend_doc.data(), friend_doc.size(), nullptr, 0);
  vesk_request_db_add_incoming(core_, id(0x11).data(), zero_key.data(), zero_key.size(), meta.data(), meta.size());
  EXPECT_EQ(vesk_request_db_answer(core_, id(0x11).data()), 0) << "nothing satisfied yet";

  vesk_signer joined{};
  memset(joined.public_key, 0x61, 32);
  ASSERT_EQ(vesk_identity_add_signer(core_, id(0x11).data(), &joined), 0);
  scratch_log().clear();
  EXPECT_EQ(vesk_request_db_answer(core_, id(0x11).data()), 1);
  EXPECT_TRUE(logged("request db: pending join request satisfied — answering")) << log();
  EXPECT_TRUE(logged("request db: no live requester connection — outcome delivered on next poll")) << log();

  ASSERT_EQ(vesk_identity_add_contact(core_, id(0x11).data(), id(0x22).data()), 1);
  EXPECT_EQ(vesk_request_db_answer(core_, id(0x11).data()), 1);
  ASSERT_EQ(count(core_), 1) << "a join request whose key is all zeros is never satisfied";
  EXPECT_EQ(core_->requests->ruid[0], 0x23);
}

// An outgoing request whose identity became known here under other keys after it was
// stored is not sent again; one whose keys are the ones held, or whose identity is not
// held, still is (this scratch core has no network: it gets as far as the dial).
TEST_F(RequestsDb, AnOutgoingRequestToAnIdentityHeldUnderOtherKeysIsNotSent) {
  vesk_identity known{};
  memcpy(known.uid, id(0x50).data(), 32);
  strcpy(known.name, "carol");
  known.signer_count = 1;
  memset(known.signers[0].public_key, 0x31, 32);
  ASSERT_EQ(vesk_identity_save(core_, &known), 0);
  struct Case {
    const char* what;
    Bytes doc;
    bool refused;
  } cases[] = {
      {"held under the key it names", document(0x50, 0x31, "vesk://127.0.0.1:9"), false},
      {"held under another key", document(0x50, 0x32, "vesk://127.0.0.1:9"), true},
      {"not held", document(0x51, 0x32, "vesk://127.0.0.1:9"), false},
  };
  for (const Case& c : cases) {
    vesk_request* r = vesk_request_db_add_outgoing(core_, id(0x11).data(), c.doc.data(), c.doc.size(), nullptr, 0);
    ASSERT_TRUE(r) << c.what;
    scratch_log().clear();
    vesk_request_db_retry(core_, r);
    EXPECT_EQ(logged("request db: not sending a contact request to an identity held under other keys"), c.refused)
        << c.what << ": " << log();
    EXPECT_EQ(vesk_request_cert_conflicts(core_, c.doc.data(), c.doc.size()), c.refused) << c.what;
  }
}

// A document of about 1 KiB for uid byte n (padding after the map: the database reads
// only the map).
Bytes padded_document(int n) {
  Bytes doc = document(static_cast<uint8_t>(n), static_cast<uint8_t>(n));
  doc[8] = static_cast<uint8_t>(n >> 8);  // the uid's second byte: more than 256 uids
  doc.resize(doc.size() + 900, 0);
  return doc;
}
// The uid a document built above names.
Bytes uid_in(const Bytes& doc) { return Bytes(doc.begin() + 7, doc.begin() + 39); }

uint32_t ruid_number(const vesk_request* r) { return r->ruid[0] | static_cast<uint32_t>(r->ruid[1]) << 8; }

// A flood of contact requests, from as many addresses as it takes, never shuts out a
// newer request, a join request that passed its code or the user's own requests: the
// oldest unsolicited request makes way, and the file stays writable.
TEST_F(RequestsDb, AFloodOfRequestsLeavesRoomForTheOthers) {
  const Bytes joiner = document(0xF0, 0xF0), meta = join_meta("123456");
  ASSERT_TRUE(vesk_request_db_add_incoming(core_, id(0x11).data(), joiner.data(), joiner.size(), meta.data(), meta.size()));
  const Bytes own = cert_of(document(0xF1, 0xF1, "vesk://10.0.0.9:4000"));
  ASSERT_TRUE(vesk_request_db_add_outgoing(core_, id(0x11).data(), own.data(), own.size(), nullptr, 0));

  scratch_log().clear();
  for (int i = 0; i < 150; i++) {
    const Bytes doc = padded_document(i);
    ASSERT_TRUE(vesk_request_db_add_incoming(core_, id(0x11).data(), doc.data(), doc.size(), nullptr, 0)) << i;
  }
  EXPECT_TRUE(logged("request db: dropping the oldest pending contact request from an unknown source (1 waiting) to "
                     "make room"))
      << log();
  EXPECT_EQ(log().find("not storing"), std::string::npos) << log();
  size_t pending_bytes = 0;
  bool join_kept = false, own_kept = false, newest_kept = false;
  uint32_t first_flood = 1000;
  for (const vesk_request* r = core_->requests; r; r = r->next) {
    if (r->kind == VESK_REQUEST_JOIN) join_kept = true;
    if (r->direction == VESK_REQUEST_OUTGOING) own_kept = true;
    if (r->direction == VESK_REQUEST_INCOMING && r->kind == VESK_REQUEST_CONTACT) {
      pending_bytes += 256 + r->cert_len + r->meta_len;
      first_flood = std::min(first_flood, ruid_number(r));
      if (ruid_number(r) == 149) newest_kept = true;
    }
  }
  EXPECT_TRUE(join_kept);
  EXPECT_TRUE(own_kept);
  EXPECT_TRUE(newest_kept);
  EXPECT_GT(first_flood, 50u) << "the oldest went first";
  EXPECT_LE(pending_bytes, static_cast<size_t>(VESK_REQUEST_PENDING_BUDGET));
  vesk_core* again = fresh();
  EXPECT_EQ(vesk_request_db_load(again), count(core_)) << "what is kept is what the file holds";
}

// Each source address may have a few requests waiting; declined ones do not count, and
// another address is not held back by it.
TEST_F(RequestsDb, OneSourceHoldsAFewPendingRequests) {
  const uint8_t a[4] = {10, 0, 0, 7}, b[4] = {10, 0, 0, 8};
  auto add_from = [&](const uint8_t* source, int n) {
    const Bytes doc = document(static_cast<uint8_t>(n), 0x31);
    return vesk_request_db_add_incoming_from(core_, id(0x11).data(), doc.data(), doc.size(), nullptr, 0, source, false);
  };
  for (int n = 1; n <= VESK_REQUEST_PER_SOURCE; n++) ASSERT_TRUE(add_from(a, n)) << n;
  scratch_log().clear();
  EXPECT_EQ(add_from(a, 0x20), nullptr);
  EXPECT_TRUE(logged("request db: 4 requests from 10.0.0.7 are already waiting, not storing")) << log();
  EXPECT_TRUE(add_from(a, 1)) << "a request that waits may be sent again";
  EXPECT_TRUE(add_from(b, 0x21)) << "another address";
  EXPECT_TRUE(add_from(nullptr, 0x22)) << "a request whose source is not known";
  ASSERT_TRUE(vesk_request_db_decline(core_, id(0x11).data(), id(2).data()));
  EXPECT_TRUE(add_from(a, 0x23)) << "a declined request no longer counts";
}

// A document of about 2 KiB for uid number n: forty of them are more than the requests
// waiting may take together.
Bytes bulky_document(int n) {
  Bytes doc = padded_document(n);
  doc.resize(doc.size() + 1000, 0);
  return doc;
}

bool waits(vesk_core* core, const Bytes& uid) {
  for (const vesk_request* r = core->requests; r; r = r->next)
    if (Bytes(r->ruid, r->ruid + 32) == uid) return true;
  return false;
}

// Ten addresses send four bulky requests each after a genuine one from an address of
// its own: the requests that make room come from the addresses holding the most, a
// request of an address that holds as many as any other is refused, and each one let
// go is remembered once, for its sender's next attempt.
TEST_F(RequestsDb, AFloodFromAFewAddressesMakesRoomFromThoseAddresses) {
  const uint8_t genuine_from[4] = {10, 0, 0, 1};
  const Bytes genuine = document(0xF2, 0xF2);
  ASSERT_TRUE(vesk_request_db_add_incoming_from(core_, id(0x11).data(), genuine.data(), genuine.size(), nullptr, 0,
                                                genuine_from, false));
  int refused = 0;
  for (int n = 0; n < 40; n++) {
    const uint8_t from[4] = {10, 0, 1, static_cast<uint8_t>(n / 4)};
    const Bytes doc = bulky_document(n);
    refused += !vesk_request_db_add_incoming_from(core_, id(0x11).data(), doc.data(), doc.size(), nullptr, 0, from,
                                                  false);
  }
  EXPECT_TRUE(waits(core_, id(0xF2))) << log();
  // Once every address holds as many as the next one's, that one is refused at once.
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(logged("request db: 3 of the requests waiting came from 10.0.1.9, no room for more, not storing"))
      << log();
  EXPECT_TRUE(logged("request db: dropping the oldest pending contact request from 10.0.1.0 (4 waiting) to make room"))
      << log();
  int dropped = -1;
  for (int n = 0; n < 40 && dropped < 0; n++)
    if (!waits(core_, uid_in(bulky_document(n)))) dropped = n;
  ASSERT_GE(dropped, 0);
  const Bytes gone = uid_in(bulky_document(dropped));
  EXPECT_TRUE(vesk_request_db_take_dropped(core_, id(0x11).data(), gone.data()));
  EXPECT_FALSE(vesk_request_db_take_dropped(core_, id(0x11).data(), gone.data())) << "its sender is told once";
  EXPECT_FALSE(vesk_request_db_take_dropped(core_, id(0x11).data(), id(0xF2).data()));
}

// The callers behind a relay have no cap of their address, and a direct caller from that
// address keeps its own; once the requests waiting are full, a further contact request
// through the relay, which holds the most, is refused rather than pushing out another,
// while a join through it and a request from elsewhere still get in.
TEST_F(RequestsDb, ARelaysCallersShareItsPartOfTheBudget) {
  const uint8_t relay[4] = {10, 0, 0, 9};
  auto add = [&](const Bytes& doc, bool relayed, const Bytes& meta = {}, const uint8_t* from = nullptr) {
    return vesk_request_db_add_incoming_from(core_, id(0x11).data(), doc.data(), doc.size(),
                                             meta.empty() ? nullptr : meta.data(), meta.size(), from ? from : relay,
                                             relayed);
  };
  for (int n = 0; n < VESK_REQUEST_PER_SOURCE + 2; n++) ASSERT_TRUE(add(document(0x40 + n, 0x31), true)) << n;
  for (int n = 0; n < VESK_REQUEST_PER_SOURCE; n++) ASSERT_TRUE(add(document(0x50 + n, 0x31), false)) << n;
  EXPECT_FALSE(add(document(0x5F, 0x31), false)) << "the address's own cap";

  for (int n = 0; n < 60; n++) {
    scratch_log().clear();
    if (!add(bulky_document(n), true)) break;
  }
  const int before = count(core_);
  EXPECT_TRUE(log().find("came from the relay at 10.0.0.9, no room for more, not storing") != std::string::npos)
      << log();
  EXPECT_EQ(log().find("dropping"), std::string::npos) << "the refused request pushed out no other";
  const uint8_t elsewhere[4] = {10, 0, 0, 7};
  scratch_log().clear();
  EXPECT_TRUE(add(bulky_document(100), false, {}, elsewhere)) << log();
  EXPECT_TRUE(logged("request db: dropping the oldest pending contact request from the relay at 10.0.0.9 (" +
                     std::to_string(before - VESK_REQUEST_PER_SOURCE) + " waiting) to make room"))
      << log();
  const Bytes joiner = bulky_document(101), meta = join_meta("123456");
  EXPECT_TRUE(add(joiner, true, meta)) << log();
}

// The user's own requests have a budget of their own: a full one refuses the next
// outgoing request, and declined requests give way to new ones when the file is full.
TEST_F(RequestsDb, OutgoingAndDeclinedRequestsHaveTheirOwnShare) {
  int outgoing = 0;
  for (int n = 0; n < 100; n++) {
    const Bytes cert = cert_of(padded_document(n));
    if (!vesk_request_db_add_outgoing(core_, id(0x11).data(), cert.data(), cert.size(), nullptr, 0)) break;
    outgoing++;
  }
  EXPECT_GT(outgoing, 20);
  EXPECT_LT(outgoing, 100);
  EXPECT_TRUE(logged("request db: no room for more outgoing requests, not storing")) << log();

  // Declined requests fill the rest of the file; the oldest give way.
  for (int n = 0; n < 120; n++) {
    const Bytes doc = padded_document(0x100 + n);
    ASSERT_TRUE(vesk_request_db_add_incoming(core_, id(0x12).data(), doc.data(), doc.size(), nullptr, 0)) << n;
    ASSERT_TRUE(vesk_request_db_decline(core_, id(0x12).data(), uid_in(doc).data())) << n;
  }
  int declined = 0, out = 0;
  for (const vesk_request* r = core_->requests; r; r = r->next) {
    declined += r->status == VESK_REQUEST_DECLINED;
    out += r->direction == VESK_REQUEST_OUTGOING;
  }
  EXPECT_EQ(out, outgoing) << "declined requests never push out the user's own";
  EXPECT_LT(declined, 120);
  vesk_core* again = fresh();
  EXPECT_EQ(vesk_request_db_load(again), count(core_));
}

}  // namespace requests_db_test
}  // namespace
