// A vesk-core process and a raw node peer calling each other inside one running
// connection: the "peers" exchange in both directions and what the core's apps learn
// from it, the "send" operation with its argument errors, "signals" for peers, and the
// operations an authenticated peer may not call.
#include <gtest/gtest.h>

#include "core/rpc/tests/c2c_peer.h"

namespace {
namespace c2c_peer_test {

using namespace c2c;

const TestIdentity& alice() {
  static TestIdentity id("alice", 0xA1);
  return id;
}
const TestIdentity& bob() {
  static TestIdentity id("bob", 0xB2);
  return id;
}

// A core acting for alice, who has bob as a contact; bob is the raw peer.
struct AliceCore : Core {
  AliceCore() {
    write_identity_db(dir, {{&alice(), true, {&bob()}, {}}, {&bob(), false, {}, {}}});
    start();
  }
};

const Bytes kRemoteService(32, 0x5E);

CborValue service_sig(int id, std::optional<Bytes> rsid, std::optional<std::string> protocol, std::optional<bool> online,
                      const std::string& name = "remote chat") {
  CborValue::Map data;
  if (rsid) data.emplace_back(text("rsid"), CborValue::bytes(*rsid));
  if (!name.empty()) data.emplace_back(text("name"), text(name));
  if (protocol) data.emplace_back(text("protocol"), text(*protocol));
  if (online) data.emplace_back(text("online"), CborValue::boolean(*online));
  return map({{"data", CborValue::map(std::move(data))}, {"sig", CborValue::integer(id)}});
}

// The core's "peers" request that every new connection starts with.
int expect_peers_request(RpcPeer& peer) {
  auto req = peer.next("req");
  EXPECT_TRUE(req.has_value());
  if (!req) return 0;
  EXPECT_EQ(text_of(req->map_get("op")), "peers");
  auto id = req->map_get("id") ? req->map_get("id")->as_i64() : std::nullopt;
  return id ? static_cast<int>(*id) : 0;
}

void expect_peer_event(const CborValue& event, const Bytes& rsid, bool online) {
  EXPECT_EQ(text_of(event.map_get("type")), "peer");
  EXPECT_EQ(bytes_of(at_path(event, {"peer", "luid"})), id_bytes(alice().uid));
  EXPECT_EQ(bytes_of(at_path(event, {"peer", "ruid"})), id_bytes(bob().uid));
  EXPECT_EQ(bytes_of(at_path(event, {"peer", "rsid"})), rsid);
  EXPECT_EQ(text_of(at_path(event, {"peer", "protocol"})), "chat");
  EXPECT_EQ(at_path(event, {"peer", "online"})->as_bool(), online);
  EXPECT_EQ(bytes_of(at_path(event, {"peer", "rhid"})).value_or(Bytes()).size(), 32u);
}

TEST(CoreToCorePeers, RemoteServicesReachTheAppsThatMaySeeThem) {
  AliceCore core;
  AppOn admin(core, "watcher", 0x31, true);
  AppOn stranger(core, "stranger", 0x32, false);  // granted no identity
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  int id = expect_peers_request(peer);
  EXPECT_EQ(id, 1) << "request ids start at 1 on every connection";

  // The same service twice: one record, two events.
  ASSERT_TRUE(peer.reply(service_sig(id, kRemoteService, "chat", true)));
  ASSERT_TRUE(peer.reply(service_sig(id, kRemoteService, "chat", true)));
  for (int i = 0; i < 2; i++) {
    auto event = next_event(admin.app, "peer");
    ASSERT_TRUE(event) << core.process.out;
    expect_peer_event(*event, kRemoteService, true);
  }

  // Replies that lack what a service record needs are logged and change nothing.
  struct BadSig {
    CborValue sig;
    const char* line;
  };
  const BadSig bad[] = {
      {service_sig(id, Bytes(32, 1), std::nullopt, true), "No data.protocol in peers_callback!\n"},
      {service_sig(id, Bytes(32, 1), "much-too-long", true), "No data.protocol in peers_callback!\n"},
      {service_sig(id, Bytes(32, 1), "protocol-11", true), "No data.protocol in peers_callback!\n"},
      {service_sig(id, Bytes(32, 1), "chat\xff", true), "No data.protocol in peers_callback!\n"},
      {service_sig(id, std::nullopt, "chat", true), "No data.rsid in peers_callback!\n"},
      {service_sig(id, Bytes(31, 1), "chat", true), "No data.rsid in peers_callback!\n"},
      {service_sig(id, Bytes(32, 1), "chat", std::nullopt), "No data.online in peers_callback!\n"},
  };
  for (const BadSig& b : bad) {
    size_t from = core.process.out.size();
    ASSERT_TRUE(peer.reply(b.sig));
    EXPECT_TRUE(core.process.wait_for_output_after(from, b.line)) << b.line << core.process.out;
  }
  // A finishing reply is ignored, and the app without rights heard nothing at all.
  ASSERT_TRUE(peer.reply(map({{"fin", CborValue::integer(id)}})));
  EXPECT_EQ(count_events(drain_until_barrier(admin.app), "peer"), 0);
  EXPECT_EQ(count_events(drain_until_barrier(stranger.app), "peer"), 0);

  // The peer goes away: one offline event for the one record, then nothing.
  peer.drop();
  auto gone = next_event(admin.app, "peer");
  ASSERT_TRUE(gone) << core.process.out;
  expect_peer_event(*gone, kRemoteService, false);
  EXPECT_EQ(count_events(drain_until_barrier(admin.app), "peer"), 0);
}

// A service's record keeps 31 bytes of its name, cut where a character ends: the
// admin's connection.apps carries the names, and a reply with broken UTF-8 would not
// decode at all.
// The admin's "connection.apps" records of alice's one connection, to bob; nothing
// (with the failure said) when there is not exactly one or the reply does not decode.
std::optional<CborValue::Array> apps_of_the_connection(AppOn& admin, const AliceCore& core) {
  auto list = admin.app.call("connection.list");
  const CborValue::Array* connections =
      list && list->map_get("ack") && list->map_get("data") ? list->map_get("data")->as_array() : nullptr;
  if (!connections || connections->size() != 1) {
    ADD_FAILURE() << "not exactly one connection\n" << core.process.out;
    return std::nullopt;
  }
  const CborValue* rhid = connections->at(0).map_get("rhid");
  if (!rhid) {
    ADD_FAILURE() << "the connection has no rhid";
    return std::nullopt;
  }
  auto apps = admin.app.call(
      "connection.apps", array({map({{"luid", bytes(id_bytes(alice().uid))}, {"ruid", bytes(id_bytes(bob().uid))},
                                     {"rhid", *rhid}})}));
  const CborValue::Array* records =
      apps && apps->map_get("ack") && apps->map_get("data") ? apps->map_get("data")->as_array() : nullptr;
  if (!records) {
    ADD_FAILURE() << "the reply does not decode\n" << core.process.out;
    return std::nullopt;
  }
  return *records;
}

TEST(CoreToCorePeers, ARemoteServiceNameIsCutOnACharacterBoundary) {
  AliceCore core;
  AppOn admin(core, "watcher", 0x31, true);
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  int id = expect_peers_request(peer);

  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {"remote chat", "remote chat"},
      {repeat("a", 31), repeat("a", 31)},
      {repeat("a", 40), repeat("a", 31)},
      // Two-, three- and four-byte characters, one of them across the 31-byte limit.
      {repeat("\u03A9", 16), repeat("\u03A9", 15)},
      {"ab" + repeat("\u20AC", 10), "ab" + repeat("\u20AC", 9)},
      {"ab" + repeat("\U0001F600", 8), "ab" + repeat("\U0001F600", 7)},
  };
  for (size_t i = 0; i < std::size(cases); i++)
    ASSERT_TRUE(peer.reply(service_sig(id, Bytes(32, (uint8_t)(0x60 + i)), "chat", true, cases[i].sent)));
  peer.barrier();

