#include "http_server.h"

#include <algorithm>
#include <array>

#include <cerrno>

#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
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

// One loop per processor this process may run on (not per processor of the machine: a server pinned to a few
// gains nothing from more loops than those), from 2 to 8.
unsigned loop_count(unsigned wanted) {
    if (wanted > 0) return wanted;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    auto processors = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                                                            : std::thread::hardware_concurrency();
    return std::clamp(processors, 2U, 8U);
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

// Loopback peers are this machine's own programs, among them the desktop application that gates its start on
// /api/health; an IPv4 peer on an IPv6 socket counts as what it is.
bool is_loopback(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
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
    const auto length = response.file          ? response.file.size()
                        : response.shared_body ? response.shared_body->size()
                                               : response.body.size();
    text.reserve(256 + response.body.size());
    // Appended piece by piece: this runs for every answer, and a format string per line costs more than the rest.
    text += "HTTP/1.1 ";
    text += fmt::format_int(response.status).c_str();
    text += ' ';
    text += status_reason(response.status);
    text += "\r\n";
    if (!response.content_type.empty()) {
        text += "Content-Type: ";
        text += response.content_type;
        text += "\r\n";
    }
    text += "Content-Length: ";
    text += fmt::format_int(length).c_str();
    text += "\r\n";
    for (const auto& [name, value] : response.headers) {
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    if (!keep_alive) {
        text += "Connection: close\r\n";
    } else if (minor_version == 0) {
        text += "Connection: keep-alive\r\n";
    }
    text += "\r\n";
    if (!response.head_only && !response.file && !response.shared_body) text += response.body;
    return text;
}

void FileBody::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

class HttpConnection {
public:
    HttpConnection(HttpServer& server, tcp::socket socket, std::string address)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), address_(std::move(address)) {}
    ~HttpConnection() { server_.release(address_, this); }

    asio::awaitable<void> serve(std::shared_ptr<HttpConnection> self);
    asio::awaitable<void> watchdog(std::shared_ptr<HttpConnection> self);
    asio::awaitable<std::expected<std::string, int>> read_body(HttpRequest& request,
                                                               std::optional<std::chrono::milliseconds> within);

    void close() {
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        timer_.cancel();
    }
    // Ends the connection with a reset: what the peer did not take is dropped at once, instead of an orphaned
    // socket keeping it in kernel memory (FIN-WAIT-1) for as long as the peer stays and reads nothing.
    void abort() {
        if (closed_) return;
        std::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        closed_ = true;
        socket_.close(ignored);
        timer_.cancel();
    }
    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    // What the deadline guards decides what its passing does: a request that is late arriving gets a 408 answer,
    // an answer the peer does not take is reset, anything else (an idle connection, the rest of an unread body
    // being dropped after the answer) is closed.
    enum class Phase { Idle, Head, Body, Answer, Drain };

    asio::awaitable<bool> read_more();
    // Writes `text` and then `more`, in one go.
    asio::awaitable<bool> write(const std::string& text, std::string_view more = {});
    asio::awaitable<bool> write_file(const std::string& head, FileBody& file);
    // Waits until the socket takes more bytes; false when the connection ended meanwhile.
    asio::awaitable<bool> writable();
    asio::awaitable<bool> send_head_before_file(const std::string& head, bool file_follows);
    // Brings a file's range into the page cache, on a file-reading thread when it is not there; false when the
    // file cannot be read.
    asio::awaitable<bool> cached(const FileBody& file, std::uint64_t offset, std::size_t length);
    void cap_send_buffer();
    asio::awaitable<void> answer_and_close(int status, std::string_view reason, bool api);
    asio::awaitable<void> linger();
    // The watchdog's timer stays armed for the deadline it was set to; only a deadline earlier than that wakes it
    // to re-arm. A later one waits until the timer fires and the watchdog sees there is time left, so the usual
    // round of a kept-alive request (idle, head, answer) costs no timer operation at all.
    void set_deadline(Phase phase, Clock::time_point deadline) {
        phase_ = phase;
        deadline_ = deadline;
        if (deadline < armed_for_) timer_.cancel();
    }
    void set_deadline_in(Phase phase, std::chrono::milliseconds from_now) {
        set_deadline(phase, Clock::now() + from_now);
    }
    void clear_deadline() { deadline_ = Clock::time_point::max(); }
    void deadline_passed();

    HttpServer& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string address_;
    std::string buffer_;  // received and not yet used
    std::array<char, 16384> chunk_{};
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_for_ = Clock::time_point::max();  // what the watchdog's timer waits for
    Phase phase_ = Phase::Idle;
    bool closed_ = false;
    bool late_ = false;          // a request's head or body missed its deadline: the read in progress was cancelled
    bool body_pending_ = false;  // the current request has a body that nobody has read
    bool send_buffer_capped_ = false;
};

// The static analyser follows Asio's awaitable frames into paths that cannot happen and reports an uninitialised
// call inside them; the coroutines below are where it starts those paths.
// NOLINTBEGIN(clang-analyzer-core.CallAndMessage)
asio::awaitable<std::expected<std::string, int>> HttpExchange::read_body(
    std::optional<std::chrono::milliseconds> within) {
    return connection_.read_body(request_, within);
}

void HttpConnection::deadline_passed() {
    if ((phase_ == Phase::Head || phase_ == Phase::Body) && !late_) {
        // Cancel the read that waits for the rest of the request; its reader answers 408, within the write limit.
        late_ = true;
        std::error_code ignored;
        socket_.cancel(ignored);
        set_deadline_in(Phase::Answer, server_.limits_.write_timeout);
        return;
    }
    if (phase_ == Phase::Answer) {
        abort();
        return;
    }
    close();
}

asio::awaitable<bool> HttpConnection::read_more() {
    if (late_) co_return false;
    std::error_code error;
    auto got = co_await socket_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, error));
    if (error || got == 0) co_return false;
    buffer_.append(chunk_.data(), got);
    co_return true;
}

