#pragma once
// The page both benchmark programs load, and how they say it has loaded.

#include <time.h>

#include <cstdio>

namespace ostrel::bench {

inline constexpr const char* kBenchPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>bench</title></head>"
    "<body style='font-family:sans-serif'><h1>Loaded</h1><p>One window, one web view.</p></body></html>";

// The runner compares this against the monotonic clock it read just before starting the process.
inline void report_loaded() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("loaded %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

}  // namespace ostrel::bench
