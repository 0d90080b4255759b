#pragma once
// What the behavioural suite needs from a backend beyond the Backend interface: a way to act as the user and
// as a page. Each backend's test binary provides a driver and instantiates the suite with it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/backend.h"

namespace ostrel::framework::testing {

class BackendDriver {
public:
    virtual ~BackendDriver() = default;

    // A fresh backend for one test; the driver keeps what it needs to drive it.
    virtual std::unique_ptr<Backend> make_backend() = 0;

    // A URL of a remote origin whose pages this driver can load (the suite appends a path such as "/page").
    [[nodiscard]] virtual std::string remote_origin() const = 0;
    // Monitors are scripted (exact values can be checked) rather than those of a real display.
    [[nodiscard]] virtual bool scripted_monitors() const = 0;

    // Waits until the window's current page has loaded and carries the page API.
    virtual void wait_for_page(const std::string& label) = 0;
    // Navigates the window's page to `url`, as a link in the page would; false when the backend refused it.
    virtual bool load_page(const std::string& label, const std::string& url) = 0;
    // The user presses the close button.
    virtual void user_close(const std::string& label) = 0;
    // The window's page invokes a command and waits for the answer; an error holds the rejection text.
    virtual Result<nlohmann::json> invoke(const std::string& label, const std::string& command,
                                          const nlohmann::json& args) = 0;
    // Subscribes the window's page to an event; the events it receives are reported by page_events().
    virtual Result<void> page_listen(const std::string& label, const std::string& event) = 0;
    // Every event the window's current page received, as {event, payload, id}, in order.
    virtual std::vector<nlohmann::json> page_events(const std::string& label) = 0;
    // The process receives a stop signal (SIGTERM, SIGINT or SIGHUP).
    virtual void stop_signal(int signal_number) = 0;
    // Answers the oldest open message dialog.
    virtual bool answer_dialog(bool accepted) = 0;
    // The command lines the backend was asked to relaunch with (only backends that can record them).
    [[nodiscard]] virtual std::optional<std::vector<std::vector<std::string>>> relaunches() = 0;
};

struct BackendUnderTest {
    std::string name;
    std::function<std::unique_ptr<BackendDriver>()> make_driver;
};

inline std::string PrintToString(const BackendUnderTest& backend) {
    return backend.name;
}

}  // namespace ostrel::framework::testing
