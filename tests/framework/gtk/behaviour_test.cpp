// The framework's behavioural suite on the GTK backend: real windows and real WebKitGTK pages on a virtual
// display.
//
// Each case runs in a process of its own, its loops on the process's main thread (gui_test_main.cpp).

#include <gtest/gtest.h>

#include "behaviour_suite.h"
#include "gtk_driver.h"

namespace ostrel::framework::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Gtk, FrameworkBehaviour,
                         ::testing::Values(BackendUnderTest{
                             "gtk", [] { return std::make_unique<gtk::testing::GtkDriver>(); }}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace ostrel::framework::testing
