// main() of GUI test binaries whose cases each get a process, a virtual display and a session bus of their own,
// so that no case sees what an earlier one left behind (windows, WebKit processes, the display's state).
// ctest starts one process per case already; run by hand with several cases selected, this main starts one per
// case itself. Inside, the tests run on a second thread and the process's main thread runs the GTK loops.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process_main_thread.h"
#include "virtual_session.h"

namespace {

using ostrel::framework::gtk::testing::own_executable;
using ostrel::framework::gtk::testing::run_in_virtual_session;

// The full names of the cases that `arguments` select, read from --gtest_list_tests of this executable.
std::vector<std::string> selected_cases(const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    std::vector<std::string> command = {own_executable(""), "--gtest_list_tests"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> argv;
        for (auto& part : command) argv.push_back(part.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got = 0; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    close(pipe_fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);

    // "Suite/Name.\n  Case/param  # GetParam() = ...\n"
    std::vector<std::string> cases;
    std::string suite;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line;
        } else {
            line = line.substr(line.find_first_not_of(' '));
            cases.push_back(suite + line.substr(0, line.find(' ')));
        }
    }
    return cases;
}

int run_each_case_alone(const std::vector<std::string>& arguments) {
    std::vector<std::string> others;
    for (const auto& argument : arguments) {
        if (!argument.starts_with("--gtest_filter=")) others.push_back(argument);
    }
    const auto cases = selected_cases(arguments);
    if (cases.size() <= 1) return run_in_virtual_session(arguments);
    std::vector<std::string> failed;
    for (const auto& name : cases) {
        auto one = others;
        one.push_back("--gtest_filter=" + name);
        if (run_in_virtual_session(one) != 0) failed.push_back(name);
    }
    std::printf("\n%zu cases, each in a process of its own: %zu failed\n", cases.size(), failed.size());
    for (const auto& name : failed) std::printf("  FAILED %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing needs no display; inside the session, run what was asked.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    if (ostrel::framework::gtk::testing::inside_virtual_session()) {
        return ostrel::framework::gtk::testing::lend_main_thread_while([] { return RUN_ALL_TESTS(); });
    }
    return run_each_case_alone(arguments);
}
