// Sharing claims of opens on a POSIX host: the lock file's descriptors and
// the open-file-description locks (F_OFD_SETLK/GETLK) that the decision of
// sharing_protocol.cpp takes on it.
//
// The lock file takes the permissions of the directory's writers (see
// FitToDirectory): whoever may write the files may take claims, and nobody
// else may open it, so that no stranger's lock can stand in an open's way.
//
// A process's deny-none opens share one descriptor of each lock file (they
// never conflict with each other; the last of its streams of a file with an
// access to close gives that access's claim up); every open that denies
// anything has a descriptor of its own, so that it meets the other opens of
// its own process too. An open without write access opens the lock file
// read-only where it may not write it. A deny-none read that cannot have it
// at all (one that may not make it in the directory, or a read-only mount)
// stands without a claim, as deny-none reads did before they claimed, and
// deny-read opens do not see it.
//
// A lock file deleted, renamed or replaced while a process holds claims in
// it splits them from those of opens that find the file at the name since:
// before each claim the process checks that every lock file it holds claims
// in is still the file at its name, and refuses the open with a line
// otherwise; after its decision, that the file it decided in still is, and
// decides again in the new one otherwise.
//
// At exit the streams' closes leave every descriptor, and so every claim,
// to the kernel, which drops them with the process: no claim outlives it.
//
// Fork: a child shares the descriptors of its parent's lock files. It never
// adds to their claims or gives one up (they are its parent's); it opens
// descriptors of its own for its later streams, and closes its copies once
// the last stream it inherited is closed.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/posix_internal.h"
#include "platform/sharing_protocol.h"

namespace platform::internal {

using sharing::kDenyWrite;
using sharing::kWriter;

struct ClaimHolder {
  int fd = -1;
  bool shared = false;  // the deny-none writers' descriptor of the lock file
  bool frozen = false;  // a shared descriptor inherited through fork
  std::string path;     // the lock file's host path
  dev_t device = 0;     // the file it was opened as
  ino_t inode = 0;
  int streams = 0;                           // streams whose claim is held through it
  std::vector<std::pair<off_t, int>> slots;  // on a shared one: streams per access byte claimed
};

namespace {

// Every descriptor of a lock file this process has, shared or not. Never
// destroyed: they live as long as the process, and exit handlers may still
// close streams through them.
std::vector<ClaimHolder*>& g_holders = *new std::vector<ClaimHolder*>;

// How often an open begins again because the lock file it decided in lost
// its name meanwhile, before it gives up.
constexpr int kNameAttempts = 3;

int SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = RangeOf(type, start, length);
  return SysLock(fd, F_OFD_SETLK, &lock, FaultPoint::kOpen);
}

// Gives claims up. Not a checkpoint: giving up cannot be made to fail.
void Withdraw(int fd, off_t start, off_t length) {
  struct flock lock = RangeOf(F_UNLCK, start, length);
  RetryOnInterrupt([&] { return fcntl(fd, F_OFD_SETLK, &lock); });
}

// A claim the lock file's file system cannot keep is said in a line, and
// is permanent; anything else as any lock.
Status ClaimFailure(const std::string& path, int error) {
  if (error == EAGAIN || error == EACCES) return Status::kConflict;
  if (error != ENOLCK && error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) return Status::kFailed;
  Complain(sharing::CannotKeepSharingModes(
      path, std::string(std::strerror(error)) + " (" + sharing::kNoByteRangeLocks + ")"));
  return Status::kAccessDenied;
}

// One open's claim in `slot`, through the descriptor of `holder`.
class PosixClaimBytes final : public sharing::ClaimBytes {
 public:
  PosixClaimBytes(const ClaimHolder& holder, off_t slot) : holder_(holder), slot_(slot) {}

  Status Claim(std::int64_t first, std::int64_t length) override {
    if (SetLock(holder_.fd, F_RDLCK, slot_ + first, length) == 0) return Status::kOk;
    return ClaimFailure(holder_.path, errno);
  }

  // A read lock's probe meets write locks only; one that covers no deciding
  // byte is a standing open's, never a look's.
  bool StandingInTheWay(std::int64_t first, std::int64_t length) override {
    struct flock probe = RangeOf(F_RDLCK, slot_ + first, length);
    if (SysLock(holder_.fd, F_OFD_GETLK, &probe, FaultPoint::kOpen) != 0 || probe.l_type != F_WRLCK)
      return false;
    const std::int64_t slot = SlotAt(first);
    return !Covers(probe, slot + sharing::kAccessDeciding) && !Covers(probe, slot + sharing::kDenialDeciding);
  }

  void Withdraw(std::int64_t first, std::int64_t length) override {
    internal::Withdraw(holder_.fd, slot_ + first, length);
  }

