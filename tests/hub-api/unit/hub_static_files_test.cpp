#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "static_files.h"
#include "test_support/temp_dir.h"

namespace ostrel::hub {
namespace {

namespace fs = std::filesystem;

// <tmp>/web (the static folder) beside <tmp>/web-private, whose name shares the folder's prefix: a check that
// compares text prefixes instead of path components would let it through.
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = temp_.path();
        fs::create_directories(base_ / "web" / "sub");
        fs::create_directories(base_ / "web" / "empty");
        fs::create_directories(base_ / "web-private");
        write(base_ / "web" / "index.html", "<p>index</p>");
        write(base_ / "web" / "hub.js", "js");
        write(base_ / "web" / "sub" / "index.html", "sub");
        write(base_ / "web-private" / "secret.txt", "secret");
        fs::create_symlink(base_ / "web-private" / "secret.txt", base_ / "web" / "link-out");
        fs::create_symlink(base_ / "web-private", base_ / "web" / "dir-out");
        fs::create_symlink(base_ / "web" / "hub.js", base_ / "web" / "link-in");
        root_ = fs::canonical(base_ / "web");
    }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    test::TempDir temp_{"hub-static"};
    fs::path base_;
    fs::path root_;
};

TEST_F(StaticFiles, ResolvesFilesAndFolderIndexes) {
    struct Case {
        const char* request;
        const char* file;  // relative to the static folder
    };
    for (auto [request, file] :
         {Case{"/", "index.html"}, Case{"/index.html", "index.html"}, Case{"/hub.js", "hub.js"},
          Case{"//hub.js", "hub.js"}, Case{"/./hub.js", "hub.js"}, Case{"/sub", "sub/index.html"},
          Case{"/sub/", "sub/index.html"}, Case{"/link-in", "hub.js"}}) {
        auto lookup = resolve_static_path(root_, request);
        EXPECT_EQ(lookup.kind, StaticLookup::Kind::Found) << request;
        EXPECT_EQ(lookup.file, root_ / file) << request;
    }
}

TEST_F(StaticFiles, NeverLeavesTheStaticFolder) {
    using Kind = StaticLookup::Kind;
    struct Case {
        const char* request;
        Kind kind;
    };
    for (auto [request, kind] : {
             Case{"/../web-private/secret.txt", Kind::Forbidden},
             Case{"/sub/../../web-private/secret.txt", Kind::Forbidden},
             Case{"/sub/../index.html", Kind::Forbidden},  // ".." is refused even when it would stay inside
             Case{"/..", Kind::Forbidden},
             Case{"/link-out", Kind::Forbidden},
             Case{"/dir-out/secret.txt", Kind::Forbidden},
             Case{"/..\\web-private\\secret.txt", Kind::Forbidden},
             Case{"relative.txt", Kind::Forbidden},
             Case{"", Kind::Forbidden},
             Case{"/missing.html", Kind::NotFound},
             Case{"/empty/", Kind::NotFound},
         }) {
        auto lookup = resolve_static_path(root_, request);
        EXPECT_EQ(lookup.kind, kind) << request;
        EXPECT_TRUE(lookup.kind == Kind::Found || lookup.file.empty()) << request;
    }
    EXPECT_EQ(resolve_static_path(root_, std::string_view("/hub.js\0/x", 10)).kind, Kind::Forbidden);
}

TEST_F(StaticFiles, NeverServesDotfiles) {
    write(base_ / "web" / ".env", "KEELBAY_V2_SECRET=x");
    fs::create_directories(base_ / "web" / ".git");
    write(base_ / "web" / ".git" / "config", "[core]");
    write(base_ / "web" / "sub" / ".htpasswd", "admin:x");
    for (const char* request : {"/.env", "/.git/config", "/.git/", "/sub/.htpasswd", "/./.env"}) {
        auto lookup = resolve_static_path(root_, request);
        EXPECT_EQ(lookup.kind, StaticLookup::Kind::NotFound) << request;
        EXPECT_TRUE(lookup.file.empty()) << request;
    }
}

