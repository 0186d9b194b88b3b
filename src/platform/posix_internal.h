// What the POSIX sources of the platform layer share among themselves.
// Internal to src/platform/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::internal {

// ---- Paths (paths_posix.cpp) -------------------------------------------------

// The host path `dos_path` names when every name is spelled as given (after
// the renderings that CurrentDirectory and DosPath remembered), found without
// asking the file system anything: what an open tries first. Only a missing
// drive is reported (kPathNotFound); HostPath resolves case when this path
// turns out to be missing.
Status SpelledHostPath(const char* dos_path, std::string* host_path);

// Writes "PROGRAM: line" and a line end to standard error.
void Complain(const std::string& line);

// ---- The host's lock table (lock_table_posix.cpp) -----------------------------

// One line of the host's lock table (/proc/locks, or a descriptor's lock
// lines in /proc/PID/fdinfo/FD): a byte-range fcntl lock on one file.
struct TableLock {
  bool per_open = false;  // an open-file-description lock; else process-associated
  bool write = false;
  std::int64_t pid = 0;  // the owner of a process-associated lock; -1 for OFD locks
  std::uint64_t start = 0;
  std::int64_t end = -1;  // the last byte, or -1 for "to the end of the file"
};

// The byte-range fcntl locks on the file (device, inode), as the host's lock
// table lists them, each with its holder where the host can tell: for an OFD
// lock, the process that has a descriptor of the open that holds it.
struct HeldLock {
  TableLock lock;
  Holder holder;
};
std::vector<HeldLock> LocksOnFile(dev_t device, ino_t inode);

// The command name of a process, or "" when it cannot be read.
std::string CommandOf(std::int64_t pid);

}  // namespace platform::internal
