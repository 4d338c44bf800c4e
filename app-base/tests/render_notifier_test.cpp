// The render notifier as bus listeners see it, with the windows ended by hand: a leading
// "document.changed" once the batch is in, at most one more per window while batches
// keep coming, none for empty or failed batches, and never more than one window.
#include <gtest/gtest.h>

#include <deque>

#include "app-base/render_notifier/render_notifier.h"

namespace vesk::app_base {
namespace {
namespace render_notifier_test {

using F = Future<void, std::string>;

// The renderer under the notifier: records batches; each call completes when the test
// says so (or at once), or fails.
struct InnerRenderer final : RenderHandler {
  F apply_batch(const RenderBatch& batch) override {
    batches.push_back(batch);
    if (fail) return F::failed("disk full");
    if (!hold) return F::ready({});
    return F([this](F::Done done) { held.push_back(done); });
  }
  void complete_held() {
    for (auto& done : held) done([]() -> F::Result { return {}; });
    held.clear();
  }
  std::vector<RenderBatch> batches;
  bool fail = false;
  bool hold = false;
  std::vector<F::Done> held;
};

struct Windows {
  std::deque<std::function<void()>> pending;
  std::vector<std::chrono::milliseconds> asked;
  RenderDelay delay() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      asked.push_back(d);
      pending.push_back(std::move(fn));
    };
  }
  void end_one() {
    ASSERT_FALSE(pending.empty());
    auto fn = std::move(pending.front());
    pending.pop_front();
    fn();
  }
};

struct Fixture {
  std::shared_ptr<InnerRenderer> inner = std::make_shared<InnerRenderer>();
  std::shared_ptr<SignalBus> bus = std::make_shared<SignalBus>();
  Windows windows;
  RenderNotifier notifier{inner, bus, windows.delay()};
  int changed = 0;
  Fixture() {
    bus->subscribe(make_listener([this](const std::string& name, std::span<const CborValue> args) {
      EXPECT_TRUE(args.empty());
      if (name == "document.changed") ++changed;
    }));
  }
  static RenderBatch one() {
    RenderBatch b;
    b.push_back({RenderOp::Delete{"note", Hash{}}});
    return b;
  }
  F::Result apply(const RenderBatch& b) { return notifier.apply_batch(b).get(); }
};

TEST(RenderNotifier, OneBatchAfterAQuietTime) {
  Fixture f;
  ASSERT_TRUE(f.apply(Fixture::one()));
  EXPECT_EQ(f.changed, 1);
  EXPECT_EQ(f.windows.asked, std::vector<std::chrono::milliseconds>{kRenderWindow});
  f.windows.end_one();
  EXPECT_EQ(f.changed, 1);
  EXPECT_TRUE(f.windows.pending.empty());
  // The cycle closed: the next batch is announced at once.
  ASSERT_TRUE(f.apply(Fixture::one()));
  EXPECT_EQ(f.changed, 2);
}

TEST(RenderNotifier, ABurstIsAnnouncedOncePerWindow) {
  Fixture f;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.apply(Fixture::one()));
  EXPECT_EQ(f.changed, 1);
  EXPECT_EQ(f.windows.pending.size(), 1u);
  f.windows.end_one();  // batches came in the first window
  EXPECT_EQ(f.changed, 2);
  ASSERT_TRUE(f.apply(Fixture::one()));
  f.windows.end_one();  // and one in the second
  EXPECT_EQ(f.changed, 3);
  f.windows.end_one();  // none in the third
  EXPECT_EQ(f.changed, 3);
  EXPECT_TRUE(f.windows.pending.empty());
  EXPECT_EQ(f.inner->batches.size(), 11u);
}

TEST(RenderNotifier, EmptyAndFailedBatchesAreNeverAnnounced) {
  Fixture f;
  ASSERT_TRUE(f.apply({}));
  EXPECT_EQ(f.inner->batches.size(), 1u);  // still handed on
  f.inner->fail = true;
  auto failed = f.apply(Fixture::one());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(f.changed, 0);
  EXPECT_TRUE(f.windows.pending.empty());
  f.inner->fail = false;
  ASSERT_TRUE(f.apply(Fixture::one()));
  EXPECT_EQ(f.changed, 1);
}

TEST(RenderNotifier, NothingIsAnnouncedBeforeTheRendererIsDone) {
  Fixture f;
  f.inner->hold = true;
  F applying = f.notifier.apply_batch(Fixture::one());
  EXPECT_FALSE(applying.wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(f.changed, 0);
  f.inner->complete_held();
  ASSERT_TRUE(applying.get());
  EXPECT_EQ(f.changed, 1);
}

}  // namespace render_notifier_test
}  // namespace
}  // namespace vesk::app_base
