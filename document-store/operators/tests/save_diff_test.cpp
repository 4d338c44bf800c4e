// The save diff at the save method's limits (3 paths, depth 10), the keys an update
// cannot name, and the round trip: applying diff(old, new) to old gives new.
#include <random>

#include "document-store/operators/operators.h"
#include "document-store/operators/tests/values.h"

namespace vesk {
namespace {
namespace save_diff_test {

using namespace vesk::test;

const DiffLimits kSave{3, 10};

std::optional<Update> diff(const CborValue& stored, const CborValue& saved, DiffLimits limits = kSave) {
  auto r = diff_update(stored, saved, limits);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return std::nullopt;
  }
  return *r;
}

// An update written as JSON for comparison; unset lists compare as written.
Update expected(std::string_view json) {
  auto u = Update::parse(V(json));
  EXPECT_TRUE(u.has_value()) << json;
  return u ? *u : Update{};
}

// Updates compare by their documents, maps in any order.
bool same_update(const Update& a, const Update& b) { return compare_values(a.to_value(), b.to_value()); }

// A value nested `levels` maps deep under the keys k0, k1, ...
CborValue nested(int levels, CborValue leaf) {
  for (int i = levels - 1; i >= 0; --i) leaf = M({{T("k" + std::to_string(i)), leaf}});
  return leaf;
}

std::string nested_path(int components) {
  std::string p;
  for (int i = 0; i < components; ++i) p += (i ? ".k" : "k") + std::to_string(i);
  return p;
}

struct DiffCase {
  const char* name;
  CborValue stored;
  CborValue saved;
  const char* update;  // JSON of the expected update, or null for no update
};

TEST(SaveDiff, AtTheSaveLimits) {
  const CborValue base = V(R"({"title": "a", "n": 1, "f": 1, "blob": {"__buf": "00"},
                               "meta": {"color": "red", "a": 1, "b": 2, "c": 3},
                               "items": [{"name": "x"}, {"name": "y"}]})");
  auto with = [&](std::string_view patch) {
    auto u = Update::parse(V(patch));
    return **apply_update(base, *u);
  };
  const DiffCase cases[] = {
      {"same document", base, base, nullptr},
      {"only the order differs", M({{T("a"), I(1)}, {T("b"), I(2)}}), M({{T("b"), I(2)}, {T("a"), I(1)}}), nullptr},
      {"negative zero is no change", V(R"({"x": 0.0})"), V(R"({"x": -0.0})"), nullptr},
      {"integer keys are never reported", M({{I(1), T("a")}}), M({{I(1), T("b")}, {I(2), T("c")}}), nullptr},
      {"one field", base, with(R"({"$set": {"title": "b"}})"), R"({"$set": {"title": "b"}})"},
      {"one nested field", base, with(R"({"$set": {"meta.color": "blue"}})"), R"({"$set": {"meta.color": "blue"}})"},
      {"field removed", base, with(R"({"$unset": {"title": 1}})"), R"({"$unset": {"title": 1}})"},
      {"field added", base, with(R"({"$set": {"new": [1]}})"), R"({"$set": {"new": [1]}})"},
      {"array element field", base, with(R"({"$set": {"items.1.name": "z"}})"),
       R"({"$set": {"items.1.name": "z"}})"},
      {"array grows", base, with(R"({"$push": {"items": 1}})"),
       R"({"$set": {"items": [{"name": "x"}, {"name": "y"}, 1]}})"},
      {"byte string changes", base, with(R"({"$set": {"blob": {"__buf": "01"}}})"),
       R"({"$set": {"blob": {"__buf": "01"}}})"},
      {"integer turns float", base, with(R"({"$set": {"f": 1.0}})"), R"({"$set": {"f": 1.0}})"},
      {"four nested changes set the map", base,
       with(R"({"$set": {"meta.color": "x", "meta.a": 2, "meta.b": 3}, "$unset": {"meta.c": 1}})"),
       R"({"$set": {"meta": {"color": "x", "a": 2, "b": 3}}})"},
      {"three paths at the top", base,
       with(R"({"$set": {"title": "b", "n": 2}, "$unset": {"f": 1}})"), R"({"$set": {"title": "b", "n": 2}, "$unset": {"f": 1}})"},
      {"change eleven levels down", nested(11, I(1)), nested(11, I(2)),
       nullptr},  // checked below: the set path has ten components
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "change eleven levels down") continue;
    auto got = diff(c.stored, c.saved);
    if (!c.update) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(same_update(*got, expected(c.update))) << c.name << ": got " << show(got->to_value());
  }
}

