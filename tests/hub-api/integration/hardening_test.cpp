// hub-api against hostile clients and a failing database: crafted bodies, slow clients, ambiguous framing,
// pairing-code guessing, a frozen PostgreSQL, and the small leaks (dotfiles, headers, modes, log lines).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "secrets.h"
#include "server.h"
#include "support.h"

namespace hubtest {
namespace {

const std::string kCheckinOfNoNode = "/api/nodes/00000000-0000-4000-8000-000000000000/checkin";

// Reads whatever the server sends within `timeout`, stopping early when it closes.
std::string read_for(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.find("\r\n\r\n") != std::string::npos) break;
    }
    return text;
}

// `text` as chunks of at most `size` bytes, without the closing zero-size chunk.
std::string as_chunks(const std::string& text, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += size) {
        auto piece = text.substr(at, size);
        out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out;
}

int count_of(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// One hub for the cases that do not change its state; its static folder holds a dotfile.
class HostileClients : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        url_ = new std::string(cluster().create_database("hostile_clients"));
        dir_ = new TempDir("hub-hostile");
        auto web = dir_->path() / "web";
        fs::create_directories(web);
        std::ofstream(web / "index.html") << "<!doctype html><script src=\"hub.js\"></script>";
        std::ofstream(web / ".env") << "KEELBAY_V2_SECRET=leaked";
        port_ = unused_loopback_port();
        // The data folder does not exist yet: the hub creates it.
        auto env = hub_env(port_, *url_, dir_->path() / "new" / "data", "a-long-enough-pairing-code");
        env["KEELBAY_V2_STATIC_DIR"] = web.string();
        hub_ = new Hub(env, dir_->path() / "hub.log", port_);
        ASSERT_TRUE(hub_->wait_for_health(200)) << log();
    }
    static void TearDownTestSuite() {
        delete hub_;
        delete dir_;
        delete url_;
    }
    static std::string log() { return read_all(dir_->path() / "hub.log"); }
    // A registered node's check-in path and its bearer header.
    static std::pair<std::string, std::string> register_node() {
        auto answer = http_post(port_, "/api/nodes/register",
                                R"({"pairing_code":"a-long-enough-pairing-code","name":"n","type":"slave"})");
        EXPECT_EQ(answer.status, 201) << answer.body;
        auto node = nlohmann::json::parse(answer.body);
        return {"/api/nodes/" + node["node_id"].get<std::string>() + "/checkin",
                "Authorization: Bearer " + node["node_token"].get<std::string>()};
    }

    static inline std::string* url_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline Hub* hub_ = nullptr;
    static inline int port_ = 0;
};

// A chunked body of 160 KB nested 80,000 deep used to be read whole and turned back into text recursively
// before the token was looked at, which overflowed the stack and killed the server.
TEST_F(HostileClients, DeeplyNestedCheckInsNeitherCrashNorGetRead) {
    const std::size_t depth = 80'000;
    std::string deep = R"({"status":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    for (const std::string& authorization : {std::string(), "Authorization: Bearer " + std::string(64, 'a')}) {
        std::string request =
            "POST " + kCheckinOfNoNode + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n";
        if (!authorization.empty()) request += authorization + "\r\n";
        auto answer = raw_http(port_, request + "\r\n" + as_chunks(deep, 8192) + "0\r\n\r\n");
        EXPECT_EQ(answer.status, 401) << authorization;
    }
    ASSERT_FALSE(hub_->process().wait_for(0ms)) << "hub-api died: " << log();
    // With the node's own token the body is read, and refused for its depth (within the size limit).
    auto [path, bearer] = register_node();
    const std::size_t within_size = 20'000;
    auto nested = R"({"status":{"x":)" + std::string(within_size, '[') + std::string(within_size, ']') + "}}";
    EXPECT_EQ(http_post(port_, path, nested, {bearer}).status, 400);
    EXPECT_EQ(http_get(port_, "/api/health").status, 200);
}

