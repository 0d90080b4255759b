#include "shell/desktop_windows.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/json_write.h"
#include "base/percent.h"
#include "base/url.h"
#include "records/role_store.h"

namespace ostrel {
namespace {

constexpr double kMinWidth = 1024;
constexpr double kMinHeight = 680;
constexpr double kWidth = 1280;
constexpr double kHeight = 800;

framework::Answer json_answer(const json::Value& value) {
    return framework::JsonText(json::write_compact(value));
}

}  // namespace

std::string next_desktop_window_label(const framework::AppHandle& app) {
    std::set<std::string> taken;
    for (const auto& window : app.windows()) taken.insert(window.label());
    for (unsigned long long n = 1;; ++n) {
        auto label = fmt::format("{}{}", kDesktopWindowPrefix, n);
        if (!taken.contains(label)) return label;
    }
}

std::string desktop_window_url(std::string_view hub_url, std::string_view label,
                               const std::optional<std::string>& screen_id,
                               const std::optional<std::string>& workspace_id) {
    auto url = fmt::format("{}/?desktop={}", hub_url, percent_encode_query_value(label));
    if (screen_id) url += "&screen_id=" + percent_encode_query_value(*screen_id);
    if (workspace_id) url += "&workspace=" + percent_encode_query_value(*workspace_id);
    return url;
}

Result<framework::Answer> open_desktop_window(const framework::Invoke& invoke) {
    auto screen_id = TRY(framework::optional_arg<std::string>(invoke, "screenId"));
    auto workspace_id = TRY(framework::optional_arg<std::string>(invoke, "workspaceId"));
    const bool fullscreen = TRY(framework::optional_arg<bool>(invoke, "fullscreen")).value_or(false);

    const auto app = invoke.app();
    auto label = next_desktop_window_label(app);
    // Boot registers the state before it grants the hub's origin any command, so a page cannot get here first;
    // should it all the same, the call is refused rather than guessed at.
    const auto* state = app.try_state<AppState>();
    if (state == nullptr) return fail("the hub address is not known yet");

    const auto text = desktop_window_url(state->role_config.hub_api_url, label, screen_id, workspace_id);
    auto url = parse_url(text);
    if (!url) return failf("bad desktop url: {}", url.error().plain_text());

    framework::WindowBuilder builder(app, label, framework::WindowUrl::external(url->href()));
    builder.title("Ostrel")
        .min_inner_size(kMinWidth, kMinHeight)
        .resizable(true)
        .minimizable(true)
        .maximizable(true)
        .visible(true)
        .decorations(true);
    if (fullscreen) {
        // Borderless full screen on the monitor where it opens; a size or centring would only be overridden.
        builder.fullscreen(true);
    } else {
        builder.inner_size(kWidth, kHeight).center();
    }
    auto window = TRY(builder.build());
    (void)window.set_focus();  // a window that opened but did not take the focus is still open

    return json_answer(
        json::Value::object({{"label", json::Value::string(label)}, {"fullscreen", json::Value::boolean(fullscreen)}}));
}

Result<framework::Answer> close_desktop_window(const framework::Invoke& invoke) {
    auto label = TRY(framework::arg<std::string>(invoke, "label"));
    // Keeps the command away from the main, splash and first-run windows.
    if (!label.starts_with(kDesktopWindowPrefix)) return fail("only desktop windows can be closed here");
    auto window = invoke.app().get_window(label);
    if (!window) return framework::Answer(nullptr);  // already gone: closing it has succeeded
    TRY(window->close());
    return framework::Answer(nullptr);
}

Result<framework::Answer> list_desktop_windows(const framework::Invoke& invoke) {
    struct Entry {
        std::string label;
        bool visible;
        bool fullscreen;
    };
    std::vector<Entry> entries;
    for (const auto& window : invoke.app().windows()) {
        if (!window.label().starts_with(kDesktopWindowPrefix)) continue;
        // Read back from the window: the user may have left or entered full screen since it opened.
        entries.push_back(
            Entry{window.label(), window.is_visible().value_or(false), window.is_fullscreen().value_or(false)});
    }
    // Byte order (std::string compares as unsigned bytes): desktop-10 before desktop-2.
    std::ranges::sort(entries, {}, &Entry::label);

    auto list = json::Value::array();
    for (auto& entry : entries) {
        list.items().push_back(json::Value::object({{"label", json::Value::string(std::move(entry.label))},
                                                    {"visible", json::Value::boolean(entry.visible)},
                                                    {"fullscreen", json::Value::boolean(entry.fullscreen)}}));
    }
    return json_answer(list);
}

}  // namespace ostrel
