// The dashboard's core-calling methods against a real vesk-core on its Unix-domain
// socket, the application linked as the admin app: the "vesk" passthrough and the
// forwarded operations with the core's own answers and errors, a silent core's time-out,
// core calls that wait without holding the runtime's workers, and "identity.create" with
// each outcome of the store's injection.
#include <csignal>

#include "dashboard/lib/core_call.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/tests/page.h"

namespace vesk::dashboard {
namespace {
namespace core_methods_test {

using namespace testing;
using namespace std::chrono_literals;

class WithCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = sdk::testing::start_with_app(core, apps.path);
    ASSERT_TRUE(connected) << connected.error();
    link->app = std::move(*connected);
    parts.open(link);
    ::testing::internal::CaptureStderr();
    parts.setup();
    (void)::testing::internal::GetCapturedStderr();
  }

  size_t core_identities() {
    auto list = call_kernel(*parts.services, "identity.list", arr({}));
    EXPECT_TRUE(list) << list.error();
    return list ? list->as_array()->size() : 0;
  }

  sdk::testing::TempDir apps, state;
  sdk::testing::CoreRunner core{state.path, state.path + "/core.sock"};
  std::shared_ptr<app_base::SharedApp> link = std::make_shared<app_base::SharedApp>();
  DashboardParts parts;
};

TEST_F(WithCore, ServesItsMethodsWithTheCoreLink) {
  auto has = [&](const char* name) {
    std::shared_lock lock(parts.page.server()->methods_lock);
    return parts.page.server()->methods.count(name) == 1;
  };
  for (const char* name : {"schema.temporal", "signals", "kernel.version", "introduction.requests", "identity.resolve",
                           "identity.contact.list", "host.get", "dht.status", "dht.bootstrap", "dht.announce",
                           "dht.search", "dht.mutable.list", "connection.disconnect", "identity.get", "identity.list",
                           "vesk", "identity.create", "request.list", "request.accept", "request.decline",
                           "joinWindow.open", "joinWindow.close", "identity.rename"})
    EXPECT_TRUE(has(name)) << name;
#if __has_include("dashboard/directory/directory.h")
  for (const char* name : {"directory.status", "directory.time", "directory.find", "directory.publish",
                           "directory.unpublish", "directory.remove", "directory.friendRequest"})
    EXPECT_TRUE(has(name)) << name;
  // The 23 methods of every start and the 7 directory methods of a start with a core link.
  EXPECT_EQ(parts.setup_methods.size(), 30u);
#else
  EXPECT_EQ(parts.setup_methods.size(), 23u);
#endif
}

TEST_F(WithCore, PassesRequestsToTheCoreAndItsAnswersBack) {
  Reply host = parts.page.call("vesk", arr({t("host.get")}));
  ASSERT_TRUE(host.ok()) << host.error();
  const CborValue* hid = host.data().map_get("hid");
  ASSERT_TRUE(hid && hid->as_bytes());
  EXPECT_EQ(hid->as_bytes()->size(), 32u);
  // The same operation with explicit arguments, and served under its own name.
  EXPECT_EQ(parts.page.call("vesk", arr({t("host.get"), arr({})})).data(), host.data());
  EXPECT_EQ(parts.page.call("host.get", arr({})).data(), host.data());

  // The core's error replies come back behind the method's prefix, with the core's code.
  struct Case {
    const char* op;
    CborValue args;
    const char* prefix;
  };
  const Case cases[] = {
      {"dht.search", arr({t("not bytes")}), "500 dht.search: rpc error "},
      {"vesk", arr({t("identity.get"), arr({t("x")})}), "500 vesk identity.get: rpc error "},
      {"identity.contact.list", arr({}), "500 identity.contact.list: rpc error "},
      {"identity.resolve", arr({}), "500 identity.resolve: rpc error "},
      // The passthrough's own argument checks come before the core is asked.
      {"vesk", arr({i(5)}), "400 arg 0 (op) must be a string"},
      {"vesk", arr({}), "400 missing arg 0 (op)"},
  };
  for (const Case& c : cases) {
    Reply r = parts.page.call(c.op, c.args);
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.op << ": " << r.error();
  }
}

TEST_F(WithCore, ASilentCoreGivesTheTimeOutText) {
  link->app->client->one_shot_limit = 300ms;
  core.pause_now();
  EXPECT_EQ(parts.page.call("vesk", arr({t("host.get")})).error(), "500 vesk host.get: request timed out after 300ms");
  EXPECT_EQ(parts.page.call("dht.status", arr({})).error(), "500 dht.status: request timed out after 300ms");
}

// Core calls wait on the blocking pool: with more stuck core calls than the runtime has
// workers, the methods that only read rendered.db still answer at once.
TEST_F(WithCore, StuckCoreCallsLeaveTheRuntimeFree) {
  core.pause_now();
  std::vector<uint64_t> stuck;
  for (int n = 0; n < 8; ++n) stuck.push_back(parts.page.send("vesk", arr({t("host.get")})));
  std::this_thread::yield();
  const auto before = std::chrono::steady_clock::now();
  Reply list = parts.page.call("identity.list", arr({}));
  EXPECT_TRUE(list.ok()) << list.error();
  Reply status = parts.page.call("core.status", arr({}));
  EXPECT_TRUE(status.ok()) << status.error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  for (uint64_t id : stuck) EXPECT_TRUE(parts.page.items_of(id, "ack").empty());

  core.kill_now();
  for (uint64_t id : stuck) EXPECT_EQ(parts.page.reply_to(id, 60s).error().rfind("500 vesk host.get: ", 0), 0u);
}

// ---------------------------------------------------------------------------
// "identity.create": each outcome of the injection, with the envelope the store got.

struct InjectLog {
  std::mutex m;
  std::vector<std::pair<SignedEnvelope, Bytes>> seen;
};

GenesisInjector scripted_injector(std::shared_ptr<InjectLog> log, StoreResult<InjectOutcome> outcome) {
  return [log, outcome](SignedEnvelope envelope, Bytes luid) -> StoreTask<InjectOutcome> {
    {
      std::lock_guard lock(log->m);
      log->seen.emplace_back(std::move(envelope), std::move(luid));
    }
    co_return outcome;
  };
}

TEST_F(WithCore, IdentityCreateAnswersEachInjectionOutcome) {
  InjectOutcome parked;
  parked.kind = InjectOutcome::Kind::UnknownSigner;
  InjectOutcome present;
  present.kind = InjectOutcome::Kind::AlreadyPresent;
  struct Case {
    StoreResult<InjectOutcome> outcome;
    const char* error;  // none: acked
  };
  const Case cases[] = {
      {InjectOutcome::applied(), nullptr},
      {present, nullptr},
      {parked, nullptr},
      {InjectOutcome::rejected("invalid signature"),
       "500 identity.create inject: refused: invalid signature (the identity stays in the core)"},
      {std::unexpected(StoreError(PersistenceError::backend("disk full"))),
       "500 identity.create inject: persistence: backend: disk full (the identity stays in the core)"},
  };
  size_t made = core_identities();
  for (const Case& c : cases) {
    auto log = std::make_shared<InjectLog>();
    sdk::rpc_server_register(*parts.page.server(), "identity.create",
                             handle_identity_create(parts.services, scripted_injector(log, c.outcome)));
    const uint64_t before_ms = static_cast<uint64_t>(now_ms());
    Reply r = parts.page.call("identity.create", arr({t("Ann"), i(1), i(2)}));
    EXPECT_EQ(core_identities(), ++made);
    ASSERT_EQ(log->seen.size(), 1u);
    const auto& [envelope, luid] = log->seen[0];
    // The core names the identity by the hash of its genesis; the store gets that
    // genesis, its signature and the uid as the acting identity.
    EXPECT_EQ(Bytes(envelope.hash.bytes.begin(), envelope.hash.bytes.end()), luid);
    EXPECT_EQ(sha256(envelope.data), envelope.hash);
    EXPECT_GE(envelope.time, before_ms);
    ASSERT_TRUE(envelope.signed_);
    ASSERT_EQ(envelope.signed_->size(), 1u);
    EXPECT_EQ((*envelope.signed_)[0].uid, luid);
    EXPECT_EQ((*envelope.signed_)[0].algo, "ed25519");
    EXPECT_EQ((*envelope.signed_)[0].sign.size(), 64u);
    auto genesis = decode_cbor(envelope.data);
    ASSERT_TRUE(genesis);
    EXPECT_EQ(*genesis->map_get("name"), t("Ann"));
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.data(), map({{t("hash"), t(to_hex(luid))}, {t("uid"), b(luid)}}));
    }
  }
}

