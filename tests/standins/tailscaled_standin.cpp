// Stand-in for tailscaled (the real daemon is not available here): honours the command line the application
// uses (--tun=userspace-networking --state FILE --socket PATH), writes the state file, listens on the socket,
// and exits on TERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {
volatile sig_atomic_t g_term = 0;
void on_term(int) {
    g_term = 1;
}
}  // namespace

int main(int argc, char** argv) {
    std::string state;
    std::string socket_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--state" && i + 1 < argc)
            state = argv[++i];
        else if (arg == "--socket" && i + 1 < argc)
            socket_path = argv[++i];
        else if (arg != "--tun=userspace-networking") {
            std::fprintf(stderr, "tailscaled: unexpected argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (state.empty() || socket_path.empty()) {
        std::fprintf(stderr, "tailscaled: --state and --socket are required\n");
        return 2;
    }
    ::signal(SIGTERM, on_term);
    std::ofstream(state) << "{}";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        std::perror("tailscaled: socket");
        return 1;
    }
    while (!g_term) ::usleep(20'000);
    ::unlink(socket_path.c_str());
    return 0;
}
