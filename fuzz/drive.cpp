/*
 * Keeps one scratch directory per process in g_root, which stays empty until the first DriveRoot
 * call; a normal exit removes the tree, but the abort in Disagree skips exit handlers and leaves
 * it.
 */
#include "drive.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

namespace {

std::string g_root;

void RemoveDrive() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

}  // namespace

const std::string& DriveRoot() {
  if (g_root.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) Disagree("cannot make the scratch drive");
    std::filesystem::create_directories(pattern + "/MAIN/MWORK");
    setenv("DOS_DRIVES", ("C=" + pattern).c_str(), 1);
    g_root = pattern;
    std::atexit(RemoveDrive);
  }
  return g_root;
}

void Disagree(const char* what) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::abort();
}

}  // namespace fuzz
