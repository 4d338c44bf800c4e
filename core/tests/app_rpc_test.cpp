// The core's RPC engine reached by an app through its app slot: the core started as
// an embedding starts it, with a test op table on "core-from-app" and its in-process
// app registered directly, so the test needs no app handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/apps/app_registry.h"
#include "core/cbor/vesk_cbor.h"
#include "core/main/vesk_core.h"
#include "core/rpc/vesk_rpc.h"
#include "core/transports/app_server.h"
#include "embedded_core.h"
#include <sys/socket.h>
#include "sdk/frames.h"
#include "sdk/rpc_client.h"

namespace {
namespace app_rpc_test {

// The tests treat 47 bytes as the longest op name that is dispatched and 48 as the shortest that
// is refused. Editing this text must keep its length exact, since kOp48 is built by adding one
// byte.
const std::string kOp47 = "op.with.a.name.of.exactly.forty.seven.bytes.ok!";
const std::string kOp48 = kOp47 + "x";

void echo(vesk_rpc_server_request* req, const uint8_t* args, size_t len) { rpc_server_send_ack(req, args, len); }
// Sends one item (0x62 is the CBOR header of a two-byte text) and returns without an ack or err,
// so the request stays open until the app ends it.
void stays_open(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  const uint8_t first[] = {0x62, 'o', 'k'};
  rpc_server_send_sig(req, first, sizeof first);
}

vesk_rpc_handler g_echo{"echo", "Acks its args", nullptr, echo, nullptr};
// c_str() borrows from kOp47, so kOp47 must be defined above this line: globals in one source file
// are initialized from top to bottom.
vesk_rpc_handler g_long{kOp47.c_str(), nullptr, nullptr, echo, nullptr};
vesk_rpc_handler g_open{"test.stream", nullptr, nullptr, stays_open, nullptr};

void prepare(vesk_core* core) {
  vesk_rpc_server_add_handler(core->rpc_core_from_app, &g_echo);
  vesk_rpc_server_add_handler(core->rpc_core_from_app, &g_long);
  vesk_rpc_server_add_handler(core->rpc_core_from_app, &g_open);
  vesk_service_entry app{};
  // The same 32-byte id goes into the service table and then into the binding of slot 0, which is
  // what ties the slot to this entry.
  memset(app.vsid, 0xA5, 32);
  strcpy(app.name, "test-app");
  vesk_service_table_add(core, &app);
  app_server_bind_slot(core, 0, app.vsid);
}

Bytes text(const std::string& s) {
  // CBOR keeps a text length below 24 in the first byte, so "echo" starts with 0x64. Longer text
  // takes 0x78 and a length byte, so 47 bytes start with 0x78 0x2F. One length byte limits s to
  // 255 bytes.
  Bytes b = s.size() < 24 ? Bytes{(uint8_t)(0x60 + s.size())} : Bytes{0x78, (uint8_t)s.size()};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// {"op": op, "args": args, "id": id} with definite lengths, as an app writes it.
Bytes request(const std::string& op, const Bytes& args, uint8_t id) {
  // args must already be one encoded CBOR item. id is written as a bare byte, which is a CBOR
  // integer only up to 23.
  return concat({{0xA3}, text("op"), text(op), text("args"), args, text("id"), {id}});
}

struct Reply {
  Bytes bytes;
  int64_t num(const char* path) const {
    vesk_cbor_value r, v;
    // Returned when the path is not found; no test expects this value, so a missing field fails
    // the comparison.
    int64_t out = -1000;
    if (vesk_cbor_get_path(&r, bytes.data(), bytes.size(), path, &v) == 0) vesk_cbor_get_int64(&v, &out);
    return out;
  }
  std::string str(const char* path) const {
    vesk_cbor_value r, v;
    char buf[300] = {};
    size_t n = 0;
    if (vesk_cbor_get_path(&r, bytes.data(), bytes.size(), path, &v) == 0) vesk_cbor_get_text(&v, buf, sizeof buf, &n);
    return std::string(buf, n);
  }
  Bytes raw(const char* path) const {
    vesk_cbor_value r, v;
    if (vesk_cbor_get_path(&r, bytes.data(), bytes.size(), path, &v) != 0) return {};
    // v.ptr points into bytes, so the copy takes the whole encoded item, header included, and
    // tests can compare it with the bytes they sent.
    return Bytes(v.ptr, v.ptr + vesk_cbor_item_length(v.ptr, bytes.data() + bytes.size() - v.ptr));
  }
};

class CoreRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.start({"-n", "-b", "-l", "-p", "0", "-t", "inproc"}, prepare)) << core.proc.out;
    // The preface goes out once per connection; after it, call() writes frames only.
    ASSERT_TRUE(write_all(core.app_fd, app_preface()));
  }
  Reply call(const Bytes& message) {
    // Takes the next frame as the answer, so no earlier reply may be left unread. The checks are
    // EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(write_all(core.app_fd, app_frame(message)));
    Reply r;
    EXPECT_TRUE(read_frame_body(core.app_fd, r.bytes)) << core.proc.out;
    return r;
  }
  EmbeddedCore core;
};

