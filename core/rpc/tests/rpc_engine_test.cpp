// The core's RPC engine in one process: requests reaching their handlers, the reply
// maps each answer sends, cancellation, the limits and the codes, and the client's
// ids and reply kinds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "core/cbor/vesk_cbor.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"

namespace {
namespace rpc_engine_test {

using Bytes = std::vector<uint8_t>;

// Collects what the engine prints from one clear to the next, so a test can compare the whole log
// exactly.
std::string g_log;
// Lines are cut at 1023 characters in the log, while the return value is the full length, as
// printf callers expect.
int capture(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

// Small CBOR builders for request maps (definite lengths, as an app writes them).
Bytes text(const std::string& s) {
  Bytes b;
  // The length form follows CBOR: below 24 it sits in the first byte, so "op" starts with 0x62; 61
  // bytes give 0x78 0x3D and 300 bytes give 0x79 0x01 0x2C. Strings of 65536 bytes or more do not
  // fit these forms.
  if (s.size() < 24) {
    b.push_back((uint8_t)(0x60 + s.size()));
  } else if (s.size() < 256) {
    b = {0x78, (uint8_t)s.size()};
  } else {
    b = {0x79, (uint8_t)(s.size() >> 8), (uint8_t)s.size()};
  }
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// Values from 24 up take the four-byte form whatever their size. A negative v is stored as -1 - v,
// so -7 becomes 6 and is written 0x3A 00 00 00 06. Only 32 bits are kept, which bounds the values
// a test can pass.
Bytes integer(int64_t v) {
  if (v >= 0 && v < 24) return {(uint8_t)v};
  if (v >= 0) return {0x1A, (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  uint64_t n = (uint64_t)(-1 - v);
  return {0x3A, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
}
// Values come already encoded and are copied as they stand, which lets a test put in raw bytes or
// a wrong type. The count is added to the first byte, so a map can have at most 23 entries.
// Entries keep the order given.
Bytes map(std::initializer_list<std::pair<std::string, Bytes>> entries) {
  Bytes b{(uint8_t)(0xA0 + entries.size())};
  for (auto& [k, v] : entries) {
    Bytes kt = text(k);
    b.insert(b.end(), kt.begin(), kt.end());
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

// A reply as the engine wrote it.
struct Reply {
  Bytes bytes;
  bool has(const char* path) const {
    vesk_cbor_value r, v;
    return vesk_cbor_get_path(&r, bytes.data(), bytes.size(), path, &v) == 0;
  }
  // A path that is absent yields INT64_MIN and not 0, because 0 is a real id in replies to
  // requests that had none.
  int64_t num(const char* path) const {
    vesk_cbor_value r, v;
    int64_t out = INT64_MIN;
    if (vesk_cbor_get_path(&r, bytes.data(), bytes.size(), path, &v) == 0) vesk_cbor_get_int64(&v, &out);
    return out;
  }
  // An absent path reads as an empty string, so a check for an empty text needs has() beside it.
  std::string str(const char* path) const {
    vesk_cbor_value r, v;
    char buf[512] = {};
    size_t n = 0;
    if (vesk_cbor_get_path(&r, bytes.data(), bytes.size(), path, &v) == 0) vesk_cbor_get_text(&v, buf, sizeof buf, &n);
    return std::string(buf, n);
  }
};

std::vector<Reply> g_sent;
// Copies the bytes, because the buffer belongs to the engine and the tests look at the reply after
// the call has returned.
int capture_send(void*, const uint8_t* bytes, size_t len) {
  g_sent.push_back(Reply{Bytes(bytes, bytes + len)});
  return 0;
}

// What handlers saw and how they answer.
Bytes g_args;
// Handlers append their mark here, so one comparison shows which ran, in what order and how often;
// an empty string means none did.
std::string g_ran;
// Sends its args back as the ack's data, so a test can check the same bytes on the way in and on
// the way out.
void ack_args(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  g_args.assign(args, args + len);
  g_ran += "ack_args;";
  rpc_server_send_ack(req, args, len);
}
// A null pointer with length 0 leaves the "data" key out of the reply altogether.
void ack_empty(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  g_ran += "ack_empty;";
  rpc_server_send_ack(req, nullptr, 0);
}
// Registered second for the op "twice"; its mark in g_ran would show that the later handler had
// been chosen.
void second(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  g_ran += "second;";
  rpc_server_send_ack(req, nullptr, 0);
}
// Returns without answering, so the request stays on the pending list until it is cancelled, acked
// or deleted.
void stays_open(vesk_rpc_server_request*, const uint8_t*, size_t) { g_ran += "open;"; }
void fails(vesk_rpc_server_request* req, const uint8_t*, size_t) { vesk_rpc_server_error(req, 404, "Not here"); }

// These two sit on either side of the length limit: 47 bytes is dispatched, 48 is refused with
// code 63. long_op keeps a pointer into kOp47, so the string has to outlive the fixture.
const std::string kOp47(47, 'x');
const std::string kOp48(48, 'x');

class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    // Installed after the defaults, which would otherwise replace the hook and leave g_log empty.
    vesk_platform_set_printf(capture);
    g_log.clear();
    g_sent.clear();
    g_args.clear();
    g_ran.clear();
    server = vesk_rpc_server_init(nullptr, capture_send);
    vesk_rpc_server_set_name(server, "core-from-app");
    // Registration passes pointers to fixture members, so the server must be freed before they go,
    // as TearDown does. The order matters too: twice_a has to come before twice_b.
    for (auto* h : {&echo, &empty, &twice_a, &twice_b, &open, &fail, &long_op}) vesk_rpc_server_add_handler(server, h);
  }
  void TearDown() override {
    vesk_rpc_server_free(server);
    vesk_platform_install_defaults();
  }
  // `caller` tells whose request it is when a cancel arrives; tests that do not care leave it
  // null.
  void receive(const Bytes& msg, void* reply_ctx = nullptr, void* caller = nullptr) {
    rpc_server_receive(server, reply_ctx, caller, msg.data(), msg.size());
  }
  // Walks the server's own pending list, so it counts requests that were accepted and have not
  // finished.
  size_t open_requests() const {
    size_t n = 0;
    for (auto* r = server->pending; r; r = r->next) n++;
    return n;
  }
  vesk_rpc_handler echo{"echo", "Acks its args", "(...): [...]", ack_args, nullptr};
  vesk_rpc_handler empty{"empty", nullptr, nullptr, ack_empty, nullptr};
  vesk_rpc_handler twice_a{"twice", nullptr, nullptr, ack_empty, nullptr};
  vesk_rpc_handler twice_b{"twice", nullptr, nullptr, second, nullptr};
  vesk_rpc_handler open{"signals", nullptr, nullptr, stays_open, nullptr};
  vesk_rpc_handler fail{"fail", nullptr, nullptr, fails, nullptr};
  vesk_rpc_handler long_op{kOp47.c_str(), nullptr, nullptr, ack_empty, nullptr};
  vesk_rpc_server* server = nullptr;
};

// `id` is the number expected under "err", which is 0 where the request carries none.
struct ErrCase {
  const char* name;
  Bytes request;
  int64_t id;
  int64_t code;
  std::string msg;
  std::string log;  // a line the engine logs, or empty
};

class RpcServerErrors : public RpcServer, public ::testing::WithParamInterface<ErrCase> {};

// Beside the reply, checks that a refused request leaves nothing pending and that no handler ran.
TEST_P(RpcServerErrors, AnswerWithCodeAndMessage) {
  const ErrCase& c = GetParam();
  receive(c.request);
  ASSERT_EQ(g_sent.size(), 1u) << g_log;
  EXPECT_EQ(g_sent[0].num("err"), c.id);
  EXPECT_EQ(g_sent[0].num("data.code"), c.code);
  EXPECT_EQ(g_sent[0].str("data.msg"), c.msg);
  EXPECT_EQ(open_requests(), 0u);
  if (!c.log.empty()) { EXPECT_NE(g_log.find(c.log), std::string::npos) << g_log; }
  EXPECT_EQ(g_ran, "");
}

// The UTF-8 check wins over the length check: 60 letters and a 0xFF byte make 61 bytes, over the
// limit, yet the answer is code 8 and not 63. "ech\xc3" fails because its last byte opens a
// sequence that never continues. An unknown op without an id is still answered, under id 0.
INSTANTIATE_TEST_SUITE_P(
    Engine, RpcServerErrors,
    ::testing::Values(
        ErrCase{"unknown_op", map({{"op", text("nope")}, {"id", integer(3)}}), 3, 8,
                "Command not found or permission denied.", ""},
        ErrCase{"op_of_48_bytes", map({{"op", text(kOp48)}, {"id", integer(4)}}), 4, 63, "Op string is too long.",
                "vesk_rpc_server_receive(core-from-app): too long op string.\n"},
        ErrCase{"op_not_utf8", map({{"op", text("ech\xc3")}, {"id", integer(6)}}), 6, 8,
                "Command not found or permission denied.", "vesk_rpc_server_receive(core-from-app): op is not UTF-8.\n"},
        ErrCase{"long_op_not_utf8", map({{"op", text(std::string(60, 'y') + "\xff")}, {"id", integer(7)}}), 7, 8,
                "Command not found or permission denied.", "vesk_rpc_server_receive(core-from-app): op is not UTF-8.\n"},
        ErrCase{"op_of_300_bytes", map({{"op", text(std::string(300, 'y'))}, {"id", integer(5)}}), 5, 63,
                "Op string is too long.", ""},
        ErrCase{"unknown_op_without_id_still_answers", map({{"op", text("nope")}}), 0, 8,
                "Command not found or permission denied.", ""},
        ErrCase{"negative_id", map({{"op", text("nope")}, {"id", integer(-7)}}), -7, 8,
                "Command not found or permission denied.", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RpcServer, OpOfFortySevenBytesIsDispatched) {
  receive(map({{"op", text(kOp47)}, {"id", integer(9)}}));
  EXPECT_EQ(g_ran, "ack_empty;");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].num("ack"), 9);
  EXPECT_FALSE(g_sent[0].has("data"));
}

// Absent args and args that are not an array both reach the handler as 0x80, the empty array, so a
// handler can count on getting an array. An indefinite array such as 9F 02 FF is passed on
// unchanged, and "args" may stand before "op".
TEST_F(RpcServer, ArgsReachTheHandlerAsTheArrayItWasSent) {
  struct Case {
    Bytes request;
    Bytes args;
  } cases[] = {
      {map({{"op", text("echo")}, {"args", {0x82, 0x01, 0x61, 'z'}}, {"id", integer(1)}}), {0x82, 0x01, 0x61, 'z'}},
      {map({{"op", text("echo")}, {"id", integer(1)}}), {0x80}},
      {map({{"op", text("echo")}, {"args", text("not an array")}, {"id", integer(1)}}), {0x80}},
      {map({{"args", {0x9F, 0x02, 0xFF}}, {"op", text("echo")}, {"id", integer(1)}}), {0x9F, 0x02, 0xFF}},
  };
  for (const Case& c : cases) {
    g_sent.clear();
    receive(c.request);
    EXPECT_EQ(g_args, c.args);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].num("ack"), 1);
    vesk_cbor_value r, v;
    ASSERT_EQ(vesk_cbor_get_path(&r, g_sent[0].bytes.data(), g_sent[0].bytes.size(), "data", &v), 0);
    EXPECT_EQ(vesk_cbor_value_type(&v), VESK_CBOR_TYPE_ARRAY);
  }
}

// Pins the exact bytes: 0xBF opens the map, "data" with the args 81 05 comes next, then "ack" with
// id 2, and 0xFF closes it.
TEST_F(RpcServer, RepliesAreIndefiniteMapsWithDataFirst) {
  receive(map({{"op", text("echo")}, {"args", {0x81, 0x05}}, {"id", integer(2)}}));
  ASSERT_EQ(g_sent.size(), 1u);
  Bytes want = {0xBF, 0x64, 'd', 'a', 't', 'a', 0x81, 0x05, 0x63, 'a', 'c', 'k', 0x02, 0xFF};
  EXPECT_EQ(g_sent[0].bytes, want);
}

// Unlike an error, an ack to a request without an id is not sent, but it must still take the
// request off the pending list.
TEST_F(RpcServer, WithoutIdAnAckSendsNothingAndFinishes) {
  receive(map({{"op", text("empty")}}));
  EXPECT_EQ(g_ran, "ack_empty;");
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(open_requests(), 0u);
}

TEST_F(RpcServer, TheEarlierOfTwoHandlersForOneOpRuns) {
  receive(map({{"op", text("twice")}, {"id", integer(1)}}));
  receive(map({{"op", text("twice")}, {"id", integer(2)}}));
  EXPECT_EQ(g_ran, "ack_empty;ack_empty;");
}

TEST_F(RpcServer, HandlerErrorsCarryTheirCode) {
  receive(map({{"op", text("fail")}, {"id", integer(6)}}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].num("err"), 6);
  EXPECT_EQ(g_sent[0].num("data.code"), 404);
  EXPECT_EQ(g_sent[0].str("data.msg"), "Not here");
}

// Both callers use id 5, so the id alone cannot pick the request; the engine has to compare the
// caller pointer as well. The ints serve only as two distinct addresses.
TEST_F(RpcServer, CancelFinishesOnlyTheCallersOwnRequest) {
  int app_a = 0, app_b = 0;
  receive(map({{"op", text("signals")}, {"id", integer(5)}}), nullptr, &app_a);
  receive(map({{"op", text("signals")}, {"id", integer(5)}}), nullptr, &app_b);
  ASSERT_EQ(open_requests(), 2u);
  receive(map({{"end", integer(6)}}), nullptr, &app_a);  // no such id
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(open_requests(), 2u);
  receive(map({{"end", integer(5)}}), nullptr, &app_a);
  ASSERT_EQ(g_sent.size(), 1u);
  // A cancel is confirmed by "fin" with the id and nothing else: there is no data key.
  EXPECT_EQ(g_sent[0].bytes, (Bytes{0xBF, 0x63, 'f', 'i', 'n', 0x05, 0xFF}));
  ASSERT_EQ(open_requests(), 1u);
  EXPECT_EQ(server->pending->caller, &app_b);
}

TEST_F(RpcServer, SigsKeepARequestOpenAndEmitReachesEverySubscriber) {
  receive(map({{"op", text("signals")}, {"id", integer(1)}}));
  receive(map({{"op", text("signals")}}));  // id 0: its sigs still go out
  receive(map({{"op", text("echo")}, {"id", integer(3)}}));
  // Drops the ack that "echo" has just sent, so that the indexes below count sigs alone.
  g_sent.clear();
  const uint8_t item[] = {0x81, 0x61, 'x'};
  // Goes to the open requests for this op in the order they arrived, id 1 and then id 0, and
  // leaves both open. The echo request has already finished and gets nothing.
  rpc_server_emit(server, "signals", item, sizeof item);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].num("sig"), 1);
  EXPECT_EQ(g_sent[1].num("sig"), 0);
  EXPECT_EQ(open_requests(), 2u);
  // The head of the list is the oldest request, id 1, and an ack ends it even after it has sent
  // sigs.
  rpc_server_send_ack(server->pending, nullptr, 0);
  EXPECT_EQ(g_sent.back().num("ack"), 1);
  EXPECT_EQ(open_requests(), 1u);
}

// The messages are, in turn, a map with just an id, an op that is not text, an end that is not an
// integer, an array in place of a map, and a map cut off inside its first key. Each is logged once
// and gets no reply, not even the one that carries an id.
TEST_F(RpcServer, MessagesWithoutOpOrEndAreDropped) {
  for (const Bytes& m : {map({{"id", integer(1)}}), map({{"op", integer(1)}}), map({{"end", text("1")}}), Bytes{0x80},
                         Bytes{0xA1, 0x62}}) {
    g_log.clear();
    receive(m);
    EXPECT_EQ(g_log, "rpc_server_receive: core-from-app (no op or end)\n");
  }
  EXPECT_TRUE(g_sent.empty());
}

// The limit is 255 bytes. A refused message returns 1 and leaves the request pending, which is why
// the second call can still answer the same request through server->pending.
TEST_F(RpcServer, TooLongErrorMessageIsNotSent) {
  receive(map({{"op", text("signals")}, {"id", integer(1)}}));
  EXPECT_EQ(vesk_rpc_server_error(server->pending, 500, std::string(256, 'm').c_str()), 1);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_log, "Error message too long in vesk_rpc_server_error\n");
  EXPECT_EQ(vesk_rpc_server_error(server->pending, 500, std::string(255, 'm').c_str()), 0);
  EXPECT_EQ(g_sent.size(), 1u);
}

// An ACL gives its verdict through `decide` and not by a return value. Here it does so at once,
// refusing "echo" and admitting other ops.
void deny(vesk_rpc_server_request* req, const char*, const char* action, void*, vesk_rpc_decision_fn decide) {
  EXPECT_STREQ(action, "call");
  decide(req, strcmp(req->op, "echo") != 0);
}

// The refused request is answered with code 200, which is an error code here, and its handler
// leaves no mark in g_ran.
TEST_F(RpcServer, AclDecidesBeforeTheHandlerRuns) {
  vesk_rpc_server_set_acl(server, deny);
  receive(map({{"op", text("echo")}, {"id", integer(1)}}));
  receive(map({{"op", text("empty")}, {"id", integer(2)}}));
  EXPECT_EQ(g_ran, "ack_empty;");
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].num("data.code"), 200);
  EXPECT_EQ(g_sent[0].str("data.msg"), "Permission denied.");
  EXPECT_EQ(g_sent[1].num("ack"), 2);
}

