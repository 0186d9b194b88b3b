#include "fileio/locked_stream.h"

#include <cstdarg>

#include "fileio/shared_file.h"

namespace tavrin {

namespace {

// Runs `transfer` under the whole-file lock and returns its result, or
// `timed_out` without running it when the lock is not obtained. A length that
// cannot be measured names no range to lock, so it counts as a time-out too.
template <typename Result, typename Transfer>
Result UnderWholeFileLock(platform::Stream* stream, Result timed_out, Transfer transfer) {
  const std::int32_t length = FileLength(stream);
  if (length < 0) return timed_out;
  const std::uint32_t range = static_cast<std::uint32_t>(length);
  const bool locking = ShareInstalled != 0 && range != 0;
  if (locking && !LockWithRetry(stream, 0, range)) return timed_out;
  const Result result = transfer();
  if (locking) UnlockRange(stream, 0, range);
  return result;
}

// A put's result once its bytes are pushed to the file; `failed` when they
// cannot be, since other nodes would not see them after the unlock.
template <typename Result>
Result Flushed(platform::Stream* stream, Result result, Result failed) {
  return platform::Flush(stream) == 0 ? result : failed;
}

// Stores characters until a NUL (consumed, and kept as the terminator), the
// limit, or the end of the stream; the end-of-file value is never stored.
// buffer[0] is NUL on entry. Returns the place of the terminator.
char* ReadString(char* buffer, std::uint16_t n, platform::Stream* stream) {
  std::uint16_t stored = 0;
  while (stored < n) {
    const int c = platform::GetChar(stream);
    if (c < 0) break;
    buffer[stored] = static_cast<char>(c);
    if (c == 0) break;
    buffer[++stored] = '\0';
  }
  return buffer + stored;
}

}  // namespace

std::int16_t LockedGetChar(platform::Stream* stream) {
  return UnderWholeFileLock(stream, std::int16_t{-1},
                            [&] { return static_cast<std::int16_t>(platform::GetChar(stream)); });
}

std::int16_t LockedPutChar(std::int16_t c, platform::Stream* stream) {
  return UnderWholeFileLock(stream, std::int16_t{-1}, [&] {
    return Flushed(stream, static_cast<std::int16_t>(platform::PutChar(c, stream)), std::int16_t{-1});
  });
}

char* LockedGetLine(char* buffer, std::int16_t n, platform::Stream* stream) {
  return UnderWholeFileLock(stream, static_cast<char*>(nullptr),
                            [&] { return platform::GetLine(buffer, n, stream); });
}

std::int16_t LockedPutString(const char* text, platform::Stream* stream) {
  return UnderWholeFileLock(stream, std::int16_t{-1}, [&] {
    return Flushed(stream, static_cast<std::int16_t>(platform::PutString(text, stream)), std::int16_t{-1});
  });
}

int LockedPrintf(platform::Stream* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int result = UnderWholeFileLock(
      stream, -1, [&] { return Flushed(stream, platform::VPrintf(stream, format, args), -1); });
  va_end(args);
  return result;
}

char* LockedReadString(char* buffer, std::uint16_t n, platform::Stream* stream) {
  buffer[0] = '\0';
  return UnderWholeFileLock(stream, buffer, [&] { return ReadString(buffer, n, stream); });
}

}  // namespace tavrin
