// The in-process host: a core started the way the program embeds it approves the app on
// its in-process socket at once, without quarantine and without admin rights asked.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/apps/tests/raw_app.h"
#include "core/tests/embedded_core.h"

namespace {
namespace in_process_app_test {

TEST(InProcessHost, ItsAppIsApprovedAtOnce) {
  EmbeddedCore core;
  ASSERT_TRUE(core.start({"-n", "-b", "-l", "-p", "0", "-t", "inproc"}));
  raw_app::App app(dup(core.app_fd), "Dashboard", 3);
  ASSERT_TRUE(app.hello());
  ASSERT_TRUE(app.auth({"dashboard"}, false));
  raw_app::Status s = app.status();
  EXPECT_EQ(s.status, "approved");
  EXPECT_TRUE(app.core_signature_valid(s));
  ASSERT_TRUE(app.ready());
  EXPECT_TRUE(core.proc.wait_for_output("app auth: Dashboard approved: in-process host\n")) << core.proc.out;
  auto version = app.call("version");
  ASSERT_TRUE(version && version->map_get("ack"));
}

}  // namespace in_process_app_test
}  // namespace
