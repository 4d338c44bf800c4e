// The debug methods through the bridge, as the page sees them on its channel, against a
// real vesk-core (it signs and verifies) and a real ds.db: the version history and its
// paging, the signature check of log entries, the inspection map, the raw listing with
// its limits, and the plaintext copy as the sqlite3 tool reads it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include "app-base/debug_endpoints/debug_endpoints.h"
#include "app-base/tests/method_fixture.h"

namespace vesk::app_base {
namespace {
namespace debug_methods_test {

using namespace method_test;
namespace fs = std::filesystem;

// Builds the update {"$set": {"n": n}}. The same helper makes the update that is sent and the one
// expected back in the history, so a listed edit has to carry the update exactly as it was given.
CborValue set_n(int64_t n) { return map({{t("$set"), map({{t("n"), i(n)}})}}); }
// Takes the whole unsigned range, so a test can send the largest uint64_t as a limit or a skip.
// That value does not fit int64_t, and code that narrows it or adds to it would go wrong.
CborValue u64(uint64_t n) { return CborValue::integer(n); }

// Keeps the keys in the order they stand in the map, so comparing the result with a vector checks
// the order of the entries as well as their names. The value must be a map with text keys, because
// both accessors are dereferenced without a check.
std::vector<std::string> keys_of(const CborValue& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : *m.as_map()) out.push_back(*k.as_text());
  return out;
}

// Returns a reference into v, not a copy, so v has to outlive it. The entry must exist and be an
// array. Where a temporary is passed, the element has to be copied out within the same expression.
const CborValue::Array& list(const CborValue& v, const char* name) { return *v.map_get(name)->as_array(); }

// The n of each state, null as -1.
std::vector<int64_t> state_ns(const CborValue& history) {
  // The marker -1 can stand for null because the tests that use this helper set n to zero or more.
  // A state that is not null must have an integer n.
  std::vector<int64_t> out;
  for (const CborValue& s : list(history, "states")) out.push_back(s.is_null() ? -1 : *s.map_get("n")->as_i64());
  return out;
}

// What the sqlite3 tool prints for one statement on a file, opened without a key.
std::string sqlite_cli(const std::string& path, const std::string& sql) {
  // Quotes a string for the shell. Inside single quotes only a single quote is special, so each
  // one closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. Paths
  // with characters such as "?" and SQL with parentheses or "$" then reach the tool unchanged.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // Read-only mode keeps the check from changing the file it looks at. Error output is joined to
  // the normal output, so when the tool fails its message becomes the returned text and shows up
  // in the failed comparison.
  std::string command = "sqlite3 -readonly " + quoted(path) + " " + quoted(sql) + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "(popen failed)";
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The trailing newlines are gone by now, so a count printed as "1\n" compares equal to "1".
  // Newlines between rows stay. The exit status of the tool is not looked at; a failure shows only
  // through the text.
  return out;
}

// Adds the debug methods to the bridge the base fixture sets up, with helpers of two kinds: some
// go through the bridge as the page does, and some write to the persistence directly to make rows
// and logs the methods under test would not produce themselves.
class DebugMethods : public MethodFixture {
 protected:
  void SetUp() override {
    MethodFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this check the
    // next line would go on to use a bridge that may not exist.
    if (HasFatalFailure()) return;
    register_debug_endpoints(*bridge->server(), services);
  }

  // The debug methods registered over other services for the time of one call.
  Answer call_with(Services other, const char* op, CborValue args) {
    // Registering again replaces the handlers already on the server, so for this one call they see
    // the other services. The line after the call puts the fixture's own services back; without it
    // the rest of the test would run against the changed ones.
    register_debug_endpoints(*bridge->server(), std::make_shared<Services>(std::move(other)));
    Answer a = call(op, std::move(args));
    register_debug_endpoints(*bridge->server(), services);
    return a;
  }

  // Returns the hash from the ack, which names the new log entry and not the document; later edits
  // still address the root. A refused edit fails the test without stopping it and gives a default
  // Hash.
  Hash edit(const Hash& root, CborValue update) {
    Answer a = call("document.edit", arr({b(luid), h(root), std::move(update)}));
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? a.hash() : Hash{};
  }

  // On a refusal this records the failure and answers null, so a caller that goes on to read
  // entries should first check that it got a map.
  CborValue history(CborValue args) {
    Answer a = call("debug.document.edits", std::move(args));
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? a.data() : CborValue::null();
  }

  // Replaces the root's whole log with the given entries.
  void relog(const Hash& root, const std::vector<LogEntry>& entries) {
    // The old log has to go first, since the entries are appended and would otherwise join the
    // ones already there. Being fatal, these assertions end relog early, but the calling test
    // carries on after it.
    ASSERT_TRUE(services->persistence->delete_log_of_root(root).get());
    for (const LogEntry& e : entries) ASSERT_TRUE(services->persistence->append_log(e).get());
  }
  // The hash must name an entry that is in the log, as the result and the optional in it are both
  // dereferenced unchecked. The entry comes back by value, so tests can alter their copy freely.
  LogEntry log_entry(const Hash& hash) { return **services->persistence->get_log_entry(hash).get(); }

