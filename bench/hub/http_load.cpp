// A closed-loop HTTP/1.1 load client for the hub benchmarks: CONNECTIONS keep-alive connections, spread over
// THREADS threads, each sending GET PATH again as soon as the previous answer is complete, for SECONDS seconds.
//
//   hub_http_load HOST PORT PATH CONNECTIONS THREADS SECONDS
//
// Prints one line: "requests_per_second p50_us p99_us max_us errors". Every latency is one request's own time
// from send to complete answer; nothing is added to correct for stalls (wrk adds made-up samples for them, which
// turns one stall of a busy machine into thousands of slow "requests" at one connection).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One keep-alive connection. `received` collects bytes until a whole answer is there, and
// `sent_at` is when its one outstanding request went out. An fd of -1 marks a slot whose connect
// failed.
struct Connection {
    int fd = -1;
    std::string received;
    Clock::time_point sent_at;
};

// Each thread writes only its own ThreadResult, so no locking is needed; main merges them after
// every thread has joined.
struct ThreadResult {
    std::vector<std::uint32_t> latencies_us;
    std::uint64_t errors = 0;
};

// Blocking connect that returns -1 on failure. TCP_NODELAY sends each small request at once
// instead of holding it back under Nagle's algorithm.
int connect_to(const sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The length of a complete answer at the start of `text`, or 0 while it is incomplete.
std::size_t complete_answer(std::string_view text) {
    // Only the length is derived. For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    // head_end is 34, length is 5, and the answer is 43 bytes. Without a Content-Length header,
    // the answer ends with its head.
    auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return 0;
    std::size_t length = 0;
    auto head = text.substr(0, head_end);
    // Each header line starts just after a "\r\n", so the status line is skipped. On the last line
    // the inner find returns npos, and substr clamps the line to the end of the head.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        // Only these two exact spellings are matched; other casings are ignored.
        if (line.size() > 15 && (line.substr(0, 15) == "Content-Length:" || line.substr(0, 15) == "content-length:")) {
            length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
        }
    }
    auto total = head_end + 4 + length;
    return text.size() >= total ? total : 0;
}

void run_thread(const sockaddr_in& address, const std::string& request, int connections, Clock::time_point end,
                ThreadResult& result) {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // The vector is sized once and never resized, so the references taken into it below stay
    // valid. An entry's index is also its epoll key.
    std::vector<Connection> open(static_cast<std::size_t>(connections));
    auto send_request = [&](Connection& connection) {
        connection.sent_at = Clock::now();
        if (::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            ++result.errors;
        }
    };
    for (std::size_t i = 0; i < open.size(); ++i) {
        open[i].fd = connect_to(address);
        if (open[i].fd < 0) {
            ++result.errors;
            continue;
        }
        // Level-triggered EPOLLIN; u64 holds the index into `open`.
        epoll_event event{EPOLLIN, {.u64 = i}};
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, open[i].fd, &event);
        // Closed loop: each connection has at most one request outstanding at a time.
        send_request(open[i]);
    }
    std::vector<epoll_event> events(open.size());
    char buffer[65536];
    while (Clock::now() < end) {
        // The 100 ms timeout lets the loop recheck `end` even when no answers arrive.
        int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < ready; ++e) {
            auto& connection = open[events[static_cast<std::size_t>(e)].data.u64];
            // Only one recv runs per wakeup. Because epoll is level-triggered, bytes still unread
            // are reported again on the next wait.
            auto got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // The server closed it: count an error and open another.
                ++result.errors;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
                ::close(connection.fd);
                connection.received.clear();
                connection.fd = connect_to(address);
                // If the reconnect fails, the slot keeps fd -1 and is out of epoll, so it stays
                // idle for the rest of the run.
                if (connection.fd < 0) continue;
                epoll_event event{EPOLLIN, {.u64 = events[static_cast<std::size_t>(e)].data.u64}};
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event);
                send_request(connection);
                continue;
            }
            connection.received.append(buffer, static_cast<std::size_t>(got));
            if (auto length = complete_answer(connection.received)) {
                auto now = Clock::now();
                // A non-200 answer counts as an error, but its latency is still recorded.
                if (!connection.received.starts_with("HTTP/1.1 200 ")) ++result.errors;
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - connection.sent_at).count();
                result.latencies_us.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(us, UINT32_MAX)));
                // Only this answer's bytes are removed, so any bytes after it stay for the next
                // parse.
                connection.received.erase(0, length);
                // No new request is sent once the deadline has passed, so that connection goes
                // quiet.
                if (now < end) send_request(connection);
            }
        }
    }
    for (auto& connection : open) {
        if (connection.fd >= 0) ::close(connection.fd);
    }
    ::close(epoll);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH CONNECTIONS THREADS SECONDS\n", argv[0]);
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n\r\n";
    const int connections = std::max(1, std::atoi(argv[4]));
    // Threads are clamped to [1, connections], so no thread is left without a connection.
    const int threads = std::clamp(std::atoi(argv[5]), 1, connections);
    const auto seconds = std::chrono::seconds(std::max(1, std::atoi(argv[6])));

    auto start = Clock::now();
    auto end = start + seconds;
    std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The remainder goes to the first threads. With 10 connections and 3 threads, thread 0
        // gets 4 and threads 1 and 2 get 3 each.
        int share = connections / threads + (t < connections % threads ? 1 : 0);
        workers.emplace_back(run_thread, std::cref(address), std::cref(request), share, end,
                             std::ref(results[static_cast<std::size_t>(t)]));
    }
    for (auto& worker : workers) worker.join();
    // Measured after the joins, so it includes up to one 100 ms epoll wait past `end`.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<std::uint32_t> all;
    std::uint64_t errors = 0;
    for (auto& result : results) {
        all.insert(all.end(), result.latencies_us.begin(), result.latencies_us.end());
        errors += result.errors;
    }
    // With no complete answer there are no percentiles, so it prints zeros with the error count
    // and exits 1.
    if (all.empty()) {
        std::printf("0 0 0 0 %llu\n", static_cast<unsigned long long>(errors));
        return 1;
    }
    std::sort(all.begin(), all.end());
    // Index is floor(fraction × n), capped at n−1. For n = 200, p50 reads index 100 and p99 reads
    // index 198.
    auto at = [&](double fraction) {
        return all[std::min(all.size() - 1, static_cast<std::size_t>(fraction * all.size()))];
    };
    std::printf("%.0f %u %u %u %llu\n", static_cast<double>(all.size()) / elapsed, at(0.50), at(0.99), all.back(),
                static_cast<unsigned long long>(errors));
    return 0;
}
