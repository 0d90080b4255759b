// The event-driven HTTP server on its own, in this process, with short deadlines and small limits: slow or idle
// peers are cut off by their deadlines, one address cannot take every connection, and a stop closes everything.
#include <thread>

#include <poll.h>
#include <sys/socket.h>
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

asio::awaitable<HttpResponse> echo(HttpExchange& exchange) {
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

private:
    HttpServer server_;
    int port_ = 0;
    std::thread thread_;
};

void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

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
        send_text(fd, std::string_view(&c, 1));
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
    send_text(slow_body, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n");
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
        send_text(held.back(), "GET / HTTP/1.1\r\n");  // started, so the short idle time-out does not apply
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
    send_text(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) send_text(fd, "200\r\n" + std::string(512, 'x') + "\r\n");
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
    send_text(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    char buffer[256];
    pollfd waiting{fd, POLLIN, 0};
    ASSERT_GT(::poll(&waiting, 1, 2000), 0);
    auto got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "HTTP/1.1 100 Continue\r\n\r\n");
    ::close(fd);
}

TEST(HttpServer, StopClosesEveryConnectionAtOnce) {
    auto limits = short_limits();
    limits.idle_timeout = 60s;
    limits.head_timeout = 60s;
    ServerInThisProcess server(limits);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(open_connection(server.port()));
    send_text(held[1], "GET / HTTP/1.1\r\nHo");
    send_text(held[2], "GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // answered; kept alive afterwards
    std::this_thread::sleep_for(100ms);
    server.stop();
    for (int fd : held) {
        EXPECT_TRUE(closed_within(fd, 500ms));
        ::close(fd);
    }
}

}  // namespace
}  // namespace hubtest
