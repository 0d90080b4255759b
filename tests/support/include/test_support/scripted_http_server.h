#pragma once
// A raw HTTP server on 127.0.0.1 whose answers are written byte for byte by the test: status lines with or
// without a reason phrase, heads or bodies that arrive late or never, anything a real server library would
// tidy up. Each request is answered by the script of its path (the part of the target before any "?"); a path
// without a script gets "404 Not Found". Every connection is closed after its answer.
//
//   ScriptedHttpServer server;
//   server.on("/api/health", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}});
//   server.on("/slow", {{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{"}, {"}", std::chrono::seconds(5)}});
//
// Waits inside a script end early when the server is destroyed, so no test outlives its own assertions.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

struct ScriptStep {
    std::string bytes;
    std::chrono::milliseconds delay_before{0};  // waited before these bytes are written
};

class ScriptedHttpServer {
public:
    ScriptedHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
    }

    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    void on(const std::string& path, std::vector<ScriptStep> script) {
        std::lock_guard lock(mutex_);
        scripts_[path] = std::move(script);
    }

    // A complete answer with a Content-Length; `status_line` without its line end, e.g. "HTTP/1.1 200 OK".
    static std::vector<ScriptStep> answer(const std::string& status_line, const std::string& body,
                                          const std::string& extra_headers = {}) {
        return {{status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
                 "Connection: close\r\n\r\n" + body}};
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The request targets received so far, in order.
    [[nodiscard]] std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    void accept_loop() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(connection);
                return;
            }
            workers_.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        std::string target = first_space == std::string::npos || second_space == std::string::npos
                                 ? std::string()
                                 : request.substr(first_space + 1, second_space - first_space - 1);
        std::vector<ScriptStep> script = answer("HTTP/1.1 404 Not Found", "");
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            const auto found = scripts_.find(target.substr(0, target.find('?')));
            if (found != scripts_.end()) script = found->second;
        }
        for (const ScriptStep& step : script) {
            if (step.delay_before.count() > 0) {
                std::unique_lock lock(mutex_);
                if (wake_.wait_for(lock, step.delay_before, [this] { return stopping_; })) break;
            }
            if (::send(connection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(connection, SHUT_WR);
        // Let the client read to the end before the socket goes, so it sees a clean close rather than a reset.
        while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, std::vector<ScriptStep>> scripts_;
    std::vector<std::string> targets_;
    std::vector<std::thread> workers_;
};

}  // namespace ostrel::test
