#pragma once
// The supervision task: restarts services that exit, with back-off, and gives up on crash loops.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "sidecars/manager.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

struct SupervisionContext {
    EventEmitter emit;
    SidecarList sidecars;  // a copy of the manager's list: the same records
    std::filesystem::path bin_dir;
    std::filesystem::path data_dir;
    std::shared_ptr<std::atomic<bool>> shutdown;
    std::uint16_t api_port = 8000;
    SupervisionTimings timings;
};

// One pass over the records: notices exits, schedules and makes restarts, and gives crash-loop verdicts.
void supervise_once(const SupervisionContext& context);

// Waits a pass interval, then passes, until the shutdown flag is set. Runs on the executor it is spawned on.
asio::awaitable<void> supervision_loop(SupervisionContext context);

}  // namespace ostrel::sidecars
