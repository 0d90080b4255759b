// createdb against a server that listens but is still starting: asked again until it answers or the budget ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "sidecars/database.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The message the script prints on stderr while it plays a server that is still starting. The
// expected error for a server that never finishes starting is built from this same text.
constexpr const char* kStartingUp =
    "createdb: error: connection to server at \"127.0.0.1\", port 54329 failed: FATAL:  the database system is "
    "starting up";

// Each test gets its own temporary directory. The manager's bin_dir is that directory, so the
// createdb it runs is the script written below.
class CreateDatabaseTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path bin = root.path();
    fs::path runs = root.path() / "runs";
    LogCapture logs;
    SidecarManager manager{.bin_dir = bin, .data_dir = root.path() / "data"};

    // A createdb that answers `starting_up_runs` times as a starting server, then `final_error` (success when empty).
    void script_createdb(int starting_up_runs, const std::string& final_error) {
        // The script appends one line to the runs file on each call, then counts the lines. While
        // the count is at most starting_up_runs it prints kStartingUp and exits 1. For example,
        // with 2, runs 1 and 2 answer as starting and run 3 goes on to final_error, or to success.
        std::ofstream script(bin / "createdb");
        script << "#!/bin/sh\necho run >> '" << runs.string() << "'\n"
               << "if [ \"$(wc -l < '" << runs.string() << "')\" -le " << starting_up_runs << " ]; then\n"
               << "  echo '" << kStartingUp << "' >&2; exit 1\nfi\n";
        if (!final_error.empty()) script << "echo '" << final_error << "' >&2; exit 1\n";
        script.close();
        // owner_all makes the script executable.
        fs::permissions(bin / "createdb", fs::perms::owner_all);
    }
    int run_count() {
        // The script writes one line per run, so the newline count is the number of runs.
        const auto text = read_all(runs);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(CreateDatabaseTest, AskedAgainWhileTheServerIsStartingAndFailsOnlyForOtherReasons) {
    struct Case {
        const char* name;
        int starting_up_runs;
        std::string final_error;
        int runs;
        std::string error;  // empty: success
    };
    // A 2 s budget is far more than the at most three runs, 10 ms apart, need here.
    const PostgresAcceptTimings timings{.budget = 2s, .pause = 10ms};
    for (const auto& c : {
             // "exists once started" expects success, so an already-exists error is accepted. Any
             // other error ends the attempts at once, even after starting-up answers, and is
             // reported as "createdb failed: " followed by its stderr.
             Case{"ready on the third run", 2, "", 3, ""},
             Case{"exists once started", 1, "createdb: error: database \"keelbay_v2\" already exists", 2, ""},
             Case{"refused at once", 0, "createdb: error: password authentication failed", 1,
                  "createdb failed: createdb: error: password authentication failed\n"},
             Case{"starting, then refused", 1, "createdb: error: password authentication failed", 2,
                  "createdb failed: createdb: error: password authentication failed\n"},
         }) {
        SCOPED_TRACE(c.name);
        // Removing the runs file restarts the script's count for each case.
        fs::remove(runs);
        script_createdb(c.starting_up_runs, c.final_error);
        auto created = create_hub_database(manager, timings);
        EXPECT_EQ(run_count(), c.runs);
        if (c.error.empty()) {
            EXPECT_TRUE(created) << created.error().full_text();
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().full_text(), c.error);
        }
    }
}

TEST_F(CreateDatabaseTest, AServerThatNeverFinishesStartingFailsOnceTheBudgetIsSpent) {
    // The count never reaches a million runs, so every run answers as starting.
    script_createdb(1000000, "");
    const auto started = std::chrono::steady_clock::now();
    auto created = create_hub_database(manager, {.budget = 300ms, .pause = 20ms});
    ASSERT_FALSE(created);
    // Once the budget is spent, the last starting-up answer is the error reported.
    EXPECT_EQ(created.error().full_text(), std::string("createdb failed: ") + kStartingUp + "\n");
    EXPECT_GT(run_count(), 1);
    // A loose bound: the loop must stop near the budget instead of going on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace ostrel::sidecars
