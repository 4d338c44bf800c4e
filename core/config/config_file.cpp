// Loading and saving vesk.conf. The file is one CBOR map with indefinite length:
// "version", "id" and "hostSeed" (with the host key), "dhtId" (with the host key once
// the DHT has run), "host_name", "relay". Readers look keys up by name and pass over
// those they do not know, so a core that predates "dhtId" reads the file as before. A save
// encodes first and then replaces the file through a synced temporary file, so a
// crash leaves the old file or the new one, never an empty one; a file that cannot
// be used is moved aside before anything is written in its place.
#include "core/config/core_cbor_form.h"
#include "core/config/log_line.h"
#include "core/config/vesk_config.h"
#include "core/crypto/vesk_crypto.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

using vesk::CborValue;

namespace {

// Reads up to cap bytes; the count read.
long read_all(int fd, uint8_t* buf, long cap) {
  long got = 0;
  while (got < cap) {
    long n = vesk_fs_read(fd, buf + got, static_cast<size_t>(cap - got));
    if (n <= 0) break;
    got += n;
  }
  return got;
}

void copy_text(char* dst, size_t cap, const std::string& s) {
  std::memcpy(dst, s.data(), s.size());
  if (s.size() < cap) dst[s.size()] = '\0';
}

// The relay servers to keep: one text per distinct server of the relay client
// entries, in list order. A core without outside services has no entries; it keeps
// the servers it was configured with.
std::vector<std::string> relay_texts(const vesk_core* core) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& t) {
    for (const auto& o : out)
      if (o == t) return;
    out.push_back(t);
  };
  for (const vesk_relay_client* e = core->relay_clients; e; e = e->next) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d", e->server_ip[0], e->server_ip[1],
                  e->server_ip[2], e->server_ip[3], e->server_port);
    add(text);
  }
  if (!core->relay_clients && core->no_outside) {
    for (uint32_t i = 0; i < core->config_relay_count && i < VESK_CONFIG_RELAYS; i++)
      if (core->config_relays[i][0]) add(std::string(core->config_relays[i], strnlen(core->config_relays[i], 64)));
  }
  return out;
}

void load_relays(vesk_core* core, const CborValue* relay) {
  core->config_relay_count = 0;
  std::memset(core->config_relays, 0, sizeof core->config_relays);
  if (!relay || !relay->is_array()) return;
  for (const auto& e : *relay->as_array()) {
    if (core->config_relay_count >= VESK_CONFIG_RELAYS) break;
    const std::string* t = e.as_text();
    if (!t) continue;
    char* slot = core->config_relays[core->config_relay_count++];
    if (t->size() <= 63) copy_text(slot, 64, *t);
  }
}

}  // namespace

int vesk_config_save(vesk_core* core) {
  CborValue map = CborValue::map();
  vesk::core_form::put(map, "version", CborValue::text(VESK_CORE_CONFIG_VERSION));
  if (core->host_key_present) {
    vesk::core_form::put(map, "id", CborValue::bytes(std::span<const uint8_t>(core->host_id, 32)));
    vesk::core_form::put(map, "hostSeed", CborValue::bytes(std::span<const uint8_t>(core->host_seed, 32)));
    if (core->dht_node_id_present)
      vesk::core_form::put(map, "dhtId", CborValue::bytes(std::span<const uint8_t>(core->dht_node_id, 32)));
  }
  if (core->host_name[0])
    vesk::core_form::put(map, "host_name",
                         CborValue::text(vesk::core_form::storable_text(
                             std::string_view(core->host_name, strnlen(core->host_name, VESK_HOST_NAME_MAX)))));
  auto relays = relay_texts(core);
  if (!relays.empty()) {
    CborValue::Array arr;
    for (auto& r : relays) arr.push_back(CborValue::text(vesk::core_form::storable_text(r)));
    vesk::core_form::put(map, "relay", CborValue::array(std::move(arr)));
  }
  vesk::Bytes bytes;
  vesk::core_form::encode_indefinite(map, bytes);
  if (bytes.size() > VESK_CONFIG_MAX_SIZE) {
    vesk_log_line("error writing configuration");
    return -3;
  }
  auto written = vesk::platform::replace_file(VESK_CONFIG_FILE, bytes, 0600);
  vesk::core_form::entries(map).clear();
  if (!written) {
    const bool open_failed = written.error().rfind("create", 0) == 0;
    vesk_log_line("%s", open_failed ? "could not open configuration db" : "error writing configuration");
    vesk_log_line("%s", written.error().c_str());
    return open_failed ? -1 : -3;
  }
  return static_cast<int>(bytes.size());
}