asio::awaitable<bool> HttpConnection::write(const std::string& text, std::string_view more) {
    set_deadline_in(Phase::Answer, server_.limits_.write_timeout);
    std::error_code error;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(text), asio::buffer(more)};
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, error));
    clear_deadline();
    co_return !error && !closed_;
}

void HttpConnection::cap_send_buffer() {
    if (send_buffer_capped_) return;
    send_buffer_capped_ = true;
    // The kernel doubles what it is given (for its own bookkeeping), and fixes the size from then on.
    std::error_code ignored;
    socket_.set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(server_.limits_.file_send_buffer_bytes / 2)), ignored);
}

asio::awaitable<bool> HttpConnection::writable() {
    std::error_code error;
    co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, error));
    co_return !error && !closed_;
}

asio::awaitable<bool> HttpConnection::cached(const FileBody& file, std::uint64_t offset, std::size_t length) {
    // One byte at each end of the range, without waiting for the disk: a range read in order is cached as a whole
    // or from its start, so a miss at either end is what an uncached range looks like.
    char probe = 0;
    iovec one{&probe, 1};
    bool hit = ::preadv2(file.fd(), &one, 1, static_cast<off_t>(offset), RWF_NOWAIT) == 1 &&
               ::preadv2(file.fd(), &one, 1, static_cast<off_t>(offset + length - 1), RWF_NOWAIT) == 1;
    if (hit) co_return true;
    auto read = co_await server_.file_reads_.run([fd = file.fd(), offset, length]() -> Result<std::size_t> {
        std::vector<char> scratch(std::min<std::size_t>(length, std::size_t{64} * 1024));
        std::size_t done = 0;
        while (done < length) {
            auto got =
                ::pread(fd, scratch.data(), std::min(scratch.size(), length - done), static_cast<off_t>(offset + done));
            if (got <= 0) return fail("reading the file failed");
            done += static_cast<std::size_t>(got);
        }
        return done;
    });
    co_return read.has_value() && !closed_;
}

asio::awaitable<bool> HttpConnection::send_head_before_file(const std::string& head, bool file_follows) {
    // With the file to follow, the head waits for its first bytes and leaves in the same packets.
    const int flags = MSG_NOSIGNAL | (file_follows ? MSG_MORE : 0);
    std::size_t sent = 0;
    while (sent < head.size()) {
        auto got = ::send(socket_.native_handle(), head.data() + sent, head.size() - sent, flags);
        if (got > 0) {
            sent += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await writable()) co_return false;
        } else {
            co_return false;
        }
    }
    co_return true;
}

