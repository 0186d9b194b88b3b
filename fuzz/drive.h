// A scratch drive C: for the fuzz targets: a fresh host directory mounted
// through DOS_DRIVES, with the BBS's MAIN\MWORK inside it.
#pragma once

#include <cstdint>
#include <string>

namespace fuzz {

// The host directory of drive C:, made on first use and mounted from then on.
const std::string& DriveRoot();

// Stops the run with a message when a target disagrees with its model.
[[noreturn]] void Disagree(const char* what);

}  // namespace fuzz