  const std::optional<CborValue::Array> records = apps_of_the_connection(admin, core);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(bytes_of(records->at(i).map_get("rsid")), Bytes(32, (uint8_t)(0x60 + i)));
    EXPECT_EQ(text_of(records->at(i).map_get("name")), cases[i].kept) << i;
  }
}

// Names are the peer's own text: one that is not UTF-8 refuses its sig with a line in
// the log, so connection.apps, which carries the names to the admin, still decodes and
// lists the services announced well. A name too long to keep is left out, not cut.
TEST(CoreToCorePeers, AServiceNameThatIsNotUtf8IsRefused) {
  AliceCore core;
  AppOn admin(core, "watcher", 0x31, true);
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  int id = expect_peers_request(peer);

  const char* const bad[] = {
      "chat\x80room",          // a lone continuation byte
      "chat\xe2\x82",           // a sequence cut short
      "\xc0\xaf" "chat",        // an overlong form
      "chat\xed\xa0\x80",        // a surrogate
      "chat\xf4\x90\x80\x80",     // above U+10FFFF
  };
  struct Good {
    Bytes rsid;
    std::string sent;
    std::string kept;
  };
  const Good good[] = {
      {Bytes(32, 0x71), "before", "before"},
      {Bytes(32, 0x72), std::string(255, 'a'), std::string(31, 'a')},
      {Bytes(32, 0x73), std::string(256, 'a'), ""},
  };
  ASSERT_TRUE(peer.reply(service_sig(id, good[0].rsid, "chat", true, good[0].sent)));
  for (size_t i = 0; i < std::size(bad); i++) {
    size_t from = core.process.out.size();
    ASSERT_TRUE(peer.reply(service_sig(id, Bytes(32, (uint8_t)(0x80 + i)), "chat", true, bad[i])));
    EXPECT_TRUE(core.process.wait_for_output_after(from, "data.name in peers_callback is not UTF-8!\n"))
        << i << core.process.out;
  }
  for (size_t i = 1; i < std::size(good); i++)
    ASSERT_TRUE(peer.reply(service_sig(id, good[i].rsid, "chat", true, good[i].sent)));
  peer.barrier();

  // The admin heard of the well-formed services only.
  int online = 0;
  for (const CborValue& event : drain_until_barrier(admin.app))
    if (text_of(event.map_get("type")) == "peer") {
      online++;
      EXPECT_LT(bytes_of(at_path(event, {"peer", "rsid"})).value_or(Bytes(32, 0)).at(0), 0x80);
    }
  EXPECT_EQ(online, (int)std::size(good));

  const std::optional<CborValue::Array> records = apps_of_the_connection(admin, core);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), std::size(good));
  for (size_t i = 0; i < std::size(good); i++) {
    EXPECT_EQ(bytes_of(records->at(i).map_get("rsid")), good[i].rsid) << i;
    EXPECT_EQ(text_of(records->at(i).map_get("name")), good[i].kept) << i;
  }
}

