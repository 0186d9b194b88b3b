// What the POSIX sources of the platform layer share among themselves.
// Internal to src/platform/.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/sharing_protocol.h"

struct stat;
struct flock;

namespace platform::internal {

// ---- Paths (paths_posix.cpp) -------------------------------------------------

// The host path `dos_path` names when every name is spelled as given (after
// the renderings that CurrentDirectory and DosPath remembered), found without
// asking the file system anything: what an open tries first. Only a missing
// drive is reported (kPathNotFound); HostPath resolves case when this path
// turns out to be missing.
Status SpelledHostPath(const char* dos_path, std::string* host_path);

// "permission denied: USER cannot DOING PATH (rw-r-----, owner O, group G)":
// the file or directory whose mode refused this process, and that mode.
std::string PermissionDenied(const std::string& path, const char* doing);

// The path of the entry of the host directory `directory` that `name`
// means, matched as each name of a DOS path is: the exact spelling, else
// the one entry that matches without regard to case, else `name` itself.
// False, after a line on standard error, when several match and none is
// spelled as given.
bool EntryPathIn(std::string_view directory, std::string_view name, std::string* path);

// Writes "PROGRAM: line" and a line end to standard error.
void Complain(const std::string& line);

// ---- System calls (platform_posix.cpp) --------------------------------------
// Each passes its fault checkpoint first; EINTR is retried but in close.

template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

int SysOpen(const char* path, int flags);  // O_CLOEXEC added; creates mode 0666 less umask
void SysClose(int fd);
int SysFstat(int fd, struct stat* info, FaultPoint point);
int SysLock(int fd, int command, struct flock* lock, FaultPoint point);

// The lock request for `length` bytes from `start` (0: to the end of the file).
struct flock RangeOf(short type, off_t start, off_t length);

// fcntl(F_OFD_SETLKW) for at most `milliseconds`: 0, or -1 with errno EINTR
// when the time passed (or another signal came) first.
int WaitingLock(int fd, struct flock* lock, std::uint32_t milliseconds);

// Gives a file or directory the program just created the permissions of
// those who may write `parent`, whatever the umask: the parent's group,
// read and write (and search, for a directory; a directory also passes its
// group on) for that group when the parent is group-writable, and nothing
// for others, even where they may write or read the parent: a stranger
// who could open a file could lock it and hold up every node. Best effort:
// a change the host refuses leaves what the creation gave.
void FitToDirectory(int fd, const std::string& parent, bool directory);

// ---- Sharing claims (sharing_claims_posix.cpp) ---------------------------------

struct ClaimHolder;

// The sharing claim of one stream: the lock-file descriptor it is held
// through (null when it holds none), the file's write slot there, and the
// accesses it claims through the process's shared descriptor.
struct Claim {
  ClaimHolder* holder = nullptr;
  std::int64_t slot = 0;
  bool reads = false;
  bool writes = false;
};

// Takes the claim of an open of the file at `host_path` with `roles`, once:
// kOk; kConflict when a conflicting open stands (or one still deciding
// outlasts a short spin); kAccessDenied, after a line, when the lock file
// cannot be used or was replaced; kFailed otherwise. A deny-none read that
// cannot have the lock file takes none.
Status TakeClaim(const std::string& host_path, const sharing::Roles& roles, Claim* claim);
// Gives the claim up; `exiting`: only forgets it, since the process's
// descriptors and their locks go with it at exit.
void ReleaseClaim(Claim* claim, bool exiting = false);

// Waits up to `milliseconds` until no open holds the claims that refuse an
// open of the file at `host_path` with `roles`: kOk, kConflict when the
// time passed first, kFailed when the lock file cannot be had (see
// OpenWait).
Status AwaitClaimsGone(const std::string& host_path, const sharing::Roles& roles, std::uint32_t milliseconds);

// A descriptor of the lock file of the directory `directory`, which this
// process keeps for its claims there; -1 when it cannot be had.
int SharedLockFileIn(const std::string& directory);

// The lock file that holds the claims on `host_path`, and its slot there.
std::string LockFileOf(const std::string& host_path);
std::int64_t SlotOf(const std::string& host_path);
// Whether a lock from `first` to `end` (-1: no end) on the lock file is a
// claim of write access, or of deny-write, in `slot`.
bool CoversWriterClaim(std::uint64_t first, std::int64_t end, std::int64_t slot);
bool CoversDenyWriteClaim(std::uint64_t first, std::int64_t end, std::int64_t slot);

// ---- Coherent locked reads (coherence_posix.cpp) ------------------------------

// What a GlusterFS client whose command line (as its .meta/cmdline shows it)
// and active volfile are these, its client translators running with
// strict-locks on or not, must change for its locked reads to see every
// host's writes, as the commands that do it ("mount it with -o ...; gluster
// volume set VOLUME OPTION VALUE; ..."), each setting missing on its own
// named; empty when none.
std::string GlusterfsChanges(const std::string& command_line, const std::string& volfile, bool strict_locks,
                             const std::string& volume);

// ---- DOSBox-X's sharing modes (dos_emulator_modes_posix.cpp) -----------------

// Decides an open of the data file open as `fd` (a descriptor open for
// writing when `fd_writable`) against the sharing modes that DOSBox-X keeps
// on the file, and for a deny open takes, on `fd`, the lock by which DOSBox-X
// sees it: kOk, or kConflict when a DOSBox-X open that conflicts stands.
Status MeetEmulatorModes(int fd, bool fd_writable, bool writes, bool denies_reads, bool denies_writes);
// Whether a data lock of `length` bytes from `offset` reaches the byte where
// DOSBox-X keeps sharing modes (no lock of ours may).
bool ReachesEmulatorModes(std::uint32_t offset, std::uint32_t length);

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
