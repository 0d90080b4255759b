#pragma once
// An HTTP/1.1 server on Asio that spends no thread per connection: a few event loops (one thread each) serve
// every connection, each connection is a coroutine, and a per-connection watchdog enforces its deadlines: a
// request whose head or body is late is answered 408 and closed, an idle keep-alive connection is closed, and an
// answer the peer does not take is reset (an orphaned socket would keep its unsent bytes in kernel memory until
// the peer goes). Connections are counted per peer address and in total, with a few places that only loopback
// peers may take, and a stop closes every open connection at once.
//
// Connections are accepted on a thread of their own, which does nothing else, so a new connection never waits
// behind the answers the loops are writing. File bodies go from the page cache to the socket with sendfile, a
// bounded piece per turn of the loop, so a small answer on the same loop waits for at most one piece of each
// file being sent.
//
// A handler gets the request head first and reads the body only when it wants it (read_body), so a request can
// be refused on its head alone (a missing token) without its body ever being read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "blocking_jobs.h"
#include "http_request.h"

namespace ostrel::hub {

struct HttpLimits {
    HeadLimits head;
    std::size_t max_body_bytes = std::size_t{64} * 1024;
    std::chrono::milliseconds idle_timeout{5000};   // a kept-alive connection waiting for its next request
    std::chrono::milliseconds head_timeout{10000};  // from the first byte of a request to the end of its head
    std::chrono::milliseconds body_timeout{20000};  // from the end of the head to the end of the body
    std::chrono::milliseconds write_timeout{10000};
    std::size_t max_connections_per_address = 512;
    std::size_t max_connections = 8192;
    // Places of max_connections that only loopback peers may take (at most a quarter of them), so that the local
    // application's readiness gate and health checks get in while the rest is full.
    std::size_t loopback_reserved = 8;
    std::size_t file_piece_bytes = std::size_t{128} * 1024;  // what a connection sends of a file per turn of its loop
    // The send buffer of a connection that answers with a file: without a cap the kernel grows it to tcp_wmem's
    // maximum for every peer that does not read.
    std::size_t file_send_buffer_bytes = std::size_t{256} * 1024;
    unsigned event_loops = 0;  // 0: one per processor, from 2 to 8
};

// A file sent as an answer's body: streamed in bounded pieces, read without holding the event loop.
class FileBody {
public:
    FileBody() = default;
    FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileBody() { reset(); }
    FileBody(FileBody&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    FileBody& operator=(FileBody&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            size_ = other.size_;
        }
        return *this;
    }
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t size) { size_ = size; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

private:
    void reset();
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    FileBody file;  // when open, the body is this file's first size() bytes and `body` is ignored
    std::shared_ptr<const std::string> shared_body;  // when set, the body (shared with other answers) instead of `body`
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;      // end the connection after this answer
    bool head_only = false;  // a HEAD request: the headers of the answer, not its body
};

// The text of an answer: status line, headers, blank line, body (a file body is not included).
std::string serialize_response(const HttpResponse& response, bool keep_alive, int minor_version);
const char* status_reason(int status);

class HttpConnection;

// One request being answered. Lives on its connection's event loop; not for use from other threads.
class HttpExchange {
public:
    HttpExchange(HttpConnection& connection, HttpRequest& request) : connection_(connection), request_(request) {}
    [[nodiscard]] const HttpRequest& request() const { return request_; }
    // The whole body, read under the body deadline and size limit. The error is the status to answer with
    // (413 too large, 400 malformed chunked framing, 408 too slow or the peer went away). `within` shortens the
    // deadline for a body that is small by nature, so a request that never sends it is not waited for long.
    asio::awaitable<std::expected<std::string, int>> read_body(
        std::optional<std::chrono::milliseconds> within = std::nullopt);

private:
    HttpConnection& connection_;
    HttpRequest& request_;
};

using HttpHandler = std::function<asio::awaitable<HttpResponse>(HttpExchange&)>;

class HttpServer {
public:
    HttpServer(HttpLimits limits, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; returns the port (useful with port 0).
    Result<int> bind(const std::string& address, std::uint16_t port);
    // Serves until stop(); blocks. Every open connection is closed before it returns.
    void run();
    // Thread-safe; may be called before run() starts, and more than once.
    void stop();

    [[nodiscard]] const HttpLimits& limits() const { return limits_; }
    [[nodiscard]] std::size_t open_connections();

private:
    friend class HttpConnection;
    asio::awaitable<void> accept_loop();
    bool admit(const std::string& address, bool loopback);
    void release(const std::string& address, HttpConnection* connection);
    void track(const std::shared_ptr<HttpConnection>& connection);
    void close_all();

    HttpLimits limits_;
    HttpHandler handler_;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::unique_ptr<asio::io_context> accepting_;  // run by a thread of its own
    // File pieces that are not in the page cache are read in here before they are sent, so a slow disk never
    // holds an event loop.
    BlockingJobs file_reads_{2, 4096, std::chrono::seconds(10)};
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::size_t next_loop_ = 0;
    std::atomic<bool> stopping_{false};

    std::mutex connections_mutex_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> connections_;
};

}  // namespace ostrel::hub