void* no_memory(size_t) { return nullptr; }

// With the platform's malloc failing, the request cannot be stored, yet the error with its id must
// still go out, so that reply cannot depend on a successful allocation.
TEST_F(RpcServer, RequestMemoryFullIsAnswered) {
  vesk_platform_set_malloc(no_memory);
  receive(map({{"op", text("echo")}, {"id", integer(8)}}));
  // The working allocator is put back before the assertions, since a failed ASSERT leaves the test
  // at once. The defaults also reset printing, so capture has to be installed again.
  vesk_platform_install_defaults();
  vesk_platform_set_printf(capture);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].num("err"), 8);
  EXPECT_EQ(g_sent[0].num("data.code"), 63);
  EXPECT_EQ(g_sent[0].str("data.msg"), "rpc-server request memory full: core-from-app");
  EXPECT_NE(g_log.find("vesk_rpc_server_receive: out of memory (core-from-app)\n"), std::string::npos);
  EXPECT_EQ(open_requests(), 0u);
}

void ended(vesk_rpc_server_request*) { g_ran += "ended;"; }

// `end` is set on the request after its handler has run. Deleting calls it once and unlinks the
// request; deleting null is logged and does nothing more.
TEST_F(RpcServer, DeletingRunsTheEndCallbackOnce) {
  receive(map({{"op", text("signals")}, {"id", integer(1)}}));
  vesk_rpc_server_request* req = server->pending;
  req->end = ended;
  vesk_rpc_server_delete_request(req);
  EXPECT_EQ(g_ran, "open;ended;");
  EXPECT_EQ(open_requests(), 0u);
  vesk_rpc_server_delete_request(nullptr);
  EXPECT_EQ(g_log, "delete null req, is not a good idea.\n");
}