TEST(CoreToCorePeers, LocalServicesAreAnnouncedToSubscribedPeers) {
  AliceCore core;
  AppOn first(core, "first", 0x41, true);
  AppOn unseen(core, "unseen", 0x42, false);             // may not see bob
  AppOn quiet(core, "quiet", 0x43, true, {});            // announces no protocol
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  expect_peers_request(peer);

  ASSERT_TRUE(peer.request(map({{"op", text("peers")}, {"id", CborValue::integer(7)}})));
  auto sig = peer.reply_to(7);
  ASSERT_TRUE(sig) << core.process.out;
  EXPECT_TRUE(sig->map_get("sig"));
  EXPECT_EQ(bytes_of(at_path(*sig, {"data", "rsid"})), first.app.app_id());
  EXPECT_EQ(text_of(at_path(*sig, {"data", "name"})), "first");
  EXPECT_EQ(text_of(at_path(*sig, {"data", "protocol"})), "chat");
  EXPECT_EQ(at_path(*sig, {"data", "online"})->as_bool(), true);
  EXPECT_TRUE(peer.barrier().empty()) << "only the service bob may see is announced, and the request stays open";

  ASSERT_TRUE(peer.request(map({{"op", text("signals")}, {"id", CborValue::integer(8)}})));
  auto ok = peer.reply_to(8);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->map_get("data") && ok->map_get("data")->as_array());
  EXPECT_EQ(text_of(&ok->map_get("data")->as_array()->at(0)), "ok");

  // A new app: the core asks the peer for its services again, tells the peer's
  // subscriptions about the app (without its name) and signals "app".
  {
    AppOn second(core, "second", 0x44, true);
    auto again = peer.next("req");
    ASSERT_TRUE(again) << core.process.out;
    EXPECT_EQ(text_of(again->map_get("op")), "peers");
    EXPECT_EQ(again->map_get("id")->as_i64(), 2);
    auto online = peer.reply_to(7);
    ASSERT_TRUE(online) << core.process.out;
    EXPECT_EQ(bytes_of(at_path(*online, {"data", "rsid"})), second.app.app_id());
    EXPECT_EQ(at_path(*online, {"data", "online"})->as_bool(), true);
    EXPECT_EQ(at_path(*online, {"data", "name"}), nullptr);
    auto signal = peer.reply_to(8);
    ASSERT_TRUE(signal);
    EXPECT_EQ(text_of(&signal->map_get("data")->as_array()->at(0)), "app");
    second.app.close_now();
    std::optional<CborValue> offline;
    while ((offline = peer.reply_to(7)) && at_path(*offline, {"data", "online"})->as_bool() != false) {
    }
    ASSERT_TRUE(offline) << core.process.out;
    EXPECT_EQ(bytes_of(at_path(*offline, {"data", "rsid"})), second.app.app_id());
  }
}

