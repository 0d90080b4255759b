// The event-driven HTTP server on its own, in this process, with short deadlines and small limits: slow or idle
// peers are cut off by their deadlines, one address cannot take every connection, and a stop closes everything.
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http_server.h"
#include "support.h"

namespace hubtest {
namespace {

using ostrel::hub::HttpExchange;
using ostrel::hub::HttpLimits;
using ostrel::hub::HttpResponse;
using ostrel::hub::HttpServer;

// The file "/file" answers with; set by the test that serves it.
std::string served_file;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

asio::awaitable<HttpResponse> echo(HttpExchange& exchange) {
    if (exchange.request().path == "/smuggled")
        co_return HttpResponse{.status = 200, .content_type = "text/plain", .body = "smuggled"};
    if (exchange.request().path == "/file") {
        int fd = ::open(served_file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        ::fstat(fd, &info);
        co_return HttpResponse{.status = 200,
                               .content_type = "application/octet-stream",
                               .file = ostrel::hub::FileBody(fd, static_cast<std::uint64_t>(info.st_size))};
    }
    if (exchange.request().path != "/echo")
        co_return HttpResponse{.status = 200, .content_type = "text/plain", .body = "hello"};
    auto body = co_await exchange.read_body();
    if (!body)
        co_return HttpResponse{.status = body.error(), .content_type = "text/plain", .body = "refused", .close = true};
    co_return HttpResponse{.status = 200, .content_type = "text/plain", .body = *body};
}

class ServerInThisProcess {
public:
    explicit ServerInThisProcess(HttpLimits limits) : server_(limits, echo) {
        auto bound = server_.bind("127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error().full_text());
        port_ = *bound;
        thread_ = std::thread([this] { server_.run(); });
    }
    ~ServerInThisProcess() { stop(); }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] int port() const { return port_; }
    // Waits until the server counts `count` open connections; false on time-out.
    bool wait_for_open_connections(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server_.open_connections() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    HttpServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Whether the server ended the connection within `timeout` (a read gives end of file or an error). Whatever the
// server answered before it closed is dropped.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

// Sends `text` one byte every `pause`, stopping early when the server closes; returns whether it closed.
bool trickle_until_closed(int fd, std::string_view text, std::chrono::milliseconds pause) {
    for (char c : text) {
        send_all(fd, std::string_view(&c, 1));
        if (closed_within(fd, pause)) return true;
    }
    return closed_within(fd, 2s);
}

HttpLimits short_limits() {
    HttpLimits limits;
    limits.idle_timeout = 300ms;
    limits.head_timeout = 400ms;
    limits.body_timeout = 400ms;
    limits.write_timeout = 400ms;
    limits.max_body_bytes = 1024;
    limits.max_connections_per_address = 4;
    limits.event_loops = 2;
    return limits;
}

TEST(HttpServer, DeadlinesEndIdleAndSlowConnections) {
    ServerInThisProcess server(short_limits());
    // Idle: never a byte.
    int idle = open_connection(server.port());
    EXPECT_TRUE(closed_within(idle, 3s));
    ::close(idle);
    // A head that keeps coming, one byte every 50 ms, but never ends: the whole head has one deadline.
    int slow_head = open_connection(server.port());
    std::string endless_head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
    EXPECT_TRUE(trickle_until_closed(slow_head, endless_head, 50ms)) << "a head trickling for 10 s was kept";
    ::close(slow_head);
    // A body that keeps coming slowly.
    int slow_body = open_connection(server.port());
    send_all(slow_body, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n");
    EXPECT_TRUE(trickle_until_closed(slow_body, std::string(200, 'b'), 50ms)) << "a body trickling for 10 s was kept";
    ::close(slow_body);
    // Still serving.
    EXPECT_EQ(http_get(server.port(), "/").body, "hello");
}

TEST(HttpServer, LimitsConnectionsPerAddress) {
    auto limits = short_limits();
    limits.idle_timeout = 10s;
    limits.head_timeout = 10s;
    ServerInThisProcess server(limits);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(open_connection(server.port()));
        send_all(held.back(), "GET / HTTP/1.1\r\n");  // started, so the short idle time-out does not apply
    }
    std::this_thread::sleep_for(50ms);
    int refused = open_connection(server.port());
    EXPECT_TRUE(closed_within(refused, 1s)) << "a fifth connection from one address was kept";
    ::close(refused);
    for (int fd : held) ::close(fd);
    // The server notices the closes as they arrive; give a loaded machine a moment.
    int status = 0;
    for (int attempt = 0; attempt < 40 && status != 200; ++attempt) {
        std::this_thread::sleep_for(50ms);
        status = http_get(server.port(), "/").status;
    }
    EXPECT_EQ(status, 200) << "closed connections must give their places back";
}

TEST(HttpServer, ReadsBodiesWithinTheLimitWhateverTheirFraming) {
    ServerInThisProcess server(short_limits());
    auto chunked = raw_http(server.port(),
                            "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.body, "hello world");
    // Over the limit: answered 413 as soon as the limit is passed, though the body never ends.
    int fd = open_connection(server.port());
    send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) send_all(fd, "200\r\n" + std::string(512, 'x') + "\r\n");
    std::string answer;
    char buffer[4096];
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 3000) > 0) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) answer.assign(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    auto declared = raw_http(server.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    EXPECT_EQ(declared.status, 413);
}

TEST(HttpServer, AnswersPipelinedRequestsAndExpectContinue) {
    ServerInThisProcess server(short_limits());
    auto two = raw_http(server.port(),
                        "GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                        "Connection: close\r\n\r\nabc");
    EXPECT_NE(two.body.find("hello"), std::string::npos) << two.body;
    EXPECT_TRUE(two.body.ends_with("\r\n\r\nabc")) << two.body;

    int fd = open_connection(server.port());
    send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    char buffer[256];
    pollfd waiting{fd, POLLIN, 0};
    ASSERT_GT(::poll(&waiting, 1, 2000), 0);
    auto got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "HTTP/1.1 100 Continue\r\n\r\n");
    ::close(fd);
}

// A body the handler did not read is not taken for the next request (a request smuggled inside a body): the
// connection ends after the answer.
TEST(HttpServer, NeverReadsAnUnreadBodyAsTheNextRequest) {
    ServerInThisProcess server(short_limits());
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    auto answer =
        raw_http(server.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                                    "\r\n\r\n" + smuggled);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
}

// A head is held to its size limit while it arrives, not only once it is complete: one that never ends is
// answered 431 as soon as it passes the limit, long before its deadline.
TEST(HttpServer, HoldsAHeadToItsLimitWhileItArrives) {
    auto limits = short_limits();
    limits.head_timeout = 60s;
    ServerInThisProcess server(limits);
    int fd = open_connection(server.port());
    send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Endless: ");
    for (int i = 0; i < 8; ++i) send_all(fd, std::string(4096, 'a'));
    auto answer = read_until_closed(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 100);
}

// The cap on all connections holds whatever the addresses: with three open, a fourth from another address is
// refused, and a place comes back when one closes.
TEST(HttpServer, LimitsConnectionsInAll) {
    auto limits = short_limits();
    limits.max_connections = 3;
    limits.max_connections_per_address = 100;
    limits.idle_timeout = 10s;
    limits.head_timeout = 10s;
    ServerInThisProcess server(limits);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(open_connection(server.port()));
        send_all(held.back(), "GET / HTTP/1.1\r\n");
    }
    ASSERT_TRUE(server.wait_for_open_connections(3));
    int refused = open_connection_from(server.port(), "127.0.0.2");
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closed_within(refused, 2s)) << "a fourth connection was kept";
    ::close(refused);
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(server.wait_for_open_connections(0));
    int admitted = open_connection_from(server.port(), "127.0.0.2");
    send_all(admitted, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(read_until_closed(admitted, 5s).starts_with("HTTP/1.1 200 "));
    ::close(admitted);
}

TEST(HttpServer, FramesRequestsAsTheStandardSays) {
    auto limits = short_limits();
    limits.head_timeout = 30s;  // what is refused here is refused on sight, not at a deadline
    limits.idle_timeout = 30s;
    ServerInThisProcess server(limits);
    struct Case {
        std::string name;
        std::string sent;
        int status;
        std::string body;  // of the whole exchange after the first head, when it matters
    };
    const Case cases[] = {
        {"CRLF after a body keeps the next request",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n"
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         200, "hello"},
        {"one empty line before the request", "\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
         "hello"},
        {"absolute form", "GET http://x:1/ HTTP/1.1\r\nHost: x:1\r\nConnection: close\r\n\r\n", 200, "hello"},
        {"a later 1.x answered as 1.1", "GET / HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "hello"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, ""},
        {"a fragment in the target", "GET /#top HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"two empty lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400, ""},
        {"bare LF after CRLF lines", "GET / HTTP/1.1\r\nHost: x\nX: y\n\n", 400, ""},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
        {"invalid Host", "GET / HTTP/1.1\r\nHost: x y\r\n\r\n", 400, ""},
        {"chunk size with junk",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2 junk\r\nab\r\n0\r\n\r\n", 400, ""},
    };
    for (const auto& [name, sent, status, body] : cases) {
        auto answer = raw_http(server.port(), sent, 5s);
        EXPECT_EQ(answer.status, status) << name;
        if (!body.empty()) {
            EXPECT_TRUE(answer.body.ends_with(body)) << name << ": " << answer.body;
        }
    }
}

// A request that comes too slowly is answered 408 before the connection closes, whether its head or its body is
// late.
TEST(HttpServer, AnswersLateRequests408) {
    ServerInThisProcess server(short_limits());
    for (const std::string started :
         {"GET / HTTP/1.1\r\nHo", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"}) {
        int fd = open_connection(server.port());
        send_all(fd, started);
        auto answer = read_until_closed(fd, 5s);
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << started << " -> " << answer;
    }
}

// A file goes out whole and intact, however many pieces it takes, and a HEAD request gets only its length.
TEST(HttpServer, StreamsAFileBody) {
    TempDir dir("hub-file");
    served_file = (dir.path() / "big.bin").string();
    std::string content;
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += std::to_string(i) + ",";
    { std::ofstream(served_file, std::ios::binary) << content; }
    // Out of the page cache, so that its pieces are read on the file-reading threads rather than on the loop.
    int evict = ::open(served_file.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(evict);
    ::posix_fadvise(evict, 0, 0, POSIX_FADV_DONTNEED);
    ::close(evict);
    ServerInThisProcess server(short_limits());
    auto whole = raw_http(server.port(), "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == content) << whole.body.size() << " bytes of " << content.size();
    auto head = raw_http(server.port(), "HEAD /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(content.size())), std::string::npos) << head.head;
    EXPECT_TRUE(head.body.empty());
}

// An answer the peer stops taking is ended with a reset when the write limit passes: the bytes it left unread are
// dropped at once instead of staying in kernel memory behind a closing socket for as long as the peer stays. The
// peer reads what had reached it, then the reset (an orderly close would deliver what was queued, then the end).
TEST(HttpServer, ResetsAnAnswerThePeerDoesNotTake) {
    TempDir dir("hub-unread");
    served_file = (dir.path() / "big.bin").string();
    const std::string content(4 * 1024 * 1024, 'x');
    { std::ofstream(served_file, std::ios::binary) << content; }
    ServerInThisProcess server(short_limits());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send_all(fd, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.wait_for_open_connections(1));
    ASSERT_TRUE(server.wait_for_open_connections(0)) << "the write limit did not end the answer";
    std::size_t received = 0;
    int error = 0;
    char buffer[65536];
    while (true) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            continue;
        }
        error = got < 0 ? errno : 0;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    EXPECT_EQ(error, ECONNRESET) << "received " << received << " bytes, then " << (error ? "an error" : "the end");
    EXPECT_LT(received, content.size());
}

TEST(HttpServer, StopClosesEveryConnectionAtOnce) {
    auto limits = short_limits();
    limits.idle_timeout = 60s;
    limits.head_timeout = 60s;
    ServerInThisProcess server(limits);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(open_connection(server.port()));
    send_all(held[1], "GET / HTTP/1.1\r\nHo");
    send_all(held[2], "GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // answered; kept alive afterwards
    std::this_thread::sleep_for(100ms);
    server.stop();
    for (int fd : held) {
        EXPECT_TRUE(closed_within(fd, 500ms));
        ::close(fd);
    }
}

}  // namespace
}  // namespace hubtest