// Client.
std::vector<Reply> g_requests;
// Stands in for the connection: it keeps what the client wrote, and the tests then supply replies
// by hand through reply().
int client_send(vesk_rpc_client_request*, const uint8_t* bytes, size_t len) {
  g_requests.push_back(Reply{Bytes(bytes, bytes + len)});
  return 0;
}
std::string g_calls;
// Writes the id followed by a letter for each flag set, so "1;" is an ack, "1s;" a sig, "1e;" an
// error and "1f;" a fin.
void on_reply(vesk_rpc_client_request* req, void* ctx, const uint8_t*, size_t) {
  g_calls += std::to_string(req->id) + (req->err ? "e" : "") + (req->sig ? "s" : "") + (req->fin ? "f" : "") + ";";
  (void)ctx;
}

class RpcClient : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    g_log.clear();
    g_requests.clear();
    g_calls.clear();
  }
  void TearDown() override {
    // Some tests leave requests pending, so they are cleared while the client still exists.
    vesk_rpc_client_clear(&client);
    vesk_platform_install_defaults();
  }
  // Passes on the engine's result: 1 when the id matches no pending request, 0 for a reply that
  // was delivered and also for a map without a reply kind.
  int reply(const Bytes& m) { return rpc_client_receive(&client, nullptr, m.data(), m.size()); }
  size_t pending() const {
    size_t n = 0;
    for (auto* r = client.pending; r; r = r->next) n++;
    return n;
  }
  // The name shows up in the engine's log line for unknown ids. The send function comes last; the
  // client refuses to make requests without one.
  vesk_rpc_client client{"peer-1", nullptr, 0, nullptr, client_send};
};

