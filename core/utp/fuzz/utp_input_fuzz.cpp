// Datagrams a peer can send to the uTP engine. Two engines are connected over the test
// path first; the input is then a series of records, each a flag byte, a 2-byte length
// and that many bytes, given to one of the two. Flag bit 0 picks the accepting side,
// bit 1 writes that side's receive id into the datagram's connection id (so the bytes
// reach a live connection), bit 2 moves the clock 600 ms and runs the timers first.
// Afterwards both ends still write, read, time out and close without a fault.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/utp/tests/utp_net.h"

using namespace utp_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Net net;
  Endpoint* a = net.add(1);
  Endpoint* b = net.add(2);
  UTPSocket* client = utp_socket_create(a->ctx);
  UTP_Connect(client, reinterpret_cast<sockaddr*>(&b->addr), sizeof b->addr);
  net.deliver();
  utp_socket_write(client, "hello", 5);
  net.deliver();
  UTPSocket* server = b->r.accepted.empty() ? nullptr : b->r.accepted[0];

  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t flags = data[at];
    size_t len = (size_t)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> d(data + at, data + at + len);
    at += len;
    if (flags & 4) net.advance(600);
    Endpoint* to = (flags & 1) ? b : a;
    Endpoint* from = (flags & 1) ? a : b;
    UTPSocket* target = (flags & 1) ? server : client;
    if ((flags & 2) && target && d.size() >= 4) {
      utp_socket_stats st;
      utp_socket_get_stats(target, &st);
      d[2] = (uint8_t)(st.recv_id >> 8);
      d[3] = (uint8_t)st.recv_id;
    }
    utp_input_datagram(to->ctx, d.data(), d.size(), reinterpret_cast<sockaddr*>(&from->addr), sizeof from->addr);
    utp_flush_deferred_acks(to->ctx);
    net.wire.clear();
  }
  // The genuine path again: whatever state the sockets reached, nothing may fault.
  if (utp_socket_state(client) == UTP_CS_CONNECTED) utp_socket_write(client, "after", 5);
  for (int i = 0; i < 10; i++) {
    net.deliver(1000);
    net.advance(600);
  }
  utp_socket_close(client);
  if (server) utp_socket_close(server);
  for (int i = 0; i < 4; i++) {
    net.deliver(1000);
    net.advance(600);
  }
  return 0;
}
