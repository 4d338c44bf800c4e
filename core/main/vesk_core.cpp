// vesk_core_main: the core's start-up in its fixed order (streams, hooks, options,
// initialisation, stores, node server, local discovery, app interface, DHT, uTP, ICE,
// STUN server), then the loop. Components that fail to start are reported and left
// out; bad options, the node server and the app interface end the start: their exit
// code is returned from vesk_core_main, so an embedding keeps its process.
#include "core/main/vesk_core.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connection/vesk_context.h"
#include "core/dht/vesk_dht.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_loop.h"
#include "core/main/vesk_settings.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/app_transport.h"
#include "core/transports/vesk_utp.h"

static vesk_core g_core_instance;
vesk_core* g_vesk_core = &g_core_instance;
vesk_core_options g_vesk_options;

static const char k_option_string[] = "hbilgQc:C:R:sp:ra:t:d:B:S:T:n";

const char* vesk_core_version_string(void) { return VESK_CORE_VERSION_STRING; }

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

void print_usage(const char* program) {
  vesk_platform_printf(
      "Vesk Core " VESK_CORE_USAGE_VERSION "\n"
      "\n"
      "  Usage: %s [options]\n"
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
      "    -T <host:port> use this STUN server for ICE (default: %s:3478)\n"
      "\n"
      "    Direct client connection:\n"
      "    -c <ip_addr> open a direct client connection to this IP addr\n"
      "    -C <port> use specified TCP destination port when connecting as direct client\n"
      "    -R <alias> The remote party's alias name (in local contact DB)\n"
      "\n",
      program, vesk_settings_stun_host());
}

static int usage_exit(const char* program) {
  print_usage(program);
  return 1;
}

// "host:port": the host up to the first ':' (at most 63 characters kept), the number after it.
static bool split_host_port(const char* text, char host[64], uint16_t* port) {
  const char* colon = strchr(text, ':');
  if (!colon) return false;
  size_t n = (size_t)(colon - text);
  if (n > 63) n = 63;
  memcpy(host, text, n);
  host[n] = '\0';
  *port = (uint16_t)atoi(colon + 1);
  return true;
}

int vesk_core_parse_options(vesk_core* core, int argc, char** argv) {
  vesk_core_options& o = g_vesk_options;
  int c;
  vesk_getopt_reset();
  while ((c = vesk_getopt(argc, argv, k_option_string)) != -1) {
    switch (c) {
      case 'h':
        return usage_exit(argv[0]);
      case 'b':
        log_line("Nearby broadcast disabled");
        o.broadcast = false;
        break;
      case 'l':
        log_line("Nearby listen disabled");
        o.listen = false;
        break;
      case 'i':
        o.claim = true;
        break;
      case 'g':
        log_line("API bound to 0.0.0.0!");
        o.api_any = true;
        break;
      case 'Q':
        o.approve_all = true;
        break;
      case 'c': {
        in_addr addr{};
        if (inet_pton(AF_INET, vesk_optarg, &addr) != 1) {
          log_line("Invalid IP address format");
          return 1;
        }
        memcpy(o.direct_ip, &addr.s_addr, 4);
        break;
      }
      case 'C':
        o.direct_port = (uint16_t)atoi(vesk_optarg);
        break;
      case 'R':
        free(o.remote_alias);
        o.remote_alias = strdup(vesk_optarg);
        break;
      case 's':
        o.server = true;
        break;
      case 'p':
        core->port = (uint16_t)atoi(vesk_optarg);
        o.port_os_chooses = core->port == 0;
        break;
      case 'r':
        o.relay = true;
        break;
      case 'a':
        o.app_port = (uint16_t)atoi(vesk_optarg);
        o.app_interface = true;
        o.legacy_app_server = true;
        break;
      case 't':
        if (app_transport_parse_spec(vesk_optarg) != 0) return 1;
        o.app_interface = true;
        o.legacy_app_server = false;
        break;
      case 'd':
        o.dht = true;
        o.dht_port = (uint16_t)atoi(vesk_optarg);
        break;
      case 'B':
        if (!split_host_port(vesk_optarg, o.bootstrap_host, &o.bootstrap_port)) {
          log_line("Invalid bootstrap format, expected host:port");
          return 1;
        }
        break;
      case 'S':
        o.stun_server = true;
        o.stun_server_port = (uint16_t)atoi(vesk_optarg);
        break;
      case 'T':
        if (!split_host_port(vesk_optarg, o.stun_host, &o.stun_port)) {
          log_line("Invalid -T format, expected host:port");
          return 1;
        }
        break;
      case 'n':
        o.ice_off = true;
        o.relay = false;
        core->no_outside = 1;
        break;
      default:
        return usage_exit(argv[0]);
    }
  }
  return 0;
}

// The stdio transport must take standard output before anything is printed, so that
// no log line reaches the frame stream.
static int prescan_stdio(int argc, char** argv) {
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "stdio") != 0 || strcmp(argv[i - 1], "-t") != 0) continue;
    if (stdio_transport_init() != 0) {
      fprintf(stderr, "Failed to setup stdio transport\n");
      return 1;
    }
    return 0;
  }
  return 0;
}

