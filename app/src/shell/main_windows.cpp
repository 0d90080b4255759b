#include "shell/main_windows.h"

#include <cmath>

#include <fmt/format.h>

#include "base/url.h"
#include "boot/splash_progress.h"
#include "records/role_store.h"
#include "shell/end_process.h"
#include "shell/first_run_window.h"
#include "shell/window_frames.h"

namespace ostrel {
namespace {

constexpr double kMargin = 48;
constexpr double kMinWidth = 1024;
constexpr double kMinHeight = 680;
constexpr double kMaxWidth = 1440;
constexpr double kMaxHeight = 900;

struct LogicalFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

LogicalFrame logical_frame(const framework::Monitor& monitor) {
    const double scale = monitor.scale_factor;
    return {monitor.position.x / scale, monitor.position.y / scale, monitor.size.width / scale,
            monitor.size.height / scale};
}

// The windows are built only after the boot registered the role; a missing AppState is a broken invariant.
const AppState& app_state(const framework::AppHandle& app) {
    const auto* state = app.try_state<AppState>();
    if (state == nullptr) end_process_now("opening a main window", "the application state is not registered");
    return *state;
}

// The page URL of a monitor's window, checked the way the web view will read it.
Result<std::string> checked_page_url(const framework::AppHandle& app, std::size_t index) {
    auto url = main_window_url(app_state(app).role_config.hub_api_url, index);
    TRY(parse_url(url));
    return url;
}

void on_main_page_load(const framework::AppHandle& app, const framework::PageLoadEvent& event) {
    if (event.stage == framework::PageLoadEvent::Stage::Finished) hand_off_splash_to_main(app);
}

// A window of a further monitor: undecorated, over the monitor's whole frame unless its saved frame is on a
// display.
Result<void> build_monitor_window(const framework::AppHandle& app, std::size_t index, const LogicalFrame& monitor) {
    const auto label = main_window_label(index);
    LogicalFrame frame = monitor;
    if (auto saved = saved_frame_if_visible(app, label)) frame = {saved->x, saved->y, saved->w, saved->h};
    auto url = TRY(checked_page_url(app, index));
    TRY(framework::WindowBuilder(app, label, framework::WindowUrl::external(std::move(url)))
            .title(std::string(kMainWindowTitle))
            .decorations(false)
            .fullscreen(false)
            .inner_size(frame.width, frame.height)
            .position(frame.x, frame.y)
            .resizable(true)
            .always_on_top(false)
            .visible(false)
            .build());
    return {};
}

}  // namespace

std::string main_window_label(std::size_t index) {
    return fmt::format("main-{}", index);
}

std::string main_window_url(const std::string& hub_url, std::size_t index) {
    return fmt::format("{}/?monitor={}", hub_url, index);
}

MainWindowFrame first_main_window_frame(std::optional<framework::LogicalPosition> origin, double width, double height) {
    // fmin and fmax take the other operand when one is not a number.
    MainWindowFrame frame;
    frame.width = std::fmin(std::fmax(width - kMargin, std::fmin(width, kMinWidth)), kMaxWidth);
    frame.height = std::fmin(std::fmax(height - kMargin, std::fmin(height, kMinHeight)), kMaxHeight);
    if (origin) {
        frame.position = framework::LogicalPosition{origin->x + std::fmax((width - frame.width) / 2, 0),
                                                    origin->y + std::fmax((height - frame.height) / 2, 0)};
    }
    return frame;
}

Result<void> build_main_window(const framework::AppHandle& app, std::optional<framework::LogicalPosition> origin,
                               double width, double height) {
    auto url = TRY(checked_page_url(app, 0));
    const auto frame = first_main_window_frame(origin, width, height);
    framework::WindowBuilder builder(app, std::string(kFirstMainWindowLabel),
                                     framework::WindowUrl::external(std::move(url)));
    builder.title(std::string(kMainWindowTitle))
        .fullscreen(false)
        .inner_size(frame.width, frame.height)
        .min_inner_size(kMinWidth, kMinHeight)
        .resizable(true)
        .minimizable(true)
        .maximizable(true)
        .decorations(true)
        .always_on_top(false)
        .visible(false)
        // The window's own handle reaches the application: a captured one would keep it alive through its window.
        .on_page_load([](framework::Window& window, const framework::PageLoadEvent& event) {
            on_main_page_load(window.app(), event);
        });
    if (frame.position) {
        builder.position(frame.position->x, frame.position->y);
    } else {
        builder.center();
    }
    auto window = TRY(builder.build());

    // The platform may adjust a new window's frame (window manager placement, size hints); set it again on the
    // live window, from the saved frame when that is still on a display.
    if (auto saved = saved_frame_if_visible(app, std::string(kFirstMainWindowLabel))) {
        (void)window.set_size({saved->w, saved->h});
        (void)window.set_position({saved->x, saved->y});
    } else {
        (void)window.set_size({frame.width, frame.height});
        if (frame.position) (void)window.set_position(*frame.position);
    }
    return {};
}

Result<void> open_main_windows(const framework::AppHandle& app) {
    const auto monitors = TRY(app.available_monitors());
    if (monitors.empty()) return build_main_window(app, std::nullopt, kFallbackAreaWidth, kFallbackAreaHeight);
    for (std::size_t index = 0; index < monitors.size(); ++index) {
        const auto frame = logical_frame(monitors[index]);
        if (index == 0) {
            TRY(build_main_window(app, framework::LogicalPosition{frame.x, frame.y}, frame.width, frame.height));
        } else {
            TRY(build_monitor_window(app, index, frame));
        }
    }
    return {};
}

void hand_off_splash_to_main(const framework::AppHandle& app) {
    emit_boot_stage(app, BootStage::Ready);
    for (const auto& window : app.windows()) {
        if (!window.label().starts_with(kMainWindowPrefix)) continue;
        (void)window.show();
        (void)window.set_focus();
    }
    // The first-run window open beside the workspace (the new administrator's credentials) was opened before the
    // main windows were shown; showing them put them over it, and without a window manager nothing honours its
    // keep-above hint. It goes back to the front, with the focus, until the user is done with it.
    if (auto first_run = app.get_window(std::string(kFirstRunLabel))) {
        (void)first_run->show();
        (void)first_run->set_focus();
    }
    close_splash_window(app);
}

}  // namespace ostrel
