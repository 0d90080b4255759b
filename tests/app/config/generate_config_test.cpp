// The build step that turns app-config.json into C++: it must refuse a configuration that would make the
// program misbehave, and carry every accepted text through unchanged.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct RunResult {
    int exit_code = -1;
    std::string output;
};

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

class GenerateConfig : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / fmt_name();
        fs::create_directories(folder_);
        std::ifstream source(std::string(CONFIG_SOURCE_DIR) + "/app-config.json");
        config_ = json::parse(source);
        write_pixels(32 * 32 * 4);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string fmt_name() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("ostrel-generate-config-") + info->name() + "-" + std::to_string(getpid());
    }

    void write_pixels(std::size_t size) {
        std::ofstream(folder_ / "icon.rgba", std::ios::binary) << std::string(size, '\x7f');
    }

    RunResult generate() {
        std::ofstream(folder_ / "config.json") << config_.dump(2);
        const std::string command =
            std::string(CMAKE_COMMAND_PATH) + " -DSOURCE=" + (folder_ / "config.json").string() +
            " -DICON_PNG=" APP_ICONS_DIR "/32x32.png" + " -DICON_RGBA=" + (folder_ / "icon.rgba").string() +
            " -DTEST_PUBLIC_KEY_FILE=" TEST_UPDATE_PUBLIC_KEY_B64_FILE " -DOUTPUT=" + (folder_ / "out.cpp").string() +
            " -P " CONFIG_SOURCE_DIR "/generate-config.cmake 2>&1";
        RunResult result;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        std::array<char, 4096> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) result.output += buffer.data();
        const int status = pclose(pipe);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    fs::path folder_;
    json config_;
};

TEST_F(GenerateConfig, AcceptsTheRealConfigurationAndKeepsTextsIntact) {
    // A quote and a backslash must come out as escapes, not end the C++ literal early.
    config_["package"]["authors"] = "Ostrel \"Labs\" \\ Co";
    const RunResult result = generate();
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string cpp = read_file(folder_ / "out.cpp");
    EXPECT_NE(cpp.find(R"("Ostrel \"Labs\" \\ Co")"), std::string::npos);
    EXPECT_NE(cpp.find("\"Ostrel — AI Command Center desktop app\""), std::string::npos);
    EXPECT_NE(cpp.find("kWindowIconRgba[4096]"), std::string::npos);
}

struct BadConfiguration {
    const char* name;
    std::function<void(json&)> break_it;
    const char* message;  // part of the build's error
};

TEST_F(GenerateConfig, RefusesConfigurationsThatWouldMisbehave) {
    const BadConfiguration cases[] = {
        {"plain-http endpoint",
         [](json& c) { c["updater"]["endpoints"][0] = "http://updates.ostrel.app/updates/latest.json"; },
         "must be https://<host>/updates/latest.json"},
        {"endpoint with placeholders",
         [](json& c) { c["updater"]["endpoints"][0] = "https://updates.ostrel.app/updates/latest.json?t={{target}}"; },
         "must be https://<host>/updates/latest.json"},
        {"endpoint on another path",
         [](json& c) { c["updater"]["endpoints"][0] = "https://updates.ostrel.app/latest.json"; },
         "must be https://<host>/updates/latest.json"},
        {"endpoint with user info",
         [](json& c) { c["updater"]["endpoints"][0] = "https://evil@updates.ostrel.app/updates/latest.json"; },
         "must be https://<host>/updates/latest.json"},
        {"no endpoint", [](json& c) { c["updater"]["endpoints"] = json::array(); }, "must not be empty"},
        {"short public key",
         [](json& c) { c["updater"]["public_key"] = c["updater"]["public_key"].get<std::string>().substr(1); },
         "152-character base64"},
        {"public key with a line break",
         [](json& c) {
             auto key = c["updater"]["public_key"].get<std::string>();
             key[70] = '\n';
             c["updater"]["public_key"] = key;
         },
         "152-character base64"},
        {"the test key, whose secret half is committed",
         [](json& c) { c["updater"]["public_key"] = read_file(TEST_UPDATE_PUBLIC_KEY_B64_FILE).substr(0, 152); },
         "the update public key is the test key"},
        {"version without a patch", [](json& c) { c["version"] = "0.2"; }, "must be a semantic version"},
        {"version with a leading zero", [](json& c) { c["version"] = "0.02.33"; }, "must be a semantic version"},
        {"identifier of one label", [](json& c) { c["identifier"] = "keelbay-v2"; }, "reverse-DNS"},
        {"policy source with a space", [](json& c) { c["security"]["content_security_policy"][0][1] = "'self' evil:"; },
         "must be one word"},
        {"policy directive without sources",
         [](json& c) { c["security"]["content_security_policy"][3] = json::array({"style-src"}); },
         "needs a name and at least one source"},
        {"text with a line break", [](json& c) { c["product_name"] = "Ostrel\nInjected"; }, "control character"},
        {"missing package name", [](json& c) { c["package"].erase("package_name"); }, "must be a text"},
        {"flag that is not a boolean", [](json& c) { c["global_page_api"] = "yes"; }, "must be true or false"},
    };
    const json original = config_;
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        config_ = original;
        bad.break_it(config_);
        const RunResult result = generate();
        EXPECT_NE(result.exit_code, 0);
        EXPECT_NE(result.output.find(bad.message), std::string::npos) << result.output;
    }
}

TEST_F(GenerateConfig, RefusesPixelsThatDoNotMatchTheIconSize) {
    write_pixels(32 * 32 * 4 - 1);
    const RunResult result = generate();
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.output.find("expected 4096 for 32x32"), std::string::npos) << result.output;
}

}  // namespace
