// A lock of a byte range held across a whole operation of several record
// transfers, such as a change of the user name index.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

namespace tavrin {

// A deny-none handle of one file kept open for the locks of its operations,
// so that after the first lock taking one opens nothing. A handle apart from
// the record file's own: a retried record transfer may close and reopen that
// one, which would drop a lock held through it.
class LockHandle {
 public:
  LockHandle() = default;
  ~LockHandle() { Close(); }
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;

  // The handle of `file_name`, opened first when it is not open on that name
  // (the first use, another file, or closed by CloseAllStreams). Null when
  // the file cannot be opened.
  platform::Stream* For(const char* file_name);
  // Closes the handle, which releases its locks. A process forked since it
  // was opened shares its locks: it closes the handle it inherited (the data
  // set's opening does) before it takes locks of its own.
  void Close();

 private:
  platform::Stream* stream_ = nullptr;
  char file_name_[kPathSize] = {};
};

// The lock is taken on a kept LockHandle, or on a handle opened deny-none on
// `file_name` for the operation and closed with the object. It is waited for
// as a record transfer is, kRecordTransferAttempts rounds of LockWithRetry,
// then the fatal "Possibly Corrupted Data File: %s" (or "Unable to open: %s"
// when the file cannot be opened). Without the file-sharing module nothing is
// locked or opened and the lock counts as held. While ReadOnlyOpens is set
// the file is opened for reading, so an exclusive lock is a shared one that
// still keeps every change out, and a missing file counts as held. The range must be one that no
// record transfer of the file touches, one of reserved_locks.h, and one
// process takes it once at a time: a second handle of the same process
// conflicts with the first.
class OperationLock {
 public:
  OperationLock(const char* file_name, std::uint32_t offset, std::uint32_t length);
  // A shared lock (kind kShared) admits other shared ones at once: for an
  // operation that only reads and must not meet a change half done.
  OperationLock(LockHandle& kept, const char* file_name, std::uint32_t offset, std::uint32_t length,
                platform::LockKind kind = platform::LockKind::kExclusive);
  ~OperationLock();
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // False only after a fatal error whose handler returned.
  bool held() const { return held_; }

 private:
  void Take(LockHandle& handle, const char* file_name);

  LockHandle own_;  // the handle of the operation alone, unless a kept one is given
  platform::Stream* handle_ = nullptr;
  std::uint32_t offset_;
  std::uint32_t length_;
  bool shared_ = false;
  bool held_ = false;
};

}  // namespace tavrin
