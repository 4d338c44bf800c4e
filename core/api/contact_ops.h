// Contact, contact-request and join-window operations of the app API (admin only; the
// admin check is the caller's): listing and importing contacts, adding one directly,
// sending a contact or join request to a remote identity, listing, accepting and
// declining incoming requests, and opening or closing the join window of a local
// identity. The requests themselves are core/requests'.
#pragma once

#include "core/api/identity_ops.h"

// identity.contact.list (uid): [{uid, name}] of the contacts that are known.
vesk_api_reply vesk_op_contact_list(vesk_core* core, const vesk::CborValue& args);
// identity.contact.import (document or certificate): {uid, name} of the new contact
// identity; of a contact already held, only a certificate signed by a signer held for it
// is taken: {uid, name, signersAdded}.
vesk_api_reply vesk_op_contact_import(vesk_core* core, const vesk::CborValue& args);
// identity.contact.request.send (luid, cert, meta?): true once stored and sending began.
vesk_api_reply vesk_op_contact_request_send(vesk_core* core, const vesk::CborValue& args);
// identity.contact.request.list (): the incoming requests as summary maps.
vesk_api_reply vesk_op_contact_request_list(vesk_core* core);
// identity.contact.request.accept (luid, ruid): true.
vesk_api_reply vesk_op_contact_request_accept(vesk_core* core, const vesk::CborValue& args);
// identity.contact.request.decline (luid, ruid): true.
vesk_api_reply vesk_op_contact_request_decline(vesk_core* core, const vesk::CborValue& args);
// identity.contact.add (luid, ruid): true.
vesk_api_reply vesk_op_contact_add(vesk_core* core, const vesk::CborValue& args);
// identity.join.enable (uid, {ttl?, code?}): {code, expires, ttl}.
vesk_api_reply vesk_op_join_enable(vesk_core* core, const vesk::CborValue& args);
// identity.join.disable (uid): an ack without data.
vesk_api_reply vesk_op_join_disable(vesk_core* core, const vesk::CborValue& args);
// nearby.contactRequest (luid, ruid, rhid, meta?): true once the contact-request
// connection to that peer heard on the local network is opening.
vesk_api_reply vesk_op_nearby_contact_request(vesk_core* core, const vesk::CborValue& args);
