// A copy of a file that keeps the source's DOS date and time of last change.
#pragma once

namespace tavrin {

// Copies `source` to `destination` (created or emptied) in 16384-byte blocks,
// each read and written under a lock of its own bytes. Both files are opened
// deny-write, so no other process writes either of them meanwhile, and a copy
// of a file onto itself under another name is refused like any sharing
// conflict, leaving the file as it was. Only a complete copy gets the source's
// date and time; a failed one leaves what was written so far. Nothing is
// reported: a missing source (given up at once) creates nothing, and a source
// whose date cannot be read is not copied.
void CopyFileKeepDate(const char* source, const char* destination);

}  // namespace tavrin
