/*
 * A private PostgreSQL cluster for the whole test process, control of child processes such as
 * hub-api, and HTTP over raw loopback sockets. Cluster runs initdb and pg_ctl through the
 * AS_UNPRIVILEGED wrapper, gives each test its own database and hands out URLs on one fixed port.
 * Hub spawns the HUB_API_BIN binary with an environment built by hub_env and polls /api/health
 * until the wanted status appears. Each HTTP helper opens a fresh connection, sends one request
 * with Connection: close and reads until the server closes or the timeout runs out. Child keeps
 * the exit status once it has reaped the process, and later waits and signals check that status
 * first.
 */
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hubtest {

// As root, the directory is given to the named unprivileged account if it exists. A failed chown
// is only reported.
TempDir::TempDir(const std::string& prefix) : ostrel::test::TempDir(prefix, Access::OthersMayEnter) {
    // PostgreSQL and the unprivileged account must be able to write here when the tests run as root.
    if (::getuid() == 0) {
        if (auto* account = ::getpwnam("ostrel")) {
            if (::chown(path().c_str(), account->pw_uid, account->pw_gid) != 0) std::perror("chown");
        }
    }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
             const fs::path& err) {
    // Starts from this process's environment, then lets env override keys of the same name.
    // Entries without '=' are dropped, and the map keeps each key once.
    std::map<std::string, std::string> merged;
    for (char** item = environ; *item != nullptr; ++item) {
        std::string entry(*item);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> env_lines;
    for (const auto& [key, value] : merged) env_lines.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    // posix_spawn needs mutable char pointers, so the arguments are copied. The copies live until
    // the call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null. out and err may be the same path, as Hub passes its log twice, and
    // O_APPEND makes both descriptors write at the end instead of over each other.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // posix_spawn does not search PATH, so argv[0] must be a path. Failure comes back as a return
    // code, not through errno.
    int error = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("spawning " + argv[0] + ": " + std::strerror(error));
}

Child::~Child() {
    // A child that has not been reaped is killed and waited on for up to 10 s, so it does not
    // outlive this object.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait_for(10s);
    }
}

// Polls waitpid every 20 ms until the child is reaped or the deadline passes; a 0 ms timeout
// checks once. A child killed by signal 9 gives 128 + 9 = 137. The result is empty while the child
// runs and cached once known.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        auto done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

void Child::signal(int number) {
    // Only signals a child that has not been reaped, so a pid the system may have reused is never
    // hit.
    if (!status_) ::kill(pid_, number);
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
    // If the timeout passes, the status is -1, and leaving the scope kills the child before its
    // output files are read.
    TempDir dir("hub-run");
    RunResult result;
    {
        Child child(argv, env, dir.path() / "out", dir.path() / "err");
        auto status = child.wait_for(timeout);
        result.status = status.value_or(-1);
    }
    result.out = read_all(dir.path() / "out");
    result.err = read_all(dir.path() / "err");
    return result;
}

namespace {

std::vector<std::string> as_postgres(std::vector<std::string> argv) {
    // Runs the command through the AS_UNPRIVILEGED wrapper.
    argv.insert(argv.begin(), AS_UNPRIVILEGED);
    return argv;
}

// Any non-zero status, including -1 for a timeout, throws with the command's stderr.
void require(const RunResult& result, const std::string& what) {
    if (result.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(result.status) + "): " + result.err);
}

}  // namespace

// The port is chosen once and reused by every start, so URLs handed out stay valid after stop()
// and start(). initdb uses trust authentication for the postgres role, UTF8 and the C locale.
Cluster::Cluster() : port_(unused_loopback_port()) {
    auto data = (dir_.path() / "data").string();
    require(run(as_postgres({PG_BIN_DIR "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                             "--no-sync", "--no-instructions"}),
                {{"HOME", dir_.path().string()}, {"LC_ALL", "C"}}),
            "initdb");
    start();
}

Cluster::~Cluster() {
    if (running_) stop();
}

void Cluster::start() {
    auto data = (dir_.path() / "data").string();
    auto options = "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -k " + dir_.path().string() +
                   " -F -c max_connections=200";
    require(run(as_postgres({PG_BIN_DIR "/pg_ctl", "-D", data, "-l", (dir_.path() / "log").string(), "-w", "-t", "60",
                             "-o", options, "start"}),
                {{"HOME", dir_.path().string()}, {"LC_ALL", "C"}}),
            "pg_ctl start");
    running_ = true;
}

void Cluster::stop() {
    auto data = (dir_.path() / "data").string();
    // Fast mode disconnects open sessions instead of waiting for them to close.
    require(run(as_postgres({PG_BIN_DIR "/pg_ctl", "-D", data, "-m", "fast", "-w", "-t", "60", "stop"}),
                {{"HOME", dir_.path().string()}}),
            "pg_ctl stop");
    running_ = false;
}

namespace {

// The postmaster (first line of postmaster.pid) and its children, found through /proc.
std::vector<pid_t> cluster_processes(const fs::path& data) {
    // Gets the postmaster pid from the first line of postmaster.pid, then finds its direct
    // children by the parent pid field in /proc/<pid>/stat. Returns nothing when no pid can be
    // read.
    std::vector<pid_t> pids;
    auto text = read_all(data / "postmaster.pid");
    pid_t postmaster = static_cast<pid_t>(std::atol(text.c_str()));
    if (postmaster <= 0) return pids;
    pids.push_back(postmaster);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_all(entry.path() / "stat");
        // Fields are parsed after the last ')' because the command name in parentheses may itself
        // contain spaces or ')'.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == postmaster) {
            pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
        }
    }
    return pids;
}

}  // namespace

// Stopping every cluster process keeps connections open while the database stops answering. thaw
// sends SIGCONT to resume them.
void Cluster::freeze() {
    for (pid_t pid : cluster_processes(dir_.path() / "data")) ::kill(pid, SIGSTOP);
}

void Cluster::thaw() {
    for (pid_t pid : cluster_processes(dir_.path() / "data")) ::kill(pid, SIGCONT);
}

std::string Cluster::url(const std::string& database) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string Cluster::create_database(const std::string& name) {
    // Connects to the postgres maintenance database. A name that already exists makes the create
    // fail and throw.
    auto admin = connect(url("postgres"));
    // The name is the test's own constant, never outside input; identifiers cannot be bound as parameters.
    auto created = admin.exec("CREATE DATABASE " + name);
    if (!created) throw std::runtime_error("CREATE DATABASE: " + created.error().full_text());
    return url(name);
}

Cluster& cluster() {
    // The cluster is created on first use, once per process, and stopped by its destructor at
    // exit.
    static Cluster instance;
    return instance;
}

ostrel::hub::PgConnection connect(const std::string& url) {
    // A connection attempt gives up after 5 s, and the error is thrown.
    auto conn = ostrel::hub::PgConnection::connect(url, 5s);
    if (!conn) throw std::runtime_error(conn.error().full_text());
    return std::move(*conn);
}

std::map<std::string, std::string> hub_env(int port, const std::string& db_url, const fs::path& data_dir,
                                           const std::string& pairing_code) {
    // Migration and first-admin bootstrap are enabled on start. Static files come from HUB_WEB_DIR
    // unless the caller overrides them, and logging is set to debug.
    return {{"KEELBAY_V2_BIND", "127.0.0.1"},
            {"KEELBAY_V2_PORT", std::to_string(port)},
            {"KEELBAY_V2_DB_URL", db_url},
            {"KEELBAY_V2_AUTO_MIGRATE", "1"},
            {"KEELBAY_V2_AUTO_BOOTSTRAP", "1"},
            {"KEELBAY_V2_SECRET", "test-secret"},
            {"KEELBAY_V2_PAIRING_CODE", pairing_code},
            {"KEELBAY_V2_DATA_DIR", data_dir.string()},
            {"KEELBAY_V2_STATIC_DIR", HUB_WEB_DIR},
            {"SPDLOG_LEVEL", "debug"},
            {"OSTREL_LOG_STYLE", "never"}};
}

// The log receives both stdout and stderr of the hub.
Hub::Hub(std::map<std::string, std::string> env, const fs::path& log, int port)
    : port_(port), child_({HUB_API_BIN}, env, log, log) {}

// Polls every 100 ms. It returns false as soon as the child has exited, so a hub that crashed
// fails at once instead of using up the timeout.
bool Hub::wait_for_health(int status, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (http_get(port_, "/api/health").status == status) return true;
        if (child_.wait_for(0ms)) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

int open_connection(int port) {
    return open_connection_from(port, nullptr);
}

int open_connection_from(int port, const char* source_address) {
    // When a source address is given, the socket is bound to it before connecting. Both a failed
    // bind and a failed connect give -1.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source_address != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, source_address, &source.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

std::map<std::string, std::string> with_extra(std::map<std::string, std::string> env,
                                              const std::map<std::string, std::string>& extra) {
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
}

}  // namespace

// hub's initializer reads url, dir, log and port. Members initialize in declaration order, so
// those four must be declared before hub.
FreshHub::FreshHub(const std::string& database, const std::string& pairing_code,
                   const std::map<std::string, std::string>& extra_env)
    : url(cluster().create_database(database)),
      dir("hub-" + database),
      log(dir.path() / "hub.log"),
      port(unused_loopback_port()),
      hub(with_extra(hub_env(port, url, dir.path(), pairing_code), extra_env), log, port) {}

// Repeats send until everything is written. It stops silently on error or a closed peer, and
// MSG_NOSIGNAL avoids SIGPIPE.
void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Each poll waits only for the time that remains. Reading ends at the deadline, when the peer
// closes or on error, and returns whatever arrived.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Relies on the Connection: close header in the request: the server closing the socket marks the
// end of the answer. "HTTP/1.1 503 ..." gives status 503 from characters 9 to 11. Any other reply,
// or a failed connection, leaves the answer at its defaults.
HttpAnswer raw_http(int port, const std::string& request, std::chrono::milliseconds timeout) {
    HttpAnswer answer;
    int fd = open_connection(port);
    if (fd < 0) return answer;
    send_all(fd, request);
    auto text = read_until_closed(fd, timeout);
    ::close(fd);
    auto split = text.find("\r\n\r\n");
    if (text.starts_with("HTTP/1.1 ") && split != std::string::npos) {
        answer.status = std::stoi(text.substr(9, 3));
        answer.head = text.substr(0, split);
        answer.body = text.substr(split + 4);
    }
    return answer;
}

HttpAnswer http_get(int port, const std::string& path) {
    return raw_http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

HttpAnswer http_post(int port, const std::string& path, const std::string& body,
                     const std::vector<std::string>& headers) {
    // Content-Length is the body's byte count. Extra headers go before the blank line that ends
    // the head.
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& header : headers) request += header + "\r\n";
    return raw_http(port, request + "\r\n" + body);
}

}  // namespace hubtest
