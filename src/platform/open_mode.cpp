/*
 * Looks up fopen-style mode text in a fixed table, and tells which accesses a Sharing value
 * denies.
 */
#include <cstring>

#include "platform/platform.h"

namespace platform {

// The spelling must match exactly: "rb+", though fopen equates it with "r+b", returns false and
// leaves `*mode` untouched, as null does.
bool ParseOpenMode(const char* text, OpenMode* mode) {
  static constexpr struct {
    const char* text;
    OpenMode mode;
  } kModes[] = {{"r+b", OpenMode::kReadWrite},
                {"w+b", OpenMode::kCreateReadWrite},
                {"rb", OpenMode::kRead},
                {"wb", OpenMode::kCreateWrite}};
  for (const auto& entry : kModes) {
    if (text != nullptr && std::strcmp(text, entry.text) == 0) {
      *mode = entry.mode;
      return true;
    }
  }
  return false;
}

// kDenyAll satisfies both this and DeniesWrites.
bool DeniesReads(Sharing sharing) { return sharing == Sharing::kDenyAll || sharing == Sharing::kDenyRead; }

bool DeniesWrites(Sharing sharing) { return sharing == Sharing::kDenyAll || sharing == Sharing::kDenyWrite; }

}  // namespace platform
