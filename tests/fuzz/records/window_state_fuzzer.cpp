// window-state.json reader: nothing crashes, whatever reads back re-writes to a file that reads back as the same
// map and re-writes to the same bytes, and the visibility check answers either none or the frame unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "records/window_state_file.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto map = ostrel::parse_window_state(text);
    if (!map) return 0;

    std::string written = ostrel::format_window_state(*map);
    auto reread = ostrel::parse_window_state(written);
    require(reread.has_value());
    require(*reread == *map);
    require(ostrel::format_window_state(*reread) == written);

    const std::vector<ostrel::MonitorFrame> monitors = {{0, 0, 1920, 1080}, {1920, -200, 1280, 800}};
    for (const auto& [label, frame] : *map) {
        auto visible = ostrel::frame_if_visible(frame, monitors);
        require(!visible || *visible == frame);
    }
    return 0;
}
