// A tray host for tests: a StatusNotifierWatcher on a bus connection that records the
// items registered with it, and calls to those items.
#pragma once

#include <string>
#include <vector>

#include <gio/gio.h>

namespace vesk::shell::testing {

// The test's tray host: a StatusNotifierWatcher that records the items registered.
struct Watcher {
  // Borrowed: the connection must outlive the watcher, whose destructor still uses it.
  GDBusConnection* bus;
  std::vector<std::string> items;
  guint reg = 0, name = 0;

  explicit Watcher(GDBusConnection* c) : bus(c) {
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
      </interface></node>)";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // service points into params, so the string stored here is a copy.
          static_cast<Watcher*>(self)->items.push_back(service);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is handed this, so a watcher must not be moved or copied while registered. It is
    // exported before the name is requested: a tray that reacts to the name finds the method
    // already there.
    reg = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                            nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(info);
    name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  ~Watcher() {
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, reg);
  }

  // Blocks the calling thread for up to 5 seconds. An item served from that same thread's context
  // could not answer meanwhile, so such a call belongs on another thread. A floating args is
  // consumed; the caller unrefs the result, which is null on failure.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                 std::string* error_text = nullptr) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      if (error_text) *error_text = error->message;
      g_error_free(error);
    }
    return r;
  }
  // Gives the value without its variant wrapper, owned by the caller, or null when the call
  // failed; it blocks just as call does.
  GVariant* property(const std::string& dest, const char* path, const char* iface, const char* prop) {
    GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
};

}  // namespace vesk::shell::testing
