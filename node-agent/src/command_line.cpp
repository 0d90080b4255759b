/*
 * Turns the agent's arguments into a Command, with the first argument choosing between a help
 * request, RegisterOptions and RunOptions. register's flags are matched against a fixed table, and
 * its pairing code may come from the environment instead. run takes its settings only from the
 * environment, through run_settings_from_env.
 */
#include "command_line.h"

#include <charconv>
#include <map>

#include "base/text.h"

namespace ostrel::agent {
namespace {

Result<RegisterOptions> parse_register(std::span<const std::string> args, const EnvLookup& env) {
    static const std::map<std::string, std::string, std::less<>> known = {
        {"--hub", "hub"}, {"--pairing-code", "pairing-code"}, {"--name", "name"}, {"--type", "type"}};
    std::map<std::string, std::string, std::less<>> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string key = args[i];
        std::optional<std::string> value;
        // "--name=a=b" splits at the first '=', giving the key --name and the value a=b. Without
        // '=', the value is the next argument, taken even if it starts with "--".
        if (auto eq = key.find('='); key.starts_with("--") && eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.resize(eq);
        }
        auto option = known.find(key);
        // Also rejects bare words, since only the four flags are in the table.
        if (option == known.end()) return failf("unknown argument \"{}\"", args[i]);
        if (!value) {
            if (i + 1 >= args.size()) return failf("{} needs a value", key);
            value = args[++i];
        }
        // Repeats are refused whichever form each one uses, so "--hub=a --hub b" fails.
        if (values.contains(option->second)) return failf("{} is given twice", key);
        values[option->second] = *value;
    }
    RegisterOptions options;
    // A blank value counts as missing, so --type given as spaces fails here.
    for (const char* required : {"hub", "type"}) {
        auto found = values.find(required);
        if (found == values.end() || trim_ascii(found->second).empty()) return failf("--{} is required", required);
    }
    options.hub = std::string(trim_ascii(values["hub"]));
    if (auto given = values.find("pairing-code"); given != values.end()) {
        // Given but blank is a mistake on the command line, not a request for the environment's code.
        if (trim_ascii(given->second).empty()) return fail("--pairing-code is required");
        options.pairing_code = std::string(trim_ascii(given->second));
    } else if (auto from_env = read_env_setting(env, "KEELBAY_V2_PAIRING_CODE")) {
        options.pairing_code = std::move(*from_env);
    } else {
        return fail("a pairing code is required: set KEELBAY_V2_PAIRING_CODE or give --pairing-code");
    }
    options.type = std::string(trim_ascii(values["type"]));
    // A blank --name is not copied, so it is the same as leaving the flag out.
    if (auto name = values.find("name"); name != values.end() && !trim_ascii(name->second).empty()) {
        options.name = std::string(trim_ascii(name->second));
    }
    return options;
}

}  // namespace

Result<Command> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
    if (args.empty()) return fail("a command is required: register or run");
    const auto& command = args.front();
    if (command == "--help" || command == "-h" || command == "help") return HelpRequest{};
    // TRY unwraps the RegisterOptions so it can be returned as a Command. The arguments after
    // "register" are passed on without the command word.
    if (command == "register") return TRY(parse_register(args.subspan(1), env));
    if (command == "run") {
        // "run --verbose" fails here, naming --verbose.
        if (args.size() > 1) return failf("run takes no arguments, got \"{}\"", args[1]);
        return RunOptions{};
    }
    return failf("unknown command \"{}\"", command);
}

std::string usage_text() {
    return "usage: keelbay-v2-agent register --hub URL [--pairing-code CODE] [--name NAME] --type TYPE\n"
           "       keelbay-v2-agent run\n"
           "environment: KEELBAY_V2_AGENT_CONFIG (config.json path, required), KEELBAY_V2_API_URL (hub for run),\n"
           "             KEELBAY_V2_AGENT_INTERVAL_SECS (seconds between check-ins, default 30),\n"
           "             KEELBAY_V2_PAIRING_CODE (the pairing code for register, unless --pairing-code gives it;\n"
           "             unlike a command line, the environment is not readable by other users)\n";
}

Result<std::filesystem::path> config_path_from_env(const EnvLookup& env) {
    auto path = read_env_setting(env, "KEELBAY_V2_AGENT_CONFIG");
    if (!path) return fail("KEELBAY_V2_AGENT_CONFIG is not set; it names the agent's config.json");
    return std::filesystem::path(*path);
}

Result<RunSettings> run_settings_from_env(const EnvLookup& env) {
    RunSettings settings;
    settings.config_path = TRY(config_path_from_env(env));
    // Optional: when unset, api_url stays empty.
    settings.api_url = read_env_setting(env, "KEELBAY_V2_API_URL");
    if (auto interval = read_env_setting(env, "KEELBAY_V2_AGENT_INTERVAL_SECS")) {
        unsigned seconds = 0;
        auto [end, error] = std::from_chars(interval->data(), interval->data() + interval->size(), seconds);
        // "30s" fails the end check and "0" the lower bound. When unset, RunSettings' own interval
        // is kept.
        if (error != std::errc{} || end != interval->data() + interval->size() || seconds < 1 || seconds > 3600) {
            return failf("KEELBAY_V2_AGENT_INTERVAL_SECS must be 1 to 3600 seconds, not \"{}\"", *interval);
        }
        settings.interval = std::chrono::seconds(seconds);
    }
    return settings;
}

}  // namespace ostrel::agent