  // A stored row that did not come through the store: no log, no signature.
  Hash put_row(CborValue::Map fields) {
    // The row's key is the hash of its content, so two calls with equal fields name the same row.
    // Tests that need many rows must vary a field, as the bulk listing does with n.
    auto doc = Document::from_value(map(std::move(fields)));
    Hash hash = *doc->content_hash();
    EXPECT_TRUE(services->persistence->put_document(hash, StoredDocument{*doc, luid, std::nullopt}).get());
    return hash;
  }
};

TEST_F(DebugMethods, EditsPageThroughTheHistoryNewestFirst) {
  Hash root = add({{t("n"), i(0)}, {t("write"), open_rules()}});
  std::vector<Hash> edits;  // oldest first
  // Edit n sets n to its own number and lands at index n - 1, so the checks below can go from a
  // state's n straight to the hash of the edit that made it.
  for (int n = 1; n <= 3; ++n) edits.push_back(edit(root, set_n(n)));

  struct Case {
    const char* name;
    CborValue args;
    std::vector<int64_t> ns;  // the state after each listed edit, newest first
  };
  // The offset counts from the newest edit and applies before the limit: limit 1 with offset 1
  // skips n = 3 and answers n = 2. With the largest uint64_t as limit and offset 2, one edit is
  // left, n = 1; a window end computed as offset plus limit would wrap round to 1 and lose it.
  const std::vector<Case> cases = {
      {"defaults", arr({h(root)}), {3, 2, 1}},
      {"limit 0", arr({h(root), i(0)}), {}},
      {"limit 1: the newest", arr({h(root), i(1)}), {3}},
      {"limit 1, offset 1: the second newest", arr({h(root), i(1), i(1)}), {2}},
      {"a text limit and a negative offset read as the defaults", arr({h(root), t("5"), i(-1)}), {3, 2, 1}},
      {"the largest limit", arr({h(root), u64(std::numeric_limits<uint64_t>::max()), i(2)}), {1}},
      {"an offset past the end", arr({h(root), i(5), i(3)}), {}},
      {"more arguments are ignored", arr({h(root), i(2), i(0), t("x")}), {3, 2}},
  };
  for (const Case& c : cases) {
    CborValue got = history(c.args);
    ASSERT_TRUE(got.is_map()) << c.name;
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"original", "states", "edits", "editCount"})) << c.name;
    // The count covers the root's whole history whatever the window, so it is 3 even where limit 0
    // lists nothing. The original likewise stays the genesis state, with n = 0.
    EXPECT_EQ(*got.map_get("editCount"), i(3)) << c.name;
    EXPECT_EQ(*got.map_get("original")->map_get("n"), i(0)) << c.name;
    EXPECT_EQ(state_ns(got), c.ns) << c.name;
    const CborValue::Array& listed = list(got, "edits");
    ASSERT_EQ(listed.size(), c.ns.size()) << c.name;
    // States and edits run in parallel: entry k of one belongs to entry k of the other. For the
    // window {2}, the listed edit must be edits[1] and its update must set n to 2.
    for (size_t k = 0; k < listed.size(); ++k) {
      const int64_t n = c.ns[k];
      EXPECT_EQ(*listed[k].map_get("hash"), h(edits[n - 1])) << c.name;
      EXPECT_EQ(*listed[k].map_get("update"), set_n(n)) << c.name;
    }
  }

  // One edit in full: its envelope, then what the log row adds.
  CborValue newest = list(history(arr({h(root), i(1)})), "edits")[0];
  std::vector<std::string> names = keys_of(newest);
  // The envelope's own entries come first and their number is not fixed here, so the test looks at
  // the last four names. The size check has to be fatal, because end() - 4 on a shorter vector
  // would be undefined.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"hash", "receivedAt", "updatedAt", "signed"}));
  EXPECT_EQ(*newest.map_get("root"), h(root));
  EXPECT_EQ(*newest.map_get("uid"), b(luid));
  // The updatedAt entry repeats the time written in the edit's envelope; the time of arrival is
  // kept apart as receivedAt.
  EXPECT_EQ(*newest.map_get("updatedAt"), *newest.map_get("time"));
  const CborValue& signature = (*newest.map_get("signed")->as_array())[0];
  names = keys_of(signature);
  // Only the first three names are compared, since a signature may also carry signerId and claim
  // after them.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), (std::vector<std::string>{"uid", "sign", "algo"}));

  // A root with only its genesis.
  Hash lone = add({{t("n"), i(7)}});
  CborValue only = history(arr({h(lone)}));
  // The genesis is answered as the original and is not counted as an edit, so a document nobody
  // has edited has empty lists and a count of 0.
  EXPECT_EQ(*only.map_get("original")->map_get("n"), i(7));
  EXPECT_EQ(only.map_get("states")->as_array()->size(), 0u);
  EXPECT_EQ(only.map_get("edits")->as_array()->size(), 0u);
  EXPECT_EQ(*only.map_get("editCount"), i(0));
}

