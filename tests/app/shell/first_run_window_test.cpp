// The first-run mode, its slot, the window that shows it, the credentials reader and the first-run commands.

#include <atomic>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell_fixture.h"
#include "sidecars/manager.h"

namespace ostrel {
namespace {

using testing::HeadlessShell;
using testing::LogCapture;
using testing::TempHome;

// Calls the dispatcher directly, as the framework would, and returns its answer: through a page the answer of a
// command that closes the page's own window never arrives.
std::optional<Result<framework::Answer>> dispatch(framework::AppHandle app, const std::string& command,
                                                  nlohmann::json args = nlohmann::json::object()) {
    // The responder fills this promise, and answer.get() below waits for it, so the promise and
    // future stay alive for as long as the responder can still run.
    std::promise<Result<framework::Answer>> answered;
    auto answer = answered.get_future();
    framework::Invoke invoke(
        command, std::move(args), framework::Caller{"first-run", "first-run", "app://localhost/first-run.html"},
        app.core(),
        framework::Responder([&](Result<framework::Answer> result) { answered.set_value(std::move(result)); }));
    // A false return means the dispatcher did not take the command, so nothing will ever fill the
    // promise; returning nullopt here avoids waiting on it forever.
    if (!first_run_command_dispatcher(invoke)) return std::nullopt;
    return answer.get();
}

// Short builders for each FirstRunMode alternative, so the cases below stay one line each.
FirstRunMode picker() {
    return FirstRunMode{FirstRunMode::Picker{}};
}
FirstRunMode done() {
    return FirstRunMode{FirstRunMode::Done{}};
}
FirstRunMode credentials(std::string user, std::string password) {
    return FirstRunMode{FirstRunMode::Credentials{std::move(user), std::move(password)}};
}

// The expected texts are exact strings, not parsed JSON, so they fix the key order: "mode" comes
// first, then each field in the order the record declares it (username before password;
// app_commit, hub_commit, hub_branch, hub_url).
TEST(FirstRunModeTest, JsonTextPutsModeFirstThenTheFieldsInOrder) {
    const std::pair<FirstRunMode, std::string> cases[] = {
        {picker(), R"({"mode":"picker"})"},
        {done(), R"({"mode":"done"})"},
        {credentials("admin", "s3cret"), R"({"mode":"credentials","username":"admin","password":"s3cret"})"},
        {FirstRunMode{FirstRunMode::Mismatch{"abc123", "def456", "main", "http://hub:8000"}},
         R"({"mode":"mismatch","app_commit":"abc123","hub_commit":"def456","hub_branch":"main","hub_url":"http://hub:8000"})"},
        // Values are JSON strings: quotes, backslashes and control characters are escaped.
        {credentials("a\"b", "c\\d\ne"), R"({"mode":"credentials","username":"a\"b","password":"c\\d\ne"})"},
    };
    // Each expected text is also checked as well-formed JSON, so the escaping case (quote,
    // backslash, newline) cannot pass with output a JSON parser would reject.
    for (const auto& [mode, text] : cases) {
        EXPECT_EQ(first_run_mode_json_text(mode), text);
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    }
}

// Trace: the store of picker shows in the read; after poisoning, a read reports done whatever is
// held, and the store of credentials is dropped, so the value underneath stays picker.
TEST(FirstRunModeTest, PoisonedSlotReadsDoneAndKeepsItsValueOnStore) {
    FirstRunModeSlot slot(done());
    store_first_run_mode(slot, picker());
    EXPECT_EQ(read_first_run_mode(slot), picker());

    slot.poison_for_testing();
    EXPECT_EQ(read_first_run_mode(slot), done());
    store_first_run_mode(slot, credentials("u", "p"));
    // lock() reaches the held value even on a poisoned slot, which shows the dropped store left
    // picker in place while read_first_run_mode reports done.
    EXPECT_EQ(*slot.lock(), picker());
}

class FirstRunWindowTest : public ::testing::Test {
protected:
    // set_first_run_mode and current_first_run_mode take no slot, so the mode is process-wide and
    // would carry over between tests; each test starts from done.
    void SetUp() override { set_first_run_mode(done()); }
    TempHome home;
    LogCapture logs;
};

// With a role stored, the shell itself opens no first-run window, so the mode stays at the done
// that SetUp wrote.
TEST_F(FirstRunWindowTest, StateIsDoneBeforeAnyWindowWasOpened) {
    ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
    HeadlessShell shell;
    // A first-run page opened by someone else still asks; the slot has never been written.
    ASSERT_TRUE(
        framework::WindowBuilder(shell.app(), "first-run", framework::WindowUrl::app("first-run.html")).build());
    // invoke gives the parsed reply payload, so this comparison ignores key order; the next test
    // uses invoke_raw when order matters.
    auto state = shell.backend().invoke("first-run", "firstrun_state");
    ASSERT_TRUE(state) << state.error().full_text();
    EXPECT_EQ(*state, nlohmann::json::parse(R"({"mode":"done"})"));
}

// With no role config the shell opens the picker; the "?seen" query marks that page, so a URL
// without it below can only come from a newly loaded page.
TEST_F(FirstRunWindowTest, ANewModeReplacesTheOpenWindowWithAFreshOne) {
    HeadlessShell shell;  // no role: the picker is open
    ASSERT_TRUE(shell.backend().load_page("first-run", "app://localhost/first-run.html?seen"));

    // A new mode with its own size: the window must come back at 560 by 460 rather than at the
    // picker's size.
    ASSERT_TRUE(open_first_run_window(shell.app(), credentials("admin", "pw"), 560, 460));
    const auto window = shell.backend().window("first-run");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec.inner_size, (framework::LogicalSize{560, 460}));
    EXPECT_EQ(window->url, "app://localhost/first-run.html");  // a freshly loaded page, not the old one
    // The page receives the record's fields in their order, not sorted: the exact bytes of the reply.
    auto state = shell.backend().invoke_raw("first-run", "firstrun_state");
    ASSERT_TRUE(state) << state.error().full_text();
    EXPECT_THAT(*state, ::testing::EndsWith(
                            R"("ok":true,"payload":{"mode":"credentials","username":"admin","password":"pw"}})"));
}

// close_first_run_window first runs with no window open, then after a window opened from a
// non-main thread; both times the mode ends as done.
TEST_F(FirstRunWindowTest, OpeningFromAnotherThreadWorksAndCloseWithoutWindowOnlySetsDone) {
    ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
    HeadlessShell shell;
    // There is no first-run window to close here, yet the mode must still be written as done.
    close_first_run_window(shell.app());
    EXPECT_EQ(current_first_run_mode(), done());

    // The thread is joined before the checks, so the window must exist once open_first_run_window
    // has returned on that thread.
    std::thread boot([&] { EXPECT_TRUE(open_first_run_window(shell.app(), picker(), 620, 640)); });
    boot.join();
    EXPECT_TRUE(shell.backend().window("first-run"));
    close_first_run_window(shell.app());
    EXPECT_FALSE(shell.backend().window("first-run"));
    EXPECT_EQ(current_first_run_mode(), done());
    EXPECT_FALSE(shell.ended());  // the last window closed by the program: the tray keeps the process
}

// The data folder is created first; the next test shows what happens without it.
TEST_F(FirstRunWindowTest, AckCommandWritesTheAcknowledgementAndClosesTheWindow) {
    HeadlessShell shell;
    std::filesystem::create_directories(home.data_dir());
    // Dispatched directly because the command closes the first-run window, and an answer sent
    // through that window's page never arrives.
    auto answer = dispatch(shell.app(), "firstrun_ack_credentials");
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, framework::Answer(nullptr));
    // Read in binary mode, so the check is on the exact bytes "seen" and a single newline.
    std::ifstream ack(home.data_dir() / "first-run-credentials.ack", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ack), {}), "seen\n");
    EXPECT_FALSE(shell.backend().window("first-run"));
    EXPECT_EQ(current_first_run_mode(), done());
}