// Sends the head and then the file straight from the page cache (sendfile: no copy through this process), one
// bounded piece per turn of the loop: after each piece the connection goes to the back of its loop's queue, so
// a small answer on the same loop never waits for more than one piece of each file being sent. The write limit
// runs from the last progress. A file that ends early (it shrank while being sent) ends the connection, since
// its length has been promised.
asio::awaitable<bool> HttpConnection::write_file(const std::string& head, FileBody& file) {
    const auto& limits = server_.limits_;
    cap_send_buffer();
    set_deadline_in(Phase::Answer, limits.write_timeout);
    bool ok = co_await send_head_before_file(head, file.size() > 0);
    std::uint64_t sent = 0;
    const auto piece_bytes = std::max<std::size_t>(limits.file_piece_bytes, 1);
    while (ok && sent < file.size()) {
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, file.size() - sent));
        if (!co_await cached(file, sent, wanted)) {
            ok = false;
            break;
        }
        auto offset = static_cast<off_t>(sent);
        auto got = ::sendfile(socket_.native_handle(), file.fd(), &offset, wanted);
        if (got > 0) {
            sent += static_cast<std::uint64_t>(got);
            set_deadline_in(Phase::Answer, limits.write_timeout);
            // A short send most likely met a full send buffer: the next call at once says so (and arms the
            // wake-up for when it drains) or finds the file shrank, instead of a turn of the loop first.
            if (static_cast<std::size_t>(got) == wanted) {
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
                ok = !closed_;
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ok = co_await writable();
        } else {
            ok = false;  // the file shrank, or the peer is gone
        }
    }
    clear_deadline();
    co_return ok && !closed_;
}

asio::awaitable<void> HttpConnection::answer_and_close(int status, std::string_view reason, bool api) {
    late_ = false;
    (void)co_await write(serialize_response(own_answer(status, reason, api), false, 1));
    close();
}

asio::awaitable<void> HttpConnection::linger() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline_in(Phase::Drain, kLingerTime);
    std::size_t dropped = 0;
    buffer_.clear();
    while (dropped < kLingerBytes && co_await read_more()) {
        dropped += buffer_.size();
        buffer_.clear();
    }
}

asio::awaitable<std::expected<std::string, int>> HttpConnection::read_body(
    HttpRequest& request, std::optional<std::chrono::milliseconds> within) {
    if (!body_pending_) co_return std::string{};
    const auto& limits = server_.limits_;
    if (request.framing == HttpRequest::Framing::Length && request.content_length > limits.max_body_bytes) {
        co_return std::unexpected(413);
    }
    if (request.expect_continue && request.minor_version == 1) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await write(kContinue)) co_return std::unexpected(408);
    }
    set_deadline_in(Phase::Body, within ? std::min(*within, limits.body_timeout) : limits.body_timeout);
    auto failed = [this] {
        // A late body is answered 408 (under the write limit its deadline set); the reads after the answer, which
        // let it reach the peer, must work again.
        late_ = false;
        return std::unexpected(408);
    };
    if (request.framing == HttpRequest::Framing::Length) {
        while (buffer_.size() < request.content_length) {
            if (!co_await read_more()) co_return failed();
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
        if (!co_await read_more()) co_return failed();
    }
    body_pending_ = false;
    clear_deadline();
    co_return std::move(decoder.body());
}

asio::awaitable<void> HttpConnection::watchdog(std::shared_ptr<HttpConnection> /*keep_alive*/) {
    while (!closed_) {
        armed_for_ = deadline_;
        timer_.expires_at(armed_for_);
        std::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!closed_ && Clock::now() >= deadline_) deadline_passed();
    }
}