  // The kernel names one lock in the way, and its range tells whether it
  // covers a deciding byte. Claims are read locks: a write lock is a look.
  sharing::Seen Look(std::int64_t first, std::int64_t length) override {
    sharing::Seen seen;
    struct flock probe = RangeOf(F_WRLCK, slot_ + first, length);
    if (SysLock(holder_.fd, F_OFD_GETLK, &probe, FaultPoint::kOpen) != 0) {
      seen.failed = true;
      return seen;
    }
    if (probe.l_type == F_UNLCK) return seen;
    seen.held = true;
    if (probe.l_type == F_WRLCK) {
      seen.looking = true;
      return seen;
    }
    const std::int64_t slot = SlotAt(first);
    seen.access_deciding = Covers(probe, slot + sharing::kAccessDeciding);
    seen.denial_deciding = Covers(probe, slot + sharing::kDenialDeciding);
    return seen;
  }

  bool LooksPastOwnClaims() const override { return true; }
  // Never asked: the kernel's looks see past this open's claims.
  Status ClaimAlone(std::int64_t) override { return Status::kFailed; }

 private:
  static std::int64_t SlotAt(std::int64_t byte) { return byte - byte % sharing::kSlotBytes; }

  // Whether the lock that F_OFD_GETLK found covers `byte` from the write slot.
  bool Covers(const struct flock& lock, std::int64_t byte) const {
    const off_t start = lock.l_start - slot_;
    const off_t end = lock.l_len == 0 ? INT64_MAX : start + lock.l_len;  // one past its last byte
    return start <= byte && end > byte;
  }

  const ClaimHolder& holder_;
  off_t slot_;
};

Status Decide(const ClaimHolder& holder, off_t slot, const sharing::Roles& roles) {
  PosixClaimBytes bytes(holder, slot);
  return sharing::Decide(bytes, roles);
}

// A view of `host_path`: every claiming open asks for its directory.
std::string_view DirectoryOf(const std::string& host_path) {
  const std::size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string_view("/") : std::string_view(host_path).substr(0, slash);
}

// The lock file of `directory`, its name matched as a data file's is, so
// that a lock file another host made in another case is the one used.
// False, after a line, when several names match and none is spelled so.
bool LockFileIn(std::string_view directory, std::string* path) {
  return EntryPathIn(directory, sharing::kLockFileName, path);
}

// Opens the lock file, creating it with its directory's permissions when it
// is missing; for an open without write access (`reads_only`), read-only
// where it may not be written, since claims are shared locks. -1 with errno
// set when it cannot be had.
int OpenLockFile(const std::string& path, bool reads_only) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK;
  int fd = SysOpen(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = SysOpen(path.c_str(), flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      FitToDirectory(fd, std::string(DirectoryOf(path)), /*directory=*/false);
    } else if (errno == EEXIST) {
      fd = SysOpen(path.c_str(), flags);
    }
  }
  if (fd < 0 && reads_only && (errno == EACCES || errno == EROFS)) {
    const int error = errno;
    fd = SysOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) errno = error;
  }
  return fd;
}

// Whether a lock file that cannot be had leaves a deny-none read to stand
// without a claim: one it may not make or write, or a read-only mount.
bool ReaderStandsUnclaimed(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOENT;
}

// The line and status of a lock file that cannot be opened.
Status LockFileFailure(const std::string& path, int error) {
  switch (error) {
    case EACCES:
    case EPERM: {
      // The lock file's own mode, or the directory's where it cannot be made.
      struct stat info;
      Complain(sharing::CannotKeepSharingModes(
          path, stat(path.c_str(), &info) == 0
                    ? PermissionDenied(path, "read and write")
                    : PermissionDenied(std::string(DirectoryOf(path)), "create files in") + " (" +
                          sharing::kDirectoriesMustBeWritable + ")"));
      return Status::kAccessDenied;
    }
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EISDIR:
      Complain(sharing::CannotKeepSharingModes(
          path, std::string(std::strerror(error)) + " (" + sharing::kDirectoriesMustBeWritable + ")"));
      return Status::kAccessDenied;
    case EMFILE:  // this process's own descriptors, which LastFailure names
      return Status::kAccessDenied;
    default:
      return Status::kFailed;
  }
}

// A holder of the lock file just opened at `path` as `fd`.
ClaimHolder* NewHolder(int fd, bool shared, const std::string& path) {
  struct stat info {};
  fstat(fd, &info);
  return new ClaimHolder{fd, shared, false, path, info.st_dev, info.st_ino, shared ? 0 : 1, {}};
}

// Whether the holder's lock file is still the one at its name: a file
// deleted, renamed or replaced is not, and claims in it no longer meet
// those of opens that found the file at the name since.
bool IsNamed(const ClaimHolder& holder) {
  struct stat named;
  return stat(holder.path.c_str(), &named) == 0 && named.st_dev == holder.device &&
         named.st_ino == holder.inode;
}

