// A process killed while it rewrites role.json must never leave a file that reads as "no role chosen": the user
// would be sent back to the first-run picker after a crash or a forced quit.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/role_store.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

// Records of very different sizes, so that a torn write would show up as a truncated or mixed file.
std::vector<RoleConfig> candidate_records() {
    return {
        {Role::Server, "http://127.0.0.1:8000", 8000, std::nullopt},
        {Role::Client, "http://" + std::string(3000, 'h') + ".example:8000", 8000, std::nullopt},
        {Role::Client, "http://a:1", 1, std::nullopt},
        {Role::Server, "http://" + std::string(200, 'x') + ":65535", 65535, std::nullopt},
    };
}

[[noreturn]] void rewrite_forever(const std::vector<RoleConfig>& records) {
    for (std::size_t i = 0;; ++i) {
        const RoleConfig& record = records[i % records.size()];
        (void)write_role_config(role_word(record.role), record.hub_api_url, record.api_port);
    }
}

TEST(RoleFileCrash, KilledWritersAlwaysLeaveAWholeRecord) {
    test::TempHome home;
    const auto records = candidate_records();
    ASSERT_TRUE(write_role_config("server", records[0].hub_api_url, records[0].api_port));

    std::mt19937 random(20240611);  // fixed seed: a failure can be replayed
    std::uniform_int_distribution<int> delay_us(0, 3000);
    constexpr int kKills = 200;
    int torn = 0;
    for (int kill_number = 0; kill_number < kKills; ++kill_number) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rewrite_forever(records);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        auto loaded = load_role_config();
        if (!loaded || std::ranges::find(records, *loaded) == records.end()) {
            ++torn;
        }
    }
    EXPECT_EQ(torn, 0) << torn << " of " << kKills << " kills left role.json unreadable or mixed";
}

}  // namespace
}  // namespace ostrel
