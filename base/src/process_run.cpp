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

void kill_and_reap(Child& child, bool leads_group) {
    if (leads_group) {
        ::kill(-child.pid(), SIGKILL);
    }
    (void)child.signal(SIGKILL);
    (void)child.wait();
}

}  // namespace

Result<Output> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit) {
    std::optional<Clock::time_point> deadline;
    if (time_limit) deadline = Clock::now() + *time_limit;
    Child child = TRY(spawn(command));
    Output output;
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
        int ready = ::poll(polled, count, milliseconds_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            auto error = ChainedError::from_errno(errno);
            kill_and_reap(child, command.new_process_group);
            return fail(std::move(error));
        }
        if (ready == 0) {
            output.timed_out = true;
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents != 0) drain(fds[index_of[k]], *sinks[index_of[k]]);
        }
    }
    child.close_pipes();
    if (!output.timed_out && !deadline) {
        output.status = TRY(child.wait());
        return output;
    }

    // Streams closed (or never captured): wait for the exit until the time limit. The wait wakes on the exit
    // itself (a process descriptor), not at the next turn of a polling interval.
    while (!output.timed_out) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        auto exited = TRY(child.wait_exit_for(std::max(left, std::chrono::milliseconds::zero())));
        if (exited) {
            output.status = TRY(child.wait());  // it has exited: this only collects it
            return output;
        }
        if (Clock::now() >= *deadline) output.timed_out = true;
    }
    kill_and_reap(child, command.new_process_group);
    output.status = child.exit_status().value_or(ExitStatus{.signaled = true, .value = SIGKILL});
    return output;
}

}  // namespace ostrel::process
