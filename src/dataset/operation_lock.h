// A lock of a byte range held across a whole operation of several record
// transfers, such as a search of the user name index.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

// Taken on a handle of its own, opened deny-none on `file_name` for the
// operation and closed with the object: a retried record transfer may close
// and reopen the record file's own handle, which would drop a lock held
// through that one. The lock is waited for as a record transfer is,
// kRecordTransferAttempts rounds of LockWithRetry, then the fatal "Possibly
// Corrupted Data File: %s" (or "Unable to open: %s" when the file cannot be
// opened). Without the file-sharing module nothing is locked and the lock
// counts as held. The range must be one that no record transfer of the file
// touches, one of reserved_locks.h, and one process takes it once at a time:
// a second handle of the same process conflicts with the first.
class OperationLock {
 public:
  OperationLock(const char* file_name, std::uint32_t offset, std::uint32_t length);
  ~OperationLock();
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // False only after a fatal error whose handler returned.
  bool held() const { return held_; }

 private:
  platform::Stream* handle_ = nullptr;
  std::uint32_t offset_;
  std::uint32_t length_;
  bool held_ = false;
};