// The size limit holds while a chunked body is read: the answer comes once the limit is passed, while the
// client is still sending.
TEST_F(HostileClients, ChunkedBodiesAreCutOffAtTheLimit) {
    int fd = open_connection(port_);
    send_all(fd, "POST /api/nodes/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    send_all(fd, as_chunks(std::string(80 * 1024, ' '), 4096));  // never finished with a zero-size chunk
    auto answer = read_for(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
}

TEST_F(HostileClients, RefusesAmbiguousFraming) {
    std::string many_headers;
    for (int i = 0; i < 200; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    const std::string body = R"({"pairing_code":"a-long-enough-pairing-code","name":"n","type":"slave"})";
    struct Case {
        std::string head;
        int status;
    };
    const Case cases[] = {
        {"Content-Length: " + std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n",
         400},
        {"Content-Length: " + std::to_string(body.size()) + "\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Content-Length: " + std::to_string(body.size()) + "\r\nX-No-Colon\r\n", 400},
        {"Content-Length: " + std::to_string(body.size()) + "\r\n" + many_headers, 431},
    };
    for (const auto& [head, status] : cases) {
        auto answer = raw_http(
            port_, "POST /api/nodes/register HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + head + "\r\n" + body);
        EXPECT_EQ(answer.status, status) << head.substr(0, 120);
    }
}

TEST_F(HostileClients, RefusesBadCheckInsAndNodeNames) {
    auto [path, bearer] = register_node();
    auto nul = http_post(port_, path, R"({"status":{"note":"a\u0000b"}})", {bearer});
    EXPECT_EQ(nul.status, 400) << nul.body;
    for (const std::string name : {"evil\u202Egnp.exe", "two\u2028lines", "bell\u0007"}) {
        auto body = nlohmann::json{{"pairing_code", "a-long-enough-pairing-code"}, {"name", name}, {"type", "slave"}};
        EXPECT_EQ(http_post(port_, "/api/nodes/register", body.dump()).status, 400) << name;
    }
}

TEST_F(HostileClients, GuardsPagesFilesAndTheDataFolder) {
    auto env = http_get(port_, "/.env");
    EXPECT_EQ(env.status, 404);
    EXPECT_EQ(env.body.find("leaked"), std::string::npos);

    auto page = http_get(port_, "/");
    ASSERT_EQ(page.status, 200);
    std::smatch policy;
    ASSERT_TRUE(std::regex_search(page.head, policy, std::regex("Content-Security-Policy: ([^\r]*)"))) << page.head;
    EXPECT_NE(policy[1].str().find("script-src 'self'"), std::string::npos) << policy[1];
    EXPECT_EQ(policy[1].str().find("unsafe-inline"), std::string::npos) << policy[1];
    EXPECT_EQ(policy[1].str().find("unsafe-eval"), std::string::npos) << policy[1];
    EXPECT_NE(policy[1].str().find("frame-ancestors 'none'"), std::string::npos) << policy[1];
    EXPECT_NE(page.head.find("X-Frame-Options: DENY"), std::string::npos) << page.head;

    for (const char* route : {"/api/nope", "/api/nodes/x/y", "/api"}) {
        auto unknown = http_get(port_, route);
        EXPECT_EQ(unknown.status, 404) << route;
        EXPECT_NE(unknown.head.find("Content-Type: application/json"), std::string::npos) << route;
        EXPECT_TRUE(nlohmann::json::accept(unknown.body)) << route << " -> " << unknown.body;
    }

    struct stat info {};
    ASSERT_EQ(::stat((dir_->path() / "new" / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

// Wrong pairing codes are limited per address (and overall), and the log says so once in a while instead of
// once per attempt; registrations are capped per window, so a replayed registration cannot fill the table.
TEST(HubPairing, LimitsGuessingAndReplayedRegistrations) {
    auto&& [url, dir, log, port, hub] = FreshHub("pairing_limits", "the-right-pairing-code-0001");
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);

    const std::string right = R"({"pairing_code":"the-right-pairing-code-0001","name":"n","type":"slave"})";
    std::vector<int> statuses;
    for (int i = 0; i < 32; ++i) statuses.push_back(http_post(port, "/api/nodes/register", right).status);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 30);
    EXPECT_EQ(statuses.back(), 429);

    statuses.clear();
    for (int i = 0; i < 40; ++i) {
        auto guess = fmt::format(R"({{"pairing_code":"{:06}","name":"n","type":"slave"}})", i);
        statuses.push_back(http_post(port, "/api/nodes/register", guess).status);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 10);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 30);
    auto logged = read_all(log);
    EXPECT_LE(count_of(logged, "wrong pairing code"), 2) << logged;
    EXPECT_LE(count_of(logged, "too many"), 3) << logged;

    auto conn = connect(url);
    auto nodes = conn.exec("SELECT count(*) FROM nodes");
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->value(0, 0), "30");
}

// Sends a whole request on an open connection and reads the status of its answer (0: none).
int answer_status(int fd, const std::string& request) {
    send_all(fd, request);
    auto answer = read_for(fd, 10s);
    ::close(fd);
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

std::string register_request(const std::string& body) {
    return "POST /api/nodes/register HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether the server has sent anything (or closed) on the connection yet.
bool answered(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
}

// An attempt counts from the moment its head is admitted: codes held back behind their heads count against the
// limit before they arrive, so they cannot all be compared, and they do not use up the places of others.
TEST(HubPairing, CountsAttemptsWhoseCodesComeAfterTheirHeads) {
    // The heads wait for their codes for as long as the test takes: the registration body's deadline is far above it.
    auto&& [url, dir, log, port, hub] = FreshHub("pairing_heads_first", "the-right-pairing-code-0002",
                                                 {{"KEELBAY_V2_PAIRING_BODY_TIMEOUT_SECS", "600"}});
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);

    const std::string wrong = R"({"pairing_code":"not-the-code-at-all-000","name":"n","type":"slave"})";
    auto request = register_request(wrong);
    auto head_end = request.find("\r\n\r\n") + 4;
    // One head more than the address's share of attempts in progress: one of them is refused at once (whichever
    // the server took last: connections are served in no set order), which shows that the others are in and hold
    // their places.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(open_connection(port));
        send_all(held.back(), request.substr(0, head_end));
    }
    auto refused = held.end();
    for (int turn = 0; turn < 1200 && refused == held.end(); ++turn) {
        refused = std::ranges::find_if(held, answered);
        if (refused == held.end()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(refused, held.end()) << "no head was refused";
    const auto refusal = read_for(*refused, 10s);
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 429 ")) << refusal;
    ::close(*refused);
    held.erase(refused);
    // One code comes, which frees a place for the whole requests below; the three still held count already, so
    // six whole wrong codes reach the address's ten and the seventh is refused.
    EXPECT_EQ(answer_status(held.back(), request.substr(head_end)), 401);
    held.pop_back();
    std::vector<int> statuses;
    for (int i = 0; i < 7; ++i) statuses.push_back(answer_status(open_connection(port), request));
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 401, 429}));
    for (int fd : held) EXPECT_FALSE(answered(fd)) << "held heads wait for their codes";
    statuses.clear();
    for (int fd : held) statuses.push_back(answer_status(fd, request.substr(head_end)));
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401}));

    // Another address still pairs with the right code; this one waits out the minute.
    const std::string right = R"({"pairing_code":"the-right-pairing-code-0002","name":"n","type":"slave"})";
    EXPECT_EQ(answer_status(open_connection_from(port, "127.0.0.2"), register_request(right)), 201);
    EXPECT_EQ(answer_status(open_connection(port), register_request(right)), 429);
}

