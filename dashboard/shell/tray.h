// The tray: the two handlers that act on the window "main" (a menu item chosen, a click
// on the icon), and the icon itself as a StatusNotifierItem on the session bus with its
// menu exported over the dbusmenu interface. The tray host draws both; a left click
// reaches us as Activate, the menu opens on the right button through the exported menu.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "dashboard/shell/commands.h"

namespace vesk::shell {

inline constexpr const char* kTrayId = "vesk-dashboard-tray";
inline constexpr const char* kTrayTooltip = "Vesk";

struct TrayMenuItem {
  std::string id;
  std::string text;
};
// "show" "Show Vesk", then "quit" "Quit Vesk".
const std::vector<TrayMenuItem>& tray_menu_items();

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// What the handlers act on: the window "main" (none when it is gone) and the exit.
struct TrayTarget {
  std::function<WindowControl*()> main_window;
  std::function<void(int code)> exit;
};

// "show": show and focus the window; "quit": exit with code 0; any other id: nothing.
void on_tray_menu_event(const TrayTarget& target, std::string_view item_id);
// A left button released over the icon toggles the window; everything else does
// nothing.
void on_tray_icon_event(const TrayTarget& target, const TrayIconEvent& event);

// The icon: 22 by 22 pixels, RGBA, rows from the top.
inline constexpr int kTrayIconSize = 22;
const std::array<uint8_t, kTrayIconSize * kTrayIconSize * 4>& tray_icon_rgba();

// The names on the bus.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The exported item and menu. Lives on the thread default main context it was made on;
// registers itself with every watcher that appears on the bus.
class TrayIcon {
 public:
  // Connects to the session bus (blocking, once), owns the item's well-known name and
  // exports both objects. Errors: the bus's text.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(TrayTarget target,
                                                                        GDBusConnection* bus = nullptr);
  ~TrayIcon();
  const std::string& bus_name() const { return bus_name_; }
  // Whether a tray host (a StatusNotifierWatcher) is on the bus to show the icon; false
  // until the bus has said so. Without one nothing can bring a hidden window back.
  bool host_present() const { return host_present_; }

 private:
  TrayIcon() = default;
  static void on_item_call(GDBusConnection*, const char* sender, const char* path, const char* iface,
                           const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                    const char* property, GError** error, gpointer self);
  static void on_menu_call(GDBusConnection*, const char* sender, const char* path, const char* iface,
                           const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                    const char* property, GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
  void menu_event(int32_t id, std::string_view event);

  TrayTarget target_;
  GDBusConnection* bus_ = nullptr;
  std::string bus_name_;
  guint name_id_ = 0, watch_id_ = 0, item_reg_ = 0, menu_reg_ = 0;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  bool host_present_ = false;
};

}  // namespace vesk::shell
