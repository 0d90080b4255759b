/*
 * Checks that log timestamps marked Z are real UTC. The test switches TZ to a zone offset from
 * UTC, logs one line to captured stderr between two wall-clock readings, and restores TZ. It then
 * parses the stamp back as UTC and requires it to fall between the two readings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "base/log.h"

namespace ostrel {
namespace {

// Seconds since the epoch of a "YYYY-MM-DDTHH:MM:SS" text read as UTC.
std::time_t utc_seconds(const std::string& stamp) {
    std::tm parts{};
    parts.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(stamp.substr(8, 2));
    parts.tm_hour = std::stoi(stamp.substr(11, 2));
    parts.tm_min = std::stoi(stamp.substr(14, 2));
    parts.tm_sec = std::stoi(stamp.substr(17, 2));
    // timegm reads the fields as UTC, whereas mktime would apply the TZ the test sets.
    return timegm(&parts);
}

TEST(Log, TimestampsMarkedZAreUtcWhateverTheLocalZone) {
    // A zone five and a half hours ahead of UTC, so that local time cannot pass for UTC.
    const char* old_zone = std::getenv("TZ");
    // The old value is copied, since the pointer getenv returned may not survive the setenv below.
    const std::string saved = old_zone != nullptr ? old_zone : "";
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();

    log::init("info", "never");
    ::testing::internal::CaptureStderr();
    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    log::get("log_test")->info("stamped");
    const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::string written = ::testing::internal::GetCapturedStderr();

    // TZ is restored before any assertion, so a failure cannot leave the altered zone for later
    // tests.
    if (old_zone != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        written, match, std::regex(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{6}Z info  log_test: stamped)")))
        << written;
    const auto stamp = utc_seconds(match[1].str());
    // The regex group drops the fractional digits, so the whole-second stamp can be compared
    // directly with the whole-second readings taken around the call.
    EXPECT_GE(stamp, before) << written;
    EXPECT_LE(stamp, after) << written;
}

}  // namespace
}  // namespace ostrel
