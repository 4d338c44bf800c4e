// The identity table's layout, shared by the files of core/identity only.
#pragma once

#include "core/identity/vesk_identity.h"
#include "core/platform/vesk_platform.h"

struct vesk_identity_entry {
  uint8_t uid[32];
  vesk_identity identity;
  vesk_identity_entry* bucket_next;
  vesk_identity_entry* prev;
  vesk_identity_entry* next;
};

struct vesk_identity_table {
  vesk_identity_entry** buckets;
  size_t bucket_count;  // a power of two
  size_t count;
  vesk_identity_entry* head;  // insertion order
  vesk_identity_entry* tail;
};

vesk_identity_entry* identity_entry_find(vesk_core* core, const uint8_t uid[32]);
vesk_identity_entry* identity_table_first(vesk_core* core);
bool identity_table_remove(vesk_core* core, const uint8_t uid[32]);
// Frees contacts, hosts, genesis and certificate of a record and clears their fields.
void identity_free_lists(vesk_identity* record);
