// A stream's state as every host keeps it, and the calls each host's source
// gives the stream calls that are the same everywhere (stream.cpp,
// stream_text.cpp). Internal to src/platform/.
//
// Each host defines `class Stream` as a StreamState with what its handle
// needs besides (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::internal {

inline constexpr std::size_t kReadAheadBytes = 4096;

struct HeldRange {
  std::uint32_t offset;
  std::uint32_t length;
};

struct StreamState {
  std::intptr_t handle = -1;  // the host's descriptor or handle; -1 once closed
  bool readable = false;
  bool writable = false;
  std::int64_t position = 0;
  bool at_end = false;
  bool error = false;
  std::vector<HeldRange> held;
  std::string name;  // the DOS path given to Open
  // ahead[next .. end) are the file's bytes from `position` on.
  std::size_t ahead_next = 0;
  std::size_t ahead_end = 0;
  unsigned char ahead[kReadAheadBytes];
  // The registry of every stream Open made and Close has not freed.
  Stream* previous = nullptr;
  Stream* next = nullptr;
};

// ---- Given by each host ------------------------------------------------------
StreamState& StateOf(Stream* stream);
const StreamState& StateOf(const Stream* stream);
// Positioned transfers through the stream's handle, each past its checkpoint:
// the bytes transferred, 0 at the end of the file, -1 on an error.
long long HostRead(Stream* stream, void* buffer, std::size_t bytes, std::int64_t offset);
long long HostWrite(Stream* stream, const void* buffer, std::size_t bytes, std::int64_t offset);
// The file's length, or -1 when it cannot be read.
std::int64_t HostLength(Stream* stream);
// A lock of `kind` waiting up to `milliseconds` (0: never waiting), and its
// unlock; `length` is not 0.
Status HostLock(Stream* stream, std::uint32_t offset, std::uint32_t length, LockKind kind,
                std::uint32_t milliseconds);
bool HostUnlock(Stream* stream, std::uint32_t offset, std::uint32_t length);
// Closes the handle, releasing its locks and its sharing claim.
void HostClose(Stream* stream);
void HostFree(Stream* stream);  // deletes the host's Stream

// ---- Given by stream.cpp ---------------------------------------------------
// Adds a stream that Open made to the registry that CloseAll walks.
void Register(Stream* stream);
// The registered streams: the first one, then each one's `next`.
Stream* FirstStream();

}  // namespace platform::internal
