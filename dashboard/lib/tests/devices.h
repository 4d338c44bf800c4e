// What the tests of several devices share: each device a real vesk-core child with the
// dashboard's backend linked to it as its admin app (its own store, rendered.db, vault
// and front-end page), document sync done by hand between two devices' stores, and the
// certificates and request kinds a device sends another.
#pragma once

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/tests/core_process.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/tests/mirror_fixture.h"
#include "sdk/sync/sync.h"

namespace vesk::dashboard::testing {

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

  // Starts the core alone, so that several devices' cores come up side by side; start
  // starts it when this was not called.
  void start_core() {
    std::vector<std::string> args = {vesk_core_path(), "-b", "-l", "-p", "0", "-t", "unix:" + socket()};
    std::vector<std::string> env = {"VESK_STUN_HOST=stun.test.invalid", "VESK_KEYSTORE=off", "VESK_APPS_DIR=" + apps.path};
    if (relay.empty()) args.insert(args.begin() + 1, "-n");
    else env.push_back("VESK_DEFAULT_RELAY=" + relay);
    ASSERT_TRUE(core.start(state.path, std::move(args), env));
    core_started = true;
  }

  // with_setup: the service setup runs (its refresh thread mirrors on the core's
  // signals); without it only the request methods are registered and the test runs each
  // mirror step itself.
  void start(bool with_setup = true) {
    if (!core_started) {
      ASSERT_NO_FATAL_FAILURE(start_core());
    }
    const std::string socket = this->socket();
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

  std::string socket() const { return state.path + "/core.sock"; }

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
  // The relay server ("a.b.c.d:port") the core registers its identities with, or none:
  // the core then stays off every outside address.
  std::string relay;
  sdk::testing::TempDir apps, state;
  CoreChild core;
  bool core_started = false;
  std::shared_ptr<app_base::SharedApp> link = std::make_shared<app_base::SharedApp>();
  DashboardParts parts;
};

// What document sync does for one root: the entries the serving store gives a device of
// the identity are injected into the receiving store under the identity. The count of
// entries the receiving store did not hold yet.
inline size_t carry_root(Device& from, Device& to, const Bytes& uid) {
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
inline Bytes invite_cert(Device& owner, const Bytes& uid) {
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

inline Bytes join_meta(const std::string& code) {
  return encode_value(map({{t("type"), t("join-identity")}, {t("code"), t(code)}}));
}

inline Bytes contact_meta() { return encode_value(map({{t("type"), t("contact")}})); }

}  // namespace vesk::dashboard::testing
