// The tray icon on the session bus: a StatusNotifierItem at /StatusNotifierItem under the
// name org.kde.StatusNotifierItem-<pid>-1, its menu as a dbusmenu at /MenuBar. The item
// is not a menu (ItemIsMenu false), so the host sends Activate on a left click and opens
// the exported menu on the right button. Each watcher that appears gets our name.
#include <unistd.h>

#include "dashboard/shell/tray.h"

namespace vesk::shell {

namespace {

// Answers a tray host's D-Bus calls and passes its clicks to the two tray handlers.
// TrayIcon::create parses the two XML descriptions, exports an object for each, asks for the bus
// name and then watches for the watcher; from then on GDBus calls back with the TrayIcon pointer.
// Item calls become icon events, and menu calls are answered from tray_menu_items(), whose ids
// here are list positions. The XML must agree with the callbacks: GDBus refuses names absent from
// it before they reach the code.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// The out arguments here bind the GVariant formats in on_menu_call: GetLayout, for one, must
// return (u(ia{sv}av)), since GDBus checks a reply against the declared types.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// Stays 1 because tray_menu_items() is constant. A menu that changed at run time would need a new
// number and a LayoutUpdated signal for each change.
constexpr uint32_t kMenuRevision = 1;

// Menu item n (1-based) is tray_menu_items()[n - 1]; 0 is the root.
bool is_item(int32_t id) { return id >= 1 && id <= int32_t(tray_menu_items().size()); }

// Takes 0 or an id that passed is_item(); any other would index outside the list. Id 2, for
// example, reads tray_menu_items()[1], labelled "Quit Vesk". The result is a floating reference,
// which the container it is put into takes over.
GVariant* item_properties(int32_t id) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(tray_menu_items()[id - 1].text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Depth counts the levels still wanted: 0 gives the node alone, 1 gives the root with both items,
// and -1 passes -2 down, so it sets no limit. Items are leaves whatever the depth.
GVariant* layout(int32_t id, int32_t depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (int32_t child = 1; is_item(child); child++)
      g_variant_builder_add(&children, "v", layout(child, depth - 1));
  // The "av" in the format takes the builder itself and ends it, so children must not be ended
  // here as well.
  return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
}

GVariant* icon_pixmaps() {
  // ARGB32 in network byte order.
  const auto& rgba = tray_icon_rgba();
  std::vector<uint8_t> argb(rgba.size());
  // Moves alpha from the last byte of a pixel to the first: a half-covered white pixel, stored as
  // 255, 255, 255, 128, becomes 128, 255, 255, 255.
  for (size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  // Copies the 22 * 22 * 4 = 1936 bytes, so argb may go when the function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&list, "(ii@ay)", kTrayIconSize, kTrayIconSize, bytes);
  return g_variant_builder_end(&list);
}

}  // namespace

// Gives an empty reply, which fits all four methods, then maps the call to an icon event. Only
// Activate leads to action, since on_tray_icon_event() ignores buttons other than the left; Scroll
// matches no branch and ends with the reply.
void TrayIcon::on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                            GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  std::string_view m = method;
  g_dbus_method_invocation_return_value(inv, nullptr);
  (void)params;
  // The host does the clicking; each call stands for the click it reports.
  if (m == "Activate") on_tray_icon_event(tray->target_, {TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
  else if (m == "SecondaryActivate")
    on_tray_icon_event(tray->target_, {TrayEventKind::Click, MouseButton::Middle, ButtonState::Up});
  else if (m == "ContextMenu")
    on_tray_icon_event(tray->target_, {TrayEventKind::Click, MouseButton::Right, ButtonState::Up});
}

GVariant* TrayIcon::on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                     GError** error, gpointer) {
  std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(kTrayId);
  if (p == "Title") return g_variant_new_string(kTrayTooltip);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return icon_pixmaps();
  if (p == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &none, kTrayTooltip, "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // Reached when a property is added to kItemXml without a branch above. A getter that returns
  // null must set the error.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Each path replies exactly once, because a reply gives the invocation away and a path without one
// would leave the host waiting. Ids come from the host, so they are tested before they index the
// item list.
void TrayIcon::on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                            GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  std::string_view m = method;
  if (m == "GetLayout") {
    int32_t parent = 0, depth = -1;
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    if (parent != 0 && !is_item(parent))
      return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout(parent, depth)));
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    int32_t id;
    // Unknown ids are left out of the answer without an error: asking for 0, 1 and 7 gives two
    // entries.
    while (g_variant_iter_next(ids, "i", &id))
      if (id == 0 || is_item(id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id));
    g_variant_iter_free(ids);
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
  }
  if (m == "GetProperty") {
    int32_t id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // item_properties() returns a floating reference. Sinking it makes it ours, so that the unref
    // below can release it after the lookup.
    GVariant* props = (id == 0 || is_item(id)) ? g_variant_ref_sink(item_properties(id)) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props) g_variant_unref(props);
    if (!value) return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property");
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
  }
  if (m == "Event") {
    int32_t id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The name points into params, which belong to the invocation that the reply gives away; the
    // copy stays valid for menu_event().
    const std::string ev = event;
    // The reply goes before the action because "quit" calls the exit function, after which there
    // may be no chance to answer.
    g_dbus_method_invocation_return_value(inv, nullptr);
    return tray->menu_event(id, ev);
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    std::vector<std::pair<int32_t, std::string>> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    int32_t id;
    const char* event;
    GVariant* data;
    uint32_t ts;
    // Each round hands out a new reference to data, released at its end; the "&s" name is
    // borrowed, so it is copied into chosen and not freed.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
      if (is_item(id)) chosen.emplace_back(id, event);
      else g_variant_builder_add(&errors, "i", id);
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    for (auto& [i, e] : chosen) tray->menu_event(i, e);
    return;
  }
  if (m == "AboutToShow") return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  if (m == "AboutToShowGroup") {
    GVariantBuilder none, errors;
    g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &none, &errors));
  }
  g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

