// vesk-core as a user runs it: options, usage, start-up lines, the node server and the
// sockets a default start opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/main/vesk_core.h"
#include "core_process.h"

namespace {
namespace core_program_test {

// Compared byte for byte with the program's help, so a change to an option's help text has to be
// made here too. %PROG% marks where the program path is printed.
const char kUsage[] =
    "Vesk Core v0.2.0-45-g1556\n"
    "\n"
    "  Usage: %PROG% [options]\n"
    "    -b don't broadcast own uid over local discovery\n"
    "    -l don't listen to local discovery broadcasts\n"
    "\n"
    "    -s start accepting incoming connections (\"server\" mode)\n"
    "    -p <port> listen for incoming connections at this TCP port; 0 lets\n"
    "       the OS choose (printed as \"Node port <n>\", and in host.get)\n"
    "    -r connect to a relay server, for accepting incoming connections via the relay.\n"
    "    -n no outside services: no relay client, no ICE/STUN (local test kernels;\n"
    "       peers are reached at the transports their contacts carry)\n"
    "    -g bind api to 0.0.0.0\n"
    "    -Q approve every app at login, no quarantine (throwaway test/dev\n"
    "       kernels only, never a core holding real identities)\n"
    "\n"
    "    -a <port> start \"App TCP\" interface server at port (legacy)\n"
    "    -t <transport> app transport: tcp:<port>, unix:<path>, or stdio\n"
    "                   (can be specified multiple times for multiple transports)\n"
    "                   Examples: -t tcp:9094 -t unix:/tmp/vesk.sock\n"
    "\n"
    "    -d <port> initialize DHT on specified UDP port (0 = random)\n"
    "    -B <host:port> bootstrap DHT from specified node\n"
    "    -S <port> start STUN server on specified UDP port (0 = random, 3478 = standard)\n"
    "    -T <host:port> use this STUN server for ICE (default: stun.test.invalid:3478)\n"
    "\n"
    "    Direct client connection:\n"
    "    -c <ip_addr> open a direct client connection to this IP addr\n"
    "    -C <port> use specified TCP destination port when connecting as direct client\n"
    "    -R <alias> The remote party's alias name (in local contact DB)\n"
    "\n";

std::string usage_for(const std::string& prog) {
  std::string u = kUsage;
  // Replaces the one %PROG% in the text; 6 is the length of that marker.
  return u.replace(u.find("%PROG%"), 6, prog);
}

// The .invalid domain is reserved and does not resolve, so a start without -n reaches no STUN
// server. kUsage shows the same host as the default, so the two have to change together.
const std::vector<std::string> kTestEnv = {"VESK_STUN_HOST=stun.test.invalid"};

// out and err may contain %USAGE% and %PROG%, which the test fills in because the program path is
// known only at run time.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // exact standard output
  std::string err;  // exact standard error
};

class RefusedStart : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedStart, PrintsItsTextAndExitsWithOneBeforeOpeningAnything) {
  const Refusal& r = GetParam();
  std::string prog = vesk_core_path();
  std::vector<std::string> args{prog};
  args.insert(args.end(), r.args.begin(), r.args.end());
  CoreProcess core;
  core.start(args, make_temp_dir(), kTestEnv);
  // wait_exit also drains both pipes, so the exact comparisons below are made after the program
  // has finished writing.
  EXPECT_EQ(core.wait_exit(), 1);
  std::string want_out = r.out, want_err = r.err;
  for (std::string* s : {&want_out, &want_err}) {
    // %USAGE% is filled first, with the path already in it; the second search then handles
    // messages that name the program themselves, such as "%PROG%: illegal option -- x". Each
    // marker is replaced once per stream.
    size_t at = s->find("%USAGE%");
    if (at != std::string::npos) s->replace(at, 7, usage_for(prog));
    at = s->find("%PROG%");
    if (at != std::string::npos) s->replace(at, 6, prog);
  }
  EXPECT_EQ(core.out, want_out);
  EXPECT_EQ(core.err, want_err);
  // The port line is printed when the node server opens, so finding it would mean that the core
  // opened a socket before refusing its options.
  EXPECT_FALSE(std::regex_search(core.out, std::regex("Node port [0-9]")));
}