TEST(SaveDiff, DepthLimitSetsTheValueTenLevelsDown) {
  auto got = diff(nested(11, I(1)), nested(11, I(2)));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->set.size(), 1u);
  EXPECT_EQ(got->set.begin()->first, nested_path(10));
  EXPECT_EQ(got->set.begin()->second, M({{T("k10"), I(2)}}));
}

TEST(SaveDiff, AnElementThatChangesWholeSetsItsArray) {
  // Applying "$set" never replaces an array element (the last segment names a map key),
  // so the array is set instead: here at the depth limit, and for a changed scalar.
  const std::string at = nested_path(9);
  auto got = diff(nested(9, V("[1, 2, 3]")), nested(9, V("[1, 5, 3]")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->set, (PathMap<CborValue>{{at, V("[1, 5, 3]")}}));

  got = diff(V(R"({"l": [{"a": 1}, "x"]})"), V(R"({"l": [{"a": 1}, "y"]})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->set, (PathMap<CborValue>{{"l", V(R"([{"a": 1}, "y"])")}}));

  // Changes inside an element's map still get their own path.
  got = diff(V(R"({"l": [{"a": 1}, {"a": 2}]})"), V(R"({"l": [{"a": 1}, {"a": 3}]})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->set, (PathMap<CborValue>{{"l.1.a", I(3)}}));
}

TEST(SaveDiff, FallbackSetsEveryFieldAndUnsetsTheDroppedOnes) {
  const CborValue stored = V(R"({"a": 1, "b": 1, "c": 1, "d": 1, "gone": 1, "same": 1})");
  const CborValue saved = M({{T("a"), I(2)}, {T("b"), I(2)}, {T("c"), I(2)}, {T("d"), I(2)}, {T("same"), I(1)},
                             {I(9), T("not a text key")}});
  auto got = diff(stored, saved);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(same_update(*got, expected(R"({"$set": {"a": 2, "b": 2, "c": 2, "d": 2, "same": 1}, "$unset": {"gone": 1}})")));
  auto next = apply_update(stored, *got);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_TRUE(compare_values(**next, V(R"({"a": 2, "b": 2, "c": 2, "d": 2, "same": 1})")));
}

TEST(SaveDiff, ThreeNestedChangesAndOneMoreFallBackToTheWholeDocument) {
  const CborValue stored = V(R"({"meta": {"a": 1, "b": 1, "c": 1}, "t": 1})");
  const CborValue saved = V(R"({"meta": {"a": 2, "b": 2, "c": 2}, "t": 2})");
  auto got = diff(stored, saved);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected(R"({"$set": {"meta": {"a": 2, "b": 2, "c": 2}, "t": 2}})"));
}

TEST(SaveDiff, DepthZeroAlwaysFallsBack) {
  auto got = diff(V(R"({"a": 1})"), V(R"({"a": 2})"), DiffLimits{3, 0});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected(R"({"$set": {"a": 2}})"));
}

TEST(SaveDiff, TheEmptyKeyIsNamedBelowItsParent) {
  const CborValue stored = V(R"({"a": {"": 1, "x": 0}})");
  const CborValue saved = V(R"({"a": {"": 2, "x": 0}})");
  auto got = diff(stored, saved);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->set, (PathMap<CborValue>{{"a.", I(2)}}));
  EXPECT_TRUE(compare_values(**apply_update(stored, *got), saved));
}

struct RefusedCase {
  const char* name;
  CborValue stored;
  CborValue saved;
  const char* key;
};

TEST(SaveDiff, KeysAnUpdateCannotNameAreRefused) {
  const RefusedCase cases[] = {
      {"dotted field added", V(R"({"a": 1})"), V(R"({"a": 1, "x.y": 2})"), "x.y"},
      {"colon field changed", V(R"({"a:b": 1})"), V(R"({"a:b": 2})"), "a:b"},
      {"at sign inside a new value", V(R"({"a": 1})"), V(R"({"a": {"k": {"@x": 1}}})"), "@x"},
      {"colon inside a changed map", V(R"({"a": {"n": 1}})"), V(R"({"a": {"n": 2, "c:d": 1}})"), "c:d"},
      {"dollar field added", V(R"({"a": 1})"), V(R"({"a": 1, "$set": 2})"), "$set"},
      {"dotted field dropped", V(R"({"a": 1, "x.y": 1})"), V(R"({"a": 1})"), "x.y"},
      {"dotted field kept in a fallback", V(R"({"x.y": 1, "a": 1, "b": 1, "c": 1, "d": 1})"),
       V(R"({"x.y": 1, "a": 2, "b": 2, "c": 2, "d": 2})"), "x.y"},
  };
  for (const auto& c : cases) {
    auto r = diff_update(c.stored, c.saved, kSave);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), std::string("invalid update shape: cannot save the key '") + c.key +
                                       "': an update cannot name a key holding '.', ':' or '@' or beginning "
                                       "with '$'")
        << c.name;
  }
}

