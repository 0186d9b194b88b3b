// What each host's stream source offers the parts of the stream calls that
// are the same on every host (open_mode.cpp, stream_text.cpp). Internal to
// src/platform/.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform::internal {

// Sets what LastFailure says; empty after a call that succeeded.
void NoteFailure(const std::string& reason);

// Sets the stream's error flag to `value` and returns what it was.
bool ExchangeErrorFlag(Stream* stream, bool value);

// Modes that empty the file once the open has passed the sharing check, and
// modes that create a missing file.
inline bool Empties(OpenMode mode) {
  return mode == OpenMode::kCreateReadWrite || mode == OpenMode::kCreateWrite;
}
inline bool Creates(OpenMode mode) { return Empties(mode) || mode == OpenMode::kReadWriteOrCreate; }

}  // namespace platform::internal
