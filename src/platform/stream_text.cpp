// The character, line, string and formatted transfers, on top of each host's
// GetChar and Write.

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/stream_host.h"

namespace platform {

namespace {
constexpr std::size_t kFormatBufferBytes = 1024;
}  // namespace

int PutChar(int c, Stream* stream) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return Write(stream, &byte, 1) == 1 ? byte : -1;
}

// As fgets: null when nothing was read before the end of the file, or when an
// error happened in this call; the error flag of an earlier call does not count.
char* GetLine(char* buffer, int size, Stream* stream) {
  if (!IsOpen(stream) || size <= 0) return nullptr;
  const bool earlier_error = internal::ExchangeErrorFlag(stream, false);
  int count = 0;
  bool ran_out = false;
  while (count < size - 1) {
    const int c = GetChar(stream);
    if (c < 0) {
      ran_out = true;
      break;
    }
    buffer[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  const bool this_error = internal::ExchangeErrorFlag(stream, earlier_error);
  if (this_error) internal::ExchangeErrorFlag(stream, true);
  if (this_error || (ran_out && count == 0)) return nullptr;
  buffer[count] = '\0';
  return buffer;
}

int PutString(const char* text, Stream* stream) {
  const std::size_t length = std::strlen(text);
  if (!IsOpen(stream)) return -1;
  return Write(stream, text, length) == length ? 0 : -1;
}

int VPrintf(Stream* stream, const char* format, std::va_list args) {
  if (!IsOpen(stream)) return -1;
  char small[kFormatBufferBytes];
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(small, sizeof small, format, measure);
  va_end(measure);
  if (length < 0) {
    internal::ExchangeErrorFlag(stream, true);
    return -1;
  }
  const std::size_t bytes = static_cast<std::size_t>(length);
  std::vector<char> large;
  const char* text = small;
  if (bytes >= sizeof small) {
    large.resize(bytes + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    text = large.data();
  }
  return Write(stream, text, bytes) == bytes ? length : -1;
}

}  // namespace platform
