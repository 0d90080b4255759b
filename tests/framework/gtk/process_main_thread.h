#pragma once
// Lends the process's main thread to whoever must run a GTK loop, while the test bodies run on another thread.
//
// WebKitGTK takes the first thread that uses it for its main thread for the life of the process; a loop run on
// a thread that then ends leaves WebKit's clean-up of that thread waiting, now and then for ever. The suite
// runs each application's loop on a thread of its own, so the GTK backend's loop is carried over here.

#include <functional>

namespace ostrel::framework::gtk::testing {

// Runs `tests` on a new thread and, until it returns, runs the work of run_on_process_main_thread() on the
// calling thread, which must be the process's main thread. Returns what `tests` returned.
int lend_main_thread_while(const std::function<int()>& tests);

// Runs `work` on the process's main thread and waits for it; runs it right here when no main thread is lent.
void run_on_process_main_thread(const std::function<void()>& work);

}  // namespace ostrel::framework::gtk::testing
