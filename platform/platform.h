// The Linux layer under every module: OS randomness, clocks, the user's directories,
// the host name, system error texts and atomic file replacement. Everything that the
// program would take from the operating system goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <sys/types.h>

namespace vesk::platform {

// Fills buf from the kernel's cryptographic random source (getrandom). 0 or -1.
int os_random(void* buf, std::size_t len);

// Milliseconds since 1970-01-01 (wall clock) and since an arbitrary start (monotonic).
int64_t wall_clock_ms();
int64_t monotonic_ms();

// $XDG_DATA_HOME, else $HOME/.local/share.
std::string local_app_data_dir();
// $HOME, else the password database's home of the current user, else "".
std::string home_dir();
// gethostname(), "" when it fails.
std::string host_name();
// strerror text of an errno value.
std::string error_text(int err);

// Replaces path with bytes: writes path + ".tmp" (created with mode), fsyncs it,
// renames it over path and fsyncs the directory. On failure the old file stays and
// the temporary file is removed; the error names the step and the system's text.
std::expected<void, std::string> replace_file(const std::string& path,
                                              std::span<const uint8_t> bytes,
                                              mode_t mode = 0600);

// Test hook: called with the step name ("written", "synced", "renamed") during
// replace_file, so a test can end the process between two steps.
void set_replace_file_probe(std::function<void(const char* step)> probe);

// Creates dir and its missing parents with mode (existing folders are left as they are).
std::expected<void, std::string> make_dirs(const std::string& dir, mode_t mode = 0700);

// A folder for the user's keys and databases: created with its missing parents, mode
// 0700; an existing one must be a directory of this user that others cannot write to,
// and is narrowed to 0700 when wider. It is never reached through a symbolic link of
// another user (one of this user or of root is followed). The error is the reason
// alone ("owned by another user (uid N)", "writable by other users", "not a
// directory", "a symbolic link of another user (uid N), not followed" (with the link's
// path when it is a folder above), or the system's text); callers name the folder.
std::expected<void, std::string> ensure_private_dir(const std::string& dir);

// Opens path with flags (O_CREAT makes a missing file with mode 0600) without ever
// following a symbolic link of another user, at path or on the way to it; a link of
// this user or of root is followed. With narrow, a regular file of this user that
// others could read or write is narrowed to 0600. The descriptor, or the reason alone
// as ensure_private_dir gives it (callers name the file); errno holds the system's code
// (ELOOP for a link that is not followed).
std::expected<int, std::string> open_user_file(const std::string& path, int flags, bool narrow);

// Readies path for a database that only this user may read: created empty with mode
// 0600 when missing; an existing regular file of this user (and its -wal, -shm and
// -journal companions) narrowed to 0600; a symbolic link, another kind of file, one of
// another user or one reached through another user's link refused. The error names the
// path. A path whose folder is missing is left alone: the database library fails on it
// with its own message.
std::expected<void, std::string> prepare_private_file(const std::string& path);

}  // namespace vesk::platform