// The encoding of a request {op, id, args}, with its last argument written as an
// indefinite-length byte string when asked.
Bytes encode_request(const std::string& op, int id, CborValue::Array args, bool indefinite_last = false) {
  Bytes out = vesk::encode_value(
      map({{"op", text(op)}, {"id", CborValue::integer(id)}, {"args", CborValue::array(args)}}));
  if (indefinite_last) {
    const Bytes& last = *args.back().as_bytes();
    out.resize(out.size() - last.size() - 1);  // a short byte string: one head byte
    out.push_back(0x5F);
    out.push_back(static_cast<uint8_t>(0x40 | last.size()));
    out.insert(out.end(), last.begin(), last.end());
    out.push_back(0xFF);
  }
  return out;
}

TEST(CoreToCoreSend, PayloadsReachTheNamedAppAndBadArgumentsAreRefused) {
  AliceCore core;
  AppOn target(core, "target", 0x51, true);
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  expect_peers_request(peer);
  const CborValue rsid = bytes(kRemoteService), lsid = bytes(target.app.app_id());
  const CborValue payload = bytes(Bytes{'h', 'i', '!'});

  struct Case {
    CborValue::Array args;
    const char* message;
    const char* line;
    bool indefinite_payload = false;
  };
  const Case cases[] = {
      {{}, "rsid not Buffer.", "send_op_handler: Could not get rsid"},
      {{text("rsid")}, "rsid not Buffer.", "send_op_handler: Could not get rsid"},
      {{bytes(Bytes(31, 1))}, "rsid not Buffer(32).", "send_op_handler: rsid not Buffer(32)"},
      {{rsid}, "lsid not Buffer.", "send_op_handler: Could not get lsid"},
      {{rsid, bytes(Bytes(31, 1))}, "lsid not Buffer(32).", "send_op_handler: lsid not Buffer(32)"},
      {{rsid, bytes(Bytes(33, 1))}, "lsid not Buffer(32).", "send_op_handler: lsid not Buffer(32)"},
      {{rsid, lsid}, "Protocol not string.", "send_op_handler: Could not get protocol"},
      {{rsid, lsid, CborValue::integer(5)}, "Protocol not string.", "send_op_handler: Could not get protocol"},
      {{rsid, lsid, text("elevenchars")}, "Protocol not string.", "send_op_handler: Could not get protocol"},
      {{rsid, lsid, text("chat")}, "payload not Buffer.", "send_op_handler: Could not get payload"},
      {{rsid, lsid, text("chat"), text("hi!")}, "payload not Buffer.", "send_op_handler: Could not get payload"},
      {{rsid, lsid, text("chat"), payload}, "Invalid payload encoding.", "send_op_handler: Invalid payload encoding",
       true},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    size_t from = core.process.out.size();
    ASSERT_TRUE(peer.send("req", encode_request("send", ++id, c.args, c.indefinite_payload)));
    auto err = peer.reply_to(id);
    ASSERT_TRUE(err) << core.process.out;
    EXPECT_EQ(at_path(*err, {"data", "code"})->as_i64(), 41);
    EXPECT_EQ(text_of(at_path(*err, {"data", "msg"})), c.message);
    EXPECT_TRUE(core.process.wait_for_output_after(from, std::string(c.line) + "\n")) << core.process.out;
  }
  EXPECT_EQ(count_events(drain_until_barrier(target.app), "frame"), 0);

  // To an app that is not registered: acknowledged, delivered nowhere.
  ASSERT_TRUE(peer.send("req", encode_request("send", ++id, {rsid, bytes(Bytes(32, 0x77)), text("chat"), payload})));
  auto ack = peer.reply_to(id);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->map_get("ack"));
  EXPECT_EQ(count_events(drain_until_barrier(target.app), "frame"), 0);

  // To the registered app: acknowledged and delivered as a frame event.
  ASSERT_TRUE(peer.send("req", encode_request("send", ++id, {rsid, lsid, text("chat"), payload})));
  ack = peer.reply_to(id);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->map_get("ack"));
  auto frame = next_event(target.app, "frame");
  ASSERT_TRUE(frame) << core.process.out;
  EXPECT_EQ(bytes_of(frame->map_get("data")), Bytes({'h', 'i', '!'}));
  EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "luid"})), id_bytes(alice().uid));
  EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "ruid"})), id_bytes(bob().uid));
  EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "rsid"})), kRemoteService);
  EXPECT_EQ(text_of(at_path(*frame, {"peer", "protocol"})), "chat");

  // Without an id the peer gets no answer at all.
  ASSERT_TRUE(peer.request(map({{"op", text("send")}, {"args", CborValue::array({rsid, lsid, text("chat"), payload})}})));
  ASSERT_TRUE(next_event(target.app, "frame"));
  EXPECT_TRUE(peer.barrier().empty());
}