// The states are the store's own: null while the document stands deleted, back once the
// restore brought it back.
TEST_F(DebugMethods, StatesAreNullWhileDeletedAndBackAfterTheRestore) {
  Hash root = add({{t("n"), i(0)}, {t("write"), open_rules()}});
  // Three log entries follow the genesis: the edit gives n = 1, the delete gives null and the
  // restore gives n = 1 again. The restore therefore counts as a step of its own and does not
  // remove the delete from the history.
  edit(root, set_n(1));
  ASSERT_TRUE(call("document.delete", arr({b(luid), h(root)})).ok());
  ASSERT_TRUE(call("trash.restore", arr({b(luid), h(root)})).ok());
  // Newest first: the restore, the delete, the edit.
  EXPECT_EQ(state_ns(history(arr({h(root)}))), (std::vector<int64_t>{1, -1, 1}));
}

// An edit from a peer whose clock ran behind: logged with a time before the genesis. The
// history still starts from the genesis and replays the edit after it. Enabled once
// version inspection orders the log genesis first (the store's replay order).
TEST_F(DebugMethods, AnEditTimedBeforeTheGenesisStillReplaysAfterIt) {
  Hash root = add({{t("n"), i(0)}, {t("write"), open_rules()}});
  const LogEntry genesis = log_entry(root);
  // The edit is built by hand and appended straight to the log, because its time has to be set
  // freely. Its prev is the root, as it is the first entry after the genesis.
  CborValue envelope = map({{t("root"), h(root)}, {t("prev"), h(root)}, {t("uid"), b(luid)},
                            {t("time"), i(genesis.time - 60000)}, {t("update"), set_n(1)}});
  LogEntry early;
  early.cbor = encode_value(envelope);
  // The entry's hash is taken from the same envelope value that is encoded into its cbor, so the
  // two agree. The history is later expected to report this very hash.
  early.hash = *Document::from_value(envelope)->content_hash();
  early.prev = root;
  early.root = root;
  early.doc_type = "note";
  early.time = genesis.time - 60000;
  // The arrival time equals that of the genesis, so of the two times only the envelope's own puts
  // this edit before it. An order by time alone would replay the edit before there is a document
  // to apply it to.
  early.received_at = genesis.received_at;
  ASSERT_TRUE(services->persistence->append_log(early).get());

  CborValue got = history(arr({h(root)}));
  ASSERT_TRUE(got.is_map());
  EXPECT_EQ(*got.map_get("original")->map_get("n"), i(0));
  // A single state with n = 1 over an original with n = 0 shows that the genesis was taken as the
  // start and the edit was applied to it, despite the earlier time.
  EXPECT_EQ(state_ns(got), (std::vector<int64_t>{1}));
  EXPECT_EQ(*list(got, "edits")[0].map_get("hash"), h(early.hash));
  Answer inspected = call("debug.document.inspect", arr({h(root)}));
  EXPECT_TRUE(inspected.ok()) << inspected.error();
}

TEST_F(DebugMethods, HashArgumentsAndMissingEntries) {
  Hash root = add({{t("n"), i(0)}, {t("write"), open_rules()}});
  Hash edit_hash = edit(root, set_n(1));
  struct Bad {
    CborValue args;
    std::string error;
  };
  // The checks run from the outside in: args must be an array, then hold an argument, then have
  // bytes there, then have 32 of them. A hash in hex is refused by these methods, whereas
  // document.get accepts one.
  const std::vector<Bad> bad = {
      {map({}), "400 args must be array"},
      {arr({}), "400 missing [hash: bytes]"},
      {arr({t(root.hex())}), "400 expected [hash: bytes]"},
      {arr({b(Bytes(31, 1))}), "400 hash must be 32 bytes"},
      {arr({b(Bytes(33, 1))}), "400 hash must be 32 bytes"},
  };
  for (const char* op : {"debug.document.edits", "debug.document.verify", "debug.document.inspect"})
    for (const Bad& c : bad) EXPECT_EQ(call(op, c.args).error(), c.error) << op << " " << cbor_diagnostic(c.args);

  struct Missing {
    const char* op;
    Hash hash;
    std::string error;  // empty: answered
  };
  // The two history methods answer 404 for a hash they have no document for, while verify answers
  // 500 with its own name in front. The hash of an edit splits them too: verify looks up a log
  // entry and finds it, and edits looks for a root and does not.
  const std::vector<Missing> missing = {
      {"debug.document.edits", Hash{}, "404 document not found"},
      {"debug.document.inspect", Hash{}, "404 document not found"},
      {"debug.document.verify", Hash{}, "500 debug.document.verify: document not found"},
      // An edit's hash names a log entry, not a root.
      {"debug.document.edits", edit_hash, "404 document not found"},
      {"debug.document.verify", edit_hash, ""},
  };
  for (const Missing& c : missing) {
    Answer a = call(c.op, arr({h(c.hash)}));
    if (c.error.empty())
      EXPECT_TRUE(a.ok()) << c.op << ": " << a.error();
    else
      EXPECT_EQ(a.error(), c.error) << c.op;
  }
}

