/*
 * Starts an Xvfb server, then runs this executable again under dbus-run-session with DISPLAY
 * pointing at that server and a marker variable set. It waits for that run, stops Xvfb and passes
 * on the exit status. The child sees the marker through inside_virtual_session, so its code can
 * tell it is already inside a session.
 */
#include "virtual_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::framework::gtk::testing {
namespace {

constexpr const char* kInsideMarker = "OSTREL_GUI_SESSION";
constexpr int kStartTimeoutMs = 15000;

// Used only in forked children: on failure it prints the error and leaves through _exit with 127,
// which skips the parent's atexit handlers and stdio buffers.
[[noreturn]] void exec_or_die(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::perror(command[0].c_str());
    _exit(127);
}

// Starts Xvfb and returns its pid, with the display it chose in `display`; -1 when it did not come up.
pid_t start_xvfb(std::string& display) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        // -displayfd makes Xvfb write the display number it picked, ended by a newline, to the
        // pipe's write end, which stays open across exec.
        exec_or_die(
            {"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    }
    close(pipe_fds[1]);
    std::string number;
    pollfd ready{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    // Reads one character at a time until a newline, end of file, or 15 seconds with no data;
    // "99\n" gives display ":99".
    while (poll(&ready, 1, kStartTimeoutMs) == 1) {
        char c = 0;
        if (read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(pipe_fds[0]);
    // A failed fork or no number counts as no server; an Xvfb that started but stayed silent is
    // killed and reaped.
    if (pid < 0 || number.empty()) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    display = ":" + number;
    return pid;
}

}  // namespace

bool inside_virtual_session() {
    return std::getenv(kInsideMarker) != nullptr;
}

std::string own_executable(const char* argv0) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : self.string();
}

int run_in_virtual_session(const std::vector<std::string>& arguments) {
    std::string display;
    const pid_t xvfb = start_xvfb(display);
    if (xvfb < 0) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    std::vector<std::string> command = {"dbus-run-session", "--", own_executable("")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t tests = fork();
    if (tests == 0) {
        // Only the child's environment changes. DISPLAY and the marker replace inherited values,
        // while the settings below pass 0 and so keep any value the caller already set.
        setenv("DISPLAY", display.c_str(), 1);
        setenv(kInsideMarker, "1", 1);
        // No GPU here: software rendering without WebKit's compositing mode, the same for every GUI test.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        // No accessibility bus: nothing here reads it, and its daemons outlive the test.
        setenv("NO_AT_BRIDGE", "1", 0);
        exec_or_die(command);
    }
    int status = 1;
    if (tests > 0) waitpid(tests, &status, 0);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    if (tests < 0) return 1;
    // A run killed by a signal reports 128 plus the signal number; a failed fork reports 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ostrel::framework::gtk::testing
