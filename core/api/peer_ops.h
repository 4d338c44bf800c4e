// Payloads between apps on different hosts ("peer.send" for apps, "send" and
// "iceOffer" for peers) and the wire messages {"req"} and {"res"} that carry
// core-to-core requests and replies inside a running node connection.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;
struct vesk_context;
struct vesk_rpc_server_request;

// The largest encoded request or reply one wire message carries.
#define VESK_C2C_MAX_MESSAGE 16352

// Wraps an encoded request as {"req": bytes} (or a reply as {"res": bytes}) and writes
// it encrypted on ctx. The result of vesk_connection_write, or 1 when the message is
// longer than VESK_C2C_MAX_MESSAGE or cannot be encoded (the reason is logged with
// `who` in front).
int32_t vesk_c2c_write(vesk_core* core, vesk_context* ctx, const char* key, const uint8_t* bytes, size_t length,
                       const char* who);

// Room before an encoded message for vesk_c2c_write_around's opening of the wire map.
#define VESK_C2C_WIRE_ROOM 16

// vesk_c2c_write for a message encoded at buf + VESK_C2C_WIRE_ROOM with one more byte
// of buf after it: the wire map is written around the message instead of copying it.
int32_t vesk_c2c_write_around(vesk_core* core, vesk_context* ctx, const char* key, uint8_t* buf, size_t length,
                              const char* who);

void vesk_core_c2c_receive_request(vesk_core* core, vesk_context* ctx, const uint8_t* bytes, size_t length);
void vesk_core_c2c_receive_response(vesk_core* core, vesk_context* ctx, const uint8_t* bytes, size_t length);

// "peer.send" (peer: {luid, ruid, rhid, rsid, protocol}, payload): to an app of this
// host, or as "send" to the peer core over the connection of (luid, ruid, rhid).
void peer_send_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len);
