// Shared set-up of the platform tests: DOS paths that are host paths.
#pragma once

#include <string>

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

inline std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace test
