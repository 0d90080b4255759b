/*
 * Unit tests for the hub's node request parsers. A register body must be a JSON object with a
 * non-empty string pairing_code, a name that is trimmed, free of control characters and within
 * kMaxNodeNameBytes, and a type of an accepted form. A checkin body may be blank or carry an
 * object status within kMaxStatusBytes. bearer_token pulls the token out of an Authorization
 * header value.
 */
#include <gtest/gtest.h>

#include "node_requests.h"

namespace ostrel::hub {
namespace {

TEST(RegisterRequest, ReadsAValidBodyAndTrimsTheName) {
    // The unknown "extra" key is ignored, and the spaces around the name are trimmed before it is
    // stored.
    auto request =
        parse_register_request(R"({"pairing_code":"abc","name":"  studio-mac ","type":"master_server","extra":[1,2]})");
    ASSERT_TRUE(request) << request.error().full_text();
    EXPECT_EQ(request->pairing_code, "abc");
    EXPECT_EQ(request->name, "studio-mac");
    EXPECT_EQ(request->type, "master_server");
}

TEST(RegisterRequest, RefusesMalformedBodiesWithAReason) {
    struct Case {
        std::string body;
        std::string reason;
    };
    // One byte over kMaxNodeNameBytes, so this name fails on length alone.
    const std::string long_name(kMaxNodeNameBytes + 1, 'n');
    // Each body breaks one rule, and its reason is matched as a substring of the full error text.
    // A null pairing_code counts as missing, and the 0xff byte, never valid UTF-8, makes the whole
    // body invalid JSON.
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{", "not valid JSON"},
        {"[1]", "must be a JSON object"},
        {R"("text")", "must be a JSON object"},
        {R"({"name":"n","type":"slave"})", "\"pairing_code\" is missing"},
        {R"({"pairing_code":null,"name":"n","type":"slave"})", "\"pairing_code\" is missing"},
        {R"({"pairing_code":"","name":"n","type":"slave"})", "\"pairing_code\" is empty"},
        {R"({"pairing_code":7,"name":"n","type":"slave"})", "\"pairing_code\" must be a string"},
        {R"({"pairing_code":"c","type":"slave"})", "\"name\" is missing"},
        {R"({"pairing_code":"c","name":"   ","type":"slave"})", "\"name\" is empty"},
        {R"({"pairing_code":"c","name":"a\u0007b","type":"slave"})", "control characters"},
        {R"({"pairing_code":"c","name":")" + long_name + R"(","type":"slave"})", "longer than"},
        {R"({"pairing_code":"c","name":"n"})", "\"type\" is missing"},
        {R"({"pairing_code":"c","name":"n","type":"Slave"})", "\"type\" must be"},
        {R"({"pairing_code":"c","name":"n","type":"sl ave"})", "\"type\" must be"},
        {R"({"pairing_code":"c","name":"n","type":""})", "\"type\" must be"},
        {"{\"pairing_code\":\"c\",\"name\":\"\xff\",\"type\":\"slave\"}", "not valid JSON"},
    };
    for (const auto& [body, reason] : cases) {
        auto request = parse_register_request(body);
        ASSERT_FALSE(request) << body;
        EXPECT_NE(request.error().full_text().find(reason), std::string::npos)
            << body << " -> " << request.error().full_text();
    }
}

TEST(CheckinRequest, AcceptsAnEmptyBodyOrAStatusObject) {
    // A whitespace-only body is treated as empty and yields no status.
    auto empty = parse_checkin_request("  ");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->status);

    auto with_status = parse_checkin_request(R"({"status":{"load":0.5}})");
    ASSERT_TRUE(with_status);
    ASSERT_TRUE(with_status->status);
    // The status is kept as a JSON value, so its fields can be read by key.
    EXPECT_EQ((*with_status->status)["load"], 0.5);

    EXPECT_FALSE(parse_checkin_request(R"({"status":"fine"})"));
    EXPECT_FALSE(parse_checkin_request("not json"));
    // The blob alone is kMaxStatusBytes long, so with the JSON around it the status goes past the
    // limit.
    std::string huge = R"({"status":{"blob":")" + std::string(kMaxStatusBytes, 'x') + R"("}})";
    EXPECT_FALSE(parse_checkin_request(huge));
}

TEST(BearerToken, ReadsOnlyTheBearerForm) {
    struct Case {
        const char* header;
        std::optional<std::string> token;
    };
    // The scheme matches in any case and the spaces around the token are trimmed. A missing token,
    // another scheme or a token with an inner space gives nullopt.
    const Case cases[] = {
        {"Bearer abc123", "abc123"},      {"bearer abc123", "abc123"}, {"Bearer   abc123  ", "abc123"},
        {"Bearer ", std::nullopt},        {"Bearer", std::nullopt},    {"Basic abc123", std::nullopt},
        {"Bearer abc 123", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [header, token] : cases) {
        EXPECT_EQ(bearer_token(header), token) << header;
    }
}

}  // namespace
}  // namespace ostrel::hub
