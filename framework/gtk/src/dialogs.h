#pragma once
// Native message dialogs (GtkMessageDialog), shown without blocking the loop; the answer comes back through a
// callback on the main thread. Waiting for it from another thread is the core's business.

#include <functional>

#include "framework/ui.h"

namespace ostrel::framework::gtk {

// `accepted` is true only when the OK button was pressed; any other way of dismissing the dialog is false.
using DialogAnswer = std::function<void(bool accepted)>;

// Must run on the main thread. The answer runs on the main thread once the dialog is dismissed.
void show_message_dialog(const MessageDialog& dialog, DialogAnswer answer);

}  // namespace ostrel::framework::gtk

namespace ostrel::framework::gtk {

// Answers every open message dialog as if the user pressed OK (or dismissed it). Main thread only; lets a test
// drive dialogs without a pointer device. Returns how many dialogs it answered.
int answer_open_dialogs(bool accept);

}  // namespace ostrel::framework::gtk