TEST_F(WithCore, IdentityCreateRefusesANameTheCoreWouldRefuseBeforeAskingIt) {
  const std::string long_name(400, 'n');
  Reply r = parts.page.call("identity.create", arr({t(long_name)}));
  EXPECT_EQ(r.error(), std::string("400 ") + kNameTooLongText);
  EXPECT_EQ(core_identities(), 0u);
}

// Through the store's own injection: the identity's document is rendered, and the
// identity reads show it.
TEST_F(WithCore, CreatedIdentityIsReadFromTheRenderedTables) {
  if constexpr (!kStoreTakesEnvelopes<>) {
    GTEST_SKIP() << "this store takes no signed envelopes";
  } else {
    Reply first = parts.page.call("identity.create", arr({t("Ann")}));
    ASSERT_TRUE(first.ok()) << first.error();
    Reply second = parts.page.call("identity.create", arr({t("Bob")}));
    ASSERT_TRUE(second.ok()) << second.error();
    const CborValue uid = *first.data().map_get("uid");
    const std::string hex = *first.data().map_get("hash")->as_text();

    Reply got = parts.page.call("identity.get", arr({uid}));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got.data().map_get("hash"), t(hex));
    EXPECT_EQ(*got.data().map_get("name"), t("Ann"));
    const CborValue::Array* signers = got.data().map_get("signers")->as_array();
    ASSERT_TRUE(signers);
    ASSERT_EQ(signers->size(), 1u);
    EXPECT_EQ((*signers)[0].map_get("signerId")->as_text()->size(), 64u);

    Reply list = parts.page.call("identity.list", arr({}));
    ASSERT_TRUE(list.ok()) << list.error();
    const CborValue::Array& rows = *list.data().as_array();
    ASSERT_EQ(rows.size(), 2u);
    // Newest first; each lists its one signer.
    EXPECT_EQ(*rows[0].map_get("name"), t("Bob"));
    EXPECT_EQ(*rows[1].map_get("hash"), t(hex));
    EXPECT_EQ(rows[1].map_get("signerIds")->as_array()->size(), 1u);

    Reply history = parts.page.call("schema.temporal", arr({t("identity_signers"), uid}));
    ASSERT_TRUE(history.ok()) << history.error();
    EXPECT_EQ(history.data().as_array()->size(), 1u);
  }
}

}  // namespace core_methods_test
}  // namespace
}  // namespace vesk::dashboard
