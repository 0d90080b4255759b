#pragma once
// Positions and sizes of windows and monitors. Physical values are device pixels; logical values are physical
// values divided by the scale factor of the monitor that shows them.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::framework {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// One display, as the platform reports it: its whole frame (not the work area) in physical pixels.
struct Monitor {
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace ostrel::framework
