// A connection's core-to-core client and what a closing connection takes with it, in
// one process: the client's refusals before anything is written, ids from 1 on every
// newly claimed context, and the teardown dropping the connection's own requests on
// both sides while the requests of other connections stay.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/vesk_signals.h"
#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"
#include "document-store/cbor/cbor.h"

namespace {
namespace c2c_client_test {

using vesk::CborValue;

std::string g_log;
int capture(const char* fmt, va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

void ignore_reply(vesk_rpc_client_request*, void*, const uint8_t*, size_t) {}

class C2cClient : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    g_log.clear();
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    core->next_connection_id = 1;
    vesk_core_rpc_servers_init(core);
  }
  void TearDown() override {
    for (int i = 0; i < VESK_POOL_SIZE; i++) vesk_rpc_client_clear(&core->pool[i].rpc_client);
    vesk_rpc_server_free(core->rpc_core_to_core);
    vesk_rpc_server_free(core->rpc_c2c_insecure);
    vesk_rpc_server_free(core->rpc_core_from_app);
    free(core->pool);
    free(core);
    vesk_platform_install_defaults();
  }
  vesk_context* claim(uint8_t ruid) {
    uint8_t luid[32], r[32];
    memset(luid, 0x11, 32);
    memset(r, ruid, 32);
    return vesk_context_get_vacant(core, luid, r);
  }
  // A request from the peer of ctx that stays open on the server.
  void open_request(vesk_rpc_server* server, vesk_context* ctx, const char* op, int id) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("op"), CborValue::text(op));
    m.emplace_back(CborValue::text("id"), CborValue::integer(id));
    auto bytes = vesk::encode_value(CborValue::map(std::move(m)));
    rpc_server_receive(server, ctx, nullptr, bytes.data(), bytes.size());
  }
  static int count(vesk_rpc_server* server, const vesk_context* ctx) {
    int n = 0;
    for (vesk_rpc_server_request* r = server->pending; r; r = r->next) n += r->reply_ctx == ctx ? 1 : 0;
    return n;
  }
  vesk_core* core = nullptr;
};

TEST_F(C2cClient, RefusalsAreLoggedAndNothingIsWritten) {
  vesk_context* ctx = claim(0x22);
  vesk_rpc_client orphan{"orphan", nullptr, 0, nullptr, vesk_core_rpc_client_send};
  // Contexts hold their 4 MiB input: these two live on the heap.
  auto* outside = static_cast<vesk_context*>(calloc(1, sizeof(vesk_context)));  // not one of the pool
  outside->core = core;
  vesk_rpc_client stray{"stray", outside, 0, nullptr, vesk_core_rpc_client_send};
  auto* coreless = static_cast<vesk_context*>(calloc(1, sizeof(vesk_context)));
  vesk_rpc_client lost{"lost", coreless, 0, nullptr, vesk_core_rpc_client_send};
  vesk_rpc_client_request no_client{}, no_context{}, no_core{}, invalid{}, too_large{};
  no_context.client = &orphan;
  no_core.client = &lost;
  invalid.client = &stray;
  too_large.client = &ctx->rpc_client;
  const uint8_t small[1] = {0xA0};
  static uint8_t large[16353];
  struct Case {
    vesk_rpc_client_request* req;
    const uint8_t* bytes;
    size_t length;
    const char* line;
  } cases[] = {
      {nullptr, small, 1, "vesk_core_rpc_client_send: req is NULL\n"},
      {&no_client, small, 1, "vesk_core_rpc_client_send: req->client is NULL\n"},
      {&no_context, small, 1, "vesk_core_rpc_client_send: req->client->context is NULL\n"},
      {&no_core, small, 1, "vesk_core_rpc_client_send: connection->core is NULL\n"},
      {&invalid, small, 1, "vesk_core_rpc_client_send: connection is invalid\n"},
      {&too_large, large, sizeof large, "vesk_core_rpc_client_send: request too large\n"},
  };
  for (const Case& c : cases) {
    g_log.clear();
    EXPECT_EQ(vesk_core_rpc_client_send(c.req, c.bytes, c.length), 1) << c.line;
    EXPECT_EQ(g_log, c.line);
  }
  EXPECT_EQ(ctx->bytes_out, 0u);

  // A reply for a request whose connection is not one of the pool.
  vesk_rpc_server_request from_outside{};
  from_outside.server = core->rpc_core_to_core;
  from_outside.reply_ctx = outside;
  g_log.clear();
  EXPECT_EQ(vesk_core_connection_send(&from_outside, small, 1), 1);
  EXPECT_EQ(g_log, "vesk_core_connection_send: The connection is null, bailing.\n");
  free(outside);
  free(coreless);
}

TEST_F(C2cClient, EveryClaimedContextNumbersItsRequestsFromOne) {
  vesk_context* ctx = claim(0x22);
  EXPECT_EQ(ctx->rpc_client.context, ctx);
  vesk_rpc_client_request* first = rpc_client_request(&ctx->rpc_client, "peers", nullptr, 0, ignore_reply, ctx);
  vesk_rpc_client_request* second = rpc_client_request(&ctx->rpc_client, "peers", nullptr, 0, ignore_reply, ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(second->id, 2);
  // The context closes (its send fails on the way: it has no transport) and is claimed anew.
  vesk_context_teardown(core, ctx);
  EXPECT_EQ(ctx->rpc_client.pending, nullptr);
  vesk_context* again = claim(0x33);
  ASSERT_EQ(again, ctx);
  vesk_rpc_client_request* fresh = rpc_client_request(&again->rpc_client, "peers", nullptr, 0, ignore_reply, again);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, 1);
}

TEST_F(C2cClient, AClosingConnectionTakesOnlyItsOwnRequests) {
  vesk_context* closing = claim(0x22);
  vesk_context* staying = claim(0x33);
  for (vesk_context* c : {closing, staying}) {
    c->state = VESK_CONTEXT_CONNECTED;
    open_request(core->rpc_core_to_core, c, "peers", 1);
    open_request(core->rpc_core_to_core, c, "signals", 2);
    ASSERT_TRUE(rpc_client_request(&c->rpc_client, "peers", nullptr, 0, ignore_reply, c));
  }
  ASSERT_EQ(count(core->rpc_core_to_core, closing), 2);
  // A stray record on "c2c insecure" for the closing connection is not its to drop.
  auto* kept = static_cast<vesk_rpc_server_request*>(calloc(1, sizeof(vesk_rpc_server_request)));
  kept->server = core->rpc_c2c_insecure;
  kept->reply_ctx = closing;
  core->rpc_c2c_insecure->pending = kept;

  vesk_core_c2c_connection_closed(core, closing);
  EXPECT_EQ(count(core->rpc_core_to_core, closing), 0);
  EXPECT_EQ(closing->rpc_client.pending, nullptr);
  EXPECT_EQ(count(core->rpc_core_to_core, staying), 2);
  EXPECT_NE(staying->rpc_client.pending, nullptr);
  EXPECT_EQ(core->rpc_c2c_insecure->pending, kept);
}

}  // namespace c2c_client_test
}  // namespace
