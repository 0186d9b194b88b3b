#include "record_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {

void SetLocking(bool active) {
  if (!active) {
    ShareInstalled = 0;
    return;
  }
  DetectShare("C:\\");
  if (ShareInstalled == 0) Die("byte-range locks are not available here");
}

}  // namespace bench
