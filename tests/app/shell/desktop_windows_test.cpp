// Desktop windows through the "keelbay" plugin on the headless backend: labels, URLs, window settings, closing
// and listing, each with its arguments and exact answers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelbay_fixture.h"
#include "shell/desktop_windows.h"

namespace ostrel {
namespace {

using nlohmann::json;
using testing::args_error;
using testing::KeelbayCommandsTest;
using testing::missing_key;

class DesktopWindowsTest : public KeelbayCommandsTest {
protected:
    // A plain window with that label, as a desktop window opened earlier would be.
    void add_window(const std::string& label) {
        ASSERT_TRUE(
            framework::WindowBuilder(app(), label, framework::WindowUrl::external("http://127.0.0.1:8000/")).build());
    }
};

// Each case opens a window, checks it and closes it again, so every case gets the label desktop-1.
// The expected URLs show how the query is built: desktop first, then screen_id, then workspace,
// with each value percent-encoded as UTF-8. For example "a b/c" becomes "a%20b%2Fc" and "ü"
// becomes "%C3%BC". The characters -._~ pass through unchanged, while &, = and # are encoded so a
// value cannot start another parameter or a fragment.
TEST_F(DesktopWindowsTest, OpenBuildsTheUrlFromTheHubAndTheGivenValues) {
    struct Case {
        json args;
        std::string url;
        std::string answer;
    };
    // The URL that the fixture's default hub address yields for the first desktop window; the
    // cases append their encoded parameters to it.
    const std::string base = "http://127.0.0.1:8000/?desktop=desktop-1";
    const std::vector<Case> cases = {
        {json::object(), base, R"({"label":"desktop-1","fullscreen":false})"},
        {json::parse(R"({"screenId":null,"workspaceId":null,"fullscreen":null})"), base,
         R"({"label":"desktop-1","fullscreen":false})"},
        {json::parse(R"({"screenId":"a b/c","workspaceId":"ü"})"), base + "&screen_id=a%20b%2Fc&workspace=%C3%BC",
         R"({"label":"desktop-1","fullscreen":false})"},
        // An empty text is a given value; only null or a missing key leave the parameter out.
        {json::parse(R"({"screenId":"","fullscreen":false})"),
         base + "&screen_id=", R"({"label":"desktop-1","fullscreen":false})"},
        {json::parse(R"({"workspaceId":"w-1._~&x=y#z"})"), base + "&workspace=w-1._~%26x%3Dy%23z",
         R"({"label":"desktop-1","fullscreen":false})"},
        {json::parse(R"({"screenId":"7","workspaceId":"","fullscreen":true})"),
         base + "&screen_id=7&workspace=", R"({"label":"desktop-1","fullscreen":true})"},
    };
    start();
    for (const auto& c : cases) {
        // Failures are labelled with the case's arguments, because every case checks the same
        // label.
        SCOPED_TRACE(c.args.dump());
        auto reply = call("open_desktop_window", c.args);
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text, c.answer);
        const auto window = backend().window("desktop-1");
        ASSERT_TRUE(window);
        // The page is loaded as an external URL from the hub, not as a page bundled with the app.
        EXPECT_EQ(window->spec.url.kind, framework::WindowUrl::Kind::External);
        EXPECT_EQ(window->url, c.url);
        // Closing frees desktop-1 for the next case; if it stayed open, the next open would take
        // desktop-2 and the lookup above would fail.
        ASSERT_TRUE(call("close_desktop_window", {{"label", "desktop-1"}}).ok);
    }
}

// The expectations show that the stored hub text is parsed as a URL and "/?desktop=…" is appended
// to it. A trailing slash therefore doubles, the host is lowercased and the scheme's default port
// is dropped. Text that does not parse is refused with the parser's reason, and no window is
// built.
TEST_F(DesktopWindowsTest, OpenUsesTheHubUrlAsStoredAndRefusesOneThatDoesNotParse) {
    struct Case {
        std::optional<std::string> hub;  // none: AppState not registered
        bool ok;
        std::string expected;  // the URL loaded, or the rejection
    };
    const std::vector<Case> cases = {
        {"http://office-mac:8000/", true, "http://office-mac:8000//?desktop=desktop-1"},
        {"https://Hub.Example:443", true, "https://hub.example/?desktop=desktop-1"},
        {"not a url", false, "bad desktop url: relative URL without a base"},
        {"http://[::1", false, "bad desktop url: invalid IPv6 address"},
        {std::nullopt, false, "the hub address is not known yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hub.value_or("(no app state)"));
        std::optional<RoleConfig> state;
        // The hub text is the only field that varies between cases; the port and the last field
        // stay fixed.
        if (c.hub) state = RoleConfig{Role::Client, *c.hub, 8000, std::nullopt};
        // The app state is fixed when the fixture starts, so each case needs a fresh start and a
        // matching stop.
        start({.app_state = state});
        auto reply = call("open_desktop_window");
        EXPECT_EQ(reply.ok, c.ok) << reply.text;
        if (c.ok) {
            ASSERT_TRUE(backend().window("desktop-1"));
            EXPECT_EQ(backend().window("desktop-1")->url, c.expected);
        } else {
            EXPECT_EQ(reply.text, c.expected);
            EXPECT_FALSE(backend().window("desktop-1"));
        }
        // Stopping before the next start lets the next case register different app state, or none
        // at all.
        stop();
    }
}

// The first open is windowed and becomes desktop-1; the second asks for full screen and becomes
// desktop-2.
TEST_F(DesktopWindowsTest, OpenGivesAWindowedOrFullScreenWindowWithTheFixedSettings) {
    start();
    ASSERT_TRUE(call("open_desktop_window").ok);
    ASSERT_TRUE(call("open_desktop_window", {{"fullscreen", true}}).ok);

    const auto windowed = backend().window("desktop-1");
    const auto full = backend().window("desktop-2");
    ASSERT_TRUE(windowed && full);
    // These settings are the same for both kinds of window, so both are checked in one loop.
    for (const auto* window : {&*windowed, &*full}) {
        const auto& spec = window->spec;
        EXPECT_EQ(spec.title, "Ostrel");
        EXPECT_EQ(spec.min_inner_size, (framework::LogicalSize{1024, 680}));
        EXPECT_TRUE(spec.resizable && spec.minimizable && spec.maximizable && spec.closable);
        EXPECT_TRUE(spec.visible && spec.decorations && spec.focus);
        EXPECT_FALSE(spec.always_on_top);
        // No position is set: a windowed window is placed by centring, and a full-screen one needs
        // no placement.
        EXPECT_FALSE(spec.position);
        EXPECT_TRUE(window->visible);
    }
    // Only the windowed window gets a starting size of 1280×800 and is centred.
    EXPECT_EQ(windowed->spec.inner_size, (framework::LogicalSize{1280, 800}));
    EXPECT_TRUE(windowed->spec.center);
    EXPECT_FALSE(windowed->spec.fullscreen);
    // Full screen: neither a size nor centring.
    EXPECT_TRUE(full->spec.fullscreen);
    EXPECT_FALSE(full->spec.inner_size);
    EXPECT_FALSE(full->spec.center);
    // This is the backend's live state, not the spec, so it shows the window actually went full
    // screen and took focus.
    EXPECT_TRUE(full->fullscreen);
    EXPECT_TRUE(full->focused);
}

// The number is read from the label exactly, so "desktop-02" does not hold number 2. With 1 and 3
// taken the first open gets 2. With 1, 2 and 3 taken the next gets 4. Once 1 is closed, 1 is the
// smallest free number again.
TEST_F(DesktopWindowsTest, OpenTakesTheSmallestFreeNumber) {
    start();
    add_window("desktop-1");
    add_window("desktop-3");
    add_window("desktop-02");  // not "desktop-2"
    auto reply = call("open_desktop_window");
    EXPECT_EQ(reply.text, R"({"label":"desktop-2","fullscreen":false})");
    EXPECT_EQ(call("open_desktop_window").text, R"({"label":"desktop-4","fullscreen":false})");
    ASSERT_TRUE(call("close_desktop_window", {{"label", "desktop-1"}}).ok);
    EXPECT_EQ(call("open_desktop_window").text, R"({"label":"desktop-1","fullscreen":false})");
}

// Arguments are checked in the order screenId, workspaceId, fullscreen, and only the first bad one
// is reported. That is why screenId's error wins even when fullscreen is also wrong. A string
// "true" or the integer 1 is not accepted as a boolean.
TEST_F(DesktopWindowsTest, OpenRejectsBadArgumentsInReadingOrderAndBuildsNothing) {
    const std::string command = "open_desktop_window";
    const std::vector<std::pair<json, std::string>> cases = {
        {json::parse(R"({"screenId":5,"fullscreen":"yes"})"),
         args_error("screenId", command, "invalid type: integer `5`, expected a string")},
        {json::parse(R"({"workspaceId":["w"],"fullscreen":"yes"})"),
         args_error("workspaceId", command, "invalid type: a sequence, expected a string")},
        {json::parse(R"({"fullscreen":"true"})"),
         args_error("fullscreen", command, R"(invalid type: string "true", expected a boolean)")},
        {json::parse(R"({"fullscreen":1})"),
         args_error("fullscreen", command, "invalid type: integer `1`, expected a boolean")},
    };
    start();
    for (const auto& [args, rejection] : cases) {
        SCOPED_TRACE(args.dump());
        auto reply = call(command, args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, rejection);
    }
    // Only the window the fixture opened at start is left, so no rejected call built a window.
    EXPECT_EQ(backend().window_labels(), std::vector<std::string>{"main-0"});
}

// The reply carries only the context "creating window desktop-1", not the backend's "no display"
// cause.
TEST_F(DesktopWindowsTest, OpenRejectsWithTheFrameworksErrorWhenTheWindowCannotBeBuilt) {
    start();
    backend().fail_next_window_creation("no display");
    auto reply = call("open_desktop_window");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "creating window desktop-1");
    // No label was held for it.
    EXPECT_EQ(call("open_desktop_window").text, R"({"label":"desktop-1","fullscreen":false})");
}

// Only labels starting with the exact, case-sensitive prefix "desktop-" can be closed. "desktop-"
// on its own qualifies, while "desktop" and "Desktop-2" do not. A desktop label with no open
// window, such as desktop-9, still answers null. A missing, null or non-string label is an
// argument error before the label is checked.
TEST_F(DesktopWindowsTest, CloseClosesOnlyDesktopWindowsAndSucceedsForOneAlreadyGone) {
    const std::string command = "close_desktop_window";
    start();
    add_window("splash");
    add_window("first-run");
    add_window("desktop-1");
    add_window("Desktop-2");
    struct Case {
        json args;
        std::string rejection;  // empty: answers null
    };
    const std::vector<Case> cases = {
        {{{"label", "main-0"}}, "only desktop windows can be closed here"},
        {{{"label", "splash"}}, "only desktop windows can be closed here"},
        {{{"label", "first-run"}}, "only desktop windows can be closed here"},
        {{{"label", "desktop"}}, "only desktop windows can be closed here"},
        {{{"label", "Desktop-2"}}, "only desktop windows can be closed here"},
        {{{"label", ""}}, "only desktop windows can be closed here"},
        {json::object(), missing_key("label", command)},
        {{{"label", nullptr}}, args_error("label", command, "invalid type: null, expected a string")},
        {{{"label", 1}}, args_error("label", command, "invalid type: integer `1`, expected a string")},
        {{{"label", "desktop-9"}}, ""},
        {{{"label", "desktop-"}}, ""},
        {{{"label", "desktop-1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call(command, c.args);
        if (c.rejection.empty()) {
            EXPECT_TRUE(reply.ok) << reply.text;
            EXPECT_EQ(reply.text, "null");
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.text, c.rejection);
        }
    }
    // Of all the windows, only desktop-1 was closed; the refused labels are still open.
    EXPECT_EQ(backend().window_labels(), (std::vector<std::string>{"Desktop-2", "first-run", "main-0", "splash"}));
}

// Only desktop- labels are listed, so splash is left out. They are sorted by their bytes, not by
// number: "desktop-1" comes before "desktop-10" because it is a prefix of it. "desktop-10" comes
// before "desktop-2" because '1' is below '2'. 'Z' (0x5A) follows the digits, and the UTF-8 lead
// byte of "ü" (0xC3) follows all ASCII.
TEST_F(DesktopWindowsTest, ListReadsEachWindowsStateBackAndSortsByBytes) {
    start();
    // With only the main window open, the answer is an empty array rather than an error.
    EXPECT_EQ(call("list_desktop_windows").text, "[]");

    add_window("desktop-2");
    add_window("desktop-10");
    add_window("desktop-1");
    add_window("desktop-ü");
    add_window("desktop-Z");
    add_window("splash");
    // Opened windowed, then put into full screen by the user; another one hidden.
    ASSERT_TRUE(app().get_window("desktop-2")->set_fullscreen(true));
    ASSERT_TRUE(app().get_window("desktop-10")->hide());

    auto reply = call("list_desktop_windows");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, R"([{"label":"desktop-1","visible":true,"fullscreen":false},)"
                          R"({"label":"desktop-10","visible":false,"fullscreen":false},)"
                          R"({"label":"desktop-2","visible":true,"fullscreen":true},)"
                          R"({"label":"desktop-Z","visible":true,"fullscreen":false},)"
                          R"({"label":"desktop-ü","visible":true,"fullscreen":false}])");
}

// A nullopt value leaves its parameter out, while an empty string still gives "screen_id=". A hub
// without a path gains "/" as it is parsed, and a hub ending in "/" gives "//".
TEST(PercentEncodedDesktopUrlTest, AppendsOnlyTheGivenValues) {
    EXPECT_EQ(desktop_window_url("http://h", "desktop-1", std::nullopt, std::nullopt), "http://h/?desktop=desktop-1");
    EXPECT_EQ(desktop_window_url("http://h/", "desktop-1", std::string(), "x y"),
              "http://h//?desktop=desktop-1&screen_id=&workspace=x%20y");
}

}  // namespace
}  // namespace ostrel
