// Parsing of the address texts "a.b.c.d:port" (behind "vesk://" or "relay://" or bare); a
// port is a number from 1 to 65535.
#include "core/config/log_line.h"
#include "core/config/vesk_config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Text-to-integer as the core reads its numbers: leading blanks, an optional sign,
// digits; a text without digits gives 0. Saturates instead of overflowing.
long text_to_long(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    if (v < 100000000000L) v = v * 10 + (*s - '0');
    s++;
  }
  return neg ? -v : v;
}

// The port a text names after its last ':', or 0 when that is not a number from 1 to
// 65535: a port out of range is refused rather than taken modulo 65536, which would
// quietly name another port.
uint16_t port_after_colon(const char* colon) {
  const long n = text_to_long(colon + 1);
  return n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

// The address part starts two characters after the first '/', or at the start.
const char* address_start(const char* text) {
  const char* slash = std::strchr(text, '/');
  if (!slash) return text;
  // "x/" or "x:/" leave nothing after the prefix: start at the terminator.
  if (slash[1] == '\0') return slash + 1;
  return slash + 2;
}

}  // namespace

int vesk_parse_ip(const char* text, int, uint8_t ip[4]) {
  if (!text) return 1;
  const char* start = address_start(text);
  const char* colon = std::strchr(start, ':');
  if (!colon) {
    vesk_log_line("IP addr parse error");
    return 1;
  }
  const long len = colon - start;
  if (len >= 16) {
    vesk_log_line("Parse error, IP part seems too long");
    return 1;
  }
  if (len <= 6) {
    vesk_log_line("Parse error, IP part seems too short");
    return 1;
  }
  char part[16];
  std::memcpy(part, start, static_cast<size_t>(len));
  part[len] = '\0';
  const char* fields[4];
  int count = 0;
  fields[count++] = part;
  for (char* p = part; *p; p++) {
    if (*p != '.') continue;
    if (count == 4) {
      count = 5;
      break;
    }
    *p = '\0';
    fields[count++] = p + 1;
  }
  bool numbers = count == 4;
  for (int i = 0; numbers && i < 4; i++) numbers = std::isdigit(static_cast<unsigned char>(fields[i][0]));
  if (!numbers) {
    vesk_log_line("Parse error, IP part is not four dot-separated numbers");
    return 1;
  }
  if (!ip) return 1;
  for (int i = 0; i < 4; i++) ip[i] = static_cast<uint8_t>(static_cast<unsigned long>(text_to_long(fields[i])) & 0xff);
  return 0;
}

int vesk_parse_ip_port(const char* text, int length, uint8_t ip[4], uint16_t* port) {
  uint8_t parsed[4];
  int r = vesk_parse_ip(text, length, ip ? parsed : nullptr);
  if (r != 0) return r;
  if (port) {
    const uint16_t p = port_after_colon(std::strrchr(text, ':'));
    if (p == 0) {
      vesk_log_line("Parse error, port is not a number from 1 to 65535");
      return 1;
    }
    *port = p;
  }
  std::memcpy(ip, parsed, 4);
  return 0;
}

int vesk_parse_port(const char* text, int, uint16_t* port) {
  if (!text || !port) return 1;
  const char* colon = std::strrchr(text, ':');
  if (!colon) return 1;
  const uint16_t p = port_after_colon(colon);
  if (p == 0) return 1;
  *port = p;
  return 0;
}

bool vesk_is_relay_url(const char* text, int length) {
  return text && length >= 8 && std::strncmp(text, "relay://", 8) == 0;
}
