#include "http_server.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "chunked_body.h"
#include "repeated_warning.h"

namespace ostrel::hub {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// After an answer to a request whose body was not read, what is left of the body is read and dropped for a
// moment before the connection closes: closing with unread bytes makes the kernel reset the connection, and the
// peer would lose the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = std::size_t{256} * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("hub_api::http");
    return instance;
}

unsigned loop_count(unsigned wanted) {
    if (wanted > 0) return wanted;
    return std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
}

// An answer the server gives on its own (a malformed head): JSON for the API, text elsewhere.
HttpResponse own_answer(int status, std::string_view reason, bool api) {
    HttpResponse response;
    response.status = status;
    response.close = true;
    if (api) {
        response.content_type = "application/json";
        response.body = nlohmann::json{{"error", reason}}.dump();
    } else {
        response.content_type = "text/plain; charset=utf-8";
        response.body = std::string(reason) + "\n";
    }
    return response;
}

bool targets_api(std::string_view head) {
    auto space = head.find(' ');
    return space != std::string_view::npos && head.substr(space + 1).starts_with("/api/");
}

}  // namespace

const char* status_reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

std::string serialize_response(const HttpResponse& response, bool keep_alive, int minor_version) {
    std::string text;
    text.reserve(160 + response.body.size());
    text += fmt::format("HTTP/1.1 {} {}\r\n", response.status, status_reason(response.status));
    if (!response.content_type.empty()) text += fmt::format("Content-Type: {}\r\n", response.content_type);
    text += fmt::format("Content-Length: {}\r\n", response.body.size());
    for (const auto& [name, value] : response.headers) text += fmt::format("{}: {}\r\n", name, value);
    if (!keep_alive) {
        text += "Connection: close\r\n";
    } else if (minor_version == 0) {
        text += "Connection: keep-alive\r\n";
    }
    text += "\r\n";
    if (!response.head_only) text += response.body;
    return text;
}

class HttpConnection {
public:
    HttpConnection(HttpServer& server, tcp::socket socket, std::string address)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), address_(std::move(address)) {}
    ~HttpConnection() { server_.release(address_, this); }

    asio::awaitable<void> serve(std::shared_ptr<HttpConnection> self);
    asio::awaitable<void> watchdog(std::shared_ptr<HttpConnection> self);
    asio::awaitable<std::expected<std::string, int>> read_body(HttpRequest& request);

    void close() {
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        timer_.cancel();
    }
    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    asio::awaitable<bool> read_more();
    asio::awaitable<bool> write(const std::string& text);
    asio::awaitable<void> linger();
    void set_deadline(Clock::time_point deadline) {
        bool earlier = deadline < deadline_;
        deadline_ = deadline;
        if (earlier) timer_.cancel();
    }
    void set_deadline_in(std::chrono::milliseconds from_now) { set_deadline(Clock::now() + from_now); }
    void clear_deadline() { deadline_ = Clock::time_point::max(); }

    HttpServer& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string address_;
    std::string buffer_;  // received and not yet used
    std::array<char, 16384> chunk_{};
    Clock::time_point deadline_ = Clock::time_point::max();
    bool closed_ = false;
    bool body_pending_ = false;  // the current request has a body that nobody has read
};

// The static analyser follows Asio's awaitable frames into paths that cannot happen and reports an uninitialised
// call inside them; the coroutines below are where it starts those paths.
// NOLINTBEGIN(clang-analyzer-core.CallAndMessage)
asio::awaitable<std::expected<std::string, int>> HttpExchange::read_body() {
    return connection_.read_body(request_);
}

asio::awaitable<bool> HttpConnection::read_more() {
    std::error_code error;
    auto got = co_await socket_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, error));
    if (error || got == 0) co_return false;
    buffer_.append(chunk_.data(), got);
    co_return true;
}

asio::awaitable<bool> HttpConnection::write(const std::string& text) {
    set_deadline_in(server_.limits_.write_timeout);
    std::error_code error;
    co_await asio::async_write(socket_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
    clear_deadline();
    co_return !error && !closed_;
}

asio::awaitable<void> HttpConnection::linger() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline_in(kLingerTime);
    std::size_t dropped = 0;
    buffer_.clear();
    while (dropped < kLingerBytes && co_await read_more()) {
        dropped += buffer_.size();
        buffer_.clear();
    }
}

