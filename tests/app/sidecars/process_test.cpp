// Spawning, waiting, signalling and running tools to completion.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "support.h"

namespace ostrel::process {
namespace {

using namespace std::chrono_literals;
using sidecars::testing::read_records;
using sidecars::testing::standin_path;
using sidecars::testing::TempDir;
namespace fs = std::filesystem;

// Wraps a script as the single argument after -c to /bin/sh, so tests can use shell features such
// as $$, redirection, background jobs and exec without writing a helper program.
Command sh(std::string script) {
    return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

// Each case pairs an ExitStatus with the exact text to_string must give: an exit shows its code, a
// signal shows its number and name, and a core dump adds a suffix.
TEST(ExitStatusTest, WritesCodesAndSignalsAsThePlatformDoes) {
    struct Case {
        ExitStatus status;
        const char* text;
    } cases[] = {
        {{.signaled = false, .value = 0}, "exit status: 0"},
        {{.signaled = false, .value = 1}, "exit status: 1"},
        {{.signaled = true, .value = SIGKILL}, "signal: 9 (SIGKILL)"},
        {{.signaled = true, .value = SIGABRT, .core_dumped = true}, "signal: 6 (SIGABRT) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
}

// The failed exec is reported by spawn itself as an error carrying the errno text (ENOENT, 2), not
// as a child that starts and then exits with some code.
TEST(SpawnTest, MissingProgramIsTheSystemError) {
    auto child = spawn(Command{.program = "/nonexistent/tool"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().full_text(), "No such file or directory (os error 2)");
}

// The test's own environment holds "old" for the variable, so a recorded "new" proves the
// Command's env overrides what the child would otherwise inherit.
TEST(SpawnTest, NewGroupLeaderWithFolderAndEnvironment) {
    TempDir dir;
    ::setenv("OSTREL_PROCESS_TEST_VALUE", "old", 1);
    auto program = dir.path() / "hub-api";
    std::filesystem::create_symlink(standin_path(), program);
    // "a b" and the empty string check that arguments reach argv unsplit and that an empty one is
    // not dropped.
    auto child = spawn(Command{.program = program,
                               .args = {"a b", ""},
                               .env = {{"OSTREL_STANDIN_RECORD_DIR", dir.path().string()},
                                       {"OSTREL_STANDIN_MODE", "exit:0"},
                                       {"OSTREL_PROCESS_TEST_VALUE", "new"}},
                               .cwd = dir.path(),
                               .new_process_group = true});
    ASSERT_TRUE(child) << child.error().full_text();
    EXPECT_TRUE(child->wait()->success());
    auto records = read_records(dir.path(), "hub-api");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["argv"], nlohmann::json({program.string(), "a b", ""}));
    // With new_process_group the child leads its own group, so its group id equals its pid.
    EXPECT_EQ(records[0]["pgid"], child->pid());
    EXPECT_EQ(records[0]["cwd"], dir.path().string());
    EXPECT_EQ(records[0]["env"]["OSTREL_PROCESS_TEST_VALUE"], "new");
    ::unsetenv("OSTREL_PROCESS_TEST_VALUE");
}

// A service lives long: it must not keep the application's sockets, files or other children's pipes open.
TEST(SpawnTest, ChildKeepsOnlyTheStandardDescriptors) {
    TempDir dir;
    auto program = dir.path() / "syncthing";
    std::filesystem::create_symlink(standin_path(), program);
    int leaked_pipe[2];
    ASSERT_EQ(::pipe(leaked_pipe), 0);  // no close-on-exec, as a library might open them
    int leaked_file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked_file, 0);
    // Both modes run because Capture opens pipes for the child's output, and those pipe ends must
    // not reach the child under other descriptor numbers.
    for (auto mode : {Stdio::Inherit, Stdio::Capture}) {
        auto output =
            run(Command{.program = program,
                        .env = {{"OSTREL_STANDIN_RECORD_DIR", dir.path().string()}, {"OSTREL_STANDIN_MODE", "exit:0"}},
                        .new_process_group = true,
                        .stdin_mode = Stdio::Null,
                        .stdout_mode = mode,
                        .stderr_mode = mode},
                20s);
        ASSERT_TRUE(output);
        EXPECT_TRUE(output->status.success());
    }
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
    ::close(leaked_file);
    auto records = read_records(dir.path(), "syncthing");
    // One record per loop pass, and each must list only descriptors 0, 1 and 2, without the leaked
    // pipe or file.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record["fds"], nlohmann::json({0, 1, 2}));
}

TEST(SpawnTest, WithoutNewGroupTheChildSharesOurs) {
    // Inside sh -c, $$ is the shell's own pid; "pgid=" makes ps print the group id with no header
    // line.
    auto output =
        run(Command{.program = "/bin/sh", .args = {"-c", "ps -o pgid= -p $$"}, .stdout_mode = Stdio::Capture});
    ASSERT_TRUE(output);
    // std::stoi skips the leading spaces ps pads the number with.
    EXPECT_EQ(std::stoi(output->stdout_text), ::getpgrp());
}

TEST(ChildTest, PeekLeavesTheExitUncollectedAndSignalsStopAfterCollection) {
    auto child = spawn(sh("exit 7"));
    ASSERT_TRUE(child);
    std::optional<ExitStatus> seen;
    // Polls up to 500 times, 2ms apart, giving the child about one second to exit.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = child->peek_exit().value();
        if (!seen) usleep(2000);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->to_string(), "exit status: 7");
    EXPECT_FALSE(child->exit_status());  // still a zombie: its id stays reserved
    // try_wait collects the exit that peek_exit only looked at, returning the same code 7.
    EXPECT_EQ(child->try_wait().value()->value, 7);
    // Once the exit is collected the pid may be reused, so signal refuses to send instead of
    // risking another process.
    auto signalled = child->signal(SIGTERM);
    ASSERT_FALSE(signalled);
    EXPECT_EQ(signalled.error().plain_text(), "the process has already exited");
}

TEST(ChildTest, WaitExitForReturnsAtTheExitAndLeavesItUncollected) {
    auto sleeper = spawn(sh("exec sleep 30"));
    ASSERT_TRUE(sleeper);
    // After 50ms the sleeper is still running, so the wait answers an empty optional rather than
    // an error.
    EXPECT_EQ(sleeper->wait_exit_for(50ms).value(), std::nullopt) << "still running when the time runs out";
    ASSERT_TRUE(sleeper->signal(SIGKILL));
    auto started = std::chrono::steady_clock::now();
    auto exited = sleeper->wait_exit_for(60s);
    ASSERT_TRUE(exited);
    ASSERT_TRUE(*exited);
    EXPECT_EQ((*exited)->to_string(), "signal: 9 (SIGKILL)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "did not wake at the exit";
    EXPECT_FALSE(sleeper->exit_status()) << "left for the caller to collect";
    EXPECT_EQ(sleeper->wait_exit_for(60s).value()->value, SIGKILL) << "an exit already there is answered at once";
    // wait then collects the same status that wait_exit_for only reported.
    EXPECT_EQ(sleeper->wait().value().value, SIGKILL);
}

TEST(RunTest, CapturesBothStreamsAndTheStatus) {
    // printf without a newline checks that stdout is captured byte for byte, while stderr keeps
    // its newline.
    auto command = sh("printf out; printf 'err\\n' >&2; exit 3");
    command.stdout_mode = Stdio::Capture;
    command.stderr_mode = Stdio::Capture;
    command.stdin_mode = Stdio::Null;
    auto output = run(command);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, "out");
    EXPECT_EQ(output->stderr_text, "err\n");
    EXPECT_EQ(output->status.to_string(), "exit status: 3");
    EXPECT_FALSE(output->timed_out);
}

TEST(RunTest, StandardInputFromAFile) {
    TempDir dir;
    auto secret = dir.path() / "secret";
    std::ofstream(secret) << "s3cret";
    // The shell prints its standard input, a '|' marker, then its own command line from /proc, so
    // one capture shows both what was read and what the process was started with.
    auto command = sh("cat; printf '|'; cat /proc/$$/cmdline");
    command.stdout_mode = Stdio::Capture;
    command.stdin_file = secret;
    auto output = run(command, 20s);
    ASSERT_TRUE(output) << output.error().full_text();
    EXPECT_EQ(output->stdout_text.substr(0, output->stdout_text.find('|')), "s3cret");
    // The secret is at offset 0; searching from 1 finds any second copy, which could only come
    // from the command line.
    EXPECT_EQ(output->stdout_text.find("s3cret", 1), std::string::npos) << "the secret is not on the command line";

    // A link in its place is refused rather than followed: the file is expected where it was written.
    auto link = dir.path() / "link";
    fs::create_symlink(secret, link);
    command.stdin_file = link;
    auto refused = spawn(command);
    ASSERT_FALSE(refused);
    // ELOOP (40) is what an open that will not follow a final symlink reports, so the link is
    // rejected at spawn before any child starts.
    EXPECT_EQ(refused.error().full_text(), "Too many levels of symbolic links (os error 40)");
}

TEST(RunTest, LargeOutputDoesNotBlockTheTool) {
    // A million bytes is far more than a pipe buffer holds, so run must drain stdout while the
    // tool writes; otherwise the tool blocks and the run never ends.
    auto command = sh("head -c 1000000 /dev/zero");
    command.stdout_mode = Stdio::Capture;
    auto output = run(command, 20s);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text.size(), 1000000u);
    EXPECT_TRUE(output->status.success());
}

TEST(RunTest, AnExitWithinTheTimeLimitAnswersItsStatus) {
    for (auto mode : {Stdio::Capture, Stdio::Inherit, Stdio::Null}) {
        // The tool's output ends before the tool does: the wait goes on to the exit itself.
        auto command = sh("exec >/dev/null 2>&1; sleep 0.2; exit 4");
        command.stdout_mode = mode;
        command.stderr_mode = mode;
        auto output = run(command, 60s);
        ASSERT_TRUE(output) << output.error().full_text();
        EXPECT_FALSE(output->timed_out);
        EXPECT_EQ(output->status.to_string(), "exit status: 4");
    }
}

TEST(RunTest, TimeLimitKillsAndReapsAHangingTool) {
    for (auto mode : {Stdio::Capture, Stdio::Inherit}) {
        // exec replaces the shell with sleep, so the kill lands on the process that holds the
        // output pipe open.
        auto command = sh("exec sleep 600");
        command.stdout_mode = mode;
        auto started = std::chrono::steady_clock::now();
        auto output = run(command, 300ms);
        ASSERT_TRUE(output);
        EXPECT_TRUE(output->timed_out);
        EXPECT_EQ(output->status.to_string(), "signal: 9 (SIGKILL)");
        // Killed at the 300ms limit, the run returns long before sleep's 600 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the tool ran to its own end";
    }
}

// Whether a process is gone: no longer there, or only a zombie that nothing will run again.
bool process_gone(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // An unreadable or missing stat file reads as empty: the process has been collected and no
    // longer exists.
    if (text.empty()) return true;
    // The command name sits in parentheses and may itself contain ')', so the last ')' is used;
    // the state letter follows ") ". Example: "123 (sleep) Z 1 ..." has close at 10 and 'Z' at 12.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A cancel ends a tool that would never end by itself, with the processes of its group, however it was started;
// a flag already set starts nothing.
TEST(RunTest, CancelEndsAHangingToolAndItsGroup) {
    TempDir dir;
    for (auto mode : {Stdio::Capture, Stdio::Inherit}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto pid_file = dir.path() / "helper.pid";
        // Removes the previous pass's file so the canceller waits for this pass's helper.
        fs::remove(pid_file);
        // The helper's pid is written to a .tmp file and then renamed, so the canceller never
        // reads a half-written file; the final wait keeps the shell alive until the cancel.
        auto command = sh(fmt::format("sleep 1000 & echo $! > {}.tmp && mv {}.tmp {}; wait", pid_file.string(),
                                      pid_file.string(), pid_file.string()));
        command.new_process_group = true;
        command.stdout_mode = mode;
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            while (!fs::exists(pid_file)) std::this_thread::sleep_for(10ms);
            cancel.store(true);
        });
        // No time limit is given, so only the cancel flag can end this run.
        auto output = run(command, std::nullopt, &cancel);
        canceller.join();
        ASSERT_TRUE(output);
        EXPECT_TRUE(output->cancelled);
        EXPECT_FALSE(output->timed_out);
        EXPECT_EQ(output->status.to_string(), "signal: 9 (SIGKILL)");
        std::ifstream pid_text(pid_file);
        pid_t helper = 0;
        pid_text >> helper;
        ASSERT_GT(helper, 0);
        // Killed with its group; as an orphan it is reaped by whoever adopted it, in its own time.
        EXPECT_TRUE(sidecars::testing::eventually([&] { return process_gone(helper); }, 30s))
            << "the tool's own child outlived the cancel";
    }
    std::atomic<bool> already{true};
    // With the flag already set, run answers cancelled without spawning, so touch never creates
    // the file.
    auto output = run(sh(fmt::format("touch {}", (dir.path() / "ran").string())), std::nullopt, &already);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->cancelled);
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(LossyUtf8Test, ReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF!", "bad\xEF\xBF\xBD!"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The input is streamed as the failure message so a failing case can be told apart from the
    // others.
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::process
