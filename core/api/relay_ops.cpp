// relay.list, relay.add and relay.remove over the relay client's list of entries.
#include "core/api/relay_ops.h"

#include <cstdio>
#include <cstring>

#include "core/config/vesk_config.h"
#include "core/main/vesk_core.h"
#include "core/relay/vesk_relay.h"

using vesk::CborValue;

namespace {

// A relay server address text is at most this long.
constexpr size_t kAddressMax = 254;
// The most a list answers, as the other network lists.
constexpr size_t kListBuffer = 16384;
// The example in the refusal of a non-text address.
constexpr const char* kExample = "203.0.113.7:40000";

// The address argument of relay.add and relay.remove (verb: "add" or "remove"); the
// text, or null with the refusal in *error.
const std::string* address_arg(const CborValue& args, const char* verb, vesk_api_reply* error) {
  const CborValue* a = args.is_array() && !args.as_array()->empty() ? &(*args.as_array())[0] : nullptr;
  if (!a) {
    *error = vesk_api_reply::err(306, std::string("Could not ") + verb + " relay. Missing parameter 0.");
    return nullptr;
  }
  const std::string* text = a->as_text();
  if (!text) {
    *error = vesk_api_reply::err(306, std::string("Could not ") + verb +
                                          " relay. Expecting string parameter host: " + kExample);
    return nullptr;
  }
  uint8_t ip[4];
  uint16_t port = 0;
  if (text->size() > kAddressMax || text->find('\0') != std::string::npos ||
      vesk_parse_ip_port(text->c_str(), (int)text->size(), ip, &port) != 0) {
    *error = vesk_api_reply::err(306, "Could not read relay address string.");
    return nullptr;
  }
  return text;
}

}  // namespace

vesk_api_reply vesk_op_relay_list(vesk_core* core, const CborValue&) {
  CborValue::Array list;
  for (const vesk_relay_client* e = core->relay_clients; e; e = e->next) {
    char host[32];
    snprintf(host, sizeof host, "%d.%d.%d.%d:%d", e->server_ip[0], e->server_ip[1], e->server_ip[2], e->server_ip[3],
             e->server_port);
    CborValue::Map m;
    m.emplace_back(CborValue::text("host"), CborValue::text(host));
    m.emplace_back(CborValue::text("connected"), CborValue::boolean(e->state == VESK_RELAY_CONNECTED));
    m.emplace_back(CborValue::text("state"), CborValue::text(relay_state_name(e->state)));
    m.emplace_back(CborValue::text("uid"), CborValue::bytes(vesk::Bytes(e->uid, e->uid + 32)));
    list.push_back(CborValue::map(std::move(m)));
  }
  vesk_api_reply r = vesk_api_reply::ack(CborValue::array(std::move(list)));
  if (r.data.size() > kListBuffer) return vesk_api_reply::err(305, "Failed writing cbor.");
  return r;
}

vesk_api_reply vesk_op_relay_add(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  const std::string* address = address_arg(args, "add", &error);
  if (!address) return error;
  relay_add(core, address->c_str());
  vesk_api_reply r = vesk_api_reply::ack(CborValue::boolean(true));
  vesk_config_save(core);
  return r;
}

vesk_api_reply vesk_op_relay_remove(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  const std::string* address = address_arg(args, "remove", &error);
  if (!address) return error;
  uint8_t ip[4];
  uint16_t port = 0;
  vesk_parse_ip_port(address->c_str(), (int)address->size(), ip, &port);
  const bool removed = relay_remove(core, ip, port) > 0;
  vesk_config_save(core);
  return vesk_api_reply::ack(CborValue::boolean(removed));
}
