// Character, line, string and formatted transfers on a shared stream, each
// made under one lock of the whole file: from byte 0 to the file's length
// measured at the call. Bytes that a put adds at the end lie outside that
// range. An empty file is never locked. While ShareInstalled is 0 no lock is
// taken at all and each operation is the plain stream call.
//
// When the lock is not obtained within the retries of LockWithRetry, or the
// file's length cannot be measured, nothing is transferred and the operation
// gives its time-out result, which looks like an ordinary end-of-file or
// failure result.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavrin {

// The next byte (0 to 255); -1 at end of file, on a read error or a time-out.
std::int16_t LockedGetChar(platform::Stream* stream);

// Writes `c` as one byte and has it in the file before the unlock. The byte
// written, or -1 on a write error or a time-out.
std::int16_t LockedPutChar(std::int16_t c, platform::Stream* stream);

// Reads at most n - 1 characters, up to and including a newline, and ends
// them with NUL. The buffer, or null at end of file, on a read error or a
// time-out; after a time-out the buffer is as it was.
char* LockedGetLine(char* buffer, std::int16_t n, platform::Stream* stream);

// Writes `text` without its terminator and has it in the file before the
// unlock. Non-negative on success, -1 on a write error or a time-out.
std::int16_t LockedPutString(const char* text, platform::Stream* stream);

// Formatted output, in the file before the unlock. The number of characters
// written, or a negative value on a write error or a time-out.
int LockedPrintf(platform::Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads a NUL-terminated string of at most n characters into `buffer`, which
// holds n + 1 bytes, consuming its NUL from the stream; at the limit the next
// byte is left unread, and at end of file or a read error the string ends
// there. Returns the pointer to the string's terminator in the buffer; after a
// time-out the buffer holds the empty string and the buffer itself is returned.
char* LockedReadString(char* buffer, std::uint16_t n, platform::Stream* stream);

}  // namespace tavrin
