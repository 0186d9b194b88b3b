// top MAINDIR [NODEDIR...]: a live view of the board, or one frame of it.
#include <tavrin/bbs.h>
#include <tavrin/live_view.h>
#include <tavrin/program.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "admin/top_frame.h"
#if TAVRIN_TOP_SCREEN
#include "admin/top_screen.h"
#endif

// Opens the BBS, starts a watch with the words after MAINDIR as node directories, then runs the
// full-screen view or builds and prints a single frame. The screen needs an interactive terminal
// and neither --once nor --json. A build without the screen code reports that and goes on to the
// single frame, whose result then sets the exit code.
int admin::RunTop(const std::vector<std::string>& words) {
  if (words.empty()) return admin::UsageError("top needs MAINDIR");
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[0]);
  if (!bbs) return admin::kDataError;
  sysop::Result<sysop::LiveView> view = bbs->Watch(std::vector<std::string>(words.begin() + 1, words.end()));
  if (!view.ok()) return admin::Failed(view.error());
  const bool screen = !admin::OnceOutput && !admin::JsonOutput && sysop::InteractiveTerminal();
#if TAVRIN_TOP_SCREEN
  // The view lives in this function, so it must not be used once RunScreen has returned.
  if (screen) return top::RunScreen(view.value(), words[0]);
#else
  if (screen) admin::Report("this build has no full-screen view; one frame follows");
#endif
  const sysop::Result<sysop::Frame> frame = view.value().Build(0);
  if (!frame.ok()) return admin::Failed(frame.error());
  if (admin::JsonOutput) {
    admin::WriteJson(top::FrameJson(frame.value()));
  } else {
    std::fputs(top::FrameText(frame.value()).c_str(), stdout);
  }
  return admin::kOk;
}
