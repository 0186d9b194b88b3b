// Shared set-up of the platform tests: DOS paths that are host paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test {

// With DOS_DRIVES unset, drive C: is the host root and a host path such as
// /tmp/tvXXXXXX/f is also the DOS path of the same file.
class HostRootDrive {
 public:
  HostRootDrive() : drives_("DOS_DRIVES") {}

 private:
  ScopedEnv drives_;
};

// A file of 64 '.' bytes in a directory of its own, whose host path is also
// its DOS path.
struct DottedFile {
  explicit DottedFile(const char* name) : path(dir / name) {
    WriteFileBytes(path, std::vector<std::uint8_t>(64, '.'));
  }

  HostRootDrive drive;
  TempDir dir;
  std::string path;
};

inline std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace test
