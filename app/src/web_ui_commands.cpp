/*
 * Answers only app_version, with the configured version; returning false leaves any other command
 * unhandled.
 */
#include "web_ui_commands.h"

#include "framework/app.h"

namespace ostrel {

bool main_command_dispatcher(framework::Invoke& invoke) {
    if (invoke.command() == "app_version") {
        invoke.resolve(invoke.app().config().version);
        return true;
    }
    return false;
}

}  // namespace ostrel
