// The autostart entry. The file is replaced atomically, so a crash never leaves a half
// entry that the session would try to start.
#include "dashboard/shell/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vesk::shell {

namespace fs = std::filesystem;

std::string autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset. Joined as it is, it would give the relative path
  // "autostart", which depends on the working directory.
  fs::path base = (xdg && *xdg) ? fs::path(xdg) : fs::path(platform::home_dir()) / ".config";
  return (base / "autostart").string();
}

std::string autostart_entry_path(const std::string& name) {
  return (fs::path(autostart_dir()) / (name + ".desktop")).string();
}

// Works in two passes, and the order matters: the second pass must also double the backslashes
// that the first one put in. For /opt/a$b the first pass gives "/opt/a\$b" with its quotes, and
// the second gives "/opt/a\\$b". One backslash in the path therefore ends up as four.
std::string desktop_exec_value(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single '%' in Exec= starts a field code such as %f, so 50% has to be written as 50%%.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry(const std::string& name, const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + desktop_exec_value(program) + "\n"
         "Terminal=false\n"
         "Hidden=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> autostart_enable(const std::string& name, const std::string& program) {
  const std::string dir = autostart_dir();
  // The directory may not exist yet on a new account, and the entry can't be written before it
  // does.
  if (auto made = platform::make_dirs(dir, 0755); !made) return std::unexpected(dir + ": " + made.error());
  const std::string text = autostart_entry(name, program);
  auto written = platform::replace_file(autostart_entry_path(name),
                                        {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0644);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<void, std::string> autostart_disable(const std::string& name) {
  const std::string path = autostart_entry_path(name);
  // An entry that is already gone counts as success, so disabling twice is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(path + ": " + platform::error_text(errno));
  return {};
}

// stat follows symbolic links, so a link to a regular file counts as enabled, while a dangling
// link or a directory of that name does not.
bool autostart_is_enabled(const std::string& name) {
  struct stat st{};
  return ::stat(autostart_entry_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A link that can't be read gives an empty string, so callers should test for that before building
// an entry from the result.
std::string own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace vesk::shell