TEST(CoreToCoreAccess, AnAuthenticatedPeerReachesOnlyTheCoreToCoreOperations) {
  AliceCore core;
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  expect_peers_request(peer);
  struct Case {
    const char* op;
    CborValue::Array args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"contactRequest", {}, 8, "Command not found or permission denied."},
      {"contactRequestResult", {}, 8, "Command not found or permission denied."},
      {"methods", {}, 8, "Command not found or permission denied."},
      {"identity.list", {}, 8, "Command not found or permission denied."},
      {"iceOffer", {text("v=0")}, 500, "ICE not available"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(peer.send("req", encode_request(c.op, ++id, c.args)));
    auto err = peer.reply_to(id);
    ASSERT_TRUE(err) << core.process.out;
    EXPECT_EQ(at_path(*err, {"data", "code"})->as_i64(), c.code);
    EXPECT_EQ(text_of(at_path(*err, {"data", "msg"})), c.message);
  }
}

TEST(CoreToCoreAccess, AContactRequestConnectionNeverReachesTheCoreToCoreOperations) {
  AliceCore core;
  AppOn target(core, "target", 0x51, true);
  TestIdentity stranger("stranger", 0x5A);  // unknown to alice's core
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, stranger, alice(), true));
  const CborValue lsid = bytes(target.app.app_id());
  struct Case {
    const char* op;
    CborValue::Array args;
  };
  const Case cases[] = {
      {"peers", {}},
      {"signals", {}},
      {"send", {bytes(kRemoteService), lsid, text("chat"), bytes(Bytes{1})}},
      {"iceOffer", {text("v=0")}},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(peer.send("req", encode_request(c.op, ++id, c.args)));
    auto err = peer.reply_to(id);
    ASSERT_TRUE(err) << core.process.out;
    EXPECT_EQ(at_path(*err, {"data", "code"})->as_i64(), 8);
    EXPECT_EQ(text_of(at_path(*err, {"data", "msg"})), "Command not found or permission denied.");
  }
  EXPECT_EQ(count_events(drain_until_barrier(target.app), "frame"), 0);
  // Nor does the core ask such a peer for its services, even when an app registers.
  AppOn later(core, "later", 0x52, true);
  EXPECT_TRUE(peer.barrier().empty());
}

