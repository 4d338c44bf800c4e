// Two devices, each a real vesk-core with the dashboard's backend linked to it as its
// admin app (its own store, rendered.db, vault and front-end page). A join: the desk (its
// service setup run as the shell runs it) opens a join window, the laptop joins through
// it with the window's code, the desk accepts the join request its mirror copied from the
// core, and the window closes. The identity document then goes between the two stores as
// document sync carries it (the log entries one store answers for the identity's root,
// injected into the other), and each side's reconciliation and mirror bring both devices'
// hosts into its document and its core, no host a core held going missing. Contacts: a
// request accepted on the desk's core becomes one contact document, and only pending
// requests become request documents.
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/tests/core_process.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/tests/mirror_fixture.h"
#include "sdk/sync/sync.h"

namespace vesk::dashboard {
namespace {
namespace two_devices_test {

using namespace testing;
using namespace std::chrono_literals;
using sdk::testing::eventually;

// The cores reach each other on loopback: where the system allows, this test process and
// the cores it starts live in a network of their own, so the identities they create are
// never announced off this machine.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (suites_selected({"TwoDevices"}) && private_network_available() && !enter_private_network())
      FAIL() << "cannot enter a private network";
  }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// A vesk-core child in the test's network, its output drained all along (so that it
// never blocks on a full pipe) and kept for the test to wait on.
class CoreChild {
 public:
  ~CoreChild() { kill_now(); }