// "-bx" shows that options take effect from left to right: the line for b is printed before x is
// refused. For the fifth transport the expected output is the error alone, with no line for the
// four accepted before it.
INSTANTIATE_TEST_SUITE_P(
    Options, RefusedStart,
    ::testing::Values(
        Refusal{"help", {"-h"}, "%USAGE%", ""},
        Refusal{"help_after_other_options", {"-n", "-h"}, "%USAGE%", ""},
        Refusal{"unknown_option", {"-x"}, "%USAGE%", "%PROG%: illegal option -- x\n"},
        Refusal{"unknown_in_group", {"-bx"}, "Nearby broadcast disabled\n%USAGE%", "%PROG%: illegal option -- x\n"},
        Refusal{"missing_argument", {"-n", "-p"}, "%USAGE%", "%PROG%: option requires an argument -- p\n"},
        Refusal{"bootstrap_without_colon", {"-p", "0", "-B", "foo"}, "Invalid bootstrap format, expected host:port\n", ""},
        Refusal{"stun_without_colon", {"-p", "0", "-T", "foo"}, "Invalid -T format, expected host:port\n", ""},
        Refusal{"direct_address_three_numbers", {"-c", "1.2.3"}, "Invalid IP address format\n", ""},
        Refusal{"unknown_transport", {"-t", "pipe:x"},
                "Error: Unknown transport spec 'pipe:x'\n  Supported: tcp:<port>, unix:<path>, stdio, inproc\n", ""},
        Refusal{"fifth_transport",
                {"-t", "tcp:1", "-t", "tcp:2", "-t", "tcp:3", "-t", "tcp:4", "-t", "tcp:5"},
                "Error: Maximum 4 transports supported\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts a core that stays off every outside address, waits for its last start-up line.
struct RunningCore {
  CoreProcess proc;
  // The core runs in this directory, so a relative "unix:s" creates its socket at dir + "/s". Each
  // instance has a fresh directory and therefore creates a new host key.
  std::string dir = make_temp_dir();
  int port = 0;
  // private_net: in a network namespace of its own when the system allows it, for
  // options that name fixed ports.
  explicit RunningCore(std::vector<std::string> options, bool private_net = false) {
    std::vector<std::string> args{vesk_core_path()};
    args.insert(args.end(), options.begin(), options.end());
    std::function<void()> before;
    // The lambda runs in the child between fork and exec, so the test process keeps its own
    // network. When namespaces are not available, before stays empty and the core starts on the
    // normal network. Exit code 126 sets this failure apart from the 127 that start uses.
    if (private_net && private_network_available()) before = [] {
      if (!enter_private_network()) _exit(126);
    };
    proc.start(args, dir, kTestEnv, before);
    // This line is printed only with -n, so options must include it or the wait runs to its bound.
    EXPECT_TRUE(proc.wait_for_output("ICE off (-n)\n")) << proc.out << proc.err;
    std::smatch m;
    // port stays 0 when the line is missing, which is why tests that connect check for a port
    // above 0 first.
    if (std::regex_search(proc.out, m, std::regex("Node port (\\d+)\n"))) port = std::stoi(m[1]);
  }
};

// Equivalent spellings give the same start-up.
struct Spelling {
  const char* name;
  std::vector<std::string> a, b;
};

class Spellings : public ::testing::TestWithParam<Spelling> {};

TEST_P(Spellings, GiveTheSameStartUp) {
  const Spelling& s = GetParam();
  auto run = [](std::vector<std::string> opts) {
    // The shared options follow the ones under test, so the attached "-p0" is parsed first and
    // then repeated as "-p 0" with the same value.
    opts.insert(opts.end(), {"-n", "-p", "0", "-t", "unix:s"});
    // The private network is for the "-d 6882" case, which names a fixed UDP port.
    RunningCore core(opts, true);
    std::string out = core.proc.out;
    // The port, the descriptor number and the host id change from run to run, so they are masked
    // before the two outputs are compared.
    out = std::regex_replace(out, std::regex("Node port \\d+"), "Node port N");
    out = std::regex_replace(out, std::regex("\\(fd \\d+\\)"), "(fd F)");
    out = std::regex_replace(out, std::regex("New host id: [0-9a-f ]+"), "New host id: H");
    return out;
  };
  std::string a = run(s.a), b = run(s.b);
  EXPECT_EQ(a, b);
  // Two outputs that are both empty would also be equal; this proves that the core really started.
  EXPECT_NE(a.find("Node port N"), std::string::npos) << a;
}

INSTANTIATE_TEST_SUITE_P(Options, Spellings,
                         ::testing::Values(Spelling{"grouped_flags", {"-rs"}, {"-r", "-s"}},
                                           Spelling{"grouped_discovery_flags", {"-bl"}, {"-b", "-l"}},
                                           Spelling{"attached_argument", {"-d6882"}, {"-d", "6882"}},
                                           Spelling{"attached_port", {"-b", "-l", "-p0"}, {"-b", "-l", "-p", "0"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoreStartUp, LinesInOrderWithTheDhtOnARandomPort) {
  RunningCore core({"-b", "-l", "-d", "0", "-p", "0", "-n", "-t", "unix:s"});
  // The whole output is compared, so an extra, missing or reordered line fails. The port is taken
  // from the core's own output, while the descriptor and host id are masked.
  std::string want =
      "Nearby broadcast disabled\n"
      "Nearby listen disabled\n"
      "Creating new host key\n"
      "New host id: H\n"
      "Node port " + std::to_string(core.port) + "\n"
      "App transport: unix:s (fd F)\n"
      "DHT initialized on port 0 (random)\n"
      "uTP initialized (sharing DHT socket)\n"
      "ICE off (-n)\n";
  std::string out = std::regex_replace(core.proc.out, std::regex("\\(fd \\d+\\)"), "(fd F)");
  EXPECT_EQ(std::regex_replace(out, std::regex("New host id: [0-9a-f ]+"), "New host id: H"), want);
  EXPECT_GT(core.port, 0);
}

// Connects to the port on 127.0.0.1 from the loopback address `from`.
int connect_to(int port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (inet_pton(AF_INET, from, &source.sin_addr) != 1 || bind(fd, (sockaddr*)&source, sizeof source) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// True when the core closed the connection within the bound.
bool closed_by_core(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // No event within the bound means that the connection is still open. A timeout of 0 only looks
  // at the state at this moment.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // A read of 0 is end of file. If the core had sent data instead, one byte of it would be
  // consumed and the answer would be false.
  return read(fd, &c, 1) == 0;
}

// Connections that have not authenticated take contexts in pool order, at most eight
// from one address (the rest of the pool stays for others and for this node's own
// dials); one that leaves makes room for the next.
TEST(NodeServer, ConnectionsClaimContextsInPoolOrderUpToTheirAddressLimit) {
  RunningCore core({"-n", "-b", "-l", "-p", "0", "-t", "unix:s"});
  ASSERT_GT(core.port, 0);
  std::vector<int> clients;
  for (int i = 0; i < 8; i++) {
    int fd = connect_to(core.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // Contexts are claimed in pool order, with connection ids from 1.
  EXPECT_TRUE(core.proc.wait_for_output("in vesk context 0 (id 1)\n")) << core.proc.out;
  // Waiting for id 8 makes sure that all eight connections have been accepted before the ninth one
  // tries.
  EXPECT_TRUE(core.proc.wait_for_output("in vesk context 7 (id 8)\n")) << core.proc.out;
  EXPECT_TRUE(std::regex_search(core.proc.out, std::regex("\nNode connection from 127\\.0\\.0\\.2:\\d+ in vesk context 0 \\(id 1\\)\n")))
      << core.proc.out;
  int extra = connect_to(core.port, "127.0.0.2");
  // The connect itself succeeds, because the kernel completes it before the core accepts; the
  // refusal shows only as a close afterwards.
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(core.proc.wait_for_output("Refusing a connection from 127.0.0.2: 8 of its connections have not "
                                        "authenticated yet\nNo new Vesk connections can be accepted!\n"))
      << core.proc.out;
  EXPECT_TRUE(closed_by_core(extra, 5000));
  close(extra);
  // The eight earlier connections must survive the refusal of the ninth.
  for (int fd : clients) EXPECT_FALSE(closed_by_core(fd, 0));
  // Another address is not held back.
  int other = connect_to(core.port, "127.0.0.3");
  ASSERT_GE(other, 0);
  // The refused connection used up neither a context nor an id, so this one gets context 8 and id
  // 9.
  EXPECT_TRUE(core.proc.wait_for_output("in vesk context 8 (id 9)\n")) << core.proc.out;

  // A client that leaves frees its context for the next connection.
  close(clients[0]);
  int again = connect_to(core.port, "127.0.0.2");
  ASSERT_GE(again, 0);
  // The context number is reused but ids keep counting: context 0, first held by id 1, now belongs
  // to id 10.
  EXPECT_TRUE(core.proc.wait_for_output("in vesk context 0 (id 10)\n")) << core.proc.out;
  EXPECT_FALSE(closed_by_core(again, 0));
  size_t first = core.proc.out.find("No new Vesk connections");
  // A second match after the first would mean that another connection was refused; exactly one
  // refusal is expected in the whole run.
  EXPECT_EQ(core.proc.out.find("No new Vesk connections", first + 1), std::string::npos);
  close(again);
  close(other);
  for (size_t i = 1; i < clients.size(); i++) close(clients[i]);
}

// Listening sockets of a namespace, from /proc: "tcp 0100007F:2386" style entries.
std::vector<std::string> listening(pid_t pid) {
  std::vector<std::string> found;
  for (const char* proto : {"tcp", "udp"}) {
    // /proc/<pid>/net shows the sockets of that process's network namespace, so the process must
    // still be running when this is read.
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + proto);
    std::string line;
    // Skips the line of column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      if (std::string(proto) == "udp" || state == "0A") found.push_back(std::string(proto) + " " + local);
    }
  }
  return found;
}

struct Listening {
  const char* name;
  std::vector<std::string> options;
  const char* last_line;  // the last start-up line
  // Entries are written exactly as listening() returns them, protocol first, then the address and
  // port in hex.
  std::vector<std::string> present, absent;
};

class ListensWhere : public ::testing::TestWithParam<Listening> {};

// Each start runs in a network namespace of its own, so fixed ports are free and
// nothing can leave the machine.
TEST_P(ListensWhere, OpensTheSocketsItsOptionsName) {
  // Falling back to the normal network is not possible here: sockets of other programs would
  // appear in the list, and fixed ports could be taken.
  if (!private_network_available()) GTEST_SKIP() << "no network namespaces here";
  const Listening& c = GetParam();
  std::vector<std::string> args{vesk_core_path()};
  args.insert(args.end(), c.options.begin(), c.options.end());
  CoreProcess proc;
  proc.start(args, make_temp_dir(), kTestEnv, [] {
    if (!enter_private_network()) _exit(126);
  });
  // The sockets are listed only after the last start-up line; looking earlier could miss one that
  // the core had yet to open.
  ASSERT_TRUE(proc.wait_for_output(c.last_line)) << proc.out << proc.err;
  auto sockets = listening(proc.pid);
  auto has = [&](const std::string& s) { return std::find(sockets.begin(), sockets.end(), s) != sockets.end(); };
  // present is a minimum rather than the full list: a socket named in neither list does not fail
  // the test.
  for (const auto& s : c.present) EXPECT_TRUE(has(s)) << s << " missing; output:\n" << proc.out;
  for (const auto& s : c.absent) EXPECT_FALSE(has(s)) << s << " should not listen";
}

// Ports in /proc's hex: 37009 9091, 9094 2386, 9090 2382, 9000 2328, 9100 238C.
INSTANTIATE_TEST_SUITE_P(
    Starts, ListensWhere,
    ::testing::Values(
        Listening{"defaults",
                  {},
                  "ICE initialized with STUN server stun.test.invalid:3478\n",
                  {"tcp 00000000:9091", "tcp 0100007F:2386", "udp 00000000:2382"},
                  {}},
        Listening{"api_on_all_addresses",
                  {"-n", "-g"},
                  "ICE off (-n)\n",
                  {"tcp 00000000:2386"},
                  {"tcp 0100007F:2386"}},
        Listening{"no_discovery_listen", {"-n", "-l"}, "ICE off (-n)\n", {"tcp 00000000:9091"}, {"udp 00000000:2382"}},
        Listening{"legacy_given_last_wins",
                  {"-n", "-t", "tcp:9000", "-a", "9100"},
                  "ICE off (-n)\n",
                  {"tcp 0100007F:238C"},
                  {"tcp 0100007F:2328"}},
        Listening{"transport_given_last_wins",
                  {"-n", "-a", "9100", "-t", "tcp:9000"},
                  "ICE off (-n)\n",
                  {"tcp 0100007F:2328"},
                  {"tcp 0100007F:238C", "tcp 0100007F:2386"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalDiscovery, PortInUseDisablesDiscoveryAndTheCoreGoesOn) {
  if (!private_network_available()) GTEST_SKIP() << "no network namespaces here";
  CoreProcess proc;
  // -l is left out because listening for discovery is the feature under test; -b turns off only
  // the broadcasts.
  proc.start({vesk_core_path(), "-n", "-b", "-p", "0", "-t", "unix:s"}, make_temp_dir(), kTestEnv, [] {
    if (!enter_private_network()) _exit(126);
    // Hold the discovery port without address reuse, so the core's bind fails.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The socket is neither closed nor marked close-on-exec, so it survives exec and the port
    // stays taken inside the core's own process.
    addr.sin_port = htons(9090);
    // Code 125 tells a failed bind apart from a failed move into the namespace, which exits with
    // 126.
    if (bind(s, (sockaddr*)&addr, sizeof addr) != 0) _exit(125);
  });
  ASSERT_TRUE(proc.wait_for_output("ICE off (-n)\n")) << proc.out << proc.err;
  EXPECT_NE(proc.err.find("local discovery bind(): Address already in use\n"), std::string::npos) << proc.err;
  EXPECT_NE(proc.out.find("Local discovery listening disabled\n"), std::string::npos) << proc.out;
  // wait_exit returns -1 when the 300 ms pass with the child still running, which is the wanted
  // outcome here.
  EXPECT_EQ(proc.wait_exit(300), -1) << "the core must keep running";
}

int connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts an overlong path to the size of sun_path and always ends it with a null byte.
  // The short directory names from make_temp_dir stay within that size.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ProgramAppSlots, TwentyAppsAreServedAndTheNextIsClosed) {
  RunningCore core({"-n", "-b", "-l", "-p", "0", "-t", "unix:s"});
  std::string path = core.dir + "/s";
  std::vector<int> apps;
  for (int i = 0; i < 20; i++) {
    int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    apps.push_back(fd);
  }
  // With 20 slots taken this is the 21st app. As with TCP, connect succeeds and the refusal
  // arrives as a close.
  int extra = connect_unix(path);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(core.proc.wait_for_output("No vacant app connection found!\n")) << core.proc.out;
  EXPECT_TRUE(closed_by_core(extra, 5000));
  close(extra);
  // An app that leaves frees its slot for the next one. Listeners are served before
  // the slots in a turn, so a connection arriving in the turn that sees the leave may
  // still be refused: retry a bounded number of times.
  close(apps[0]);
  bool served = false;
  for (int attempt = 0; attempt < 20 && !served; attempt++) {
    int again = connect_unix(path);
    ASSERT_GE(again, 0);
    // A connection that stays open for 500 ms counts as served, so the one that succeeds costs
    // that full time, while a refused one returns as soon as it is closed. Twenty attempts
    // therefore take about 10 seconds at most.
    served = !closed_by_core(again, 500);
    // Closed in either case, so that an attempt does not hold a slot of its own.
    close(again);
  }
  EXPECT_TRUE(served);
  for (size_t i = 1; i < apps.size(); i++) close(apps[i]);
}

struct TransportStart {
  const char* name;
  std::vector<std::string> transports;
  // Parentheses in the expected text have to be escaped, and \\d+ covers descriptor numbers that
  // differ between runs.
  std::string want;  // a regular expression over standard output
  int exit_code;     // -1: keeps running
};

class TransportStarts : public ::testing::TestWithParam<TransportStart> {};

TEST_P(TransportStarts, ReportEachTransport) {
  const TransportStart& c = GetParam();
  std::vector<std::string> args{vesk_core_path(), "-n", "-b", "-l", "-p", "0"};
  // Each transport gets its own -t, in the order given, which the case with inproc and unix relies
  // on when it matches two lines in a row.
  for (const auto& t : c.transports) args.insert(args.end(), {"-t", t});
  CoreProcess proc;
  proc.start(args, make_temp_dir(), kTestEnv);
  if (c.exit_code >= 0) {
    // A start that fails is awaited to its end, so the pattern can require with $ that nothing
    // follows the error.
    EXPECT_EQ(proc.wait_exit(), c.exit_code);
  } else {
    // For a core that keeps running, the transport lines come before this one, so they have been
    // captured once it appears.
    ASSERT_TRUE(proc.wait_for_output("ICE off (-n)\n")) << proc.out << proc.err;
  }
  EXPECT_TRUE(std::regex_search(proc.out, std::regex(c.want))) << proc.out;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, TransportStarts,
    ::testing::Values(
        TransportStart{"one_inproc_pair", {"inproc"}, "\nApp transport: inproc \\(1 app, fd0 \\d+\\)\n", -1},
        TransportStart{"three_inproc_pairs", {"inproc:3"}, "\nApp transport: inproc \\(3 apps, fd0 \\d+\\)\n", -1},
        TransportStart{"inproc_and_unix", {"inproc", "unix:s"},
                       "inproc \\(1 app, fd0 \\d+\\)\nApp transport: unix:s \\(fd \\d+\\)\n", -1},
        TransportStart{"tcp_port_zero",
                       {"tcp:0"},
                       "TCP transport: invalid port '0'\nError: Failed to setup transport 0\nFailed to setup app "
                       "transports\n$",
                       1},
        TransportStart{"unix_without_path", {"unix:"}, "Unix transport: path required\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StdioTransport, KeepsLogLinesOffTheFrameStream) {
  CoreProcess proc;
  proc.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "stdio"}, make_temp_dir(), kTestEnv);
  // With stdio as the transport, standard output carries frames, so the start-up lines are awaited
  // on standard error.
  ASSERT_TRUE(proc.wait_for_error("ICE off (-n)\n")) << proc.err;
  EXPECT_NE(proc.err.find("App transport: stdio\n"), std::string::npos) << proc.err;
  // No app has sent anything, so even one byte here would be a log line that had strayed into the
  // frames.
  EXPECT_EQ(proc.out, "");
}

TEST(LocalDiscovery, BroadcastWithoutARouteIsIgnored) {
  if (!private_network_available()) GTEST_SKIP() << "no network namespaces here";
  // The child calls the library function directly instead of running the program; the fork keeps
  // the namespace change out of the test process.
  pid_t pid = fork();
  if (pid == 0) {
    // Only loopback exists here: the limited broadcast has no route.
    if (!enter_private_network()) _exit(2);
    // Static storage starts zeroed, so only the field that matters is set below, and the object
    // does not take up stack.
    static vesk_core core;
    core.broadcast = 1;
    const uint8_t datagram[] = {'V', '.', 0xA0};
    int rc = nearby_broadcast_send(&core, datagram, sizeof datagram);
    // Success needs both a return of 0 and broadcasting still switched on, so a send without a
    // route must not disable later ones. Code 1 means the check failed, 2 that the namespace could
    // not be entered.
    _exit(rc == 0 && core.broadcast == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Checked first because WEXITSTATUS has a meaning only for a child that exited normally, not for
  // one ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A TCP port this test holds (listening on all addresses), so the core cannot bind it.
struct HeldPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  HeldPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    // The zeroed address means all interfaces and port 0, so the kernel picks a free port and
    // tests running side by side do not collide.
    bind(fd, (sockaddr*)&addr, sizeof addr);
    listen(fd, 1);
    // The chosen port is known only after bind and is read back here; ntohs turns it into the
    // number passed on the command line.
    getsockname(fd, (sockaddr*)&addr, &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd); }
};

TEST(Binding, NodePortInUseEndsTheCore) {
  // Declared before proc and so destroyed after it: the port stays taken for the whole life of the
  // core.
  HeldPort held;
  CoreProcess proc;
  proc.start({vesk_core_path(), "-n", "-b", "-l", "-p", std::to_string(held.port), "-t", "unix:s"}, make_temp_dir(),
             kTestEnv);
  EXPECT_EQ(proc.wait_exit(), 1);
  // An exact match, so the bind error must be the only thing on standard error; the line with the
  // port number goes to standard output.
  EXPECT_EQ(proc.err, "ERROR on binding vesk server socket: Address already in use\n");
  EXPECT_NE(proc.out.find("setup_vesk_server: Trying to bind port " + std::to_string(held.port) + " failed.\n"),
            std::string::npos)
      << proc.out;
}

TEST(Binding, AppPortInUseEndsTheCore) {
  HeldPort held;
  CoreProcess proc;
  // -p 0 lets the node server bind without conflict, so the app port is the one that fails. A
  // listener on all addresses also blocks a bind of the same port on loopback.
  proc.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-a", std::to_string(held.port)}, make_temp_dir(),
             kTestEnv);
  EXPECT_EQ(proc.wait_exit(), 1);
  EXPECT_EQ(proc.err, "ERROR on binding: Address already in use\n");
}

}  // namespace core_program_test
}  // namespace
