#pragma once
// The events of one browse, queued between the platform's thread that learns them and the caller that waits in
// MdnsBrowse::next_event. Each backend's browse keeps one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/mdns.h"

namespace ostrel::framework {

class MdnsEventQueue {
public:
    MdnsEventQueue() = default;
    explicit MdnsEventQueue(std::deque<MdnsBrowseEvent> events) : events_(std::move(events)) {}

    // Queues `event` and runs `update` (the browse's own state) under the same lock, so that a waiter never sees
    // the state change without the event.
    template <typename Update>
    void push(MdnsBrowseEvent event, Update update) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            update();
        }
        arrived_.notify_all();
    }
    void push(MdnsBrowseEvent event) {
        push(std::move(event), [] {});
    }

    // The oldest queued event, waiting at most `wait` for one. When none came and the queue has not ended,
    // `when_quiet` (called under the lock, so it reads the state `push` updates) may still answer one.
    template <typename WhenQuiet>
    std::optional<MdnsBrowseEvent> next(std::chrono::milliseconds wait, WhenQuiet when_quiet) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, wait, [&] { return !events_.empty() || ended_; });
        if (events_.empty()) {
            if (ended_) return std::nullopt;
            return when_quiet();
        }
        MdnsBrowseEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }
    std::optional<MdnsBrowseEvent> next(std::chrono::milliseconds wait) {
        return next(wait, [] { return std::optional<MdnsBrowseEvent>(); });
    }

    // Ends the stream: events already queued are still handed out, then none, without waiting.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        arrived_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<MdnsBrowseEvent> events_;
    bool ended_ = false;
};

}  // namespace ostrel::framework
