#include <sstream>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bootstrap.h"
#include "private_dir.h"
#include "test_support/temp_dir.h"

namespace ostrel::hub {
namespace {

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
        if (trimmed.size() < 10) continue;
        if (trimmed.starts_with("Username :")) values.first = trim(trimmed.substr(10));
        if (trimmed.starts_with("Password :")) values.second = trim(trimmed.substr(10));
    }
    return values;
}

TEST(CredentialsFile, CarriesBothValuesInTheApplicationsLineFormat) {
    auto text = credentials_file_text("admin", "Pw3xYz");
    EXPECT_EQ(read_like_the_application(text), std::make_pair(std::string("admin"), std::string("Pw3xYz")));
    EXPECT_EQ(text.find("Username: "), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
}

// The data folder receives the administrator's password: created 0700 whatever the umask, while a folder that
// exists already keeps the mode its owner gave it.
TEST(DataFolder, IsCreatedForItsOwnerOnly) {
    test::TempDir temp("hub-data-dir");
    auto old_mask = ::umask(0);
    auto created = create_private_directory(temp.path() / "a" / "data");
    auto again = create_private_directory(temp.path() / "a" / "data");
    ::mkdir((temp.path() / "shared").c_str(), 0755);
    auto existing = create_private_directory(temp.path() / "shared");
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error().full_text();
    ASSERT_TRUE(again);
    ASSERT_TRUE(existing);
    struct stat info {};
    ASSERT_EQ(::stat((temp.path() / "a" / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    ASSERT_EQ(::stat((temp.path() / "shared").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
}

}  // namespace
}  // namespace ostrel::hub
