/*
 * Checks that credentials_file_text can be read back by a parser that mimics the desktop
 * application's line reader, which trims each line and matches a fixed ten-byte prefix.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "bootstrap.h"

namespace ostrel::hub {
namespace {

// Trims spaces, tabs and carriage returns from both ends; text made only of these gives an empty
// string, for example " ab \r" gives "ab" and " \t" gives "".
std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// How the desktop application reads the file: per line, trimmed, the ten-byte prefixes "Username :" and
// "Password :" followed by the value, trimmed.
std::pair<std::string, std::string> read_like_the_application(const std::string& text) {
    std::pair<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto trimmed = trim(line);
        // A line shorter than the ten-byte prefix cannot hold one, and skipping it keeps the
        // substr(10) below in range.
        if (trimmed.size() < 10) continue;
        if (trimmed.starts_with("Username :")) values.first = trim(trimmed.substr(10));
        if (trimmed.starts_with("Password :")) values.second = trim(trimmed.substr(10));
    }
    return values;
}

TEST(CredentialsFile, CarriesBothValuesInTheApplicationsLineFormat) {
    auto text = credentials_file_text("admin", "Pw3xYz");
    EXPECT_EQ(read_like_the_application(text), std::make_pair(std::string("admin"), std::string("Pw3xYz")));
    // The colon-first spelling "Username: " would not match the application's "Username :" prefix,
    // so it must not appear.
    EXPECT_EQ(text.find("Username: "), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace ostrel::hub
