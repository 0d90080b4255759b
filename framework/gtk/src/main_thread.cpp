/*
 * Holds the marking thread's id atomically for comparison from any thread.
 */
#include "main_thread.h"

#include <atomic>
#include <thread>

namespace ostrel::framework::gtk {
namespace {
std::atomic<std::thread::id> main_thread_id{};
}  // namespace

void mark_main_thread() {
    main_thread_id.store(std::this_thread::get_id());
}

bool on_main_thread() {
    // Unmarked, the stored id is default and equals no thread's id, giving false.
    return main_thread_id.load() == std::this_thread::get_id();
}

}  // namespace ostrel::framework::gtk
