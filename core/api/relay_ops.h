// The relay operations of the app API: relay.list shows every relay entry, relay.add
// and relay.remove change the list of servers and save vesk.conf. The entries and
// their connections are the relay client's (core/relay); the admin check is the
// caller's.
#pragma once

#include "core/api/identity_ops.h"

// relay.list (): [{host, connected, state, uid}].
vesk_api_reply vesk_op_relay_list(vesk_core* core, const vesk::CborValue& args);
// relay.add (address): true once the server is listed for the own identities.
vesk_api_reply vesk_op_relay_add(vesk_core* core, const vesk::CborValue& args);
// relay.remove (address): true when at least one entry was removed.
vesk_api_reply vesk_op_relay_remove(vesk_core* core, const vesk::CborValue& args);