TEST_F(DebugMethods, VerifyChecksEverySignatureWithTheCore) {
  Hash root = add({{t("title"), t("a")}, {t("write"), open_rules()}});
  Hash edit_hash = edit(root, map({{t("$set"), map({{t("title"), t("b")}})}}));
  const CborValue one_valid = map({{t("valid"), CborValue::boolean(true)}, {t("signatures"), arr({map({{t("valid"), CborValue::boolean(true)}})})}});
  // Genesis and edit are separate log entries with a signature each, so each is asked for by its
  // own hash and answers one valid signature.
  for (const Hash& entry : {root, edit_hash}) EXPECT_EQ(call("debug.document.verify", arr({h(entry)})).data(), one_valid);

  const LogEntry genesis = log_entry(root);
  const LogEntry edited = log_entry(edit_hash);
  // The helpers below work on front(), and the expected verdicts list one flag per signature, so
  // the genesis must hold exactly one signature to start from.
  ASSERT_TRUE(genesis.signed_ && genesis.signed_->size() == 1);
  // Takes the entry by value, so the original stays intact for later cases. Flipping the lowest
  // bit of the first byte keeps the signature's length, so it has to fail as a signature and not
  // as a malformed field.
  auto flipped_sign = [](LogEntry e) {
    e.signed_->front().sign[0] ^= 0x01;
    return e;
  };
  LogEntry twice = genesis;
  // The good signature stays first and the altered copy follows it. The expected flags {true,
  // false} therefore also check that results come in the order of the signatures.
  twice.signed_->push_back(flipped_sign(genesis).signed_->front());
  // A missing list and an empty list are different values in the log entry. Both must come out as
  // not valid with no flags, since an entry with nothing to check has not been verified.
  LogEntry unsigned_entry = genesis;
  unsigned_entry.signed_.reset();
  LogEntry empty_list = genesis;
  empty_list.signed_->clear();

  auto verdict = [](bool valid, std::vector<bool> flags) {
    CborValue::Array sigs;
    for (bool f : flags) sigs.push_back(map({{t("valid"), CborValue::boolean(f)}}));
    return map({{t("valid"), CborValue::boolean(valid)}, {t("signatures"), arr(std::move(sigs))}});
  };
  struct Case {
    const char* name;
    std::vector<LogEntry> log;
    Hash asked;
    CborValue expected;
  };
  // The overall verdict is true only if there is at least one signature and none fails; one valid
  // signature does not make up for a bad one. The last case puts back the entries as written,
  // which shows that the earlier refusals came from the altered signatures and not from rewriting
  // the log.
  const std::vector<Case> cases = {
      {"a flipped byte in the genesis signature", {flipped_sign(genesis)}, root, verdict(false, {false})},
      {"a flipped byte in the edit signature", {genesis, flipped_sign(edited)}, edit_hash, verdict(false, {false})},
      {"signed twice, once validly", {twice}, root, verdict(false, {true, false})},
      {"no signature list", {unsigned_entry}, root, verdict(false, {})},
      {"an empty signature list", {empty_list}, root, verdict(false, {})},
      {"the entries as written", {genesis, edited}, edit_hash, verdict(true, {true})},
  };
  for (const Case& c : cases) {
    relog(root, c.log);
    Answer a = call("debug.document.verify", arr({h(c.asked)}));
    // A bad signature is a normal answer with valid set to false, not an error. An error is kept
    // for when no entry is found.
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
    EXPECT_EQ(a.data(), c.expected) << c.name;
  }

  // A store without a verifier has checked nothing, and says so.
  Services unverified = *services;
  // The new store works on the same persistence, so it finds the same entries and lacks only the
  // verifier. The change is made on a copy of the services, so the fixture's own store keeps its
  // verifier.
  unverified.store = std::make_shared<Store>(services->persistence);
  EXPECT_EQ(call_with(unverified, "debug.document.verify", arr({h(root)})).data(),
            map({{t("valid"), CborValue::boolean(false)}, {t("reason"), t("no document verifier")}}));
  // The entry is looked up before the verifier is asked for, so an unknown hash gives the same
  // error with or without one.
  EXPECT_EQ(call_with(unverified, "debug.document.verify", arr({h(Hash{})})).error(),
            "500 debug.document.verify: document not found");
}

