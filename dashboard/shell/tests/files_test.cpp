// The shell's two files: the autostart entry (its Exec= quoting, written on enable,
// removed on disable) and the window-state file (read back, other windows kept, bad
// contents ignored).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dashboard/shell/autostart.h"
#include "dashboard/shell/window_state.h"

namespace vesk::shell {
namespace {
namespace files_test {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a new, empty directory for the life of one test, so the files under
// test are written there and not in the user's own configuration.
struct ConfigHome {
  fs::path path;
  ConfigHome() {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/vesk-files-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
  }
  ~ConfigHome() {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(path);
  }
};

// A file that cannot be opened reads as empty text.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two layers of escaping are stacked. Quoting the argument puts a backslash before a quote,
// dollar, backtick or backslash, and the desktop file's string escaping then doubles each
// backslash. One backslash in the path so becomes two, then four. A percent sign is doubled
// because a single one starts a field code, and a real newline is written as backslash and n.
TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/vesk", R"("/usr/bin/vesk")"},
      {"/opt/My Apps/vesk", R"("/opt/My Apps/vesk")"},
      {"/opt/a\"b/vesk", R"("/opt/a\\"b/vesk")"},
      {"/opt/$HOME/vesk", R"("/opt/\\$HOME/vesk")"},
      {"/opt/`x`/vesk", R"("/opt/\\`x\\`/vesk")"},
      {"/opt/a\\b/vesk", R"("/opt/a\\\\b/vesk")"},
      {"/opt/100%/vesk", R"("/opt/100%%/vesk")"},
      {"/opt/a\nb/vesk", R"("/opt/a\nb/vesk")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  ConfigHome home;
  const fs::path entry = home.path / "autostart" / "Vesk.desktop";
  EXPECT_FALSE(autostart_is_enabled("Vesk"));
  // The config directory starts empty, so enabling must also create the autostart directory.
  ASSERT_TRUE(autostart_enable("Vesk", "/opt/My Apps/vesk"));
  EXPECT_TRUE(autostart_is_enabled("Vesk"));
  EXPECT_EQ(read(entry),
            "[Desktop Entry]\nType=Application\nName=Vesk\nExec=\"/opt/My Apps/vesk\"\nTerminal=false\n"
            "Hidden=false\nX-GNOME-Autostart-enabled=true\n");
  // Every start writes it again, the same.
  ASSERT_TRUE(autostart_enable("Vesk", "/opt/My Apps/vesk"));
  EXPECT_EQ(read(entry).find("Exec=\"/opt/My Apps/vesk\"\n") != std::string::npos, true);
  ASSERT_TRUE(autostart_disable("Vesk"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(autostart_disable("Vesk")) << "disabling twice is no error";
}

// Saving "main" must merge into what the file already holds. The "broken" entry has text for its
// width, and it is left out on loading without spoiling the entries beside it.
TEST(WindowStateFile, RoundTripKeepsOtherWindows) {
  ConfigHome home;
  const std::string path = window_state_path();
  EXPECT_EQ(path, (home.path / "dev.vesk.desktop" / ".window-state.json").string());
  EXPECT_FALSE(load_window_state(path, "main")) << "no file";

  {
    std::ofstream(path + ".other") << "";
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << R"({"tool":{"width":300,"height":200,"x":1,"y":2,"prev_x":0,"prev_y":0,"maximized":false,
    "visible":true,"decorated":true,"fullscreen":false},"broken":{"width":"wide"}})";
  // The six numbers are all different, so two fields swapped in saving or loading would show.
  const WindowState main{1200, 800, 40, 50, 30, 20, true, false, false, false};
  ASSERT_TRUE(save_window_state(path, "main", main));
  auto states = load_window_states(path);
  ASSERT_TRUE(states.contains("main"));
  ASSERT_TRUE(states.contains("tool")) << "another window's state stays";
  EXPECT_FALSE(states.contains("broken"));
  const WindowState& m = states["main"];
  EXPECT_EQ(std::tie(m.width, m.height, m.x, m.y, m.prev_x, m.prev_y), std::make_tuple(1200, 800, 40, 50, 30, 20));
  EXPECT_EQ(std::tie(m.maximized, m.visible, m.decorated, m.fullscreen), std::make_tuple(true, false, false, false));
  EXPECT_EQ(states["tool"].width, 300);
}

// Text that is empty, cut short, of the wrong shape, with a zero width or without a height gives
// no state at all, not a partly filled one.
TEST(WindowStateFile, UnreadableContentsOpenTheWindowAsConfigured) {
  ConfigHome home;
  const std::string path = window_state_path();
  fs::create_directories(fs::path(path).parent_path());
  for (const char* text : {"", "{", "[1,2]", R"({"main":5})", R"({"main":{"width":0,"height":800}})",
                           R"({"main":{"width":1200}})"}) {
    std::ofstream(path) << text;
    EXPECT_FALSE(load_window_state(path, "main")) << text;
  }
  // A file that does not parse is replaced whole by the next save.
  std::ofstream(path) << "{";
  // Only the size is given; the remaining fields keep their defaults and must still make an entry
  // that loads.
  ASSERT_TRUE(save_window_state(path, "main", WindowState{800, 600}));
  EXPECT_TRUE(load_window_state(path, "main"));
}

}  // namespace files_test
}  // namespace
}  // namespace vesk::shell
