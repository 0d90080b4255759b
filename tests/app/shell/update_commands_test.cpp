// The web UI's update commands through the "keelbay" plugin, with a scripted update client: what the page gets
// back, and that the work runs on the shared runtime while the event loop goes on answering.

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "framework/events.h"
#include "keelbay_fixture.h"

namespace ostrel {
namespace {

using testing::KeelbayCommandsTest;

// What the feed and the installer do, shared by every client the application builds.
struct Script {
    Result<std::optional<framework::UpdateOffer>> check = std::optional<framework::UpdateOffer>{};
    Result<void> install;
    // While closed, a check waits (as one does on a slow network).
    std::mutex mutex;
    std::condition_variable opened;
    bool gate_open = true;
    int installs = 0;

    void close_gate() {
        std::lock_guard lock(mutex);
        gate_open = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex);
            gate_open = true;
        }
        opened.notify_all();
    }
};

class ScriptedClient final : public framework::UpdateClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    Result<std::optional<framework::UpdateOffer>> check() override {
        std::unique_lock lock(script_->mutex);
        script_->opened.wait(lock, [&] { return script_->gate_open; });
        return script_->check;
    }
    Result<void> download_and_install(const framework::UpdateOffer&) override {
        std::lock_guard lock(script_->mutex);
        ++script_->installs;
        return script_->install;
    }

private:
    std::shared_ptr<Script> script_;
};

framework::UpdateClientFacility scripted(const std::shared_ptr<Script>& script) {
    return {.build = [script](const framework::UpdateClientSetup&) -> Result<std::unique_ptr<framework::UpdateClient>> {
                return std::make_unique<ScriptedClient>(script);
            },
            .clean_up_after_start = {}};
}

framework::UpdateOffer offer(std::string version, std::optional<std::string> notes) {
    return {.version = std::move(version),
            .notes = std::move(notes),
            .package_url = "https://updates.example/p.tar.gz",
            .signature = "sig",
            .size = 1};
}

class UpdateCommandsTest : public KeelbayCommandsTest {
protected:
    void start_with(const std::shared_ptr<Script>& script) { start({.shell = {.update_client = scripted(script)}}); }
};

TEST_F(UpdateCommandsTest, CheckAnswersTheStatusWithItsKeysInOrder) {
    struct Case {
        std::string name;
        Result<std::optional<framework::UpdateOffer>> check;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"an offer with notes", offer("0.3.0", "Fixes \"quotes\"\n and more"),
         R"({"available":true,"current":"0.2.33","version":"0.3.0","notes":"Fixes \"quotes\"\n and more"})"},
        {"an offer without notes", offer("1.0.0-rc.1", std::nullopt),
         R"({"available":true,"current":"0.2.33","version":"1.0.0-rc.1","notes":null})"},
        {"nothing newer", std::optional<framework::UpdateOffer>{},
         R"({"available":false,"current":"0.2.33","version":null,"notes":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        script->check = c.check;
        start_with(script);
        auto reply = call("check_update");
        EXPECT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text, c.answer);
        stop();
    }
}

TEST_F(UpdateCommandsTest, ACheckThatCannotReachTheFeedRejectsInsteadOfSayingNoUpdate) {
    auto script = std::make_shared<Script>();
    script->check = fail("connection refused");
    start_with(script);
    auto reply = call("check_update");
    EXPECT_FALSE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "could not reach the update feed: connection refused");
    stop();
}

TEST_F(UpdateCommandsTest, WithoutAnUpdateClientBothCommandsRejectWithItsError) {
    start();
    for (const auto* command : {"check_update", "install_update"}) {
        auto reply = call(command);
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_EQ(reply.text, "this application has no update client") << command;
    }
}

TEST_F(UpdateCommandsTest, InstallRejectsWithTheFlowsTextAndKeepsTheApplicationRunning) {
    struct Case {
        Result<std::optional<framework::UpdateOffer>> check;
        Result<void> install;
        std::string rejection;
    };
    const std::vector<Case> cases = {
        {fail("feed unreachable"), {}, "could not reach the update feed: feed unreachable"},
        {std::optional<framework::UpdateOffer>{}, {}, "no update available"},
        {offer("0.3.0", std::nullopt), fail("signature does not verify"),
         "update 0.3.0 failed to install: signature does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rejection);
        auto script = std::make_shared<Script>();
        script->check = c.check;
        script->install = c.install;
        start_with(script);
        auto reply = call("install_update");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, c.rejection);
        EXPECT_FALSE(shell_->ended());
        EXPECT_TRUE(backend().relaunches().empty());
        stop();
    }
}

TEST_F(UpdateCommandsTest, ASuccessfulInstallRestartsWithoutAnAnswer) {
    auto script = std::make_shared<Script>();
    script->check = offer("0.3.0", std::nullopt);
    start_with(script);
    auto reply = call("install_update");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.text.starts_with("no reply")) << reply.text;
    auto code = shell_->wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, framework::kRestartExitCode);
    EXPECT_EQ(script->installs, 1);
}

TEST_F(UpdateCommandsTest, ChecksRunOnTheRuntimeWhileTheEventLoopGoesOn) {
    auto script = std::make_shared<Script>();
    script->check = offer("0.3.0", std::nullopt);
    script->close_gate();
    start_with(script);
    // Two checks at once: nothing serialises them, and neither holds up the main thread.
    auto first = std::async(std::launch::async, [&] { return call("check_update"); });
    auto second = std::async(std::launch::async, [&] { return call("check_update"); });
    EXPECT_EQ(call("app_version").text, R"("0.2.33")");
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    script->open_gate();
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
}

}  // namespace
}  // namespace ostrel