// Sixty registration heads that never send their bodies, ten from each of six addresses: each address holds only
// its small share of the attempts in progress and the rest are refused at once, so the right code from anyone
// else is accepted while the held heads still wait. These are answered 408 at the registration body's deadline
// and cost their addresses no attempt.
TEST(HubPairing, IdleHeadsFromAFewAddressesCannotKeepTheRightCodeOut) {
    auto&& [url, dir, log, port, hub] = FreshHub("pairing_idle_heads", "the-right-pairing-code-0003");
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);
    const auto request =
        register_request(R"({"pairing_code":"the-right-pairing-code-0003","name":"n","type":"slave"})");
    const auto head = request.substr(0, request.find("\r\n\r\n") + 4);

    const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                                "127.0.0.5", "127.0.0.6", "127.0.0.7"};
    std::vector<std::pair<std::string, int>> heads;
    for (const auto& address : addresses) {
        for (int i = 0; i < 10; ++i) {
            int fd = open_connection_from(port, address.c_str());
            ASSERT_GE(fd, 0) << address;
            send_all(fd, head);
            heads.emplace_back(address, fd);
        }
    }
    // Wait until the heads beyond the shares have been refused; every head of the shares is in by then.
    auto unanswered = [&] {
        return std::count_if(heads.begin(), heads.end(), [](const auto& held) { return !answered(held.second); });
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (unanswered() > 24 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);

    EXPECT_EQ(answer_status(open_connection_from(port, "127.0.0.8"), request), 201);
    EXPECT_EQ(unanswered(), 24) << "the right code was accepted while the held heads still waited";

    std::map<std::string, std::vector<int>> statuses;
    for (const auto& [address, fd] : heads) {
        auto answer = read_until_closed(fd, 60s);
        ::close(fd);
        statuses[address].push_back(answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0);
    }
    for (auto& [address, got] : statuses) {
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int>{408, 408, 408, 408, 429, 429, 429, 429, 429, 429})) << address;
    }
    // A head that timed out was no wrong code: its address pairs at once.
    EXPECT_EQ(answer_status(open_connection_from(port, "127.0.0.2"), request), 201);
}

