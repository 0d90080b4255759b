/*
 * Adapts the headless backend to the BackendDriver interface that the behavioural suite drives.
 * make_backend builds a HeadlessBackend from the stored options, hands ownership to the caller and
 * keeps a raw pointer to it. Every other override forwards through that pointer, so make_backend
 * must run before any of them, and the pointer is valid only while the returned backend lives. By
 * default two monitors are scripted, so monitor queries get fixed answers.
 */
#pragma once
// Drives the headless backend for the behavioural suite.

#include "backend_driver.h"
#include "framework/headless/headless_backend.h"

namespace ostrel::framework::testing {

class HeadlessDriver final : public BackendDriver {
public:
    explicit HeadlessDriver(headless::HeadlessBackend::Options options = default_options())
        : options_(std::move(options)) {}

    static headless::HeadlessBackend::Options default_options() {
        headless::HeadlessBackend::Options options;
        // The second monitor starts at x 2880, which is the first monitor's width, so the two sit
        // side by side.
        options.monitors = {Monitor{"first", {0, 0}, {2880, 1800}, 2.0},
                            Monitor{"second", {2880, 0}, {1920, 1080}, 1.0}};
        return options;
    }

    std::unique_ptr<Backend> make_backend() override {
        auto backend = std::make_unique<headless::HeadlessBackend>(options_);
        backend_ = backend.get();
        return backend;
    }
    headless::HeadlessBackend& backend() { return *backend_; }

    [[nodiscard]] std::string remote_origin() const override { return "http://127.0.0.1:8000"; }
    [[nodiscard]] bool scripted_monitors() const override { return true; }
    // Waiting for a page here means only syncing the backend.
    void wait_for_page(const std::string&) override { backend_->sync(); }
    bool load_page(const std::string& label, const std::string& url) override {
        return backend_->load_page(label, url);
    }
    void user_close(const std::string& label) override { backend_->user_close(label); }
    Result<nlohmann::json> invoke(const std::string& label, const std::string& command,
                                  const nlohmann::json& args) override {
        return backend_->invoke(label, command, args);
    }
    Result<void> page_listen(const std::string& label, const std::string& event) override {
        // Listening goes through the same invoke path a page uses, with the event name as its
        // argument; TRY returns early with the invoke's error.
        TRY(backend_->invoke(label, "plugin:event|listen", {{"event", event}}));
        return {};
    }
    std::vector<nlohmann::json> page_events(const std::string& label) override {
        std::vector<nlohmann::json> events;
        for (auto& message : backend_->page_events(label)) {
            // Each stored page message is cut down to its event, payload and id fields.
            events.push_back({{"event", message["event"]}, {"payload", message["payload"]}, {"id", message["id"]}});
        }
        return events;
    }
    void stop_signal(int) override { backend_->stop_signal(); }
    bool answer_dialog(bool accepted) override { return backend_->answer_dialog(accepted); }
    std::optional<std::vector<std::vector<std::string>>> relaunches() override { return backend_->relaunches(); }

private:
    headless::HeadlessBackend::Options options_;
    headless::HeadlessBackend* backend_ = nullptr;
};

}  // namespace ostrel::framework::testing
