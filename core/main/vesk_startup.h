// What the start-up calls from the configuration, identity, apps and requests stores.
#pragma once

#include <cstdint>

struct vesk_core;

// 0 loaded; -1 cannot be opened; -2 was empty and a fresh one was written; -3 too large.
int vesk_config_load(vesk_core* core);
// The host id; creates the host key on first use.
int vesk_core_get_host_id(vesk_core* core, uint8_t id[32]);
// Identity database, apps database, this host in the own identities, relay entries.
int vesk_store_init(vesk_core* core);
void vesk_identity_refresh_local_hosts(vesk_core* core);
// The service table of registered apps (10 entries).
void vesk_service_table_init(vesk_core* core);
int vesk_request_db_load(vesk_core* core);
// Drops every stored request whose luid or ruid is uid (the identity is removed).
int vesk_request_db_remove_uid(vesk_core* core, const uint8_t uid[32]);
// Answers the pending incoming requests to luid that are now satisfied.
int vesk_request_db_answer(vesk_core* core, const uint8_t luid[32]);
