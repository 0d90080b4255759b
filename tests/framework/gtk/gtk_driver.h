#pragma once
// Drives the GTK backend for the framework's behavioural suite: acts as the user through GTK (a delete event
// for the close button, the dialog's buttons) and as a page through scripts run in the page's own world.
//
// The backend handed to the application is the real GTK backend behind a thin observer that records what the
// core is told (page loads, navigation decisions), so that the driver can wait for exactly the load it caused.
// Only relaunch is not passed on: the real one replaces the test process.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend_driver.h"
#include "report_server.h"

namespace ostrel::framework::gtk::testing {

// What the observer saw, shared between the main thread (writer) and the test thread (reader).
struct Observations {
    struct Decision {
        std::string url;
        bool allowed = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<PageLoadEvent>> loads;
    std::map<std::string, std::vector<Decision>> decisions;
    std::vector<std::vector<std::string>> relaunches;
};

class GtkDriver final : public framework::testing::BackendDriver {
public:
    GtkDriver();
    ~GtkDriver() override;

    std::unique_ptr<Backend> make_backend() override;
    [[nodiscard]] std::string remote_origin() const override;
    [[nodiscard]] bool scripted_monitors() const override { return false; }
    void wait_for_page(const std::string& label) override;
    bool load_page(const std::string& label, const std::string& url) override;
    void user_close(const std::string& label) override;
    Result<nlohmann::json> invoke(const std::string& label, const std::string& command,
                                  const nlohmann::json& args) override;
    Result<void> page_listen(const std::string& label, const std::string& event) override;
    std::vector<nlohmann::json> page_events(const std::string& label) override;
    void stop_signal(int signal_number) override;
    bool answer_dialog(bool accepted) override;
    std::optional<std::vector<std::vector<std::string>>> relaunches() override;

    // Runs `body` (an async function body) in the window's page and returns what it returned, as JSON.
    Result<nlohmann::json> run_script(const std::string& label, const std::string& body,
                                      const std::map<std::string, std::string>& arguments = {});

private:
    // Runs `work` on the main thread and waits for it; false when the loop did not run it in time.
    bool on_main(std::function<void()> work);

    ReportServer server_;
    std::shared_ptr<Observations> seen_ = std::make_shared<Observations>();
    Backend* gtk_ = nullptr;  // owned by the application through the observer
};

}  // namespace ostrel::framework::gtk::testing