static int open_app_interface(vesk_core* core) {
  const vesk_core_options& o = g_vesk_options;
  if (o.legacy_app_server || !app_server_has_transports()) return app_tcp_server_init(core, o.app_port) == 0 ? 0 : 1;
  if (app_transports_init(core) != 0) {
    log_line("Failed to setup app transports");
    return 1;
  }
  if (stdio_transport_ready()) stdio_transport_attach_slot();
  if (inproc_transport_ready()) inproc_transport_attach_slots();
  return 0;
}

static void start_dht(vesk_core* core) {
  const vesk_core_options& o = g_vesk_options;
  if (vesk_dht_init(core, o.dht_port) != 0) {
    vesk_platform_printf("Failed to initialize DHT on port %hu\n", o.dht_port);
    return;
  }
  vesk_platform_printf("DHT initialized on port %hu%s\n", o.dht_port, o.dht_port == 0 ? " (random)" : "");
  if (o.bootstrap_host[0] && o.bootstrap_port != 0) {
    if (vesk_dht_bootstrap(core, o.bootstrap_host, o.bootstrap_port) == 0)
      vesk_platform_printf("DHT bootstrap initiated from %s:%hu\n", o.bootstrap_host, o.bootstrap_port);
    else
      vesk_platform_printf("Failed to bootstrap DHT from %s:%hu\n", o.bootstrap_host, o.bootstrap_port);
  }
}

static void start_ice(vesk_core* core) {
  const vesk_core_options& o = g_vesk_options;
  if (o.ice_off) {
    log_line("ICE off (-n)");
    return;
  }
  const char* host = o.stun_host[0] ? o.stun_host : vesk_settings_stun_host();
  uint16_t port = o.stun_host[0] ? o.stun_port : 3478;
  if (vesk_ice_init(core, host, port) != 0) {
    log_line("Failed to initialize ICE");
    return;
  }
  vesk_platform_printf("ICE initialized with STUN server %s:%hu\n", host, port);
  if (vesk_ice_entries_init(core) != 0) log_line("Failed to initialize ICE connections");
}

// The monotonic clock of VESK_CLOCK_LEAD: from the first reading it runs ten times as
// fast until it is lead_ms ahead of the system's clock, then at the system's pace. The
// loop's second counter advances at most once a turn, and a turn lasts at most 100 ms,
// so ten times is as fast as the counter can follow.
static int64_t g_clock_lead_ms;
static int64_t g_clock_origin_ms = -1;

static int64_t leading_clock_ms(void) {
  int64_t now = vesk_default_monotonic_ms();
  if (g_clock_origin_ms < 0) g_clock_origin_ms = now;
  int64_t gained = (now - g_clock_origin_ms) * 9;
  return now + (gained < g_clock_lead_ms ? gained : g_clock_lead_ms);
}

int vesk_core_main(int argc, char** argv) {
  if (int code = vesk_core_start(argc, argv); code != 0) return code;
  // Only the program reads it: an embedding keeps its own clock.
  if (int64_t lead = vesk_settings_clock_lead_s(); lead > 0) {
    g_clock_lead_ms = lead * 1000;
    vesk_platform_set_monotonic_clock(leading_clock_ms);
  }
  vesk_loop_run(g_vesk_core);
  return 0;
}

int vesk_core_start(int argc, char** argv) {
  vesk_core* core = g_vesk_core;
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // Writes to a peer that went away fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (prescan_stdio(argc, argv) != 0) return 1;

  vesk_platform_install_defaults();
  srand(vesk_platform_random_u32());

  if (argc > 1) {
    if (int code = vesk_core_parse_options(core, argc, argv); code != 0) return code;
  } else {
    log_line("Using default parameters. Start with -h for options.");
  }

  vesk_core_init(core);
  core->broadcast = g_vesk_options.broadcast;
  core->claim = g_vesk_options.claim;
  core->approve_all = g_vesk_options.approve_all;
  core->api_any = g_vesk_options.api_any;

  vesk_store_init(core);
  vesk_identity_refresh_local_hosts(core);

  if (g_vesk_options.server && setup_vesk_server(core) != 0) return 1;
  if (g_vesk_options.listen) nearby_listen_init();
  if (open_app_interface(core) != 0) return 1;
  if (g_vesk_options.dht) start_dht(core);

  if (vesk_utp_init(core) != 0) {
    log_line("Failed to initialize uTP");
  } else {
    vesk_platform_printf("uTP initialized%s\n", core->dht ? " (sharing DHT socket)" : " (ICE-only mode)");
    vesk_utp_set_accept_cb(core, vesk_utp_accept, nullptr);
  }
  start_ice(core);
  if (g_vesk_options.stun_server) {
    if (stun_server_start(core, g_vesk_options.stun_server_port) == 0)
      vesk_platform_printf("STUN server listening on port %hu\n", stun_server_port(core));
    else
      vesk_platform_printf("Failed to initialize STUN server on port %hu\n", g_vesk_options.stun_server_port);
  }
  return 0;
}
