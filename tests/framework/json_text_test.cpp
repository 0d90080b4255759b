// Answers and event payloads given as JSON text reach the page byte for byte; text that is not one strict JSON
// value never does. Checked on the exact message text the headless page receives.

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "behaviour_suite.h"
#include "headless_driver.h"

namespace ostrel::framework::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Texts that look almost like JSON, and why a page must never get them.
const std::pair<const char*, std::string> kNotOneJsonValue[] = {
    {"empty", ""},
    {"cut short", R"({"mode":"credentials")"},
    {"two values", "{} {}"},
    {"single quotes", "{'mode':'picker'}"},
    {"trailing comma", "[1,]"},
    {"comment", "// note\n{}"},
    {"NaN", "NaN"},
    {"byte order mark", "\xEF\xBB\xBF{}"},
    {"bad UTF-8 in a string", "\"\xC3\x28\""},
    {"overlong UTF-8", "\"\xC0\xAF\""},
    {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\""},
    {"lone surrogate escape", R"("\ud800")"},
    {"NUL after the value", std::string("{}\0", 3)},
};

// The good texts include surrounding whitespace, a bare null, raw UTF-8 and an escaped surrogate
// pair, and each of them must pass.
TEST(JsonTextCheck, AcceptsOneValueAndRejectsTheRest) {
    for (const char* good :
         {R"({"b":1,"a":2})", " [1, 2.50, \"\\u00e9\"] \n", "null", "\"été\"", R"("\ud83d\ude00")"}) {
        EXPECT_TRUE(check_json_text(good)) << good;
    }
    // Each failure is labelled with its reason rather than the text, since some of the texts are
    // not valid UTF-8.
    for (const auto& [why, text] : kNotOneJsonValue) EXPECT_FALSE(check_json_text(text)) << why;
}

TEST(JsonTextCheck, ErrorDoesNotQuoteTheText) {
    // The text breaks off inside a string, and the error's full text must not contain that
    // string's content.
    auto checked = check_json_text(R"({"password":"hunter2)");
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().full_text(), Not(HasSubstr("hunter2")));
}

class JsonTextOnPage : public FrameworkBehaviour {
protected:
    // The downcast holds only because this fixture's sole instantiation builds a HeadlessDriver.
    headless::HeadlessBackend& backend() { return static_cast<HeadlessDriver&>(driver()).backend(); }

    // Answers the command "text" with the argument "text" given as JsonText.
    void answer_with_given_text() {
        invoke_handler = [](Invoke& invoke) {
            auto text = arg<std::string>(invoke, "text");
            // A missing or non-string text argument makes the handler return false without
            // answering.
            if (!text) return false;
            invoke.resolve(JsonText(*text));
            return true;
        };
    }
};

INSTANTIATE_TEST_SUITE_P(Headless, JsonTextOnPage,
                         ::testing::Values(BackendUnderTest{"headless",
                                                            [] { return std::make_unique<HeadlessDriver>(); }}),
                         [](const auto& test) { return test.param.name; });

TEST_P(JsonTextOnPage, AnswerTextKeepsFieldOrderAndBytes) {
    answer_with_given_text();
    start();
    open_local("first-run");
    const std::string cases[] = {
        R"({"mode":"credentials","username":"admin","password":"zz-secret"})",
        R"([{"kind":"postgres","state":"running","detail":""}])",
        // Spacing, number spelling and escapes are the sender's choice and stay as given.
        "{ \"z\": 1.50, \"a\": \"\\u00e9 été\" }",
    };
    for (const auto& text : cases) {
        auto reply = backend().invoke_raw("first-run", "text", {{"text", text}});
        ASSERT_TRUE(reply) << reply.error().full_text();
        EXPECT_THAT(*reply, EndsWith(R"("ok":true,"payload":)" + text + "}"));
        // The whole message is still one JSON value the page can read.
        auto parsed = nlohmann::ordered_json::parse(*reply);
        EXPECT_EQ(parsed["kind"], "reply");
        // The payload is compared as a parsed value, because re-serializing it would change its
        // spacing and escapes.
        EXPECT_EQ(parsed["payload"], nlohmann::ordered_json::parse(text));
    }
    // ordered_json keeps keys in the order of the text, so the payload's keys read mode, username,
    // password rather than sorted.
    auto ordered = nlohmann::ordered_json::parse(*backend().invoke_raw("first-run", "text", {{"text", cases[0]}}));
    std::vector<std::string> keys;
    for (const auto& item : ordered["payload"].items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("mode", "username", "password"));
}

