#pragma once
// What /proc says about a process, and a handle on one process that stays bound to it when its id is reused.
//
// Anything that signals a process found through a record first proves it is the recorded one; these are the
// facts the proof is made of: start time (unique per process id within one boot), owner, process group, program.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sidecars {

// A live process as /proc shows it; none when it is gone.
struct ProcessFacts {
    std::uint64_t start_time = 0;  // in clock ticks since boot
    pid_t parent = 0;
    pid_t group = 0;
    bool zombie = false;
    std::optional<uid_t> uid;                      // real and effective, when they agree
    std::optional<std::filesystem::path> program;  // none for a zombie, or when the link cannot be read
};
std::optional<ProcessFacts> process_facts(pid_t pid);
// The same, running `between_reads` after the first read of the process's state and before the read that shows it
// is still the same process: for tests of a process that ends (and whose id is reused) meanwhile.
std::optional<ProcessFacts> process_facts(pid_t pid, const std::function<void()>& between_reads);

// The ids of the processes whose process group is `group`, from a walk over /proc.
std::vector<pid_t> process_group_members(pid_t group);

// This boot's id (/proc/sys/kernel/random/boot_id); none when it cannot be read.
std::optional<std::string> current_boot_id();

// A recorded program matches the running one also when its file was replaced since (an update): the kernel then
// names it "PATH (deleted)".
bool same_program(const std::filesystem::path& recorded, const std::filesystem::path& running);
// The program's path without the kernel's " (deleted)" mark.
std::filesystem::path program_path(const std::filesystem::path& running);

// A handle on one process (a pidfd): signals sent through it reach that process or nobody, even after its id has
// gone to another process.
class ProcessHandle {
public:
    ProcessHandle() = default;
    explicit ProcessHandle(pid_t pid);  // empty when the process is gone or cannot be opened
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // Whether the process has ended (a zombie has ended). An empty handle counts as ended.
    [[nodiscard]] bool ended() const;
    // Sends the signal to this process only; false when it has ended or the signal could not be sent.
    bool signal(int signal_number) const;

private:
    pid_t pid_ = 0;
    int fd_ = -1;
};

}  // namespace ostrel::sidecars
