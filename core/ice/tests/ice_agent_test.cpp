// The agent wrappers over libnice, driven as the core's loop drives them: two agents
// on loopback gather, trade descriptions, connect and carry datagrams both ways; with
// a TURN server they connect through a relayed candidate; and what cannot work is
// refused with its line.
#include <gtest/gtest.h>

#include <cstring>

#include "core/ice/tests/ice_test_support.h"
#include "core/platform/vesk_platform.h"

namespace {
namespace ice_agent_test {

using namespace ice_test;

// Gathers both, gives each the other's description, and runs until both connect.
void connect_pair(IceCore& a, IceCore& b, TestAgent& ta, TestAgent& tb) {
  // Both cores are handed to each wait, because gathering and connecting need the two sides to run
  // together.
  std::vector<vesk_core*> cores = {&a.core, &b.core};
  ASSERT_EQ(vesk_ice_agent_gather(ta.agent), 0);
  ASSERT_EQ(vesk_ice_agent_gather(tb.agent), 0);
  // Descriptions are exchanged only after both sides finish gathering, so each one already holds
  // the candidates found and none has to be passed on later.
  ASSERT_TRUE(run_until(cores, [&] { return ta.gathered && tb.gathered; }, 10000)) << "gathering did not finish";
  ASSERT_EQ(vesk_ice_agent_set_remote(ta.agent, tb.sdp().c_str()), 0);
  ASSERT_EQ(vesk_ice_agent_set_remote(tb.agent, ta.sdp().c_str()), 0);
  // A failed ASSERT returns from this helper alone, which is why the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(run_until(cores, [&] { return ta.connected() && tb.connected(); }, 10000))
      << "states " << ta.state << " and " << tb.state;
}

// Needs a pair that connect_pair has already connected.
void exchange_datagrams(IceCore& a, IceCore& b, TestAgent& ta, TestAgent& tb) {
  std::vector<vesk_core*> cores = {&a.core, &b.core};
  // The controlled side may learn of the nominated pair a moment after the other.
  ASSERT_TRUE(run_until(cores, [&] { return ta.send("ping") && tb.send("pong"); }, 5000));
  ASSERT_TRUE(run_until(cores, [&] { return !ta.received.empty() && !tb.received.empty(); }, 5000));
  // Only the first datagram is compared. The send condition is retried as a whole, so if "ping"
  // goes out while "pong" is refused, "ping" is sent again and may arrive more than once.
  EXPECT_EQ(tb.received.front(), "ping");
  EXPECT_EQ(ta.received.front(), "pong");
}

TEST(IceAgents, TwoAgentsOnLoopbackConnectAndCarryDatagrams) {
  IceCore a, b;
  TestAgent ta(a, true), tb(b, false);
  EXPECT_EQ(ta.state, VESK_AGENT_NEW);
  ASSERT_NO_FATAL_FAILURE(connect_pair(a, b, ta, tb));
  EXPECT_FALSE(ta.candidates.empty()) << "candidates are reported as they are found";
  std::string sdp = ta.sdp();
  EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos) << "loopback is among the local addresses:\n" << sdp;
  EXPECT_STREQ(ta.agent->local_description, sdp.c_str()) << "the wrapper keeps its last description";
  EXPECT_NE(std::string(ta.agent->remote_description).find("a=ice-ufrag"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(exchange_datagrams(a, b, ta, tb));
  char local[64], remote[64];
  // Starts at the opposite of the expected value, so the check below passes only if the call
  // really writes it.
  bool relayed = true;
  ASSERT_TRUE(vesk_ice_agent_selected_pair(ta.agent, local, sizeof local, remote, sizeof remote, &relayed));
  EXPECT_FALSE(relayed);
}

TEST(IceAgents, ThroughTurnServerOnlyRelayedCandidatesAreOfferedAndTheyWork) {
  if (!Coturn::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  Coturn turn;
  ASSERT_TRUE(turn.ready()) << "coturn did not answer on port " << turn.port;
  IceCore a, b;
  // Only core a is given the TURN server, with the last argument asking for relayed candidates
  // alone. Core b keeps its ordinary ones, so a's side is what forces the pair through the relay.
  ASSERT_EQ(vesk_ice_set_turn(&a.core, "127.0.0.1", turn.port, turn.user, turn.password, true), 0);
  TestAgent ta(a, true), tb(b, false);
  ASSERT_NO_FATAL_FAILURE(connect_pair(a, b, ta, tb));
  std::string sdp = ta.sdp();
  EXPECT_NE(sdp.find("typ relay"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("typ host"), std::string::npos) << "relay only:\n" << sdp;
  ASSERT_NO_FATAL_FAILURE(exchange_datagrams(a, b, ta, tb));
  char local[64], remote[64];
  bool relayed = false;
  ASSERT_TRUE(vesk_ice_agent_selected_pair(ta.agent, local, sizeof local, remote, sizeof remote, &relayed));
  EXPECT_TRUE(relayed) << local << " -> " << remote;
}

TEST(IceAgents, WrongTurnPasswordGivesNoRelayedCandidate) {
  if (!Coturn::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  Coturn turn;
  ASSERT_TRUE(turn.ready());
  IceCore a;
  ASSERT_EQ(vesk_ice_set_turn(&a.core, "127.0.0.1", turn.port, turn.user, "not-the-password", true), 0);
  TestAgent ta(a, true);
  ASSERT_EQ(vesk_ice_agent_gather(ta.agent), 0);
  // Refused credentials must not keep gathering from finishing; the failure shows only as a
  // missing relay candidate.
  ASSERT_TRUE(run_until({&a.core}, [&] { return ta.gathered; }, 10000));
  EXPECT_EQ(ta.sdp().find("typ relay"), std::string::npos);
}

// Global because the printf hook is a plain function with no argument for passing an object.
std::string g_lines;
int capture(const char* fmt, va_list ap) {
  char line[512];
  // A line longer than 511 characters is cut in g_lines, while the return value is still the full
  // formatted length.
  int n = vsnprintf(line, sizeof line, fmt, ap);
  g_lines += line;
  return n;
}

// Captures log output for the length of a scope. The destructor puts the default platform
// functions back, so later tests do not write into g_lines.
struct CapturedLines {
  CapturedLines() {
    vesk_platform_install_defaults();
    g_lines.clear();
    vesk_platform_set_printf(capture);
  }
  ~CapturedLines() { vesk_platform_install_defaults(); }
};

TEST(IceAgents, RefusalsAndTheirLines) {
  // Declared before the core and agent, so it is destroyed after them and their teardown is still
  // captured.
  CapturedLines lines;
  IceCore a;
  // The IceCore constructor has already initialised ICE on this core, so this is the second
  // attempt.
  EXPECT_EQ(vesk_ice_init(&a.core, nullptr, 0), -1) << "one context per core";
  EXPECT_EQ(vesk_ice_set_turn(&a.core, "turn.example", 3478, "u", "p", false), -1) << "TURN takes an address";
  TestAgent ta(a, true);
  EXPECT_EQ(vesk_ice_agent_send(ta.agent, reinterpret_cast<const uint8_t*>("x"), 1), -1) << "not connected yet";
  EXPECT_EQ(vesk_ice_agent_set_remote(ta.agent, "this is no description"), -1);
  EXPECT_NE(g_lines.find("vesk_ice: Failed to set remote SDP: "), std::string::npos) << g_lines;
  std::string huge(VESK_ICE_SDP_MAX + 10, 'a');
  EXPECT_EQ(vesk_ice_agent_set_remote(ta.agent, huge.c_str()), -1);

  std::vector<TestAgent*> more;
  // Counting starts at 1 because ta already holds one wrapper. With a limit of N this adds N - 1,
  // which fills the pool and makes the next creation fail.
  for (int i = 1; i < VESK_ICE_AGENTS; i++) more.push_back(new TestAgent(a, false));
  uint8_t id[32] = {};
  EXPECT_EQ(vesk_ice_create_agent(&a.core, id, id, true), nullptr);
  EXPECT_NE(g_lines.find("vesk_ice: Agent pool exhausted"), std::string::npos) << g_lines;
  for (TestAgent* t : more) delete t;
  // Creation succeeds again only because the deleted agents gave their wrappers back; ta still
  // holds its own.
  vesk_ice_agent* again = vesk_ice_create_agent(&a.core, id, id, true);
  EXPECT_NE(again, nullptr) << "destroyed wrappers are free again";
  vesk_ice_destroy_agent(again);
}

TEST(IceAgents, UnansweredStunServerDoesNotHoldGatheringPastTheEntryLimit) {
  // A STUN server that never answers: a bound socket that reads nothing.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  // The port is left at 0, so the system picks a free one, and getsockname reads it back for the
  // core's STUN setting.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  IceCore a("127.0.0.1", ntohs(addr.sin_port));
  TestAgent ta(a, true);
  ASSERT_EQ(vesk_ice_agent_gather(ta.agent), 0);
  auto start = Clock::now();
  // The wait allows 10 s but the check below demands less than 9, so an end that comes just before
  // the timeout still fails.
  ASSERT_TRUE(run_until({&a.core}, [&] { return ta.gathered; }, 10000)) << "gathering must end within 10 s";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(9));
  // The silent server costs only the candidate it would have supplied; local ones must still be
  // offered.
  EXPECT_NE(ta.sdp().find("typ host"), std::string::npos);
  close(silent);
}

}  // namespace ice_agent_test
}  // namespace
