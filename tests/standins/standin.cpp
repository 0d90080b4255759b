// A stand-in for any service or tool the supervisor starts. It takes the name it is run as (a link named
// hub-api, postgres, syncthing, keelbay-v2-agent, createdb, ...), records what it received, then behaves as
// its environment asks.
//
// Environment (NAME is the program name upper-cased, '-' as '_'):
//   OSTREL_STANDIN_RECORD_DIR   write {argv, cwd, env, pid, pgid, fds, member, started_ns} to DIR/NAME.PID.json first
//                               thing: fds lists the descriptors open at start, member the pid of the group member,
//                               started_ns the monotonic clock at start
//   OSTREL_STANDIN_MEMBER_NAME  "ignore-term": first fork a member into this process's group that ignores TERM and
//                               lives until killed, as a service's helper process may (OSTREL_STANDIN_MEMBER when
//                               absent)
//   OSTREL_STANDIN_MODE_NAME    what to do (OSTREL_STANDIN_MODE when absent):
//     serve (default)     wait until TERM, then exit 0
//     ignore-term         ignore TERM, wait until killed
//     exit:CODE           exit at once with CODE
//     die-after:MS        exit with code 3 after MS milliseconds
//     http:PORT           answer every GET on 127.0.0.1:PORT with 200 {"ok":true}, until TERM; with
//                         OSTREL_STANDIN_REQUEST_LOG, append what each request sent to that file
//     register            (agent) `register`: write a complete config.json naming the --hub argument to
//                         KEELBAY_V2_AGENT_CONFIG, exit 0; `run`: serve
//   OSTREL_STANDIN_STDERR_NAME  text written to standard error first
//
// Run as `syncthing generate --home DIR --gui-user USER --gui-password - ...`, it reads the password from standard
// input, records {argv, stdin} as syncthing-generate.PID.json, writes DIR/config.xml with that user and password
// and exits 0; OSTREL_STANDIN_GENERATE "fail" makes it exit 1 instead, "no-password" leaves the password out,
// "hang" never ends (after its record, which also holds its pid).
//   OSTREL_STANDIN_DELAY_NAME   milliseconds to wait before the mode starts, as a slow start-up would
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::atomic<bool> g_term{false};
void on_term(int) {
    g_term = true;
}

std::string setting(const std::string& base, const std::string& name) {
    if (const char* specific = std::getenv((base + "_" + name).c_str())) return specific;
    if (const char* general = std::getenv(base.c_str())) return general;
    return {};
}

// The descriptors this process has open, apart from the one that lists them.
nlohmann::json open_descriptors() {
    nlohmann::json fds = nlohmann::json::array();
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return fds;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(listing)) fds.push_back(fd);
    }
    ::closedir(listing);
    return fds;
}

// A process in our group that ignores TERM: only a KILL sent to the whole group ends it.
pid_t fork_stubborn_member() {
    pid_t member = ::fork();
    if (member == 0) {
        ::signal(SIGTERM, SIG_IGN);
        while (true) ::pause();
    }
    return member;
}

void record(const std::string& name, int argc, char** argv, const nlohmann::json& fds, pid_t member) {
    const char* dir = std::getenv("OSTREL_STANDIN_RECORD_DIR");
    if (dir == nullptr) return;
    nlohmann::json entry;
    entry["fds"] = fds;
    // Orders the records of one test: file times are too coarse to tell apart two quick starts.
    entry["started_ns"] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (member > 0) entry["member"] = member;
    entry["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) entry["argv"].push_back(argv[i]);
    entry["cwd"] = std::filesystem::current_path().string();
    entry["pid"] = ::getpid();
    entry["pgid"] = ::getpgrp();
    entry["env"] = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
        std::string text(*e);
        auto eq = text.find('=');
        if (eq != std::string::npos) entry["env"][text.substr(0, eq)] = text.substr(eq + 1);
    }
    auto path = std::filesystem::path(dir) / (name + "." + std::to_string(::getpid()) + ".json");
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary);
        out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::filesystem::rename(temporary, path);
}

