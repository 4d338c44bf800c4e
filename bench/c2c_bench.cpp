// App data between two hosts: MB/s of payload from an app on one vesk-core through
// "peer.send", the encrypted node connection over loopback TCP and the other core to an
// app there, against raw loopback TCP carrying the same payload bytes in the same run.
// The sender keeps a window of requests open and, told 507 "Out buffer full, wait for
// writable", resends once the core says the connection is writable again.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/apps/tests/raw_app.h"
#include "bench/raw_tcp.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::CborValue;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const std::vector<std::string> kEnv = {"VESK_STUN_HOST=stun.test.invalid"};
constexpr size_t kPayload = 16000;  // the largest request a wire message carries is 16352 bytes
constexpr size_t kFrames = 8192;
constexpr int kWindow = 64;

using vesk::bench::raw_tcp_mb_per_s;

TestHost host_at(uint8_t byte, uint16_t port) {
  TestHost h;
  memset(h.host_id, byte, 32);
  h.transport = "vesk://127.0.0.1:" + std::to_string(port);
  return h;
}

int connect_app(const std::string& path) {
  auto end = Clock::now() + std::chrono::seconds(5);
  int fd;
  while ((fd = raw_app::connect_unix(path)) < 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fd;
}

std::string text_of(const CborValue* v) { return v && v->as_text() ? *v->as_text() : std::string(); }

}  // namespace

int main() {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  std::string dir_one = make_temp_dir(), dir_two = make_temp_dir();
  uint16_t port_one = free_tcp_port(), port_two = free_tcp_port();
  write_identity_db(dir_one, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {host_at(0xB0, port_two)}}});
  write_identity_db(dir_two, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {host_at(0xA0, port_one)}}});
  CoreProcess one, two;
  for (auto [core, dir, port] : {std::tuple{&one, dir_one, port_one}, std::tuple{&two, dir_two, port_two}}) {
    core->start({vesk_core_path(), "-n", "-b", "-l", "-Q", "-p", std::to_string(port), "-t", "unix:s"}, dir, kEnv);
    if (!core->wait_for_output("App transport: unix:s")) {
      fprintf(stderr, "vesk-core did not start\n%s", core->out.c_str());
      return 1;
    }
  }
  raw_app::App sender(connect_app(dir_one + "/s"), "sender", 0x71);
  raw_app::App receiver(connect_app(dir_two + "/s"), "receiver", 0x72);
  if (!sender.connect({"chat"}, true) || !receiver.connect({"chat"}, true)) {
    fprintf(stderr, "apps not approved\n");
    return 1;
  }

  // The cores dial each other on their first connect pass (second 61); the sender
  // learns the receiver's peer record from its online event.
  fprintf(stderr, "waiting about a minute for the cores' first connect pass...\n");
  std::optional<CborValue> peer;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!peer && Clock::now() < deadline) {
    auto v = sender.read(1000);
    if (!v || text_of(v->map_get("type")) != "peer") continue;
    const CborValue* p = v->map_get("peer");
    if (p && p->map_get("rsid") && *p->map_get("rsid")->as_bytes() == receiver.app_id()) peer = *p;
  }
  if (!peer) {
    fprintf(stderr, "the cores did not connect\n%s\n%s", one.out.c_str(), two.out.c_str());
    return 1;
  }
  CborValue::Map record;
  for (const auto& [k, v] : *peer->as_map())
    if (*k.as_text() != "online") record.emplace_back(k, v);
  const CborValue to_receiver = CborValue::map(record);

  // The receiver counts payload bytes on its own thread.
  size_t received = 0;
  std::thread reading([&] {
    while (received < kFrames * kPayload) {
      auto v = receiver.read(10000);
      if (!v) break;
      if (text_of(v->map_get("type")) != "frame") continue;
      if (auto* d = v->map_get("data"); d && d->as_bytes()) received += d->as_bytes()->size();
    }
  });

  Bytes payload(kPayload, 0x5A);
  auto request = [&] {
    return sender.request("peer.send", CborValue::array({to_receiver, CborValue::bytes(payload)}));
  };
  auto t0 = Clock::now();
  size_t acked = 0, queued = 0, full = 0, to_resend = 0;
  int open = 0;
  bool waiting = false;
  while (acked < kFrames) {
    while (!waiting && open < kWindow && queued < kFrames) {
      request();
      open++;
      queued++;
    }
    while (!waiting && to_resend > 0 && open < kWindow) {
      request();
      open++;
      to_resend--;
    }
    auto v = sender.read(10000);
    if (!v) {
      fprintf(stderr, "sender stalled after %zu acks\n", acked);
      return 1;
    }
    std::string type = text_of(v->map_get("type"));
    if (type == "writable") {
      waiting = false;
      continue;
    }
    if (v->map_get("ack")) {
      open--;
      acked++;
    } else if (const CborValue* err = v->map_get("err")) {
      (void)err;
      open--;
      int64_t code = v->map_get("data") && v->map_get("data")->map_get("code")
                         ? v->map_get("data")->map_get("code")->as_i64().value_or(0)
                         : 0;
      if (code != 507) {
        fprintf(stderr, "peer.send failed with %lld\n", (long long)code);
        return 1;
      }
      full++;
      to_resend++;
      waiting = true;
    }
  }
  reading.join();
  double secs = seconds_since(t0);
  if (received < kFrames * kPayload) {
    fprintf(stderr, "the receiver got %zu of %zu bytes\n", received, kFrames * kPayload);
    return 1;
  }
  double c2c_mb_per_s = (double)received / secs / 1e6;
  double raw_mb_per_s = raw_tcp_mb_per_s(kFrames * kPayload, kPayload);

  one.kill_now();
  two.kill_now();
  std::filesystem::remove_all(dir_one);
  std::filesystem::remove_all(dir_two);
  printf("raw loopback TCP, same payload bytes: %.0f MB/s\n", raw_mb_per_s);
  printf("app -> core -> TCP -> core -> app: %.0f MB/s (%zu peer.send frames of %zu bytes, %zu told to wait)\n",
         c2c_mb_per_s, kFrames, kPayload, full);
  printf("peer.send between two cores vs raw loopback TCP: %.2fx (target: at least 0.25x)\n",
         c2c_mb_per_s / raw_mb_per_s);
  return 0;
}
