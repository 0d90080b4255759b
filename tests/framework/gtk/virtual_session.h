#pragma once
// Puts a GUI test process in a display and a session bus of its own: an Xvfb server on a display number it
// picks itself (-displayfd, so that tests started in parallel never race for one) and a private D-Bus session.

#include <string>
#include <vector>

namespace ostrel::framework::gtk::testing {

// True in a process started by run_in_virtual_session.
bool inside_virtual_session();

// Runs this executable with `arguments` inside a new virtual display and session bus; returns its exit status.
int run_in_virtual_session(const std::vector<std::string>& arguments);

// This executable's path, readable by other processes (unlike /proc/self/exe).
std::string own_executable(const char* argv0);

}  // namespace ostrel::framework::gtk::testing
