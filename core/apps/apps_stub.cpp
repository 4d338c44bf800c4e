// The requests database is not available in this build yet: the core holds no stored
// request.
#include "core/main/vesk_startup.h"

int vesk_request_db_load(vesk_core*) { return -1; }
void vesk_request_db_remove_uid(vesk_core*, const uint8_t*) {}
void vesk_request_db_answer(vesk_core*, const uint8_t*) {}
