#include <map>

#include <gtest/gtest.h>

#include "settings.h"

namespace ostrel::hub {
namespace {

EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(HubSettings, DefaultsWhenNothingIsSet) {
    auto settings = load_settings(env_of({}));
    ASSERT_TRUE(settings) << settings.error().full_text();
    EXPECT_EQ(settings->port, 8000);
    EXPECT_EQ(settings->database_url, "postgresql://keelbay_v2@127.0.0.1:54329/keelbay_v2");
    EXPECT_FALSE(settings->auto_migrate);
    EXPECT_FALSE(settings->auto_bootstrap);
    EXPECT_TRUE(settings->pairing_code.empty());
    EXPECT_FALSE(settings->data_dir);
    EXPECT_FALSE(settings->static_dir);
}

TEST(HubSettings, ValuesAreTrimmedAndBlankCountsAsUnset) {
    auto settings = load_settings(env_of({{"KEELBAY_V2_PORT", " 8123\n"},
                                          {"KEELBAY_V2_DB_URL", "  postgresql://u@h:1/d \t"},
                                          {"KEELBAY_V2_PAIRING_CODE", "  code  "},
                                          {"KEELBAY_V2_SECRET", "   "},
                                          {"KEELBAY_V2_DATA_DIR", "\n"},
                                          {"KEELBAY_V2_STATIC_DIR", " /srv/web "},
                                          {"KEELBAY_V2_AUTO_MIGRATE", "1"},
                                          {"KEELBAY_V2_AUTO_BOOTSTRAP", " true "}}));
    ASSERT_TRUE(settings) << settings.error().full_text();
    EXPECT_EQ(settings->port, 8123);
    EXPECT_EQ(settings->database_url, "postgresql://u@h:1/d");
    EXPECT_EQ(settings->pairing_code, "code");
    EXPECT_EQ(settings->secret, "");
    EXPECT_FALSE(settings->data_dir);
    EXPECT_EQ(settings->static_dir, std::filesystem::path("/srv/web"));
    EXPECT_TRUE(settings->auto_migrate);
    EXPECT_TRUE(settings->auto_bootstrap);
}

TEST(HubSettings, UnreadableValuesStopTheServer) {
    struct Case {
        const char* name;
        const char* value;
    };
    for (auto [name, value] : {Case{"KEELBAY_V2_PORT", "0"}, Case{"KEELBAY_V2_PORT", "65536"},
                               Case{"KEELBAY_V2_PORT", "80a"}, Case{"KEELBAY_V2_PORT", "-1"},
                               Case{"KEELBAY_V2_AUTO_MIGRATE", "maybe"}, Case{"KEELBAY_V2_AUTO_BOOTSTRAP", "2"}}) {
        auto settings = load_settings(env_of({{name, value}}));
        ASSERT_FALSE(settings) << name << "=" << value;
        EXPECT_NE(settings.error().full_text().find(name), std::string::npos) << settings.error().full_text();
    }
}

// libpq's own message for a broken escape quotes the broken part of the URL, which may be the password.
TEST(HubSettings, ABrokenDatabaseUrlIsRefusedWithoutRepeatingIt) {
    for (const char* url : {"postgresql://hub:s3cr%zzet@127.0.0.1:5432/hub", "postgresql://hub:s3cr%2@127.0.0.1/hub",
                            "postgresql://hub:s3cr%00et@127.0.0.1/hub"}) {
        auto settings = load_settings(env_of({{"KEELBAY_V2_DB_URL", url}}));
        ASSERT_FALSE(settings) << url;
        auto text = settings.error().full_text();
        EXPECT_NE(text.find("KEELBAY_V2_DB_URL"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    }
    EXPECT_TRUE(load_settings(env_of({{"KEELBAY_V2_DB_URL", "postgresql://hub:s3cr%41et@127.0.0.1/hub"}})));
}

TEST(HubSettings, WarnsOfAShortPairingCode) {
    HubSettings settings;
    EXPECT_FALSE(pairing_code_warning(settings)) << "no code: pairing is off, nothing to guess";
    settings.pairing_code = "123456";
    auto warning = pairing_code_warning(settings);
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("KEELBAY_V2_PAIRING_CODE"), std::string::npos);
    EXPECT_EQ(warning->find("123456"), std::string::npos) << "the code itself is never logged";
    settings.pairing_code = "0123456789abcdef";
    EXPECT_FALSE(pairing_code_warning(settings));
    settings.pairing_code = "äöüäöüäöü";  // 9 characters in 18 bytes
    EXPECT_TRUE(pairing_code_warning(settings));
}

}  // namespace
}  // namespace ostrel::hub
