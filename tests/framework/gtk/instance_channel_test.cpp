// The session-bus instance channel on a real bus (the test runs in a D-Bus session of its own): a later launch's
// request runs the running instance's handler on its main thread and is answered only after it; nobody listening
// and no bus at all are told apart.

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "framework/gtk/session_bus_instance.h"
#include "test_support/temp_dir.h"

namespace ostrel::framework::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the default main context on this thread until `done` is ready.
template <typename T>
T iterate_until(std::future<T>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return done.get();
}

TEST(SessionBusInstanceChannel, ARequestRunsTheHandlerOnTheMainThreadAndIsAnsweredAfterIt) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run me under dbus-run-session";
    auto running = make_session_bus_instance_channel("org.example.instance-test.d0123456789abcdef");
    const auto main_thread = std::this_thread::get_id();
    int calls = 0;
    bool on_main_thread = false;
    bool finished = false;
    ASSERT_TRUE(running->listen([&] {
        ++calls;
        on_main_thread = std::this_thread::get_id() == main_thread;
        std::this_thread::sleep_for(300ms);  // the answer must wait for this
        finished = true;
    }));

    for (int launch = 1; launch <= 2; ++launch) {
        std::promise<std::pair<Result<ActivationAnswer>, bool>> answered;
        auto done = answered.get_future();
        std::thread later([&] {
            auto channel = make_session_bus_instance_channel("org.example.instance-test.d0123456789abcdef");
            auto answer = channel->activate_running(10s);
            answered.set_value({std::move(answer), finished});
        });
        auto [answer, finished_before_answer] = iterate_until(done);
        later.join();
        ASSERT_TRUE(answer) << answer.error().full_text();
        EXPECT_EQ(*answer, ActivationAnswer::activated);
        EXPECT_TRUE(finished_before_answer);
        EXPECT_EQ(calls, launch);
        EXPECT_TRUE(on_main_thread);
        finished = false;
    }
}

TEST(SessionBusInstanceChannel, NobodyListeningIsNoError) {
    auto channel = make_session_bus_instance_channel("org.example.instance-test.dnobodyhere");
    auto answer = channel->activate_running(5s);
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(*answer, ActivationAnswer::nobody_listening);
}

TEST(SessionBusInstanceChannel, WithoutASessionBusBothSidesSaySo) {
    test::TempDir runtime("ostrel-runtime");  // no "bus" socket in it
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = old != nullptr ? old : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto channel = make_session_bus_instance_channel("org.example.instance-test.dnobus");
    auto answer = channel->activate_running(5s);
    auto listened = channel->listen([] {});
    if (old != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().full_text().find("there is no session bus"), std::string::npos)
        << answer.error().full_text();
    ASSERT_FALSE(listened);
    EXPECT_EQ(listened.error().full_text(), "there is no session bus");
}

TEST(SessionBusInstanceChannel, AnInvalidIdFailsBothSides) {
    auto channel = make_session_bus_instance_channel("no-dots");
    EXPECT_FALSE(channel->listen([] {}));
    EXPECT_FALSE(channel->activate_running(1s));
}

}  // namespace
}  // namespace ostrel::framework::gtk
