#include "dataset/operation_lock.h"

OperationLock::OperationLock(const char* file_name, std::uint32_t offset, std::uint32_t length)
    : offset_(offset), length_(length) {
  if (ShareInstalled == 0) {
    held_ = true;
    return;
  }
  handle_ = SharedOpen(file_name, "r+b", static_cast<std::uint8_t>(platform::Sharing::kDenyNone));
  if (handle_ == nullptr) {
    FatalError("Unable to open: %s", file_name);
    return;
  }
  for (int round = 0; round < kRecordTransferAttempts && !held_; ++round)
    held_ = LockWithRetry(handle_, offset_, length_);
  if (!held_) FatalError("Possibly Corrupted Data File: %s", file_name);
}

OperationLock::~OperationLock() {
  if (handle_ == nullptr) return;
  if (held_) UnlockRange(handle_, offset_, length_);
  platform::Close(handle_);
}