TEST_F(CoreRpc, OpOfFortySevenBytesIsDispatched) {
  Reply r = call(request(kOp47, {0x82, 0x01, 0x02}, 1));
  EXPECT_EQ(r.num("ack"), 1);
  EXPECT_EQ(r.raw("data"), (Bytes{0x82, 0x01, 0x02}));
}

TEST_F(CoreRpc, OpOfFortyEightBytesIsRefused) {
  Reply r = call(request(kOp48, {0x80}, 2));
  // "err" holds the id of the refused request; the error code is under "data".
  EXPECT_EQ(r.num("err"), 2);
  EXPECT_EQ(r.num("data.code"), 63);
  EXPECT_EQ(r.str("data.msg"), "Op string is too long.");
  EXPECT_TRUE(core.proc.wait_for_output("vesk_rpc_server_receive(core-from-app): too long op string.\n"));
}

TEST_F(CoreRpc, UnknownOpGetsItsCode) {
  Reply r = call(request("no.such.op", {0x80}, 3));
  EXPECT_EQ(r.num("err"), 3);
  EXPECT_EQ(r.num("data.code"), 8);
  EXPECT_EQ(r.str("data.msg"), "Command not found or permission denied.");
}

TEST_F(CoreRpc, StreamItemsThenCancelGivesFin) {
  Reply first = call(request("test.stream", {0x80}, 4));
  EXPECT_EQ(first.num("sig"), 4);
  EXPECT_EQ(first.str("data"), "ok");
  // Encodes {"end": 4}, naming the open request by its id.
  Reply fin = call(concat({{0xA1}, text("end"), {0x04}}));
  // The core answers with an indefinite-length map, 0xBF up to the break byte 0xFF, holding
  // {"fin": 4}.
  EXPECT_EQ(fin.bytes, (Bytes{0xBF, 0x63, 'f', 'i', 'n', 0x04, 0xFF}));
  // Requests answered one after another on the same stream keep their order.
  EXPECT_EQ(call(request("echo", {0x81, 0x05}, 5)).num("ack"), 5);
  EXPECT_EQ(call(request("echo", {0x81, 0x06}, 6)).num("ack"), 6);
}

TEST_F(CoreRpc, ManyRequestsInOneWriteAreAllAnswered) {
  Bytes burst;
  // Ids stop at 20, below 24, so each fits one CBOR byte both as the id and as the array element.
  for (uint8_t id = 1; id <= 20; id++) burst = concat({burst, app_frame(request("echo", {0x81, id}, id))});
  ASSERT_TRUE(write_all(core.app_fd, burst));
  for (uint8_t id = 1; id <= 20; id++) {
    Reply r;
    ASSERT_TRUE(read_frame_body(core.app_fd, r.bytes));
    EXPECT_EQ(r.num("ack"), id);
    EXPECT_EQ(r.raw("data"), (Bytes{0x81, id}));
  }
}

// The application's own RPC client over the same slot.
TEST(CoreRpcFromTheAppLink, OneShotCallsSeeTheCoresAnswers) {
  namespace sdk = vesk::sdk;
  using vesk::CborValue;
  EmbeddedCore core;
  ASSERT_TRUE(core.start({"-n", "-b", "-l", "-p", "0", "-t", "inproc"}, prepare)) << core.proc.out;
  int fd = core.app_fd;
  ASSERT_TRUE(sdk::write_preface(fd).has_value());
  auto client = sdk::rpc_client_new(sdk::frame_sink_for(std::make_shared<sdk::FrameWriter>(fd)));
  // This thread does all the reading from fd, handing replies to the client while the main thread
  // makes its calls.
  std::thread reader([&] {
    while (auto message = sdk::read_frame(fd)) sdk::dispatch_reply(*client, *message);
    // Runs once read_frame yields nothing more, so calls still pending are failed.
    sdk::fail_pending(*client);
  });
  auto args = CborValue::array({CborValue::integer(1), CborValue::text("two")});
  auto ok = sdk::rpc_one_shot(*client, kOp47, args);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, args);
  struct Refusal {
    std::string op;
    int64_t code;
    std::string msg;
  } refusals[] = {{kOp48, 63, "Op string is too long."}, {"no.such.op", 8, "Command not found or permission denied."}};
  for (const Refusal& r : refusals) {
    auto e = sdk::rpc_one_shot(*client, r.op, CborValue::array());
    ASSERT_FALSE(e.has_value()) << r.op;
    EXPECT_EQ(e.error().kind(), vesk::sdk::SdkErrorKind::Rpc);
    EXPECT_EQ(e.error().rpc_code(), r.code);
    EXPECT_EQ(e.error().text(), r.msg);
  }
  // Shutting the socket down ends the reader's read_frame loop; without it join() would wait on a
  // thread still blocked in a read.
  shutdown(fd, SHUT_RDWR);
  reader.join();
}

}  // namespace app_rpc_test
}  // namespace
