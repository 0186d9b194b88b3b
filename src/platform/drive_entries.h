// The entries of DOS_DRIVES as every host reads them; what makes a host
// directory valid, and its normal form, is each host's own. Internal to
// src/platform/.
#pragma once

#include <string>
#include <vector>

namespace platform::internal {

// One LETTER=HOSTDIR entry: the drive (0 for A:) and HOSTDIR as written.
struct DriveEntry {
  int drive = 0;
  std::string directory;
};

// The entries of a DOS_DRIVES value, in order, split at ';', each without the
// white space around it (a value typed with a blank after ';' or read from a
// file with its line end still names its drives). Entries that do not begin
// with a letter and '=' are left out.
std::vector<DriveEntry> DriveEntries(const std::string& value);

}  // namespace platform::internal
