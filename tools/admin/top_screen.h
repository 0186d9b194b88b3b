// The full-screen form of `tavrin-admin top`, where the host has curses.
#pragma once

#include <tavrin/live_view.h>

#include <string>

namespace admin::top {

// Runs the view on the terminal until `q`: a frame about once a second and at
// once after a key. `main_host` is the main directory as given, for the
// check that the `c` key runs. Returns an ExitCode.
int RunScreen(sysop::LiveView& viewer, const std::string& main_host);

}  // namespace admin::top
