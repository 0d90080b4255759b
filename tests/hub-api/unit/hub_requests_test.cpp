#include <vector>

#include <gtest/gtest.h>

#include "node_requests.h"

namespace ostrel::hub {
namespace {

TEST(RegisterRequest, ReadsAValidBodyAndTrimsTheName) {
    auto request =
        parse_register_request(R"({"pairing_code":"abc","name":"  studio-mac ","type":"master_server","extra":[1,2]})");
    ASSERT_TRUE(request) << request.error().full_text();
    EXPECT_EQ(request->pairing_code, "abc");
    EXPECT_EQ(request->name, "studio-mac");
    EXPECT_EQ(request->type, "master_server");
}

// The name's length limit holds after the trim: blanks around a name of the longest length do not make it too long.
TEST(RegisterRequest, ChecksTheNamesLengthAfterTrimming) {
    const std::string longest(kMaxNodeNameBytes, 'n');
    struct Case {
        std::string sent;
        bool accepted;
    };
    const Case cases[] = {
        {longest, true},
        {"  " + longest + "  ", true},
        {"\\t\\n" + longest + "\\r\\n", true},
        {std::string(64, ' ') + longest + std::string(64, ' '), true},
        {" " + longest + "n ", false},
    };
    for (const auto& [sent, accepted] : cases) {
        auto body = R"({"pairing_code":"c","name":")" + sent + R"(","type":"slave"})";
        auto request = parse_register_request(body);
        ASSERT_EQ(request.has_value(), accepted) << sent.size();
        if (accepted) {
            EXPECT_EQ(request->name, longest);
        } else {
            EXPECT_NE(request.error().full_text().find("longer than 128 bytes"), std::string::npos);
        }
    }
}

TEST(RegisterRequest, RefusesMalformedBodiesWithAReason) {
    struct Case {
        std::string body;
        std::string reason;
    };
    const std::string long_name(kMaxNodeNameBytes + 1, 'n');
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
    auto empty = parse_checkin_request("  ");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->status);

    auto with_status = parse_checkin_request(R"({"status":{"load":0.5}})");
    ASSERT_TRUE(with_status);
    ASSERT_TRUE(with_status->status);
    EXPECT_EQ((*with_status->status)["load"], 0.5);

    EXPECT_FALSE(parse_checkin_request(R"({"status":"fine"})"));
    EXPECT_FALSE(parse_checkin_request("not json"));
    std::string huge = R"({"status":{"blob":")" + std::string(kMaxStatusBytes, 'x') + R"("}})";
    EXPECT_FALSE(parse_checkin_request(huge));
}

// The bytes of a code point in UTF-8, for names that carry it.
std::string utf8(char32_t point) {
    std::string out;
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

std::string register_body(const std::string& name) {
    return R"({"pairing_code":"c","type":"slave","name":")" + name + "\"}";
}

TEST(RegisterRequest, RefusesNamesThatBreakLinesOrReorderText) {
    // C1 control, bidirectional overrides, embeddings, isolates and marks, line and paragraph separators.
    for (char32_t point : {0x85U, 0x9BU, 0x202EU, 0x202AU, 0x2066U, 0x2069U, 0x200FU, 0x061CU, 0x2028U, 0x2029U}) {
        auto request = parse_register_request(register_body("studio" + utf8(point) + "mac"));
        EXPECT_FALSE(request) << std::hex << static_cast<unsigned>(point);
    }
    // The escaped forms are the same characters once read.
    EXPECT_FALSE(parse_register_request(register_body("a\\u202Eb")));
    EXPECT_FALSE(parse_register_request(register_body("a\\u2028b")));
    // Names in other scripts and with emoji stay welcome.
    for (const std::string& name :
         std::vector<std::string>{"Büro-Mac", "スタジオ", "mac " + utf8(0x2713), "\xf0\x9f\x8e\xac studio"}) {
        auto request = parse_register_request(register_body(name));
        ASSERT_TRUE(request) << name << ": " << request.error().full_text();
        EXPECT_EQ(request->name, name);
    }
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
    EXPECT_TRUE(json_nesting_within(R"({"a":[{"b":[]}]})", 4));
    EXPECT_FALSE(json_nesting_within(R"({"a":[{"b":[]}]})", 3));
    EXPECT_TRUE(json_nesting_within(R"({"a":"[[[[[[{{{{"})", 1));
    EXPECT_TRUE(json_nesting_within(R"({"a":"\"[[[[\\"})", 1));
    EXPECT_FALSE(json_nesting_within(R"({"a":"\\"}, [[[]]])", 2));
}

// A status nested far deeper than anything sensible is refused before anything walks it; without the bound,
// turning it back into text recursed once per level and overflowed the stack.
TEST(CheckinRequest, RefusesDeepNestingAndNulCharacters) {
    const std::size_t depth = 80'000;
    std::string deep = R"({"status":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    auto nested = parse_checkin_request(deep);
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().full_text().find("nests deeper"), std::string::npos) << nested.error().full_text();

    auto bounded =
        R"({"status":{"x":)" + std::string(kMaxJsonDepth - 2, '[') + std::string(kMaxJsonDepth - 2, ']') + "}}";
    EXPECT_TRUE(parse_checkin_request(bounded));

    for (const char* body :
         {R"({"status":{"note":"a\u0000b"}})", R"({"status":{"a\u0000":1}})", R"({"status":{"list":[["\u0000"]]}})"}) {
        auto request = parse_checkin_request(body);
        ASSERT_FALSE(request) << body;
        EXPECT_NE(request.error().full_text().find("NUL"), std::string::npos) << request.error().full_text();
    }
}

TEST(BearerToken, ReadsOnlyTheBearerForm) {
    struct Case {
        const char* header;
        std::optional<std::string> token;
    };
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
