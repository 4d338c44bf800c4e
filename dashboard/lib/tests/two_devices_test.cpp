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
#include <set>

#include "dashboard/lib/tests/devices.h"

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
