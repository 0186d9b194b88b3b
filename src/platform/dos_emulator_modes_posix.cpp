// The sharing modes of DOS programs run by DOSBox-X, which keeps them on the
// data file itself: a process-associated lock of byte 2^32, checked and then
// set by each open (deny-write: a read lock; deny-read and deny-all: a write
// lock; deny-none: none). An open of ours meets them by the DOS table, as far
// as a lock can tell it: a read lock there is a deny-write open, which
// refuses our writers; a write lock is a deny-read or deny-all open, which
// refuses every open of ours (the two are not told apart, so it is taken for
// deny-all). Our deny opens take such a lock too, as an OFD lock on the
// open's own descriptor, so it is held exactly as long as the open and goes
// with its descriptor: a read lock for a deny-write read, which refuses
// DOSBox-X's deny-read and deny-all opens; a write lock for a deny open that
// writes or denies reads, which refuses its deny-write opens as well (but
// from a read-only descriptor, of a file the user may not write, which can
// hold a read lock only). Our opens decide among themselves by their claims
// in the lock file; this lock only speaks to DOSBox-X.
//
// Checked and set at once: the lock a deny open takes is of the type it
// checks with, which the kernel grants only when nothing in the way stands.
// So a DOSBox-X deny open and ours never both pass. A deny-none open takes
// no lock: DOSBox-X's deny opens do not see it (as they do not see its own
// deny-none opens), and it checks only.
//
// Whole-file locks. Other programs lock the whole file (lockf of length 0,
// Wine's LockFile(0, 0, ~0, ~0), Samba's 0..2^63-2), and those locks cover
// byte 2^32 too. A DOS program's range is a 32-bit offset and a 32-bit
// length, so DOSBox-X's locks end below 2^33; a lock that ends below 2^33
// and covers 2^32, held by a process (not an open-file description), is a
// DOSBox-X mode lock, and any other lock is not a sharing mode. The kernel
// names one lock in the way; when that one is a wider lock, a mode lock
// could stand behind it, so the host's lock table is read for one (a file
// system that keeps its locks out of the table hides it). Where they meet:
// - A whole-file lock stands when our deny open sets its lock: the open
//   stands at once without it (a sharing mode never waits for a data lock),
//   and DOSBox-X, whose own check meets the whole-file lock meanwhile, does
//   not see it afterwards.
// - Our deny open stands when another program asks for a whole-file lock: a
//   shared one is granted; an exclusive one is refused by our lock, as it is
//   beside a DOSBox-X deny open, since that byte is the one DOSBox-X reads.
//   Deny-none opens, all the data layer's record files use, lock no byte.
// Nothing else of ours locks byte 2^32: data locks that reach it are refused.

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix_internal.h"

namespace platform::internal {

namespace {

constexpr off_t kModeByte = off_t{1} << 32;
// One past the last byte a DOS program's 32-bit offset and length reach.
constexpr off_t kDosReach = off_t{1} << 33;
// Locks that come and go between a refusal and the look after it.
constexpr int kSetAttempts = 100;

int ModeLock(int fd, int command, struct flock* lock) {
  return RetryOnInterrupt([&] { return fcntl(fd, command, lock); });
}

bool IsModeLock(bool per_open, off_t start, off_t end) {  // end: its last byte, -1 for no end
  return !per_open && start <= kModeByte && end >= kModeByte && end < kDosReach;
}

// Whether the host's lock table holds a DOSBox-X mode lock on the file that
// a lock of `type` would meet.
bool ModeLockInTable(int fd, short type) {
  struct stat info;
  if (RetryOnInterrupt([&] { return fstat(fd, &info); }) != 0) return false;
  for (const HeldLock& held : LocksOnFile(info.st_dev, info.st_ino)) {
    const TableLock& lock = held.lock;
    if ((type == F_WRLCK || lock.write) &&
        IsModeLock(lock.per_open, static_cast<off_t>(lock.start), lock.end))
      return true;
  }
  return false;
}

enum class InTheWay { kNothing, kMode, kOther };

// What a lock of `type` on the byte meets: a DOSBox-X open's mode, another
// lock, or nothing (any more). A file system without locks keeps no modes.
// Behind an OFD lock of the byte alone, another deny open of ours, none is
// looked for: a read lock there is an open that reads and denies writes, so
// every open that a hidden DOSBox-X lock would refuse (one that writes or
// denies reads) our claims refuse too; beside a write lock no other lock of
// the byte can stand.
InTheWay WhatIsInTheWay(int fd, short type) {
  struct flock lock = RangeOf(type, kModeByte, 1);
  if (ModeLock(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return InTheWay::kNothing;
  const bool per_open = lock.l_pid == -1;
  if (IsModeLock(per_open, lock.l_start, lock.l_len == 0 ? -1 : lock.l_start + lock.l_len - 1))
    return InTheWay::kMode;
  if (per_open && lock.l_start == kModeByte && lock.l_len == 1) return InTheWay::kOther;
  return ModeLockInTable(fd, type) ? InTheWay::kMode : InTheWay::kOther;
}

}  // namespace

Status MeetEmulatorModes(int fd, bool fd_writable, bool writes, bool denies_reads, bool denies_writes) {
  const short check = writes || denies_reads ? F_WRLCK : F_RDLCK;
  if (!denies_reads && !denies_writes)
    return WhatIsInTheWay(fd, check) == InTheWay::kMode ? Status::kConflict : Status::kOk;
  // A read-only descriptor can hold read locks only: it checks first.
  const short own = fd_writable ? check : F_RDLCK;
  if (own != check && WhatIsInTheWay(fd, check) == InTheWay::kMode) return Status::kConflict;
  // A lock that went between the refusal and the look is tried again.
  for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
    struct flock lock = RangeOf(own, kModeByte, 1);
    if (ModeLock(fd, F_OFD_SETLK, &lock) == 0) return Status::kOk;
    if (errno != EAGAIN && errno != EACCES) return Status::kOk;  // no locks here, so no modes
    switch (WhatIsInTheWay(fd, check)) {
      case InTheWay::kMode:
        return Status::kConflict;
      case InTheWay::kOther:
        return Status::kOk;  // behind another program's wider lock: stands without its own
      case InTheWay::kNothing:
        break;
    }
  }
  return Status::kConflict;
}

bool ReachesEmulatorModes(std::uint32_t offset, std::uint32_t length) {
  return std::uint64_t{offset} + length > static_cast<std::uint64_t>(kModeByte);
}

}  // namespace platform::internal
