// The request and join-window methods and the request decisions, over a core that
// answers from a script and records each call: what "request.list" shows of each kind
// of row (the user's own rows only), the checks of a decision in their order, two decisions of one request at
// once, the join window's ttl and its documents, and which core calls each decided
// request or join window leads to (none at all for an empty table).
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "dashboard/lib/tests/mirror_fixture.h"

namespace vesk::dashboard {
namespace {
namespace request_methods_test {

using namespace testing;
using namespace std::chrono_literals;

// The two sides of the requests: the scripted core lists kOwner as an identity with its private
// key, while kRemote is not in that list. Swapping them in a document therefore makes a row that
// the user may not decide.
const Bytes kOwner = fill(0x11);
const Bytes kRemote = fill(0x22);

// Base fixture: a page, its databases and a scripted core. googletest builds a new fixture object
// for each test, so rows, scripted answers and recorded calls don't carry over from one test to
// the next.
class Requests : public ::testing::Test {
 protected:
  // The parts have to be opened before answers are set on the core. The contact and join calls are
  // given a plain true, so a test that wants a failure replaces that one answer with refuse.
  void SetUp() override {
    s.open();
    // This host id comes back later: a decision stores it, as hex text, in "decidedBy".
    s.core->answer("host.get", map({{t("hid"), b(fill(0x33))}, {t("name"), t("laptop")}}));
    // The privkey flag matters: the table of decided requests further down shows that an identity
    // listed with false leads to no further core call.
    s.core->answer("identity.list", arr({map({{t("uid"), b(kOwner)}, {t("privkey"), CborValue::boolean(true)}})}));
    for (const char* op : {"identity.contact.add", "identity.contact.import", "identity.contact.request.decline",
                           "identity.contact.request.accept", "identity.join.disable"})
      s.core->answer(op, CborValue::boolean(true));
  }
  Page& page() { return s.parts.page; }
  const RenderedDb& rendered() { return s.parts.rendered; }
  const app_base::Services& services() { return *s.parts.services; }

