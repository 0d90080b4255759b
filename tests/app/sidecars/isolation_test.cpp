// The test launcher: a test that is killed from outside (ctest at its time-out) takes every process it started
// with it, services that lead process groups of their own included.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(TestLauncherTest, KillingItEndsEveryProcessStartedInside) {
    // A service started as its own group leader holds the launcher's standard output: the pipe reads its end only
    // once every process that holds it has gone. The service ends itself after a while should the launcher leak
    // it, so a failure here leaves nothing behind for long.
    process::Command command{.program = OSTREL_IN_NETNS_PATH,
                             .args = {"/bin/sh", "-c", "setsid \"$0\" & wait", standin_path().string()},
                             .env = {{"OSTREL_STANDIN_MODE", "die-after:30000"}},
                             .stdin_mode = process::Stdio::Null,
                             .stdout_mode = process::Stdio::Capture};
    auto launcher = process::spawn(command);
    ASSERT_TRUE(launcher) << launcher.error().full_text();
    std::this_thread::sleep_for(500ms);  // the service is up inside
    ASSERT_FALSE(launcher->try_wait().value()) << "the launcher ended by itself";
    ASSERT_TRUE(launcher->signal(SIGKILL));
    (void)launcher->wait();

    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd polled{.fd = launcher->stdout_fd(), .events = POLLIN, .revents = 0};
        if (::poll(&polled, 1, 100) == 1) {
            char buffer[256];
            closed = ::read(launcher->stdout_fd(), buffer, sizeof buffer) == 0;
        }
    }
    EXPECT_TRUE(closed) << "a process started inside outlived the launcher";
}

}  // namespace
}  // namespace ostrel::sidecars
