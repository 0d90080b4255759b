/*
 * Checks that content_type_for picks a MIME type from the extension of the path's last segment,
 * matched without regard to case, and falls back to application/octet-stream when that segment has
 * none.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/content_type.h"

namespace ostrel {
namespace {

TEST(ContentType, FollowsTheLastNamesExtensionInAnyCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/splash.html", "text/html; charset=utf-8"},
        {"a/index.html", "text/html; charset=utf-8"},
        {"/_next/static/chunks/a.js", "text/javascript; charset=utf-8"},
        {"HUB.JS", "text/javascript; charset=utf-8"},
        {"/pdf.worker.min.mjs", "text/javascript; charset=utf-8"},
        {"/_next/static/css/a.css", "text/css; charset=utf-8"},
        {"/index.txt", "text/plain; charset=utf-8"},
        {"x.svg", "image/svg+xml"},
        {"/ICON.PNG", "image/png"},
        {"/font.woff2", "font/woff2"},
        {"/noextension", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    // "/dir.js/file" shows that an extension on a directory segment is ignored; each failure
    // prints its path so the row can be found.
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace ostrel