GVariant* TrayIcon::on_menu_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                     GError** error, gpointer) {
  std::string_view p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Acts on "clicked" alone; other events pass without effect. The id is tested here because Event
// hands it on unchecked. Id 1 becomes "show" and id 2 "quit", the strings on_tray_menu_event()
// compares.
void TrayIcon::menu_event(int32_t id, std::string_view event) {
  if (event != "clicked" || !is_item(id)) return;
  on_tray_menu_event(target_, tray_menu_items()[id - 1].id);
}

// Runs for a watcher already present as well as for one that starts later, so a restarted tray
// gets the item again. It reads bus_name_, which must therefore be set before the watch starts.
void TrayIcon::on_watcher_appeared(GDBusConnection* bus, const char*, const char* owner, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  tray->host_present_ = true;
  // Sent to the owner's unique name, so it reaches the very process that appeared. With no
  // callback the result is dropped: host_present_ tells of the watcher, not of the registration.
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", tray->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

void TrayIcon::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<TrayIcon*>(self)->host_present_ = false;
}

// A failure returns early and lets the unique_ptr run the destructor, which releases just the
// steps already done. The callbacks get the raw address, which stays the same when the unique_ptr
// moves to the caller.
std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(TrayTarget target, GDBusConnection* bus) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->target_ = std::move(target);
  GError* error = nullptr;
  // bus_ owns one reference in either case: a passed connection gets an extra one, and
  // g_bus_get_sync() returns its own.
  tray->bus_ = bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!tray->bus_) {
    std::string text = std::string("tray: session bus: ") + (error ? error->message : "unavailable");
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  tray->item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  tray->menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  static const GDBusInterfaceVTable item_vtable = {&TrayIcon::on_item_call, &TrayIcon::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {&TrayIcon::on_menu_call, &TrayIcon::on_menu_property, nullptr, {}};
  tray->item_reg_ = g_dbus_connection_register_object(tray->bus_, kItemPath, tray->item_info_->interfaces[0],
                                                      &item_vtable, tray.get(), nullptr, &error);
  // The menu is registered only if the item was, because error must still be null when it is
  // passed again.
  if (tray->item_reg_)
    tray->menu_reg_ = g_dbus_connection_register_object(tray->bus_, kMenuPath, tray->menu_info_->interfaces[0],
                                                        &menu_vtable, tray.get(), nullptr, &error);
  if (!tray->item_reg_ || !tray->menu_reg_) {
    std::string text = std::string("tray: ") + (error ? error->message : "cannot export");
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // The pid gives each process its own name: process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1.
  tray->bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // The name is asked for after both objects are exported, so a peer that sees it can already read
  // them. The watch comes last, since its callback sends this name out.
  tray->name_id_ = g_bus_own_name_on_connection(tray->bus_, tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                nullptr, nullptr, nullptr, nullptr);
  tray->watch_id_ = g_bus_watch_name_on_connection(tray->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &TrayIcon::on_watcher_appeared, &TrayIcon::on_watcher_vanished,
                                                   tray.get(), nullptr);
  return tray;
}

// Each id is 0 and each pointer null until its step in create() succeeds, so a half-built object
// can be released too. The watch ends first, to stop new registrations during the teardown, and
// bus_ goes last because the unregister calls use it.
TrayIcon::~TrayIcon() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
  if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
  if (item_info_) g_dbus_node_info_unref(item_info_);
  if (menu_info_) g_dbus_node_info_unref(menu_info_);
  if (bus_) g_object_unref(bus_);
}

}  // namespace vesk::shell
