/*
 * Takes a byte-range lock when an OperationLock is built and drops it when the object goes. Both
 * constructors end in Take, which gets its stream from LockHandle::For and then tries the lock in
 * rounds. When there is nothing to lock, Take sets held_ and leaves handle_ null, and the
 * destructor relies on that pair.
 */
#include "dataset/operation_lock.h"

#include <cstdio>
#include <cstring>

namespace tavrin {

platform::Stream* LockHandle::For(const char* file_name) {
  // Names are compared byte for byte, so another spelling of the same path closes this handle,
  // with its locks, and opens a new one.
  if (stream_ != nullptr && platform::IsOpen(stream_) && std::strcmp(file_name_, file_name) == 0)
    return stream_;
  Close();
  stream_ = SharedOpen(file_name, ReadOnlyOpens != 0 ? "rb" : "r+b",
                       static_cast<std::uint8_t>(platform::Sharing::kDenyNone));
  // Stored only after a successful open; after a failure the name stays empty and the next call
  // tries again.
  if (stream_ != nullptr) std::snprintf(file_name_, sizeof file_name_, "%s", file_name);
  return stream_;
}

void LockHandle::Close() {
  platform::Close(stream_);
  stream_ = nullptr;
  file_name_[0] = '\0';
}

OperationLock::OperationLock(const char* file_name, std::uint32_t offset, std::uint32_t length)
    : offset_(offset), length_(length) {
  Take(own_, file_name);
}

OperationLock::OperationLock(LockHandle& kept, const char* file_name, std::uint32_t offset,
                             std::uint32_t length, platform::LockKind kind)
    : offset_(offset), length_(length), shared_(kind == platform::LockKind::kShared) {
  Take(kept, file_name);
}

void OperationLock::Take(LockHandle& handle, const char* file_name) {
  if (ShareInstalled == 0) {
    held_ = true;
    return;
  }
  // A reader finds nothing to guard in a file that is not there.
  if (ReadOnlyOpens != 0 && FileExists(file_name) == 0) {
    held_ = true;
    return;
  }
  const OneWait wait;
  handle_ = handle.For(file_name);
  if (handle_ == nullptr) {
    ReportGiveUp();
    SayWhyOpenFailed(file_name, platform::OpenMode::kReadWrite, platform::Status::kFailed);
    FatalError("Unable to open: %s", file_name);
    return;
  }
  for (int round = 0; round < kRecordTransferAttempts && !held_; ++round)
    held_ =
        shared_ ? LockSharedWithRetry(handle_, offset_, length_) : LockWithRetry(handle_, offset_, length_);
  if (held_) return;
  ReportGiveUp();
  FatalError("Possibly Corrupted Data File: %s", file_name);
}

// The body runs before own_ is destroyed, so the operation's own handle is still open for the
// unlock.
OperationLock::~OperationLock() {
  if (held_ && handle_ != nullptr) UnlockRange(handle_, offset_, length_);
}

}  // namespace tavrin
