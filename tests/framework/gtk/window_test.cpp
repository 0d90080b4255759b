// Windows, tray, dialogs and notifications of the GTK backend on a real (virtual) display.

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "test_assets.h"

namespace ostrel::framework::gtk::testing {
namespace {

using namespace std::chrono_literals;

// Builds a Context with only the configuration fields these tests need and the given asset table.
Context plain_context(const AssetTable* assets) {
    Context context;
    context.configuration.product_name = "Gtk Test";
    context.configuration.version = "1.0.0";
    context.configuration.identifier = "org.example.gtk-window-test";
    context.assets = assets;
    return context;
}

// Event log shared by the main loop's handlers and the driver thread; the mutex guards events
// because both threads touch it.
struct Observed {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string text) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(text));
    }
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), text) != events.end();
    }
};

// Polls condition every 50 ms until it holds or the timeout passes, then checks once more, so a
// condition that turns true right at the deadline still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

TEST(GtkWindows, GeometryVisibilityCloseRefusalTrayAndDialogs) {
    TestAssets assets({TestPage{.key = "/index.html",
                                .content_type = "text/html; charset=utf-8",
                                .body = "<!doctype html><body style='background:#2a6'><h1>window</h1></body>",
                                .hashed_scripts = {}}});
    Observed observed;
    std::atomic<int> loads{0};
    // Kept before the backend is moved into the builder, so the driver can still reach it through
    // run_on_main for helpers such as activate_tray_menu_item.
    Backend* backend = nullptr;
    auto gtk_backend = make_gtk_backend({.application_name = "Gtk Test", .identifier = "org.example.gtk-window-test"});
    backend = gtk_backend.get();
    // Started from setup, where the AppHandle exists; the stopper below waits for it to become
    // joinable.
    std::thread driver;
    auto app =
        AppBuilder()
            .backend(std::move(gtk_backend))
            .context(plain_context(assets.table()))
            .on_window_event([&](Window& window, WindowEvent& event) {
                if (std::holds_alternative<CloseRequested>(event)) {
                    observed.add("close-requested:" + window.label());
                    // Only the window labelled keep refuses to close; hidden closes and is
                    // destroyed.
                    if (window.label() == "keep") std::get<CloseRequested>(event).prevent_close();
                } else if (std::holds_alternative<WindowDestroyed>(event)) {
                    observed.add("destroyed:" + window.label());
                }
            })
            .on_tray_menu_event([&](const AppHandle&, const MenuEvent& event) { observed.add("menu:" + event.id); })
            .setup([&](AppHandle& handle) -> Result<void> {
                TRY(WindowBuilder(handle, "keep", WindowUrl::app("index.html"))
                        .title("keep")
                        .inner_size(420, 300)
                        .min_inner_size(200, 150)
                        .position(30, 40)
                        .on_page_load([&](Window&, const PageLoadEvent& event) {
                            if (event.stage == PageLoadEvent::Stage::Finished) ++loads;
                        })
                        .build());
                TRY(WindowBuilder(handle, "hidden", WindowUrl::app("index.html"))
                        .inner_size(300, 200)
                        .position(500, 100)
                        .decorations(false)
                        .visible(false)
                        .build());
                TRY(handle.create_tray(TraySpec{.id = std::nullopt,
                                                .icon = std::nullopt,
                                                .tooltip = "tooltip",
                                                .title = std::nullopt,
                                                .menu = {{"show", "Show", true}, {"quit", "Quit", true}},
                                                .menu_on_left_click = true}));
                // The checks run on their own thread because app->run takes over the test's thread
                // with the GTK loop until exit is requested.
                driver = std::thread([handle, &observed, &loads, backend] {
                    auto keep = *handle.get_window("keep");
                    auto hidden = *handle.get_window("hidden");
                    EXPECT_TRUE(eventually([&] { return loads.load() > 0; })) << "the page never loaded";
                    EXPECT_EQ(keep.url().value_or(""), "app://localhost/index.html");

                    // The physical size equals the requested logical one because the virtual
                    // display's scale factor is 1, as the next line checks.
                    EXPECT_EQ(keep.inner_size().value_or(PhysicalSize{}), (PhysicalSize{420, 300}));
                    EXPECT_EQ(keep.scale_factor().value_or(0), 1.0);
                    EXPECT_TRUE(keep.is_visible().value_or(false));
                    EXPECT_FALSE(hidden.is_visible().value_or(true));
                    ASSERT_TRUE(keep.set_size(LogicalSize{500, 350}));
                    // The new size may not show at once, so it is polled for.
                    EXPECT_TRUE(eventually([&] {
                        return keep.inner_size().value_or(PhysicalSize{}) == PhysicalSize{500, 350};
                    }));
                    ASSERT_TRUE(hidden.show());
                    EXPECT_TRUE(hidden.is_visible().value_or(false));
                    ASSERT_TRUE(hidden.set_fullscreen(true));
                    EXPECT_TRUE(hidden.is_fullscreen().value_or(false));
                    ASSERT_TRUE(hidden.set_fullscreen(false));

                    auto monitors = handle.available_monitors();
                    ASSERT_TRUE(monitors.has_value());
                    // run_in_virtual_session starts Xvfb with a single 1280x800 screen, which is
                    // what these lines expect.
                    ASSERT_EQ(monitors->size(), 1u);
                    EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1280, 800}));
                    EXPECT_EQ((*monitors)[0].scale_factor, 1.0);

                    // Setting OSTREL_GTK_SCREENSHOT to a path saves a picture of the whole screen
                    // there after a short pause, using the import command.
                    if (const char* shot = std::getenv("OSTREL_GTK_SCREENSHOT"); shot && *shot) {
                        std::this_thread::sleep_for(500ms);
                        std::system(fmt::format("import -window root '{}'", shot).c_str());
                    }

                    // A refused close leaves the window; an accepted one destroys it.
                    ASSERT_TRUE(keep.close());
                    EXPECT_TRUE(eventually([&] { return observed.contains("close-requested:keep"); }));
                    EXPECT_TRUE(handle.get_window("keep").has_value());
                    ASSERT_TRUE(hidden.close());
                    // The accepted close takes effect later, so the window's absence is polled
                    // for; its destroyed event is checked after the run ends.
                    EXPECT_TRUE(eventually([&] { return !handle.get_window("hidden").has_value(); }));

                    // The tray's menu reaches the handler although no StatusNotifier host shows it.
                    auto fired = handle.run_on_main([backend] { return activate_tray_menu_item(*backend, "quit"); });
                    EXPECT_TRUE(fired.value_or(false));
                    EXPECT_TRUE(eventually([&] { return observed.contains("menu:quit"); }));

                    // A dialog waited for from this thread, answered on the main loop.
                    std::thread answer([handle] {
                        // Retries up to 100 times at 50 ms, about 5 seconds, until
                        // answer_message_dialogs returns a count above zero, because the dialog
                        // may not be open yet when this thread starts.
                        for (int i = 0; i < 100; ++i) {
                            std::this_thread::sleep_for(50ms);
                            if (handle.run_on_main([] { return answer_message_dialogs(true); }).value_or(0) > 0) return;
                        }
                    });
                    // Blocks only this driver thread until the dialog is answered; the main loop
                    // stays free to show it and to run the answer thread's work.
                    auto accepted = handle.show_message_dialog_blocking(MessageDialog{.title = "Question",
                                                                                      .message = "Proceed?",
                                                                                      .kind = MessageDialog::Kind::Info,
                                                                                      .ok_label = "Yes",
                                                                                      .cancel_label = "No"});
                    answer.join();
                    EXPECT_TRUE(accepted.value_or(false));

                    // No notification daemon on this private bus: an error value, not a crash.
                    auto notified = handle.notify(Notification{.title = "t", .body = "b"});
                    (void)notified;
                });
                return {};
            })
            .build();
    ASSERT_TRUE(app.has_value()) << app.error().full_text();
    auto handle = app->handle();
    // Waits until setup has started the driver, then joins it and asks the app to exit with 0;
    // driver turning joinable is the sign that setup ran.
    std::thread stopper([&] {
        while (!driver.joinable()) std::this_thread::sleep_for(10ms);
        driver.join();
        handle.exit(0);
    });
    auto code = app->run([](const AppHandle&, RunEvent& event) {
        // An exit request without a code is prevented, so the run ends only on a request carrying
        // one, such as the stopper's exit(0).
        if (auto* exit = std::get_if<ExitRequested>(&event); exit != nullptr && !exit->code()) exit->prevent_exit();
    });
    stopper.join();
    ASSERT_TRUE(code.has_value()) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    // Checked only after run has returned, so the event had the whole run to arrive.
    EXPECT_TRUE(observed.contains("destroyed:hidden"));
}

