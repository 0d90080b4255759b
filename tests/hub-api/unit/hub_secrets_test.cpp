#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "secrets.h"

namespace ostrel::hub {
namespace {

class Secrets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_crypto()); }
};

TEST_F(Secrets, TokensAreRandomAndOnlyTheirHashIsCompared) {
    auto token = new_node_token();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(token, new_node_token());

    auto stored = hash_token(token);
    EXPECT_EQ(stored, hash_token(token));
    EXPECT_NE(stored, token);
    EXPECT_TRUE(token_matches(stored, token));
    EXPECT_FALSE(token_matches(stored, new_node_token()));
    EXPECT_FALSE(token_matches(stored, ""));
    EXPECT_FALSE(token_matches(stored, token + "0"));
    EXPECT_FALSE(token_matches(stored.substr(1), token));
    EXPECT_FALSE(token_matches("", token));
}

TEST_F(Secrets, PairingCodeComparison) {
    struct Case {
        std::string expected;
        std::string presented;
        bool matches;
    };
    const Case cases[] = {
        {"0123abcd", "0123abcd", true},   {"0123abcd", "0123abcD", false}, {"0123abcd", "0123abc", false},
        {"0123abcd", "0123abcd ", false}, {"0123abcd", "", false},         {"", "", false},
        {"", "anything", false},
    };
    for (const auto& [expected, presented, matches] : cases) {
        EXPECT_EQ(pairing_code_matches(expected, presented), matches) << expected << " vs " << presented;
    }
}

TEST_F(Secrets, PasswordsAreHashedWithArgon2id) {
    auto password = new_password();
    auto hash = hash_password(password);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
    EXPECT_EQ(hash->find(password), std::string::npos);
    EXPECT_TRUE(password_matches(*hash, password));
    EXPECT_FALSE(password_matches(*hash, password + "x"));
    EXPECT_FALSE(password_matches("not a hash", password));
}

TEST_F(Secrets, GeneratedPasswordsAndIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto password = new_password();
        EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z2-9]{20}"))) << password;
        EXPECT_EQ(password.find_first_of("01lIOo"), std::string::npos) << password;
        EXPECT_TRUE(seen.insert(password).second);
        auto id = new_node_id();
        EXPECT_TRUE(
            std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
    }
}

}  // namespace
}  // namespace ostrel::hub