// A failed acknowledgement write is only logged as a warning: the command still answers null and
// the window still closes.
TEST_F(FirstRunWindowTest, AckWithoutDataFolderWarnsAndStillCloses) {
    HeadlessShell shell;
    ASSERT_FALSE(std::filesystem::exists(home.data_dir()));
    auto answer = dispatch(shell.app(), "firstrun_ack_credentials");
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, framework::Answer(nullptr));
    const auto path = (home.data_dir() / "first-run-credentials.ack").string();
    // The warning names the full path and carries the OS error text with its number.
    EXPECT_TRUE(logs.contains(fmt::format("warning could not write {}: No such file or directory (os error 2)", path)))
        << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    EXPECT_FALSE(shell.backend().window("first-run"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The quit command answers null first, then the process ends; wait_for_end gives the exit code or
// an error.
TEST_F(FirstRunWindowTest, QuitCommandEndsWithCodeZero) {
    HeadlessShell shell;
    auto answer = dispatch(shell.app(), "firstrun_quit");
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, framework::Answer(nullptr));
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 0);
}

// Quitting from the first-run window (the version-mismatch window keeps a server's services running) stops the
// services itself and only then asks for the exit; the exit event's stop comes second and finds nothing to do.
TEST_F(FirstRunWindowTest, QuitCommandStopsTheServicesBeforeAskingToExit) {
    constexpr auto kStopping = "info stopping sidecars";
    // Minus one means no exit request carrying a code was seen; otherwise it holds how many stop
    // lines the log had at that moment.
    std::atomic<int> stops_when_exit_requested{-1};
    HeadlessShell shell({.watch_run_events = [&](const framework::AppHandle&, const framework::RunEvent& event) {
        const auto* request = std::get_if<framework::ExitRequested>(&event);
        // Only an ExitRequested event that has a code is counted, so an exit request without a
        // code would not overwrite the count.
        if (request != nullptr && request->code()) stops_when_exit_requested = static_cast<int>(logs.count(kStopping));
    }});
    // An empty manager is installed so each stop logs kStopping; with an empty slot stop_sidecars
    // logs nothing, and there would be nothing to count.
    shell.app().try_state<sidecars::SidecarManagerSlot>()->lock()->emplace();

    auto answer = dispatch(shell.app(), "firstrun_quit");
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, framework::Answer(nullptr));
    EXPECT_EQ(shell.wait_for_end(), Result<int>(0));
    EXPECT_EQ(stops_when_exit_requested, 1) << "the services were not stopped before the exit was requested";
    // The quit command's own stop counts once before the exit request, and the exit handling's
    // stop makes the second.
    EXPECT_EQ(logs.count(kStopping), 2);
}