  ScriptedParts s;
};

// Only the user's own rows are requests to decide: a row whose uid is a text, or the
// byte string of an identity other than the one it is stored under, is not listed.
TEST_F(Requests, ListShowsOwnContactAndJoinRequestsOnly) {
  // An empty table is answered with an empty array, not with an error.
  EXPECT_EQ(page().call("request.list", arr({})).data(), arr({}));
  // The columns are given apart from the content, so a row can carry a document that disagrees
  // with the columns it is stored under, or that lacks a field.
  struct Row {
    uint8_t hash;
    CborValue content;
    RowColumns columns;
  };
  // Rows 1, 2 and 6 are to be listed. Row 3 is left out for its kind, row 5 for a ruid that is not
  // bytes, and rows 4, 7 and 8 because their uid is absent, a text or another identity's.
  const Row rows[] = {
      {1, map({{t("uid"), b(kOwner)}, {t("ruid"), b(kRemote)}, {t("kind"), t("contactRequest")}, {t("status"), t("pending")},
               {t("name"), t("Bo")}, {t("device"), t("phone")}, {t("received"), t("whenever")}}),
       own_by(kOwner)},
      {2, map({{t("uid"), b(kOwner)}, {t("ruid"), b(kRemote)}, {t("kind"), t("joinRequest")}, {t("status"), t("accepted")},
               {t("fingerprint"), t("ab:cd")}, {t("name"), i(7)}}),
       own_by(kOwner)},
      {3, join_window(kOwner, "123456", 10, false, 1), own_by(kOwner)},
      {4, map({{t("ruid"), b(kRemote)}, {t("kind"), t("contactRequest")}}), {std::nullopt, kOwner}},  // no uid
      {5, map({{t("uid"), b(kOwner)}, {t("ruid"), t("zz")}, {t("kind"), t("contactRequest")}}),
       own_by(kOwner)},                                                                                // ruid not hex
      {6, map({{t("uid"), b(kOwner)}, {t("ruid"), b(kRemote)}}), own_by(kOwner)},                    // no kind, no status
      {7, map({{t("uid"), t(to_hex(kOwner))}, {t("ruid"), b(kRemote)}, {t("kind"), t("contactRequest")}}),
       {std::nullopt, kOwner}},                                                                        // uid as text
      {8, request_doc(kRemote, kOwner, "joinRequest", "pending"), {kRemote, kOwner}},                  // another's uid
  };
  for (const Row& r : rows) put_row(rendered(), "request", fill(r.hash), r.content, r.columns);

  Reply list = page().call("request.list", arr({}));
  ASSERT_TRUE(list.ok()) << list.error();
  // Builds one expected entry. The fields every entry has come first, and extra holds those that
  // appear only when the row has them, such as "device" or "fingerprint".
  auto expect = [](uint8_t hash, const char* kind, const char* status, const char* name, CborValue::Map extra) {
    CborValue::Map m = {{t("hash"), b(fill(hash))}, {t("luid"), b(kOwner)}, {t("ruid"), b(kRemote)},
                        {t("kind"), t(kind)},       {t("status"), t(status)}, {t("name"), t(name)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return map(std::move(m));
  };
  // The kinds are shortened, "contactRequest" to "contact" and "joinRequest" to "join". Row 2's
  // name is the integer 7 and comes out as an empty text. Row 6 has neither kind nor status and is
  // shown as a pending contact with an empty name.
  EXPECT_EQ(list.data(), arr({expect(1, "contact", "pending", "Bo", {{t("device"), t("phone")}, {t("received"), t("whenever")}}),
                              expect(2, "join", "accepted", "", {{t("fingerprint"), t("ab:cd")}}),
                              expect(6, "contact", "pending", "", {})}));
}

TEST_F(Requests, DecisionChecksInTheirOrder) {
  // This row really is stored under a 31-byte key. Asking for it gives "400 Bad hash", while a
  // 31-byte hash that matches no row gives 404, so the two cases together pin the lookup before
  // the length check.
  put_row(rendered(), "request", fill(1, 31), request_doc(kOwner, kRemote, "contactRequest", "pending"), own_by(kOwner));
  put_row(rendered(), "request", fill(2), request_doc(kOwner, kRemote, "contactRequest", "declined"), own_by(kOwner));
  // "request.list" shows a row without a status as pending, but a decision needs the stored status
  // itself, so this row counts as already decided.
  put_row(rendered(), "request", fill(3), map({{t("uid"), b(kOwner)}, {t("ruid"), b(kRemote)}}), own_by(kOwner));
  put_row(rendered(), "request", fill(4), map({{t("ruid"), b(kRemote)}, {t("status"), t("pending")}}),
          {std::nullopt, kOwner});
  put_row(rendered(), "request", fill(5), request_doc(kRemote, kOwner, "joinRequest", "pending"), {kRemote, kOwner});
  // The error is the "<code> <msg>" text that Reply::error builds. For a reply that succeeded it
  // gives "(no error: ...)", so an unexpected success fails the comparison instead of reading an
  // absent code.
  struct Case {
    CborValue args;
    const char* error;
  };
  const Case cases[] = {
      {t("x"), "400 args must be an array"},
      {arr({}), "400 missing arg 0 (hash)"},
      {arr({t("aa")}), "400 arg 0 (hash) must be bytes"},
      {arr({b(fill(9, 31))}), "404 No such request"},
      {arr({b(fill(1, 31))}), "400 Bad hash"},
      {arr({b(fill(2))}), "409 Request already decided"},
      {arr({b(fill(3))}), "409 Request already decided"},  // no status at all
      {arr({b(fill(4))}), "404 No such request"},  // no uid: nobody's own row
      {arr({b(fill(5))}), "404 No such request"},  // written by the requester, not the user
  };
  // Both methods have to refuse each case with the same text, so the checks may not differ between
  // accepting and declining.
  for (const char* method : {"request.accept", "request.decline"})
    for (const Case& c : cases) EXPECT_EQ(page().call(method, c.args).error(), c.error) << method << " " << c.error;
  // A refused decision stops before the core is involved: even "host.get", the first call of a
  // decision that goes through, is absent.
  EXPECT_EQ(s.core->ops(), std::vector<std::string>{});
}

TEST_F(Requests, AcceptAndDeclineWriteTheDecisionAndCarryItToTheCore) {
  const Bytes accepted = add_doc(services(), "request", request_doc(kOwner, kRemote, "contactRequest", "pending"), kOwner);
  const Bytes declined = add_doc(services(), "request", request_doc(kOwner, fill(0x44), "contactRequest", "pending"), kOwner);
  // Read before the call, so that it is a lower bound for the "decided" time, which is in
  // milliseconds.
  const int64_t before = now_ms();
  // The document and the core's calls are read straight after this reply without waiting, so the
  // reply may come only once the decision is stored and carried to the core.
  Reply yes = page().call("request.accept", arr({b(accepted)}));
  ASSERT_TRUE(yes.ok()) << yes.error();
  EXPECT_EQ(yes.data(), CborValue::boolean(true));
  auto docs = request_docs(rendered());
  EXPECT_EQ(*docs[accepted].map_get("status"), t("accepted"));
  EXPECT_GE(*docs[accepted].map_get("decided")->as_i64(), before);
  EXPECT_EQ(*docs[accepted].map_get("decidedBy"), t(to_hex(fill(0x33))));
  // No cert: the contact is only added.
  EXPECT_EQ(s.core->ops(), (std::vector<std::string>{"host.get", "identity.list", "identity.contact.add"}));

  // Without a host id the decision has no "decidedBy"; the accepted request is not a
  // contact yet in this scripted core, so it is added again.
  s.core->refuse("host.get", 500, "down");
  ASSERT_TRUE(page().call("request.decline", arr({b(declined)})).ok());
  docs = request_docs(rendered());
  EXPECT_EQ(*docs[declined].map_get("status"), t("declined"));
  EXPECT_EQ(docs[declined].map_get("decidedBy"), nullptr);
  // These are the calls of the decline alone, since the list starts anew after each reading. The
  // refused "host.get" is still recorded, and the run goes over the whole table, which is why the
  // earlier accepted request is in it too.
  EXPECT_EQ(s.core->ops(), (std::vector<std::string>{"host.get", "identity.list", "identity.contact.add",
                                                     "identity.contact.request.decline"}));
  // A decision is final: declining the accepted request is refused, and the status stays as the
  // first decision left it.
  EXPECT_EQ(page().call("request.decline", arr({b(accepted)})).error(), "409 Request already decided");
  EXPECT_EQ(*request_docs(rendered())[accepted].map_get("status"), t("accepted"));
}

// Two decisions of one request at once: the first holds the core's "host.get" until the
// second has answered; exactly one of them decides.
TEST_F(Requests, TwoDecisionsAtOnceOneWins) {
  const Bytes hash = add_doc(services(), "request", request_doc(kOwner, kRemote, "contactRequest", "pending"), kOwner);
  // The promise opens the gate once. The script holds its own copy of the shared future, so it can
  // wait on it from whichever thread answers the core call.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  {
    // The script table is changed under the core's mutex, as the core may be answering calls on
    // another thread.
    std::lock_guard lock(s.core->m);
    s.core->script["host.get"] = [open](const CborValue&) {
      // The wait is bounded so that a failing test ends instead of hanging. It is longer than the
      // 8 seconds allowed below for the first reply: if the second decision waited for the first,
      // no reply would come within 8 seconds and the check would fail before this gate gives way
      // at 10.
      open.wait_for(10s);
      return ScriptedCore::ack(map({{t("hid"), b(fill(0x33))}}));
    };
  }
  const uint64_t first = page().send("request.accept", arr({b(hash)}));
  const uint64_t second = page().send("request.decline", arr({b(hash)}));
  // Whichever comes second is refused without waiting for the first.
  EXPECT_TRUE(page().channel().wait_for(1, 8s));
  // Only now may the decision held in "host.get" go on. Opening the gate before the wait above
  // would let the two run one after the other and prove nothing about overlap.
  gate->set_value();
  // The replies can be asked for in either order, because reply_to searches the page's messages
  // from the first one each time and matches by request id.
  Reply one = page().reply_to(second);
  Reply other = page().reply_to(first);
  std::vector<std::string> outcomes = {one.ok() ? "ok" : one.error(), other.ok() ? "ok" : other.error()};
  // Either request may win, so the outcomes are sorted before comparing; "409 ..." sorts before
  // "ok".
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"409 Request already decided", "ok"}));
  const CborValue status = *request_docs(rendered())[hash].map_get("status");
  // The variable one is the reply to the decline, so its success means the stored status must be
  // "declined"; otherwise the accept won. The loser must not have overwritten it.
  EXPECT_EQ(status, t(one.ok() ? "declined" : "accepted"));
}

// ---------------------------------------------------------------------------
// The join window.

class JoinWindow : public Requests {
 protected:
  // The base set-up runs first because it opens the core that is scripted here. The script echoes
  // the ttl it was sent, so the page's reply shows what the core was asked for. It reads the ttl
  // unchecked and so relies on the method sending one even when the page gave none.
  void SetUp() override {
    Requests::SetUp();
    std::lock_guard lock(s.core->m);
    s.core->script["identity.join.enable"] = [](const CborValue& args) {
      // The arguments are [uid, {"ttl": n}], so the ttl is in the map at index 1. The "expires" of
      // 99 in the answer is far from now plus ttl, which shows that a stored window's end is not
      // copied from it.
      const CborValue* ttl = (*args.as_array())[1].map_get("ttl");
      return ScriptedCore::ack(map({{t("code"), t("123456")}, {t("expires"), i(99)}, {t("ttl"), *ttl}}));
    };
  }
  // Returns the window documents, open and closed alike. It reads "kind" unchecked, so each
  // document in the table must have one.
  std::vector<CborValue> windows() {
    std::vector<CborValue> out;
    for (auto& [hash, doc] : request_docs(rendered()))
      if (*doc.map_get("kind") == t("joinWindow")) out.push_back(doc);
    return out;
  }
};

TEST_F(JoinWindow, TtlIsTheDefaultOrClampedToTheCoresLongest) {
  struct Case {
    CborValue args;
    int64_t ttl;
  };
  // Zero, negative, non-integer and absent values fall back to 600. 10^18 still fits an int64_t
  // and is cut to 3600, whereas 2^63 is one past the largest int64_t, cannot be read as one, and
  // so gets the default rather than the maximum.
  const Case cases[] = {
      {arr({b(kOwner), i(0)}), 600},
      {arr({b(kOwner), i(-1)}), 600},
      {arr({b(kOwner), t("x")}), 600},
      {arr({b(kOwner)}), 600},
      {arr({b(kOwner), i(90)}), 90},
      {arr({b(kOwner), i(1000000000000000000)}), 3600},
      {arr({b(kOwner), CborValue::integer(static_cast<__int128>(1) << 63)}), 600},  // beyond i64
  };
  for (const Case& c : cases) {
    // Empties the record of calls, so that calls[0] below belongs to this case and not to the one
    // before.
    s.core->taken();
    const int64_t before = now_seconds();
    Reply r = page().call("joinWindow.open", c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    // The reply is the core's; the core was asked for the window and told its length.
    EXPECT_EQ(*r.data().map_get("ttl"), i(c.ttl));
    auto calls = s.core->taken();
    ASSERT_FALSE(calls.empty());
    // Only the first call is looked at; others may follow it within the same request.
    EXPECT_EQ(calls[0].op, "identity.join.enable");
    EXPECT_EQ(calls[0].args, arr({b(kOwner), map({{t("ttl"), i(c.ttl)}})}));
    // Exactly one window is open, ending ttl seconds from now.
    int open = 0;
    // Windows from earlier cases are still in the table, so finding a single open one also proves
    // that opening a window closes its predecessors.
    for (const CborValue& w : windows())
      if (*w.map_get("closed") == CborValue::boolean(false)) {
        ++open;
        const int64_t expires = *w.map_get("expires")->as_i64();
        // The end is checked against clock readings from before and after the call, because the
        // second may change in between. For a ttl of 90 it must lie from before + 90 to the
        // present time + 90.
        EXPECT_GE(expires, before + c.ttl);
        EXPECT_LE(expires, now_seconds() + c.ttl);
        EXPECT_EQ(*w.map_get("code"), t("123456"));
      }
    EXPECT_EQ(open, 1);
  }
  // One document per case: a new window gets a document of its own, and the earlier ones remain as
  // closed rows.
  EXPECT_EQ(windows().size(), std::size(cases));
}

TEST_F(JoinWindow, OpenRefusedByTheCoreWritesNothing) {
  // The core's refusal reaches the page as a 500 whose text names the step and holds the core's
  // own code and message.
  s.core->refuse("identity.join.enable", 403, "Cannot enable join mode for a contact (no private key)");
  EXPECT_EQ(page().call("joinWindow.open", arr({b(kOwner)})).error(),
            "500 join.enable: rpc error 403: Cannot enable join mode for a contact (no private key)");
  // No window document is left behind, so the page never sees a window that the core refused to
  // open.
  EXPECT_TRUE(windows().empty());
  EXPECT_EQ(page().call("joinWindow.open", arr({t("x")})).error(), "400 arg 0 (uid) must be bytes");
  EXPECT_EQ(page().call("joinWindow.close", arr({})).error(), "400 missing arg 0 (uid)");
}

TEST_F(JoinWindow, CloseClosesEveryOpenWindowAndReportsTheCoresRefusal) {
  ASSERT_TRUE(page().call("joinWindow.open", arr({b(kOwner)})).ok());
  // A window whose "closed" is not the boolean true still counts as open.
  add_doc(services(), "request",
          map({{t("uid"), b(kOwner)}, {t("kind"), t("joinWindow")}, {t("code"), t("1")}, {t("closed"), t("true")},
               {t("write"), write_uid()}, {t("share"), share_self()}}),
          kOwner);
  Reply closed = page().call("joinWindow.close", arr({b(kOwner)}));
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed.data(), CborValue::boolean(true));
  // The odd window's text "true" has to be replaced by the boolean too, not just the ordinary
  // window's false.
  for (const CborValue& w : windows()) EXPECT_EQ(*w.map_get("closed"), CborValue::boolean(true));

  ASSERT_TRUE(page().call("joinWindow.open", arr({b(kOwner)})).ok());
  s.core->refuse("identity.join.disable", 404, "Identity not found");
  EXPECT_EQ(page().call("joinWindow.close", arr({b(kOwner)})).error(), "500 join.disable: rpc error 404: Identity not found");
  // The core's refusal is reported, but the windows are closed in the documents all the same, so a
  // failing core does not keep one open there.
  for (const CborValue& w : windows()) EXPECT_EQ(*w.map_get("closed"), CborValue::boolean(true));
}

// ---------------------------------------------------------------------------
// Decisions to the core: the calls one run makes for each kind of row.

TEST_F(Requests, AnEmptyTableMakesNoCoreCall) {
  // With nothing of the user's own to act on, the run doesn't even ask for "identity.list".
  run(apply_request_decisions(s.parts.services, rendered()));
  EXPECT_EQ(s.core->ops(), std::vector<std::string>{});
  // Nor does a table of rows that are nobody's own here, whatever they ask for.
  put_row(rendered(), "request", fill(1), join_window(kOwner, "424242", now_seconds() + 600, false, 1),
          {std::nullopt, kOwner});
  // This row is accepted, but its uid is the remote's, as a requester would write it. Its status
  // alone must not lead to a core call.
  put_row(rendered(), "request", fill(2), request_doc(kRemote, kOwner, "joinRequest", "accepted"), {kRemote, kOwner});
  run(apply_request_decisions(s.parts.services, rendered()));
  EXPECT_EQ(s.core->ops(), std::vector<std::string>{});
}

TEST_F(Requests, EachDecidedRequestLeadsToItsCoreCalls) {
  // The import has to pass on exactly these bytes, as they were stored in the request.
  const Bytes cert = encode_value(map({{t("uid"), b(kRemote)}}));
  const Bytes key1 = fill(0x51), key2 = fill(0x52);
  // One row in the table, what the core says of its owner, and the calls that must follow, in
  // order. The "identity.list" that opens each run is not listed in calls.
  struct Case {
    const char* name;
    CborValue doc;
    CborValue identity;  // the core's entry for the owner
    std::vector<CoreCall> calls;
  };
  const CborValue plain = map({{t("uid"), b(kOwner)}, {t("privkey"), CborValue::boolean(true)}});
  // With the remote already among the contacts, an accepted request needs no call, but a declined
  // one is still sent to the core.
  const CborValue befriended =
      map({{t("uid"), b(kOwner)}, {t("privkey"), CborValue::boolean(true)}, {t("contacts"), arr({b(kRemote)})}});
  // The core already knows key2 but not key1, so a run that added the keys listed in the row would
  // show up as extra calls.
  const CborValue keyed = map({{t("uid"), b(kOwner)},
                               {t("privkey"), CborValue::boolean(true)},
                               {t("signers"), arr({map({{t("pubkey"), b(key2)}})})}});
  const int64_t now = now_seconds();
  // The core is already in join mode with the same code as the windows below. A window in force
  // then needs no call, and one that is closed or about to end needs a disable.
  const CborValue showing = map({{t("uid"), b(kOwner)},
                                 {t("privkey"), CborValue::boolean(true)},
                                 {t("joinMode"), CborValue::boolean(true)},
                                 {t("joinCode"), t("123456")}});
  const CborValue not_held = map({{t("uid"), b(kOwner)}, {t("privkey"), CborValue::boolean(false)}});
  // The map's order matters here: the ttl is the second entry, and the loop below finds it by that
  // position in the recorded call.
  auto enable = [](int64_t ttl) {
    return CoreCall{"identity.join.enable", arr({b(kOwner), map({{t("code"), t("123456")}, {t("ttl"), i(ttl)}})})};
  };
  const CoreCall disable{"identity.join.disable", arr({b(kOwner)})};
  // For the windows, the time left decides. With 100 s left and not shown, the core is asked for
  // 100 s. An end at 10^18 is cut to 3600 s. With only 5 s left, a window that is shown is taken
  // down instead of kept.
  const std::vector<Case> cases = {
      {"accepted contact with a cert", request_doc(kOwner, kRemote, "contactRequest", "accepted", {{t("cert"), b(cert)}}),
       plain,
       {{"identity.contact.import", arr({b(cert)})}, {"identity.contact.add", arr({b(kOwner), b(kRemote)})}}},
      {"accepted contact without a cert", request_doc(kOwner, kRemote, "contactRequest", "accepted"), plain,
       {{"identity.contact.add", arr({b(kOwner), b(kRemote)})}}},
      {"accepted contact already a contact", request_doc(kOwner, kRemote, "contactRequest", "accepted"), befriended, {}},
      {"declined", request_doc(kOwner, kRemote, "joinRequest", "declined"), befriended,
       {{"identity.contact.request.decline", arr({b(kOwner), b(kRemote)})}}},
      {"pending", request_doc(kOwner, kRemote, "contactRequest", "pending"), plain, {}},
      // The keys a row lists are never added from here: the core holding the request adds
      // the one key that signed it, once the joining device has taken the identity.
      {"accepted join", request_doc(kOwner, kRemote, "joinRequest", "accepted",
                                    {{t("signers"), arr({map({{t("pubkey"), b(key1)}, {t("name"), t("Phone")}}),
                                                         map({{t("pubkey"), b(key2)}}), t("junk")})}}),
       keyed,
       {{"identity.contact.request.accept", arr({b(kOwner), b(kRemote)})}}},
      {"window in force", join_window(kOwner, "123456", now + 100, false, 1), plain, {enable(100)}},
      {"window in force, shown", join_window(kOwner, "123456", now + 100, false, 1), showing, {}},
      {"window longer than the core keeps one", join_window(kOwner, "123456", 1000000000000000000, false, 1), plain,
       {enable(3600)}},
      {"window ending in 5 s, shown", join_window(kOwner, "123456", now + 5, false, 1), showing, {disable}},
      {"closed window, shown", join_window(kOwner, "123456", now + 100, true, 1), showing, {disable}},
      {"closed window, not shown", join_window(kOwner, "123456", now + 100, true, 1), plain, {}},
      {"window without code", join_window(kOwner, "", now + 100, false, 1), plain, {}},
      {"an identity this device holds no key of", request_doc(kOwner, kRemote, "contactRequest", "accepted"), not_held,
       {}},
  };
  for (const Case& c : cases) {
    // Each case gets its own databases and core, since a run acts on the whole table and rows of
    // earlier cases would add their calls.
    ScriptedParts fresh;
    fresh.open();
    fresh.core->answer("identity.list", arr({c.identity}));
    add_doc(*fresh.parts.services, "request", c.doc, kOwner);
    run(apply_request_decisions(fresh.parts.services, fresh.parts.rendered));
    std::vector<CoreCall> calls = fresh.core->taken();
    // Each case stores a row of the owner's, so even those that need no action must ask for the
    // identities first. That call is checked and then removed, so that the rest lines up with the
    // case's list.
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls[0].op, "identity.list") << c.name;
    calls.erase(calls.begin());
    // This has to stop the test on a mismatch, because the loop below indexes both lists by the
    // same n.
    ASSERT_EQ(calls.size(), c.calls.size()) << c.name;
    for (size_t n = 0; n < calls.size(); ++n) {
      EXPECT_EQ(calls[n].op, c.calls[n].op) << c.name;
      CborValue want = c.calls[n].args;
      // The table's clock was read before the first case ran: the run's ttl may be a
      // few seconds shorter, never longer.
      if (c.calls[n].op == "identity.join.enable") {
        // Follows [uid, {code, ttl}] to the second argument, its second entry and that entry's
        // value. It is a reference into the recorded call, so the assignment below changes what is
        // compared at the end.
        CborValue& got_ttl = (*(*calls[n].args.as_array())[1].as_map())[1].second;
        const int64_t wanted = *(*want.as_array())[1].map_get("ttl")->as_i64();
        // A ttl that is not an integer becomes -1, which falls outside the range checked next.
        const int64_t got = got_ttl.as_i64().value_or(-1);
        // For a wanted ttl of 100, the values 91 to 100 pass.
        EXPECT_TRUE(got <= wanted && got > wanted - 10) << c.name << ": ttl " << got;
        // Once the range is checked, the ttl is set to the wanted value, so the comparison below
        // still covers the identity, the code and the shape of the arguments exactly.
        got_ttl = i(wanted);
      }
      EXPECT_EQ(calls[n].args, want) << c.name << ": " << cbor_diagnostic(calls[n].args);
    }
  }
}

