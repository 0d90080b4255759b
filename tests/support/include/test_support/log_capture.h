#pragma once
// Captures what chosen log targets write, as "level message" lines, so tests can check the exact lines a
// behaviour logs. The sink is attached to the targets for the capture's lifetime only.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace ostrel::test {

class LogCapture {
public:
    explicit LogCapture(std::initializer_list<std::string_view> targets) : targets_(targets.begin(), targets.end()) {
        log::init("info", "never");
        for (const auto& target : targets_) log::get(target)->sinks().push_back(sink_);
    }
    ~LogCapture() {
        for (const auto& target : targets_) std::erase(log::get(target)->sinks(), sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }
    [[nodiscard]] std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    [[nodiscard]] bool contains(const std::string& line) const { return count(line) > 0; }
    // Waits up to `timeout` for the line to appear (it may be logged from another thread).
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!contains(line)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            lines_.push_back(fmt::format("{} {}", spdlog::level::to_string_view(message.level),
                                         std::string_view(message.payload.data(), message.payload.size())));
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::vector<std::string> targets_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace ostrel::test
