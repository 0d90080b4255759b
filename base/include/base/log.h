#pragma once
// Logging: one spdlog logger per target ("keel_bay_v2", "keel_bay_v2::boot", ...), all writing to standard
// error through one sink.
//
// The level filter comes from SPDLOG_LEVEL, in env_logger style: "info", "keel_bay_v2=debug",
// "warn,keel_bay_v2::boot=trace". A target setting covers its sub-targets ("keel_bay_v2=info" covers
// "keel_bay_v2::boot"), the longest matching prefix wins. Unset or empty: only errors are written.
// Colour comes from OSTREL_LOG_STYLE: "always", "never", anything else or unset is automatic (colour on a
// terminal only).

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace ostrel::log {

// Installs the sink and the filter from the environment. Safe to call more than once; the first call wins.
void init_from_env();

// Installs an explicit filter and style (used by tests). Replaces any earlier configuration.
void init(std::string_view filter, std::string_view style);

// The logger of a target, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The level the current filter gives a target.
spdlog::level::level_enum level_for(std::string_view target);

}  // namespace ostrel::log
