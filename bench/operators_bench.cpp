// Edits per second on a realistic document: reading a small update document and applying
// it, and the save diff of a whole saved document with two changed fields. The baseline,
// measured in the same run, is one deep copy of the document, which every apply makes:
// the ratio is what reading, walking and changing cost on top of that copy.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/bench_rate.h"
#include "document-store/operators/operators.h"

namespace {

using vesk::CborValue;

double rate(double seconds, const std::function<void()>& fn) { return vesk::bench::rate(seconds, 64, fn); }

// A note-like document: some thirty fields, a tag list and a list of twenty item maps.
CborValue sample() {
  CborValue::Map m;
  auto put = [&](std::string k, CborValue v) { m.emplace_back(CborValue::text(std::move(k)), std::move(v)); };
  put("_type", CborValue::text("note"));
  put("uid", CborValue::bytes(vesk::Bytes(32, 7)));
  for (int i = 0; i < 30; ++i) put("field_" + std::to_string(i), CborValue::text(std::string(32, 'a' + i % 26)));
  CborValue::Array tags;
  for (int i = 0; i < 10; ++i) tags.push_back(CborValue::text("tag" + std::to_string(i)));
  put("tags", CborValue::array(std::move(tags)));
  CborValue::Array items;
  for (int i = 0; i < 20; ++i) {
    items.push_back(CborValue::map({{CborValue::text("id"), CborValue::integer(i)},
                                    {CborValue::text("qty"), CborValue::integer(1)},
                                    {CborValue::text("name"), CborValue::text("item " + std::to_string(i))}}));
  }
  put("items", CborValue::array(std::move(items)));
  put("meta", CborValue::map({{CborValue::text("color"), CborValue::text("red")}}));
  return CborValue::map(std::move(m));
}

}  // namespace

int main() {
  const CborValue doc = sample();
  const CborValue update_doc = *vesk::json_text_to_cbor(
      R"({"@set": {"field_3": "changed", "items:7:qty": 4}, "@inc": {"count": 1},
          "@push": {"tags": "new"}, "@pull": {"tags": "tag2"}})");
  const vesk::Update update = *vesk::Update::parse(update_doc);
  const CborValue saved = **vesk::apply_update(doc, *vesk::Update::parse(*vesk::json_text_to_cbor(
                                                        R"({"$set": {"field_9": "x", "items.3.name": "y"}})")));
  if (!vesk::diff_update(doc, saved, {3, 10})->has_value()) return 1;

  volatile std::size_t sink = 0;
  const double secs = 1.0;
  rate(0.2, [&] { sink = sink + (**vesk::apply_update(doc, update)).as_map()->size(); });

  double copy = rate(secs, [&] {
    CborValue c = doc;
    sink = sink + c.as_map()->size();
  });
  double apply = rate(secs, [&] { sink = sink + (**vesk::apply_update(doc, update)).as_map()->size(); });
  double parse_apply = rate(secs, [&] {
    sink = sink + (**vesk::apply_update(doc, *vesk::Update::parse(update_doc))).as_map()->size();
  });
  double diff = rate(secs, [&] { sink = sink + (*vesk::diff_update(doc, saved, {3, 10}))->set.size(); });

  std::printf("document: %zu top-level fields\n", doc.as_map()->size());
  std::printf("deep copy of the document:        %10.0f/s\n", copy);
  std::printf("apply_update (5 paths):           %10.0f/s\n", apply);
  std::printf("Update::parse + apply_update:     %10.0f/s\n", parse_apply);
  std::printf("diff_update (2 changed fields):   %10.0f/s\n", diff);
  std::printf("parse + apply vs one deep copy of the document: %.2fx the time (%.1f us vs %.1f us)\n",
              copy / parse_apply, 1e6 / parse_apply, 1e6 / copy);
  return 0;
}
