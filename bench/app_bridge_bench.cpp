// "document.add" and "document.edit" through the front-end bridge, one request at a time
// as a page waiting for each reply would send them: the CBOR body decoded, the request
// handed to the server, the method run as a task, the store's write (encrypted ds.db,
// rendered.db through the render notifier), the reply encoded and delivered on the
// page's channel. Baseline, in the same run and on the same store: Store::add and
// Store::edit called directly from one task. Requests per second and p50/p99 latency.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app-base/app_base.h"
#include "bench/bridge_page.h"
#include "sdk/cbor_util.h"

namespace {

using namespace vesk;
using namespace vesk::app_base;
using Clock = std::chrono::steady_clock;

// Short rounds alternate between the two sides so that both meet the same disk load.
constexpr int kWrites = 25;  // per side, kind and round; each write commits on its own
constexpr int kRounds = 8;
const Bytes kLuid(32, 0xa1);

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

CborValue note_of(int n) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("title"), CborValue::text("note " + std::to_string(n)));
  m.emplace_back(CborValue::text("body"), CborValue::text(std::string(200, static_cast<char>('a' + n % 26))));
  m.emplace_back(CborValue::text("n"), CborValue::integer(n));
  CborValue::Map rules;
  rules.emplace_back(CborValue::text("*"), CborValue::text("any"));
  m.emplace_back(CborValue::text("write"), CborValue::map(std::move(rules)));
  return CborValue::map(std::move(m));
}

CborValue set_n(int n) {
  return sdk::make_map({{"$set", sdk::make_map({{"n", CborValue::integer(n)}})}});
}

using Page = bench::BridgePage;

struct Side {
  std::vector<double> add_ms, edit_ms;
  double add_s = 0, edit_s = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request through the bridge and its acked data.
CborValue through_bridge(RpcBridge& bridge, Page& page, uint64_t id, const char* op, CborValue args) {
  if (!bridge.send(encode_value(sdk::rpc_request_value(op, std::move(args), id)))) die("rpc_send refused");
  CborValue reply = page.wait();
  if (!reply.map_get("ack")) die(std::string(op) + ": " + cbor_diagnostic(reply));
  return *reply.map_get("data");
}

void bridge_round(RpcBridge& bridge, Page& page, int first, Side& side, uint64_t& id) {
  std::vector<Bytes> hashes;
  const auto start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    const auto t = Clock::now();
    CborValue args = CborValue::array({CborValue::bytes(kLuid), CborValue::text("note"), note_of(first + i)});
    hashes.push_back(*through_bridge(bridge, page, id++, "document.add", std::move(args)).as_bytes());
    side.add_ms.push_back(ms_since(t));
  }
  side.add_s += ms_since(start) / 1000;
  const auto edits = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    const auto t = Clock::now();
    CborValue args = CborValue::array({CborValue::bytes(kLuid), CborValue::bytes(hashes[i]), set_n(i + 1)});
    through_bridge(bridge, page, id++, "document.edit", std::move(args));
    side.edit_ms.push_back(ms_since(t));
  }
  side.edit_s += ms_since(edits) / 1000;
}

void store_round(const Store& store, int first, Side& side) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<Hash> hashes;
        const auto start = Clock::now();
        for (int i = 0; i < kWrites; ++i) {
          const auto t = Clock::now();
          Document doc = *Document::from_value(note_of(first + i));
          doc.set("uid", CborValue::bytes(kLuid));
          auto h = co_await store.add("note", std::move(doc), kLuid);
          if (!h) die("store add: " + h.error().message());
          hashes.push_back(*h);
          side.add_ms.push_back(ms_since(t));
        }
        side.add_s += ms_since(start) / 1000;
        const auto edits = Clock::now();
        for (int i = 0; i < kWrites; ++i) {
          const auto t = Clock::now();
          auto e = co_await store.edit(Filter().by_hash(hashes[i]), *Update::parse(set_n(i + 1)), kLuid);
          if (!e) die("store edit: " + e.error().message());
          side.edit_ms.push_back(ms_since(t));
        }
        side.edit_s += ms_since(edits) / 1000;
      },
      boost::asio::detached);
  io.run();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-bridge-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::array<uint8_t, 32> ds_key{}, rendered_key{};
  for (std::size_t i = 0; i < 32; ++i) {
    ds_key[i] = static_cast<uint8_t>(i * 13 + 1);
    rendered_key[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  auto rendered = app_base::open_rendered_db((dir / "rendered.db").string(), rendered_key).get();
  if (!rendered) die(rendered.error());
  auto bus = std::make_shared<SignalBus>();
  auto notifier = std::make_shared<RenderNotifier>(rendered->renderer, bus);
  auto opened = open_document_store(dir.string(), notifier, nullptr, ds_key).get();
  if (!opened) die(opened.error());
  auto services = std::make_shared<Services>(std::move(*opened));
  TypeDef def{.name = "note"};
  def.fields["title"] = FieldDef{.kind = FieldKind::String, .required = true};
  def.fields["n"] = FieldDef{.kind = FieldKind::Number};
  if (auto r = services->store->register_type(def); !r) die(r.error().message());

  auto bridge = RpcBridge::create();
  auto page = std::make_shared<Page>();
  bridge->set_channel(page);
  register_ds_endpoints(*bridge->server(), services, bus);

  Side via_bridge, direct;
  uint64_t id = 1;
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    bridge_round(*bridge, *page, next, via_bridge, id);
    next += kWrites;
    store_round(*services->store, next, direct);
    next += kWrites;
  }
  std::filesystem::remove_all(dir);

  const double n = kWrites * kRounds;
  auto line = [&](const char* what, const std::vector<double>& b_ms, double b_s, const std::vector<double>& s_ms,
                  double s_s) {
    std::printf("%-13s bridge %7.0f/s (p50 %.2f ms, p99 %.2f ms)   store %7.0f/s (p50 %.2f ms, p99 %.2f ms)\n", what,
                n / b_s, percentile(b_ms, 0.5), percentile(b_ms, 0.99), n / s_s, percentile(s_ms, 0.5),
                percentile(s_ms, 0.99));
  };
  std::printf("encrypted ds.db and rendered.db in %s, %d rounds of %d writes per side, one request at a time\n",
              std::filesystem::temp_directory_path().c_str(), kRounds, kWrites);
  line("document.add", via_bridge.add_ms, via_bridge.add_s, direct.add_ms, direct.add_s);
  line("document.edit", via_bridge.edit_ms, via_bridge.edit_s, direct.edit_ms, direct.edit_s);
  std::printf("ratio through the bridge against the store called directly: add %.2fx, edit %.2fx\n",
              direct.add_s / via_bridge.add_s, direct.edit_s / via_bridge.edit_s);
  return 0;
}
