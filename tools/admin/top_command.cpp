// top MAINDIR [NODEDIR...]: a live view of the board, or one frame of it.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "admin/top_frame.h"
#include "dataset/data_set.h"
#include "platform/platform.h"
#if TAVRIN_TOP_SCREEN
#include "admin/top_screen.h"
#endif

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

int admin::RunTop(const std::vector<std::string>& words) {
  if (words.empty()) return admin::UsageError("top needs MAINDIR");
  // The view creates nothing: without SYSDAT1.DAT there is no board to show.
  if (!admin::UseMainDirectory(words[0], "SYSDAT1.DAT", "; init creates it")) return admin::kDataError;
  std::vector<std::string> nodes;
  for (std::size_t i = 1; i < words.size(); ++i) {
    char node[kPathSize];
    if (!admin::ToDosPath(node, words[i])) return admin::kDataError;
    nodes.push_back(node);
  }
  DetectShare(MainDirectory);
  top::Viewer viewer(MainDirectory, nodes);
  const bool screen = !admin::OnceOutput && !admin::JsonOutput && platform::InteractiveTerminal();
#if TAVRIN_TOP_SCREEN
  if (screen) return top::RunScreen(viewer, words[0]);
#else
  if (screen) admin::Report("this build has no full-screen view; one frame follows");
#endif
  const top::Frame frame = viewer.Build(0);
  if (admin::JsonOutput) {
    admin::WriteJson(top::FrameJson(frame));
  } else {
    std::fputs(top::FrameText(frame).c_str(), stdout);
  }
  return admin::kOk;
}
