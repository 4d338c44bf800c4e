// The baseline the node-protocol benchmarks compare with: raw loopback TCP carrying the
// same number of bytes in writes of the same size, read by a second thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vesk::bench {

inline double raw_tcp_mb_per_s(size_t total, size_t chunk) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, (sockaddr*)&a, sizeof a);
  listen(ls, 1);
  socklen_t len = sizeof a;
  getsockname(ls, (sockaddr*)&a, &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, (sockaddr*)&a, sizeof a);
  int s = accept(ls, nullptr, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    while (got < total) {
      ssize_t n = recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += (size_t)n;
    }
  });
  std::vector<uint8_t> data(chunk, 0x5A);
  for (size_t sent = 0; sent < total;) {
    ssize_t n = send(c, data.data(), std::min(chunk, total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  reader.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(c);
  close(s);
  close(ls);
  return (double)total / secs / 1e6;
}

}  // namespace vesk::bench