// The registration body's deadline is its own: with every other deadline an hour away, a registration head whose
// body never comes is answered 408 at the short one, while a body that comes is read as always.
TEST(HubPairing, ARegistrationBodyHasADeadlineOfItsOwn) {
    ASSERT_TRUE(ostrel::hub::init_crypto());
    ostrel::hub::HubSettings settings;
    settings.bind_address = "127.0.0.1";
    settings.port = 0;
    settings.pairing_code = "the-right-pairing-code-0004";
    // Nothing here reaches the database: the hub is still starting, so a registration stops short of it.
    ostrel::hub::PgPool pool("postgresql://nobody@127.0.0.1:1/none", 1, ostrel::hub::PgTimeouts{}, 100ms);
    std::atomic<bool> ready{false};
    ostrel::hub::HubServerOptions options;
    options.http.idle_timeout = 1h;
    options.http.head_timeout = 1h;
    options.http.body_timeout = 1h;
    options.pairing.body_timeout = 200ms;
    ostrel::hub::HubServer server(settings, pool, ready, options);
    auto port = server.bind();
    ASSERT_TRUE(port) << port.error().full_text();
    std::thread serving([&] { server.serve(); });

    const auto request =
        register_request(R"({"pairing_code":"the-right-pairing-code-0004","name":"n","type":"slave"})");
    int idle = open_connection(*port);
    send_all(idle, request.substr(0, request.find("\r\n\r\n") + 4));
    auto late = read_until_closed(idle, 30s);
    ::close(idle);
    EXPECT_TRUE(late.starts_with("HTTP/1.1 408 ")) << late;
    EXPECT_EQ(answer_status(open_connection(*port), request), 503);

    server.stop();
    serving.join();
}

