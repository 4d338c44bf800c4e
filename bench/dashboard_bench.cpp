// Two figures of the dashboard's methods through the front-end bridge.
// 1. "identity.list" over 10,000 rendered identities, request to reply on the page's
//    channel, against the same SELECT run directly on rendered.db in the same run (rows
//    read, nothing converted): what the method's JSON parsing, sorting and reply cost.
//    The clock stops when the reply's bytes reach the page; decoding them is the page's
//    work and is done (and checked) after.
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
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "app-base/app_base.h"
#include "dashboard/lib/setup.h"
#include "document-store/cbor/cbor_stream.h"
#include "document-store/sqlite/statement.h"
#include "sdk/tests/core_runner.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kIdentities = 10000;
constexpr int kListRounds = 20;
constexpr int kChangedRounds = 7;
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

  // The reply's bytes as they reached the page.
  Bytes wait(uint64_t id) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return replies_.count(id); });
    Bytes v = std::move(replies_[id]);
    replies_.erase(id);
    return v;
  }

 protected:
  std::expected<void, std::string> deliver(std::span<const uint8_t> message) override {
    auto id = final_reply_id(message);
    if (!id) return {};
    if (*id >= kCoreBase) {
      if (on_core_reply) on_core_reply(*id);
      return {};
    }
    std::lock_guard lock(m_);
    replies_[*id] = Bytes(message.begin(), message.end());
    cv_.notify_all();
    return {};
  }

 public:
  static constexpr uint64_t kCoreBase = 1ull << 40;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint64_t, Bytes> replies_;

  // The id of a final reply ({"ack" or "err": id, ...}, its first entry as replies are
  // written), read from the heads alone.
  static std::optional<uint64_t> final_reply_id(std::span<const uint8_t> m) {
    namespace cs = cbor_stream;
    cs::Head map, key, id;
    if (cs::read_head(m.data(), m.size(), map) != cs::HeadStatus::Ok || map.major != cs::kMap) return std::nullopt;
    size_t at = map.size;
    if (cs::read_head(m.data() + at, m.size() - at, key) != cs::HeadStatus::Ok || key.major != cs::kTextString ||
        key.arg != 3 || m.size() - at < size_t{key.size} + 3)
      return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(m.data() + at + key.size), 3);
    if (name != "ack" && name != "err") return std::nullopt;
    at += key.size + 3;
    if (cs::read_head(m.data() + at, m.size() - at, id) != cs::HeadStatus::Ok || id.major != cs::kUnsigned)
      return std::nullopt;
    return id.arg;
  }
};

struct Bridge {
  std::shared_ptr<app_base::RpcBridge> bridge = app_base::RpcBridge::create();
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::atomic<uint64_t> next{1};
  Bridge() { bridge->set_channel(page); }
  void send(const char* op, CborValue args, uint64_t id) {
    if (!bridge->send(encode_value(sdk::rpc_request_value(op, std::move(args), id)))) die("send");
  }
  Bytes call(const char* op, CborValue args) {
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

  // 1. identity.list against the bare SELECT: rounds with nothing changed in between
  //    (the list kept from the round before answers), then rounds that each follow a
  //    change of one identity by the renderer (the changed row read and parsed again).
  auto list_rounds = [&](int rounds, bool change, std::vector<double>& method_ms, std::vector<double>& select_ms) {
    for (int round = 0; round < rounds; ++round) {
      const std::string renamed = "renamed " + std::to_string(round);
      if (change) {
        RenderBatch one = identity_rows();
        RenderBatch batch{std::move(one[round])};
        auto& upsert = std::get<RenderOp::Upsert>(batch[0].v);
        *upsert.row.map_get("name") = CborValue::text(renamed);
        if (auto r = rendered->renderer->apply_batch(batch).get(); !r) die(r.error());
      }
      auto start = Clock::now();
      Bytes reply = front.call("identity.list", CborValue::array({}));
      method_ms.push_back(Ms(Clock::now() - start).count());
      auto decoded = decode_cbor(reply);
      const CborValue* data = decoded ? decoded->map_get("data") : nullptr;
      if (!data || !data->as_array() || data->as_array()->size() != kIdentities) die("identity.list failed");
      if (change && std::none_of(data->as_array()->begin(), data->as_array()->end(), [&](const CborValue& row) {
            const CborValue* name = row.map_get("name");
            return name && name->as_text() && *name->as_text() == renamed;
          }))
        die("identity.list missed a change");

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
      if (rows.get_future().get() != kIdentities) die("row counts differ");
      select_ms.push_back(Ms(Clock::now() - start).count());
    }
  };
  std::vector<double> method_ms, select_ms, changed_ms, changed_select_ms;
  list_rounds(kListRounds, false, method_ms, select_ms);
  list_rounds(kChangedRounds, true, changed_ms, changed_select_ms);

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

  std::printf("identity.list of %d rendered identities, nothing changed between calls: method p50 %.1f ms p99 %.1f ms; "
              "bare SELECT p50 %.1f ms p99 %.1f ms\n",
              kIdentities, percentile(method_ms, 0.5), percentile(method_ms, 0.99), percentile(select_ms, 0.5),
              percentile(select_ms, 0.99));
  const double changed_ratio = percentile(changed_ms, 0.5) / percentile(changed_select_ms, 0.5);
  std::printf("identity.list after one identity changed: method p50 %.1f ms; bare SELECT p50 %.1f ms: %.1fx "
              "(goal <= 2x) %s\n",
              percentile(changed_ms, 0.5), percentile(changed_select_ms, 0.5), changed_ratio,
              changed_ratio <= 2 ? "met" : "not met");
  std::printf("core calls completed while measuring: %llu (%.0f/s)\n", static_cast<unsigned long long>(done_calls),
              done_calls / busy_s);
  std::printf("core.status with no core call: p50 %.3f ms p99 %.3f ms (%zu calls); with %d core calls in flight: "
              "p50 %.3f ms p99 %.3f ms (%zu calls)\n",
              percentile(idle, 0.5), percentile(idle, 0.99), idle.size(), kCoreCallsInFlight, percentile(busy, 0.5),
              percentile(busy, 0.99), busy.size());
  const double list_ratio = percentile(method_ms, 0.5) / percentile(select_ms, 0.5);
  std::printf("identity.list / bare SELECT (p50, nothing changed): %.1fx (goal <= 2x) %s\n", list_ratio,
              list_ratio <= 2 ? "met" : "not met");
  std::fflush(stdout);
  core.kill_now();
  for (const auto* d : {&dir, &apps, &core_dir}) std::filesystem::remove_all(d->path);
  std::_Exit(0);  // the core link's thread and the runtime are not torn down one by one
}
