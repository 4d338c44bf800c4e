// App transports: the listening endpoints through which local applications reach the
// app stream server ("inproc", "unix:<path>", "tcp:<port>", "stdio"), all behind one
// table of operations so the loop treats them alike, and the legacy app TCP server.
#pragma once

#include <cstdint>

struct vesk_core;

#define VESK_MAX_APP_TRANSPORTS 4
#define VESK_MAX_INPROC_PAIRS 4

struct app_transport_ops {
  const char* name;
  int (*init)(vesk_core* core, const char* spec);
  int (*accept)(int listen_fd);
  long (*read)(int fd, void* buf, unsigned long size);
  long (*write)(int fd, const void* bytes, unsigned long length);
  void (*close)(int fd);
  void (*cleanup)(const char* spec);
};

struct app_transport {
  const app_transport_ops* ops;
  char spec[256];
  int listen_fd;  // -1 until init, and for kinds that do not listen
  int active;
};

int app_transport_parse_spec(const char* spec);
bool app_server_has_transports(void);
int app_transports_init(vesk_core* core);
int app_transport_count(void);
app_transport* app_transport_get(int index);

int inproc_transport_app_fd(int pair);
bool inproc_transport_ready(void);
int inproc_transport_index(void);
int inproc_transport_count(void);
void inproc_transport_attach_slots(void);

int stdio_transport_init(void);
bool stdio_transport_ready(void);
void stdio_transport_attach_slot(void);

// The legacy app TCP server on port; -1 (after its message) when it cannot be opened.
int app_tcp_server_init(vesk_core* core, uint16_t port);
int app_tcp_server_socket(void);  // -1 until opened

int vesk_socketpair(int domain, int type, int protocol, int pair[2]);
