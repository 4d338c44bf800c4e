// Content hashes per second of a realistic document (read from CBOR, system fields,
// share and write maps, a few kilobytes of fields), against SHA-256 alone over the same
// canonical bytes in the same run: the ratio is the price of ordering and encoding
// the document before hashing it. The two are measured in alternating slices and
// the median ratio of the slices is the figure, so that a change in the machine's
// load falls on both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_rate.h"
#include "document-store/domain/document.h"

namespace {

using vesk::CborValue;

double rate(double seconds, const std::function<void()>& fn) { return vesk::bench::rate(seconds, 64, fn); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

vesk::Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  vesk::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A contact-like document as the store keeps it: system keys, a share map with users,
// write rules, a signature list and some thirty fields of mixed kinds.
CborValue sample(std::mt19937_64& rng) {
  CborValue::Map m;
  auto put = [&](std::string k, CborValue v) { m.emplace_back(CborValue::text(k), std::move(v)); };
  put("_type", CborValue::text("contact"));
  put("uid", CborValue::bytes(random_bytes(rng, 32)));
  put("time", CborValue::integer(1765940000000));
  put("parent", CborValue::bytes(random_bytes(rng, 32)));
  for (int i = 0; i < 24; ++i) {
    std::string key = "field_" + std::to_string(i);
    switch (i % 4) {
      case 0: put(key, CborValue::text(std::string(40 + i, 'a' + i % 26))); break;
      case 1: put(key, CborValue::integer(static_cast<int64_t>(rng() >> 8))); break;
      case 2: put(key, CborValue::bytes(random_bytes(rng, 64))); break;
      default: put(key, CborValue::floating(static_cast<double>(rng() % 100000) / 7.0)); break;
    }
  }
  CborValue::Map users;
  for (int i = 0; i < 8; ++i)
    users.emplace_back(CborValue::text(vesk::to_hex(random_bytes(rng, 32))), CborValue::boolean(true));
  put("share", CborValue::map({{CborValue::text("users"), CborValue::map(std::move(users))},
                               {CborValue::text("self"), CborValue::boolean(true)}}));
  put("write", CborValue::map({{CborValue::text("owner"), CborValue::boolean(true)}}));
  CborValue::Array signed_list;
  for (int i = 0; i < 2; ++i) {
    vesk::Signature s{random_bytes(rng, 32), "ed25519", random_bytes(rng, 64), random_bytes(rng, 32), std::nullopt};
    signed_list.push_back(s.to_value());
  }
  put("signed", CborValue::array(std::move(signed_list)));
  return CborValue::map(std::move(m));
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  const vesk::Bytes wire = vesk::encode_value(sample(rng));
  const vesk::Document doc = *vesk::Document::from_cbor(wire);
  const vesk::Bytes input = *doc.hash_input();
  if (doc.content_hash() != vesk::sha256(input)) return 1;

  volatile uint8_t sink = 0;
  const double secs = 1.0;
  rate(0.2, [&] { sink = sink + doc.content_hash()->bytes[0]; });

  std::vector<double> hash_rates, content_rates, ratios;
  for (int slice = 0; slice < 11; ++slice) {
    hash_rates.push_back(rate(secs / 5, [&] { sink = sink + vesk::sha256(input).bytes[0]; }));
    content_rates.push_back(rate(secs / 5, [&] { sink = sink + doc.content_hash()->bytes[0]; }));
    ratios.push_back(content_rates.back() / hash_rates.back());
  }
  const double hash_only = median(hash_rates), content = median(content_rates), ratio = median(ratios);
  double decode_and_hash = rate(secs, [&] {
    sink = sink + vesk::Document::from_cbor(wire)->content_hash()->bytes[0];
  });
  std::array<uint8_t, 32> other{};
  double flat = rate(secs, [&] {
    CborValue v = vesk::render_flat(doc, vesk::TimeColumn::by_default(), vesk::TimeColumn::by_default(), 1, other);
    sink = sink + static_cast<uint8_t>(v.as_map()->size());
  });

  std::printf("document: %zu bytes on the wire, %zu bytes of hash input, %zu entries\n", wire.size(), input.size(),
              doc.inner().as_map()->size());
  std::printf("sha256 of the hash input alone: %10.0f/s\n", hash_only);
  std::printf("content_hash:                   %10.0f/s\n", content);
  std::printf("from_cbor + content_hash:       %10.0f/s\n", decode_and_hash);
  std::printf("render_flat:                    %10.0f/s\n", flat);
  std::printf("content_hash vs SHA-256 alone over the same bytes: %.2fx the rate (%.1f us vs %.1f us; goal >= 0.5x)\n",
              ratio, 1e6 / content, 1e6 / hash_only);
  return 0;
}
