// The entry side of moving a relayed connection onto uTP: the uTP callbacks an entry
// installs on its socket. Private to core/ice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ice/vesk_ice.h"

void vesk_ice_install_utp_callbacks(vesk_ice_entry* entry);
void vesk_ice_utp_connected(vesk_core* core, vesk_utp_socket* slot, void* entry);
void vesk_ice_utp_on_read(vesk_core* core, vesk_utp_socket* slot, void* entry, const uint8_t* bytes, size_t length);
void vesk_ice_utp_on_writable(vesk_core* core, vesk_utp_socket* slot, void* entry);
void vesk_ice_utp_on_error(vesk_core* core, vesk_utp_socket* slot, void* entry, int code);
void vesk_ice_utp_on_eof(vesk_core* core, vesk_utp_socket* slot, void* entry);
