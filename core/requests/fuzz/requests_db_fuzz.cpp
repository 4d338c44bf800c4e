// Fuzz target for the requests database file and the contact-request pieces a peer
// controls: the file's bytes go through the parser into records, which are then
// written back, summarised and checked as join meta; the same bytes are also read as
// a certificate whose signature is checked against its own data, and stored as an
// incoming request beside the records read (making room among them) on a disk that
// refuses every write, so that the store is undone.
#include <cstddef>
#include <cstdint>

#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/requests/vesk_requests.h"

static int quiet(const char*, va_list) { return 0; }
static int no_file(const char*, int, int, int) { return -1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(quiet);
    vesk_fs_set_open(no_file);
    ready = true;
  }
  static vesk_core core{};
  const char* why = nullptr;
  vesk_request_db_parse(&core, data, size, &why);
  for (const vesk_request* r = core.requests; r; r = r->next) {
    vesk_request_is_join_meta(r->meta, r->meta_len);
    if (r->cert) vesk_cert_signature_valid(r->cert, r->cert_len, r->cert, r->cert_len);
  }
  static const uint8_t luid[32] = {0x11}, source[4] = {10, 0, 0, 1};
  if (vesk_request_db_add_incoming_from(&core, core.requests ? core.requests->luid : luid, data, size, data,
                                        size > 512 ? 512 : size, source, false))
    __builtin_trap();  // nothing can be stored when the file cannot be written
  vesk_request_db_clear(&core);
  vesk_request_is_join_meta(data, size);
  vesk_cert_signature_valid(data, size, data, size);
  return 0;
}
