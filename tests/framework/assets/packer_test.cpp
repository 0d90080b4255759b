// The asset packer: HTML preparation with Gumbo, hash sources, content types and the folder walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asset_packer/packer.h"
#include "framework/assets.h"

namespace ostrel::tools::asset_packer {
namespace {

// The attribute prepare_html writes on style elements; its placeholder is what serving later
// replaces with a nonce.
const std::string kNonce = fmt::format("nonce=\"{}\"", framework::kStyleNoncePlaceholder);

TEST(HashSource, MatchesKnownSha256Base64) {
    // The empty string, and the worked example of the CSP standard.
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(sha256_source("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
    // 53 characters: "'sha256-" (8), then 44 base64 characters for the 32-byte digest, then the
    // closing quote (1). The length is the same for any input.
    EXPECT_EQ(sha256_source("x").size(), 53u);
}

TEST(PrepareHtml, PutsThePlaceholderOnEveryStyleElementAndNowhereElse) {
    // The attribute goes right after the tag name, keeping the tag's letter case and the
    // whitespace before any next attribute. Comments, script text and textarea text hold no
    // elements, so they stay byte for byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<style>a{}</style>", "<style " + kNonce + ">a{}</style>"},
        {"<STYLE media=\"x\">a{}</STYLE>", "<STYLE " + kNonce + " media=\"x\">a{}</STYLE>"},
        {"<style\nmedia=x>a{}</style>", "<style " + kNonce + "\nmedia=x>a{}</style>"},
        // A nonce of the page's own is replaced, quoted, unquoted or bare.
        {"<style media=x nonce=\"abc\">a{}</style>", "<style media=x " + kNonce + ">a{}</style>"},
        {"<style nonce=abc>a{}</style>", "<style " + kNonce + ">a{}</style>"},
        {"<style nonce>a{}</style>", "<style " + kNonce + ">a{}</style>"},
        // Inside SVG and templates a style element is still one.
        {"<svg><style>c{}</style></svg>", "<svg><style " + kNonce + ">c{}</style></svg>"},
        {"<template><style>t{}</style></template>", "<template><style " + kNonce + ">t{}</style></template>"},
        // Text that only looks like a style tag is left alone.
        {"<!-- <style>x{}</style> -->", "<!-- <style>x{}</style> -->"},
        {"<script>var s = \"<style>\";</script>", "<script>var s = \"<style>\";</script>"},
        {"<textarea><style></textarea>", "<textarea><style></textarea>"},
        {"<p>styles</p>", "<p>styles</p>"},
    };
    for (const auto& [source, stored] : cases) {
        // Only the stored text is compared here; the script hashes of these pages are checked in
        // the next tests.
        EXPECT_EQ(prepare_html(source).text, stored) << source;
    }
}

TEST(PrepareHtml, HashesInlineScriptsInDocumentOrder) {
    const std::string page =
        "<!doctype html><html><head><script>one()</script><script src=\"/x.js\">ignored()</script>"
        "<style>s{}</style></head><body><script></script><script type=\"module\">two()</script>"
        "<template><script>three()</script></template><svg><script>four()</script></svg>"
        "<!-- <script>comment()</script> --></body></html><script>five()</script>";
    // A script with src is skipped even when it has body text, and an empty script adds nothing. A
    // module script, scripts in template and svg, and a script after the closing html tag are
    // hashed, while one inside a comment is not.
    const PreparedPage prepared = prepare_html(page);
    EXPECT_EQ(prepared.inline_script_hashes,
              (std::vector<std::string>{sha256_source("one()"), sha256_source("two()"), sha256_source("three()"),
                                        sha256_source("four()"), sha256_source("five()")}));
}

TEST(PrepareHtml, HashesTheScriptTextAsTheBrowserSeesIt) {
    // Raw text: no entity decoding inside a script; the bytes between the tags are what is hashed.
    const PreparedPage prepared = prepare_html("<script>\n  if (a &amp;&amp; b < c) { x(\"</p>\"); }\n</script>");
    ASSERT_EQ(prepared.inline_script_hashes.size(), 1u);
    // The hash covers the exact bytes between the tags: the leading newline, the undecoded &amp;
    // entities and the "</p>" string, which does not end the script.
    EXPECT_EQ(prepared.inline_script_hashes[0], sha256_source("\n  if (a &amp;&amp; b < c) { x(\"</p>\"); }\n"));
}

class IncludeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the random seed keep concurrent runs apart. The remove_all below
        // clears anything left under the same name by an earlier run.
        root_ = std::filesystem::temp_directory_path() /
                fmt::format("assets-include-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "sub");
        write("base.css", "  :root { --a: 1; }\n  body { margin: 0; }\n");
        write("mark.svg", "<svg class=\"mark\"></svg>");
        // nested.html holds a directive of its own, so including it shows that includes do not
        // nest.
        write("nested.html", "<b><!--#include file=\"mark.svg\" --></b>");
        // sub/inner.css exists so that refusing "sub/inner.css" is about the path's form, not a
        // missing file.
        write("sub/inner.css", "x{}");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string& relative, const std::string& bytes) {
        // The temporary stream writes and closes at the end of the statement. Binary mode keeps
        // the bytes exact; the parent folders must already exist.
        std::ofstream(root_ / relative, std::ios::binary) << bytes;
    }
    std::filesystem::path root_;
};

TEST_F(IncludeFolder, PutsEachFileInPlaceOfItsDirective) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The file's last line break goes with the directive's line; everything around stays byte for byte.
        {"<style>\n<!--#include file=\"base.css\" -->\n  p{}\n</style>",
         "<style>\n  :root { --a: 1; }\n  body { margin: 0; }\n  p{}\n</style>"},
        {"<p>\n  <!--#include file=\"mark.svg\" -->\n</p><!--#include\tfile=\"mark.svg\"-->",
         "<p>\n  <svg class=\"mark\"></svg>\n</p><svg class=\"mark\"></svg>"},
        // Other comments, and a page without any directive, are left alone.
        {"<!-- include file=\"base.css\" --><!--#if -->", "<!-- include file=\"base.css\" --><!--#if -->"},
        {"", ""},
    };
    for (const auto& [page, expanded] : cases) {
        const auto result = expand_includes(page, root_);
        ASSERT_TRUE(result.has_value()) << page << ": " << result.error().full_text();
        EXPECT_EQ(*result, expanded) << page;
    }
    // With no include folder, a page without directives still passes through unchanged; "failed"
    // appears only if an error comes back.
    EXPECT_EQ(expand_includes("<p>no directive</p>", std::nullopt).value_or("failed"), "<p>no directive</p>");
}

