/*
 * Unit tests for the node agent's input parsing: the JSON config with hub_url, node_id and
 * node_token, the hub URL split into origin and path prefix, the register and run command lines,
 * and the run settings read from the environment. The environment is passed in as an EnvLookup, so
 * the tests supply fixed maps and never touch the process environment.
 */
#include <map>

#include <gtest/gtest.h>

#include "agent_config.h"
#include "command_line.h"
#include "hub_endpoint.h"

namespace ostrel::agent {
namespace {

TEST(AgentConfig, ParsesAndRoundTrips) {
    // The unknown "more" key is ignored.
    auto config = parse_agent_config(R"({"hub_url":"http://h:8000","node_id":"id","node_token":"tok","more":{}})");
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->hub_url, "http://h:8000");
    EXPECT_EQ(config->node_id, "id");
    EXPECT_EQ(config->node_token, "tok");

    auto text = serialize_agent_config(*config);
    // The serialized text puts each key on its own line with a two-space indent, and parsing it
    // again must give back the same token.
    EXPECT_NE(text.find("\n  \"hub_url\": \"http://h:8000\""), std::string::npos) << text;
    auto again = parse_agent_config(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->node_token, "tok");
}

TEST(AgentConfig, RefusesIncompleteConfigs) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Each text breaks one requirement, and its reason is matched as a substring of the error
    // text.
    for (auto [text, reason] : {
             Case{"", "not valid JSON"},
             Case{"[]", "not a JSON object"},
             Case{R"({"node_id":"i","node_token":"t"})", "\"hub_url\" is missing"},
             Case{R"({"hub_url":"u","node_id":"i","node_token":""})", "\"node_token\" is empty"},
             Case{R"({"hub_url":"u","node_id":5,"node_token":"t"})", "\"node_id\" is not a string"},
         }) {
        auto config = parse_agent_config(text);
        ASSERT_FALSE(config) << text;
        EXPECT_NE(config.error().full_text().find(reason), std::string::npos) << config.error().full_text();
    }
}

TEST(HubEndpoint, SplitsOriginAndPathPrefix) {
    struct Case {
        const char* url;
        const char* origin;
        const char* prefix;
    };
    for (auto [url, origin, prefix] : {Case{"http://127.0.0.1:8000", "http://127.0.0.1:8000", ""},
                                       Case{"http://127.0.0.1:8000///", "http://127.0.0.1:8000", ""},
                                       Case{"HTTPS://hub.example:443/base/", "https://hub.example:443", "/base"},
                                       Case{"http://[::1]:8000/x", "http://[::1]:8000", "/x"}}) {
        auto endpoint = parse_hub_url(url);
        ASSERT_TRUE(endpoint) << url << ": " << endpoint.error().full_text();
        EXPECT_EQ(endpoint->origin, origin) << url;
        EXPECT_EQ(endpoint->path_prefix, prefix) << url;
    }
    // Refused: no URL, no scheme, a scheme other than http or https, no host, credentials in the
    // URL, a query, or a space in the host.
    for (auto url :
         {"", "127.0.0.1:8000", "ftp://h", "http://", "http:///x", "http://u:p@h", "http://h/?q=1", "http://h h"}) {
        EXPECT_FALSE(parse_hub_url(url)) << url;
    }
}

// Finds no variable, so the result depends on the arguments alone.
EnvLookup no_env() {
    return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

TEST(CommandLine, ReadsRegisterAndRun) {
    // Options are accepted both as a separate value ("--name mac") and joined with "="
    // ("--pairing-code=abc").
    std::vector<std::string> full = {"register", "--hub", "http://h:1", "--pairing-code=abc",
                                     "--name",   "mac",   "--type",     "slave"};
    auto command = parse_command_line(full, no_env());
    ASSERT_TRUE(command) << command.error().full_text();
    auto& options = std::get<RegisterOptions>(*command);
    EXPECT_EQ(options.hub, "http://h:1");
    EXPECT_EQ(options.pairing_code, "abc");
    EXPECT_EQ(options.name, "mac");
    EXPECT_EQ(options.type, "slave");

    std::vector<std::string> without_name = {"register", "--hub", "http://h:1", "--pairing-code", "c", "--type", "t"};
    auto nameless = parse_command_line(without_name, no_env());
    ASSERT_TRUE(nameless);
    // --name is optional, and leaving it out leaves the name unset.
    EXPECT_FALSE(std::get<RegisterOptions>(*nameless).name);

    std::vector<std::string> run = {"run"};
    ASSERT_TRUE(parse_command_line(run, no_env()));
    // Parsed a second time because the first result is only checked for success.
    EXPECT_TRUE(std::holds_alternative<RunOptions>(*parse_command_line(run, no_env())));
}

TEST(CommandLine, RefusesBadArguments) {
    using Args = std::vector<std::string>;
    // Refused: no command, an unknown command, an unknown option to run, a missing hub, a missing
    // pairing code with no environment, a blank code, an option without its value, a repeated
    // option, and an unknown option.
    for (const auto& args :
         {Args{}, Args{"serve"}, Args{"run", "--now"}, Args{"register", "--pairing-code", "c", "--type", "t"},
          Args{"register", "--hub", "u", "--type", "t"},
          Args{"register", "--hub", "u", "--pairing-code", " ", "--type", "t"},
          Args{"register", "--hub", "u", "--pairing-code", "c", "--type"},
          Args{"register", "--hub", "u", "--hub", "v", "--pairing-code", "c", "--type", "t"},
          Args{"register", "--hub", "u", "--pairing-code", "c", "--type", "t", "--colour", "x"}}) {
        EXPECT_FALSE(parse_command_line(args, no_env())) << fmt::format("{}", fmt::join(args, " "));
    }
}

// The map is moved into the lambda, so the lookup stays valid after the caller's map is gone; a
// name not in the map gives nullopt.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// The application hands the code over in the environment, where other local users cannot read it.
TEST(CommandLine, PairingCodeComesFromTheEnvironmentUnlessGiven) {
    using Args = std::vector<std::string>;
    const Args without_code = {"register", "--hub", "http://h:1", "--type", "slave"};
    // The environment value is trimmed, trailing newline included.
    auto from_env = parse_command_line(without_code, env_of({{"KEELBAY_V2_PAIRING_CODE", "  env-code \n"}}));
    ASSERT_TRUE(from_env) << from_env.error().full_text();
    EXPECT_EQ(std::get<RegisterOptions>(*from_env).pairing_code, "env-code");

    Args with_code = without_code;
    with_code.insert(with_code.end(), {"--pairing-code", "typed"});
    // A code given on the command line wins over the environment.
    auto typed = parse_command_line(with_code, env_of({{"KEELBAY_V2_PAIRING_CODE", "env-code"}}));
    ASSERT_TRUE(typed);
    EXPECT_EQ(std::get<RegisterOptions>(*typed).pairing_code, "typed");

    // An absent variable and a whitespace-only one are treated alike and give the same message.
    for (const auto& env : {env_of({}), env_of({{"KEELBAY_V2_PAIRING_CODE", " \t"}})}) {
        auto missing = parse_command_line(without_code, env);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().full_text(),
                  "a pairing code is required: set KEELBAY_V2_PAIRING_CODE or give --pairing-code");
    }
}

TEST(RunSettings, ComeFromTheEnvironment) {
    // Values are trimmed, and a blank API URL is treated as unset.
    auto settings = run_settings_from_env(env_of({{"KEELBAY_V2_AGENT_CONFIG", " /d/config.json "},
                                                  {"KEELBAY_V2_API_URL", "  "},
                                                  {"KEELBAY_V2_AGENT_INTERVAL_SECS", "2"}}));
    ASSERT_TRUE(settings) << settings.error().full_text();
    EXPECT_EQ(settings->config_path, "/d/config.json");
    EXPECT_FALSE(settings->api_url);
    EXPECT_EQ(settings->interval, std::chrono::seconds(2));

    auto defaults = run_settings_from_env(env_of({{"KEELBAY_V2_AGENT_CONFIG", "c.json"}}));
    ASSERT_TRUE(defaults);
    // Without an interval variable, kDefaultCheckinInterval applies.
    EXPECT_EQ(defaults->interval, kDefaultCheckinInterval);

    // The config path variable is required.
    EXPECT_FALSE(run_settings_from_env(env_of({})));
    // The interval must be whole seconds: 0 and 3601 fall outside the accepted range, and "1.5"
    // and "x" are not integers.
    for (auto bad : {"0", "3601", "1.5", "x"}) {
        EXPECT_FALSE(run_settings_from_env(
            env_of({{"KEELBAY_V2_AGENT_CONFIG", "c.json"}, {"KEELBAY_V2_AGENT_INTERVAL_SECS", bad}})))
            << bad;
    }
}

}  // namespace
}  // namespace ostrel::agent