// Closes a holder's descriptor (but at exit) and forgets it.
void Forget(ClaimHolder* holder, bool exiting = false) {
  if (!exiting) SysClose(holder->fd);
  std::erase(g_holders, holder);
  delete holder;
}

// False, after a line, when a lock file this process holds claims in no
// longer has its name. Descriptors that hold none are not asked about.
bool HoldersNamed() {
  for (const ClaimHolder* holder : g_holders) {
    if (holder->streams > 0 && !IsNamed(*holder)) {
      Complain(sharing::LockFileGone(holder->path));
      return false;
    }
  }
  return true;
}

// In a child made by fork: stop using the parent's shared descriptors.
void FreezeShared() {
  for (std::size_t i = 0; i < g_holders.size();) {
    ClaimHolder* holder = g_holders[i];
    if (holder->shared) holder->frozen = true;
    if (holder->shared && holder->streams == 0) {
      Forget(holder);
    } else {
      ++i;
    }
  }
}

// How many streams of the process claim the access byte `byte` through the
// shared descriptor; null for none.
int* SlotCount(ClaimHolder* holder, off_t byte) {
  for (auto& [held, count] : holder->slots) {
    if (held == byte) return &count;
  }
  return nullptr;
}

// The access bytes of the roles, from the write slot.
std::vector<off_t> AccessBytes(const sharing::Roles& roles) {
  std::vector<off_t> bytes;
  if (roles.writes) bytes.push_back(kWriter);
  if (roles.reads) bytes.push_back(sharing::kReader);
  return bytes;
}

// The shared descriptor of the lock file at `path`, opened on first use;
// `quiet`: without a line when it cannot be had; `reads_only`: for opens
// without write access.
Status SharedHolder(const std::string& path, ClaimHolder** holder, bool quiet = false,
                    bool reads_only = false) {
  static const bool registered = pthread_atfork(nullptr, nullptr, FreezeShared) == 0;
  (void)registered;
  for (ClaimHolder* shared : g_holders) {
    if (!shared->shared || shared->frozen || shared->path != path) continue;
    // One that holds no claim and lost its name is of no use: the file at
    // the name serves.
    if (shared->streams == 0 && !IsNamed(*shared)) {
      Forget(shared);
      break;
    }
    *holder = shared;
    return Status::kOk;
  }
  const int fd = OpenLockFile(path, reads_only);
  if (fd < 0) return quiet ? Status::kFailed : LockFileFailure(path, errno);
  *holder = NewHolder(fd, true, path);
  g_holders.push_back(*holder);
  return Status::kOk;
}

// The claims below set `moved` when the lock file lost its name while the
// open decided in it: the open then holds nothing new and begins again.

// A deny-none open's claim, through the process's shared descriptor: only
// the accesses that no other stream of the process claims yet are decided.
Status ClaimSharing(const std::string& path, off_t slot, const sharing::Roles& roles, Claim* claim,
                    bool* moved) {
  ClaimHolder* holder = nullptr;
  Status status = SharedHolder(path, &holder, /*quiet=*/!roles.writes, /*reads_only=*/!roles.writes);
  if (status != Status::kOk) {
    if (!roles.writes && ReaderStandsUnclaimed(errno)) return Status::kOk;
    return roles.writes ? status : LockFileFailure(path, errno);
  }
  sharing::Roles missing;
  missing.writes = roles.writes && SlotCount(holder, slot + kWriter) == nullptr;
  missing.reads = roles.reads && SlotCount(holder, slot + sharing::kReader) == nullptr;
  if (missing.Claims()) {
    status = Decide(*holder, slot, missing);
    if (status != Status::kFailed && !IsNamed(*holder)) {
      if (status == Status::kOk) {
        for (const off_t byte : AccessBytes(missing)) Withdraw(holder->fd, slot + byte, 1);
      }
      *moved = true;
      return status;
    }
    if (status != Status::kOk) return status;
  }
  for (const off_t byte : AccessBytes(roles)) {
    if (int* count = SlotCount(holder, slot + byte)) {
      ++*count;
    } else {
      holder->slots.emplace_back(slot + byte, 1);
    }
  }
  ++holder->streams;
  claim->holder = holder;
  claim->reads = roles.reads;
  claim->writes = roles.writes;
  return Status::kOk;
}

// The claim of an open that denies anything, through a descriptor of its own.
Status ClaimDenying(const std::string& path, off_t slot, const sharing::Roles& roles, Claim* claim,
                    bool* moved) {
  const int fd = OpenLockFile(path, !roles.writes);
  if (fd < 0) {
    // On a read-only file system nobody can write the file, nor claim.
    if (errno == EROFS && !roles.writes) return Status::kOk;
    return LockFileFailure(path, errno);
  }
  ClaimHolder* holder = NewHolder(fd, false, path);
  const Status status = Decide(*holder, slot, roles);
  *moved = status != Status::kFailed && !IsNamed(*holder);
  if (status != Status::kOk || *moved) {
    SysClose(fd);
    delete holder;
    return status;
  }
  g_holders.push_back(holder);
  claim->holder = holder;
  return Status::kOk;
}

}  // namespace

