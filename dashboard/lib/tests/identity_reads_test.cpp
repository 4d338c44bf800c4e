// "identity.get", "identity.list" and "schema.temporal" over rows the renderer wrote
// into a real rendered.db: the reply shapes the front end reads, byte strings shown as
// hex text, the order of the list, the kept list against every change of the file (the
// rows a write touched read again, and the writes that cannot be followed row by row),
// rows that do not parse, and table names that are not tables (nothing but a bound
// look-up ever reaches SQL).
#include <sqlite3.h>

#include <random>

#include "dashboard/lib/methods.h"
#include "dashboard/lib/tests/page.h"

namespace vesk::dashboard {
namespace {
namespace identity_reads_test {

using namespace testing;

// Fills the whole hash with one byte, so a test can name an identity by a small number. hash_of(5)
// holds the same 32 bytes as the Blob(32, 5) bound in the SQL below, and its hex text starts with
// "05", which listed() uses as its short tag.
Hash hash_of(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}
std::string hex_of(const Hash& h) { return to_hex(h.span()); }
CborValue bh(const Hash& h) { return CborValue::bytes(h.span()); }

// Rows go in through the renderer or as plain SQL, and come out through the page's methods, so a
// test compares what was written with what a caller sees. GoogleTest builds a new fixture for each
// test, so the tests don't depend on their order.
class RenderedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // No application link is given: these reads need rendered.db and no running core.
    parts.open(nullptr);
    ::testing::internal::CaptureStderr();
    // What setup prints to stderr is captured and dropped, which keeps it out of the test output.
    parts.setup();
    (void)::testing::internal::GetCapturedStderr();
  }

  // Waits for the batch's result, so a read that follows a call sees the batch applied. The ASSERT
  // leaves only this helper on failure; the calling test goes on.
  void render(RenderBatch batch) {
    auto applied = parts.rendered.renderer->apply_batch(batch).get();
    ASSERT_TRUE(applied) << applied.error();
  }
  // The identity's flat row: content is the row in the store's JSON form.
  void put_identity(const Hash& hash, CborValue::Map row) {
    // The hash travels beside the row as the upsert's key and is not part of the content, which is
    // why tests can later overwrite the content by SQL and still find the row by its hash.
    render({RenderOp{RenderOp::Upsert{map(std::move(row)), hash, "identity"}}});
  }
  // The list as "name:hh", hh the first byte of the hash in hex.
  std::vector<std::string> listed() {
    Reply r = parts.page.call("identity.list", arr({}));
    // A failed call becomes a one-entry list holding the error text, so the caller's comparison
    // fails with the reason in its output instead of dereferencing a missing array.
    if (!r.ok() || !r.data().as_array()) return {"(failed: " + r.error() + ")"};
    std::vector<std::string> out;
    for (const CborValue& row : *r.data().as_array())
      out.push_back(*row.map_get("name")->as_text() + ":" + row.map_get("hash")->as_text()->substr(0, 2));
    return out;
  }
  // The same read straight from the table: newest first, equal times in table order.
  std::vector<std::string> table_in_list_order() {
    std::vector<std::string> out;
    run_locked([&](sqlite3* db) {
      // SQLite does the sorting here, which gives the tests an answer that owes nothing to the
      // list under test. The tag is cut from the hash the same way as in listed(): hash_of(2)
      // gives ":02" in both. The query needs an identity table and content that parses as JSON.
      auto st = Statement::prepare(db,
                                   "SELECT json_extract(content, '$.name') || ':' || lower(substr(hex(hash), 1, 2)) "
                                   "FROM identity ORDER BY json_extract(content, '$.createdAt') DESC, rowid");
      ASSERT_TRUE(st);
      while (st->step().value_or(false)) out.push_back(*st->text(0));
    });
    return out;
  }
  // work on the connection in turn with its other users.
  void run_locked(std::function<void(sqlite3*)> work) {
    // Blocks until the finish callback has set the promise. The callbacks hold references to work
    // and done, so returning earlier would leave them pointing at dead locals.
    std::promise<void> done;
    submit_locked(
        parts.rendered.connection, [&](GuardedConnection& c) { work(c.db()); }, [&](std::optional<std::string>) { done.set_value(); });
    done.get_future().get();
  }
  // Statements run one after another, as one text.
  void exec(const std::string& sql) {
    run_locked([&](sqlite3* db) {
      // SQLite allocates the message when a statement fails and the caller has to free it; on
      // success it stays null, and sqlite3_free accepts null. The whole text runs in one turn on
      // the connection, so another user of it can't slip in between a BEGIN and its ROLLBACK.
      char* message = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "") << "\n" << sql;
      sqlite3_free(message);
    });
  }
  // Adds one member row to a temporal table. The item carries the member's own fields, and the
  // document it belongs to and its time are appended here, so callers must not put docHash or
  // addedAt in the item themselves.
  void add_member(const Hash& doc, CborValue::Map item, int64_t added_at, const char* table = "identity_signers") {
    item.emplace_back(t("docHash"), bh(doc));
    item.emplace_back(t("addedAt"), i(added_at));
    render({RenderOp{RenderOp::TemporalInsert{map(std::move(item)), table}}});
  }

