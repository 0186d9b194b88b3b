#include "dataset/opaque_records.h"

#include <cstdio>

#include "dataset/directories.h"

namespace tavrin {

std::int16_t MCONF_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\MCONF.DAT"); }
std::int16_t NETWORK_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\NETWORK.DAT"); }
std::int16_t FAREA_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\FAREA.DAT"); }
std::int16_t DOORS_TMP::Open() { return OpenInDirectory(*this, NodeDirectory, "NWORK\\DOORS.TMP"); }

// A name cut to fit `relative` still makes a full path too long to open.
std::int16_t EVENTS_DAT::Open(const char* name) {
  char relative[kPathSize];
  std::snprintf(relative, sizeof relative, "NWORK\\%s", name);
  return OpenInDirectory(*this, NodeDirectory, relative);
}

}  // namespace tavrin
