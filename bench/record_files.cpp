/*
 * Switches record locking off directly, or on by detection that must succeed.
 */
#include "record_files.h"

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