void wait_for_term() {
    while (!g_term) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int serve_http(int port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("standin: listen");
        return 2;
    }
    timeval tick{.tv_sec = 0, .tv_usec = 50'000};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    while (!g_term) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[2048];
        const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (const char* log = std::getenv("OSTREL_STANDIN_REQUEST_LOG"); log != nullptr && received > 0) {
            std::ofstream(log, std::ios::app).write(buffer, received);
        }
        const char* body = R"({"ok":true,"service":"hub-api","version":"standin"})";
        std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(std::strlen(body)) + "\r\n\r\n" + body;
        (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
    }
    return 0;
}

// A stand-in for `syncthing generate`: Syncthing itself would keep a hash of the password, not the password.
int generate(int argc, char** argv) {
    std::string home;
    std::string user;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--home") home = argv[i + 1];
        if (std::string(argv[i]) == "--gui-user") user = argv[i + 1];
    }
    std::string password((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (const char* dir = std::getenv("OSTREL_STANDIN_RECORD_DIR")) {
        nlohmann::json entry;
        entry["argv"] = nlohmann::json::array();
        for (int i = 0; i < argc; ++i) entry["argv"].push_back(argv[i]);
        entry["stdin"] = password;
        entry["pid"] = ::getpid();
        entry["started_ns"] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        // Whole or not at all: a test may read it while this process still runs.
        auto path = std::filesystem::path(dir) / ("syncthing-generate." + std::to_string(::getpid()) + ".json");
        auto temporary = path;
        temporary += ".tmp";
        std::ofstream(temporary) << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::filesystem::rename(temporary, path);
    }
    const char* mode = std::getenv("OSTREL_STANDIN_GENERATE");
    if (mode != nullptr && std::string(mode) == "fail") {
        std::fputs("standin: generate failed\n", stderr);
        return 1;
    }
    if (mode != nullptr && std::string(mode) == "hang") {
        for (;;) ::pause();
    }
    if (mode != nullptr && std::string(mode) == "no-password") password.clear();
    std::ofstream(std::filesystem::path(home) / "config.xml")
        << "<configuration version=\"36\">\n    <gui enabled=\"true\" tls=\"false\">\n        <user>" << user
        << "</user>\n        <password>" << password << "</password>\n    </gui>\n</configuration>\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = std::filesystem::path(argv[0]).filename().string();
    if (program == "syncthing" && argc > 1 && std::string(argv[1]) == "generate") return generate(argc, argv);
    std::string name = program;
    for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto fds = open_descriptors();
    std::string mode = setting("OSTREL_STANDIN_MODE", name);
    // The record tells a test that TERM is handled as the mode says: the handler is in place before it is written.
    ::signal(SIGTERM, mode == "ignore-term" ? SIG_IGN : on_term);
    pid_t member = setting("OSTREL_STANDIN_MEMBER", name) == "ignore-term" ? fork_stubborn_member() : -1;
    record(program, argc, argv, fds, member);
    if (auto text = setting("OSTREL_STANDIN_STDERR", name); !text.empty()) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    if (auto delay = setting("OSTREL_STANDIN_DELAY", name); !delay.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
    }
    if (mode.empty() || mode == "serve") {
        wait_for_term();
        return 0;
    }
    if (mode == "ignore-term") {
        while (true) ::pause();
    }
    if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
    if (mode.starts_with("die-after:")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 10)));
        return 3;
    }
    if (mode.starts_with("http:")) return serve_http(std::atoi(mode.c_str() + 5));
    if (mode == "register" && argc > 1 && std::string(argv[1]) == "run") {
        wait_for_term();
        return 0;
    }
    if (mode == "register") {
        const char* config = std::getenv("KEELBAY_V2_AGENT_CONFIG");
        if (config == nullptr) return 4;
        std::string hub = "http://127.0.0.1:8000";
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::string(argv[i]) == "--hub") hub = argv[i + 1];
        }
        nlohmann::json written{{"hub_url", hub}, {"node_id", "n-1"}, {"node_token", "t-1"}};
        std::ofstream out(config);
        out << written.dump();
        return 0;
    }
    std::fprintf(stderr, "standin: unknown mode %s\n", mode.c_str());
    return 5;
}
