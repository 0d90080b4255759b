// The XDG autostart entry: Exec quoting (launchers expand field codes and shell-like escapes) and the
// enable/disable round trip in a private config folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "autostart.h"

namespace ostrel::framework::gtk {
namespace {

// Checks how one argument is written into an entry's Exec line, and that enable and disable write
// and remove the entry's file under XDG_CONFIG_HOME. A space, quote, dollar sign or empty argument
// is wrapped in double quotes and `%` is doubled. The backslash that escapes `"` or `$` inside the
// quotes is itself doubled, because the key's value is unescaped once before the Exec rules apply.
TEST(AutostartEntry, QuotesExecArgumentsThatLaunchersWouldOtherwiseSplitOrExpand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/app", "/usr/bin/app"},
        {"/opt/My App/app", "\"/opt/My App/app\""},
        {"100%", "100%%"},
        {"a\"b", "\"a\\\\\"b\""},
        {"$HOME", "\"\\\\$HOME\""},
        {"", "\"\""},
    };
    for (const auto& [argument, quoted] : cases) {
        EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
    }
}

TEST(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
    // The process id keeps parallel runs apart, and removing the folder first stops a leftover
    // entry from making is_enabled true at the start.
    const auto folder = std::filesystem::temp_directory_path() / ("autostart-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    AutostartEntry entry("org.example.app", "Example\nApp", "/opt/Example App/app", {});

    EXPECT_FALSE(entry.is_enabled());
    ASSERT_TRUE(entry.enable());
    EXPECT_TRUE(entry.is_enabled());
    EXPECT_EQ(entry.entry_path(), folder / "autostart" / "org.example.app.desktop");
    std::ifstream in(entry.entry_path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Exec=\"/opt/Example App/app\"\n"), std::string::npos) << text.str();
    // The newline in the name is written as a space, so it cannot begin a new key.
    EXPECT_NE(text.str().find("Name=Example App\n"), std::string::npos) << text.str();
    ASSERT_TRUE(entry.disable());
    EXPECT_FALSE(entry.is_enabled());
    ASSERT_TRUE(entry.disable());  // already gone: still fine
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ostrel::framework::gtk
