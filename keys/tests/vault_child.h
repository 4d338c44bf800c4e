// Runs a vault step in a child process (this test program again, filtered to Child.Run,
// which key_file_test.cpp defines once for the module's test program),
// so that a second process can unlock what the first created. The step is named by
// VESK_KEYS_CHILD ("create:<dir>" or "unlock:<dir>"); the child writes the master key's
// hex to <dir>/master.<step> and the source or error to <dir>/result.<step>.
#pragma once

#include "keys/keys.h"
#include "keys/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace keytest {

inline void write_text(const std::string& path, const std::string& s) {
  std::ofstream(path, std::ios::trunc) << s;
}

inline void child_create(const std::string& dir, const std::string& app) {
  using namespace vesk::keys;
  auto f = create_key_slot_file(dir + "/keyslots.cbor");
  if (!f) return write_text(dir + "/result.create", f.error().message());
  MasterKey m = generate_master_key();
  auto source = choose_keystore(*f, m, dir, app);
  if (!source) return write_text(dir + "/result.create", source.error().message());
  write_text(dir + "/master.create", hex(m.bytes));
  write_text(dir + "/result.create", unlock_source_name(*source));
}

inline void child_unlock(const std::string& dir) {
  using namespace vesk::keys;
  auto file = read_key_slot_file(read_bytes(dir + "/keyslots.cbor"));
  if (!file) return write_text(dir + "/result.unlock", file.error().message());
  for (const auto& s : file->slots)
    if (std::holds_alternative<KeystoreKind>(s.kind)) {
      probe_platform_keystore();
      break;
    }
  auto m = unlock_silent(*file);
  if (!m) return write_text(dir + "/result.unlock", m.error().message());
  if (!*m) return write_text(dir + "/result.unlock", "locked");
  write_text(dir + "/master.unlock", hex((*m)->bytes));
  write_text(dir + "/result.unlock", "unlocked");
}

// The command line that runs one step in a child: "VAR=... <self> --gtest_filter=Child.Run".
inline std::string child_command(const std::string& step, const std::string& dir) {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) self[n] = 0;
  return "VESK_KEYS_CHILD=" + step + ":" + dir + " ASAN_OPTIONS=detect_leaks=0 " + self +
         " --gtest_filter=Child.Run >/dev/null";
}

inline int run_shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace keytest
