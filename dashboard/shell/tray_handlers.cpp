// The tray's two handlers and the icon's pixels. The handlers keep no state: the
// window's own visibility is the only thing a click changes, and every window error is
// dropped.
#include <cmath>

#include "dashboard/shell/tray.h"

namespace vesk::shell {

const std::vector<TrayMenuItem>& tray_menu_items() {
  static const std::vector<TrayMenuItem> items = {{"show", "Show Vesk"}, {"quit", "Quit Vesk"}};
  return items;
}

void on_tray_menu_event(const TrayTarget& target, std::string_view item_id) {
  if (item_id == "show") {
    WindowControl* w = target.main_window ? target.main_window() : nullptr;
    if (!w) return;
    w->show();
    w->set_focus();
  } else if (item_id == "quit") {
    if (target.exit) target.exit(0);
  }
}

void on_tray_icon_event(const TrayTarget& target, const TrayIconEvent& event) {
  if (event.kind != TrayEventKind::Click || event.button != MouseButton::Left || event.state != ButtonState::Up)
    return;
  WindowControl* w = target.main_window ? target.main_window() : nullptr;
  if (!w) return;
  if (w->is_visible()) {
    w->hide();
    return;
  }
  w->show();
  w->set_focus();
}

// A white ring with a dot, edges softened by the distance to the shape's border.
const std::array<uint8_t, kTrayIconSize * kTrayIconSize * 4>& tray_icon_rgba() {
  static const auto pixels = [] {
    std::array<uint8_t, kTrayIconSize * kTrayIconSize * 4> p{};
    const double c = (kTrayIconSize - 1) / 2.0;
    for (int y = 0; y < kTrayIconSize; y++)
      for (int x = 0; x < kTrayIconSize; x++) {
        const double d = std::hypot(x - c, y - c);
        const double ring = 1.6 - std::abs(d - 8.0);
        const double dot = 3.2 - d;
        const double cover = std::clamp(std::max(ring, dot), 0.0, 1.0);
        uint8_t* px = &p[(y * kTrayIconSize + x) * 4];
        px[0] = px[1] = px[2] = 255;
        px[3] = uint8_t(std::lround(cover * 255));
      }
    return p;
  }();
  return pixels;
}

}  // namespace vesk::shell
