// The floors: the fewest system calls that a transfer's locking rule allows,
// written straight against the host. A locked transfer is an open-file-
// description lock of the bytes, one pread/pwrite and the unlock; an unlocked
// one is the pread/pwrite alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#include "bench_tree.h"

namespace bench {

inline void FloorLock(int fd, short type, off_t offset, std::size_t size) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = static_cast<off_t>(size);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) Die("floor lock");
}

inline void FloorRead(int fd, void* buffer, std::size_t size, off_t offset) {
  if (pread(fd, buffer, size, offset) != static_cast<ssize_t>(size)) Die("floor pread");
}

inline void FloorWrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  if (pwrite(fd, buffer, size, offset) != static_cast<ssize_t>(size)) Die("floor pwrite");
}

inline void FloorLockedRead(int fd, void* buffer, std::size_t size, off_t offset) {
  FloorLock(fd, F_WRLCK, offset, size);
  FloorRead(fd, buffer, size, offset);
  FloorLock(fd, F_UNLCK, offset, size);
}

inline void FloorLockedWrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  FloorLock(fd, F_WRLCK, offset, size);
  FloorWrite(fd, buffer, size, offset);
  FloorLock(fd, F_UNLCK, offset, size);
}

}  // namespace bench
