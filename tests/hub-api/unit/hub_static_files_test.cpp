#include <fstream>

#include <gtest/gtest.h>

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
}  // namespace ostrel::hub
