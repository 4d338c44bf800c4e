// "debug.document.edits" on a root with 10,000 edits: one page of 50 through the
// front-end bridge (the request decoded, the method run as a task, the root's log read
// once and replayed once, the page converted and the reply encoded on the page's
// channel). Baselines in the same run and on the same encrypted ds.db: reading the
// root's log alone, and Store::inspect_versions called directly (one read and one
// replay). Median milliseconds per call, newest page and oldest page. The history is
// written through Store::edit with ds.db's synchronous writes off.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

constexpr int kEdits = 10000;
constexpr int kPage = 50;
constexpr int kRuns = 15;
const Bytes kLuid(32, 0xa1);

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using Page = bench::BridgePage;

template <class F>
void run_task(F body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
}

Hash make_root(const Store& store) {
  Hash root{};
  run_task([&]() -> boost::asio::awaitable<void> {
    CborValue::Map fields = {{CborValue::text("n"), CborValue::integer(0)},
                             {CborValue::text("uid"), CborValue::bytes(kLuid)},
                             {CborValue::text("write"), sdk::make_map({{"*", CborValue::text("any")}})}};
    auto added = co_await store.add("note", *Document::from_value(CborValue::map(std::move(fields))), kLuid);
    if (!added) die("add: " + added.error().message());
    root = *added;
    for (int n = 1; n <= kEdits; ++n) {
      auto update = Update::parse(sdk::make_map({{"$set", sdk::make_map({{"n", CborValue::integer(n)}})}}));
      auto e = co_await store.edit(Filter().by_hash(root), std::move(*update), kLuid);
      if (!e) die("edit: " + e.error().message());
    }
  });
  return root;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-edits-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::array<uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  auto opened = open_document_store(dir.string(), nullptr, nullptr, key).get();
  if (!opened) die(opened.error());
  auto services = std::make_shared<Services>(std::move(*opened));
  const Store& store = *services->store;
  // The history is written without waiting for the disk: only its reading is measured.
  auto unsynced = services->persistence->with_connection<void>([](GuardedConnection& c) {
    return execute(c.db(), "PRAGMA synchronous = OFF;", {});
  }).get();
  if (!unsynced) die(unsynced.error().message());
  const auto made = Clock::now();
  const Hash root = make_root(store);
  std::printf("root with %d edits written in %.1f s\n", kEdits, ms_since(made) / 1000);

  auto bridge = RpcBridge::create();
  auto page = std::make_shared<Page>();
  bridge->set_channel(page);
  register_debug_endpoints(*bridge->server(), services);

  struct Side {
    std::vector<double> log, inspect, bridge;
  } newest, oldest;
  uint64_t id = 1;
  for (int run = 0; run < kRuns; ++run) {
    for (auto [side, offset] : {std::pair{&newest, 0}, std::pair{&oldest, kEdits - kPage}}) {
      auto t = Clock::now();
      auto log = services->persistence->log_of_root(root).get();
      if (!log || log->size() != kEdits + 1) die("log read");
      side->log.push_back(ms_since(t));

      t = Clock::now();
      run_task([&]() -> boost::asio::awaitable<void> {
        auto h = co_await store.inspect_versions(root, kPage, static_cast<uint64_t>(offset));
        if (!h || !*h || (*h)->edits.size() != kPage) die("inspect_versions");
      });
      side->inspect.push_back(ms_since(t));

      t = Clock::now();
      CborValue args = CborValue::array({CborValue::bytes(root.span()), CborValue::integer(kPage), CborValue::integer(offset)});
      if (!bridge->send(encode_value(sdk::rpc_request_value("debug.document.edits", std::move(args), id++))))
        die("rpc_send refused");
      CborValue reply = page->wait();
      const CborValue* data = reply.map_get("data");
      if (!reply.map_get("ack") || data->map_get("edits")->as_array()->size() != kPage) die(cbor_diagnostic(reply));
      side->bridge.push_back(ms_since(t));
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("encrypted ds.db, one root of %d edits, pages of %d, median of %d runs\n", kEdits, kPage, kRuns);
  for (auto [name, side] : {std::pair{"newest page", &newest}, std::pair{"oldest page", &oldest}}) {
    const double log = median(side->log), inspect = median(side->inspect), via = median(side->bridge);
    std::printf("%-12s log read %7.2f ms   read + replay %7.2f ms   debug.document.edits %7.2f ms\n", name, log,
                inspect, via);
    std::printf("%-12s debug.document.edits against the log read %.2fx, against read + replay %.2fx\n", name,
                via / log, via / inspect);
  }
  return 0;
}
