#pragma once
// Managed state: one value per type, registered once and then shared by every thread for the life of the
// application. The first registration of a type wins; later ones are dropped and reported as false.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace ostrel::framework {

class StateRegistry {
public:
    // Registers `value` unless a value of the type is registered already. Returns whether it was registered.
    template <typename T>
    bool manage(T value) {
        auto holder = std::make_shared<T>(std::move(value));
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(holder)).second;
    }

    // The same, constructing the value in place: for types that cannot be moved, such as a lock with its data.
    template <typename T, typename... Args>
    bool emplace(Args&&... args) {
        auto holder = std::make_shared<T>(std::forward<Args>(args)...);
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(holder)).second;
    }

    // The registered value of the type, or null. Values are never removed, so the pointer stays valid for as
    // long as the registry lives; synchronising access to the value itself is the value's business.
    template <typename T>
    T* try_get() const {
        std::lock_guard lock(mutex_);
        auto found = values_.find(std::type_index(typeid(T)));
        return found == values_.end() ? nullptr : static_cast<T*>(found->second.get());
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace ostrel::framework
