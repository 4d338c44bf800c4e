// Two figures of the core data mirror, over a core that answers from memory (so the
// figure is the mirror's and the store's, not the core's), with the calls counted.
// 1. One refresh for 5 own identities x 200 contacts x 50 requests each: the first run
//    (which writes 1,000 contact and 250 request documents) and a second run (nothing
//    new), against adding the same 1,250 documents with Store::add directly (goal: at
//    most 1.5x), and the second against the first (goal: at most 0.1x).
// 2. The share resolver's decisions per second with 10,000 rendered contact rows (the
//    user's own rows of 100 local identities), for a peer one of them names, against the
//    goal of 5,000 per second and against reading the contact table alone as often.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "app-base/app_base.h"
#include "app-base/runtime/runtime.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/mirror_parts.h"
#include "dashboard/lib/rendered_read.h"
#include "document-store/sqlite/statement.h"
#include "sdk/rpc_client.h"
#include "sdk/tests/core_runner.h"

namespace {

using namespace vesk;
using namespace vesk::dashboard;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kIdentities = 5;
constexpr int kContacts = 200;
constexpr int kRequests = 50;
constexpr int kResolverContacts = 10000;
constexpr double kResolveSeconds = 2.0;
constexpr double kResolveGoal = 5000;
// The first refresh against adding its documents directly; the second against the first.
constexpr double kFirstGoal = 1.5;
constexpr double kSecondGoal = 0.1;

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T run(Task<T> task) {
  std::promise<T> done;
  boost::asio::co_spawn(app_base::runtime_executor(), std::move(task),
                        [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
  return done.get_future().get();
}
void run(Task<> task) { block_on(std::move(task)); }

Bytes id(uint8_t kind, int n) {
  Bytes b(32, kind);
  b[0] = static_cast<uint8_t>(n >> 8);
  b[1] = static_cast<uint8_t>(n);
  return b;
}

CborValue t(const char* s) { return CborValue::text(s); }

// The core's answers, by operation, and the number of calls.
struct MemoryCore {
  std::map<std::string, std::function<CborValue(const CborValue&)>> answers;
  std::atomic<int> calls{0};
};

std::shared_ptr<app_base::SharedApp> memory_link(std::shared_ptr<MemoryCore> core) {
  auto [events_in, events_out] = sdk::event_channel();
  (void)events_in;
  auto link = std::make_shared<app_base::SharedApp>();
  link->app = std::make_unique<sdk::App>(std::move(events_out));
  auto client = std::make_shared<std::weak_ptr<sdk::RpcClient>>();
  link->app->client = sdk::rpc_client_new(sdk::make_frame_sink([client, core](const CborValue& request)
                                                                    -> std::expected<void, sdk::SdkError> {
    ++core->calls;
    const std::string op = *request.map_get("op")->as_text();
    auto it = core->answers.find(op);
    CborValue data = it == core->answers.end() ? CborValue::boolean(true) : it->second(*request.map_get("args"));
    CborValue::Map reply = {{t("ack"), *request.map_get("id")}, {t("data"), std::move(data)}};
    if (auto c = client->lock()) sdk::dispatch_reply(*c, CborValue::map(std::move(reply)));
    return {};
  }));
  *client = link->app->client;
  return link;
}

struct Parts {
  sdk::testing::TempDir dir;
  RenderedDb rendered;
  std::shared_ptr<app_base::Services> services;
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();

  Parts() {
    std::array<uint8_t, 32> key{};
    key.fill(0x5a);
    auto opened_rendered = app_base::open_rendered_db((std::filesystem::path(dir.path) / "rendered.db").string(), key).get();
    if (!opened_rendered) die(opened_rendered.error());
    rendered = *opened_rendered;
    auto opened = app_base::open_document_store((std::filesystem::path(dir.path) / "core").string(), rendered.renderer,
                                                nullptr, std::nullopt)
                      .get();
    if (!opened) die(opened.error());
    services = std::make_shared<app_base::Services>(std::move(*opened));
    register_dashboard_types(*services->store);
  }
};

void refresh_figure() {
  auto core = std::make_shared<MemoryCore>();
  core->answers["identity.list"] = [](const CborValue&) {
    CborValue::Array list;
    for (int n = 0; n < kIdentities; ++n)
      list.push_back(CborValue::map({{t("uid"), CborValue::bytes(id(0x11, n))}, {t("privkey"), CborValue::boolean(true)}}));
    return CborValue::array(std::move(list));
  };
  core->answers["identity.contact.list"] = [](const CborValue& args) {
    const Bytes& owner = *(*args.as_array())[0].as_bytes();
    CborValue::Array list;
    for (int n = 0; n < kContacts; ++n)
      list.push_back(CborValue::map({{t("uid"), CborValue::bytes(id(0x20 + owner[1], n))}, {t("name"), t("Contact")}}));
    return CborValue::array(std::move(list));
  };
  core->answers["identity.contact.request.list"] = [](const CborValue&) {
    CborValue::Array list;
    for (int i = 0; i < kIdentities; ++i)
      for (int n = 0; n < kRequests; ++n)
        list.push_back(CborValue::map({{t("luid"), CborValue::bytes(id(0x11, i))},
                                       {t("ruid"), CborValue::bytes(id(0x40 + i, n))},
                                       {t("kind"), t("contact")},
                                       {t("status"), t("pending")},
                                       {t("name"), t("Requester")}}));
    return CborValue::array(std::move(list));
  };
  core->answers["identity.get"] = [](const CborValue&) { return CborValue::map({}); };
  core->answers["host.get"] = [](const CborValue&) { return CborValue::map({{t("hid"), CborValue::bytes(Bytes(32, 0xa0))}}); };

  Parts parts;
  parts.services->app = memory_link(core);
  double runs[2];
  int calls[2];
  for (int pass = 0; pass < 2; ++pass) {
    core->calls = 0;
    const auto start = Clock::now();
    run(refresh_core_mirror(parts.services, parts.rendered, parts.bus));
    runs[pass] = Seconds(Clock::now() - start).count();
    calls[pass] = core->calls.load();
  }
  const size_t docs = run(load_requests(parts.rendered)).size();
  if (docs != static_cast<size_t>(kIdentities * kRequests)) die("request documents: " + std::to_string(docs));

  // The same documents added directly.
  Parts direct;
  const auto start = Clock::now();
  for (int i = 0; i < kIdentities; ++i) {
    for (int n = 0; n < kContacts + kRequests; ++n) {
      CborValue::Map m = {{t("uid"), CborValue::bytes(id(0x11, i))}, {t("contactUid"), CborValue::bytes(id(0x60, n))},
                          {t("write"), CborValue::map({{t("*"), t("uid")}})}};
      auto doc = Document::from_value(CborValue::map(std::move(m)));
      auto added = run(direct.services->store->add(n < kContacts ? "contact" : "request", std::move(*doc), id(0x11, i)));
      if (!added) die(added.error().message());
    }
  }
  const double baseline = Seconds(Clock::now() - start).count();
  std::printf("refresh, %d identities x %d contacts x %d requests: first run %.2f s with %d core calls, second run "
              "%.3f s with %d core calls\n",
              kIdentities, kContacts, kRequests, runs[0], calls[0], runs[1], calls[1]);
  const double first = runs[0] / baseline, second = runs[1] / runs[0];
  std::printf("baseline: Store::add of the same %d documents directly: %.2f s (first refresh %.2fx; goal <= %.1fx: %s)\n",
              kIdentities * (kContacts + kRequests), baseline, first, kFirstGoal, first <= kFirstGoal ? "met" : "NOT met");
  std::printf("second refresh, nothing changed: %.3fx the first (goal <= %.1fx: %s)\n", second, kSecondGoal,
              second <= kSecondGoal ? "met" : "NOT met");
}

void resolver_figure() {
  auto core = std::make_shared<MemoryCore>();
  Parts parts;
  parts.services->app = memory_link(core);
  const Bytes identity = id(0x81, 0);
  // 10,000 contact rows of 100 owners, each the owner's own row (its byte uid, stored
  // under it); the peer is the last row of the identity.
  std::promise<void> filled;
  submit_locked(
      parts.rendered.connection,
      [&](GuardedConnection& c) {
        (void)execute(c.db(),
                      "CREATE TABLE IF NOT EXISTS contact (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, "
                      "createdAt INTEGER, updatedAt INTEGER, content TEXT NOT NULL)",
                      {});
        (void)execute(c.db(), "BEGIN", {});
        for (int n = 0; n < kResolverContacts; ++n) {
          const Bytes owner = n % 100 == 99 ? identity : id(0x82, n % 100);
          auto json = to_json_text(CborValue::map({{t("uid"), CborValue::bytes(owner)},
                                                   {t("contactUid"), CborValue::bytes(id(0x83, n))},
                                                   {t("name"), t("Contact")}}));
          const std::vector<SqlValue> values = {Blob(id(0x84, n)), *json, Blob(owner)};
          (void)execute(c.db(), "INSERT INTO contact (hash, content, uid, luid) VALUES (?1, ?2, ?3, ?3)", values);
        }
        (void)execute(c.db(), "COMMIT", {});
      },
      [&](std::optional<std::string>) { filled.set_value(); });
  filled.get_future().wait();

  // The resolver as the store asks it.
  const Hash root = *Hash::from_bytes(identity);
  const Bytes peer = id(0x83, kResolverContacts - 1);
  const Document doc = *Document::from_value(CborValue::map({{t("_type"), t("identity")}}));
  auto resolver = make_contact_share_resolver(parts.services, parts.rendered);
  int resolves = 0;
  auto start = Clock::now();
  while (Seconds(Clock::now() - start).count() < kResolveSeconds) {
    auto open = resolver->resolve(std::nullopt, peer, root, doc).get();
    if (!open || !*open) die("peer not found");
    ++resolves;
  }
  const double rate = resolves / Seconds(Clock::now() - start).count();

  int reads = 0;
  start = Clock::now();
  while (Seconds(Clock::now() - start).count() < kResolveSeconds) {
    std::function<size_t(sqlite3*)> select = [](sqlite3* db) {
      return read_rendered_rows(db, "SELECT hash, content FROM contact").size();
    };
    if (run(read_rendered(parts.rendered, std::move(select))).value_or(0) != static_cast<size_t>(kResolverContacts))
      die("contact rows");
    ++reads;
  }
  const double read_rate = reads / Seconds(Clock::now() - start).count();
  std::printf("share resolver, %d contact rows, peer named by the user's own rows: %.0f resolves/s (%d core calls); "
              "goal %.0f resolves/s: %s\n",
              kResolverContacts, rate, core->calls.load(), kResolveGoal, rate >= kResolveGoal ? "met" : "NOT met");
  std::printf("baseline: the contact table read alone: %.0f reads/s (resolver %.2fx)\n", read_rate, rate / read_rate);
}

}  // namespace

int main() {
  refresh_figure();
  resolver_figure();
  return 0;
}
