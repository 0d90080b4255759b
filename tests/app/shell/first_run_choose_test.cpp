// The role choice of the first-run window: what it writes, what it keeps of the pairing code, what it rejects, and
// that a good choice closes the window and starts the boot.

#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell_fixture.h"

namespace ostrel {
namespace {

using testing::HeadlessShell;
using testing::LogCapture;
using testing::TempHome;

// The answer of a firstrun_choose call made as the framework would make it.
Result<framework::Answer> choose(framework::AppHandle app, nlohmann::json args) {
    // The responder is a callback, so a promise turns it into a value the test can wait for; the
    // caller claims to be the first-run page.
    std::promise<Result<framework::Answer>> answered;
    auto answer = answered.get_future();
    framework::Invoke invoke(
        "firstrun_choose", std::move(args),
        framework::Caller{"first-run", "first-run", "app://localhost/first-run.html"}, app.core(),
        framework::Responder([&](Result<framework::Answer> result) { answered.set_value(std::move(result)); }));
    // True means the dispatcher recognised the command as one of the first-run commands.
    EXPECT_TRUE(first_run_command_dispatcher(invoke));
    // This blocks until the responder runs, even if the command answers from another thread.
    return answer.get();
}

// Returns nullopt when there is no config path or no readable file, so a missing file can be told
// apart from an empty one. Binary mode keeps the bytes exact for comparison with the formatter's
// output.
std::optional<std::string> role_file_text() {
    auto path = role_config_path();
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The expected file contents are built by the same formatter the code writes with. Any word other
// than "server" maps to Client, and the port is 8000.
std::string role_json(std::string_view role, std::string_view url) {
    return format_role_config(RoleConfig{role == "server" ? Role::Server : Role::Client, std::string(url), 8000, {}});
}

// Each test starts with the first-run mode set to Done and the process-wide slot holding
// "earlier-code". A shell without a role switches the mode back to Picker.
class FirstRunChooseTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
        stash_client_pairing_code(pending_pairing_code_slot(), "earlier-code");
    }
    // The slot outlives the test, so it is drained here; the taken value itself does not matter.
    void TearDown() override { (void)take_pending_pairing_code(); }
    TempHome home;
    LogCapture logs;
};

struct AcceptedCase {
    const char* label;
    nlohmann::json args;
    std::string url;                     // what role.json holds
    std::optional<std::string> pending;  // the pairing code kept afterwards
};

TEST_F(FirstRunChooseTest, AGoodChoiceWritesTheRoleClosesTheWindowAndStartsTheBoot) {
    const AcceptedCase cases[] = {
        {"server with an empty address",
         {{"role", "server"}, {"hubUrl", ""}, {"pairingCode", ""}},
         "http://127.0.0.1:8000",
         "earlier-code"},
        {"server ignores the address and code",
         {{"role", "server"}, {"hubUrl", "http://elsewhere"}, {"pairingCode", "x"}},
         "http://127.0.0.1:8000",
         "earlier-code"},
        {"client keeps the address's own port",
         {{"role", "client"}, {"hubUrl", "https://office-mac:8443"}, {"pairingCode", " c0de\t"}},
         "https://office-mac:8443",
         "c0de"},
        {"client with a bare host name",
         {{"role", "client"},
          {"hubUrl", "  OFFICE-MAC/ "},
          {"pairingCode",
           "\xC2\xA0"
           "A B"
           "\xE3\x80\x80"}},
         "http://office-mac:8000",
         "A B"},
        {"client without a code drops the earlier one",
         {{"role", "client"}, {"hubUrl", "10.0.0.4:9000/"}},
         "http://10.0.0.4:9000",
         std::nullopt},
        {"client with a null code",
         {{"role", "client"}, {"hubUrl", "office-mac"}, {"pairingCode", nullptr}},
         "http://office-mac:8000",
         std::nullopt},
        {"client with a code of blanks",
         {{"role", "client"}, {"hubUrl", "office-mac"}, {"pairingCode", "   "}},
         "http://office-mac:8000",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The take at the end of each case empties the slot, so it is refilled here.
        stash_client_pairing_code(pending_pairing_code_slot(), "earlier-code");
        // Removing the data folder drops role.json, so the new shell has no role and opens the
        // picker.
        std::filesystem::remove_all(home.data_dir());
        HeadlessShell shell;  // no role: the picker is open
        ASSERT_TRUE(shell.backend().window("first-run"));

        const auto boots_before = shell.boot_launches();
        auto answer = choose(shell.app(), c.args);
        ASSERT_TRUE(answer) << answer.error().full_text();
        // A good choice answers null.
        EXPECT_EQ(*answer, framework::Answer(nullptr));

        const std::string role = c.args["role"];
        EXPECT_EQ(role_file_text(), role_json(role, c.url));
        // Owner-only, whatever the umask: the file may come to hold an external database's password.
        struct stat info {};
        ASSERT_EQ(::stat(role_config_path()->c_str(), &info), 0);
        // Masking with 07777 keeps the permission and special bits and drops the file-type bits,
        // so the check is exactly 0600.
        EXPECT_EQ(info.st_mode & 07777, 0600);
        ASSERT_EQ(::stat(home.data_dir().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700);
        // Taking both checks the kept code and empties the slot.
        EXPECT_EQ(take_pending_pairing_code(), c.pending);
        EXPECT_FALSE(shell.backend().window("first-run"));
        EXPECT_EQ(current_first_run_mode(), FirstRunMode{FirstRunMode::Done{}});
        // A good choice starts exactly one boot.
        EXPECT_EQ(shell.boot_launches(), boots_before + 1);
        // The application keeps running after the picker window closes.
        EXPECT_FALSE(shell.ended());
    }
}

struct RejectedCase {
    const char* label;
    nlohmann::json args;
    std::string error;
};

// The role word must match exactly and is echoed as sent, spaces included. role is checked before
// hubUrl, and hubUrl is required even for a server that ignores it. In every case nothing is
// written, the window stays open, the mode stays Picker and the earlier code is kept.
TEST_F(FirstRunChooseTest, ARejectedChoiceChangesNothing) {
    const RejectedCase cases[] = {
        {"role word with a capital", {{"role", "Server"}, {"hubUrl", ""}}, "unknown role: Server"},
        {"unknown role word, kept as sent", {{"role", " admin "}, {"hubUrl", ""}}, "unknown role:  admin "},
        {"address that does not normalise",
         {{"role", "client"}, {"hubUrl", "ftp://office-mac"}, {"pairingCode", "new"}},
         "ftp:// is not supported — use http:// or https://"},
        {"empty client address",
         {{"role", "client"}, {"hubUrl", " / "}, {"pairingCode", "new"}},
         "enter a hub address"},
        {"bad port",
         {{"role", "client"}, {"hubUrl", "office-mac:99999"}},
         "office-mac:99999 is not a valid address (invalid port number)"},
        {"no hubUrl, even for a server",
         {{"role", "server"}},
         "invalid args `hubUrl` for command `firstrun_choose`: command firstrun_choose missing required key hubUrl"},
        {"no role",
         {{"hubUrl", "office-mac"}},
         "invalid args `role` for command `firstrun_choose`: command firstrun_choose missing required key role"},
        {"role checked before hubUrl", nlohmann::json::object(),
         "invalid args `role` for command `firstrun_choose`: command firstrun_choose missing required key role"},
    };
    // One shell serves every case, since a rejected choice leaves its state unchanged.
    HeadlessShell shell;
    const auto boots_before = shell.boot_launches();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = choose(shell.app(), c.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().plain_text(), c.error);
        EXPECT_EQ(role_file_text(), std::nullopt);
        EXPECT_TRUE(shell.backend().window("first-run"));
        EXPECT_EQ(current_first_run_mode(), FirstRunMode{FirstRunMode::Picker{}});
        // The slot is read by taking; put the code back for the next case.
        EXPECT_EQ(take_pending_pairing_code(), "earlier-code");
        stash_client_pairing_code(pending_pairing_code_slot(), "earlier-code");
    }
    EXPECT_EQ(shell.boot_launches(), boots_before);
}

// A type error is reported with the key's name and happens before the slot is touched. After the
// pairingCode cases the slot still holds "earlier-code". A null hubUrl is a type error, while a
// null pairingCode was accepted in the test above.
TEST_F(FirstRunChooseTest, WronglyTypedArgumentsAreRejectedBeforeAnythingHappens) {
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"role", 1}, {"hubUrl", ""}}, "role"},
        {{{"role", "server"}, {"hubUrl", nullptr}}, "hubUrl"},
        {{{"role", "client"}, {"hubUrl", "office-mac"}, {"pairingCode", 1234}}, "pairingCode"},
        {{{"role", "client"}, {"hubUrl", "office-mac"}, {"pairingCode", false}}, "pairingCode"},
    };
    HeadlessShell shell;
    for (const auto& [args, key] : cases) {
        SCOPED_TRACE(args.dump());
        auto answer = choose(shell.app(), args);
        ASSERT_FALSE(answer);
        EXPECT_THAT(answer.error().plain_text(),
                    ::testing::StartsWith(fmt::format("invalid args `{}` for command `firstrun_choose`: ", key)));
        EXPECT_EQ(role_file_text(), std::nullopt);
        EXPECT_TRUE(shell.backend().window("first-run"));
    }
    EXPECT_EQ(take_pending_pairing_code(), "earlier-code");
}