// Clients that ask for a large file and never read it hold one bounded piece each, not the file, and never the
// event loop: memory stays flat and health keeps answering. A client that reads gets the file intact.
TEST(HubStaticFiles, ClientsThatDoNotReadALargeFileHoldNeitherMemoryNorTheLoop) {
    auto url = cluster().create_database("large_static_file");
    TempDir dir("hub-large-file");
    auto web = dir.path() / "web";
    fs::create_directories(web);
    std::string content;
    for (int i = 0; content.size() < 8 * 1024 * 1024; ++i) content += fmt::format("{:08x}\n", i);
    std::ofstream(web / "large.bin", std::ios::binary) << content;
    auto log = dir.path() / "hub.log";
    int port = unused_loopback_port();
    auto env = hub_env(port, url, dir.path(), "a-long-enough-pairing-code");
    env["KEELBAY_V2_STATIC_DIR"] = web.string();
    env["SPDLOG_LEVEL"] = "info";
    Hub hub(env, log, port);
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);
    auto resident_kib = [&] {
        auto status = read_all(fs::path("/proc") / std::to_string(hub.process().pid()) / "status");
        auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::atol(status.c_str() + at + 6);
    };
    auto before = resident_kib();

    std::vector<int> idle;
    for (int i = 0; i < 150; ++i) {
        int fd = open_connection(port);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        idle.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) {
        auto health = raw_http(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
        EXPECT_EQ(health.status, 200) << i;
    }
    auto grown_mib = (resident_kib() - before) / 1024;
    EXPECT_LT(grown_mib, 100) << "150 clients of an 8 MiB file";

    auto whole = raw_http(port, "GET /large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == content) << whole.body.size() << " bytes of " << content.size();
    for (int fd : idle) ::close(fd);
}

// Started with few open files allowed, the hub lowers its connection caps to what they carry and says so: a
// crowd larger than the limit meets the cap, not failing accepts, and the hub serves again once it is gone.
TEST(HubDescriptors, KeepsConnectionCapsWithinTheOpenFileLimit) {
    auto url = cluster().create_database("descriptor_caps");
    TempDir dir("hub-descriptors");
    auto log = dir.path() / "hub.log";
    int port = unused_loopback_port();
    Child hub({"/usr/bin/prlimit", "--nofile=400:400", HUB_API_BIN}, hub_env(port, url, dir.path(), "code"), log, log);
    auto healthy_within = [&](std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (http_get(port, "/api/health").status == 200) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(healthy_within(30s)) << read_all(log);
    EXPECT_NE(read_all(log).find("at most 136 in all and 136 per address (open files allowed: 400)"), std::string::npos)
        << read_all(log);

    std::vector<int> crowd;
    for (int i = 0; i < 600; ++i) {
        int fd = open_connection(port);
        if (fd < 0) break;
        send_all(fd, "GET / HTTP/1.1\r\n");
        crowd.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    for (int fd : crowd) ::close(fd);
    EXPECT_TRUE(healthy_within(15s)) << read_all(log);
    auto logged = read_all(log);
    EXPECT_EQ(logged.find("Too many open files"), std::string::npos) << logged;
    EXPECT_NE(logged.find("too many open connections"), std::string::npos) << logged;
}

// A connection from `source` to `destination`, both addresses of this namespace; -1 when it cannot be made.
int connect_between(const char* source, const char* destination, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, destination, &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection table filled by peers from the network that ask for a large file and never read it keeps a few
// places for this machine's own programs: the desktop application's health check still gets in and is answered.
// The peers come from an address of the test's own namespace that is not a loopback address; the hub listens on
// every address, as it does by default. Few open files allowed keep the table small (64 connections).
TEST(HubConnectionTable, AFullTableStillLetsLoopbackHealthChecksIn) {
    constexpr const char* kNetworkPeer = "10.77.0.1";
    (void)run({"/usr/sbin/ip", "address", "add", std::string(kNetworkPeer) + "/32", "dev", "lo"});
    auto url = cluster().create_database("loopback_places");
    TempDir dir("hub-full-table");
    auto web = dir.path() / "web";
    fs::create_directories(web);
    std::ofstream(web / "large.bin", std::ios::binary) << std::string(8 * 1024 * 1024, 'x');
    auto log = dir.path() / "hub.log";
    int port = unused_loopback_port();
    auto env = hub_env(port, url, dir.path(), "a-long-enough-pairing-code");
    env["KEELBAY_V2_BIND"] = "0.0.0.0";
    env["KEELBAY_V2_STATIC_DIR"] = web.string();
    Child hub({"/usr/bin/prlimit", "--nofile=256:256", HUB_API_BIN}, env, log, log);
    auto healthy_within = [&](std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (http_get(port, "/api/health").status == 200) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(healthy_within(30s)) << read_all(log);
    ASSERT_NE(read_all(log).find("at most 64 in all and 64 per address"), std::string::npos) << read_all(log);

    // More slow readers than the whole table holds, all from one network address.
    std::vector<int> readers;
    for (int i = 0; i < 80; ++i) {
        int fd = connect_between(kNetworkPeer, kNetworkPeer, port);
        ASSERT_GE(fd, 0) << "no connection from " << kNetworkPeer;
        send_all(fd, "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        readers.push_back(fd);
    }
    auto refused_logged = [&] {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_all(log).find("refused a connection from 10.77.0.1") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    ASSERT_TRUE(refused_logged()) << read_all(log);
    auto health = raw_http(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_EQ(health.status, 200) << health.head;
    for (int fd : readers) ::close(fd);
}

// 300 clients that each trickle a request head hold no thread: health keeps answering, and TERM ends the
// server at once with every connection open.
TEST(HubSlowClients, HealthAnswersAndTermStopsWhileThreeHundredHang) {
    auto&& [url, dir, log, port, hub] = FreshHub("slow_clients", "code");
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);

    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        int fd = open_connection(port);
        ASSERT_GE(fd, 0);
        send_all(fd, "POST /api/nodes/register HTTP/1.1\r\nHo");
        slow.push_back(fd);
    }
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        for (std::size_t at = static_cast<std::size_t>(i) % 7; at < slow.size(); at += 7) send_all(slow[at], "s");
        auto answer = raw_http(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
        answered += answer.status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, 20);

    hub.process().signal(SIGTERM);
    auto status = hub.process().wait_for(5s);
    for (int fd : slow) ::close(fd);
    EXPECT_EQ(status, std::optional<int>(0)) << read_all(log);
    // A hand-set code this short is worth a warning at start.
    EXPECT_NE(read_all(log).find("KEELBAY_V2_PAIRING_CODE is only 4 characters long"), std::string::npos);
}

// Thaws the cluster however the test ends, so the tests after it find a working database.
struct ThawAtEnd {
    ~ThawAtEnd() { cluster().thaw(); }
};

// With PostgreSQL stopped (not gone: connections hang), health answers 503 within a fixed time, the web UI's
// files are served without it, and database routes fail within their time-out.
TEST(HubFrozenDatabase, HealthFailsPromptlyAndFilesStillCome) {
    auto url = cluster().create_database("frozen_database");
    TempDir dir("hub-frozen");
    auto web = dir.path() / "web";
    fs::create_directories(web);
    std::ofstream(web / "index.html") << "<p>hub</p>";
    auto log = dir.path() / "hub.log";
    int port = unused_loopback_port();
    auto env = hub_env(port, url, dir.path(), "a-long-enough-pairing-code");
    env["KEELBAY_V2_STATIC_DIR"] = web.string();
    Hub hub(env, log, port);
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);

    ThawAtEnd thaw;
    cluster().freeze();
    // A request answers a result less than 1 s old or waits at most 1 s for a check; the check that hangs makes
    // the answer 503 once that second is up, and no answer waits longer.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (status != 503 && std::chrono::steady_clock::now() < deadline) {
        status = raw_http(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s).status;
        EXPECT_NE(status, 0) << "health went unanswered";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 503) << read_all(log);
    auto page = raw_http(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
    EXPECT_EQ(page.status, 200);
    auto registered = raw_http(port,
                               "POST /api/nodes/register HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               "Content-Length: 71\r\n\r\n"
                               R"({"pairing_code":"a-long-enough-pairing-code","name":"n","type":"slave"})",
                               10s);
    EXPECT_EQ(registered.status, 503);
    cluster().thaw();
    EXPECT_TRUE(hub.wait_for_health(200, 15s)) << read_all(log);
}

// libpq's message for a broken percent escape quotes the URL's broken part, password included.
TEST(HubSettingsAtStart, ABrokenDatabaseUrlStopsTheServerWithoutShowingIt) {
    TempDir dir("hub-bad-url");
    int port = unused_loopback_port();
    auto env = hub_env(port, "postgresql://hub:s3cr%zzet@127.0.0.1:1/hub", dir.path(), "code");
    auto result = run({HUB_API_BIN}, env, 10s);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.find("s3cr"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("KEELBAY_V2_DB_URL"), std::string::npos) << result.err;
}

// A caller waits a bounded time for a pooled connection; a busy pool is an error, not a hang.
TEST(HubDatabasePool, WaitsBoundedForAFreeConnection) {
    auto url = cluster().create_database("pool_wait");
    ostrel::hub::PgPool pool(url, 1, ostrel::hub::PgTimeouts{}, 200ms);
    auto held = pool.acquire();
    ASSERT_TRUE(held) << held.error().full_text();
    auto started = std::chrono::steady_clock::now();
    auto second = pool.acquire();
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().full_text().find("came free"), std::string::npos) << second.error().full_text();
    EXPECT_LT(waited, 5s);
    // Given back, it serves the next caller at once.
    { auto release = std::move(*held); }
    EXPECT_TRUE(pool.acquire());
}

}  // namespace
}  // namespace hubtest
