// The window state file: ".window-state.json" in the application identifier's folder
// under the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), one member
// per window label. Read when the window is made, written when the program quits.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

namespace vesk::shell {

struct WindowState {
  int width = 0, height = 0;
  int x = 0, y = 0;
  int prev_x = 0, prev_y = 0;  // the position before the window was maximised
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

inline constexpr const char* kWindowStateFile = ".window-state.json";

std::string window_state_path();

// The saved states by label; a missing or unreadable file, or a member that is not a
// state, gives nothing for that label (never an error: the window opens as configured).
std::map<std::string, WindowState> load_window_states(const std::string& path);
std::optional<WindowState> load_window_state(const std::string& path, const std::string& label);

// Writes label's state, keeping the other members of the file as they are.
std::expected<void, std::string> save_window_state(const std::string& path, const std::string& label,
                                                   const WindowState& state);

}  // namespace vesk::shell