TEST_P(JsonTextOnPage, AnswerTextThatIsNotOneJsonValueIsRejectedNotSent) {
    // By index: some of the texts are not valid UTF-8, which no page could send as an argument.
    invoke_handler = [](Invoke& invoke) {
        // The page passes only an index into the table, so the invalid bytes never have to cross
        // the page boundary as an argument.
        auto index = arg<std::size_t>(invoke, "case");
        if (!index) return false;
        invoke.resolve(JsonText(kNotOneJsonValue[*index].second));
        return true;
    };
    start();
    open_local("first-run");
    for (std::size_t index = 0; index < std::size(kNotOneJsonValue); ++index) {
        const auto& why = kNotOneJsonValue[index].first;
        auto reply = backend().invoke_raw("first-run", "bad", {{"case", index}});
        // The call itself succeeds; the failure is carried inside the reply, with ok false and a
        // reason.
        ASSERT_TRUE(reply) << why;
        auto parsed = nlohmann::json::parse(*reply);
        EXPECT_EQ(parsed["ok"], false) << why;
        EXPECT_THAT(parsed["payload"].get<std::string>(), StartsWith("the answer cannot be written")) << why;
    }
}

TEST_P(JsonTextOnPage, MalformedAnswerIsNotEchoedBack) {
    answer_with_given_text();
    start();
    open_local("first-run");
    auto reply = backend().invoke_raw("first-run", "text", {{"text", R"({"password":"hunter2)"}});
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, HasSubstr(R"("ok":false)"));
    // The reply refuses the answer without echoing any part of the malformed text.
    EXPECT_THAT(*reply, Not(HasSubstr("hunter2")));
}

TEST_P(JsonTextOnPage, AsyncBodyMayAnswerWithText) {
    invoke_handler = [](Invoke& invoke) {
        // The coroutine yields an Answer, so an async body can answer with JsonText as well as
        // with a json value.
        invoke.respond_async([]() -> asio::awaitable<Result<Answer>> {
            co_return JsonText(std::string(R"({"available":false,"current":"1.2.0","version":null,"notes":null})"));
        });
        return true;
    };
    start();
    open_local("main-0");
    auto reply = backend().invoke_raw("main-0", "check");
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_THAT(*reply, EndsWith(R"("payload":{"available":false,"current":"1.2.0","version":null,"notes":null}})"));
}

TEST_P(JsonTextOnPage, EventTextReachesPagesAsGivenAndListenersParsed) {
    start();
    open_local("main-0");
    ASSERT_TRUE(driver().page_listen("main-0", "sidecar://health"));
    std::mutex mutex;
    std::vector<nlohmann::json> native;
    // The mutex guards native, which the listener fills and the test reads at the end.
    app().listen("sidecar://health", [&](const std::string&, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        native.push_back(payload);
    });

    const std::string text = R"([{"kind":"syncthing","state":"failed","detail":"exit 1"}])";
    ASSERT_TRUE(app().emit("sidecar://health", JsonText(text)));
    // From another thread too: the text is carried to the loop unchanged.
    std::thread([&] { ASSERT_TRUE(app().emit("sidecar://health", JsonText(text))); }).join();
    backend().sync();

    // page_event_texts gives the raw message texts, so the payload bytes can be compared directly.
    auto delivered = backend().page_event_texts("main-0");
    ASSERT_EQ(delivered.size(), 2u);
    for (const auto& message : delivered) {
        EXPECT_THAT(message, EndsWith(R"("payload":)" + text + "}"));
        EXPECT_EQ(nlohmann::json::parse(message)["event"], "sidecar://health");
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(native.size(), 2u);
    // Native listeners get the payload parsed, and it must equal the text as a value.
    EXPECT_EQ(native[0], nlohmann::json::parse(text));
}

TEST_P(JsonTextOnPage, InvalidEventTextFailsAndReachesNobody) {
    start();
    open_local("main-0");
    ASSERT_TRUE(driver().page_listen("main-0", "boot://progress"));
    bool native_called = false;
    app().listen("boot://progress", [&](const std::string&, const nlohmann::json&) { native_called = true; });

    // Every bad text is refused when it is emitted, with an error that names the event.
    for (const auto& [why, text] : kNotOneJsonValue) {
        auto emitted = app().emit("boot://progress", JsonText(text));
        ASSERT_FALSE(emitted) << why;
        EXPECT_THAT(emitted.error().plain_text(), StartsWith("event boot://progress payload cannot be written"));
    }
    backend().sync();
    // Neither the page listener nor the native one sees any of the refused payloads.
    EXPECT_TRUE(backend().page_event_texts("main-0").empty());
    EXPECT_FALSE(native_called);
}

}  // namespace
}  // namespace ostrel::framework::testing
