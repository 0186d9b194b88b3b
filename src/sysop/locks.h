// Who holds what on a data file: its byte-range locks and the sharing claims
// of its opens, as the host's lock table shows them (sysop::Bbs::ListLocks and
// the live view of live_view.h).
//
// A public header: it includes only the standard library and its siblings,
// by their own names, so that it compiles installed as <tavrin/locks.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace sysop {

// A process that holds a lock or an open; pid 0 when the host cannot tell.
struct Holder {
  std::int64_t pid = 0;
  std::string command;  // its command name, when the host can tell
};

// One byte-range lock on a file.
struct LockInfo {
  std::uint64_t offset = 0;
  std::int64_t length = 0;  // -1: to the end of the file, however far it grows
  bool write = true;        // an exclusive lock; else a shared one
  bool per_open = true;     // held by an open (as the nodes' are); else by a process
  Holder holder;
  // On a directory's sharing lock file (SHARING.LCK): the file whose slot
  // the lock lies in and what its bytes claim, in a few words; else empty.
  std::string claim;
};

// One sharing claim on a file: an open with write access, or a deny-write open.
struct ClaimInfo {
  bool deny_write = false;
  Holder holder;
};

// The records a lock covers, 1-based; `last` is -1 for a lock to the end of
// the file.
struct CoveredRecords {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
// For records of `record_size` bytes (not 0).
TAVRIN_API CoveredRecords RecordsCovered(const LockInfo& lock, std::size_t record_size);

// Every lock on one file (by offset) and the claims of its opens.
struct FileLocks {
  std::string file;             // DOS path
  std::size_t record_size = 0;  // of its layout (record_fields.h); 0 when none is known
  bool asked = false;           // the file system keeps its locks out of the host's table: they were
                                // found by asking it, one for each range, without their holders
  std::vector<LockInfo> locks;
  std::vector<ClaimInfo> claims;
};

}  // namespace sysop