// `self` keeps the connection alive for as long as the coroutine runs.
asio::awaitable<void> HttpConnection::serve(std::shared_ptr<HttpConnection> /*keep_alive*/) {
    const auto& limits = server_.limits_;
    while (!closed_) {
        // The idle time-out runs until a request's first byte; from then on, the whole head has its deadline.
        bool started = !buffer_.empty();
        set_deadline_in(started ? Phase::Head : Phase::Idle, started ? limits.head_timeout : limits.idle_timeout);
        // One empty line before a request is ignored (some clients send CRLF after a body).
        bool skipped_empty_line = false;
        std::size_t scanned = 0;
        HeadScan scan;
        while (true) {
            if (!skipped_empty_line && buffer_.starts_with("\r\n")) {
                buffer_.erase(0, 2);
                skipped_empty_line = true;
                scanned = 0;
            }
            // A lone CR may still become that empty line: it reads as incomplete until its LF arrives.
            scan = scan_head(buffer_, scanned);
            scanned = buffer_.size();
            if (scan.kind != HeadScan::Kind::Incomplete) break;
            // Held while it arrives: a head never grows past its limit in memory.
            if (buffer_.size() > limits.head.max_head_bytes) break;
            if (!co_await read_more()) {
                if (late_) co_await answer_and_close(408, "the request head came too slowly", targets_api(buffer_));
                close();
                co_return;
            }
            if (!started) {
                started = true;
                set_deadline_in(Phase::Head, limits.head_timeout);
            }
        }
        clear_deadline();
        if (scan.kind == HeadScan::Kind::BareLineEnd) {
            co_await answer_and_close(400, "request lines must end in CRLF", targets_api(buffer_));
            co_return;
        }
        if (scan.kind != HeadScan::Kind::Complete || scan.end > limits.head.max_head_bytes) {
            co_await answer_and_close(431, "request head too large", targets_api(buffer_));
            co_return;
        }
        auto head = std::string_view(buffer_).substr(0, scan.end);
        auto parsed = parse_request_head(head, limits.head);
        if (auto* error = std::get_if<HeadError>(&parsed)) {
            logger()->debug("{} refused a request head: {}", address_, error->reason);
            co_await answer_and_close(error->status, error->reason, targets_api(head));
            co_return;
        }
        auto& request = std::get<HttpRequest>(parsed);
        buffer_.erase(0, scan.end);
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
        // A body nobody read ends the connection: read as the next request, it would be a request smuggled in.
        bool keep_alive = request.keep_alive && !response.close && !body_pending_ && !server_.stopping_.load();
        if (request.method == "HEAD") response.head_only = true;
        logger()->debug("{} {} {} {}", address_, request.method, request.path, response.status);
        auto head_text = serialize_response(response, keep_alive, request.minor_version);
        std::string_view shared =
            response.shared_body && !response.head_only ? std::string_view(*response.shared_body) : std::string_view{};
        bool written = response.file && !response.head_only ? co_await write_file(head_text, response.file)
                                                            : co_await write(head_text, shared);
        if (!written) break;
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
        // Each loop is run by one thread: the hint lets Asio skip the hand-offs it needs for several (other
        // threads still post to it safely).
        loops_.push_back(std::make_unique<asio::io_context>(1));
    }
    accepting_ = std::make_unique<asio::io_context>(1);
}

HttpServer::~HttpServer() {
    stop();
    // File reads hand their results to the loops: they end first.
    file_reads_.join();
    close_all();
    // The acceptor and the connections' coroutines live in the loops; they go first, while the loops and the
    // counts they release still exist. The accepting coroutine holds a socket of a loop: it goes before them.
    acceptor_.reset();
    accepting_.reset();
    loops_.clear();
}

Result<int> HttpServer::bind(const std::string& address, std::uint16_t port) {
    std::error_code error;
    auto ip = asio::ip::make_address(address, error);
    if (error) return failf("cannot listen on {}:{}: not an IP address", address, port);
    tcp::endpoint endpoint(ip, port);
    auto acceptor = std::make_unique<tcp::acceptor>(*accepting_);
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
    std::vector<std::thread> threads;
    if (acceptor_) {
        asio::co_spawn(*accepting_, accept_loop(), asio::detached);
        threads.emplace_back([this] { accepting_->run(); });
    }
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
    accepting_->stop();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads) thread.join();
    close_all();
}

void HttpServer::stop() {
    stopping_ = true;
    accepting_->stop();
    for (auto& loop : loops_) loop->stop();
}

std::size_t HttpServer::open_connections() {
    std::lock_guard lock(connections_mutex_);
    return connections_.size();
}

// Runs alone on its own thread: the listen queue is emptied as fast as connections come, whatever the loops are
// busy with, and each accepted socket is handed to the next loop.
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
        if (!admit(address, is_loopback(peer.address()))) {
            if (auto left_out = refused_warning.next()) {
                logger()->warn("refused a connection from {}: too many open connections{}", address,
                               left_out_suffix(*left_out));
            }
            socket.close(error);
            continue;
        }
        socket.set_option(tcp::no_delay(true), error);
        // File bodies are sent with calls of this server's own, which must never block the loop.
        socket.native_non_blocking(true, error);
        auto connection = std::make_shared<HttpConnection>(*this, std::move(socket), address);
        track(connection);
        asio::co_spawn(connection->executor(), connection->serve(connection), asio::detached);
        asio::co_spawn(connection->executor(), connection->watchdog(connection), asio::detached);
    }
    std::error_code ignored;
    acceptor_->close(ignored);
}

bool HttpServer::admit(const std::string& address, bool loopback) {
    const auto reserved = std::min(limits_.loopback_reserved, limits_.max_connections / 4);
    std::lock_guard lock(connections_mutex_);
    if (connections_.size() >= limits_.max_connections) return false;
    if (!loopback && connections_.size() >= limits_.max_connections - reserved) return false;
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
