// Every program and page of the build reports the one version that the configuration file holds.

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_assets/embedded_assets.h"
#include "app_config/app_config.h"
#include "framework/assets.h"

namespace ostrel {
namespace {

std::string configured_version() {
    std::ifstream file(CONFIG_SOURCE_DIR "/app-config.json");
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str()).at("version").get<std::string>();
}

TEST(Version, ApplicationSplashHubApiAndAgentShowTheConfigurationsVersion) {
    const std::string version = configured_version();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(app_configuration().version, version);
    EXPECT_EQ(std::string(OSTREL_HUB_VERSION), version);
    EXPECT_EQ(std::string(OSTREL_AGENT_VERSION), version);

    const auto* splash = app::embedded_assets().find("/splash.html");
    ASSERT_NE(splash, nullptr);
    auto body = framework::unpack_asset(*splash);
    ASSERT_TRUE(body) << body.error().full_text();
    const std::string page(body->begin(), body->end());
    EXPECT_NE(page.find(fmt::format(">v{}</div>", version)), std::string::npos);
}

}  // namespace
}  // namespace ostrel
