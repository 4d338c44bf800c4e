// Two figures of the dashboard's methods through the front-end bridge.
// 1. "identity.list" over 10,000 rendered identities, request to reply on the page's
//    channel, against the same SELECT run directly on rendered.db in the same run (rows
//    read, nothing converted): what the method's JSON parsing, sorting and reply cost.
// 2. "core.status" latency (p50/p99) while 8 core calls to a real vesk-core are in
//    flight at all times, against "core.status" with no core call running: the status
//    answer must not wait behind the core link.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app-base/app_base.h"
#include "dashboard/lib/setup.h"
#include "document-store/sqlite/statement.h"
#include "sdk/tests/core_runner.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kIdentities = 10000;
constexpr int kListRounds = 20;
constexpr double kStatusSeconds = 2.0;
constexpr int kCoreCallsInFlight = 8;

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The page: each final reply by request id; every core reply re-sends a core call.
class Page final : public app_base::FrontEndChannel {
 public:
  std::function<void(uint64_t)> on_core_reply;

  CborValue wait(uint64_t id) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return replies_.count(id); });
    CborValue v = std::move(replies_[id]);
    replies_.erase(id);
    return v;
  }

 protected:
  std::expected<void, std::string> deliver(std::span<const uint8_t> message) override {
    auto v = decode_cbor(message);
    if (!v) return {};
    const CborValue* id = v->map_get("ack");
    if (!id) id = v->map_get("err");
    if (!id) return {};
    const uint64_t n = static_cast<uint64_t>(*id->as_i64());
    if (n >= kCoreBase) {
      if (on_core_reply) on_core_reply(n);
      return {};
    }
    std::lock_guard lock(m_);
    replies_[n] = std::move(*v);
    cv_.notify_all();
    return {};
  }

 public:
  static constexpr uint64_t kCoreBase = 1ull << 40;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint64_t, CborValue> replies_;
};

