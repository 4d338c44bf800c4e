// A private session bus for a test: a dbus-daemon of its own, started by the test and
// ended with it, and connections to it.
#pragma once

#include <string>

#include <gio/gio.h>

namespace vesk::shell::testing {

class SessionBus {
 public:
  SessionBus() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    GError* error = nullptr;
    daemon_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!daemon_) {
      failure = error->message;
      g_error_free(error);
      return;
    }
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    char* line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
    if (line) address = line;
    else failure = error ? error->message : "dbus-daemon printed no address";
    if (error) g_error_free(error);
    g_free(line);
    g_object_unref(out);
  }
  ~SessionBus() {
    if (daemon_) {
      g_subprocess_force_exit(daemon_);
      g_subprocess_wait(daemon_, nullptr, nullptr);
      g_object_unref(daemon_);
    }
  }

  // A new connection, its messages dispatched on the thread default context of the
  // caller at this moment.
  GDBusConnection* connect() const {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return c;
  }

  std::string address;
  std::string failure;

 private:
  GSubprocess* daemon_ = nullptr;
};

// Runs the default context until done() or the time is up; true when done.
template <typename Done>
bool run_until(Done done, int limit_ms = 10000) {
  const gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace vesk::shell::testing