  bool start(const std::string& dir, std::vector<std::string> args, const std::vector<std::string>& env) {
    // Everything the child needs is made before the fork: it only calls what is safe
    // between fork and exec in a process with threads.
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    pump_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(m_);
        out_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      }
    });
    return true;
  }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (pump_.joinable()) pump_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool wait_for_output(const std::string& text, int timeout_ms = 10000) {
    std::unique_lock lock(m_);
    return grew_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return out_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(m_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread pump_;
  std::mutex m_;
  std::condition_variable grew_;
  std::string out_;
};

// One device: its core on a node port of the system's choice and the dashboard's
// backend over fresh databases, linked to that core.
struct Device {
  explicit Device(std::string name) : name(std::move(name)) {}

  // with_setup: the service setup runs (its refresh thread mirrors on the core's
  // signals); without it only the request methods are registered and the test runs each
  // mirror step itself.
  void start(bool with_setup = true) {
    const std::string socket = state.path + "/core.sock";
    ASSERT_TRUE(core.start(state.path, {vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:" + socket},
                           {"VESK_STUN_HOST=stun.test.invalid", "VESK_KEYSTORE=off", "VESK_APPS_DIR=" + apps.path}));
    ASSERT_TRUE(core.wait_for_output("Node port ")) << core.output();
    ASSERT_TRUE(core.wait_for_output("App transport: unix:" + socket)) << core.output();
    // Each device's application keeps its own vault (and its pin of its own core's key).
    ::setenv("VESK_APPS_DIR", apps.path.c_str(), 1);
    ::setenv("VESK_KEYSTORE", "off", 1);
    auto fd = sdk::connect_core_socket(socket);
    ASSERT_TRUE(fd) << fd.error().message();
    sdk::ConnectOptions o;
    o.credential = sdk::AutomaticCredential{};
    o.protocols = {"dashboard"};
    o.admin = true;
    auto connected = sdk::app_connect(*fd, "Dashboard", std::move(o));
    ASSERT_TRUE(connected) << connected.error().message();
    link->app = std::move(*connected);
    parts.open(link);
    if (!with_setup) {
      register_dashboard_types(*parts.services->store);
      sdk::rpc_server_register(*parts.page.server(), "vesk", handle_core_passthrough(parts.services));
      sdk::rpc_server_register(*parts.page.server(), "identity.get", handle_identity_get(parts.rendered));
      register_request_methods(*parts.page.server(), parts.services, parts.rendered);
      return;
    }
    ::testing::internal::CaptureStderr();
    parts.setup();
    (void)::testing::internal::GetCapturedStderr();
  }

  // A core operation through the front end's passthrough, as the front end sends it.
  CborValue vesk(const std::string& op, CborValue::Array args) {
    Reply r = parts.page.call("vesk", arr({t(op), arr(std::move(args))}));
    EXPECT_TRUE(r.ok()) << name << " " << op << ": " << r.error();
    return r.ok() ? r.data() : CborValue::null();
  }

  Bytes host_id() { return *vesk("host.get", {}).map_get("hid")->as_bytes(); }

  // The host ids the core lists for the identity.
  std::set<std::string> core_hosts(const Bytes& uid) {
    std::set<std::string> ids;
    auto got = call_kernel(*parts.services, "identity.get", arr({b(uid)}));
    if (!got || !got->map_get("hosts") || !got->map_get("hosts")->as_array()) return ids;
    for (const CborValue& h : *got->map_get("hosts")->as_array())
      if (auto id = host_id_hex(h)) ids.insert(*id);
    return ids;
  }
  std::set<std::string> core_signers(const Bytes& uid) {
    std::set<std::string> ids;
    auto got = call_kernel(*parts.services, "identity.get", arr({b(uid)}));
    if (!got || !got->map_get("signers") || !got->map_get("signers")->as_array()) return ids;
    for (const CborValue& s : *got->map_get("signers")->as_array())
      if (auto id = id_text(s.map_get("signerId"))) ids.insert(*id);
    return ids;
  }
  // The host ids of the identity's document, as this device's front end reads it.
  std::set<std::string> document_hosts(const Bytes& uid) {
    std::set<std::string> ids;
    Reply got = parts.page.call("identity.get", arr({b(uid)}));
    if (!got.ok() || !got.data().map_get("hosts") || !got.data().map_get("hosts")->as_array()) return ids;
    for (const CborValue& h : *got.data().map_get("hosts")->as_array())
      if (auto id = host_id_hex(h)) ids.insert(*id);
    return ids;
  }
  std::optional<CborValue> core_entry(const Bytes& uid) {
    auto list = call_kernel(*parts.services, "identity.list", arr({}));
    if (!list || !list->as_array()) return std::nullopt;
    for (const CborValue& e : *list->as_array())
      if (e.map_get("uid") && *e.map_get("uid") == b(uid)) return e;
    return std::nullopt;
  }

  std::string name;
  sdk::testing::TempDir apps, state;
  CoreChild core;
  std::shared_ptr<app_base::SharedApp> link = std::make_shared<app_base::SharedApp>();
  DashboardParts parts;
};

// What document sync does for one root: the entries the serving store gives a device of
// the identity are injected into the receiving store under the identity. The count of
// entries the receiving store did not hold yet.
size_t carry_root(Device& from, Device& to, const Bytes& uid) {
  sync::StoreSyncQueries queries(*from.parts.services->store, app_base::runtime_executor());
  const sdk::Peer peer{uid, uid, to.host_id(), fill(0x5e), "dashboard", true};
  const Hash root = *Hash::from_bytes(uid);
  auto pulled = queries.pull(peer, root, 0, std::nullopt, std::nullopt).get();
  EXPECT_TRUE(pulled) << (pulled ? "" : pulled.error());
  if (!pulled) return 0;
  size_t applied = 0;
  for (const SignedEnvelope& e : *pulled) {
    sync::EnvelopeOutcome outcome = run(sync::inject_envelope(*to.parts.services->store, e, uid));
    EXPECT_NE(outcome.kind, sync::EnvelopeOutcome::Kind::Dropped) << to.name << ": " << e.hash;
    EXPECT_NE(outcome.kind, sync::EnvelopeOutcome::Kind::UnknownSigner) << to.name << ": " << e.hash;
    if (outcome.kind == sync::EnvelopeOutcome::Kind::Applied) ++applied;
  }
  return applied;
}

// The certificate of an invite as the front end builds it from the core's export:
// {"data": CBOR of {uid, name, signers, hosts}}. Without a relay the core knows no
// transport of its own host, so the invite names the owner's node port on loopback, as
// nearby discovery would.
Bytes invite_cert(Device& owner, const Bytes& uid) {
  CborValue exported = owner.vesk("identity.export", {b(uid)});
  CborValue host = owner.vesk("host.get", {});
  const std::string transport = "vesk://127.0.0.1:" + std::to_string(*host.map_get("port")->as_i64());
  CborValue::Map data = {
      {t("uid"), b(uid)},
      {t("name"), exported.map_get("name") ? *exported.map_get("name") : t("")},
      {t("signers"), exported.map_get("signers") ? *exported.map_get("signers") : arr({})},
      {t("hosts"), arr({map({{t("host_id"), *host.map_get("hid")}, {t("transports"), arr({t(transport)})}})})}};
  return encode_value(map({{t("data"), b(encode_value(map(std::move(data))))}}));
}

Bytes join_meta(const std::string& code) {
  return encode_value(map({{t("type"), t("join-identity")}, {t("code"), t(code)}}));
}

Bytes contact_meta() { return encode_value(map({{t("type"), t("contact")}})); }

class TwoDevices : public ::testing::Test {
 protected:
  void start(bool desk_setup, bool laptop_setup) {
    ASSERT_NO_FATAL_FAILURE(desk.start(desk_setup));
    ASSERT_NO_FATAL_FAILURE(laptop.start(laptop_setup));
  }
  void TearDown() override {
    // The cores go first: the backends' threads end with their cores' streams.
    desk.core.kill_now();
    laptop.core.kill_now();
  }

  std::string outputs() {
    return "desk:\n" + desk.core.output() + "\nlaptop:\n" + laptop.core.output();
  }

  // The pending join request the desk's mirror copied from its core, by its hash.
  std::optional<CborValue> listed_join_request(Device& device) {
    Reply list = device.parts.page.call("request.list", arr({}));
    if (!list.ok()) return std::nullopt;
    for (const CborValue& r : *list.data().as_array())
      if (*r.map_get("kind") == t("join") && *r.map_get("status") == t("pending")) return r;
    return std::nullopt;
  }

  Device desk{"desk"}, laptop{"laptop"};
};

TEST_F(TwoDevices, ADeviceJoinsThroughTheWindowAndBothMirrorsShowBothHosts) {
  // The desk runs as the program does; the laptop's mirror steps are run by the test, in
  // the order document sync and the refresh thread would run them.
  ASSERT_NO_FATAL_FAILURE(start(true, false));
  // The identity is made on the desk; its mirror writes the desk's host into the document.
  Reply made = desk.parts.page.call("identity.create", arr({t("Ann")}));
  ASSERT_TRUE(made.ok()) << made.error();
  const Bytes ann = *made.data().map_get("uid")->as_bytes();
  const std::string desk_host = to_hex(desk.host_id()), laptop_host = to_hex(laptop.host_id());
  ASSERT_TRUE(eventually([&] { return desk.document_hosts(ann).count(desk_host) == 1; }, 20000)) << outputs();

  // The desk opens the join window; the laptop asks to join with its code, from a
  // temporary identity, to the transports of the desk's invite.
  Reply window = desk.parts.page.call("joinWindow.open", arr({b(ann)}));
  ASSERT_TRUE(window.ok()) << window.error();
  const std::string code = *window.data().map_get("code")->as_text();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(*desk.core_entry(ann)->map_get("joinCode"), t(code));
  const Bytes temp = *laptop.vesk("identity.create", {t("laptop")}).map_get("uid")->as_bytes();
  CborValue sent = laptop.vesk("identity.contact.request.send", {b(temp), b(invite_cert(desk, ann)), b(join_meta(code))});
  ASSERT_EQ(sent, CborValue::boolean(true)) << outputs();

  // The desk's mirror copies the request from the core on its signal; the user accepts.
  std::optional<CborValue> request;
  ASSERT_TRUE(eventually([&] { return (request = listed_join_request(desk)).has_value(); }, 20000)) << outputs();
  EXPECT_EQ(*request->map_get("luid"), b(ann));
  EXPECT_EQ(*request->map_get("ruid"), b(temp));
  EXPECT_EQ(*request->map_get("name"), t("laptop"));
  Reply accepted = desk.parts.page.call("request.accept", arr({*request->map_get("hash")}));
  ASSERT_TRUE(accepted.ok()) << accepted.error();

  // The desk's core answers the laptop's request; once the laptop has taken Ann, its signer
  // is one of Ann's on the desk's core; the laptop now acts as Ann and its temporary identity
  // is gone. The window is closed in the documents at once, and in the core by the decisions
  // run of the refresh that the core's "identity" signal starts.
  EXPECT_TRUE(eventually([&] { return desk.core_signers(ann).size() == 2u; }, 20000)) << outputs();
  for (auto& [hash, doc] : request_docs(desk.parts.rendered)) {
    if (*doc.map_get("kind") == t("joinWindow")) {
      EXPECT_EQ(*doc.map_get("closed"), CborValue::boolean(true));
    }
  }
  ASSERT_TRUE(eventually([&] {
    auto entry = laptop.core_entry(ann);
    return entry && entry->map_get("privkey") && *entry->map_get("privkey") == CborValue::boolean(true);
  }, 20000)) << outputs();
  EXPECT_FALSE(laptop.core_entry(temp).has_value());
  EXPECT_EQ(laptop.core_signers(ann), desk.core_signers(ann));
  EXPECT_TRUE(eventually([&] { return desk.core_entry(ann)->map_get("joinMode") == nullptr; }, 20000)) << outputs();
  EXPECT_EQ(desk.core_entry(ann)->map_get("joinCode"), nullptr);
  EXPECT_FALSE(listed_join_request(desk).has_value());
  // Another decisions run leaves the window closed.
  run(apply_request_decisions(desk.parts.services, desk.parts.rendered));
  EXPECT_EQ(desk.core_entry(ann)->map_get("joinMode"), nullptr);

  const std::set<std::string> desk_core_before = desk.core_hosts(ann), laptop_core_before = laptop.core_hosts(ann);
  EXPECT_TRUE(desk_core_before.count(desk_host));
  EXPECT_TRUE(laptop_core_before.count(desk_host)) << "the laptop knows the desk from the invite";
  EXPECT_TRUE(laptop_core_before.count(laptop_host));

  // The identity document reaches the laptop. The pull-done hook's reconciliation runs
  // first, while the document names only the desk: the laptop's core keeps its own host.
  // Then the laptop's mirror adds the laptop's host, signed by the laptop's own key of Ann.
  ASSERT_GT(carry_root(desk, laptop, ann), 0u);
  EXPECT_EQ(laptop.document_hosts(ann), std::set<std::string>{desk_host});
  run(reconcile_core_state(laptop.parts.services, laptop.parts.rendered, laptop.parts.bus));
  EXPECT_TRUE(laptop.core_hosts(ann).count(laptop_host)) << "the laptop's core lost its own host";
  run(refresh_core_mirror(laptop.parts.services, laptop.parts.rendered, laptop.parts.bus));
  EXPECT_EQ(laptop.document_hosts(ann), (std::set<std::string>{desk_host, laptop_host})) << outputs();

  // The laptop's edits reach the desk, whose reconciliation (the pull-done hook's) gives
  // its core the laptop's host; the desk's next refresh settles its document too.
  ASSERT_GT(carry_root(laptop, desk, ann), 0u);
  run(reconcile_core_state(desk.parts.services, desk.parts.rendered, desk.parts.bus));
  run(refresh_core_mirror(desk.parts.services, desk.parts.rendered, desk.parts.bus));
  run(reconcile_core_state(laptop.parts.services, laptop.parts.rendered, laptop.parts.bus));
  EXPECT_EQ(desk.document_hosts(ann), (std::set<std::string>{desk_host, laptop_host}));
  EXPECT_EQ(laptop.document_hosts(ann), (std::set<std::string>{desk_host, laptop_host}));

  const std::set<std::string> desk_core_after = desk.core_hosts(ann), laptop_core_after = laptop.core_hosts(ann);
  EXPECT_TRUE(desk_core_after.count(laptop_host)) << outputs();
  for (const std::string& id : desk_core_before) EXPECT_TRUE(desk_core_after.count(id)) << "desk core lost " << id;
  for (const std::string& id : laptop_core_before) EXPECT_TRUE(laptop_core_after.count(id)) << "laptop core lost " << id;
  EXPECT_EQ(desk.core_signers(ann), laptop.core_signers(ann));
}

// The laptop asks to join Ann through the window and gives up before the desk's user
// accepts: Back (the front end removes the temporary identity) or the program quits. The
// acceptance then adds no signer to Ann: her signers stay the desk's alone.
TEST_F(TwoDevices, AJoinGivenUpOnTheNewDeviceLeavesTheIdentitysSigners) {
  struct Case {
    const char* what;
    bool quits;
  } cases[] = {{"Back", false}, {"the program quits", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device desk_now{"desk"}, laptop_now{"laptop"};
    ASSERT_NO_FATAL_FAILURE(desk_now.start(true));
    ASSERT_NO_FATAL_FAILURE(laptop_now.start(false));
    auto outputs_now = [&] { return "desk:\n" + desk_now.core.output() + "\nlaptop:\n" + laptop_now.core.output(); };
    Reply made = desk_now.parts.page.call("identity.create", arr({t("Ann")}));
    ASSERT_TRUE(made.ok()) << made.error();
    const Bytes ann = *made.data().map_get("uid")->as_bytes();
    const std::set<std::string> before = desk_now.core_signers(ann);
    ASSERT_EQ(before.size(), 1u);
    Reply window = desk_now.parts.page.call("joinWindow.open", arr({b(ann)}));
    ASSERT_TRUE(window.ok()) << window.error();
    const std::string code = *window.data().map_get("code")->as_text();
    const Bytes temp = *laptop_now.vesk("identity.create", {t("laptop")}).map_get("uid")->as_bytes();
    ASSERT_EQ(laptop_now.vesk("identity.contact.request.send", {b(temp), b(invite_cert(desk_now, ann)), b(join_meta(code))}),
              CborValue::boolean(true));
    std::optional<CborValue> request;
    ASSERT_TRUE(eventually([&] { return (request = listed_join_request(desk_now)).has_value(); }, 20000)) << outputs_now();

    if (c.quits) laptop_now.core.kill_now();
    else ASSERT_EQ(laptop_now.vesk("identity.remove", {b(temp)}), CborValue::boolean(true));
    // The desk sees the laptop's connection go; then its user accepts.
    ASSERT_TRUE(eventually([&] {
      CborValue pool = desk_now.vesk("connection.pool", {});
      for (const CborValue& e : *pool.as_array())
        if (*e.map_get("ruid") == b(temp)) return false;
      return true;
    }, 20000)) << outputs_now();
    Reply accepted = desk_now.parts.page.call("request.accept", arr({*request->map_get("hash")}));
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_TRUE(desk_now.core.wait_for_output("request db: no live requester connection")) << outputs_now();
    EXPECT_EQ(desk_now.core_signers(ann), before);
    EXPECT_EQ(desk_now.core.output().find("join-identity: Added"), std::string::npos);
    desk_now.core.kill_now();
    laptop_now.core.kill_now();
  }
}

// Two people: Bo and Cy on the laptop ask Ann on the desk to be her contacts. The desk's
// core declines Cy and accepts Bo itself; the desk's mirror writes a request document for
// a pending request only, and one contact document for Bo however often it runs.
TEST_F(TwoDevices, AContactAcceptedOnTheCoreBecomesOneDocumentAndOnlyPendingRequestsAreMirrored) {
  ASSERT_NO_FATAL_FAILURE(start(false, false));
  const Bytes ann = *desk.vesk("identity.create", {t("Ann")}).map_get("uid")->as_bytes();
  const Bytes bo = *laptop.vesk("identity.create", {t("Bo")}).map_get("uid")->as_bytes();
  const Bytes cy = *laptop.vesk("identity.create", {t("Cy")}).map_get("uid")->as_bytes();
  auto core_requests = [&] {
    std::map<Bytes, std::string> status;
    CborValue list = desk.vesk("identity.contact.request.list", {});
    for (const CborValue& r : *list.as_array()) status[*r.map_get("ruid")->as_bytes()] = *r.map_get("status")->as_text();
    return status;
  };
  for (const Bytes& who : {bo, cy})
    ASSERT_EQ(laptop.vesk("identity.contact.request.send", {b(who), b(invite_cert(desk, ann)), b(contact_meta())}),
              CborValue::boolean(true))
        << outputs();
  ASSERT_TRUE(eventually([&] { return core_requests().size() == 2; }, 20000)) << outputs();

  // Cy's request is declined on the core before the mirror runs: the core still lists
  // it, as declined, and the mirror leaves it out.
  ASSERT_EQ(desk.vesk("identity.contact.request.decline", {b(ann), b(cy)}), CborValue::boolean(true));
  ASSERT_EQ(core_requests(), (std::map<Bytes, std::string>{{bo, "pending"}, {cy, "declined"}}));
  auto mirrored = [&] {
    std::vector<std::string> out;
    for (auto& [hash, doc] : request_docs(desk.parts.rendered))
      out.push_back(*doc.map_get("ruid")->as_text() + " " + *doc.map_get("status")->as_text());
    return out;
  };
  for (int pass = 0; pass < 2; ++pass) {
    run(sync_requests(desk.parts.services, desk.parts.rendered));
    EXPECT_EQ(mirrored(), std::vector<std::string>{to_hex(bo) + " pending"}) << "pass " << pass;
  }
  Reply listed = desk.parts.page.call("request.list", arr({}));
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.data().as_array()->size(), 1u);
  EXPECT_EQ(*(*listed.data().as_array())[0].map_get("name"), t("Bo"));

  // Bo's request is accepted on the core: Bo becomes one contact document of Ann.
  ASSERT_EQ(desk.vesk("identity.contact.request.accept", {b(ann), b(bo)}), CborValue::boolean(true)) << outputs();
  for (int pass = 0; pass < 2; ++pass) {
    run(sync_contacts(desk.parts.services, desk.parts.rendered));
    std::vector<CborValue> docs = run(load_contacts(desk.parts.rendered, ann));
    ASSERT_EQ(docs.size(), 1u) << "pass " << pass;
    EXPECT_EQ(*docs[0].map_get("contactUid"), t(to_hex(bo)));
    EXPECT_EQ(*docs[0].map_get("name"), t("Bo"));
  }
  // The accepted request is no longer pending at the core; nothing more is mirrored.
  run(sync_requests(desk.parts.services, desk.parts.rendered));
  EXPECT_EQ(mirrored().size(), 1u);
  // The laptop's identities are no local identities of the desk: no contact of theirs is read.
  EXPECT_TRUE(run(load_contacts(desk.parts.rendered, bo)).empty());
}

}  // namespace two_devices_test
}  // namespace
}  // namespace vesk::dashboard