TEST(SaveDiff, NestedKeysThatNoPathCanNameSetTheirMapWhole) {
  // Write rules hold dotted paths and "$" keys; such maps are saved whole.
  const CborValue stored = V(R"({"write": {"profile.name": "owner", "$child": {"note": {"$create": "any"}}}})");
  const CborValue saved = V(R"({"write": {"profile.name": "any", "$child": {"note": {"$create": "any"}}}})");
  auto got = diff(stored, saved);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->set, (PathMap<CborValue>{{"write", *saved.map_get("write")}}));
  EXPECT_TRUE(compare_values(**apply_update(stored, *got), saved));

  // Unchanged, they do not stand in the way of a precise diff.
  const CborValue edited = V(R"({"write": {"profile.name": "owner", "$child": {"note": {"$create": "any"}}},
                                 "title": "new"})");
  EXPECT_EQ(*diff(stored, edited), expected(R"({"$set": {"title": "new"}})"));

  // A dropped nested key that no path can name: its map is set whole.
  auto dropped = diff(V(R"({"m": {"p.q": 1, "r": 1}})"), V(R"({"m": {"r": 1}})"));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, expected(R"({"$set": {"m": {"r": 1}}})"));
}

// ---- round trip over random documents ----------------------------------------------

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  CborValue value(int depth) {
    int kind = pick(depth > 0 ? 10 : 7);
    switch (kind) {
      case 0: return I(static_cast<__int128>(pick(7)) - 3);
      case 1: return F(pick(2) ? 0.5 : -0.0);
      case 2: return T(pick(2) ? "s" : "t");
      case 3: return CborValue::bytes(Bytes(pick(2), 1));
      case 4: return B(pick(2));
      case 5: return CborValue();
      case 6: return CborValue::tag(1, I(pick(2)));
      case 7:
      case 8: return map(depth - 1);
      default: {
        CborValue::Array a;
        for (int i = pick(5); i > 0; --i) a.push_back(value(depth - 1));
        return CborValue::array(std::move(a));
      }
    }
  }

  // A map with distinct keys; keys no path can name only below the top level.
  CborValue map(int depth, bool top = false) {
    static const char* safe[] = {"a", "b", "c", "", "0", "1", "x y"};
    static const char* unsafe[] = {"p.q", "$c"};
    CborValue::Map m;
    for (int i = pick(6); i > 0; --i) {
      std::string key = !top && pick(8) == 0 ? unsafe[pick(2)] : safe[pick(7)];
      bool taken = false;
      for (const auto& [k, v] : m) taken = taken || *k.as_text() == key;
      if (!taken) m.emplace_back(T(key), value(depth));
    }
    return CborValue::map(std::move(m));
  }

  // A changed copy: some entries replaced, dropped or added, arrays grown or shrunk,
  // and often only one place deep inside.
  CborValue mutate(const CborValue& v, int depth, bool top = false) {
    if (!top && pick(5) == 0) return value(depth);
    if (const auto* m = v.as_map()) {
      CborValue::Map out;
      for (const auto& [k, e] : *m) {
        int what = pick(6);
        if (what == 0) continue;
        out.emplace_back(k, what == 1 ? mutate(e, depth - 1) : e);
      }
      if (pick(3) == 0) {
        CborValue extra = map(depth, top);
        for (auto& [k, e] : *extra.as_map()) {
          bool taken = false;
          for (const auto& [k2, e2] : out) taken = taken || k2 == k;
          if (!taken) out.emplace_back(k, e);
        }
      }
      if (pick(4) == 0 && out.size() > 1) std::swap(out.front(), out.back());
      return CborValue::map(std::move(out));
    }
    if (const auto* a = v.as_array()) {
      CborValue::Array out;
      for (const auto& e : *a) out.push_back(pick(4) == 0 ? mutate(e, depth - 1) : e);
      if (pick(5) == 0) out.push_back(value(depth - 1));
      if (pick(5) == 0 && !out.empty()) out.pop_back();
      return CborValue::array(std::move(out));
    }
    return value(depth);
  }

  // A chain of maps deep enough to reach past the depth limit.
  CborValue deep(int levels) {
    CborValue v = value(2);
    for (int i = 0; i < levels; ++i) v = M({{T(pick(2) ? "a" : "b"), v}, {T("c"), I(i)}});
    return v;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

TEST(SaveDiff, ApplyingTheDiffGivesTheSavedDocument) {
  const DiffLimits limits[] = {kSave, {1, 3}, {0, 10}, {3, 1}, {100, 100}};
  Generator gen(20261217);
  int fallbacks = 0;
  int precise = 0;
  for (int round = 0; round < 3000; ++round) {
    CborValue old_doc = round % 5 == 0 ? M({{T("d"), gen.deep(12)}, {T("e"), I(1)}}) : gen.map(4, true);
    CborValue new_doc = gen.mutate(old_doc, 4, true);
    for (const DiffLimits& l : limits) {
      auto u = diff_update(old_doc, new_doc, l);
      ASSERT_TRUE(u.has_value()) << u.error().message() << "\nold " << show(old_doc) << "\nnew " << show(new_doc);
      if (!u->has_value()) {
        EXPECT_TRUE(compare_values(old_doc, new_doc)) << show(old_doc) << " / " << show(new_doc);
        continue;
      }
      (diff_value(old_doc, new_doc, l, 0) ? precise : fallbacks) += 1;
      // The update travels as a document and is read back, as peers and replays do.
      auto travelled = Update::parse((*u)->to_value());
      ASSERT_TRUE(travelled.has_value());
      ASSERT_EQ(*travelled, **u);
      auto next = apply_update(old_doc, *travelled);
      ASSERT_TRUE(next.has_value() && next->has_value());
      ASSERT_TRUE(compare_values(**next, new_doc))
          << "old " << show(old_doc) << "\nnew " << show(new_doc) << "\nupdate " << show((*u)->to_value())
          << "\ngot " << show(**next);
    }
  }
  EXPECT_GT(fallbacks, 100);
  EXPECT_GT(precise, 1000);
}

}  // namespace save_diff_test
}  // namespace
}  // namespace vesk
