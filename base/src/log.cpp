/*
 * Keeps a process-wide registry of named spdlog loggers that share one stderr sink and take their
 * levels from a filter string. The first get or init_from_env configures it from SPDLOG_LEVEL and
 * OSTREL_LOG_STYLE. init reconfigures it at any time and re-points and re-levels every logger
 * already handed out. A logger's level comes from the longest filter prefix covering its target,
 * else the default. Every entry point takes the one mutex.
 */
#include "base/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/env_setting.h"
#include "base/text.h"

namespace ostrel::log {
namespace {

struct Filter {
    // Used when the spec names no bare level, so an unset or empty variable logs errors only.
    spdlog::level::level_enum default_level = spdlog::level::err;
    // Kept in spec order; the order matters when two prefixes have equal length.
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;  // target prefix -> level
};

struct Registry {
    std::mutex mutex;
    bool configured = false;
    Filter filter;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    const std::string lower = ascii_lowercase(word);
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "critical") return spdlog::level::critical;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

// "warn,keel_bay_v2::boot=debug": a bare level sets the default, TARGET=LEVEL sets a prefix, a bare target
// name turns everything on for it. Unknown words are ignored.
Filter parse_filter(std::string_view spec) {
    Filter filter;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto item = trim_ascii(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        // Empty items, as from "warn,,info" or a trailing comma, are skipped.
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.default_level = *level;
            } else {
                // A bare target name turns on every level for it (trace).
                filter.targets.emplace_back(std::string(item), spdlog::level::trace);
            }
            continue;
        }
        // A TARGET=LEVEL item with an unknown level word, such as "net=loud", is dropped whole.
        if (auto level = parse_level(trim_ascii(item.substr(eq + 1)))) {
            filter.targets.emplace_back(std::string(trim_ascii(item.substr(0, eq))), *level);
        }
    }
    return filter;
}

// Matches whole path segments only: "net" covers "net" and "net::tcp" but not "network".
bool covers(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum level_in(const Filter& filter, std::string_view target) {
    std::size_t best = 0;
    auto level = filter.default_level;
    bool matched = false;
    for (const auto& [prefix, prefix_level] : filter.targets) {
        // Longer prefixes win whatever their order; with ">=" a later entry of equal length wins,
        // so "net=info,net=debug" gives debug.
        if (covers(prefix, target) && (!matched || prefix.size() >= best)) {
            best = prefix.size();
            level = prefix_level;
            matched = true;
        }
    }
    return level;
}

spdlog::color_mode color_mode_for(std::string_view style) {
    if (style == "always") return spdlog::color_mode::always;
    if (style == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

// The caller must hold reg.mutex. Each call builds a fresh sink that replaces the old one.
void configure_locked(Registry& reg, std::string_view filter, std::string_view style) {
    reg.filter = parse_filter(filter);
    reg.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode_for(style));
    // The "Z" promises UTC, so the time must be taken in UTC whatever the machine's zone.
    reg.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v",
                                                                        spdlog::pattern_time_type::utc));
    for (auto& [target, logger] : reg.loggers) {
        // Loggers handed out earlier switch to the new sink and filter, so callers holding them
        // see the change.
        logger->sinks() = {reg.sink};
        logger->set_level(level_in(reg.filter, target));
    }
    reg.configured = true;
}

std::string env_or_empty(const char* name) {
    return env_value(name).value_or("");
}

}  // namespace

void init_from_env() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Does nothing once configured, so an earlier init is not overridden.
    if (reg.configured) return;
    configure_locked(reg, env_or_empty("SPDLOG_LEVEL"), env_or_empty("OSTREL_LOG_STYLE"));
}

void init(std::string_view filter, std::string_view style) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Always reconfigures, even after the environment was read.
    configure_locked(reg, filter, style);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Lazy set-up on first use, so logging works without an explicit init.
    if (!reg.configured) {
        configure_locked(reg, env_or_empty("SPDLOG_LEVEL"), env_or_empty("OSTREL_LOG_STYLE"));
    }
    if (auto found = reg.loggers.find(target); found != reg.loggers.end()) return found->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
    logger->set_level(level_in(reg.filter, target));
    // Trace is the lowest level, so every message written is flushed at once.
    logger->flush_on(spdlog::level::trace);
    reg.loggers.emplace(std::string(target), logger);
    return logger;
}

// Reads the filter without configuring anything: before any set-up the default Filter applies, so
// every target gets err.
spdlog::level::level_enum level_for(std::string_view target) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return level_in(reg.filter, target);
}

}  // namespace ostrel::log