TEST_F(IncludeFolder, RefusesWhatItCannotPutInPlace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<!--#include virtual=\"base.css\" -->", "no file=\"NAME\""},
        {"<!--#include file=\"base.css -->", "not closed"},
        {"<!--#include file=\"base.css\" ", "not closed"},
        {"<!--#include file=\"base.css\" x -->", "not closed"},
        // Only plain names of the include folder itself.
        {"<!--#include file=\"../base.css\" -->", "not a plain file name"},
        {"<!--#include file=\"/etc/hostname\" -->", "not a plain file name"},
        {"<!--#include file=\"sub/inner.css\" -->", "not a plain file name"},
        {"<!--#include file=\".hidden\" -->", "not a plain file name"},
        {"<!--#include file=\"\" -->", "not a plain file name"},
        {"<!--#include file=\"absent.css\" -->", "including absent.css"},
        {"<!--#include file=\"sub\" -->", "including sub"},
        {"<!--#include file=\"nested.html\" -->", "includes do not nest"},
    };
    for (const auto& [page, message] : cases) {
        const auto result = expand_includes(page, root_);
        ASSERT_FALSE(result.has_value()) << page;
        EXPECT_NE(result.error().full_text().find(message), std::string::npos)
            << page << ": " << result.error().full_text();
    }
    // Unlike a page without directives, any directive fails when no folder was given.
    const auto no_folder = expand_includes("<!--#include file=\"base.css\" -->", std::nullopt);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_NE(no_folder.error().full_text().find("no include folder"), std::string::npos);
}

class PackFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Same naming scheme as IncludeFolder, with its own prefix so the two fixtures never share
        // a folder.
        root_ = std::filesystem::temp_directory_path() /
                fmt::format("assets-pack-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string& relative, const std::string& bytes) {
        const auto path = root_ / relative;
        // Creates parent folders so nested names such as "a/b/c.mjs" can be written.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::filesystem::path root_;
};

TEST_F(PackFolder, KeysTypesHashesAndStoredPages) {
    write("z.js", "z()");
    write("a/b/c.mjs", "c()");
    write("a/style.css", "p{}");
    write("page.html", "<style>p{}</style><script>inline()</script>");
    write("data.txt", "");

    const auto table = pack_folder(root_, {.quality = 3});
    ASSERT_TRUE(table.has_value()) << table.error().full_text();
    std::vector<std::string> keys;
    for (const auto& file : table->files) keys.push_back(file.key);
    // Keys sort bytewise: "/a/b/c.mjs" comes before "/a/style.css" because 'b' < 's', and "/a/..."
    // before "/data.txt" because 'a' < 'd'.
    EXPECT_EQ(keys, (std::vector<std::string>{"/a/b/c.mjs", "/a/style.css", "/data.txt", "/page.html", "/z.js"}));
    // Scripts are hashed on their own bytes, in key order; style sheets and pages are not.
    EXPECT_EQ(table->global_hashes, (std::vector<std::string>{sha256_source("c()"), sha256_source("z()")}));

    // Index 3 is /page.html in that order.
    const auto& page = table->files[3];
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Only the inline script is hashed; the style element gets the placeholder instead of a hash.
    EXPECT_EQ(page.page_hashes, (std::vector<std::string>{sha256_source("inline()")}));
    const std::string stored = "<style " + kNonce + ">p{}</style><script>inline()</script>";
    // The size is that of the prepared text, placeholder attribute included, not of the file on
    // disk.
    EXPECT_EQ(page.unpacked_size, stored.size());

    // The stored value is the prepared page, and it unpacks through the framework's reader.
    const framework::AssetEntry entry{.key = page.key, .brotli = page.brotli, .unpacked_size = page.unpacked_size};
    const auto unpacked = framework::unpack_asset(entry);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(std::string(unpacked->begin(), unpacked->end()), stored);
    // The empty data.txt at index 2 packs to size 0 with no page hashes.
    EXPECT_TRUE(table->files[2].page_hashes.empty());
    EXPECT_EQ(table->files[2].unpacked_size, 0u);
}

