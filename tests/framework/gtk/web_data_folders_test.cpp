// The web engine's data never lands in the working folder: a data or cache folder it could not take whole is
// not used.
#include <gtest/gtest.h>

#include "web_data_folders.h"

namespace ostrel::framework::gtk {
namespace {

TEST(WebDataFolders, OnlyAbsoluteUtf8FoldersAreUsed) {
    const std::pair<std::string_view, bool> cases[] = {
        {"/home/ada/.local/share", true},
        {"/home/caf\xc3\xa9/.cache", true},
        {"/home/h\xffome/.local/share", false},
        {"/home/\xc3/.cache", false},
        {".local/share", false},
        {"", false},
    };
    for (const auto& [folder, usable] : cases) {
        EXPECT_EQ(usable_web_data_folder(folder), usable) << folder;
    }
}

}  // namespace
}  // namespace ostrel::framework::gtk
