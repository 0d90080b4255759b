#pragma once
// Which thread runs the GTK loop. Every widget and web view may only be touched there.

namespace ostrel::framework::gtk {

// Records the calling thread as the one that runs the GTK loop. Called once, before the loop starts.
void mark_main_thread();
[[nodiscard]] bool on_main_thread();

}  // namespace ostrel::framework::gtk
