// A zeroed core in a fresh working directory, with the default hooks and its log
// captured, for the tests of configuration, keys and identities.
#pragma once

#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline std::string& scratch_log() {
  static std::string log;
  return log;
}

inline int scratch_capture(const char* fmt, va_list ap) {
  char buf[2048];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  scratch_log() += buf;
  return n;
}

class ScratchCore : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(scratch_capture);
    scratch_log().clear();
    char tmpl[] = "/tmp/vesk-identity-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    core_ = new_core();
  }

  void TearDown() override {
    for (vesk_core* c : cores_) {
      relay_free_all(c);
      vesk_identity_clear_all(c);
      if (c->identities) vesk_platform_free(c->identities);
      delete c;
    }
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // A further core over the same directory, as after a restart.
  vesk_core* new_core() {
    auto* c = new vesk_core{};
    cores_.push_back(c);
    return c;
  }

  const std::string& log() const { return scratch_log(); }
  bool logged(const std::string& line) const { return scratch_log().find(line + "\n") != std::string::npos; }

  static std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Files the core moved aside: "<name>.bad-...".
  std::vector<std::string> moved_aside(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string f = e.path().filename();
      if (f.rfind(name + ".bad-", 0) == 0) out.push_back(f);
    }
    return out;
  }

  vesk_core* core_ = nullptr;
  std::string dir_;

 private:
  std::filesystem::path old_cwd_;
  std::vector<vesk_core*> cores_;
};
