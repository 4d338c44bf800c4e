// The access rule of the "core-to-core" server: only the permission "call" and only
// the four core-to-core operations pass; a refused request is answered 200. Run on a
// server that also carries a contact-request handler, to show the rule itself stops it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "core/cbor/vesk_cbor.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"
#include "document-store/cbor/cbor.h"

namespace {
namespace c2c_acl_test {

using vesk::CborValue;

std::string g_log;
int capture(const char* fmt, va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

std::vector<CborValue> g_sent;
int capture_send(void*, const uint8_t* bytes, size_t len) {
  auto v = vesk::decode_cbor(std::span<const uint8_t>(bytes, len));
  if (v) g_sent.push_back(*v);
  return 0;
}

std::string g_ran;
void ran(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  g_ran += req->op;
  rpc_server_send_ack(req, nullptr, 0);
}

std::vector<uint8_t> request(const std::string& op) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("op"), CborValue::text(op));
  m.emplace_back(CborValue::text("id"), CborValue::integer(9));
  return vesk::encode_value(CborValue::map(std::move(m)));
}

TEST(CoreToCoreAcl, OnlyTheCoreToCoreOperationsMayBeCalled) {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(capture);
  vesk_rpc_handler handlers[] = {
      {"peers", nullptr, nullptr, ran, nullptr},       {"signals", nullptr, nullptr, ran, nullptr},
      {"send", nullptr, nullptr, ran, nullptr},        {"iceOffer", nullptr, nullptr, ran, nullptr},
      {"contactRequest", nullptr, nullptr, ran, nullptr}, {"methods", nullptr, nullptr, ran, nullptr},
  };
  vesk_rpc_server* server = vesk_rpc_server_init(nullptr, capture_send);
  vesk_rpc_server_set_acl(server, c2c_acl_check);
  for (auto& h : handlers) vesk_rpc_server_add_handler(server, &h);

  struct Case {
    const char* op;
    bool allowed;
  };
  for (const Case& c : {Case{"peers", true}, Case{"signals", true}, Case{"send", true}, Case{"iceOffer", true},
                        Case{"contactRequest", false}, Case{"methods", false}}) {
    SCOPED_TRACE(c.op);
    g_sent.clear();
    g_ran.clear();
    auto msg = request(c.op);
    rpc_server_receive(server, nullptr, nullptr, msg.data(), msg.size());
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_ran, c.allowed ? c.op : "");
    if (!c.allowed) {
      EXPECT_EQ(g_sent[0].map_get("err")->as_i64(), 9);
      EXPECT_EQ(g_sent[0].map_get("data")->map_get("code")->as_i64(), 200);
      EXPECT_EQ(*g_sent[0].map_get("data")->map_get("msg")->as_text(), "Permission denied.");
    }
  }
  EXPECT_EQ(server->pending, nullptr);

  // Any permission but "call" is refused with a line naming it.
  bool decided = true;
  static bool* s_decided;
  s_decided = &decided;
  g_log.clear();
  c2c_acl_check(nullptr, "peers", "read", nullptr, [](vesk_rpc_server_request*, bool allowed) { *s_decided = allowed; });
  EXPECT_FALSE(decided);
  EXPECT_EQ(g_log, "core2core ACL check for op peers, test for illegal permission read\n");

  vesk_rpc_server_free(server);
  vesk_platform_install_defaults();
}

}  // namespace c2c_acl_test
}  // namespace
