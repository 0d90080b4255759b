#pragma once
// Helpers of the hub integration tests: child processes, a throwaway PostgreSQL cluster run by the unprivileged
// account, a running hub-api, and raw HTTP.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "pg.h"
#include "test_support/ports.h"
#include "test_support/temp_dir.h"

namespace hubtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under /tmp that the `ostrel` account may use, removed on destruction.
class TempDir : public ostrel::test::TempDir {
public:
    explicit TempDir(const std::string& prefix);
};

// A child started with posix_spawn; its standard output and error go to files. Killed and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
          const fs::path& err);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit status (or 128 + signal) once the child ended within `timeout`; nullopt while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void signal(int number);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs a command to its end (killed after `timeout`).
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = 60s);

using ostrel::test::read_all;
using ostrel::test::unused_loopback_port;

// A PostgreSQL cluster on a free loopback port, run by the unprivileged account.
class Cluster {
public:
    Cluster();
    ~Cluster();
    void start();
    void stop();
    [[nodiscard]] int port() const { return port_; }
    // A new empty database; its URL.
    std::string create_database(const std::string& name);
    [[nodiscard]] std::string url(const std::string& database) const;
    // Stops (SIGSTOP) or resumes (SIGCONT) every process of the cluster: a database that hangs without going away.
    void freeze();
    void thaw();

private:
    TempDir dir_{"hub-pg"};
    int port_ = 0;
    bool running_ = false;
};

// The one cluster shared by every test of the run.
Cluster& cluster();

ostrel::hub::PgConnection connect(const std::string& url);

// A running hub-api.
class Hub {
public:
    Hub(std::map<std::string, std::string> env, const fs::path& log, int port);
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Polls /api/health until it answers `status`; false on time-out.
    bool wait_for_health(int status, std::chrono::milliseconds timeout = 30s);
    Child& process() { return child_; }

private:
    int port_;
    Child child_;
};

// The environment of a hub on `port` with a database, data folder and pairing code; callers add or replace keys.
std::map<std::string, std::string> hub_env(int port, const std::string& db_url, const fs::path& data_dir,
                                           const std::string& pairing_code);

// A hub-api on a new database of the shared cluster, with its data folder and log in a new folder of its own. The
// test waits for the hub's health itself, so that a hub that does not come up fails in that test, with its log.
// Tests name the parts as they like: `auto&& [url, dir, log, port, hub] = FreshHub("name", "code");`.
struct FreshHub {
    // `extra_env`: further settings of the hub, over the tests' defaults.
    FreshHub(const std::string& database, const std::string& pairing_code,
             const std::map<std::string, std::string>& extra_env = {});
    std::string url;
    TempDir dir;
    fs::path log;
    int port;
    Hub hub;
};

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
};
// Writes all of `text` to the connection, stopping quietly when the peer is gone (the tests then see what the
// server answered, or that it closed).
void send_all(int fd, std::string_view text);
// Reads what the server sends within `timeout`, until it closes.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout);

// Sends `request` verbatim over a new connection and reads the answer until the server closes it.
HttpAnswer raw_http(int port, const std::string& request, std::chrono::milliseconds timeout = 10s);
HttpAnswer http_get(int port, const std::string& path);
HttpAnswer http_post(int port, const std::string& path, const std::string& body,
                     const std::vector<std::string>& headers = {});

// Opens a TCP connection to the port and returns its descriptor (for holding connections open).
int open_connection(int port);
// The same from another loopback source address (127.0.0.2, ...), which the server counts as another peer.
int open_connection_from(int port, const char* source_address);

}  // namespace hubtest
