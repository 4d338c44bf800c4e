// The stores of the core's start-up: the identity database, this host in every own
// identity, the apps database, then the relay entries of the own identities.
#include "core/apps/vesk_apps.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/relay/vesk_relay.h"

int vesk_store_init(vesk_core* core) {
  int loaded = vesk_identity_db_load(core);
  vesk_identity_refresh_local_hosts(core);
  vesk_app_db_load(core);
  relay_load_configured(core);
  if (!core->relay_clients) {
    char text[32];
    if (relay_format_default(text, sizeof text) > 0) relay_add(core, text);
  }
  return loaded;
}