TEST_F(FirstRunWindowTest, CommandsOutsideTheBuiltSetAreUnknown) {
    HeadlessShell shell;
    // Names are matched exactly: a plugin command, an upper-case spelling and a name with an extra
    // suffix all get the "not found" error.
    for (const std::string command : {"app_version", "FIRSTRUN_STATE", "firstrun_states"}) {
        auto answer = shell.backend().invoke("first-run", command);
        ASSERT_FALSE(answer) << command;
        EXPECT_EQ(answer.error().plain_text(), fmt::format("command {} not found", command));
    }
}

// Each test gets its own new folder from mkdtemp, removed with all its contents in TearDown.
class CredentialsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-credentials-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's
        // writable buffer.
        dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps "\r\n" as written, and each call truncates the file, so each case
        // fully replaces the one before.
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    std::filesystem::path dir;
};

// Rules the cases below pin down: the prefix is "Username :" or "Password :", case-sensitive, with
// a space before the colon. The value is trimmed of ASCII and Unicode spaces but keeps inner
// spaces ("pw x"). Lines may end in CRLF or not at all, and come in any order. The last matching
// line wins, even when its value is empty. A file that is not valid UTF-8 gives nothing.
TEST_F(CredentialsFileTest, ReadsBothValuesOnlyWhenBothArePresentAndNonEmpty) {
    using Pair = std::optional<FirstRunCredentials>;
    const std::pair<std::string, Pair> cases[] = {
        {"Username : admin\nPassword : s3cret\n", FirstRunCredentials{"admin", "s3cret"}},
        {"hub-api created the first account\n  Username :   admin  \n\tPassword :pw x\nbye",
         FirstRunCredentials{"admin", "pw x"}},
        {"Username : admin\r\nPassword : s3cret\r\n", FirstRunCredentials{"admin", "s3cret"}},
        {"Password : s3cret\nUsername : admin", FirstRunCredentials{"admin", "s3cret"}},  // last line, no "\n"
        {"\u00a0Username : admin\u3000\nPassword : s3cret\u2028", FirstRunCredentials{"admin", "s3cret"}},
        {"Username : first\nUsername : second\nPassword : p", FirstRunCredentials{"second", "p"}},
        {"Username: admin\nPassword : s3cret\n", std::nullopt},               // colon right after the word
        {"username : admin\nPassword : s3cret\n", std::nullopt},              // lower case
        {"Username : admin\nPassword : s3cret\nUsername :\n", std::nullopt},  // a later bare prefix empties it
        {"Username : admin\n", std::nullopt},
        {"Password : s3cret\n", std::nullopt},
        {"Username :  \nPassword : s3cret\n", std::nullopt},
        {"", std::nullopt},
        {"Username : adm\xffin\nPassword : s3cret\n", std::nullopt},    // not UTF-8
        {"Username : admin\nPassword : \xed\xa0\x80\n", std::nullopt},  // an encoded surrogate is not UTF-8 either
    };
    // Every case rewrites the same file name in the same folder, so no case sees an earlier case's
    // text.
    for (const auto& [text, expected] : cases) {
        write("first-run-credentials.txt", text);
        EXPECT_EQ(read_first_run_credentials(dir), expected) << text;
    }
}

TEST_F(CredentialsFileTest, AnythingNamedLikeTheAcknowledgementSuppressesThem) {
    write("first-run-credentials.txt", "Username : admin\nPassword : s3cret\n");
    ASSERT_TRUE(read_first_run_credentials(dir));

    // An empty file is enough: only the name counts, not the content.
    write("first-run-credentials.ack", "");
    EXPECT_FALSE(read_first_run_credentials(dir));
    std::filesystem::remove(dir / "first-run-credentials.ack");

    // A folder of that name suppresses the credentials too.
    std::filesystem::create_directory(dir / "first-run-credentials.ack");
    EXPECT_FALSE(read_first_run_credentials(dir));
    std::filesystem::remove(dir / "first-run-credentials.ack");

    // A link to nothing has no metadata to read: that counts as not acknowledged.
    std::filesystem::create_symlink(dir / "nowhere", dir / "first-run-credentials.ack");
    // Credentials come back here, unlike with the file or the folder above.
    EXPECT_TRUE(read_first_run_credentials(dir));
}

// A missing credentials file and a missing folder both give nullopt.
TEST_F(CredentialsFileTest, MissingFileOrFolderGivesNothing) {
    EXPECT_FALSE(read_first_run_credentials(dir));
    EXPECT_FALSE(read_first_run_credentials(dir / "absent"));
}

}  // namespace
}  // namespace ostrel