// A peer's subscriptions are never finished by the core, and a peer asks for "peers"
// anew each time one of its apps registers: a connection keeps the newest four of
// each op, finishing the oldest with {fin}, and only those hear of what follows.
TEST(CoreToCoreLimits, AConnectionKeepsItsNewestFourSubscriptionsOfEachOp) {
  AliceCore core;
  AppOn first(core, "first", 0x41, true);
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  expect_peers_request(peer);
  struct Case {
    const char* op;
    int first_id;
  } cases[] = {{"peers", 10}, {"signals", 20}};
  for (const Case& c : cases)
    for (int id = c.first_id; id < c.first_id + 6; id++)
      ASSERT_TRUE(peer.request(map({{"op", text(c.op)}, {"id", CborValue::integer(id)}})));
  std::vector<CborValue> before = peer.barrier();
  AppOn second(core, "second", 0x44, true);  // announced to "peers", signalled to "signals"
  std::vector<CborValue> after = peer.barrier();
  auto replies = [](const std::vector<CborValue>& list, const char* kind, int id) {
    int n = 0;
    for (const CborValue& v : list) {
      const CborValue* k = v.map_get(kind);
      n += k && k->as_i64() && *k->as_i64() == id;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    for (int id = c.first_id; id < c.first_id + 6; id++) {
      const bool finished = id < c.first_id + 2;
      EXPECT_EQ(replies(before, "fin", id), finished ? 1 : 0) << id;
      EXPECT_EQ(replies(after, "sig", id) > 0, !finished) << id;
    }
  }
}

// Each service a peer announces is a record the connection keeps until it closes: it
// keeps 32, and one more is neither kept nor reported, so every online event the
// apps heard has its offline event when the peer goes.
TEST(CoreToCoreLimits, AConnectionKeepsThirtyTwoRemoteServices) {
  AliceCore core;
  AppOn admin(core, "watcher", 0x31, true);
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob(), alice()));
  int id = expect_peers_request(peer);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(peer.reply(service_sig(id, Bytes(32, (uint8_t)(0x80 + i)), "chat", true)));
  EXPECT_TRUE(core.process.wait_for_output("announces more than 32 services; ignoring one more")) << core.process.out;
  peer.barrier();
  EXPECT_EQ(count_events(drain_until_barrier(admin.app), "peer"), 32);
  peer.drop();
  int offline = 0;
  while (auto event = next_event(admin.app, "peer", 2000)) offline += at_path(*event, {"peer", "online"})->as_bool() == false;
  EXPECT_EQ(offline, 32);
}

}  // namespace c2c_peer_test
}  // namespace
