/*
 * Tests the JSON layer: a strict parser, reading records through a table of Field descriptors,
 * reading maps, and the writers. Parsed Values keep object members in order, duplicates included,
 * and tell unsigned, signed and float numbers apart. parse_record fills a struct from an object by
 * key or from an array by position. The writer tests check string escaping, double formatting and
 * both layouts, and that written text parses back to an equal Value.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/json_write.h"

namespace ostrel::json {
namespace {

// The member initialisers supply the value a defaulted field keeps when its key is absent; flag
// starts true.
struct Sample {
    std::uint16_t port = 0;
    std::string name;
    std::optional<std::string> note;
    bool flag = true;
    double ratio = 0;
};

// Array records fill fields by position in this order. Required fields must be present, optional
// ones become nullopt when absent or null, and defaulted ones keep the member initialiser when
// absent but still refuse null.
const std::vector<Field<Sample>> kSampleFields = {
    required("port", &Sample::port, read_integer<std::uint16_t>),
    required("name", &Sample::name, read_string),
    optional("note", &Sample::note, read_string),
    defaulted("flag", &Sample::flag, read_bool),
    required("ratio", &Sample::ratio, read_number),
};

TEST(JsonParse, AcceptsOnlyStrictJsonText) {
    struct Case {
        std::string text;
        bool ok;
    };
    // A text must parse whole or be refused: trailing text, a zero byte, empty or blank input,
    // trailing commas, leading zeros, bare dots, signs, NaN, comments and single quotes all fail,
    // and 1e400 fails because it overflows a double.
    const Case cases[] = {
        {"[1]", true},
        {" \t\r\n[1] \t\r\n", true},
        {"\xEF\xBB\xBF[1]", false},  // byte-order mark
        {"[1] x", false},
        {"[1][2]", false},
        {"[1]\f", false},  // form feed is not JSON whitespace
        {"[1]\v", false},
        {std::string("[1]\0", 4), false},
        {std::string("[1]\0]", 5), false},
        {std::string("[\"a\0\"]", 6), false},
        {"", false},
        {"   ", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[+1]", false},
        {"[NaN]", false},
        {"[1e400]", false},
        {"// c\n[1]", false},
        {"['a']", false},
        {"[\"\xC0\x80\"]", false},          // overlong encoding
        {"[\"\xED\xA0\x80\"]", false},      // encoded surrogate
        {"[\"\xF4\x90\x80\x80\"]", false},  // beyond U+10FFFF
        {"[\"\xE2\x82\"]", false},          // truncated sequence
        {"[\"\\ud800\"]", false},           // lone surrogate escape
        {"[\"\\ud83d\\ude00\"]", true},
        {"[\"tab\there\"]", false},  // raw control character
        {"[\"\xE2\x82\xAC \xF0\x9F\x98\x80\"]", true},
        {"[\xE2\x82\xAC]", false},
        {"\"top-level string\"", true},
        {"null", true},
    };
    for (const auto& c : cases) {
        // Only success or failure is compared; the error text is not checked here.
        EXPECT_EQ(parse(c.text).has_value(), c.ok) << "text: " << c.text;
    }
}

TEST(JsonParse, KeepsDuplicateKeysAndTellsIntegersFromFractions) {
    // "d" is the largest uint64 and stays an exact unsigned integer, while "e", one more, can only
    // be held as Float; "c" uses an exponent and is Float too.
    auto value = parse(R"({"a":1,"a":-2,"b":8000.0,"c":1e2,"d":18446744073709551615,"e":18446744073709551616})");
    ASSERT_TRUE(value);
    const auto& members = value->members();
    ASSERT_EQ(members.size(), 6u);
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[1].key, "a");
    // A non-negative integer parses as Kind::Unsigned, while -2 equals a value built with
    // Value::integer.
    EXPECT_EQ(members[0].value.kind(), Kind::Unsigned);
    EXPECT_EQ(members[1].value, Value::integer(-2));
    EXPECT_EQ(members[2].value, Value::number(8000.0));
    EXPECT_EQ(members[3].value.kind(), Kind::Float);
    EXPECT_EQ(members[4].value, Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(members[5].value.kind(), Kind::Float);

    // "-0" is the integer zero, equal to a zero built either way.
    auto zero = parse("-0");
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, Value::unsigned_integer(0));
    EXPECT_EQ(*zero, Value::integer(0));
    // Equality goes by numeric value: -1 and the uint64 maximum would share a bit pattern, but
    // they are not equal.
    EXPECT_NE(Value::integer(-1), Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()));
}

TEST(JsonParse, RefusesNestingBeyondTheLimit) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // kMaxDepth nested arrays parse and one more level fails; 100000 levels must be refused
    // without running out of stack.
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    EXPECT_FALSE(parse(nested(kMaxDepth + 1)));
    EXPECT_FALSE(parse(nested(100000)));  // must not exhaust the stack
}

TEST(JsonRecord, ReadsObjectsInAnyOrderAndSkipsUnknownKeys) {
    // The unknown "extra" key is skipped even when repeated and when it holds nested values;
    // duplicates are refused only for known fields.
    auto sample = parse_record<Sample>(
        R"({"ratio": 0.5, "extra": {"deep": [1, 2, {"x": null}]}, "name": "n", "port": 65535, "extra": 1})",
        kSampleFields);
    ASSERT_TRUE(sample) << sample.error().full_text();
    // 65535 is the largest uint16, so the range check accepts it.
    EXPECT_EQ(sample->port, 65535);
    EXPECT_EQ(sample->name, "n");
    EXPECT_EQ(sample->note, std::nullopt);
    EXPECT_TRUE(sample->flag);  // default kept
    EXPECT_EQ(sample->ratio, 0.5);

    // Port 0 and an empty name are valid values, and the integer 3 is accepted for the double
    // field.
    auto with_all = parse_record<Sample>(R"({"port":0,"name":"","note":"hi","flag":false,"ratio":3})", kSampleFields);
    ASSERT_TRUE(with_all);
    EXPECT_EQ(with_all->note, "hi");
    EXPECT_FALSE(with_all->flag);
    EXPECT_EQ(with_all->ratio, 3.0);
}

TEST(JsonRecord, ReadsArraysOfExactlyOneValuePerField) {
    auto sample = parse_record<Sample>(R"([8000, "n", null, false, -1.25])", kSampleFields);
    ASSERT_TRUE(sample) << sample.error().full_text();
    EXPECT_EQ(sample->port, 8000);
    EXPECT_EQ(sample->note, std::nullopt);
    EXPECT_EQ(sample->ratio, -1.25);
    // The array length must equal the number of fields exactly: 4 values fail here and 6 fail
    // below.
    EXPECT_FALSE(parse_record<Sample>(R"([8000, "n", null, false])", kSampleFields));
    EXPECT_FALSE(parse_record<Sample>(R"([8000, "n", null, false, 1, 2])", kSampleFields));
    // null fills the optional note's slot but not the defaulted flag's, which must be a boolean.
    EXPECT_FALSE(parse_record<Sample>(R"([8000, "n", null, null, 1])", kSampleFields));  // null is no boolean
}

TEST(JsonRecord, RejectsWrongShapesTypesAndRanges) {
    struct Case {
        const char* text;
        const char* error;  // full text of the error
    };
    // For the uint16 port, 8000.0 counts as a non-integer number, and 65536 and -1 are out of
    // range; a known key repeated fails even when both values are null. Field errors carry a
    // "field `name`:" context, and an array reports its length against the five fields.
    const Case cases[] = {
        {R"({"name":"n","ratio":1})", "missing field `port`"},
        {R"({"port":1,"name":"n","ratio":1,"port":1})", "duplicate field `port`"},
        {R"({"port":1,"name":"n","ratio":1,"note":null,"note":null})", "duplicate field `note`"},
        {R"({"port":8000.0,"name":"n","ratio":1})", "field `port`: invalid type: number, expected an integer"},
        {R"({"port":"8000","name":"n","ratio":1})", "field `port`: invalid type: string, expected an integer"},
        {R"({"port":65536,"name":"n","ratio":1})", "field `port`: invalid value: integer 65536 out of range"},
        {R"({"port":-1,"name":"n","ratio":1})", "field `port`: invalid value: integer -1 out of range"},
        {R"({"port":1,"name":5,"ratio":1})", "field `name`: invalid type: integer, expected a string"},
        {R"({"port":1,"name":"n","ratio":null})", "field `ratio`: invalid type: null, expected a number"},
        {R"({"port":1,"name":"n","ratio":"1"})", "field `ratio`: invalid type: string, expected a number"},
        {R"({"port":1,"name":"n","ratio":1,"note":7})", "field `note`: invalid type: integer, expected a string"},
        {R"({"port":1,"name":"n","ratio":1,"flag":null})", "field `flag`: invalid type: null, expected a boolean"},
        {R"("text")", "invalid type: string, expected an object"},
        {R"(null)", "invalid type: null, expected an object"},
        {R"([1,"n",null,true])", "invalid length 4, expected an array of 5 values"},
    };
    for (const auto& c : cases) {
        auto sample = parse_record<Sample>(c.text, kSampleFields);
        ASSERT_FALSE(sample) << c.text;
        EXPECT_EQ(sample.error().full_text(), c.error) << c.text;
    }
}

TEST(JsonRecord, ReadsMapsWithTheLaterDuplicateWinning) {
    auto value = parse(R"({"a": 1, "b": 2, "a": 3})");
    // Each member goes through the given reader and a later duplicate replaces an earlier one, so
    // "a" ends as 3 and the map holds 2 entries.
    auto map = read_map(*value, read_integer<int>);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("a"), 3);
    // Every entry must read, even one that a later duplicate would replace.
    EXPECT_FALSE(read_map(*parse(R"({"a": "x", "a": 3})"), read_integer<int>));
    // An array is not an object, so read_map refuses it.
    EXPECT_FALSE(read_map(*parse(R"([1])"), read_integer<int>));
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
    std::string all_controls;
    // Builds all 32 control characters, 0x00 through 0x1F.
    for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
    std::string out;
    append_string(out, all_controls);
    EXPECT_EQ(out,
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
              "\\u001e\\u001f\"");
    out.clear();
    append_string(out, "q\" b\\ / \x7F \xC3\xA9 \xF0\x9F\x98\x80 <>&'");
    // Only the quote and the backslash are escaped; the slash, 0x7F, multi-byte UTF-8 and the HTML
    // characters pass through unchanged.
    EXPECT_EQ(out, "\"q\\\" b\\\\ / \x7F \xC3\xA9 \xF0\x9F\x98\x80 <>&'\"");
}

TEST(JsonWrite, DoublesUseTheShortestRoundTripFormWithAWholeNumberDecimal) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers gain ".0"; plain decimals are used up to 1e15 and down to 0.00001, and
    // exponent form from 1e16 upward and from 1e-6 downward; NaN and infinity become null.
    const Case cases[] = {
        {24.0, "24.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {50.0, "50.0"},
        {1440.0, "1440.0"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text);
        if (std::isfinite(c.value)) {
            // Each finite value, once formatted, parsed and read, must equal the original, so the
            // shortest form loses no precision; -0.0 compares equal to 0.0 here, so its sign is
            // checked only by the text match above.
            auto back = parse(format_double(c.value));
            ASSERT_TRUE(back) << c.text;
            EXPECT_EQ(*read_number(*back), c.value) << c.text;
        }
    }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    Value value = Value::object({
        {"s", Value::string("x")},
        {"n", Value::null()},
        {"i", Value::integer(-3)},
        {"u", Value::unsigned_integer(8000)},
        {"f", Value::number(24)},
        {"b", Value::boolean(true)},
        {"empty_object", Value::object()},
        {"empty_array", Value::array()},
        {"nested", Value::object({{"a", Value::array({Value::integer(1), Value::object({{"k", Value::null()}})})}})},
    });
    // Compact: no spaces, members in insertion order, Value::number(24) written as 24.0 while
    // integer kinds have no decimal point.
    EXPECT_EQ(write_compact(value),
              R"({"s":"x","n":null,"i":-3,"u":8000,"f":24.0,"b":true,"empty_object":{},"empty_array":[],)"
              R"("nested":{"a":[1,{"k":null}]}})");
    // Pretty: two spaces of indent per level and ": " after keys, while empty objects and arrays
    // stay on one line.
    EXPECT_EQ(write_pretty(value),
              "{\n"
              "  \"s\": \"x\",\n"
              "  \"n\": null,\n"
              "  \"i\": -3,\n"
              "  \"u\": 8000,\n"
              "  \"f\": 24.0,\n"
              "  \"b\": true,\n"
              "  \"empty_object\": {},\n"
              "  \"empty_array\": [],\n"
              "  \"nested\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      {\n"
              "        \"k\": null\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(write_pretty(Value::object()), "{}");
    // What is written parses back to the same value.
    EXPECT_EQ(*parse(write_pretty(value)), *parse(write_compact(value)));
}

}  // namespace
}  // namespace ostrel::json
