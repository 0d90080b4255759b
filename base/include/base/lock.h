#pragma once
// A mutex that remembers when a holder left by an exception ("poisoned"), so that code which must not trust
// state half-changed by a failed holder can say so as an ordinary error instead of crashing.
//
//   PoisonMutex<std::optional<Manager>> slot;
//   auto guard = slot.lock();            // always locks
//   if (guard.poisoned()) { ... }        // the data may be half-updated
//   guard->...                           // access the data
//
// A guard destroyed during stack unwinding poisons the mutex; poisoning is permanent, as in Rust's Mutex.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace ostrel {

template <typename T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_lock_(other.exceptions_at_lock_),
              was_poisoned_(other.was_poisoned_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }

        // True when an earlier holder left by an exception before this guard locked.
        [[nodiscard]] bool poisoned() const { return was_poisoned_; }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner)
            : owner_(&owner),
              lock_(owner.mutex_),
              exceptions_at_lock_(std::uncaught_exceptions()),
              was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
        bool was_poisoned_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    [[nodiscard]] Guard lock() { return Guard(*this); }
    [[nodiscard]] bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

    // Marks the mutex poisoned without an exception; lets tests reach the poisoned paths deliberately.
    void poison_for_testing() { poisoned_.store(true, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace ostrel
