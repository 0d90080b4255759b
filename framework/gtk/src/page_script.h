#pragma once
// Test support: runs a script in the main world of a web view's top frame and hands back what it returned.

#include <functional>
#include <map>
#include <string>

#include <webkit2/webkit2.h>

#include "base/error.h"

namespace ostrel::framework::gtk {

// `body` is the body of an async function; each entry of `arguments` is bound to a parameter of that name.
// `done` is called on the main thread with what the function returned (awaited) as JSON text ("null" for
// nothing), or with the exception it threw.
void run_script_in_view(WebKitWebView* view, const std::string& body,
                        const std::map<std::string, std::string>& arguments,
                        std::function<void(Result<std::string>)> done);

}  // namespace ostrel::framework::gtk