TEST_F(DebugMethods, InspectAnswersElevenEntriesInOrder) {
  Hash hash = add({{t("n"), i(0)}, {t("write"), open_rules()}});
  edit(hash, set_n(1));
  edit(hash, set_n(2));
  const std::vector<std::string> order = {"hash", "type", "owner", "created", "updated", "raw",
                                          "rendered", "share", "signed", "versions", "signatures"};

  Answer whole = call("debug.document.inspect", arr({h(hash)}));
  ASSERT_TRUE(whole.ok()) << whole.error();
  const CborValue& got = whole.data();
  EXPECT_EQ(keys_of(got), order);
  const CborValue raw = get(hash);
  EXPECT_EQ(*got.map_get("hash"), h(hash));
  EXPECT_EQ(*got.map_get("type"), t("note"));
  EXPECT_EQ(*got.map_get("owner"), b(luid));
  EXPECT_EQ(*got.map_get("created"), *raw.map_get("time"));
  EXPECT_EQ(*got.map_get("raw"), raw);
  EXPECT_EQ(*got.map_get("share"), CborValue::null());
  EXPECT_EQ(*got.map_get("signed"), *raw.map_get("signed"));
  EXPECT_EQ(*got.map_get("signatures"), *raw.map_get("signed"));
  // With the same hash and no window, inspect must answer exactly what debug.document.edits does.
  // The two methods may not drift apart in how they show a history.
  EXPECT_EQ(*got.map_get("versions"), history(arr({h(hash)})));
  const CborValue newest_time = *list(*got.map_get("versions"), "edits")[0].map_get("updatedAt");
  // The updated entry is taken from the first edit in the listed window, which without arguments
  // is the newest one.
  EXPECT_EQ(*got.map_get("updated"), newest_time);
  const CborValue& rendered = *got.map_get("rendered");
  EXPECT_EQ(*rendered.map_get("n"), i(2));
  EXPECT_EQ(*rendered.map_get("updatedAt"), newest_time);  // an unregistered type's default keys
  EXPECT_EQ(*rendered.map_get("createdAt"), *raw.map_get("time"));

  struct Window {
    const char* name;
    CborValue args;
    size_t edits;
  };
  // The window moves updated along with it: offset 1 gives the older edit's time, and limit 0
  // lists no edit, so updated falls back to created. A text limit and a negative offset count as
  // not given, so both edits are listed.
  const std::vector<Window> windows = {
      {"limit 0: updated is created", arr({h(hash), i(0)}), 0},
      {"the second newest edit", arr({h(hash), i(1), i(1)}), 1},
      {"values of another kind read as the defaults", arr({h(hash), t("x"), i(-1)}), 2},
  };
  for (const Window& w : windows) {
    Answer a = call("debug.document.inspect", w.args);
    ASSERT_TRUE(a.ok()) << w.name << ": " << a.error();
    const CborValue& versions = *a.data().map_get("versions");
    ASSERT_EQ(list(versions, "edits").size(), w.edits) << w.name;
    const CborValue updated = w.edits ? *list(versions, "edits")[0].map_get("updatedAt") : *a.data().map_get("created");
    EXPECT_EQ(*a.data().map_get("updated"), updated) << w.name;
    // The rendered row keeps the time of the root's newest edit whatever the window.
    EXPECT_EQ(*a.data().map_get("rendered")->map_get("updatedAt"), newest_time) << w.name;
  }

  // A row without type, owner or log, with a share.
  CborValue share = map({{t("public"), map({{t("license"), t("SRL")}})}});
  Hash bare = put_row({{t("title"), t("bare")}, {t("time"), i(5)}, {t("share"), share}});
  // Entries that have no value are answered as null and not left out, so the map keeps its eleven
  // keys in order. With no log to take a time from, created and updated both come from the row's
  // own time, 5.
  Answer a = call("debug.document.inspect", arr({h(bare)}));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(keys_of(a.data()), order);
  for (const char* name : {"type", "owner", "signed", "versions", "signatures"})
    EXPECT_EQ(*a.data().map_get(name), CborValue::null()) << name;
  EXPECT_EQ(*a.data().map_get("share"), share);
  EXPECT_EQ(*a.data().map_get("created"), i(5));
  EXPECT_EQ(*a.data().map_get("updated"), i(5));
  EXPECT_EQ(*a.data().map_get("rendered")->map_get("updatedAt"), i(5));
}

