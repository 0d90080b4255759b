#pragma once
// Run events (the life of the whole application) and window events (one window), delivered on the main thread.
// Events that may be refused carry the means to refuse them; a handler that does nothing lets them proceed.

#include <optional>
#include <string>
#include <variant>

#include "framework/geometry.h"

namespace ostrel::framework {

// The exit code with which a restart ends the running process.
inline constexpr int kRestartExitCode = 2147483647;

// An exit was asked for: with a code by exit()/restart(), without one when the last window went away.
class ExitRequested {
public:
    explicit ExitRequested(std::optional<int> code) : code_(code) {}
    [[nodiscard]] std::optional<int> code() const { return code_; }
    void prevent_exit() { prevented_ = true; }
    [[nodiscard]] bool exit_prevented() const { return prevented_; }

private:
    std::optional<int> code_;
    bool prevented_ = false;
};

struct RunReady {};  // the loop runs and the setup hook has returned
struct RunExit {};   // the loop is ending; the process ends after the handlers return
// A later launch of the application asked this running instance to come forward (see instance.h); the launch is
// answered once the handlers have returned.
struct ActivationRequested {};
struct RunWindowEvent;  // a window event, also shown to the run-event handler (below)

class CloseRequested {
public:
    void prevent_close() { prevented_ = true; }
    [[nodiscard]] bool close_prevented() const { return prevented_; }

private:
    bool prevented_ = false;
};
struct WindowDestroyed {};
struct WindowFocused {
    bool focused = false;
};
struct WindowMoved {
    PhysicalPosition position;
};
struct WindowResized {
    PhysicalSize size;
};

using WindowEvent = std::variant<CloseRequested, WindowDestroyed, WindowFocused, WindowMoved, WindowResized>;

struct RunWindowEvent {
    std::string label;
    WindowEvent event;
};

using RunEvent = std::variant<RunReady, ExitRequested, RunExit, RunWindowEvent, ActivationRequested>;

}  // namespace ostrel::framework