asio::awaitable<std::expected<std::string, int>> HttpConnection::read_body(HttpRequest& request) {
    if (!body_pending_) co_return std::string{};
    const auto& limits = server_.limits_;
    if (request.framing == HttpRequest::Framing::Length && request.content_length > limits.max_body_bytes) {
        co_return std::unexpected(413);
    }
    if (request.expect_continue && request.minor_version == 1) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await write(kContinue)) co_return std::unexpected(408);
    }
    set_deadline_in(limits.body_timeout);
    if (request.framing == HttpRequest::Framing::Length) {
        while (buffer_.size() < request.content_length) {
            if (!co_await read_more()) co_return std::unexpected(408);
        }
        std::string body = buffer_.substr(0, request.content_length);
        buffer_.erase(0, request.content_length);
        body_pending_ = false;
        clear_deadline();
        co_return body;
    }
    ChunkedDecoder decoder(limits.max_body_bytes);
    while (true) {
        std::size_t used = 0;
        auto state = decoder.feed(buffer_, used);
        buffer_.erase(0, used);
        if (state == ChunkedDecoder::State::Done) break;
        if (state == ChunkedDecoder::State::TooLarge) co_return std::unexpected(413);
        if (state == ChunkedDecoder::State::Malformed) co_return std::unexpected(400);
        if (!co_await read_more()) co_return std::unexpected(408);
    }
    body_pending_ = false;
    clear_deadline();
    co_return std::move(decoder.body());
}

asio::awaitable<void> HttpConnection::watchdog(std::shared_ptr<HttpConnection> /*keep_alive*/) {
    while (!closed_) {
        timer_.expires_at(deadline_);
        std::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!closed_ && Clock::now() >= deadline_) close();
    }
}

// `self` keeps the connection alive for as long as the coroutine runs.
asio::awaitable<void> HttpConnection::serve(std::shared_ptr<HttpConnection> /*keep_alive*/) {
    const auto& limits = server_.limits_;
    while (!closed_) {
        // The idle time-out runs until a request's first byte; from then on, the whole head has its deadline.
        set_deadline_in(buffer_.empty() ? limits.idle_timeout : limits.head_timeout);
        bool started = !buffer_.empty();
        std::optional<std::size_t> head_end;
        while (!(head_end = find_head_end(buffer_))) {
            if (buffer_.size() > limits.head.max_head_bytes) break;
            if (!co_await read_more()) {
                close();
                co_return;
            }
            if (!started) {
                started = true;
                set_deadline_in(limits.head_timeout);
            }
        }
        clear_deadline();
        if (!head_end || *head_end > limits.head.max_head_bytes) {
            (void)co_await write(
                serialize_response(own_answer(431, "request head too large", targets_api(buffer_)), false, 1));
            break;
        }
        auto head = std::string_view(buffer_).substr(0, *head_end);
        auto parsed = parse_request_head(head, limits.head);
        if (auto* error = std::get_if<HeadError>(&parsed)) {
            logger()->debug("{} refused a request head: {}", address_, error->reason);
            (void)co_await write(
                serialize_response(own_answer(error->status, error->reason, targets_api(head)), false, 1));
            break;
        }
        auto& request = std::get<HttpRequest>(parsed);
        buffer_.erase(0, *head_end);
        request.remote_address = address_;
        body_pending_ = request.has_body();

        HttpExchange exchange(*this, request);
        HttpResponse response;
        try {
            response = co_await server_.handler_(exchange);
        } catch (const std::exception& caught) {
            logger()->error("{} {} failed: {}", request.method, request.path, caught.what());
            response = own_answer(500, "internal error", request.path.starts_with("/api/"));
        }
        if (closed_) break;
        bool keep_alive = request.keep_alive && !response.close && !body_pending_ && !server_.stopping_.load();
        if (request.method == "HEAD") response.head_only = true;
        logger()->debug("{} {} {} {}", address_, request.method, request.path, response.status);
        if (!co_await write(serialize_response(response, keep_alive, request.minor_version))) break;
        if (!keep_alive) {
            if (body_pending_) co_await linger();
            break;
        }
    }
    close();
}

