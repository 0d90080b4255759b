// Running a tool to completion: read whatever it writes to captured streams while it runs (so that a chatty
// tool never blocks on a full pipe), and stop waiting for it when its time runs out.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/process.h"

namespace ostrel::process {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is available from a pipe; forgets it (fd = -1) at end of file or on an error. The Child closes it.
void drain(int& fd, std::string& into) {
    char buffer[4096];
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
        into.append(buffer, static_cast<size_t>(count));
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd = -1;
    }
}

int milliseconds_left(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

bool is_set(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load(std::memory_order_acquire);
}

// How long one wait may last: until the deadline, but never so long that a cancel goes unseen.
int wait_milliseconds(std::optional<Clock::time_point> deadline, const std::atomic<bool>* cancel) {
    const int left = milliseconds_left(deadline);
    if (cancel == nullptr) return left;
    const auto slice = static_cast<int>(kCancelCheckInterval.count());
    return left < 0 ? slice : std::min(left, slice);
}

void kill_and_reap(Child& child, bool leads_group) {
    if (leads_group) {
        ::kill(-child.pid(), SIGKILL);
    }
    (void)child.signal(SIGKILL);
    (void)child.wait();
}

}  // namespace

Result<Output> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit,
                   const std::atomic<bool>* cancel) {
    Output output;
    if (is_set(cancel)) {
        output.cancelled = true;
        output.status = ExitStatus{.signaled = true, .value = SIGKILL};
        return output;
    }
    std::optional<Clock::time_point> deadline;
    if (time_limit) deadline = Clock::now() + *time_limit;
    Child child = TRY(spawn(command));
    int fds[2] = {child.stdout_fd(), child.stderr_fd()};
    std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};

    // Read the pipes until both are closed by the child (or by whatever inherited them).
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polled[2];
        nfds_t count = 0;
        int index_of[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polled[count] = pollfd{.fd = fds[i], .events = POLLIN, .revents = 0};
                index_of[count++] = i;
            }
        }
        if (is_set(cancel)) {
            output.cancelled = true;
            break;
        }
        int ready = ::poll(polled, count, wait_milliseconds(deadline, cancel));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            auto error = ChainedError::from_errno(errno);
            kill_and_reap(child, command.new_process_group);
            return fail(std::move(error));
        }
        if (ready == 0) {
            if (deadline && Clock::now() >= *deadline) {
                output.timed_out = true;
                break;
            }
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents != 0) drain(fds[index_of[k]], *sinks[index_of[k]]);
        }
    }
    child.close_pipes();
    const bool ended_early = output.timed_out || output.cancelled;
    if (!ended_early && !deadline && cancel == nullptr) {
        output.status = TRY(child.wait());
        return output;
    }

    // Streams closed (or never captured): wait for the exit. The wait wakes on the exit itself (a process
    // descriptor), at the time limit, or often enough that a cancel is seen.
    while (!output.timed_out && !output.cancelled) {
        if (is_set(cancel)) {
            output.cancelled = true;
            break;
        }
        const auto bound = std::chrono::milliseconds(std::max(wait_milliseconds(deadline, cancel), 0));
        auto exited = TRY(child.wait_exit_for(bound));
        if (exited) {
            output.status = TRY(child.wait());  // it has exited: this only collects it
            return output;
        }
        if (deadline && Clock::now() >= *deadline) output.timed_out = true;
    }
    kill_and_reap(child, command.new_process_group);
    output.status = child.exit_status().value_or(ExitStatus{.signaled = true, .value = SIGKILL});
    return output;
}

}  // namespace ostrel::process
