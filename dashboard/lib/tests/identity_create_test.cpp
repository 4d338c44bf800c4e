// How "identity.create" reads the core's reply, over a core link whose core answers with
// scripted replies (shapes a real core never sends): the first "uid" and "data" entries
// only, the signature list decoded all or nothing, and the core's error passed on. The
// real core's replies are core_methods_test's.
#include "dashboard/lib/methods.h"
#include "dashboard/lib/tests/page.h"
#include "sdk/rpc_client.h"

namespace vesk::dashboard {
namespace {
namespace identity_create_test {

using namespace testing;

// A core link whose core answers each request with reply(request's args) as the whole
// reply map but for its id.
std::shared_ptr<app_base::SharedApp> scripted_link(std::function<CborValue::Map(const CborValue&)> reply) {
  // Only the receiving end is kept, in the App; the sending end goes when this function returns,
  // so this link answers requests but never delivers an event.
  auto [events_in, events_out] = sdk::event_channel();
  (void)events_in;
  auto link = std::make_shared<app_base::SharedApp>();
  link->app = std::make_unique<sdk::App>(std::move(events_out));
  // The sink has to exist before the client it answers to, so it captures this empty slot, which
  // is filled once the client is made. The slot is weak so that the sink does not keep its own
  // client alive.
  auto client = std::make_shared<std::weak_ptr<sdk::RpcClient>>();
  link->app->client = sdk::rpc_client_new(sdk::make_frame_sink([client, reply](const CborValue& request)
                                                                    -> std::expected<void, sdk::SdkError> {
    CborValue::Map m = reply(*request.map_get("args"));
    // A null at the top level stands for the request's id, which a script cannot know beforehand:
    // {"ack": null} goes out as {"ack": id}. "data" is exempt, so a scripted null there stays
    // null. Every top-level key must be text.
    for (auto& [k, v] : m)
      if (v.is_null() && *k.as_text() != "data") v = *request.map_get("id");
    // The reply is dispatched from inside the send, before the sink returns; once the client is
    // gone it is dropped.
    if (auto c = client->lock()) sdk::dispatch_reply(*c, CborValue::map(std::move(m)));
    return {};
  }));
  *client = link->app->client;
  return link;
}

CborValue::Map ack(CborValue data) { return {{t("ack"), CborValue::null()}, {t("data"), std::move(data)}}; }

// What the handler passed on for storing. It is shared with the handler's callback, which keeps
// its own reference.
struct Injected {
  std::mutex m;
  std::vector<SignedEnvelope> envelopes;
};

class ScriptedCore : public ::testing::Test {
 protected:
  // Creates an identity with the core answering data; what the store was handed.
  Reply create(CborValue::Map core_reply, std::vector<SignedEnvelope>* seen = nullptr) {
    DashboardParts parts;
    // The same reply answers whatever operation and arguments arrive.
    parts.open(scripted_link([core_reply](const CborValue&) { return core_reply; }));
    auto injected = std::make_shared<Injected>();
    // The injection step is replaced by one that records the envelope and reports it applied, so a
    // test sees exactly what the handler built from the core's reply.
    sdk::rpc_server_register(*parts.page.server(), "identity.create",
                             handle_identity_create(parts.services, [injected](SignedEnvelope e, Bytes) -> StoreTask<InjectOutcome> {
                               std::lock_guard lock(injected->m);
                               injected->envelopes.push_back(std::move(e));
                               co_return InjectOutcome::applied();
                             }));
    Reply r = parts.page.call("identity.create", arr({t("Ann")}));
    if (seen) *seen = injected->envelopes;
    return r;
  }
};

const Bytes kData = encode_value(map({{t("name"), t("Ann")}}));
// Derived from kData, so it must stay defined below it: globals of one source file are initialised
// in order.
const Bytes kUid = [] {
  Hash h = sha256(kData);
  return Bytes(h.bytes.begin(), h.bytes.end());
}();

// The extra entries are appended, never merged, so passing "algo" again yields a map that holds
// that key twice.
CborValue signature(CborValue::Map extra = {}) {
  CborValue::Map m = {{t("uid"), b(kUid)}, {t("algo"), t("ed25519")}, {t("sign"), b(Bytes(64, 7))}};
  for (auto& e : extra) m.push_back(std::move(e));
  return map(std::move(m));
}

TEST_F(ScriptedCore, ReplyWithoutUidOrDataIsAnError) {
  struct Case {
    CborValue::Map reply;
    const char* want;
  };
  // In the second case a valid byte uid follows a text one and the result is still "missing uid":
  // the first entry decides. In the last, the core's 403 survives only in the message, while the
  // reply's own code is 500.
  const Case cases[] = {
      {ack(t("not a map")), "500 identity.create: response missing uid"},
      {ack(map({{t("uid"), t("text first")}, {t("uid"), b(kUid)}, {t("data"), b(kData)}})),
       "500 identity.create: response missing uid"},
      {ack(map({{t("uid"), b(kUid)}})), "500 identity.create: response missing data"},
      {ack(map({{t("uid"), b(kUid)}, {t("data"), t("text")}})), "500 identity.create: response missing data"},
      {{{t("err"), CborValue::null()}, {t("data"), map({{t("code"), i(403)}, {t("msg"), t("Admin permission required")}})}},
       "500 identity.create: rpc error 403: Admin permission required"},
  };
  for (const Case& c : cases) {
    std::vector<SignedEnvelope> seen;
    EXPECT_EQ(create(c.reply, &seen).error(), c.want) << cbor_diagnostic(map(c.reply));
    // A refused reply must leave nothing handed on for storing.
    EXPECT_TRUE(seen.empty());
  }
}

TEST_F(ScriptedCore, SignatureListIsDecodedAllOrNothing) {
  struct Case {
    const char* what;
    std::optional<CborValue> signed_value;  // none: no "signed" key
    size_t signatures;
  };
  // The cases that mix a good signature with a bad entry expect 0, not 1: one bad entry discards
  // the good ones too.
  const Case cases[] = {
      {"no signed key", std::nullopt, 0},
      {"one signature", arr({signature()}), 1},
      {"null signerId and claim, an extra key", arr({signature({{t("signerId"), CborValue::null()},
                                                               {t("claim"), CborValue::null()},
                                                               {t("note"), map({{t("a"), arr({i(1)})}})}})}),
       1},
      {"an entry without algo", arr({signature(), map({{t("uid"), b(kUid)}, {t("sign"), b(Bytes(64, 1))}})}), 0},
      {"a key given twice", arr({signature({{t("algo"), t("ed25519")}})}), 0},
      {"an entry that is not a map", arr({signature(), t("x")}), 0},
      {"not an array", signature(), 0},
  };
  for (const Case& c : cases) {
    CborValue::Map data = {{t("uid"), b(kUid)}, {t("data"), b(kData)}};
    if (c.signed_value) data.emplace_back(t("signed"), *c.signed_value);
    std::vector<SignedEnvelope> seen;
    Reply r = create(ack(map(data)), &seen);
    // A list that cannot be decoded does not fail the call; the identity is still created, with no
    // signatures.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r.data(), map({{t("hash"), t(to_hex(kUid))}, {t("uid"), b(kUid)}})) << c.what;
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].data, kData);
    EXPECT_EQ(seen[0].hash, sha256(kData));
    // The list is present even when the core sent no "signed" key: it is then empty, not absent.
    ASSERT_TRUE(seen[0].signed_);
    EXPECT_EQ(seen[0].signed_->size(), c.signatures) << c.what;
    if (c.signatures == 1) {
      // Explicit nulls must read the same as keys left out, so both one-signature cases share this
      // check.
      EXPECT_EQ((*seen[0].signed_)[0].signerId, std::nullopt);
      EXPECT_EQ((*seen[0].signed_)[0].claim, std::nullopt);
    }
  }
}

TEST_F(ScriptedCore, AnEmptyUidIsAccepted) {
  Reply r = create(ack(map({{t("uid"), b({})}, {t("data"), b(kData)}})));
  ASSERT_TRUE(r.ok()) << r.error();
  // The returned "hash" is the hex text of the core's uid, not a digest of the data, so an empty
  // uid gives an empty text.
  EXPECT_EQ(r.data(), map({{t("hash"), t("")}, {t("uid"), b({})}}));
}

}  // namespace identity_create_test
}  // namespace
}  // namespace vesk::dashboard