// The bytes a found file answers with: remembered, or read from the opened file.
std::string bytes_of(const StaticFile& file) {
    if (file.content) return *file.content;
    std::string text(file.body.size(), '\0');
    auto got = ::pread(file.body.fd(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// What the folder remembers of a path is checked against the file each time: a file replaced, turned into a
// link out of the folder, reached through a folder swapped for a link, or removed is never served from memory.
// Both ways of answering are checked: small files with their bytes remembered, and files opened every time.
TEST_F(StaticFiles, RememberedPathsFollowWhatChangesOnDisk) {
    write(base_ / "web-private" / "index.html", "private index");
    for (std::size_t small_file_bytes : {std::size_t{64} * 1024, std::size_t{0}}) {
        SCOPED_TRACE(small_file_bytes);
        write(base_ / "web" / "hub.js", "js");
        StaticFolder folder(root_, StaticFolder::Limits{.small_file_bytes = small_file_bytes});
        auto first = folder.open("/hub.js");
        ASSERT_EQ(first.kind, StaticLookup::Kind::Found);
        EXPECT_EQ(bytes_of(first), "js");
        EXPECT_EQ(first.content_type, "text/javascript; charset=utf-8");
        EXPECT_EQ(bytes_of(folder.open("/hub.js")), "js");

        // Replaced by another file of the same size.
        write(base_ / "web" / "hub.js.new", "JS");
        fs::rename(base_ / "web" / "hub.js.new", base_ / "web" / "hub.js");
        EXPECT_EQ(bytes_of(folder.open("/hub.js")), "JS");

        // Replaced by a link out of the folder.
        fs::remove(base_ / "web" / "hub.js");
        fs::create_symlink(base_ / "web-private" / "secret.txt", base_ / "web" / "hub.js");
        auto linked = folder.open("/hub.js");
        EXPECT_EQ(linked.kind, StaticLookup::Kind::Forbidden);
        EXPECT_FALSE(linked.body);
        EXPECT_FALSE(linked.content);
        fs::remove(base_ / "web" / "hub.js");

        // A folder on the way swapped for a link out of the folder.
        ASSERT_EQ(bytes_of(folder.open("/sub/")), "sub");
        fs::rename(base_ / "web" / "sub", base_ / "sub-moved");
        fs::create_symlink(base_ / "web-private", base_ / "web" / "sub");
        EXPECT_EQ(folder.open("/sub/").kind, StaticLookup::Kind::Forbidden);
        fs::remove(base_ / "web" / "sub");
        fs::rename(base_ / "sub-moved", base_ / "web" / "sub");

        // Written in place, then removed.
        ASSERT_EQ(bytes_of(folder.open("/index.html")), "<p>index</p>");
        write(base_ / "web" / "index.html", "<p>new</p>");
        EXPECT_EQ(bytes_of(folder.open("/index.html")), "<p>new</p>");
        fs::remove(base_ / "web" / "index.html");
        EXPECT_EQ(folder.open("/index.html").kind, StaticLookup::Kind::NotFound);
        write(base_ / "web" / "index.html", "<p>index</p>");
    }
}

}  // namespace
// The check on the path is not the last word: a folder on the way swapped for a link out of the folder after the
// path was resolved and before the file is opened still leads nowhere, for remembered and opened files alike.
TEST_F(StaticFiles, AFolderSwappedForALinkBeforeTheOpenIsRefused) {
    write(base_ / "web-private" / "index.html", "private index");
    for (std::size_t small_file_bytes : {std::size_t{64} * 1024, std::size_t{0}}) {
        SCOPED_TRACE(small_file_bytes);
        bool swapped = false;
        StaticFolder folder(root_, StaticFolder::Limits{.small_file_bytes = small_file_bytes},
                            [&](const fs::path& resolved) {
                                if (swapped || resolved != root_ / "sub" / "index.html") return;
                                swapped = true;
                                fs::rename(base_ / "web" / "sub", base_ / "sub-moved");
                                fs::create_symlink(base_ / "web-private", base_ / "web" / "sub");
                            });
        auto answer = folder.open("/sub/");
        EXPECT_TRUE(swapped);
        EXPECT_EQ(answer.kind, StaticLookup::Kind::Forbidden);
        EXPECT_FALSE(answer.body);
        EXPECT_FALSE(answer.content);
        fs::remove(base_ / "web" / "sub");
        fs::rename(base_ / "sub-moved", base_ / "web" / "sub");
        EXPECT_EQ(bytes_of(folder.open("/sub/")), "sub");
    }
}

// A FIFO where a file was is never waited on: opening one for reading with no writer would hold the serving
// thread until some writer came. Both ways it can be met are tried: a remembered file replaced by a FIFO (opened
// before any check of its type), and a file swapped for a FIFO between resolving and opening. An open that hangs
// would hang for good; the writer opened afterwards only lets a hung test end.
TEST_F(StaticFiles, AFifoInPlaceOfAFileIsNeverWaitedOn) {
    const auto big = base_ / "web" / "big.bin";
    auto to_fifo = [&] {
        fs::remove(big);
        ASSERT_EQ(::mkfifo(big.c_str(), 0600), 0);
    };
    struct Case {
        const char* name;
        bool swap_before_open;
    };
    for (auto [name, swap_before_open] :
         {Case{"remembered file replaced", false}, Case{"swapped before the open", true}}) {
        SCOPED_TRACE(name);
        write(big, "large enough to be opened each time");
        bool armed = false;
        StaticFolder folder(root_, StaticFolder::Limits{.small_file_bytes = 0}, [&](const fs::path& resolved) {
            if (armed && resolved == root_ / "big.bin") {
                armed = false;
                to_fifo();
            }
        });
        if (swap_before_open) {
            armed = true;
        } else {
            ASSERT_EQ(bytes_of(folder.open("/big.bin")), "large enough to be opened each time");
            to_fifo();
        }
        auto opening = std::async(std::launch::async, [&] { return folder.open("/big.bin").kind; });
        bool returned = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        int writer = ::open(big.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        auto kind = opening.get();
        if (writer >= 0) ::close(writer);
        EXPECT_TRUE(returned) << "the open waited for a writer";
        EXPECT_EQ(kind, StaticLookup::Kind::NotFound);
        fs::remove(big);
    }
}

}  // namespace ostrel::hub
