#include "text/file_copy.h"

#include <cstdint>
#include <memory>
#include <new>

#include "fileio/shared_file.h"

namespace tavrin {

namespace {

constexpr std::uint16_t kCopyBlockSize = 16384;
constexpr std::uint8_t kDenyWrite = static_cast<std::uint8_t>(platform::Sharing::kDenyWrite);

// One block of `bytes`, read as one item and written as one item.
bool CopyBlock(std::uint8_t* buffer, std::uint16_t bytes, platform::Stream* from, platform::Stream* to) {
  return LockedRead(buffer, bytes, 1, from) == 1 && LockedWrite(buffer, bytes, 1, to) == 1;
}

// False when a block fails, or when the source's length cannot be measured.
bool CopyContents(std::uint8_t* buffer, platform::Stream* from, platform::Stream* to) {
  std::int32_t remaining = FileLength(from);
  if (remaining < 0) return false;
  for (; remaining >= kCopyBlockSize; remaining -= kCopyBlockSize) {
    if (!CopyBlock(buffer, kCopyBlockSize, from, to)) return false;
  }
  return remaining == 0 || CopyBlock(buffer, static_cast<std::uint16_t>(remaining), from, to);
}

}  // namespace

void CopyFileKeepDate(const char* source, const char* destination) {
  const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kCopyBlockSize]);
  if (buffer == nullptr) return;
  platform::Stream* from = SharedOpen(source, "rb", kDenyWrite);
  if (from == nullptr) return;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  platform::Stream* to = nullptr;
  if (platform::GetDateTime(from, &date, &time) == platform::Status::kOk) {
    to = SharedOpen(destination, "wb", kDenyWrite);
  }
  // Bytes not known to be in the file must not pass for a complete copy.
  if (to != nullptr && CopyContents(buffer.get(), from, to) && platform::Flush(to) == 0) {
    platform::SetDateTime(to, date, time);
  }
  platform::Close(to);
  platform::Close(from);
}

}  // namespace tavrin