int SharedLockFileIn(const std::string& directory) {
  std::string path;
  ClaimHolder* holder = nullptr;
  if (!LockFileIn(directory, &path) || SharedHolder(path, &holder, /*quiet=*/true) != Status::kOk) return -1;
  return holder->fd;
}

Status AwaitClaimsGone(const std::string& host_path, const sharing::Roles& roles,
                       std::uint32_t milliseconds) {
  std::string path;
  if (!LockFileIn(DirectoryOf(host_path), &path)) return Status::kFailed;
  const int fd = SysOpen(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Status::kFailed;
  // In each slot, the bytes of the kind that refuses it, or of both, held
  // together once had. They hold a deciding byte, so that an open that meets
  // the lock in the moment it is held takes it for a look and waits it out.
  const auto start = std::chrono::steady_clock::now();
  Status status = Status::kOk;
  for (const auto& [slot, accesses, denies] :
       {std::tuple{sharing::kWriteSlot, roles.writes, roles.denies_writes},
        std::tuple{sharing::kReadSlot, roles.reads, roles.denies_reads}}) {
    if (!accesses && !denies) continue;
    const off_t first = slot + (denies ? sharing::kAccessDeciding : sharing::kDenial);
    const off_t end = slot + (accesses ? sharing::kDenialDeciding + 1 : sharing::kAccess + 1);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::uint32_t left =
        spent.count() >= milliseconds ? 0 : milliseconds - static_cast<std::uint32_t>(spent.count());
    struct flock lock = RangeOf(F_WRLCK, SlotOf(host_path) + first, end - first);
    if (WaitingLock(fd, &lock, left) != 0) {
      status = errno == EINTR ? Status::kConflict : Status::kFailed;
      break;
    }
  }
  SysClose(fd);  // which gives the locks up
  return status;
}

std::string LockFileOf(const std::string& host_path) {
  std::string path;
  LockFileIn(DirectoryOf(host_path), &path);
  return path;
}

std::int64_t SlotOf(const std::string& host_path) {
  const std::size_t slash = host_path.rfind('/');
  const std::string_view whole = host_path;
  return sharing::SlotOfName(slash == std::string::npos ? whole : whole.substr(slash + 1));
}

bool CoversWriterClaim(std::uint64_t first, std::int64_t end, std::int64_t slot) {
  const std::uint64_t byte = static_cast<std::uint64_t>(slot + kWriter);
  return first <= byte && (end < 0 || static_cast<std::uint64_t>(end) >= byte);
}

bool CoversDenyWriteClaim(std::uint64_t first, std::int64_t end, std::int64_t slot) {
  const std::uint64_t byte = static_cast<std::uint64_t>(slot + kDenyWrite);
  return first <= byte && (end < 0 || static_cast<std::uint64_t>(end) >= byte);
}

Status TakeClaim(const std::string& host_path, const sharing::Roles& roles, Claim* claim) {
  *claim = Claim{};
  claim->slot = SlotOf(host_path);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Claims this process holds in a lock file that lost its name would no
    // longer meet the ones taken now.
    if (!HoldersNamed()) return Status::kAccessDenied;
    std::string path;
    if (!LockFileIn(DirectoryOf(host_path), &path)) return Status::kAccessDenied;
    bool moved = false;
    const Status status = roles.Denies() ? ClaimDenying(path, claim->slot, roles, claim, &moved)
                                         : ClaimSharing(path, claim->slot, roles, claim, &moved);
    if (!moved) return status;
  }
  return Status::kFailed;
}

void ReleaseClaim(Claim* claim, bool exiting) {
  ClaimHolder* holder = claim->holder;
  claim->holder = nullptr;
  if (holder == nullptr) return;
  if (!holder->shared) {
    Forget(holder, exiting);
    return;
  }
  --holder->streams;
  if (!holder->frozen) {
    sharing::Roles roles;
    roles.reads = claim->reads;
    roles.writes = claim->writes;
    for (const off_t byte : AccessBytes(roles)) {
      int* count = SlotCount(holder, claim->slot + byte);
      if (count != nullptr && --*count == 0 && !exiting) Withdraw(holder->fd, claim->slot + byte, 1);
    }
    std::erase_if(holder->slots, [](const std::pair<off_t, int>& held) { return held.second == 0; });
    return;
  }
  if (holder->streams == 0) Forget(holder, exiting);
}

}  // namespace platform::internal
