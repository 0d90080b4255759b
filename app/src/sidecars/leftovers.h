#pragma once
// What an earlier run of this data folder may have left running. A run that ends without its exit path (killed,
// power loss) leaves its services behind: the next bring-up would pass its readiness gates against the old
// processes and then watch its own ones crash-loop on ports that are taken. So every started service's process
// group is recorded in the data folder while it runs, and the bring-up clears what the record names before it
// starts anything.
//
// Process ids are reused, so nothing is signalled on the strength of a number alone. A recorded group is ended
// whole only while its leader is still the recorded process (same start time, same boot) of the recorded program,
// run by this account. Once the leader is gone, the group id may have gone to anyone's job: then only members that
// are themselves proven ours are ended, one by one.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sidecars/process_facts.h"
#include "sidecars/sidecar.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

// The record of started services in the data folder (mode 0600): a line "boot BOOT_ID", then one line per
// running service, "KIND PID STARTTIME PROGRAM".
inline constexpr std::string_view kServiceGroupsFileName = "service-groups";
// Five lines of a few hundred bytes at most; a larger file is not one this application wrote.
inline constexpr std::size_t kServiceGroupsLimit = std::size_t{64} * 1024;
// postmaster.pid holds eight short lines and the data folder's path.
inline constexpr std::size_t kPostmasterPidLimit = std::size_t{16} * 1024;

struct RecordedGroup {
    std::string kind;
    pid_t pid = 0;                  // leads its own process group: the group id
    std::uint64_t start_time = 0;   // in clock ticks since boot, as /proc/PID/stat gives it
    std::filesystem::path program;  // the executable as the kernel resolves it
    friend bool operator==(const RecordedGroup&, const RecordedGroup&) = default;
};

struct ServiceRecord {
    std::string boot_id;  // empty when the record names no boot
    std::vector<RecordedGroup> groups;
    friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

std::string format_service_record(const ServiceRecord& record);
// Lines that do not read are skipped: a damaged record must not stop the boot.
ServiceRecord parse_service_record(std::string_view text);

// Records the started child of `kind` (replacing the kind's earlier entry). Never fails the start: a record that
// cannot be written is logged.
void record_service_group(const std::filesystem::path& data_dir, SidecarKind kind, pid_t pid);

// Drops the entry of a service that has been stopped (when it still names that child); the record goes with its
// last entry, so that an ordinary stop leaves no record whose ids a later launch could mistake for its services.
void forget_service_group(const std::filesystem::path& data_dir, SidecarKind kind, pid_t pid);

// Stops a PostgreSQL of this account that still runs on `pgdata` (through pg_ctl, so it shuts down cleanly), ends
// what is proven left of the recorded groups, and removes the record. A record of another boot is dropped unread;
// services of this very process (a second boot) are left to the manager swap. Each group gets the grace a stop
// gives its kind before the KILL. Blocks for that long at most, plus pg_ctl's own limit.
void clear_leftover_services(const std::filesystem::path& bin_dir, const std::filesystem::path& data_dir,
                             const StopTimings& timings = {});

}  // namespace ostrel::sidecars
