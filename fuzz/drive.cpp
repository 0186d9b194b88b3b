#include "drive.h"

#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.h"

namespace fuzz {

const std::string& DriveRoot() {
  // The tests' scratch drive C:, for the whole run: removed at exit.
  static const test::ScratchDrive drive;
  static const std::string root = [] {
    test::MakeDirectory(drive / "MAIN/MWORK");
    return drive.path();
  }();
  return root;
}

void Disagree(const char* what) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::abort();
}

}  // namespace fuzz
