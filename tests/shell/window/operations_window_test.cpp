// The shell's own operations in the real window: a page on the app's origin subscribes as the
// status page does and gets its events, calls operations of the shell and is told which this
// shell does not support; a page on an origin the allow-list refuses cannot subscribe, emit or
// call, and no event reaches it.

#include <gtest/gtest.h>

#include "shell/window/window_fixture.hpp"

#if !defined(BRENVO_OPERATIONS_PROBE)
#error "the test needs the path of the operations probe"
#endif

namespace brenvo {
namespace {

using testing::RealWindowTest;

TEST_F(RealWindowTest, AdmittedPagesSubscribeAndCallTheShellRefusedPagesGetNothing) {
  std::string display = start_display();
  ASSERT_FALSE(display.empty());
  start_host(BRENVO_OPERATIONS_PROBE, display);
  ASSERT_TRUE(wait_for_log("refused page: handler calls", true))
      << host_output() << "\nlog:\n" << ::testing::PrintToString(log());
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "desktop: Brenvo started",
                       "webview: probe: status preparing",
                       "webview: probe: ping {\"n\":1}",
                       "webview: probe: answers \"Brenvo\" \"com.brenvo.app\" \"Brenvo\" true 1 [\"main\"] \"b\"",
                       "webview: probe: queries failed: none",
                       "webview: probe: the webview fills the window true, monitors 1, the window on one true, the "
                       "origin on one true, theme string",
                       "webview: probe: menu plugin:menu|new is not supported by this shell",
                       "webview: probe: close Command plugin:window|close not allowed by ACL",
                       "webview: probe: event preparing",
                       "webview: probe: done",
                       "refused page: api object",
                       "refused page: listen Command plugin:event|listen not allowed by ACL",
                       "refused page: emit Command plugin:event|emit not allowed by ACL",
                       "refused page: name Command plugin:app|name not allowed by ACL",
                       "refused page: handler calls 0, deliveries 0",
                   }));
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit(display));
}

}  // namespace
}  // namespace brenvo
