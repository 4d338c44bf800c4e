// The store object: reading a stored document, the parent fetcher, handing batches to
// the render handler, and what a fresh store starts with.
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace store_object_test {

using namespace test;

// Runs the store against two recording doubles from the fixture. The backend wrapper faulty_
// counts calls by operation name and fails the operation named in fail_op; renderer_ keeps the
// batches handed to it. Failures are injected near the end of a test, after the successful reads
// they are compared with.
class StoreObjectTest : public StoreTest {};

TEST_F(StoreObjectTest, FreshStoreEnforcesRulesAndHasNoSignerOrVerifier) {
  Store fresh(faulty_);
  EXPECT_TRUE(fresh.enforce_write_rules());
  EXPECT_EQ(fresh.signer(), nullptr);
  EXPECT_EQ(fresh.verifier(), nullptr);
  EXPECT_EQ(fresh.render_handler(), nullptr);
  EXPECT_TRUE(fresh.schema_names().empty());
  // Zero even with the fixture's own store over the same backend: constructing a store reads no
  // document.
  EXPECT_EQ(faulty_->count("get_document"), 0);
}

TEST_F(StoreObjectTest, GetGivesTheDocumentAsStoredOrNothing) {
  Hash h = add_note("a");
  auto got = run_ok(store().get(h));
  ASSERT_TRUE(got);
  // The stored form has no "hash" field, and get() adds none, unlike the parent fetcher tested
  // below.
  EXPECT_EQ(got->get("hash"), nullptr);
  EXPECT_EQ(*got->get("title"), t("a"));
  // Absence is a successful result holding no document, so callers must tell it apart from an
  // error.
  EXPECT_FALSE(run_ok(store().get(Hash{})));

  faulty_->fail_op = "get_document_only";
  EXPECT_EQ(run_error(store().get(h)), "persistence: backend: injected");
}

TEST_F(StoreObjectTest, FetchDocumentNeedsThirtyTwoBytesAndSwallowsErrors) {
  Hash h = add_note("parent");
  auto fetcher = store().fetch_parent();
  // Taken after add_note, so the comparison below covers the fetcher's calls alone.
  int before = faulty_->count("get_document");
  // 31 and 33 sit on either side of the one accepted length; both are turned away before the
  // backend is asked.
  EXPECT_FALSE(await_plain(fetcher->fetch_document(Bytes(31, 1))));
  EXPECT_FALSE(await_plain(fetcher->fetch_document(Bytes(33, 1))));
  EXPECT_EQ(faulty_->count("get_document"), before);

  auto got = await_plain(fetcher->fetch_document(Bytes(h.bytes.begin(), h.bytes.end())));
  ASSERT_TRUE(got);
  // The fetcher puts the document's own hash into the result, though it is not part of what is
  // stored.
  EXPECT_EQ(*got->get("hash"), hb(h));
  EXPECT_FALSE(await_plain(fetcher->fetch_document(Bytes(32, 9))));

  faulty_->fail_op = "get_document";
  // A backend error looks the same as a missing parent here, because the fetcher's result has no
  // place for the error.
  EXPECT_FALSE(await_plain(fetcher->fetch_document(Bytes(h.bytes.begin(), h.bytes.end()))));
  EXPECT_FALSE(fetcher->fetch_document_blocking(h.span()));
}

TEST_F(StoreObjectTest, RenderOpsGoToTheHandlerWhole) {
  // An empty batch succeeds without reaching the handler, so no empty entry is recorded.
  EXPECT_TRUE(run(store().apply_render_ops({})));
  EXPECT_TRUE(renderer_->batches.empty());

  RenderBatch batch;
  batch.push_back({RenderOp::Upsert{map({{t("title"), t("x")}}), Hash{}, "note"}});
  batch.push_back({RenderOp::Delete{"note", Hash{}}});
  EXPECT_TRUE(run(store().apply_render_ops(batch)));
  ASSERT_EQ(renderer_->batches.size(), 1u);
  EXPECT_EQ(renderer_->batches[0].size(), 2u);
  // The delete names the same table and hash as the upsert before it, so applying the two in order
  // leaves no row.
  EXPECT_EQ(rendered("SELECT count(*) FROM note"), Rows{"0"});

  renderer_->error = "table note: disk full";
  EXPECT_EQ(run_error(store().apply_render_ops(batch)), "render handler: table note: disk full");

  Store bare(faulty_);
  // With no handler set, the batch is dropped and the call still succeeds.
  EXPECT_TRUE(run(bare.apply_render_ops(batch)));
}

TEST_F(StoreObjectTest, CopiesShareRegistriesAndSlots) {
  Store copy = store();
  ASSERT_TRUE(copy.register_type(TypeDef{.name = "note"}));
  EXPECT_TRUE(store().type_entry("note"));
  EXPECT_EQ(copy.render_handler(), store().render_handler());
}

}  // namespace store_object_test
}  // namespace
}  // namespace vesk
