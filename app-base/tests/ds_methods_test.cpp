// The document and trash methods through the bridge, as the page sees them on its
// channel, against a real vesk-core (the store signs with its identity's key) and real
// ds.db and rendered.db: the replies and texts of each method, the signal that goes out
// before each ack, and what stays written after a refused request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "app-base/tests/method_fixture.h"

namespace vesk::app_base {
namespace {
namespace ds_methods_test {

using namespace method_test;

// Wraps a value in a CBOR tag. The argument checks do not look inside a tag, so tagged bytes are
// refused as "other" and not taken as bytes.
CborValue tag(CborValue v) { return CborValue::tag(24, std::move(v)); }

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs the page's document and trash methods over the shared fixture and adds one check, on
// whether a request was announced to the peers.
class DocumentMethods : public MethodFixture {
 protected:
  bool has_peer_notify(const Answer& a) {
    // True for exactly one such signal before the ack; none and two both give false. Other signals
    // are not looked at, so a test that cares about the full sequence compares signals_before
    // itself.
    return std::count(a.signals_before.begin(), a.signals_before.end(), "peer.notify") == 1;
  }
};

TEST_F(DocumentMethods, AddCompletesSignsAndAnnouncesTheDocument) {
  // The document names a _type of its own, "other", to show that the type argument wins: the
  // stored map has "note".
  Answer added = call("document.add", arr({b(luid), t("note"), map({{t("title"), t("a")}, {t("_type"), t("other")}})}));
  ASSERT_TRUE(added.ok()) << added.error();
  // Compared as a whole vector, so both signals must go out before the ack, once each and in this
  // order.
  EXPECT_EQ(added.signals_before, (std::vector<std::string>{"document.changed", "peer.notify"}));
  CborValue stored = get(added.hash());
  EXPECT_EQ(*stored.map_get("uid"), b(luid));  // the luid, since the document named no uid
  EXPECT_EQ(*stored.map_get("_type"), t("note"));
  ASSERT_TRUE(stored.map_get("signed"));
  // A new document has one log entry, its genesis.
  EXPECT_EQ(log_length(added.hash()), 1u);

  struct Case {
    const char* name;
    CborValue uid;
    CborValue expected;
  };
  // A uid given as bytes is passed on unchanged even if it is foreign, and the refusal then comes
  // from the signer. A uid of another kind is replaced by the luid, so that add succeeds. The case
  // name goes in as n, which keeps the documents apart.
  const std::vector<Case> uids = {
      {"another uid as bytes is kept", b(Bytes(32, 0x77)), b(Bytes(32, 0x77))},
      {"a text uid becomes the luid", t("me"), b(luid)},
  };
  for (const Case& c : uids) {
    Answer a = call("document.add", arr({b(luid), t("note"), map({{t("uid"), c.uid}, {t("n"), t(c.name)}})}));
    // The core signs only for its own identities.
    if (c.expected == b(luid)) {
      ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
      EXPECT_EQ(*get(a.hash()).map_get("uid"), c.expected) << c.name;
    } else {
      EXPECT_TRUE(a.error().starts_with("500 document.add: signer error: ")) << c.name << ": " << a.error();
    }
  }

  // Two adds of the same map with the same time answer the same hash.
  CborValue::Map same = {{t("title"), t("twice")}, {t("time"), i(1234)}};
  // The time is given because it is part of the content that is hashed. With title, time and type
  // equal, the second add has to answer the existing document's hash and not fail.
  EXPECT_EQ(add(same), add(same));
}

TEST_F(DocumentMethods, ArgumentAndStoreRefusalsOfAdd) {
  struct Case {
    const char* name;
    CborValue args;
    std::string error;
  };
  // Errors with 400 come from reading the arguments, and those with 500 come from the store and
  // name the method. Arguments are read in order, so a bad luid is reported even when the later
  // ones are missing as well. The last parent has the right length and passes the shape check, and
  // fails only when it is looked up.
  const std::vector<Case> cases = {
      {"args a map", map({}), "400 args must be an array (arg 0)"},
      {"args a text", t("x"), "400 args must be an array (arg 0)"},
      {"no luid", arr({}), "400 missing argument at index 0"},
      {"luid a text", arr({t("x")}), "400 arg 0: expected bytes, got text"},
      {"luid tagged", arr({tag(b({1}))}), "400 arg 0: expected bytes, got other"},
      {"type bytes", arr({b(luid), b({1})}), "400 arg 1: expected text, got bytes"},
      {"no document", arr({b(luid), t("note")}), "400 missing argument at index 2"},
      {"document a text", arr({b(luid), t("note"), t("{}")}), "400 arg 2: document: NotAMap"},
      {"31-byte parent", arr({b(luid), t("note"), map({{t("parent"), b(Bytes(31, 1))}})}),
       "500 document.add: invalid field shape: 'parent' must be a 32-byte hash or not set; got bytes"},
      {"text parent", arr({b(luid), t("note"), map({{t("parent"), t("p")}})}),
       "500 document.add: invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
      {"unknown parent", arr({b(luid), t("note"), map({{t("parent"), b(Bytes(32, 9))}})}),
       "500 document.add: write-rule validation failed: parent: Parent document not found: " + to_hex(Bytes(32, 9))},
  };
  for (const Case& c : cases) {
    Answer a = call("document.add", c.args);
    EXPECT_EQ(a.error(), c.error) << c.name;
    // Both kinds of refusal must be silent, so here the list has to be entirely empty and not just
    // free of peer.notify.
    EXPECT_TRUE(a.signals_before.empty()) << c.name;
  }
  EXPECT_TRUE(services->persistence->list_trash().get()->empty());
}

TEST_F(DocumentMethods, GetByBytesOrHexInEitherCase) {
  Hash hash = add({{t("title"), t("a")}});
  CborValue by_bytes = get(hash);
  ASSERT_TRUE(by_bytes.is_map());
  EXPECT_EQ(call("document.get", arr({t(hash.hex())})).data(), by_bytes);
  EXPECT_EQ(call("document.get", arr({t(upper(hash.hex()))})).data(), by_bytes);
  // A hash that no document has is a normal answer of null, not an error.
  EXPECT_EQ(get(Hash{}), CborValue::null());

  std::string with_g = hash.hex();
  // Replacing one character keeps the length at 64, so the request gets past the length check and
  // fails on the character itself. The case before it, cut to 63, fails on the length.
  with_g[10] = 'g';
  struct Case {
    CborValue args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {arr({}), "400 missing argument at index 0"},
      {map({}), "400 args must be an array (arg 0)"},
      {arr({t(hash.hex().substr(1))}), "400 arg 0: hex string must be 64 chars, got 63"},
      {arr({t(with_g)}), "400 arg 0: invalid hex character"},
      {arr({b(Bytes(31, 1))}), "400 arg 0: hash must be 32 bytes, got 31"},
      {arr({i(5)}), "400 arg 0: expected bytes, got integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("document.get", c.args).error(), c.error) << cbor_diagnostic(c.args);
}

TEST_F(DocumentMethods, EditsByHashOrByFilterAndRefusesStaleOnes) {
  Hash hash = add({{t("title"), t("a")}, {t("tags"), arr({t("x")})}, {t("write"), open_rules()}});
  // Used again further down with a stale filter and in the refused requests. If one of those got
  // through, the title would go back to "b" or the log would grow.
  CborValue set_title = map({{t("$set"), map({{t("title"), t("b")}})}});

  Answer edited = call("document.edit", arr({b(luid), h(hash), set_title}));
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_TRUE(has_peer_notify(edited));
  EXPECT_NE(edited.hash(), hash);  // the ack names the edit; the document keeps its hash
  EXPECT_EQ(*get(hash).map_get("title"), t("b"));
  // The genesis and one edit. The log length is how this test tells a written edit from a refused
  // one.
  EXPECT_EQ(log_length(hash), 2u);

  // The filter still holds: edited, with ":" read as "." in its keys.
  Answer matching = call("document.edit", arr({b(luid), map({{t("hash"), h(hash)}, {t("tags:0"), t("x")}}),
                                               map({{t("$set"), map({{t("title"), t("c")}})}})}));
  ASSERT_TRUE(matching.ok()) << matching.error();
  // A stale pair: refused, nothing written, no signal.
  Answer stale = call("document.edit", arr({b(luid), map({{t("hash"), h(hash)}, {t("title"), t("b")}}), set_title}));
  // The edit before this one set the title to "c", so a filter that still expects "b" no longer
  // matches. The caller gets a 409 that names the field, which tells it apart from a malformed
  // filter, and the log stays at 3.
  EXPECT_EQ(stale.error(), "409 document.edit: stale filter: 'title' does not match");
  EXPECT_FALSE(has_peer_notify(stale));
  EXPECT_EQ(*get(hash).map_get("title"), t("c"));
  EXPECT_EQ(log_length(hash), 3u);

  struct Case {
    const char* name;
    CborValue args;
    std::string error;
  };
  // A bare hash and a filter map are both accepted as the second argument, so a wrong length is
  // checked in both forms. A filter must name its document through hash, and there only bytes will
  // do. The last case shows that $restore has to stand alone in its update.
  const std::vector<Case> cases = {
      {"args a map", map({}), "400 args must be an array (arg 0)"},
      {"luid missing", arr({}), "400 missing argument at index 0"},
      {"luid a text", arr({t("x"), h(hash), set_title}), "400 arg 0: expected bytes, got text"},
      {"filter missing", arr({b(luid)}), "400 missing argument at index 1"},
      {"filter without hash", arr({b(luid), map({{t("title"), t("c")}}), set_title}),
       "400 document.edit: invalid filter: edit filter must contain a 'hash' predicate"},
      {"filter hash a text", arr({b(luid), map({{t("hash"), t("x")}}), set_title}),
       "400 arg 1: filter.hash must be bytes, got text"},
      {"filter hash 31 bytes", arr({b(luid), map({{t("hash"), b(Bytes(31, 0))}}), set_title}),
       "400 arg 1: hash must be 32 bytes, got 31"},
      {"filter key not a text", arr({b(luid), map({{i(1), t("x")}}), set_title}), "400 arg 1: filter keys must be strings"},
      {"filter an integer", arr({b(luid), i(3), set_title}), "400 arg 1: expected filter object or hash bytes, got integer"},
      {"hash 31 bytes", arr({b(luid), b(Bytes(31, 0)), set_title}), "400 arg 1: hash must be 32 bytes, got 31"},
      {"update missing", arr({b(luid), h(hash)}), "400 missing argument at index 2"},
      {"update not a map", arr({b(luid), h(hash), i(1)}), "400 update: Invalid(\"update must be a CBOR map\")"},
      {"unknown document", arr({b(luid), h(Hash{}), set_title}), "500 document.edit: document not found"},
      {"restore carrying a $set",
       arr({b(luid), h(hash), map({{t("$restore"), CborValue::boolean(true)}, {t("$set"), map({{t("title"), t("d")}})}})}),
       "500 document.edit: operator: invalid update shape: restore envelope carries other operators"},
  };
  for (const Case& c : cases) {
    Answer a = call("document.edit", c.args);
    EXPECT_EQ(a.error(), c.error) << c.name;
    EXPECT_FALSE(has_peer_notify(a)) << c.name;
  }
  // Still the genesis and the two edits that went through, so none of the refused requests wrote
  // an entry.
  EXPECT_EQ(log_length(hash), 3u);
}

TEST_F(DocumentMethods, SaveWritesOnlyWhatDiffers) {
  CborValue::Map fields = {{t("a"), i(1)}, {t("b"), i(2)}, {t("c"), i(3)}, {t("d"), i(4)},
                           {t("e"), i(5)}, {t("write"), open_rules()}};
  Hash hash = add(fields);
  // The stored map holds what add filled in as well, such as uid and signed, so saving it back
  // unchanged also checks that those entries do not count as differences.
  CborValue stored = get(hash);

  // Nothing differs, so no edit is written: the answer is null in place of a hash, and the peers
  // are not told.
  Answer same = call("document.save", arr({b(luid), h(hash), stored}));
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same.data(), CborValue::null());
  EXPECT_FALSE(has_peer_notify(same));
  // Without uid and write, and with another time: those are kept, so still nothing.
  Answer bare = call("document.save", arr({b(luid), h(hash), map({{t("a"), i(1)}, {t("b"), i(2)}, {t("c"), i(3)},
                                                                {t("d"), i(4)}, {t("e"), i(5)}, {t("time"), i(9)}})}));
  EXPECT_EQ(bare.data(), CborValue::null());
  EXPECT_EQ(log_length(hash), 1u);

  // One field dropped: it is unset.
  Answer dropped = call("document.save", arr({b(luid), h(hash), map({{t("a"), i(1)}, {t("b"), i(2)}, {t("c"), i(3)},
                                                                   {t("d"), i(4)}})}));
  ASSERT_TRUE(dropped.ok()) << dropped.error();
  EXPECT_TRUE(has_peer_notify(dropped));
  // Leaving out an ordinary field means removing it, unlike uid and write, which are kept when
  // they are missing.
  EXPECT_EQ(get(hash).map_get("e"), nullptr);

  // Four fields changed and one dropped in the same save: the whole document is set, and
  // the dropped field is still unset.
  Answer many = call("document.save", arr({b(luid), h(hash), map({{t("a"), i(10)}, {t("b"), i(20)}, {t("c"), i(30)},
                                                                {t("z"), i(40)}})}));
  ASSERT_TRUE(many.ok()) << many.error();
  // Taken after both saves. The fields a, b and c have new values, z is new and d is gone, while
  // uid is still there although the saved map did not carry it.
  CborValue after = get(hash);
  EXPECT_EQ(*after.map_get("a"), i(10));
  EXPECT_EQ(*after.map_get("z"), i(40));
  EXPECT_EQ(after.map_get("d"), nullptr);
  EXPECT_EQ(*after.map_get("uid"), b(luid));
  // The genesis and one entry for each of the two saves that changed something. The second save
  // changed several fields, yet it is written as a single edit.
  EXPECT_EQ(log_length(hash), 3u);

  struct Case {
    CborValue args;
    std::string error;
  };
  // Save takes a document by its hash only, with no filter form. An empty map passes the argument
  // check, so the last case gets as far as the store and fails because the document is unknown.
  const std::vector<Case> cases = {
      {arr({b(luid), h(hash)}), "400 missing argument at index 2"},
      {arr({b(luid), h(hash), t("doc")}), "400 arg 2: document: NotAMap"},
      {arr({b(luid), b(Bytes(31, 0)), map({})}), "400 arg 1: hash must be 32 bytes, got 31"},
      {arr({b(luid), h(Hash{}), map({})}), "500 document.save: document not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("document.save", c.args).error(), c.error) << cbor_diagnostic(c.args);
  // A fourth argument is ignored.
  EXPECT_EQ(call("document.save", arr({b(luid), h(hash), after, t("extra")})).data(), CborValue::null());
}

TEST_F(DocumentMethods, DeleteRestoreAndTheTrash) {
  Hash parent = add({{t("title"), t("p")}, {t("write"), open_rules()}});
  Hash first = add({{t("title"), t("c1")}, {t("parent"), h(parent)}});
  Hash second = add({{t("title"), t("c2")}, {t("parent"), h(parent)}});
  Hash lone = add({{t("title"), t("lone")}, {t("write"), open_rules()}});

  // Only the parent is named, but its two children go with it, and the answer lists the hashes of
  // all three.
  Answer deleted = call("document.delete", arr({b(luid), h(parent)}));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(has_peer_notify(deleted));
  std::vector<CborValue> roots = *deleted.data().as_array();
  // The order within the answer is not part of what is checked, so both lists are sorted by their
  // bytes before they are compared.
  std::sort(roots.begin(), roots.end(), [](const CborValue& x, const CborValue& y) { return *x.as_bytes() < *y.as_bytes(); });
  std::vector<CborValue> expected = {h(parent), h(first), h(second)};
  std::sort(expected.begin(), expected.end(), [](const CborValue& x, const CborValue& y) { return *x.as_bytes() < *y.as_bytes(); });
  EXPECT_EQ(roots, expected);
  EXPECT_EQ(get(first), CborValue::null());
  EXPECT_EQ(call("document.delete", arr({b(luid), h(parent)})).error(), "500 document.delete: document not found");
  // Deleted last, so it must be the first row of the trash. The later checks on limits and on what
  // is left after the restore rely on that.
  ASSERT_TRUE(call("document.delete", arr({b(luid), h(lone)})).ok());

  // The trash newest first, with and without limits.
  Answer all = call("trash.list", arr({}));
  ASSERT_TRUE(all.ok()) << all.error();
  const CborValue::Array& rows = *all.data().as_array();
  // Three rows from the parent's group and one for the lone document: a child that was deleted
  // along with its parent has a row of its own.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(*rows[0].map_get("hash"), h(lone));
  for (size_t k = 1; k < rows.size(); ++k)
    EXPECT_GE(*rows[k - 1].map_get("deletedAt")->as_i64(), *rows[k].map_get("deletedAt")->as_i64());
  EXPECT_EQ(*rows[0].map_get("type"), t("note"));
  EXPECT_EQ(*rows[0].map_get("deletedBy"), b(luid));
  EXPECT_EQ(*rows[0].map_get("content")->map_get("title"), t("lone"));
  struct Limit {
    CborValue args;
    size_t rows;
  };
  // A limit of 0 is taken at its word and gives no rows. A negative number, a text and the float
  // 2.0 are not usable limits, so all four rows come back. With two limit entries, the text one is
  // passed over and the integer 1 counts.
  const std::vector<Limit> limits = {
      {arr({map({{t("limit"), i(2)}})}), 2},   {arr({map({{t("limit"), i(0)}})}), 0},
      {arr({map({{t("limit"), i(-1)}})}), 4},  {arr({map({{t("limit"), t("2")}})}), 4},
      {arr({map({{t("limit"), CborValue::floating(2.0)}})}), 4},
      {arr({map({{t("limit"), t("x")}, {t("limit"), i(1)}})}), 1},
      {arr({t("limit")}), 4},                  {map({}), 4},
  };
  for (const Limit& l : limits) {
    Answer a = call("trash.list", l.args);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a.data().as_array()->size(), l.rows) << cbor_diagnostic(l.args);
    // With a limit of 0 there is no first row to look at.
    if (l.rows) {
      EXPECT_EQ(*(*a.data().as_array())[0].map_get("hash"), h(lone));
    }
  }

  // Restoring through a child brings the whole group back.
  Answer restored = call("trash.restore", arr({b(luid), h(first)}));
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_TRUE(has_peer_notify(restored));
  std::vector<CborValue> back = *restored.data().map_get("restored")->as_array();
  std::sort(back.begin(), back.end(), [](const CborValue& x, const CborValue& y) { return *x.as_bytes() < *y.as_bytes(); });
  // The request named one child, and the answer still lists the same three hashes that the delete
  // did.
  EXPECT_EQ(back, expected);
  EXPECT_EQ(*get(second).map_get("title"), t("c2"));
  EXPECT_EQ(call("trash.restore", arr({b(luid), h(first)})).error(), "500 trash.restore: document not found");
  // The lone document was not part of that group, so it stays in the trash.
  EXPECT_EQ(call("trash.list", arr({})).data().as_array()->size(), 1u);

  struct Case {
    const char* op;
    CborValue args;
    std::string error;
  };
  // An unknown document is a 500 from the store, while a hash of the wrong kind or length is
  // refused before the store is asked.
  const std::vector<Case> cases = {
      {"document.delete", arr({b(luid)}), "400 missing argument at index 1"},
      {"document.delete", arr({b(luid), t("x")}), "400 arg 1: expected bytes, got text"},
      {"document.delete", arr({b(luid), b(Bytes(31, 0))}), "400 arg 1: hash must be 32 bytes, got 31"},
      {"trash.restore", t("x"), "400 args must be an array (arg 0)"},
      {"trash.restore", arr({b(luid), CborValue::null()}), "400 arg 1: expected bytes, got null"},
      {"trash.restore", arr({b(luid), h(Hash{})}), "500 trash.restore: document not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.op, c.args).error(), c.error) << c.op << " " << cbor_diagnostic(c.args);
}

TEST_F(DocumentMethods, PurgeByHexOrBytesRemovesLiveAndTrashedDocuments) {
  Hash live = add({{t("title"), t("live")}});
  Hash trashed = add({{t("title"), t("trashed")}, {t("write"), open_rules()}});
  ASSERT_TRUE(call("document.delete", arr({b(luid), h(trashed)})).ok());

  Answer by_hex = call("document.purge", arr({t(upper(live.hex()))}));
  Answer by_bytes = call("document.purge", arr({h(trashed)}));
  // The pairs point to the answers, so both requests have already run when the loop starts, and
  // each check looks at the state after both purges.
  for (const auto& [answer, hash] : {std::pair{&by_hex, live}, std::pair{&by_bytes, trashed}}) {
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ(answer->data(), arr({h(hash)}));
    // The method's own signal comes last (the render hook may announce the removal too).
    ASSERT_FALSE(answer->signals_before.empty());
    EXPECT_EQ(answer->signals_before.back(), "document.changed");
    EXPECT_FALSE(has_peer_notify(*answer));
    EXPECT_EQ(log_length(hash), 0u);
    // Purging removes the log and leaves a ban on the hash, which is what later refuses an add of
    // the same document.
    EXPECT_TRUE(*services->persistence->is_banned(hash).get());
  }
  EXPECT_EQ(get(live), CborValue::null());
  EXPECT_TRUE(services->persistence->list_trash().get()->empty());

  struct Case {
    CborValue args;
    std::string error;
  };
  // The first case purges a document a second time: it is gone by then, so the answer is that it
  // was not found, in spite of the ban.
  const std::vector<Case> cases = {
      {arr({h(live)}), "500 document.purge: document not found"},
      {arr({t(live.hex().substr(1))}), "400 arg 0: hex string must be 64 chars, got 63"},
      {arr({}), "400 missing argument at index 0"},
      {arr({b(Bytes(3, 0))}), "400 arg 0: hash must be 32 bytes, got 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("document.purge", c.args).error(), c.error) << cbor_diagnostic(c.args);
}

// Adding again a document this node holds in the trash, or has purged, writes nothing:
// the caller hears so, and no peer is told of it.
TEST_F(DocumentMethods, AddOfATrashedOrPurgedDocumentIsRefusedAndAnnouncesNothing) {
  // The fixed time makes the second add produce the same hash as the first. Without it the new
  // document could get another hash and would not meet the trash or the ban.
  const CborValue::Map fields{{t("title"), t("again")}, {t("time"), i(7)}, {t("write"), open_rules()}};
  const Hash hash = add(fields);
  struct Case {
    const char* name;
    const char* op;
    CborValue args;
    std::string error;
  };
  // The cases build on each other and must keep this order: the purge works on the document that
  // the first case put in the trash, and after it the reason for refusing changes from the trash
  // to the ban.
  const std::vector<Case> cases = {
      {"in the trash", "document.delete", arr({b(luid), h(hash)}),
       "500 document.add: invalid field shape: document " + hash.hex() + " is in the trash"},
      {"purged", "document.purge", arr({h(hash)}),
       "500 document.add: invalid field shape: document " + hash.hex() + " is banned on this node"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(call(c.op, c.args).ok()) << c.name;
    // Read after the delete or purge and before the new add, so the comparison at the end covers
    // the add alone. The two operations leave logs of different lengths, and neither may grow.
    const std::size_t logged = log_length(hash);
    Answer again = call("document.add", arr({b(luid), t("note"), map(fields)}));
    EXPECT_EQ(again.error(), c.error) << c.name;
    EXPECT_TRUE(again.signals_before.empty()) << c.name;
    EXPECT_EQ(get(hash), CborValue::null()) << c.name;
    EXPECT_EQ(log_length(hash), logged) << c.name;
  }
}

TEST_F(DocumentMethods, RegisteringAgainReplacesTheHandlers) {
  // Registers the same methods over ones that are already there. The add and the get after it must
  // still be answered as usual.
  register_ds_endpoints(*bridge->server(), services, bus);
  Hash hash = add({{t("title"), t("a")}});
  EXPECT_TRUE(get(hash).is_map());
}

}  // namespace ds_methods_test
}  // namespace
}  // namespace vesk::app_base
