#include "relaunch.h"

#include <spawn.h>

#include <cerrno>
#include <fstream>
#include <iterator>

extern char** environ;

namespace ostrel::framework::gtk {

Result<LaunchCommand> current_launch_command() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return failf("reading /proc/self/exe: {}", error.message());
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) {
        return fail("reading /proc/self/cmdline");
    }
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        argv.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    LaunchCommand command{.executable = executable, .arguments = {}};
    if (argv.size() > 1) {
        command.arguments.assign(argv.begin() + 1, argv.end());
    }
    return command;
}

Result<void> spawn_detached(const LaunchCommand& command) {
    std::string program = command.executable.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> args = command.arguments;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Same process group and session as this process, so a terminal or supervisor that started the
    // application keeps control of the relaunched one.
    pid_t pid = 0;
    int status = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (status != 0) {
        return fail(ChainedError::from_errno(status).context(fmt::format("relaunching {}", program)));
    }
    return {};
}

}  // namespace ostrel::framework::gtk