  DashboardParts parts;
};

TEST_F(RenderedReads, IdentityGetAnswersTheStoredIdentity) {
  const Hash a = hash_of(0xa1);
  // The row has no signers and no hosts, and the reply must still carry both as empty arrays. The
  // one hash is answered twice, as hash and as uid, and createdAt 5 comes back as time 5.
  put_identity(a, {{t("name"), t("A")}, {t("createdAt"), i(5)}});
  EXPECT_EQ(parts.page.call("identity.get", arr({bh(a)})).data(),
            map({{t("hash"), t(hex_of(a))},
                 {t("uid"), t(hex_of(a))},
                 {t("name"), t("A")},
                 {t("signers"), arr({})},
                 {t("hosts"), arr({})},
                 {t("time"), i(5)}}));

  // Byte strings anywhere in signers and hosts come back as hex text.
  const Hash c = hash_of(0xc3);
  // This row has no createdAt, which the last check of the test expects as time 0. The ids lie
  // inside maps inside arrays, so the conversion to hex has to go down through the nesting: bytes
  // 0a 0b become "0a0b", leading zero included.
  put_identity(c, {{t("name"), t("C")},
                   {t("signers"), arr({map({{t("signerId"), b({0x0a, 0x0b})}, {t("name"), t("laptop")}})})},
                   {t("hosts"), arr({map({{t("hostId"), b({0xff})}, {t("transports"), arr({t("tcp://1.2.3.4:5")})}})})}});
  Reply r = parts.page.call("identity.get", arr({bh(c)}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r.data().map_get("signers"), arr({map({{t("name"), t("laptop")}, {t("signerId"), t("0a0b")}})}));
  EXPECT_EQ(*r.data().map_get("hosts"), arr({map({{t("hostId"), t("ff")}, {t("transports"), arr({t("tcp://1.2.3.4:5")})}})}));
  EXPECT_EQ(*r.data().map_get("time"), i(0));
}

TEST_F(RenderedReads, IdentityGetErrors) {
  const Hash broken = hash_of(0xbb);
  // The row is first written properly and then cut short by SQL, which leaves a row that exists
  // under its hash but whose JSON ends after the name key. The get must treat it like a missing
  // identity.
  put_identity(broken, {{t("name"), t("B")}});
  ASSERT_TRUE(rendered_sql(parts.rendered, "UPDATE identity SET content = '{\"name\": ' WHERE hash = ?1",
                           {Blob(broken.bytes.begin(), broken.bytes.end())}));
  struct Case {
    CborValue args;
    const char* want;
  };
  // The second and third cases name the same row: as bytes it is looked up and fails to parse, as
  // hex text it is refused before any look-up. The last two separate an empty argument array from
  // arguments that are no array at all.
  const Case cases[] = {
      {arr({bh(hash_of(0x77))}), "404 Identity not found"},
      {arr({bh(broken)}), "404 Identity not found"},
      {arr({t(hex_of(broken))}), "400 arg 0 (uid) must be bytes"},
      {arr({}), "400 missing arg 0 (uid)"},
      {map({}), "400 args must be an array"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts.page.call("identity.get", c.args).error(), c.want) << cbor_diagnostic(c.args);
}

TEST_F(RenderedReads, IdentityGetWithoutAnIdentityTableIsNotFound) {
  // Nothing has been rendered yet in this test. A missing table has to read as no rows: a 404 for
  // the single identity, and an empty array rather than an error for the list.
  EXPECT_EQ(parts.page.call("identity.get", arr({bh(hash_of(1))})).error(), "404 Identity not found");
  EXPECT_EQ(parts.page.call("identity.list", arr({})).data(), arr({}));
}

TEST_F(RenderedReads, IdentityListIsNewestFirstAndStable) {
  // Rowid order is table order: x(3), y(7), z(7), w("late" sorts as 0), then a row
  // that does not parse.
  put_identity(hash_of(1), {{t("name"), t("x")}, {t("createdAt"), i(3)}});
  // Of the three signers only the first is a map with a signerId, so the list's signerIds must be
  // just "0a0b"; the text entry and the map without an id are passed over without failing the row.
  put_identity(hash_of(2), {{t("name"), t("y")}, {t("createdAt"), i(7)},
                            {t("signers"), arr({map({{t("signerId"), b({0x0a, 0x0b})}}), t("not a map"),
                                                map({{t("name"), t("no id")}})})}});
  put_identity(hash_of(3), {{t("name"), t("z")}, {t("createdAt"), i(7)}});
  put_identity(hash_of(4), {{t("name"), t("w")}, {t("createdAt"), t("late")}});
  // With createdAt 9 this row would lead the list if it still parsed. Breaking its content
  // afterwards shows that one bad row is left out while the others are answered.
  put_identity(hash_of(5), {{t("name"), t("broken")}, {t("createdAt"), i(9)}});
  ASSERT_TRUE(rendered_sql(parts.rendered, "UPDATE identity SET content = 'nope' WHERE hash = ?1",
                           {Blob(32, 5)}));

  Reply r = parts.page.call("identity.list", arr({}));
  ASSERT_TRUE(r.ok()) << r.error();
  const CborValue::Array& rows = *r.data().as_array();
  std::vector<std::string> names;
  for (const CborValue& row : rows) names.push_back(*row.map_get("name")->as_text());
  // y and z share time 7 and keep their table order, x follows with 3, and w comes last because
  // its text time counts as 0.
  EXPECT_EQ(names, (std::vector<std::string>{"y", "z", "x", "w"}));
  // A list row is shaped differently from the reply of "identity.get": the signers are reduced to
  // their ids, and the time is called created.
  EXPECT_EQ(rows[0], map({{t("hash"), t(hex_of(hash_of(2)))},
                          {t("name"), t("y")},
                          {t("signerIds"), arr({t("0a0b")})},
                          {t("hosts"), arr({})},
                          {t("created"), i(7)}}));
  EXPECT_EQ(*rows[3].map_get("created"), i(0));
}

// The list is kept between calls while rendered.db is unchanged; every kind of change
// (the renderer's upsert and delete, SQL on the same connection, a commit by another
// connection, the table dropped) shows in the next call.
TEST_F(RenderedReads, IdentityListFollowsEveryChangeOfRenderedDb) {
  auto names = [&] {
    Reply r = parts.page.call("identity.list", arr({}));
    std::vector<std::string> out;
    if (!r.ok() || !r.data().as_array()) return std::vector<std::string>{"(failed)"};
    for (const CborValue& row : *r.data().as_array()) out.push_back(*row.map_get("name")->as_text());
    return out;
  };
  std::array<uint8_t, 32> key{};
  key.fill(0x5a);
  // A second connection to the same file. SQLite's update hooks belong to one connection, so a
  // commit made through this one isn't reported to hooks on the fixture's connection, and the list
  // has to notice it in another way.
  auto other = app_base::open_rendered_db((std::filesystem::path(parts.dir.path) / "rendered.db").string(), key).get();
  ASSERT_TRUE(other) << other.error();

  put_identity(hash_of(1), {{t("name"), t("x")}, {t("createdAt"), i(1)}});
  EXPECT_EQ(names(), std::vector<std::string>{"x"});
  // Asked again with no write in between, so an answer from the kept list must equal the freshly
  // read one.
  EXPECT_EQ(names(), std::vector<std::string>{"x"});

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // Each step starts from the rows the one before left, so the order matters. Identity 1 becomes y
  // at 1, identity 2 arrives as z at 2, 1 becomes w at 3 and moves to the front, 2 becomes v at 4
  // and overtakes it, then 1 is deleted and v is left alone until the table goes.
  const Step steps[] = {
      {"renderer upsert", [&] { put_identity(hash_of(1), {{t("name"), t("y")}, {t("createdAt"), i(1)}}); }, {"y"}},
      {"renderer insert", [&] { put_identity(hash_of(2), {{t("name"), t("z")}, {t("createdAt"), i(2)}}); }, {"z", "y"}},
      {"SQL on the same connection",
       [&] {
         ASSERT_TRUE(rendered_sql(parts.rendered, "UPDATE identity SET content = '{\"name\":\"w\",\"createdAt\":3}' "
                                                  "WHERE hash = ?1",
                                  {Blob(32, 1)}));
       },
       {"w", "z"}},
      {"commit by another connection",
       [&] {
         ASSERT_TRUE(rendered_sql(*other, "UPDATE identity SET content = '{\"name\":\"v\",\"createdAt\":4}' "
                                          "WHERE hash = ?1",
                                  {Blob(32, 2)}));
       },
       {"v", "w"}},
      {"renderer delete", [&] { render({RenderOp{RenderOp::Delete{"identity", hash_of(1)}}}); }, {"v"}},
      {"table dropped", [&] { ASSERT_TRUE(rendered_sql(parts.rendered, "DROP TABLE identity")); }, {}},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(names(), step.want) << step.what;
    EXPECT_EQ(names(), step.want) << step.what << ", asked again";
  }
}

// Batches of upserts and deletes over a few identities, many of them at the same time,
// each followed by the list and the table read in list order side by side: an upsert
// gives the row a new place in the table, a batch may write one identity twice or write
// and delete it.
TEST_F(RenderedReads, IdentityListMatchesTheTableAfterEveryBatch) {
  // The fixed seed makes each run produce the same batches, so a failing round can be repeated.
  std::mt19937 random(47);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  for (int round = 0; round < 40; ++round) {
    RenderBatch batch;
    const int ops = 1 + static_cast<int>(random() % 3);
    for (int op = 0; op < ops; ++op) {
      // Six identities for one to three operations a batch make repeated writes to the same row
      // likely, and about a quarter of the operations are deletes, some of them for rows that
      // aren't there.
      const Hash who = hash_of(static_cast<uint8_t>(1 + random() % 6));
      if (random() % 4 == 0) {
        batch.push_back(RenderOp{RenderOp::Delete{"identity", who}});
      } else {
        // Times run from 0 to 2, so ties are common and table order decides them. The name holds
        // round and operation, such as "n12.1", so a row left over from an earlier write shows up
        // as a difference.
        CborValue::Map row{{t("name"), t("n" + std::to_string(round) + "." + std::to_string(op))},
                           {t("createdAt"), i(static_cast<int64_t>(random() % 3))}};
        batch.push_back(RenderOp{RenderOp::Upsert{map(std::move(row)), who, "identity"}});
      }
    }
    render(std::move(batch));
    EXPECT_EQ(listed(), table_in_list_order()) << "round " << round;
  }
}

// Writes the list cannot follow row by row: it reads every row again and never answers
// a row that is gone, a change that was rolled back or a row it did not see change.
TEST_F(RenderedReads, IdentityListFollowsWritesItCannotSeeRowByRow) {
  // Writes a hash as an SQL blob literal, so it can stand inside the statement texts given to
  // exec, which binds no parameters.
  auto hex_key = [](uint8_t fill) { return "x'" + hex_of(hash_of(fill)) + "'"; };
  put_identity(hash_of(1), {{t("name"), t("a")}, {t("createdAt"), i(1)}});
  put_identity(hash_of(2), {{t("name"), t("b")}, {t("createdAt"), i(2)}});
  put_identity(hash_of(3), {{t("name"), t("c")}, {t("createdAt"), i(2)}});
  // b and c share time 2, and b comes first because it was written first.
  const std::vector<std::string> start{"b:02", "c:03", "a:01"};
  ASSERT_EQ(listed(), start);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // The steps build on one another. The three rollbacks must leave the start list; then a goes, b
  // moves to hash 9, c stops parsing, and the table is emptied and given d, which is later renamed
  // e. The index comes last, when the row with broken content is gone: building it runs
  // json_extract on each row, which fails on malformed JSON.
  const Step steps[] = {
      {"renderer batch that fails and is rolled back",
       [&] {
         // The first operation is valid and would put "lost" at the top with time 9. The second
         // lacks the docHash and addedAt that add_member supplies, and its failure must undo the
         // first as well.
         RenderBatch batch{RenderOp{RenderOp::Upsert{map({{t("name"), t("lost")}, {t("createdAt"), i(9)}}), hash_of(1), "identity"}},
                           RenderOp{RenderOp::TemporalInsert{map({{t("signerId"), b({1})}}), "identity_signers"}}};
         EXPECT_FALSE(parts.rendered.renderer->apply_batch(batch).get());
       },
       start},
      {"transaction rolled back",
       [&] { exec("BEGIN; DELETE FROM identity WHERE hash = " + hex_key(2) + "; ROLLBACK;"); }, start},
      {"savepoint rolled back",
       [&] {
         // ROLLBACK TO undoes the writes but keeps the transaction open, and the RELEASE then ends
         // it as a commit. The changes are therefore withdrawn without the transaction as a whole
         // being rolled back, and a list that had noted the touched rows must not show them as
         // "lost".
         exec("SAVEPOINT s; INSERT OR REPLACE INTO identity (hash, content) VALUES (" + hex_key(1) +
              ", '{\"name\":\"lost\",\"createdAt\":9}'); UPDATE identity SET content = '{\"name\":\"lost\"}' WHERE hash = " +
              hex_key(3) + "; ROLLBACK TO s; RELEASE s;");
       },
       start},
      {"row replaced, then deleted",
       [&] {
         // Two batches with no list read between them: the upsert gives the row a new place in the
         // table, and the delete must remove it from there without bringing back the old "a".
         put_identity(hash_of(1), {{t("name"), t("a2")}, {t("createdAt"), i(1)}});
         render({RenderOp{RenderOp::Delete{"identity", hash_of(1)}}});
       },
       {"b:02", "c:03"}},
      {"hash changed in place", [&] { exec("UPDATE identity SET hash = " + hex_key(9) + " WHERE hash = " + hex_key(2)); },
       {"b:09", "c:03"}},
      {"content that no longer parses",
       [&] { exec("UPDATE identity SET content = 'nope' WHERE hash = " + hex_key(3)); }, {"b:09"}},
      {"table emptied by one statement",
       [&] {
         // A DELETE without WHERE lets SQLite clear the table in one go, without calling the
         // update hook for the single rows. The insert after it is an ordinary write, so a list
         // that followed that row alone would still show b.
         exec("DELETE FROM identity");
         put_identity(hash_of(4), {{t("name"), t("d")}, {t("createdAt"), i(4)}});
       },
       {"d:04"}},
      {"write while the connection's hooks were taken away",
       [&] {
         // With both hooks set to null, the UPDATE that follows goes unreported on this very
         // connection. It has no WHERE, but d is the one row left at this point.
         run_locked([](sqlite3* db) {
           sqlite3_update_hook(db, nullptr, nullptr);
           sqlite3_rollback_hook(db, nullptr, nullptr);
         });
         exec("UPDATE identity SET content = '{\"name\":\"e\",\"createdAt\":4}'");
       },
       {"e:04"}},
      {"index made", [&] { exec("CREATE INDEX by_name ON identity (json_extract(content, '$.name'))"); }, {"e:04"}},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(listed(), step.want) << step.what;
    EXPECT_EQ(listed(), step.want) << step.what << ", asked again";
    // After each special write, an ordinary insert and delete check that the list follows single
    // rows correctly again. Time 0 is below that of the other rows, so f belongs at the end of the
    // expected list.
    put_identity(hash_of(5), {{t("name"), t("f")}, {t("createdAt"), i(0)}});
    std::vector<std::string> with_f = step.want;
    with_f.push_back("f:05");
    EXPECT_EQ(listed(), with_f) << step.what << ", then one row written";
    render({RenderOp{RenderOp::Delete{"identity", hash_of(5)}}});
    EXPECT_EQ(listed(), step.want) << step.what << ", then that row deleted";
  }
}

// A list read just before a write, and built while the write commits, answers the state
// it read; the next list has the write.
TEST_F(RenderedReads, IdentityListAfterAWriteDuringARead) {
  put_identity(hash_of(1), {{t("name"), t("a")}, {t("createdAt"), i(1)}});
  put_identity(hash_of(2), {{t("name"), t("b")}, {t("createdAt"), i(2)}});
  std::vector<std::string> before{"b:02", "a:01"};
  ASSERT_EQ(listed(), before);

  // The second round starts from the list the first one ended with, which checks that the older
  // state answered in between was not kept as the current one.
  for (const char* renamed : {"a2", "a3"}) {
    // The connection is held while the list and then the write take their places in line.
    GuardedConnection& connection = *parts.rendered.connection;
    std::promise<void> release;
    // A shared_future can be copied into the callback, which then holds its own handle on the
    // shared state.
    std::shared_future<void> released = release.get_future().share();
    submit_locked(parts.rendered.connection, [released](GuardedConnection&) { released.wait(); },
                  [](std::optional<std::string>) {});
    // Sent without waiting for the reply, since the read can't run while the connection is held;
    // the reply is collected by its number after the release.
    const uint64_t list = parts.page.send("identity.list", arr({}));
    // The write may be queued only when the list is in line, or their order would be left to
    // chance. The deadline turns a list that never queues into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connection.mutex.outstanding() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Two are expected: the holder and the list's read. If the check fails and the test returns,
    // destroying the promise also makes the shared future ready, so the holder is let go.
    ASSERT_EQ(connection.mutex.outstanding(), 2u);
    auto write = parts.rendered.renderer->apply_batch(
        {RenderOp{RenderOp::Upsert{map({{t("name"), t(renamed)}, {t("createdAt"), i(3)}}), hash_of(1), "identity"}}});
    // A wait of zero returns at once. Blocking here would never end, because the write stands
    // behind the holder, which is released only on the next line.
    write.wait_for(std::chrono::milliseconds(0));
    release.set_value();

    Reply first = parts.page.reply_to(list);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(write.get());
    std::vector<std::string> first_names;
    for (const CborValue& row : *first.data().as_array())
      first_names.push_back(*row.map_get("name")->as_text() + ":" + row.map_get("hash")->as_text()->substr(0, 2));
    EXPECT_EQ(first_names, before) << renamed;
    // The renamed identity now has time 3 and moves ahead of b. This is both the answer expected
    // right after the write and the starting state of the next round.
    before = {std::string(renamed) + ":01", "b:02"};
    EXPECT_EQ(listed(), before) << renamed;
  }
}

TEST_F(RenderedReads, UnwrapBufValues) {
  struct Case {
    CborValue in, want;
  };
  // A map is unwrapped only if "__buf" is its single key and holds text; a second key or a number
  // as the value leaves it as it is. Plain byte strings turn into hex too, so bytes 1 and 2 give
  // "0102", and the rule applies inside arrays and maps.
  const Case cases[] = {
      {map({{t("__buf"), t("0a0b")}}), t("0a0b")},
      {map({{t("__buf"), t("ab")}, {t("x"), i(1)}}), map({{t("__buf"), t("ab")}, {t("x"), i(1)}})},
      {map({{t("__buf"), i(5)}}), map({{t("__buf"), i(5)}})},
      {arr({map({{t("k"), map({{t("__buf"), t("ff")}})}}), b({1, 2})}), arr({map({{t("k"), t("ff")}}), t("0102")})},
      {i(4), i(4)},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_buf_values(c.in), c.want) << cbor_diagnostic(c.in);
}

// ---------------------------------------------------------------------------

TEST_F(RenderedReads, SchemaTemporalListsMembersOldestFirst) {
  const Hash doc = hash_of(0xd0);
  const Bytes by = {0x51, 0x52};
  // The later member is inserted first, so the expected order can come only from addedAt. The
  // member of the other document is older than both and must not appear.
  add_member(doc, {{t("signerId"), b({2})}, {t("key"), t("b")}}, 20);
  add_member(doc, {{t("signerId"), b({1})}, {t("key"), t("a")}}, 10);
  add_member(hash_of(0xd1), {{t("signerId"), b({9})}}, 5);
  // Archiving marks the member as removed at 9 by the given bytes, but keeps its row in the
  // answer. The removal time is below both addedAt values and must not affect the order.
  render({RenderOp{RenderOp::TemporalArchive{doc, b({2}), 9, by, "identity_signers", "signerId"}}});

  // The table is named with a space, and the rows of identity_signers are expected back.
  Reply r = parts.page.call("schema.temporal", arr({t("identity signers"), bh(doc)}));
  ASSERT_TRUE(r.ok()) << r.error();
  const CborValue::Array& rows = *r.data().as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].map_get("signerId"), b({1}));
  EXPECT_EQ(*rows[0].map_get("addedAt"), i(10));
  EXPECT_EQ(*rows[0].map_get("docHash"), bh(doc));
  // For a current member the removal keys are absent, not present with a null value. Ids and
  // hashes stay byte strings in this reply, unlike in "identity.get".
  EXPECT_EQ(rows[0].map_get("removedAt"), nullptr);
  EXPECT_EQ(rows[0].map_get("removedBy"), nullptr);
  EXPECT_EQ(*rows[1].map_get("signerId"), b({2}));
  EXPECT_EQ(*rows[1].map_get("removedAt"), i(9));
  EXPECT_EQ(*rows[1].map_get("removedBy"), b(by));
}

