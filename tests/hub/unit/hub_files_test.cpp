#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bootstrap.h"
#include "private_file.h"

namespace ostrel::hub {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

class PrivateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("hub-private-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PrivateFile, WritesOwnerOnlyAndReplacesWholly) {
    auto file = dir_ / "secret.txt";
    {
        std::ofstream(file) << "an older and much longer content";
    }
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(write_private_file_atomically(file, "new"));
    EXPECT_EQ(read_all(file), "new");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PrivateFile, ReportsAMissingFolder) {
    auto written = write_private_file_atomically(dir_ / "absent" / "secret.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().full_text().find("No such file or directory"), std::string::npos)
        << written.error().full_text();
}

}  // namespace
}  // namespace ostrel::hub