TEST_F(DebugMethods, InspectRendersWithTheTypesTimeKeys) {
  // The type has to be registered before the document is added and rendered, as its time keys are
  // set here. They replace the default names instead of joining them, which is why updatedAt must
  // be absent at the end.
  ASSERT_TRUE(services->store->register_type(TypeDef{.name = "timed"}, TimeKey::custom("made"), TimeKey::custom("changed")));
  Hash hash = add({{t("n"), i(0)}, {t("write"), open_rules()}}, "timed");
  edit(hash, set_n(1));
  Answer a = call("debug.document.inspect", arr({h(hash)}));
  ASSERT_TRUE(a.ok()) << a.error();
  const CborValue& rendered = *a.data().map_get("rendered");
  EXPECT_EQ(*rendered.map_get("changed"), *a.data().map_get("updated"));
  EXPECT_EQ(*rendered.map_get("made"), *a.data().map_get("created"));
  EXPECT_EQ(rendered.map_get("updatedAt"), nullptr);
}

TEST_F(DebugMethods, DsGetAnswersTheStoredMapOrNull) {
  Hash hash = add({{t("title"), t("a")}});
  EXPECT_EQ(call("debug.ds.get", arr({h(hash), t("ignored")})).data(), get(hash));
  EXPECT_EQ(call("debug.ds.get", arr({h(Hash{})})).data(), CborValue::null());
  struct Case {
    CborValue args;
    std::string error;
  };
  // An empty array gives the same text as an argument of the wrong kind here, unlike the methods
  // above, which report a missing hash separately. The length error also names the length it got.
  const std::vector<Case> cases = {
      {map({}), "400 args must be array"},
      {arr({}), "400 expected [hash: bytes]"},
      {arr({t(hash.hex())}), "400 expected [hash: bytes]"},
      {arr({b(Bytes(31, 0))}), "400 hash must be 32 bytes, got 31"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("debug.ds.get", c.args).error(), c.error) << cbor_diagnostic(c.args);
}

TEST_F(DebugMethods, DsListPagesWithinItsLimits) {
  // 205 rows, the newest (n = 204) listed first.
  for (int n = 0; n < 205; ++n) put_row({{t("_type"), t("bulk")}, {t("n"), i(n)}});
  const CborValue none = CborValue::null();
  // Puts null in the type slot, which means no filter by type, and the options in the second slot.
  auto opts = [&](CborValue::Map m) { return arr({none, map(std::move(m))}); };
  struct Case {
    const char* name;
    CborValue args;
    size_t items;
    bool more;
    // Compared only when the answer has items, so the 0 in the rows that expect an empty page is a
    // filler.
    int64_t first_n;
  };
  // The row count of 205 is five over the largest page of 200. Skip 5 therefore leaves exactly 200
  // rows, from n = 199 down, and more is false. Skip 195 leaves 10 rows for a limit of 10, and
  // skip 194 leaves 11, so more turns true. A limit of 0 is raised to 1, but a negative one counts
  // as not given and reads as 50.
  const std::vector<Case> cases = {
      {"null args", none, 50, true, 204},
      {"a map as args", map({}), 50, true, 204},
      {"no arguments", arr({}), 50, true, 204},
      {"options not a map", arr({none, i(7)}), 50, true, 204},
      {"limit 0 reads as 1", opts({{t("limit"), i(0)}}), 1, true, 204},
      {"limit 1000 reads as 200", opts({{t("limit"), i(1000)}}), 200, true, 204},
      {"limit -5 reads as 50", opts({{t("limit"), i(-5)}}), 50, true, 204},
      {"a text limit reads as 50", opts({{t("limit"), t("10")}}), 50, true, 204},
      {"the first integer limit counts", opts({{t("limit"), t("x")}, {t("limit"), i(3)}, {t("limit"), i(9)}}), 3, true, 204},
      {"skip", opts({{t("limit"), i(200)}, {t("skip"), i(5)}}), 200, false, 199},
      {"exactly limit rows left", opts({{t("limit"), i(10)}, {t("skip"), i(195)}}), 10, false, 9},
      {"one row more than limit", opts({{t("limit"), i(10)}, {t("skip"), i(194)}}), 10, true, 10},
      {"skip at the end", opts({{t("skip"), i(205)}}), 0, false, 0},
      {"the largest skip", opts({{t("skip"), u64(std::numeric_limits<uint64_t>::max())}}), 0, false, 0},
      {"a type", arr({t("bulk"), map({{t("limit"), i(1)}})}), 1, true, 204},
      {"another type", arr({t("note")}), 0, false, 0},
  };
  for (const Case& c : cases) {
    Answer a = call("debug.ds.list", c.args);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
    EXPECT_EQ(keys_of(a.data()), (std::vector<std::string>{"items", "more"})) << c.name;
    const CborValue::Array& items = list(a.data(), "items");
    EXPECT_EQ(items.size(), c.items) << c.name;
    EXPECT_EQ(*a.data().map_get("more"), CborValue::boolean(c.more)) << c.name;
    if (!items.empty()) {
      EXPECT_EQ(*items[0].map_get("doc")->map_get("n"), i(c.first_n)) << c.name;
    }
  }
  // A first argument that is neither text nor null is refused, while wrong options fall back to
  // the defaults.
  for (const CborValue& args : {arr({i(5)}), arr({b({1})}), arr({map({})})})
    EXPECT_EQ(call("debug.ds.list", args).error(), "400 expected [type?: text, options?]") << cbor_diagnostic(args);
}

TEST_F(DebugMethods, DsListCountsChildrenAndFiltersByParent) {
  Hash parent = add({{t("title"), t("p")}, {t("write"), open_rules({"note", "task"})}});
  for (const char* type : {"task", "note", "task"}) add({{t("parent"), h(parent)}}, type);
  Hash lone = add({{t("title"), t("lone")}}, "task");

  // The conditional yields an array by value, so the items are copied out before the answer they
  // belong to goes away.
  auto listed = [&](CborValue args) {
    Answer a = call("debug.ds.list", std::move(args));
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? list(a.data(), "items") : CborValue::Array{};
  };
  const CborValue::Array all = listed(arr({}));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(*all[0].map_get("hash"), h(lone));
  EXPECT_EQ(keys_of(all[0]), (std::vector<std::string>{"hash", "doc", "children"}));
  EXPECT_EQ(*all[0].map_get("doc"), get(lone));
  EXPECT_EQ(*all[0].map_get("children"), arr({}));
  EXPECT_EQ(*all[4].map_get("hash"), h(parent));
  // The counts are grouped by type and come in the order of the type names: note stands before
  // task although a task was added first.
  EXPECT_EQ(*all[4].map_get("children"), arr({map({{t("type"), t("note")}, {t("count"), i(1)}}),
                                               map({{t("type"), t("task")}, {t("count"), i(2)}})}));

  struct Case {
    const char* name;
    CborValue args;
    size_t items;
  };
  // There are three tasks in all, two under the parent and the lone one, so the type alone gives 3
  // and both filters together give 2. A parent of the wrong length drops the filter and lists all
  // five documents.
  const std::vector<Case> cases = {
      {"a type", arr({t("task")}), 3},
      {"a parent", arr({CborValue::null(), map({{t("parent"), h(parent)}})}), 3},
      {"a type under a parent", arr({t("task"), map({{t("parent"), h(parent)}})}), 2},
      {"a 31-byte parent is ignored", arr({CborValue::null(), map({{t("parent"), b(Bytes(31, 1))}})}), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.args).size(), c.items) << c.name;
}

TEST_F(DebugMethods, ExportPlainWritesANewPrivateUnencryptedCopy) {
  Hash hash = add({{t("title"), t("exported")}});
  sdk::testing::TempDir out;
  const std::string target = out.path + "/plain.db";

  Answer a = call("debug.ds.export_plain", arr({t(target), i(5)}));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.data(), t(target));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask leaves the permission bits, which must be exactly read and write for the owner, with
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sqlite_cli(target, "SELECT lower(hex(hash)) FROM _ds_documents;"), hash.hex());
  EXPECT_EQ(sqlite_cli(target, "SELECT json_extract(doc, '$.title') FROM _ds_documents;"), "exported");
  EXPECT_EQ(sqlite_cli(target, "SELECT count(*) FROM _ds_log;"), "1");

  // An existing file is left as it is.
  add({{t("title"), t("later")}});
  EXPECT_EQ(call("debug.ds.export_plain", arr({t(target)})).error(),
            "500 debug.ds.export_plain: backend: export target exists: " + target);
  // The store holds two documents by now, so a count of 1 shows that the refused export did not
  // touch the earlier copy.
  EXPECT_EQ(sqlite_cli(target, "SELECT count(*) FROM _ds_documents;"), "1");

  const std::string nowhere = out.path + "/missing/plain.db";
  std::string missing = call("debug.ds.export_plain", arr({t(nowhere)})).error();
  EXPECT_TRUE(missing.starts_with("500 debug.ds.export_plain: backend: sqlite: ")) << missing;
  EXPECT_FALSE(fs::exists(nowhere));

  struct Case {
    CborValue args;
    std::string error;
  };
  // The last path holds a NUL byte; the length of 4 keeps "/a", the NUL and "b" in the string.
  // Passed on as a C string it would end after "/a" and name another file, so it is refused, and
  // the check after the loop makes sure no such file was made.
  const std::vector<Case> cases = {
      {map({}), "400 args must be array"},
      {arr({}), "400 expected [path: text]"},
      {arr({t("")}), "400 expected [path: text]"},
      {arr({i(5)}), "400 expected [path: text]"},
      {arr({t(out.path + std::string("/a\0b", 4))}), "400 expected [path: text]"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("debug.ds.export_plain", c.args).error(), c.error) << cbor_diagnostic(c.args);
  EXPECT_FALSE(fs::exists(out.path + "/a"));

  Services in_memory = *services;
  // Without persistence there is no database file to copy, so the method has to refuse before it
  // makes the target.
  in_memory.persistence.reset();
  EXPECT_EQ(call_with(in_memory, "debug.ds.export_plain", arr({t(out.path + "/x.db")})).error(),
            "500 debug.ds.export_plain: no on-disk DS");
}