// The request was decided at 2000, between the last arguments of the owner's two windows, 1000 and
// 3000. All the windows end 100 s from now, so running out of time cannot be what closes one.
TEST_F(Requests, AnAcceptedJoinClosesTheWindowsOpenWhenItWasDecided) {
  const Bytes before = add_doc(services(), "request", join_window(kOwner, "111111", now_seconds() + 100, false, 1000), kOwner);
  const Bytes after = add_doc(services(), "request", join_window(kOwner, "222222", now_seconds() + 100, false, 3000), kOwner);
  // This window is as old as the one that must close but belongs to another identity, so it shows
  // that the closing is limited to the identity that was joined.
  const Bytes other = add_doc(services(), "request", join_window(fill(0x12), "333333", now_seconds() + 100, false, 1000),
                              fill(0x12));
  add_doc(services(), "request", request_doc(kOwner, kRemote, "joinRequest", "accepted", {{t("decided"), i(2000)}}),
          kOwner);
  run(apply_request_decisions(s.parts.services, rendered()));
  auto docs = request_docs(rendered());
  EXPECT_EQ(*docs[before].map_get("closed"), CborValue::boolean(true));
  // A window opened after the decision is a new offer, and the join accepted earlier must not use
  // it up.
  EXPECT_EQ(*docs[after].map_get("closed"), CborValue::boolean(false));
  EXPECT_EQ(*docs[other].map_get("closed"), CborValue::boolean(false));
}

}  // namespace request_methods_test
}  // namespace
}  // namespace vesk::dashboard
