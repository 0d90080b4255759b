#pragma once
// Child processes: spawning (posix_spawn, optionally as the leader of a new process group), waiting without
// blocking, signalling, and running a tool to completion with its output captured and an optional time limit.
// A child inherits the standard three descriptors (or what replaces them) and none of the parent's others.
//
// A Child never signals or waits on its own when destroyed: whoever holds it decides. Once its exit has been
// collected the process id may be reused by an unrelated process, so a collected Child refuses to signal.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::process {

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
    bool signaled = false;
    int value = 0;  // the exit code, or the signal number when signaled
    bool core_dumped = false;

    [[nodiscard]] bool success() const { return !signaled && value == 0; }
    // As the platform writes it: "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    [[nodiscard]] std::string to_string() const;

    static ExitStatus from_wait_status(int wait_status);
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class Stdio {
    Inherit,  // share the parent's stream
    Null,     // /dev/null
    Capture,  // a pipe the parent reads
};

struct Command {
    std::filesystem::path program;  // run as given: never looked up on PATH
    std::vector<std::string> args;  // without the program itself
    // Added to the parent's environment; a name already there takes the new value.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    bool new_process_group = false;  // the child leads a group whose id is its own process id
    Stdio stdin_mode = Stdio::Inherit;
    // When set, standard input reads this file instead (stdin_mode is then ignored): a secret handed to a tool
    // this way never shows on its command line and never passes through the parent's memory again. The child
    // opens it without following a final symbolic link.
    std::optional<std::filesystem::path> stdin_file;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
};

class Child {
public:
    Child() = default;
    Child(pid_t pid, int stdout_fd, int stderr_fd) : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();  // closes captured pipes and its own descriptors; neither signals nor waits

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit already collected by try_wait or wait, if any.
    [[nodiscard]] const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Has the child exited? Never blocks. Once collected, the same status is answered again.
    Result<std::optional<ExitStatus>> try_wait();
    // Has the child exited? Never blocks, and leaves an exited child unreaped, so that its process id (and the id
    // of the group it leads) cannot be taken by another process while the caller still signals the group.
    Result<std::optional<ExitStatus>> peek_exit();
    // Waits at most `limit` for the child to exit, returning as soon as it does, and leaves it unreaped as
    // peek_exit does. Answers the exit when it came (none when the time ran out first).
    Result<std::optional<ExitStatus>> wait_exit_for(std::chrono::milliseconds limit);
    // Blocks until the child exits.
    Result<ExitStatus> wait();
    // Sends a signal to the process itself; refused once its exit has been collected.
    Result<void> signal(int signal_number);

    // The read ends of captured streams (-1 when not captured); the Child keeps ownership.
    [[nodiscard]] int stdout_fd() const { return stdout_fd_; }
    [[nodiscard]] int stderr_fd() const { return stderr_fd_; }
    void close_pipes();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<ExitStatus> status_;
    int exit_fd_ = -1;  // readable once the process has exited; opened on first use
};

// Starts the command. The error is the system's message ("No such file or directory (os error 2)").
Result<Child> spawn(const Command& command);

struct Output {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;  // the time limit ran out: the child was killed, and reaped
    bool cancelled = false;  // `cancel` was set: the child was killed, and reaped
};

// How soon a run notices that its `cancel` flag was set.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{20};

// Runs the command to completion, reading captured streams as it goes. With a time limit, a child still running
// when it runs out is sent SIGKILL (to its group too when it leads one), reaped, and reported with timed_out. With
// a cancel flag, a child still running when the flag is set is ended the same way, within kCancelCheckInterval,
// and reported with cancelled; a flag already set runs nothing.
Result<Output> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                   const std::atomic<bool>* cancel = nullptr);

// The text of bytes read from a tool, with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 throughout (shortest forms, no surrogates, nothing past U+10FFFF): exactly
// when lossy_utf8 would return them unchanged.
bool is_valid_utf8(std::string_view bytes);

}  // namespace ostrel::process