TEST_F(RenderedReads, SchemaTemporalNamesThatAreNoTemporalTableAnswerEmpty) {
  const Hash doc = hash_of(0xd0);
  add_member(doc, {{t("signerId"), b({1})}}, 1);
  put_identity(hash_of(1), {{t("name"), t("kept")}});
  // The names cover SQL text, real tables that are not temporal, an unknown name and an empty one.
  // Each is answered with success and no rows, so a caller can't tell these cases apart.
  for (const char* table : {"x; DROP TABLE identity", "identity_signers; DROP TABLE identity --", "identity",
                            "no_such_table", "", "sqlite_master"}) {
    Reply r = parts.page.call("schema.temporal", arr({t(table), bh(doc)}));
    ASSERT_TRUE(r.ok()) << table << ": " << r.error();
    EXPECT_EQ(r.data(), arr({})) << table;
  }
  // The tables are still there.
  EXPECT_EQ(parts.page.call("identity.list", arr({})).data().as_array()->size(), 1u);
  // Together with the list check above, this shows that both rows written at the start outlived
  // the names that contain DROP TABLE.
  EXPECT_EQ(parts.page.call("schema.temporal", arr({t("identity_signers"), bh(doc)})).data().as_array()->size(), 1u);
}

TEST_F(RenderedReads, SchemaTemporalArgumentErrors) {
  struct Case {
    CborValue args;
    const char* want;
  };
  // The table argument is checked before the hash, and a hash given as hex text is refused, just
  // as "identity.get" refuses one for its uid.
  const Case cases[] = {
      {t("identity_signers"), "400 args must be an array"},
      {arr({}), "400 missing arg 0 (table)"},
      {arr({i(1), bh(hash_of(1))}), "400 arg 0 (table) must be a string"},
      {arr({t("identity_signers")}), "400 missing arg 1 (docHash)"},
      {arr({t("identity_signers"), t("d0d0")}), "400 arg 1 (docHash) must be bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts.page.call("schema.temporal", c.args).error(), c.want);
}

}  // namespace identity_reads_test
}  // namespace
}  // namespace vesk::dashboard
