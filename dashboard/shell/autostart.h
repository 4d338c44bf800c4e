// Start at login: an XDG autostart entry, <config>/autostart/<name>.desktop, that starts
// the program's own executable. Enabling writes it whole every time; disabling removes
// it. <config> is $XDG_CONFIG_HOME, else ~/.config.
#pragma once

#include <expected>
#include <string>

namespace vesk::shell {

std::string autostart_dir();
std::string autostart_entry_path(const std::string& name);

// The Exec= value for program with no arguments: the path quoted by the Desktop Entry
// rules (inside double quotes, a backslash before '"', '`', '$' and '\'), '%' doubled,
// then written as a string value (backslashes doubled once more, line breaks escaped).
std::string desktop_exec_value(const std::string& program);

// The whole entry for name and program.
std::string autostart_entry(const std::string& name, const std::string& program);

std::expected<void, std::string> autostart_enable(const std::string& name, const std::string& program);
std::expected<void, std::string> autostart_disable(const std::string& name);
bool autostart_is_enabled(const std::string& name);

// The running program's own executable (/proc/self/exe).
std::string own_executable();

}  // namespace vesk::shell
