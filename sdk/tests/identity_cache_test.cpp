// Names of peers: the App's identity cache filled once from a scripted core's
// "identity.list", the "name:host" label it gives a peer, and the label rules for ids
// and peer keys in log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>

#include "scripted_core.h"
#include "sdk/app.h"
#include "sdk/cbor_util.h"
#include "sdk/identity_cache.h"
#include "sdk/peer_label.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace identity_cache_test {

using testing::SocketPair;

Bytes id(uint8_t b) { return Bytes(32, b); }

// A scripted core that answers every request with what answer gives for its op, and
// counts the "identity.list" requests.
struct AnsweringCore {
  SocketPair& pair;
  std::function<CborValue(const std::string& op)> answer;
  std::atomic<int> identity_lists{0};
  std::thread thread;

  AnsweringCore(SocketPair& p, std::function<CborValue(const std::string&)> a) : pair(p), answer(std::move(a)) {
    thread = std::thread([this] {
      while (auto request = read_frame(pair.core)) {
        const std::string op = *request->map_get("op")->as_text();
        if (op == "identity.list") identity_lists++;
        CborValue reply = answer(op);
        reply.as_map()->front().second = *request->map_get("id");
        if (!write_frame(pair.core, reply)) return;
      }
    });
  }
  ~AnsweringCore() {
    ::shutdown(pair.core, SHUT_RDWR);
    thread.join();
  }
};

CborValue ack(CborValue data) { return make_map({{"ack", make_null()}, {"data", std::move(data)}}); }

CborValue identities() {
  return make_array({
      make_map({{"uid", CborValue::bytes(id(0xA1))},
                {"name", make_text("Ada")},
                {"hosts", make_array({make_map({{"hostId", CborValue::bytes(id(0xB1))}, {"name", make_text("laptop")}}),
                                      make_map({{"hostId", CborValue::bytes(id(0xB2))}})})}}),
      make_map({{"uid", CborValue::bytes(id(0xA2))}}),
  });
}

TEST(IdentityCache, NamesPeersFromOneFill) {
  SocketPair pair;
  auto app = testing::connect_scripted(pair);
  ASSERT_TRUE(app);
  AnsweringCore core(pair, [](const std::string& op) { return ack(op == "identity.list" ? identities() : make_text("v")); });

  struct Case {
    uint8_t ruid, rhid;
    const char* label;
  };
  const Case cases[] = {
      {0xA1, 0xB1, "Ada:laptop"},
      {0xA1, 0xB2, "Ada:b2b2b2b2"},        // the host has no name
      {0xA1, 0xB9, "Ada:b9b9b9b9"},        // no such host
      {0xA2, 0xB1, "a2a2a2a2:b1b1b1b1"},   // the identity has no name
      {0xEE, 0xB1, "eeeeeeee:b1b1b1b1"},   // the core does not know it
      {0xEF, 0xB1, "efefefef:b1b1b1b1"},
  };
  for (const Case& c : cases) {
    const Peer p{id(1), id(c.ruid), id(c.rhid), id(2), "chat", true};
    EXPECT_EQ(peer_identity(*app, p), c.label);
  }
  EXPECT_EQ(core.identity_lists.load(), 1);  // unknown uids do not refill it

  ASSERT_TRUE(load_identity_cache(*app));  // an explicit refill asks again
  EXPECT_EQ(core.identity_lists.load(), 2);
}

TEST(IdentityCache, AFailedFillIsTriedAgainOnTheNextLookup) {
  SocketPair pair;
  auto app = testing::connect_scripted(pair);
  ASSERT_TRUE(app);
  std::atomic<bool> fail{true};
  AnsweringCore core(pair, [&](const std::string&) {
    if (fail.exchange(false))
      return make_map({{"err", make_null()}, {"data", make_map({{"code", make_int(500)}, {"msg", make_text("busy")}})}});
    return ack(identities());
  });
  auto first = identity_cache_get(*app, id(0xA1));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "rpc error 500: busy");
  EXPECT_FALSE(app->identity_cache);
  auto second = identity_cache_get(*app, id(0xA1));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->name, "Ada");
}

// Names for ids of 0x01 bytes only.
NameResolver ada() {
  return std::make_shared<const std::function<std::optional<std::string>(std::span<const uint8_t>)>>(
      [](std::span<const uint8_t> b) -> std::optional<std::string> {
        if (b.size() == 32 && b[0] == 1) return "Ada";
        return std::nullopt;
      });
}

std::string hex32(uint8_t b) { return hex_lower(Bytes(32, b)); }

TEST(PeerLabels, ShortenIdsAndShowNames) {
  Bytes chat(32, 0);
  std::copy_n("chat", 4, chat.begin());
  const std::string key = peer_key(Peer{id(1), id(2), id(3), chat, "dashboard", true});
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {peer_label(hex32(2)), "02020202"},
      {peer_label(hex32(1), ada()), "01010101(Ada)"},
      {peer_label("012345678", ada()), "01234567"},           // odd length: not decoded
      {peer_label("01234567"), "01234567"},                   // 8 digits stay
      {peer_label("0123456789abcdeg"), "0123456789abcdeg"},   // not hex
      {peer_label_with_suffix(hex32(1) + ">", ada()), "01010101(Ada)>"},
      {peer_label_with_suffix(hex32(2) + "@"), "02020202@"},
      {peer_label_from_hex(hex_lower(chat)), "chat"},
      {peer_label_from_hex(hex32(3)), "03030303"},
      {peer_label_from_hex(""), ""},
      {peer_key_label(key, ada()), "01010101(Ada)>02020202@03030303/chat/dashboard"},
      {peer_key_label(hex32(2)), peer_label(hex32(2))},
      {peer_key_label(hex32(2) + ">" + hex32(3) + "@" + hex32(4) + "/" + hex_lower(chat)),
       "02020202>03030303@04040404/chat"},                   // one "/": no protocol part
      {peer_key_label("/" + hex32(5) + "/x/y"), "/05050505/x/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PeerLabels, MemoryProgressKey) {
  std::array<uint8_t, 32> root{};
  root.fill(0xCD);
  EXPECT_EQ(memory_progress_key(Bytes{0x0A, 0xFF}, root, "peer"), "0aff:" + hex32(0xCD) + ":peer");
}

}  // namespace identity_cache_test
}  // namespace
}  // namespace vesk::sdk