TEST_F(PackFolder, PagesAreStoredAndHashedWithTheirIncludesInPlace) {
    const auto shared = root_ / "shared";
    const auto site = root_ / "site";
    write("shared/base.css", "p{}\n");
    write("shared/tail.html", "<script>shared()</script>");
    write("site/a.html", "<style>\n<!--#include file=\"base.css\" -->\n</style><!--#include file=\"tail.html\" -->");
    write("site/b.html", "<script>own()</script><!--#include file=\"tail.html\" -->");
    write("site/c.js", "<!--#include file=\"base.css\" -->");

    // The include folder lies beside the packed folder, so its pieces are read for directives but
    // not packed.
    const auto table = pack_folder(site, {.quality = 3, .include_folder = shared});
    ASSERT_TRUE(table.has_value()) << table.error().full_text();
    ASSERT_EQ(table->files.size(), 3u) << "the shared pieces are not packed themselves";
    // Returns a marker text instead of failing, so a failing EXPECT shows which file did not
    // unpack.
    const auto stored = [&](std::size_t index) {
        const auto& file = table->files[index];
        const framework::AssetEntry entry{.key = file.key, .brotli = file.brotli, .unpacked_size = file.unpacked_size};
        const auto unpacked = framework::unpack_asset(entry);
        return unpacked ? std::string(unpacked->begin(), unpacked->end()) : std::string("(does not unpack)");
    };
    // Includes are put in place first and the style placeholder added after, so the included CSS
    // sits inside the prepared element.
    EXPECT_EQ(stored(0), "<style " + kNonce + ">\np{}\n</style><script>shared()</script>");
    // Each page is hashed as the browser gets it: the included script too, in document order.
    EXPECT_EQ(table->files[0].page_hashes, (std::vector<std::string>{sha256_source("shared()")}));
    EXPECT_EQ(table->files[1].page_hashes,
              (std::vector<std::string>{sha256_source("own()"), sha256_source("shared()")}));
    // Only HTML pages are expanded; a script is packed and hashed as it is.
    EXPECT_EQ(stored(2), "<!--#include file=\"base.css\" -->");
    // c.js counts as a script, so its global hash covers the directive text itself.
    EXPECT_EQ(table->global_hashes, (std::vector<std::string>{sha256_source("<!--#include file=\"base.css\" -->")}));

    // A page whose include cannot be put in place fails the pack, naming the page.
    write("site/broken.html", "<!--#include file=\"absent.css\" -->");
    // Packing the same folder again picks up the new page, and one bad page fails the whole pack.
    const auto broken = pack_folder(site, {.quality = 3, .include_folder = shared});
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().full_text().find("packing /broken.html"), std::string::npos) << broken.error().full_text();
}

TEST_F(PackFolder, AMissingFolderIsAnError) {
    const auto table = pack_folder(root_ / "absent");
    ASSERT_FALSE(table.has_value());
    // This message is matched in plain_text, the error's own text without context.
    EXPECT_NE(table.error().plain_text().find("does not exist"), std::string::npos);
}

TEST_F(PackFolder, EmittedSourceEscapesKeysAndDefinesTheFunction) {
    // A name holding a double quote and a backslash, both of which need escaping in a C++ string
    // literal.
    write("we\"ird\\name.txt", "x");
    const auto table = pack_folder(root_);
    ASSERT_TRUE(table.has_value());
    const auto source = emit_table_source(*table, "my::ns::table_fn");
    ASSERT_TRUE(source.has_value());
    // The emitted literal uses octal escapes: \042 for the double quote and \134 for the
    // backslash.
    EXPECT_NE(source->find(R"(.key = "/we\042ird\134name.txt")"), std::string::npos) << *source;
    EXPECT_NE(source->find("namespace my::ns {"), std::string::npos);
    // The last segment of the qualified name becomes the function and the rest its enclosing
    // namespace.
    EXPECT_NE(source->find("const ostrel::framework::AssetTable& table_fn()"), std::string::npos);
    // A name ending in "::" leaves no function name, so emitting is refused.
    EXPECT_FALSE(emit_table_source(*table, "ns::").has_value());
}

}  // namespace
}  // namespace ostrel::tools::asset_packer