// next_id is the id about to be used, except that 0 is skipped because it stands for "no id" on
// the server side. After INT32_MAX the count goes on at INT32_MIN, and after -1 it goes on at 1.
TEST_F(RpcClient, IdsStartAtOneAndNeverSendZero) {
  rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
  client.next_id = INT32_MAX;
  rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
  rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
  client.next_id = -1;
  rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
  rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
  std::vector<int64_t> ids;
  for (const Reply& r : g_requests) ids.push_back(r.num("id"));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, INT32_MAX, INT32_MIN, -1, 1}));
}

// Args are copied in as they stand, while null args are written as the empty indefinite array 9F
// FF, so the "args" key is present either way. The id closes the map.
TEST_F(RpcClient, RequestCarriesOpArgsAndId) {
  const uint8_t args[] = {0x82, 0x01, 0x02};
  rpc_client_request(&client, "send", args, sizeof args, on_reply, nullptr);
  rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(g_requests[0].bytes, (Bytes{0xBF, 0x62, 'o', 'p', 0x64, 's', 'e', 'n', 'd', 0x64, 'a', 'r', 'g', 's', 0x82,
                                        0x01, 0x02, 0x62, 'i', 'd', 0x01, 0xFF}));
  EXPECT_EQ(g_requests[1].bytes, (Bytes{0xBF, 0x62, 'o', 'p', 0x65, 'p', 'e', 'e', 'r', 's', 0x64, 'a', 'r', 'g', 's',
                                        0x9F, 0xFF, 0x62, 'i', 'd', 0x02, 0xFF}));
}

