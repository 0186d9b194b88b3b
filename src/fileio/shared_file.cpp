#include "fileio/shared_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::int16_t ShareInstalled = 0;
std::int16_t HoldLock = 0;
FatalErrorHandler FatalError = DefaultFatalError;

namespace {

constexpr std::size_t kFatalMessageSize = 1024;

bool LockingActive(std::uint32_t length) { return ShareInstalled != 0 && length != 0; }

// The bytes of `count` items of `size`: the full product, so that a lock
// always covers every byte transferred.
std::uint32_t TransferLength(std::uint16_t size, std::uint16_t count) {
  return static_cast<std::uint32_t>(size) * static_cast<std::uint32_t>(count);
}

std::uint32_t Position32(platform::Stream* stream) {
  return static_cast<std::uint32_t>(platform::Tell(stream));
}

}  // namespace

std::int16_t DefaultFatalError(const char* format, ...) {
  char* message = static_cast<char*>(std::malloc(kFatalMessageSize));
  if (message != nullptr) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, kFatalMessageSize, format, args);
    va_end(args);
    std::fwrite(message, 1, std::strlen(message), stdout);
    std::free(message);
  }
  std::exit(1);
}

void DetectShare() { ShareInstalled = platform::SharingModulePresent() ? 1 : 0; }

std::int16_t LockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return platform::Lock(handle, offset, length) == platform::Status::kOk ? 0 : 1;
}

std::int16_t UnlockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return platform::Unlock(handle, offset, length) == platform::Status::kOk ? 0 : 1;
}

bool LockWithRetry(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    if (LockRange(handle, offset, length) == 0) return true;
    platform::Pause();
  }
  return false;
}

platform::Status OpenWithRetry(const char* path, platform::OpenMode mode, platform::Sharing sharing,
                               platform::Stream** stream) {
  platform::Status status = platform::Status::kFailed;
  *stream = nullptr;
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    platform::OpenResult result = platform::Open(path, mode, sharing);
    status = result.status;
    if (status == platform::Status::kOk) {
      *stream = result.stream;
      return status;
    }
    if (status == platform::Status::kFileNotFound || status == platform::Status::kPathNotFound) return status;
    platform::Pause();
  }
  return status;
}

platform::Stream* SharedOpen(const char* path, const char* mode, std::uint8_t sharing) {
  platform::OpenMode open_mode;
  if (!platform::ParseOpenMode(mode, &open_mode)) return nullptr;
  if (sharing != static_cast<std::uint8_t>(platform::Sharing::kDenyNone) &&
      sharing != static_cast<std::uint8_t>(platform::Sharing::kDenyWrite))
    return nullptr;
  platform::Stream* stream;
  OpenWithRetry(path, open_mode, static_cast<platform::Sharing>(sharing), &stream);
  return stream;
}

std::uint16_t LockedRead(void* buffer, std::uint16_t size, std::uint16_t count, platform::Stream* stream) {
  const std::uint32_t offset = Position32(stream);
  const std::uint32_t length = TransferLength(size, count);
  if (LockingActive(length) && !LockWithRetry(stream, offset, length)) return 0;
  const std::size_t bytes = platform::Read(stream, buffer, length);
  if (LockingActive(length) && HoldLock == 0) UnlockRange(stream, offset, length);
  return size == 0 ? 0 : static_cast<std::uint16_t>(bytes / size);
}

std::uint16_t LockedWrite(const void* buffer, std::uint16_t size, std::uint16_t count,
                          platform::Stream* stream) {
  const std::uint32_t offset = Position32(stream);
  const std::uint32_t length = TransferLength(size, count);
  if (LockingActive(length) && HoldLock == 0 && !LockWithRetry(stream, offset, length)) return 0;
  HoldLock = 0;
  // Block writes go straight to the file, so the bytes are there before the unlock.
  const std::size_t bytes = platform::Write(stream, buffer, length);
  if (LockingActive(length)) UnlockRange(stream, offset, length);
  return size == 0 ? 0 : static_cast<std::uint16_t>(bytes / size);
}

platform::Status OpenForUpdate(const char* path, platform::Stream** stream) {
  const platform::Status status =
      OpenWithRetry(path, platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone, stream);
  if (status != platform::Status::kFileNotFound) return status;
  return OpenWithRetry(path, platform::OpenMode::kReadWriteOrCreate, platform::Sharing::kDenyNone, stream);
}

bool JoinPath(char* dst, const char* dir, const char* name) {
  const std::size_t dir_length = std::strlen(dir);
  const bool separator = dir_length == 0 || dir[dir_length - 1] != '\\';
  const std::size_t total = dir_length + (separator ? 1 : 0) + std::strlen(name);
  std::snprintf(dst, kPathSize, "%s%s%s", dir, separator ? "\\" : "", name);
  return total < static_cast<std::size_t>(kPathSize);
}

char* MakePath(char* dst, const char* dir, const char* name) {
  if (!JoinPath(dst, dir, name)) FatalError("Unable to open: %s", dst);
  return dst;
}

std::int16_t FileExists(const char* path) { return platform::Exists(path) ? 1 : 0; }

std::int32_t FileLength(platform::Stream* stream) {
  return static_cast<std::int32_t>(platform::Length(stream));
}
