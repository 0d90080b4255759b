// The web processes of the GTK backend run inside WebKit's sandbox: their own mount and process namespaces.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app_runner.h"
#include "framework/gtk/gtk_backend.h"
#include "test_assets.h"

namespace ostrel::framework::gtk::testing {
namespace {

using namespace std::chrono_literals;

// Returns an empty string when the file cannot be opened or is empty.
std::string first_line(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Reads the /proc/PID/ns/KIND link, whose target names the namespace; an unreadable link gives an
// empty string, for example when the process has ended or access is denied.
std::string namespace_of(const std::string& pid, const char* kind) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(std::filesystem::path("/proc") / pid / "ns" / kind, error);
    return error ? std::string() : target.string();
}

// Process id -> parent id, from /proc/PID/stat (the parent follows the parenthesised command name).
std::map<std::string, std::string> parents() {
    std::map<std::string, std::string> parent_of;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Only all-digit entries of /proc are processes; others such as self are skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = first_line(entry.path() / "stat");
        const auto close = stat.rfind(')');
        // The command name may itself contain ')', so the last one closes it; the parent id starts
        // four characters later, past ") S ". A process gone before its stat was read leaves an
        // empty line and is skipped here.
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        const std::string rest = stat.substr(close + 4);  // ") S PPID ..."
        // The parent id runs up to the next space: "1234 (a b) S 99 ..." gives rest "99 ..." and
        // parent "99".
        parent_of[pid] = rest.substr(0, rest.find(' '));
    }
    return parent_of;
}

// Our descendants whose command name is WebKit's web process ("WebKitWebProcess", cut to 15 characters).
std::vector<std::string> web_processes() {
    const auto parent_of = parents();
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> found;
    for (const auto& [pid, parent] : parent_of) {
        if (first_line(std::filesystem::path("/proc") / pid / "comm") != "WebKitWebProces") continue;
        // Climbs the parent chain until it meets this process, an unknown pid, or the roots 0 and
        // 1, so web processes started through helpers in between still count as ours.
        for (std::string up = parent; !up.empty() && up != "0" && up != "1";) {
            if (up == self) {
                found.push_back(pid);
                break;
            }
            auto next = parent_of.find(up);
            up = next == parent_of.end() ? std::string() : next->second;
        }
    }
    return found;
}

TEST(GtkSandbox, WebProcessesRunInTheirOwnNamespaces) {
    TestAssets assets({TestPage{.key = "/index.html",
                                .content_type = "text/html; charset=utf-8",
                                .body = "<!doctype html><p>sandboxed</p>",
                                .hashed_scripts = {}}});
    std::atomic<bool> loaded{false};
    std::vector<std::string> processes;
    AppBuilder builder;
    builder.backend(make_gtk_backend({.application_name = "Gtk Test", .identifier = "org.example.gtk-test"}))
        .context(test_context(assets.table()));
    run_app(
        std::move(builder),
        [&](AppHandle& app) -> Result<void> {
            TRY(WindowBuilder(app, "own", WindowUrl::app("index.html"))
                    .on_page_load([&](Window&, const PageLoadEvent& event) {
                        if (event.stage == PageLoadEvent::Stage::Finished) loaded = true;
                    })
                    .build());
            return {};
        },
        [&](AppHandle) {
            // Polls up to 300 times at 50 ms, about 15 seconds, for the load; the processes are
            // listed while the app still runs, so its web processes exist.
            for (int i = 0; i < 300 && !loaded; ++i) std::this_thread::sleep_for(50ms);
            processes = web_processes();
        });
    ASSERT_TRUE(loaded) << "the page never loaded";
    ASSERT_FALSE(processes.empty()) << "no web process of ours was found";
    const std::string self = std::to_string(::getpid());
    for (const auto& pid : processes) {
        for (const char* kind : {"mnt", "pid"}) {
            const auto theirs = namespace_of(pid, kind);
            // An unreadable link would be an empty string, which differs from ours and would pass
            // the comparison below, so it fails here first.
            ASSERT_FALSE(theirs.empty()) << "cannot read the " << kind << " namespace of " << pid;
            EXPECT_NE(theirs, namespace_of(self, kind))
                << "web process " << pid << " shares our " << kind << " namespace";
        }
    }
}

}  // namespace
}  // namespace ostrel::framework::gtk::testing
