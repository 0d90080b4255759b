// The tray's icon file on a real (virtual) display: written for the indicator, gone once the tray is.

#include <array>
#include <filesystem>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "tray.h"

namespace ostrel::framework::gtk {
namespace {

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    }
    return files;
}

TEST(GtkTray, IconFileLivesExactlyAsLongAsTheTray) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    const auto folder = std::filesystem::path(::testing::TempDir()) / "tray-icon-test";
    std::filesystem::remove_all(folder);
    static constexpr std::array<std::uint8_t, 2 * 2 * 4> kPixels = {255, 0, 0,   255, 0,   255, 0,   255,
                                                                    0,   0, 255, 255, 255, 255, 255, 255};
    const TraySpec spec{.id = std::nullopt,
                        .icon = WindowIcon{.width = 2, .height = 2, .rgba = kPixels},
                        .tooltip = "tooltip",
                        .title = std::nullopt,
                        .menu = {{"quit", "Quit", true}},
                        .menu_on_left_click = true};

    // Two launches' worth of trays, one after the other, as an application that restarts builds them.
    for (int launch = 0; launch < 2; ++launch) {
        auto tray = Tray::build(spec, TrayHandlers{}, folder);
        ASSERT_TRUE(tray) << tray.error().full_text();
        const auto icon = (*tray)->icon_file();
        ASSERT_FALSE(icon.empty());
        EXPECT_EQ(files_in(folder), (std::vector<std::filesystem::path>{icon}));
        tray->reset();
        EXPECT_TRUE(files_in(folder).empty()) << "the icon of launch " << launch << " was left behind";
    }

    // A tray without an icon of its own writes nothing.
    auto plain = Tray::build(TraySpec{.id = "plain",
                                      .icon = std::nullopt,
                                      .tooltip = "t",
                                      .title = std::nullopt,
                                      .menu = {},
                                      .menu_on_left_click = true},
                             TrayHandlers{}, folder);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(files_in(folder).empty());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ostrel::framework::gtk
