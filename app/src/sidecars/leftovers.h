#pragma once
// What an earlier run of this data folder may have left running. A run that ends without its exit path (killed,
// power loss) leaves its services behind: the next bring-up would pass its readiness gates against the old
// processes and then watch its own ones crash-loop on ports that are taken. So every started service's process
// group is recorded in the data folder, and the bring-up clears what the record names before it starts anything.
//
// Process ids are reused, so nothing is signalled on the strength of a number alone: a recorded leader must still
// be the same process (same start time) of the same program before its group is ended.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecars/sidecar.h"

namespace ostrel::sidecars {

// The record of started services in the data folder (mode 0600): one line per kind, "KIND PID STARTTIME PROGRAM".
inline constexpr std::string_view kServiceGroupsFileName = "service-groups";

struct RecordedGroup {
    std::string kind;
    pid_t pid = 0;                  // leads its own process group: the group id
    std::uint64_t start_time = 0;   // in clock ticks since boot, as /proc/PID/stat gives it
    std::filesystem::path program;  // the executable as the kernel resolves it
    friend bool operator==(const RecordedGroup&, const RecordedGroup&) = default;
};

std::string format_recorded_groups(const std::vector<RecordedGroup>& groups);
// Lines that do not read are skipped: a damaged record must not stop the boot.
std::vector<RecordedGroup> parse_recorded_groups(std::string_view text);

// A live process as /proc shows it; none when it is gone.
struct ProcessFacts {
    std::uint64_t start_time = 0;
    pid_t parent = 0;
    pid_t group = 0;
    bool zombie = false;
    std::optional<std::filesystem::path> program;  // none for a zombie, or when the link cannot be read
};
std::optional<ProcessFacts> process_facts(pid_t pid);

// Records the started child of `kind` (replacing the kind's earlier entry). Never fails the start: a record that
// cannot be written is logged.
void record_service_group(const std::filesystem::path& data_dir, SidecarKind kind, pid_t pid);

// Stops a PostgreSQL that still runs on `pgdata` (through pg_ctl, so it shuts down cleanly), ends the recorded
// process groups whose leader is still the recorded process of the recorded program, and empties the record.
// Services of this very process (a second boot) are left to the manager swap. Blocks for a few seconds at most.
void clear_leftover_services(const std::filesystem::path& bin_dir, const std::filesystem::path& data_dir);

}  // namespace ostrel::sidecars