TEST_F(DebugMethods, ExportPlainTakesARelativePathAsAFileName) {
  sdk::testing::TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path);
  // A relative name is a file in the working directory, never an SQLite URI.
  Answer a = call("debug.ds.export_plain", arr({t("file:plain.db?mode=memory")}));
  // The working directory belongs to the whole process, so it is put back before the first fatal
  // assertion, which could otherwise leave the test with it changed. It also has to happen before
  // the temporary directory is removed.
  fs::current_path(before);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.data(), t("file:plain.db?mode=memory"));
  const std::string written = cwd.path + "/file:plain.db?mode=memory";
  EXPECT_TRUE(fs::exists(written));
  EXPECT_FALSE(fs::exists(cwd.path + "/plain.db"));
  // The count is 0 because this test adds no document. That the query works at all shows the
  // tables were written to the file and not to a database in memory.
  EXPECT_EQ(sqlite_cli(written, "SELECT count(*) FROM _ds_documents;"), "0");
}

TEST(EditRecord, EnvelopeEntriesThenWhatTheLogKnows) {
  Signature bare{.uid = {1}, .algo = "ed25519", .sign = {2}, .signerId = std::nullopt, .claim = std::nullopt};
  Signature full{.uid = {3}, .algo = "ed25519", .sign = {4}, .signerId = Bytes{5}, .claim = Bytes{6}};
  // The two times differ in their hundreds, so a mix-up shows: for n = 1 updatedAt must be 101 and
  // receivedAt 201.
  auto entry = [](uint8_t n, Bytes cbor, std::optional<std::vector<Signature>> signatures) {
    LogEntry e;
    e.hash.bytes.fill(n);
    e.time = 100 + n;
    e.received_at = 200 + n;
    e.cbor = std::move(cbor);
    e.signed_ = std::move(signatures);
    return e;
  };
  VersionHistory history;
  history.original = *Document::from_value(map({{t("n"), i(0)}}));
  // The count differs from the three edits listed, so the record must pass on the given number and
  // not count the list.
  history.editCount = 7;
  history.states = {std::nullopt, *Document::from_value(map({{t("n"), i(1)}})), std::nullopt};
  history.edits = {
      // A map envelope, whose own "hash" entry stays beside the appended one.
      entry(1, encode_value(map({{t("update"), map({})}, {t("hash"), t("mine")}})), std::vector<Signature>{bare, full}),
      entry(2, {0xff, 0x00}, std::vector<Signature>{}),  // does not decode
      entry(3, encode_value(arr({i(1)})), std::nullopt),  // not a map
  };
  auto appended = [](uint8_t n) {
    Hash hash;
    hash.bytes.fill(n);
    return CborValue::Map{{t("hash"), h(hash)}, {t("receivedAt"), i(200 + n)}, {t("updatedAt"), i(100 + n)}};
  };
  // The map is a list of pairs and may hold a key twice. The envelope's own "hash" stays in its
  // place and the log's "hash" is added after it, so neither overwrites the other.
  CborValue::Map first = {{t("update"), map({})}, {t("hash"), t("mine")}};
  for (auto& e : appended(1)) first.push_back(e);
  first.emplace_back(t("signed"), arr({map({{t("uid"), b({1})}, {t("sign"), b({2})}, {t("algo"), t("ed25519")}}),
                                       map({{t("uid"), b({3})}, {t("sign"), b({4})}, {t("algo"), t("ed25519")},
                                            {t("signerId"), b({5})}, {t("claim"), b({6})}})}));
  // An envelope that does not decode adds no entries, which leaves what the log knows. Its empty
  // signature list still gives an empty signed array, while the third edit, with no list at all,
  // has no signed entry.
  CborValue::Map second = appended(2);
  second.emplace_back(t("signed"), arr({}));

  const CborValue expected = map({
      {t("original"), map({{t("n"), i(0)}})},
      {t("states"), arr({CborValue::null(), map({{t("n"), i(1)}}), CborValue::null()})},
      {t("edits"), arr({map(first), map(second), map(appended(3))})},
      {t("editCount"), i(7)},
  });
  EXPECT_EQ(edit_record_to_cbor(history), expected);
}

}  // namespace debug_methods_test
}  // namespace
}  // namespace vesk::app_base