struct Bridge {
  std::shared_ptr<app_base::RpcBridge> bridge = app_base::RpcBridge::create();
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::atomic<uint64_t> next{1};
  Bridge() { bridge->set_channel(page); }
  void send(const char* op, CborValue args, uint64_t id) {
    if (!bridge->send(encode_value(sdk::rpc_request_value(op, std::move(args), id)))) die("send");
  }
  CborValue call(const char* op, CborValue args) {
    const uint64_t id = next++;
    send(op, std::move(args), id);
    return page->wait(id);
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

RenderBatch identity_rows() {
  RenderBatch batch;
  for (int n = 0; n < kIdentities; ++n) {
    Hash h = sha256(Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
    CborValue::Map signer{{CborValue::text("signerId"), CborValue::bytes(h.span())},
                          {CborValue::text("pubkey"), CborValue::bytes(h.span())}};
    CborValue::Map row{{CborValue::text("name"), CborValue::text("identity " + std::to_string(n))},
                       {CborValue::text("createdAt"), CborValue::integer(1700000000000 + n)},
                       {CborValue::text("signers"), CborValue::array({CborValue::map(std::move(signer))})}};
    batch.push_back(RenderOp{RenderOp::Upsert{CborValue::map(std::move(row)), h, "identity"}});
  }
  return batch;
}

}  // namespace

int main() {
  ::setenv("VESK_KEYSTORE", "off", 1);
  sdk::testing::TempDir dir, apps, core_dir;
  ::setenv("VESK_APPS_DIR", apps.path.c_str(), 1);
  sdk::testing::CoreRunner core(core_dir.path, core_dir.path + "/core.sock");
  if (!core.start()) die("core: " + core.output());
  auto fd = sdk::connect_core_socket(core.socket_path());
  if (!fd) die(fd.error().message());
  sdk::ConnectOptions o;
  o.credential = sdk::AutomaticCredential{};
  o.protocols = {"dashboard"};
  o.admin = true;
  auto connected = sdk::app_connect(*fd, "Dashboard", std::move(o));
  if (!connected) die(connected.error().message());
  auto link = std::make_shared<app_base::SharedApp>();
  link->app = std::move(*connected);

  std::array<uint8_t, 32> key{};
  key.fill(7);
  auto rendered = app_base::open_rendered_db(dir.path + "/rendered.db", key).get();
  if (!rendered) die(rendered.error());
  auto opened = app_base::open_document_store(dir.path + "/core", rendered->renderer, link, key).get();
  if (!opened) die(opened.error());
  auto services = std::make_shared<app_base::Services>(std::move(*opened));
  services->app = link;
  auto bus = std::make_shared<app_base::SignalBus>();
  Bridge front;
  sdk::rpc_server_register(*front.bridge->server(), "core.status", dashboard::handle_core_status(bus));
  dashboard::setup_dashboard_services(front.bridge->server(), services, bus, *rendered);
  if (auto r = rendered->renderer->apply_batch(identity_rows()).get(); !r) die(r.error());

  // 1. identity.list against the bare SELECT.
  std::vector<double> method_ms, select_ms;
  size_t listed = 0, selected = 0;
  for (int round = 0; round < kListRounds; ++round) {
    auto start = Clock::now();
    CborValue reply = front.call("identity.list", CborValue::array({}));
    method_ms.push_back(Ms(Clock::now() - start).count());
    listed = reply.map_get("data")->as_array()->size();

    start = Clock::now();
    std::promise<size_t> rows;
    submit_locked(
        rendered->connection,
        [&](GuardedConnection& c) {
          size_t n = 0;
          auto st = Statement::prepare(c.db(), "SELECT hash, content FROM identity");
          while (st && st->step().value_or(false)) {
            auto h = st->blob(0);
            auto text = st->text(1);
            if (h && text) ++n;
          }
          rows.set_value(n);
        },
        [](std::optional<std::string>) {});
    selected = rows.get_future().get();
    select_ms.push_back(Ms(Clock::now() - start).count());
  }
  if (listed != kIdentities || selected != kIdentities) die("row counts differ");

  // 2. core.status alone, then with 8 core calls always in flight.
  auto status_latencies = [&] {
    std::vector<double> v;
    const auto until = Clock::now() + std::chrono::duration<double>(kStatusSeconds);
    while (Clock::now() < until) {
      auto start = Clock::now();
      front.call("core.status", CborValue::array({}));
      v.push_back(Ms(Clock::now() - start).count());
    }
    return v;
  };
  std::vector<double> idle = status_latencies();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> core_calls{0}, core_next{Page::kCoreBase};
  auto core_call = [&] { front.send("vesk", CborValue::array({CborValue::text("host.get")}), core_next++); };
  front.page->on_core_reply = [&](uint64_t) {
    ++core_calls;
    if (!stop) core_call();
  };
  for (int n = 0; n < kCoreCallsInFlight; ++n) core_call();
  const auto busy_start = Clock::now();
  std::vector<double> busy = status_latencies();
  const double busy_s = std::chrono::duration<double>(Clock::now() - busy_start).count();
  stop = true;
  const uint64_t done_calls = core_calls.load();

  std::printf("identity.list of %d rendered identities: method p50 %.1f ms p99 %.1f ms; bare SELECT p50 %.1f ms "
              "p99 %.1f ms\n",
              kIdentities, percentile(method_ms, 0.5), percentile(method_ms, 0.99), percentile(select_ms, 0.5),
              percentile(select_ms, 0.99));
  std::printf("core calls completed while measuring: %llu (%.0f/s)\n", static_cast<unsigned long long>(done_calls),
              done_calls / busy_s);
  std::printf("core.status with no core call: p50 %.3f ms p99 %.3f ms (%zu calls); with %d core calls in flight: "
              "p50 %.3f ms p99 %.3f ms (%zu calls)\n",
              percentile(idle, 0.5), percentile(idle, 0.99), idle.size(), kCoreCallsInFlight, percentile(busy, 0.5),
              percentile(busy, 0.99), busy.size());
  std::printf("identity.list / bare SELECT (p50): %.1fx\n", percentile(method_ms, 0.5) / percentile(select_ms, 0.5));
  std::fflush(stdout);
  core.kill_now();
  for (const auto* d : {&dir, &apps, &core_dir}) std::filesystem::remove_all(d->path);
  std::_Exit(0);  // the core link's thread and the runtime are not torn down one by one
}
