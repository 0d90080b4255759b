// Argument reading, answers, managed state, the shared runtime and the resource folder: the parts of the core
// that need no backend. Also run under ThreadSanitizer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/app.h"
#include "framework/commands.h"
#include "framework/runtime.h"
#include "framework/state.h"

namespace ostrel::framework {
namespace {

// Every invoke is for "cmd_set_role" with a default Caller, so each error message below names that
// command.
Invoke make_invoke(nlohmann::json args) {
    return Invoke("cmd_set_role", std::move(args), Caller{}, nullptr, {});
}

TEST(Arguments, RequiredIntegersStringsAndBooleans) {
    struct Case {
        nlohmann::json value;
        std::optional<std::uint16_t> port;  // none: rejected
    };
    // Only JSON integers from 0 to 65535 are accepted for uint16_t; out-of-range numbers, floats
    // even when whole (8000.0), and strings, booleans, null and arrays are all rejected.
    const Case cases[] = {
        {65535, 65535},
        {0, 0},
        {8000, 8000},
        {65536, std::nullopt},
        {-1, std::nullopt},
        {8000.5, std::nullopt},
        {8000.0, std::nullopt},
        {"8000", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {nlohmann::json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto port = arg<std::uint16_t>(make_invoke({{"apiPort", c.value}}), "apiPort");
        if (c.port) {
            EXPECT_EQ(port, Result<std::uint16_t>(*c.port)) << c.value.dump();
        } else {
            ASSERT_FALSE(port) << c.value.dump();
            // Each rejection starts with a prefix that names both the key and the command.
            EXPECT_THAT(port.error().plain_text(),
                        ::testing::StartsWith("invalid args `apiPort` for command `cmd_set_role`: "));
        }
    }
    // 8000.0 parsed from text is stored as a float, so it is rejected just like the literal double
    // case.
    auto parsed_port = arg<std::uint16_t>(make_invoke(nlohmann::json::parse(R"({"apiPort": 8000.0})")), "apiPort");
    EXPECT_FALSE(parsed_port);

    // An absent key gives the message ending in "missing required key", unlike a present key of
    // the wrong type.
    auto missing = arg<std::string>(make_invoke({{"role", "server"}}), "hubApiUrl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().plain_text(),
              "invalid args `hubApiUrl` for command `cmd_set_role`: command cmd_set_role missing required key "
              "hubApiUrl");
    // Null is a value of the wrong type for a required argument, not a missing one.
    auto null_required = arg<std::string>(make_invoke({{"role", nullptr}}), "role");
    ASSERT_FALSE(null_required);
    EXPECT_THAT(null_required.error().plain_text(), ::testing::Not(::testing::HasSubstr("missing required key")));
    // Arguments that are an array rather than an object give no key at all to read.
    EXPECT_FALSE(arg<std::string>(make_invoke(nlohmann::json::array()), "role"));
    EXPECT_EQ(arg<std::int32_t>(make_invoke({{"n", -5}}), "n"), Result<std::int32_t>(-5));
    EXPECT_EQ(arg<bool>(make_invoke({{"b", false}}), "b"), Result<bool>(false));
    // A bool argument does not accept the integer 0.
    EXPECT_FALSE(arg<bool>(make_invoke({{"b", 0}}), "b"));
}

TEST(Arguments, OptionalTreatsMissingAndNullAlike) {
    // Null and absent both give nullopt, while the empty string is a real value; a present value
    // of the wrong type is still an error.
    const auto invoke = make_invoke({{"screenId", nullptr}, {"workspaceId", ""}, {"fullscreen", "yes"}});
    EXPECT_EQ(optional_arg<std::string>(invoke, "screenId"), Result<std::optional<std::string>>(std::nullopt));
    EXPECT_EQ(optional_arg<std::string>(invoke, "absent"), Result<std::optional<std::string>>(std::nullopt));
    EXPECT_EQ(optional_arg<std::string>(invoke, "workspaceId"), Result<std::optional<std::string>>(""));
    auto wrong = optional_arg<bool>(invoke, "fullscreen");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().plain_text(),
                ::testing::StartsWith("invalid args `fullscreen` for command `cmd_set_role`: "));
}

TEST(PluginCommandName, SplitsOnlyWellFormedNames) {
    // Only "plugin:NAME|COMMAND" with both parts non-empty and a lowercase prefix splits.
    auto split = split_plugin_command("plugin:keelbay|check_update");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "keelbay");
    EXPECT_EQ(split->command, "check_update");
    for (const char* name : {"check_update", "plugin:keelbay", "plugin:|x", "plugin:x|", "Plugin:x|y"}) {
        EXPECT_FALSE(split_plugin_command(name)) << name;
    }
}

TEST(Responder, AnswersOnceAndRejectsWhenForgotten) {
    std::vector<std::string> delivered;
    auto record = [&](Result<Answer> result) {
        delivered.push_back(result ? std::get<nlohmann::json>(*result).dump()
                                   : "error: " + result.error().plain_text());
    };
    {
        Responder responder(record);
        // The copy shares the answer with the original: the copy's error is delivered first and
        // the later resolve(1) is dropped, yet the original reports answered; only the outermost
        // context "outer" shows in plain text.
        auto copy = responder;
        copy.respond(fail(ChainedError("cause").context("outer")));
        responder.resolve(1);
        EXPECT_TRUE(responder.answered());
    }
    { Responder forgotten(record); }
    EXPECT_THAT(delivered, ::testing::ElementsAre("error: outer", "error: the command gave no answer"));
}

TEST(StateRegistry, FirstRegistrationWinsAcrossThreads) {
    struct Role {
        int value;
    };
    StateRegistry registry;
    EXPECT_EQ(registry.try_get<Role>(), nullptr);
    std::atomic<int> winners = 0;
    std::vector<std::thread> threads;
    // Eight threads race to register a Role; exactly one manage call succeeds, and every thread
    // sees a value afterwards whether it won or not.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (registry.manage(Role{i})) ++winners;
            EXPECT_NE(registry.try_get<Role>(), nullptr);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners, 1);
    auto* first = registry.try_get<Role>();
    // Registering the same type again fails and keeps the first object at the same address; a
    // different type registers on its own.
    EXPECT_FALSE(registry.manage(Role{99}));
    EXPECT_EQ(registry.try_get<Role>(), first);
    EXPECT_NE(first->value, 99);
    EXPECT_TRUE(registry.manage(std::string("other type")));
}

asio::awaitable<int> add_later(Runtime& runtime, int a, int b) {
    co_await runtime.sleep(std::chrono::milliseconds(1));
    co_return a + b;
}

asio::awaitable<int> throws_later() {
    // The exception is thrown inside the coroutine and block_on rethrows it to the caller.
    throw std::runtime_error("probe failed");
    co_return 0;
}

TEST(Runtime, BlockOnSpawnAndBlockingJobs) {
    Runtime runtime(2, 2);
    EXPECT_EQ(runtime.block_on(add_later(runtime, 2, 3)), 5);
    EXPECT_THROW(runtime.block_on(throws_later()), std::runtime_error);

    // Many tasks at once, each handing a blocking job to the blocking pool.
    std::atomic<int> done = 0;
    std::promise<void> all_done;
    const int count = 32;
    for (int i = 0; i < count; ++i) {
        // The coroutine takes the runtime, counter and promise as parameters rather than captures,
        // because the lambda object is a temporary destroyed after the call while its coroutine
        // frame keeps copies of the parameters.
        runtime.spawn(
            [](Runtime& rt, std::atomic<int>& counter, std::promise<void>& finished) -> asio::awaitable<void> {
                const auto pool_thread = std::this_thread::get_id();
                auto which_thread = [] { return std::this_thread::get_id(); };
                auto job_thread = co_await rt.run_blocking(std::move(which_thread));
                EXPECT_NE(job_thread, pool_thread);
                // The counter is atomic, so exactly one task sees the value 32 and fulfils the
                // promise once.
                if (++counter == count) finished.set_value();
            }(runtime, done, all_done));
    }
    all_done.get_future().wait();
    EXPECT_EQ(done, count);

    // A wait longer than the clock can represent is accepted and simply never ends.
    std::atomic<bool> woke = false;
    runtime.spawn([](Runtime& rt, std::atomic<bool>& flag) -> asio::awaitable<void> {
        // The maximum duration does not overflow the deadline; the sleep stays pending.
        co_await rt.sleep(std::chrono::steady_clock::duration::max());
        flag = true;
    }(runtime, woke));
    // The runtime still completes other work with that sleeper outstanding.
    EXPECT_EQ(runtime.block_on(add_later(runtime, 1, 1)), 2);
    // Shutdown ends with the sleeper never resumed, so the flag stays false.
    runtime.shutdown();
    EXPECT_FALSE(woke);
}

TEST(ResourceDir, BesideTheExecutableThenOneLevelUp) {
    // The process id keeps parallel runs apart, and any leftover folder is removed first.
    const auto root = std::filesystem::temp_directory_path() / fmt::format("framework-res-{}", ::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "build" / "bin");
    const auto executable = root / "build" / "bin" / "app";
    // With no "resources" folder beside the executable or one level up, the lookup fails.
    EXPECT_FALSE(resource_dir_for(executable));
    std::filesystem::create_directories(root / "build" / "resources");
    // Only build/resources exists, one level above bin, so it is found.
    EXPECT_EQ(resource_dir_for(executable), Result<std::filesystem::path>(root / "build" / "resources"));
    std::filesystem::create_directories(root / "build" / "bin" / "resources");
    // Once both exist, the folder beside the executable wins.
    EXPECT_EQ(resource_dir_for(executable), Result<std::filesystem::path>(root / "build" / "bin" / "resources"));
    // A file of that name is not a folder.
    std::filesystem::remove_all(root / "build" / "bin" / "resources");
    std::filesystem::remove_all(root / "build" / "resources");
    // A regular file named "resources", with nothing one level up, does not count.
    std::ofstream(root / "build" / "bin" / "resources") << "x";
    EXPECT_FALSE(resource_dir_for(executable));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ostrel::framework