int vesk_config_load(vesk_core* core) {
  if (!core->host_name[0]) vesk_default_host_name(core->host_name);

  // A missing file is written fresh at once rather than first created empty.
  if (access(VESK_CONFIG_FILE, F_OK) != 0 && errno == ENOENT) {
    vesk_config_save(core);
    return -2;
  }
  int fd = vesk_fs_open(VESK_CONFIG_FILE);
  if (fd < 0) {
    vesk_log_line("Error opening file! Configuration could not be loaded! " VESK_CONFIG_FILE);
    vesk_file_move_aside(VESK_CONFIG_FILE);
    return -1;
  }
  long size = vesk_fs_lseek(fd, 0, 2);
  vesk_fs_lseek(fd, 0, 0);
  if (size <= 0) {
    vesk_fs_close(fd);
    vesk_config_save(core);
    return -2;
  }
  if (size > VESK_CONFIG_MAX_SIZE) {
    vesk_log_line("Configuration load, file too large (4KiB limit). Found: %i bytes.", static_cast<int>(size));
    vesk_fs_close(fd);
    vesk_file_move_aside(VESK_CONFIG_FILE);
    return -3;
  }
  uint8_t buf[VESK_CONFIG_MAX_SIZE];
  long got = read_all(fd, buf, size);
  if (got < size)
    vesk_log_line("Configuration failed to read %i bytes, got %i.", static_cast<int>(size), static_cast<int>(got));
  vesk_fs_close(fd);

  auto parsed = vesk::decode_cbor(std::span<const uint8_t>(buf, static_cast<size_t>(got)));
  const CborValue* map = parsed && parsed->is_map() ? &*parsed : nullptr;
  bool keep_old_file = map == nullptr;

  const CborValue* seed = map ? map->map_get("hostSeed") : nullptr;
  if (seed && seed->is_bytes()) {
    if (seed->as_bytes()->size() != 32) {
      vesk_log_line("vesk.conf: hostSeed has the wrong length; creating a new host key");
      keep_old_file = true;
    } else {
      vesk_host_keypair_from_seed(core, seed->as_bytes()->data());
      // The node id belongs to this host key; one of another length is made anew.
      const CborValue* node_id = map->map_get("dhtId");
      if (node_id && node_id->is_bytes() && node_id->as_bytes()->size() == 32) {
        std::memcpy(core->dht_node_id, node_id->as_bytes()->data(), 32);
        core->dht_node_id_present = 1;
      }
    }
  } else if (map && map->map_get("id")) {
    vesk_log_line("vesk.conf has a host id but no host key; this core becomes a new host");
    keep_old_file = true;
  }

  const CborValue* name = map ? map->map_get("host_name") : nullptr;
  if (name && name->is_text() && name->as_text()->size() <= VESK_HOST_NAME_MAX)
    copy_text(core->host_name, VESK_HOST_NAME_MAX + 1, *name->as_text());
  if (!core->host_name[0]) vesk_default_host_name(core->host_name);

  load_relays(core, map ? map->map_get("relay") : nullptr);
  std::memset(buf, 0, sizeof buf);

  // Whatever replaces this file would lose a host key or data it holds: keep it.
  if (keep_old_file) vesk_file_move_aside(VESK_CONFIG_FILE);
  return 0;
}

void vesk_dht_node_id(vesk_core* core, uint8_t out[32]) {
  vesk_core_get_host_id(core, nullptr);
  if (!core->dht_node_id_present) {
    vesk_platform_fill_random(nullptr, core->dht_node_id, 32);
    core->dht_node_id_present = 1;
    vesk_config_save(core);
  }
  std::memcpy(out, core->dht_node_id, 32);
}
