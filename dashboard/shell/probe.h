// Refusing a second copy: before anything is built the program asks whether a core
// already answers on the core socket, and holds an exclusive lock on a file in the core
// directory for its whole life, so that two copies started at the same moment cannot
// both run on one core directory. Either finding ends the start: with the running
// copy's window brought back when it is this program's (show_request.h), else with the
// refusal.
#pragma once

#include <expected>
#include <string>

namespace vesk::shell {

// True when a Unix-domain stream connection to path is accepted. Every failure (a path
// of 108 bytes or more, a zero byte, no file, no listener) counts as no core. Nothing is
// written or read; the socket is closed at once.
bool core_answers(const std::string& path);

// The three paragraphs of the refusal, with path as given.
std::string refusal_message(const std::string& path);
inline constexpr const char* kRefusalTitle = "Vesk can't start";

// Writes "[vesk] refusing to start: " and the message to standard error, shows the
// message box when a display is at hand, and ends the process with exit code 1.
[[noreturn]] void refuse_to_start(const std::string& path);

// The file in the core directory that the running copy keeps locked.
inline constexpr const char* kInstanceLockFile = "vesk.lock";

enum class LockOutcome { Held, TakenByAnother };
// Makes dir a private folder (0700; another user's, or one others can write to, is
// refused) and takes the lock on dir/vesk.lock without waiting. The descriptor stays
// open (close-on-exec) for the life of the process. Errors name the folder or file.
std::expected<LockOutcome, std::string> hold_instance_lock(const std::string& dir);

}  // namespace vesk::shell
