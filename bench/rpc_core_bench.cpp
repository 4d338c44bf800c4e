// One-shot RPC round trips from an application to the core's RPC engine over the
// inproc pair: the sdk's RpcClient with its reading thread calling an "echo" op of the
// core's "core-from-app" server, served by the core's loop on a thread of its own
// (app slot, frame parser, op table, reply queue), from 1 and from 8 caller threads;
// calls per second and p50/p99 latency. Baseline, in the same run: a raw AF_UNIX
// ping-pong of the same request and reply bytes (one socket pair per caller thread, a
// plain echo thread on each).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/apps/app_registry.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_loop.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"
#include "core/main/vesk_startup.h"
#include "core/transports/app_server.h"
#include "core/transports/app_transport.h"
#include "sdk/sdk.h"
#include "bench/rpc_bench_support.h"

using namespace vesk;
using namespace vesk::sdk;

namespace {

using namespace rpc_bench;


void echo(vesk_rpc_server_request* req, const uint8_t* args, size_t len) { rpc_server_send_ack(req, args, len); }
vesk_rpc_handler g_echo{"echo", "Acks its args", nullptr, echo, nullptr};
int quiet(const char*, va_list) { return 0; }

// The core's side: its loop on a thread of its own, app slot 0 on the inproc pair and
// bound to a registered app, "echo" on "core-from-app".
struct CoreSide {
  vesk_core* core = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
  int app_fd = -1;

  void start() {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(quiet);
    if (app_transport_parse_spec("inproc") != 0) std::exit(1);
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    g_vesk_options.server = false;
    g_vesk_options.listen = false;
    g_vesk_options.relay = false;
    if (app_transports_init(core) != 0) std::exit(1);
    inproc_transport_attach_slots();
    vesk_core_rpc_servers_init(core);
    vesk_service_table_init(core);
    vesk_rpc_server_add_handler(core->rpc_core_from_app, &g_echo);
    vesk_service_entry app{};
    std::memset(app.vsid, 0x11, 32);
    std::strcpy(app.name, "bench");
    vesk_service_table_add(core, &app);
    app_server_bind_slot(core, 0, app.vsid);
    app_fd = inproc_transport_app_fd(0);
    thread = std::thread([this] {
      while (!stop.load(std::memory_order_relaxed)) vesk_loop_turn(core, 5);
    });
  }
  void finish() {
    stop = true;
    thread.join();
  }
};

CoreSide g_core;

Bytes core_reply_frame() {
  const Bytes args = encode_value(args_value());
  uint8_t buf[256];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_raw(&w, "data", args.data(), args.size());
  vesk_cbor_put_int(&w, "ack", 1);
  const size_t n = vesk_cbor_writer_finish(&w);
  Bytes frame = {0x20, 0, 0, 0, static_cast<uint8_t>(n)};
  frame.resize(5 + n);
  std::copy(buf, buf + n, frame.begin() + 5);
  return frame;
}

Figures rpc_run(int threads) {
  const int app = g_core.app_fd;
  auto client = rpc_client_new(frame_sink_for(std::make_shared<FrameWriter>(app)));
  std::atomic<bool> done{false};
  std::thread client_reader([&] {
    while (!done.load()) {
      auto m = read_frame(app);
      if (!m) break;
      dispatch_reply(*client, *m);
    }
  });
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  const CborValue args = args_value();
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(kCallsPerThread);
      for (int i = 0; i < kCallsPerThread; ++i) {
        const auto t0 = Clock::now();
        if (!rpc_one_shot(*client, "echo", args)) std::abort();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& c : callers) c.join();
  const auto elapsed = Clock::now() - start;
  // One last call wakes the reader after done is set.
  done = true;
  if (!rpc_one_shot(*client, "echo", args)) std::abort();
  client_reader.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return figures(all, elapsed);
}

Figures raw_run(int threads) {
  // The same bytes the RPC run puts on the wire for one call.
  const Bytes request = encode_frame(rpc_request_value("echo", args_value(), 1)).value();
  const Bytes reply = core_reply_frame();
  return raw_ping_pong(threads, request, reply);
}

}  // namespace

int main() {
  g_core.start();
  const uint8_t preface[3] = {'V', '.', 0x2A};
  if (!send_all(g_core.app_fd, preface, 3)) return 1;
  std::vector<std::pair<int, std::pair<Figures, Figures>>> rows;
  for (int threads : {1, 8}) {
    const Figures rpc = rpc_run(threads);
    const Figures raw = raw_run(threads);
    std::printf("%d caller thread(s): core rpc one-shot %9.0f calls/s p50 %6.1f us p99 %6.1f us | raw ping-pong %9.0f "
                "calls/s p50 %6.1f us p99 %6.1f us\n",
                threads, rpc.calls_per_s, rpc.p50_us, rpc.p99_us, raw.calls_per_s, raw.p50_us, raw.p99_us);
    rows.push_back({threads, {rpc, raw}});
  }
  g_core.finish();
  std::printf("comparison: one-shot calls to the core's RPC engine over the inproc pair vs raw AF_UNIX ping-pong of "
              "the same bytes:");
  for (const auto& [threads, f] : rows)
    std::printf(" %d thread(s) %.2fx calls/s, p50 %.2fx;", threads, f.first.calls_per_s / f.second.calls_per_s,
                f.first.p50_us / f.second.p50_us);
  std::printf("\n");
  return 0;
}
