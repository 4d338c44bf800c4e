#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/main/vesk_core.h"

namespace {
namespace getopt_test {

struct Case {
  const char* name;
  const char* optstring;
  std::vector<std::string> args;  // after the program name
  std::string want;               // each result as "c" or "c=arg", then "|" and optind
};

class Getopt : public ::testing::TestWithParam<Case> {};

TEST_P(Getopt, ScansLikePosixGetopt) {
  const Case& c = GetParam();
  std::vector<std::string> storage{"prog"};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  vesk_getopt_reset();
  vesk_opterr = 0;
  std::string got;
  int ch;
  while ((ch = vesk_getopt((int)storage.size(), argv.data(), c.optstring)) != -1) {
    if (!got.empty()) got += " ";
    got += (char)ch;
    if (vesk_optarg) got += std::string("=") + vesk_optarg;
  }
  got += "|" + std::to_string(vesk_optind);
  EXPECT_EQ(got, c.want);
}

const char* kCore = "hbilgQc:C:R:sp:ra:t:d:B:S:T:n";

INSTANTIATE_TEST_SUITE_P(
    Table, Getopt,
    ::testing::Values(Case{"grouped_flags", kCore, {"-rs", "-n"}, "r s n|3"},
                      Case{"attached_argument", kCore, {"-d6882"}, "d=6882|2"},
                      Case{"separate_argument", kCore, {"-d", "6882"}, "d=6882|3"},
                      Case{"flag_then_argument_in_group", kCore, {"-np0"}, "n p=0|2"},
                      Case{"argument_that_looks_like_option", kCore, {"-t", "-n"}, "t=-n|3"},
                      Case{"stops_at_non_option", kCore, {"-b", "file", "-l"}, "b|2"},
                      Case{"stops_at_lone_dash", kCore, {"-b", "-", "-l"}, "b|2"},
                      Case{"double_dash_consumed", kCore, {"-b", "--", "-l"}, "b|3"},
                      Case{"unknown_option", kCore, {"-x", "-b"}, "? b|3"},
                      Case{"unknown_in_group", kCore, {"-bxl"}, "b ? l|2"},
                      Case{"colon_is_not_an_option", kCore, {"-:"}, "?|2"},
                      Case{"missing_argument", kCore, {"-p"}, "?|2"},
                      Case{"missing_argument_colon_mode", ":p:", {"-p"}, ":|2"},
                      Case{"no_arguments", kCore, {}, "|1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VeskFcntl, ProbeAndNonBlockingBit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(vesk_fcntl(fds[0], 1, 0), 0);
  EXPECT_EQ(vesk_fcntl(fds[0], 4, 0x4000), 0);
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(vesk_fcntl(fds[0], 4, 0), 0);
  EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(vesk_fcntl(fds[0], 3, 0), 0);
  EXPECT_EQ(vesk_fcntl(fds[0], 99, 0), 0);
  close(fds[0]);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(vesk_fcntl(fds[0], 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace getopt_test
}  // namespace
