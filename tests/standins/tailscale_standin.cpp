// Stand-in for the `tailscale` command-line tool: answers `--socket PATH status --json` with the JSON in the
// file named by OSTREL_TAILSCALE_STATUS (a tailnet without peers when unset), once the daemon's socket exists.
// OSTREL_TAILSCALE_EXIT, when set, is the exit status after the answer (a failing tool that still printed).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    std::string socket_path;
    bool status = false;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc)
            socket_path = argv[++i];
        else if (arg == "status")
            status = true;
        else if (arg == "--json")
            json = true;
    }
    if (!status || !json) {
        std::fprintf(stderr, "tailscale: only `status --json` is supported\n");
        return 2;
    }
    struct stat info {};
    if (socket_path.empty() || ::stat(socket_path.c_str(), &info) != 0) {
        std::fprintf(stderr, "failed to connect to local tailscaled; it doesn't appear to be running\n");
        return 1;
    }
    const char* exit_status = std::getenv("OSTREL_TAILSCALE_EXIT");
    const int code = exit_status != nullptr ? std::atoi(exit_status) : 0;
    if (const char* file = std::getenv("OSTREL_TAILSCALE_STATUS")) {
        std::ifstream in(file);
        std::cout << in.rdbuf();
        return code;
    }
    std::cout << R"({"BackendState":"Running","Self":{"DNSName":"this-node.tailnet.ts.net.","Online":true},"Peer":{}})"
              << "\n";
    return code;
}