// Each refusal returns null, logs its own reason and leaves nothing pending.
TEST_F(RpcClient, RefusesWithoutCallbackOpOrSend) {
  EXPECT_EQ(rpc_client_request(&client, "x", nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(rpc_client_request(&client, nullptr, nullptr, 0, on_reply, nullptr), nullptr);
  vesk_rpc_client bare{"bare", nullptr, 0, nullptr, nullptr};
  EXPECT_EQ(rpc_client_request(&bare, "x", nullptr, 0, on_reply, nullptr), nullptr);
  EXPECT_EQ(g_log,
            "rpc_client_request: cb == NULL\nrpc_client_request: op == NULL\nrpc_client_request: client->send == NULL\n");
  EXPECT_EQ(pending(), 0u);
}

// `calls` is the text on_reply builds, empty when the callback must not run; `log` is compared
// with the whole log, so an empty one means silence.
struct KindCase {
  const char* name;
  Bytes reply;
  std::string calls;  // what the callback saw
  size_t pending_after;
  int result;
  std::string log;
};

class RpcClientKinds : public RpcClient, public ::testing::WithParamInterface<KindCase> {};

// The client is new for each case, so its one request has id 1, and replies naming 7 are the
// unknown ones.
TEST_P(RpcClientKinds, ReadEveryReplyKind) {
  const KindCase& c = GetParam();
  rpc_client_request(&client, "op", nullptr, 0, on_reply, nullptr);  // id 1
  EXPECT_EQ(reply(c.reply), c.result);
  EXPECT_EQ(g_calls, c.calls);
  EXPECT_EQ(pending(), c.pending_after);
  EXPECT_EQ(g_log, c.log);
}

// The kind does not depend on the order of the keys: with fin written first and ack second, the
// reply still counts as an ack. A text ack is passed over and the integer err behind it decides.
// For an unknown id the result is 1 either way, but an ack is logged and a fin is not.
INSTANTIATE_TEST_SUITE_P(
    Engine, RpcClientKinds,
    ::testing::Values(
        KindCase{"ack_finishes", map({{"data", integer(1)}, {"ack", integer(1)}}), "1;", 0, 0, ""},
        KindCase{"sig_keeps_it_pending", map({{"sig", integer(1)}}), "1s;", 1, 0, ""},
        KindCase{"err_finishes_with_the_flag", map({{"err", integer(1)}}), "1e;", 0, 0, ""},
        KindCase{"fin_finishes", map({{"fin", integer(1)}}), "1f;", 0, 0, ""},
        // The kind is the first of ack, sig, err, fin that holds an integer.
        KindCase{"text_ack_with_integer_err_is_an_error", map({{"ack", text("ok")}, {"err", integer(1)}}), "1e;", 0,
                 0, ""},
        KindCase{"ack_before_fin", map({{"fin", integer(1)}, {"ack", integer(1)}}), "1;", 0, 0, ""},
        KindCase{"no_kind", map({{"data", integer(1)}}), "", 1, 0, "RPC error: no ack, sig, err or fin\n"},
        KindCase{"unknown_id_ack", map({{"ack", integer(7)}}), "", 1, 1, "No RPC entry for id 7 peer-1\n"},
        KindCase{"unknown_id_fin_is_silent", map({{"fin", integer(7)}}), "", 1, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The requests get ids 1, 2 and 3, and the two made with &a are dropped without a callback. A late
// ack for id 1 is then treated like any unknown id, so on_reply never sees a context that may be
// gone.
TEST_F(RpcClient, DropContextForgetsOnlyThatContextsRequests) {
  int a = 0, b = 0;
  rpc_client_request(&client, "x", nullptr, 0, on_reply, &a);
  rpc_client_request(&client, "x", nullptr, 0, on_reply, &b);
  rpc_client_request(&client, "x", nullptr, 0, on_reply, &a);
  vesk_rpc_client_drop_context(&client, &a);
  ASSERT_EQ(pending(), 1u);
  EXPECT_EQ(client.pending->id, 2);
  EXPECT_EQ(reply(map({{"ack", integer(1)}})), 1);
  EXPECT_EQ(g_calls, "");
}

// The two ends together: a client's request served, its reply read back.
vesk_rpc_client* g_loop_client;
// The send hooks are plain functions and are not told which peer to reach, so both ends are held
// in globals.
vesk_rpc_server* g_loop_server;
// Delivers the request within the client's own send call, so a reply can arrive before
// rpc_client_request returns. The client must therefore have the request on its pending list
// before it sends.
int to_server(vesk_rpc_client_request*, const uint8_t* bytes, size_t len) {
  rpc_server_receive(g_loop_server, nullptr, nullptr, bytes, len);
  return 0;
}
int to_client(void*, const uint8_t* bytes, size_t len) { return rpc_client_receive(g_loop_client, nullptr, bytes, len); }

// Request 1 is acked and request 2 fails as an unknown op, both while being sent. Request 3 gets
// no answer until the emit brings its sig, which leaves it as the one still pending.
TEST(RpcRoundTrip, ClientAndServerSpeakTheSameMaps) {
  vesk_platform_install_defaults();
  g_calls.clear();
  vesk_rpc_client client{"loop", nullptr, 0, nullptr, to_server};
  g_loop_client = &client;
  g_loop_server = vesk_rpc_server_init(nullptr, to_client);
  vesk_rpc_handler echo{"echo", nullptr, nullptr, ack_args, nullptr};
  vesk_rpc_handler open{"signals", nullptr, nullptr, stays_open, nullptr};
  vesk_rpc_server_add_handler(g_loop_server, &echo);
  vesk_rpc_server_add_handler(g_loop_server, &open);
  const uint8_t args[] = {0x81, 0x07};
  rpc_client_request(&client, "echo", args, sizeof args, on_reply, nullptr);
  rpc_client_request(&client, "nope", nullptr, 0, on_reply, nullptr);
  rpc_client_request(&client, "signals", nullptr, 0, on_reply, nullptr);
  rpc_server_emit(g_loop_server, "signals", args, sizeof args);
  EXPECT_EQ(g_calls, "1;2e;3s;");
  EXPECT_EQ(client.pending->id, 3);
  // Request 3 is still open on both sides here, so each end is cleaned up explicitly. The handlers
  // are locals and outlive the server that points to them.
  vesk_rpc_client_clear(&client);
  vesk_rpc_server_free(g_loop_server);
}

}  // namespace rpc_engine_test
}  // namespace
