#pragma once
// Start-up and memory tuning of the web engine that every window of the backend shares.

#include <webkit2/webkit2.h>

namespace ostrel::framework::gtk {

// The engine reads these variables once, when it makes its first web view; a value the user set wins. Call it
// before any other thread starts: the environment is not safe to change while another thread reads it.
void tune_web_environment();

// The settings of each new web view.
void tune_web_settings(WebKitSettings* settings);

}  // namespace ostrel::framework::gtk
