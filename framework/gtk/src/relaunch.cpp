#include "relaunch.h"

#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace ostrel::framework::gtk {

Result<std::filesystem::path> current_executable() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return failf("reading /proc/self/exe: {}", error.message());
    }
    return executable;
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