// A loopback port that takes connections into its backlog and never answers: a page there never finishes loading.
class SilentServer {
public:
    SilentServer() {
        // Any failure below leaves port_ at 0, which the test checks before using it.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads
        // back.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // With a backlog of 16, connections complete the handshake without ever being accepted, so
        // the client waits for an answer that never comes.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        // Closing the listening socket drops the connections still waiting in its backlog.
        if (fd_ >= 0) ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A shown window stays off the display until its page has loaded, so that it never stands there empty; a page
// that never loads still gets its window on screen once the bound has passed.
TEST(GtkWindows, ShownWindowsAppearWithTheirPageOrAfterTheBound) {
    TestAssets assets({TestPage{.key = "/index.html",
                                .content_type = "text/html; charset=utf-8",
                                .body = "<!doctype html><body style='background:#2a6'><h1>window</h1></body>",
                                .hashed_scripts = {}}});
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    // -1 means not yet recorded; 0 and 1 stand for unmapped and mapped.
    std::atomic<int> mapped_after_build{-1};
    std::atomic<int> mapped_when_finished{-1};
    std::atomic<bool> stalled_finished{false};
    auto gtk_backend = make_gtk_backend({.application_name = "Gtk Test", .identifier = "org.example.gtk-window-test"});
    Backend* backend = gtk_backend.get();
    std::thread driver;
    auto app =
        AppBuilder()
            .backend(std::move(gtk_backend))
            .context(plain_context(assets.table()))
            .setup([&](AppHandle& handle) -> Result<void> {
                TRY(WindowBuilder(handle, "paged", WindowUrl::app("index.html"))
                        .inner_size(320, 240)
                        .on_page_load([&, backend](Window&, const PageLoadEvent& event) {
                            if (event.stage != PageLoadEvent::Stage::Finished) return;
                            int expected = -1;
                            // compare_exchange keeps only the first Finished event, so a later
                            // load cannot overwrite the state seen then.
                            mapped_when_finished.compare_exchange_strong(expected,
                                                                         window_mapped(*backend, "paged") ? 1 : 0);
                        })
                        .build());
                // Its page cannot have loaded yet: the web process has only just been asked for it.
                mapped_after_build =
                    handle.run_on_main([backend] { return window_mapped(*backend, "paged"); }).value_or(true) ? 1 : 0;
                TRY(WindowBuilder(handle, "stalled",
                                  WindowUrl::external(fmt::format("http://127.0.0.1:{}/", silent.port())))
                        .inner_size(320, 240)
                        .on_page_load([&](Window&, const PageLoadEvent& event) {
                            if (event.stage == PageLoadEvent::Stage::Finished) stalled_finished = true;
                        })
                        .build());
                // Captures only the handle, the backend pointer and the test's atomics; the
                // SilentServer lives in the test body until run returns.
                driver = std::thread([handle, backend, &mapped_after_build, &mapped_when_finished, &stalled_finished] {
                    const auto mapped = [&](const char* label) {
                        return handle.run_on_main([backend, label] { return window_mapped(*backend, label); })
                            .value_or(false);
                    };
                    // Waits for the paged window's first Finished load before comparing the two
                    // recorded mapping states.
                    ASSERT_TRUE(eventually([&] { return mapped_when_finished.load() != -1; }))
                        << "the page never loaded";
                    EXPECT_EQ(mapped_after_build.load(), 0) << "the window was on screen before its page";
                    EXPECT_EQ(mapped_when_finished.load(), 1) << "the loaded page's window is not on screen";

                    auto stalled = *handle.get_window("stalled");
                    EXPECT_TRUE(stalled.is_visible().value_or(false)) << "a window asked to show reads as hidden";
                    // Given 20 seconds rather than the default 10, since this window appears only
                    // once the bound has passed.
                    EXPECT_TRUE(eventually([&] { return mapped("stalled"); }, 20s))
                        << "a page that never loads kept its window off screen";
                    // The silent server never answers, so this page must still not have finished.
                    EXPECT_FALSE(stalled_finished.load());
                });
                return {};
            })
            .build();
    ASSERT_TRUE(app.has_value()) << app.error().full_text();
    auto handle = app->handle();
    // Same stopper as in the first test: it ends the run once the driver has finished.
    std::thread stopper([&] {
        while (!driver.joinable()) std::this_thread::sleep_for(10ms);
        driver.join();
        handle.exit(0);
    });
    // No exit request is prevented here, so handle.exit(0) ends the run directly.
    auto code = app->run([](const AppHandle&, RunEvent&) {});
    stopper.join();
    ASSERT_TRUE(code.has_value()) << code.error().full_text();
}

}  // namespace
}  // namespace ostrel::framework::gtk::testing
