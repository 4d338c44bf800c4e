#include "dashboard/shell/window_state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app-base/app_identifier.h"
#include "platform/platform.h"

namespace vesk::shell {

namespace fs = std::filesystem;
using nlohmann::json;

std::string window_state_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base = (xdg && *xdg) ? fs::path(xdg) : fs::path(platform::home_dir()) / ".config";
  return (base / std::string(app_base::kAppIdentifier) / kWindowStateFile).string();
}

namespace {

json read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  return doc.is_object() ? doc : json::object();
}

std::optional<WindowState> from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  WindowState s;
  auto num = [&](const char* key, int& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<int>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  if (!num("width", s.width) || !num("height", s.height) || s.width <= 0 || s.height <= 0) return std::nullopt;
  num("x", s.x);
  num("y", s.y);
  num("prev_x", s.prev_x);
  num("prev_y", s.prev_y);
  flag("maximized", s.maximized);
  flag("visible", s.visible);
  flag("decorated", s.decorated);
  flag("fullscreen", s.fullscreen);
  return s;
}

}  // namespace

std::map<std::string, WindowState> load_window_states(const std::string& path) {
  std::map<std::string, WindowState> out;
  const json doc = read_file(path);
  for (auto& [label, member] : doc.items())
    if (auto s = from_json(member)) out.emplace(label, *s);
  return out;
}

std::optional<WindowState> load_window_state(const std::string& path, const std::string& label) {
  auto states = load_window_states(path);
  auto it = states.find(label);
  if (it == states.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> save_window_state(const std::string& path, const std::string& label,
                                                   const WindowState& s) {
  json doc = read_file(path);
  doc[label] = json{{"width", s.width},     {"height", s.height},       {"x", s.x},
                    {"y", s.y},             {"prev_x", s.prev_x},       {"prev_y", s.prev_y},
                    {"maximized", s.maximized}, {"visible", s.visible}, {"decorated", s.decorated},
                    {"fullscreen", s.fullscreen}};
  const std::string dir = fs::path(path).parent_path().string();
  if (auto made = platform::make_dirs(dir, 0700); !made) return std::unexpected(dir + ": " + made.error());
  const std::string text = doc.dump();
  auto written = platform::replace_file(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0600);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace vesk::shell
