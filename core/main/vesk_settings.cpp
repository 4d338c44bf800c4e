// Built-in outside addresses and ports, and their environment overrides. The built-in
// addresses are documentation addresses that reach no one until a deployment sets its
// own servers.
#include "core/main/vesk_settings.h"

#include "core/main/vesk_core.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

static const char k_builtin_stun_host[] = "192.0.2.10";
static const uint8_t k_builtin_relay_ip[4] = {192, 0, 2, 10};
static const uint16_t k_builtin_relay_port = 40000;

const char* vesk_settings_stun_host(void) {
  const char* env = getenv("VESK_STUN_HOST");
  return env && env[0] ? env : k_builtin_stun_host;
}

int vesk_settings_default_relay(uint8_t ip[4], uint16_t* port) {
  const char* env = getenv("VESK_DEFAULT_RELAY");
  if (!env || !env[0]) {
    memcpy(ip, k_builtin_relay_ip, 4);
    *port = k_builtin_relay_port;
    return 0;
  }
  const char* colon = strrchr(env, ':');
  if (!colon || colon - env >= 16) return -1;
  char host[16] = {};
  memcpy(host, env, (size_t)(colon - env));
  in_addr addr{};
  long p = strtol(colon + 1, nullptr, 10);
  if (inet_pton(AF_INET, host, &addr) != 1 || p <= 0 || p > 65535) return -1;
  memcpy(ip, &addr.s_addr, 4);
  *port = (uint16_t)p;
  return 0;
}

uint16_t vesk_settings_nearby_port(void) {
  const char* env = getenv("VESK_NEARBY_PORT");
  if (!env || !env[0]) return VESK_NEARBY_PORT;
  char* end = nullptr;
  long p = strtol(env, &end, 10);
  return *end == 0 && p > 0 && p <= 65535 ? (uint16_t)p : VESK_NEARBY_PORT;
}

int64_t vesk_settings_clock_lead_s(void) {
  const char* env = getenv("VESK_CLOCK_LEAD");
  if (!env || !env[0]) return 0;
  char* end = nullptr;
  long s = strtol(env, &end, 10);
  return *end == 0 && s > 0 && s <= 3600 ? s : 0;
}
