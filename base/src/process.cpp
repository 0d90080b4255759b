/*
 * Starts child processes with posix_spawn and tracks each one through Child, which holds the
 * child's id, the parent's read ends of captured stdout and stderr pipes, a cached exit status
 * and, once needed, a process descriptor for waiting with a time limit. spawn collects file
 * actions and attributes in a SpawnSetup that releases them on every return path, lays the
 * command's environment over the current one, and closes all descriptors above stderr in the
 * child. wait and try_wait reap the child and cache its status, after which signal refuses to
 * send; peek_exit and wait_exit_for only look at an exit without reaping it. UTF-8 checking and
 * lossy repair of byte strings come last.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace ostrel::process {

// WCOREDUMP is read only for a signal death; otherwise the value is the exit code from
// WEXITSTATUS.
ExitStatus ExitStatus::from_wait_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return ExitStatus{.signaled = true, .value = WTERMSIG(wait_status), .core_dumped = WCOREDUMP(wait_status) != 0};
    }
    return ExitStatus{.signaled = false, .value = WEXITSTATUS(wait_status)};
}

std::string ExitStatus::to_string() const {
    if (!signaled) {
        return fmt::format("exit status: {}", value);
    }
    // glibc gives the name without "SIG", or null for an unknown number; signal 9 prints as
    // "signal: 9 (SIGKILL)".
    const char* abbreviation = sigabbrev_np(value);
    std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", value, abbreviation)
                                               : fmt::format("signal: {}", value);
    if (core_dumped) {
        text += " (core dumped)";
    }
    return text;
}

// The moved-from object is left with -1 descriptors and no status, so its destructor closes
// nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      exit_fd_(std::exchange(other.exit_fd_, -1)) {}

// This object's own pipes and process descriptor are closed before the other's are taken; its
// child is not waited for.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        if (exit_fd_ >= 0) ::close(exit_fd_);
        exit_fd_ = std::exchange(other.exit_fd_, -1);
    }
    return *this;
}

Child::~Child() {
    close_pipes();
    if (exit_fd_ >= 0) ::close(exit_fd_);
}

// Each descriptor is reset to -1 after closing, so a second call or the destructor never closes it
// twice.
void Child::close_pipes() {
    for (int* fd : {&stdout_fd_, &stderr_fd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) {
        return status_;
    }
    int wait_status = 0;
    pid_t reaped = 0;
    do {
        // WNOHANG returns 0 while the child still runs; a reaped status is cached because waitpid
        // cannot report it a second time.
        reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
        return fail(ChainedError::from_errno(errno));
    }
    if (reaped == 0) {
        return std::optional<ExitStatus>{};
    }
    status_ = ExitStatus::from_wait_status(wait_status);
    return status_;
}

Result<std::optional<ExitStatus>> Child::peek_exit() {
    if (status_) {
        return status_;
    }
    siginfo_t info{};
    int rc = 0;
    do {
        // WNOWAIT leaves the child waitable, so nothing is cached and a later wait or try_wait
        // still reaps it. info starts zeroed, so si_pid stays 0 when no exit is pending.
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return fail(ChainedError::from_errno(errno));
    }
    if (info.si_pid == 0) {
        return std::optional<ExitStatus>{};
    }
    // CLD_EXITED carries the exit code in si_status; CLD_KILLED and CLD_DUMPED carry the signal
    // number.
    if (info.si_code == CLD_EXITED) {
        return std::optional<ExitStatus>(ExitStatus{.signaled = false, .value = info.si_status});
    }
    return std::optional<ExitStatus>(
        ExitStatus{.signaled = true, .value = info.si_status, .core_dumped = info.si_code == CLD_DUMPED});
}

Result<std::optional<ExitStatus>> Child::wait_exit_for(std::chrono::milliseconds limit) {
    auto exited = TRY(peek_exit());
    // A zero or negative limit is a single non-blocking check.
    if (exited || limit <= std::chrono::milliseconds::zero()) {
        return exited;
    }
    // While the exit is uncollected the id cannot be reused, so the descriptor names this child.
    if (exit_fd_ < 0) {
        // Called through syscall: the glibc 2.36 header declares pidfd_open without C linkage.
        exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    // Without a process descriptor the whole interval is slept, even if the child exits sooner.
    if (exit_fd_ < 0) {
        // No process descriptors on this system: the caller's interval is still kept.
        std::this_thread::sleep_for(limit);
        return peek_exit();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 over and over; a past
        // deadline is clamped to 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd polled{.fd = exit_fd_, .events = POLLIN, .revents = 0};
        int ready = ::poll(&polled, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        // A process descriptor becomes readable when the process exits. Timeout, readiness and
        // errors other than EINTR all end in one last peek_exit; only EINTR polls again with what
        // remains.
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    return peek_exit();
}

Result<ExitStatus> Child::wait() {
    if (status_) {
        return *status_;
    }
    int wait_status = 0;
    pid_t reaped = 0;
    do {
        // Blocks until the child ends; EINTR restarts the wait.
        reaped = ::waitpid(pid_, &wait_status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
        return fail(ChainedError::from_errno(errno));
    }
    status_ = ExitStatus::from_wait_status(wait_status);
    return *status_;
}

Result<void> Child::signal(int signal_number) {
    if (status_) {
        // The id may already name another process.
        return fail("the process has already exited");
    }
    if (::kill(pid_, signal_number) != 0) {
        return fail(ChainedError::from_errno(errno));
    }
    return {};
}

namespace {

// Owns what posix_spawn needs and releases it on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
        // The child's pipe ends are closed in the parent after the spawn or on failure; while the
        // parent holds a write end, its reads never see end of file.
        for (int fd : parent_fds_to_close_) {
            ::close(fd);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    // Write ends only; the parent's read ends go back to the caller.
    std::vector<int> parent_fds_to_close_;  // the child's ends of pipes
};

// Sets up one standard stream of the child; returns the parent's read end for a captured stream.
Result<int> prepare_stream(SpawnSetup& setup, Stdio mode, int target_fd) {
    switch (mode) {
        case Stdio::Inherit:
            // -1 means there is no parent end for this stream.
            return -1;
        case Stdio::Null: {
            // stdin is opened for reading, stdout and stderr for writing.
            int flags = target_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
            int rc = ::posix_spawn_file_actions_addopen(&setup.actions_, target_fd, "/dev/null", flags, 0);
            if (rc != 0) return fail(ChainedError::from_errno(rc));
            return -1;
        }
        case Stdio::Capture: {
            int fds[2];
            // Close-on-exec, so that no other child spawned meanwhile by another thread inherits them; dup2 in
            // the child clears the flag on the copy it keeps.
            if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ChainedError::from_errno(errno));
            // Recorded before adddup2 so the destructor closes the write end even when that call
            // fails.
            setup.parent_fds_to_close_.push_back(fds[1]);
            int rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, fds[1], target_fd);
            if (rc != 0) {
                ::close(fds[0]);
                return fail(ChainedError::from_errno(rc));
            }
            return fds[0];
        }
    }
    return -1;
}

// Entries named in command.env replace same-named ones from the current environment and come after
// them: with HOME=/a inherited and HOME=/b in command.env, only HOME=/b is passed. An inherited
// entry without '=' counts its whole text as the name.
std::vector<std::string> merged_environment(const Command& command) {
    std::map<std::string, std::string> overrides(command.env.begin(), command.env.end());
    std::vector<std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        if (!overrides.contains(std::string(name))) {
            merged.emplace_back(text);
        }
    }
    for (const auto& [name, value] : command.env) {
        merged.push_back(fmt::format("{}={}", name, value));
    }
    return merged;
}

}  // namespace

Result<Child> spawn(const Command& command) {
    SpawnSetup setup;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Closes the parent's read ends on failure paths that come after they were made.
    auto close_read_ends = [&] {
        if (stdout_fd >= 0) ::close(stdout_fd);
        if (stderr_fd >= 0) ::close(stderr_fd);
    };
    if (command.stdin_file) {
        int rc = ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, command.stdin_file->c_str(),
                                                    O_RDONLY | O_NOFOLLOW, 0);
        if (rc != 0) return fail(ChainedError::from_errno(rc));
    } else {
        TRY(prepare_stream(setup, command.stdin_mode, STDIN_FILENO));
    }
    // A failure here returns with nothing of the caller's open yet; SpawnSetup closes the write
    // end.
    stdout_fd = TRY(prepare_stream(setup, command.stdout_mode, STDOUT_FILENO));
    auto stderr_result = prepare_stream(setup, command.stderr_mode, STDERR_FILENO);
    if (!stderr_result) {
        close_read_ends();
        // The stdout read end from the step before would otherwise stay open.
        return std::unexpected(stderr_result.error());
    }
    stderr_fd = *stderr_result;
    if (command.cwd) {
        ::posix_spawn_file_actions_addchdir_np(&setup.actions_, command.cwd->c_str());
    }
    // Whatever the application has open (sockets, files, other children's pipes) stays with it: a service would
    // otherwise hold them for its whole life. Runs after the standard streams have been put in place.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1); rc != 0) {
        close_read_ends();
        return fail(ChainedError::from_errno(rc));
    }
    short flags = 0;
    // Process group 0 makes the child the leader of a new group whose id is its own pid.
    if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(&setup.attributes_, 0);
    }
    // The application may block or ignore signals on some threads; a service starts with the defaults.
    sigset_t no_signals;
    // An empty mask, so the child starts with no signal blocked.
    sigemptyset(&no_signals);
    ::posix_spawnattr_setsigmask(&setup.attributes_, &no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    // These four go back to their default actions in the child even if the application ignores or
    // handles them.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    ::posix_spawnattr_setflags(&setup.attributes_, flags);

    std::vector<std::string> arg_texts;
    // argv[0] is the program path as given; posix_spawn does not search PATH.
    arg_texts.push_back(command.program.string());
    arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(arg_texts.size() + 1);
    // The pointers point into arg_texts and env_texts, which are not changed again and outlive the
    // posix_spawn call.
    for (auto& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    auto env_texts = merged_environment(command);
    std::vector<char*> envp;
    envp.reserve(env_texts.size() + 1);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, command.program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), envp.data());
    if (rc != 0) {
        close_read_ends();
        return fail(ChainedError::from_errno(rc));
    }
    // The returned Child owns the pid and both read ends; the write ends are closed when setup
    // goes out of scope.
    return Child(pid, stdout_fd, stderr_fd);
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `i`, or 0 when none does there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    // Lead byte patterns: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation
    // byte or 0xF8 and above gives 0.
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    // A sequence cut off by the end of the input counts as malformed.
    if (length == 0 || i + length > bytes.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return 0;
    }
    if (length > 1) {
        // E0 80 80 is an overlong form, ED A0 80 the surrogate U+D800, F4 90 80 80 is past
        // U+10FFFF, and F5 to F7 start only values past it.
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        bool not_utf8 = byte == 0xC0 || byte == 0xC1 || (byte == 0xE0 && second < 0xA0) ||
                        (byte == 0xED && second >= 0xA0) || (byte == 0xF0 && second < 0x90) ||
                        (byte == 0xF4 && second >= 0x90) || byte > 0xF4;
        if (not_utf8) return 0;
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (auto length = utf8_sequence_length(bytes, i); length != 0) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto length = utf8_sequence_length(bytes, i);
        // Stops at the first byte that starts no well-formed sequence; empty input is valid.
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace ostrel::process