// The trimmed new code is stashed before the write, so a failed write still replaces
// "earlier-code" with it. After the obstacle is gone, a later choice replaces that code in turn.
TEST_F(FirstRunChooseTest, AFailedWriteKeepsTheNewCodeAndALaterChoiceReplacesIt) {
    HeadlessShell shell;
    const auto boots_before = shell.boot_launches();
    // A file where the data folder should be: role.json cannot be written.
    std::filesystem::create_directories(home.data_dir().parent_path());
    // Creating a regular file at the data folder's path means the folder cannot be created.
    std::ofstream(home.data_dir()) << "in the way";

    auto failed = choose(shell.app(), {{"role", "client"}, {"hubUrl", "office-mac"}, {"pairingCode", " unlogged-7 "}});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().plain_text().empty());
    EXPECT_TRUE(shell.backend().window("first-run"));
    EXPECT_EQ(current_first_run_mode(), FirstRunMode{FirstRunMode::Picker{}});
    EXPECT_EQ(shell.boot_launches(), boots_before);
    {
        // Reading under the lock leaves the code in the slot, so the later choice is shown to
        // replace it. The braces release the lock before the next call stashes into the same slot.
        auto guard = pending_pairing_code_slot().lock();
        EXPECT_EQ(*guard, "unlogged-7");
    }
    // The code is a secret: no log line carries it.
    for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("unlogged-7")));

    // Removing the file lets the data folder be created on the next try.
    std::filesystem::remove(home.data_dir());
    auto later = choose(shell.app(), {{"role", "client"}, {"hubUrl", "office-mac"}, {"pairingCode", "second"}});
    ASSERT_TRUE(later) << later.error().full_text();
    EXPECT_EQ(take_pending_pairing_code(), "second");
    EXPECT_FALSE(shell.backend().window("first-run"));
}

// Stashing trims the code, and taking returns it once and leaves the slot empty. After
// poison_for_testing, stashing and taking leave the slot alone: take returns nullopt while the
// content is still "kept".
TEST(PendingPairingCodeTest, TakingEmptiesTheSlotAndAPoisonedSlotIsLeftAlone) {
    PendingPairingCodeSlot slot;
    EXPECT_EQ(take_pending_pairing_code(slot), std::nullopt);
    stash_client_pairing_code(slot, "  abc  ");
    EXPECT_EQ(take_pending_pairing_code(slot), "abc");
    EXPECT_EQ(take_pending_pairing_code(slot), std::nullopt);

    stash_client_pairing_code(slot, "kept");
    slot.poison_for_testing();
    stash_client_pairing_code(slot, "replacement");
    stash_client_pairing_code(slot, std::nullopt);
    EXPECT_EQ(take_pending_pairing_code(slot), std::nullopt);
    EXPECT_EQ(*slot.lock(), "kept");
}

}  // namespace
}  // namespace ostrel