// NOLINTEND(clang-analyzer-core.CallAndMessage)

HttpServer::HttpServer(HttpLimits limits, HttpHandler handler) : limits_(limits), handler_(std::move(handler)) {
    for (unsigned i = 0; i < loop_count(limits_.event_loops); ++i) {
        loops_.push_back(std::make_unique<asio::io_context>());
    }
}

HttpServer::~HttpServer() {
    stop();
    close_all();
    // The acceptor and the connections' coroutines live in the loops; they go first, while the loops and the
    // counts they release still exist.
    acceptor_.reset();
    loops_.clear();
}

Result<int> HttpServer::bind(const std::string& address, std::uint16_t port) {
    std::error_code error;
    auto ip = asio::ip::make_address(address, error);
    if (error) return failf("cannot listen on {}:{}: not an IP address", address, port);
    tcp::endpoint endpoint(ip, port);
    auto acceptor = std::make_unique<tcp::acceptor>(*loops_.front());
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) return failf("cannot listen on {}:{}: {}", address, port, error.message());
    auto bound = acceptor->local_endpoint(error).port();
    acceptor_ = std::move(acceptor);
    return static_cast<int>(bound);
}

void HttpServer::run() {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    guards.reserve(loops_.size());
    for (auto& loop : loops_) guards.push_back(asio::make_work_guard(*loop));
    if (acceptor_) asio::co_spawn(*loops_.front(), accept_loop(), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads) thread.join();
    close_all();
}

void HttpServer::stop() {
    stopping_ = true;
    for (auto& loop : loops_) loop->stop();
}

std::size_t HttpServer::open_connections() {
    std::lock_guard lock(connections_mutex_);
    return connections_.size();
}

asio::awaitable<void> HttpServer::accept_loop() {
    static RepeatedWarning refused_warning;
    static RepeatedWarning accept_warning;
    while (!stopping_.load()) {
        auto& loop = *loops_[next_loop_++ % loops_.size()];
        tcp::socket socket(loop);
        std::error_code error;
        co_await acceptor_->async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (stopping_.load() || error == asio::error::operation_aborted) break;
        if (error) {
            // Out of descriptors, most likely: pause briefly instead of spinning on the same error.
            if (auto left_out = accept_warning.next()) {
                logger()->warn("accepting a connection failed: {}{}", error.message(), left_out_suffix(*left_out));
            }
            asio::steady_timer pause(acceptor_->get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        auto peer = socket.remote_endpoint(error);
        if (error) continue;
        auto address = peer.address().to_string();
        if (!admit(address)) {
            if (auto left_out = refused_warning.next()) {
                logger()->warn("refused a connection from {}: too many open connections{}", address,
                               left_out_suffix(*left_out));
            }
            socket.close(error);
            continue;
        }
        socket.set_option(tcp::no_delay(true), error);
        auto connection = std::make_shared<HttpConnection>(*this, std::move(socket), address);
        track(connection);
        asio::co_spawn(connection->executor(), connection->serve(connection), asio::detached);
        asio::co_spawn(connection->executor(), connection->watchdog(connection), asio::detached);
    }
    std::error_code ignored;
    acceptor_->close(ignored);
}

bool HttpServer::admit(const std::string& address) {
    std::lock_guard lock(connections_mutex_);
    if (connections_.size() >= limits_.max_connections) return false;
    auto& count = per_address_[address];
    if (count >= limits_.max_connections_per_address) return false;
    ++count;
    return true;
}

void HttpServer::track(const std::shared_ptr<HttpConnection>& connection) {
    std::lock_guard lock(connections_mutex_);
    connections_[connection.get()] = connection;
}

void HttpServer::release(const std::string& address, HttpConnection* connection) {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(connection);
    if (auto found = per_address_.find(address); found != per_address_.end() && --found->second == 0) {
        per_address_.erase(found);
    }
}

void HttpServer::close_all() {
    // Runs when no loop runs any more, so the connections can be touched from this thread.
    std::vector<std::shared_ptr<HttpConnection>> open;
    {
        std::lock_guard lock(connections_mutex_);
        for (auto& [raw, weak] : connections_) {
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    for (auto& connection : open) connection->close();
}

}  // namespace ostrel::hub
