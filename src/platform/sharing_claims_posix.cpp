// Sharing claims of opens on a POSIX host: where they are kept, and how an
// open decides whether it may stand.
//
// Where
// -----
// Every directory that holds a file opened with write access or deny-write
// has a lock file, SHARING.LCK, beside its files. It is never written; its
// bytes are locked with open-file-description locks (F_OFD_SETLK/GETLK). Each
// file of the directory has a slot of eight bytes there, at eight times a
// 56-bit hash of its name upper-cased, so every build, host and mount that
// reaches the directory reaches the same slot (device and inode numbers
// differ between two mounts of one network file system). Two names of one
// directory share a slot with a chance of about 2^-56 per pair; that could
// only make their opens refuse each other.
// The lock file takes the permissions of the directory's writers (see
// FitToDirectory): whoever may write the files may take claims, and nobody
// else may open it, so that no stranger's lock can stand in an open's way.
//
// Bytes of a slot, and who locks them (all shared locks):
//   0 Gw  an open with write access that is still deciding
//   1 Ws  an open with write access
//   2 Ds  a deny-write open
//   3 Gd  a deny-write open that is still deciding
// A deciding open holds its standing byte and its deciding byte as one lock
// (Gw+Ws, Ds+Gd, or all four for a deny-write open with write access) and
// gives the deciding byte up once it stands, so one query of another's lock
// tells from its range whether that open stands or is still deciding.
//
// The protocol
// ------------
// Two opens conflict when one has write access and the other denies writes.
// Each open claims its bytes first and looks at the other kind's second.
//   A writer (deny none): claims Gw+Ws, then looks at Ds+Gd.
//     nothing there          -> stands (gives up Gw);
//     a standing denier      -> refused;
//     a denier deciding      -> withdraws all it claimed, waits until no Gd
//                               is held, and starts again.
//   A denier (deny-write read): claims Ds+Gd, then looks at Gw+Ws.
//     nothing there          -> stands (gives up Gd);
//     a standing writer      -> refused;
//     a writer deciding      -> keeps its claim and looks again.
//   A deny-write open with write access claims all four and looks at all
//   four: it waits for a deciding writer, as a denier does, and withdraws
//   before a deciding denier, as a writer does.
// Why every race is decided, and exactly:
// - Safety. Say a writer W and a denier D both stand. W's last look (w2)
//   saw no claim of D, so D's claim (d1), held from then on, came after w2.
//   D's last look (d2) saw no claim of W, so W's claim (w1), held from then
//   on, came after d2. Then d2 > d1 > w2 > w1 > d2, which cannot be. The
//   same holds for each pair with a deny-write writer in it.
// - Exactness. A refusal is only ever given for a standing claim, which an
//   open takes only once it has decided to stand: no open is refused for
//   another that is still deciding, or that will be refused itself. Opens
//   that do not conflict never look at each other's bytes.
// - Progress. A writer that meets a deciding denier holds nothing while it
//   waits, so the denier's next look decides it. A denier waits only for
//   writers that are deciding, each of which decides in one call or
//   withdraws before it. Only a process stopped in the middle of deciding
//   holds others up, and only the opens that conflict with the claim it
//   has made; after a bounded spin they are told "conflict" and the caller
//   tries again. Nothing exclusive is ever held. Two deny-write writers
//   that meet both withdraw; each waits a short random time before its next
//   attempt, so one of them soon finds the other standing.
// A process's deny-none writers share one descriptor of each lock file
// (they never conflict with each other; the last of its streams of a file
// to close gives the claim up); every deny-write open has a descriptor of
// its own, so that it meets the other opens of its own process too.
// A deny-none read claims nothing and never needs the lock file.
//
// A lock file deleted or replaced while a process holds a descriptor of it
// would split the claims: the process checks, before each claim through a
// descriptor it already had, that the file still has a name (a file renamed
// over it or deleted has none), and refuses the open with a line otherwise.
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
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/posix_internal.h"

namespace platform::internal {

namespace {

constexpr char kLockFileName[] = "SHARING.LCK";

constexpr off_t kSlotBytes = 8;
constexpr off_t kWriterDeciding = 0;
constexpr off_t kWriter = 1;
constexpr off_t kDenyWrite = 2;
constexpr off_t kDenyWriteDeciding = 3;

// Spins of 100-microsecond naps while another open decides: a decision
// takes a few calls, so only a stopped process outlasts 200 ms.
constexpr int kDecisionAttempts = 2000;
constexpr long kNapNanoseconds = 100 * 1000;

}  // namespace

struct ClaimHolder {
  int fd = -1;
  bool shared = false;                       // the deny-none writers' descriptor of the lock file
  bool frozen = false;                       // a shared descriptor inherited through fork
  std::string path;                          // the lock file's host path
  int streams = 0;                           // streams whose claim is held through it
  std::vector<std::pair<off_t, int>> slots;  // on a shared one: streams per slot
};

namespace {

// The process's shared descriptors. Never destroyed: they live as long as
// the process, and exit handlers may still close streams through them.
std::vector<ClaimHolder*>& g_shared = *new std::vector<ClaimHolder*>;

int SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = RangeOf(type, start, length);
  return SysLock(fd, F_OFD_SETLK, &lock, FaultPoint::kOpen);
}

// Gives claims up. Not a checkpoint: giving up cannot be made to fail.
void Withdraw(int fd, off_t start, off_t length) {
  struct flock lock = RangeOf(F_UNLCK, start, length);
  RetryOnInterrupt([&] { return fcntl(fd, F_OFD_SETLK, &lock); });
}

void Nap(long nanoseconds) {
  const struct timespec nap = {0, nanoseconds};
  nanosleep(&nap, nullptr);
}

// A short random time, so that two deny-write writers that withdrew before
// each other do not meet again.
long RandomNap() {
  static std::uint64_t state = static_cast<std::uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL + 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return kNapNanoseconds / 2 + static_cast<long>(state % kNapNanoseconds);
}

// What another description holds on [first, first + length): nothing, or
// one lock, which may cover a deciding byte.
struct Seen {
  bool failed = false;
  bool held = false;
  bool writer_deciding = false;  // it covers Gw
  bool denier_deciding = false;  // it covers Gd
};

Seen Look(int fd, off_t slot, off_t first, off_t length) {
  Seen seen;
  struct flock probe = RangeOf(F_WRLCK, slot + first, length);
  if (SysLock(fd, F_OFD_GETLK, &probe, FaultPoint::kOpen) != 0) {
    seen.failed = true;
    return seen;
  }
  if (probe.l_type == F_UNLCK) return seen;
  const off_t start = probe.l_start - slot;
  const off_t end = probe.l_len == 0 ? kSlotBytes : start + probe.l_len;  // one past its last byte
  seen.held = true;
  seen.writer_deciding = start <= kWriterDeciding && end > kWriterDeciding;
  seen.denier_deciding = start <= kDenyWriteDeciding && end > kDenyWriteDeciding;
  return seen;
}

// A claim the lock file's file system cannot keep is said in a line, and
// is permanent; anything else as any lock.
Status ClaimFailure(const std::string& path, int error) {
  if (error == EAGAIN || error == EACCES) return Status::kConflict;
  if (error != ENOLCK && error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) return Status::kFailed;
  Complain("cannot keep sharing modes in " + path + ": " + std::strerror(error) +
           " (the file system holding the BBS has no byte-range locks)");
  return Status::kAccessDenied;
}

// Claims `length` bytes from `first` of the slot. Only a foreign program's
// exclusive lock can refuse a shared claim; it is waited out as a decision.
Status ClaimBytes(const ClaimHolder& holder, off_t slot, off_t first, off_t length) {
  for (int attempt = 0; attempt < kDecisionAttempts; ++attempt) {
    if (SetLock(holder.fd, F_RDLCK, slot + first, length) == 0) return Status::kOk;
    const Status status = ClaimFailure(holder.path, errno);
    if (status != Status::kConflict) return status;
    Nap(kNapNanoseconds);
  }
  return Status::kConflict;
}

// Waits until no deny-write open is deciding.
Status AwaitDeniers(int fd, off_t slot) {
  for (int attempt = 0; attempt < kDecisionAttempts; ++attempt) {
    const Seen seen = Look(fd, slot, kDenyWriteDeciding, 1);
    if (seen.failed) return Status::kFailed;
    if (!seen.held) return Status::kOk;
    Nap(RandomNap());
  }
  return Status::kConflict;
}

// The decision of one open through `holder`, by the protocol above. On any
// outcome but kOk the claim is withdrawn.
Status Decide(const ClaimHolder& holder, off_t slot, bool writes, bool denies) {
  const off_t first = writes ? kWriterDeciding : kDenyWrite;
  const off_t length = (denies ? kDenyWriteDeciding + 1 : kWriter + 1) - first;
  // What it looks at: the other kind's two bytes, or all four.
  const off_t look_first = denies ? kWriterDeciding : kDenyWrite;
  const off_t look_length = (writes ? kDenyWriteDeciding + 1 : kWriter + 1) - look_first;
  int attempt = 0;
  while (attempt < kDecisionAttempts) {
    Status status = ClaimBytes(holder, slot, first, length);
    if (status != Status::kOk) return status;
    Seen seen = Look(holder.fd, slot, look_first, look_length);
    // A denier waits, its claim kept, for a writer that is deciding.
    while (!seen.failed && denies && seen.writer_deciding && !(writes && seen.denier_deciding) &&
           ++attempt < kDecisionAttempts) {
      Nap(kNapNanoseconds);
      seen = Look(holder.fd, slot, look_first, look_length);
    }
    if (!seen.failed && !seen.held) {
      if (writes) Withdraw(holder.fd, slot + kWriterDeciding, 1);
      if (denies) Withdraw(holder.fd, slot + kDenyWriteDeciding, 1);
      return Status::kOk;
    }
    Withdraw(holder.fd, slot + first, length);
    if (seen.failed) return Status::kFailed;
    // A writer withdraws before a denier that is deciding, and starts again.
    if (!writes || !seen.denier_deciding) return Status::kConflict;
    status = AwaitDeniers(holder.fd, slot);
    if (status != Status::kOk) return status;
    ++attempt;
  }
  return Status::kConflict;
}

std::uint64_t NameHash(const std::string& name) {  // FNV-1a of the name upper-cased
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string DirectoryOf(const std::string& host_path) {
  const std::size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host_path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const char* name) {
  return directory + (directory.back() == '/' ? "" : "/") + name;
}

// Opens the lock file, creating it with its directory's permissions when it
// is missing. -1 with errno set when it cannot be had.
int OpenLockFile(const std::string& path) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK;
  int fd = SysOpen(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = SysOpen(path.c_str(), flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      FitToDirectory(fd, DirectoryOf(path), /*directory=*/false);
    } else if (errno == EEXIST) {
      fd = SysOpen(path.c_str(), flags);
    }
  }
  return fd;
}

// The line and status of a lock file that cannot be opened.
Status LockFileFailure(const std::string& path, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EISDIR:
      Complain("cannot keep sharing modes in " + path + ": " + std::strerror(error) +
               " (every user of the BBS must be able to write its directories)");
      return Status::kAccessDenied;
    default:
      return Status::kFailed;
  }
}

// Whether the lock file still has a name.
bool HasName(const ClaimHolder& holder) {
  struct stat info;
  return SysFstat(holder.fd, &info, FaultPoint::kOpen) == 0 && info.st_nlink > 0;
}

// False, after a line, when the lock file was deleted or replaced since the
// descriptor was opened: claims through it no longer meet those of opens
// that found the file at its name.
bool StillNamed(const ClaimHolder& holder) {
  if (HasName(holder)) return true;
  Complain("the sharing lock file " + holder.path +
           " was deleted or replaced while in use; every program using the BBS must be restarted");
  return false;
}

// In a child made by fork: stop using the parent's shared descriptors.
void FreezeShared() {
  for (ClaimHolder* holder : g_shared) {
    holder->frozen = true;
    if (holder->streams == 0) {
      SysClose(holder->fd);
      delete holder;
    }
  }
  g_shared.clear();
}

int* SlotCount(ClaimHolder* holder, off_t slot) {
  for (auto& [held, count] : holder->slots) {
    if (held == slot) return &count;
  }
  return nullptr;
}

// The shared descriptor of the lock file at `path`, opened on first use;
// `quiet`: without a line when it cannot be had.
Status SharedHolder(const std::string& path, ClaimHolder** holder, bool quiet = false) {
  static const bool registered = pthread_atfork(nullptr, nullptr, FreezeShared) == 0;
  (void)registered;
  for (auto it = g_shared.begin(); it != g_shared.end(); ++it) {
    ClaimHolder* shared = *it;
    if (shared->path != path) continue;
    if (shared->streams == 0 && !HasName(*shared)) {
      // It holds no claim, so nothing is split: the file at the name serves.
      SysClose(shared->fd);
      delete shared;
      g_shared.erase(it);
      break;
    }
    if (shared->streams > 0 && !StillNamed(*shared)) return Status::kAccessDenied;
    *holder = shared;
    return Status::kOk;
  }
  const int fd = OpenLockFile(path);
  if (fd < 0) return quiet ? Status::kFailed : LockFileFailure(path, errno);
  *holder = new ClaimHolder{fd, true, false, path, 0, {}};
  g_shared.push_back(*holder);
  return Status::kOk;
}

Status ClaimWriting(const std::string& path, off_t slot, Claim* claim) {
  ClaimHolder* holder = nullptr;
  Status status = SharedHolder(path, &holder);
  if (status != Status::kOk) return status;
  if (int* count = SlotCount(holder, slot)) {
    ++*count;  // another stream of this process holds it already
  } else {
    status = Decide(*holder, slot, true, false);
    if (status != Status::kOk) return status;
    holder->slots.emplace_back(slot, 1);
  }
  ++holder->streams;
  claim->holder = holder;
  return Status::kOk;
}

Status ClaimDenyingWrites(const std::string& path, off_t slot, bool writes, Claim* claim) {
  // A shared descriptor of this lock file that lost its name: say so here too.
  for (ClaimHolder* shared : g_shared) {
    if (shared->path == path && shared->streams > 0 && !StillNamed(*shared)) return Status::kAccessDenied;
  }
  const int fd = OpenLockFile(path);
  if (fd < 0) {
    // On a read-only file system nobody can write the file: nothing to deny.
    if (errno == EROFS && !writes) return Status::kOk;
    return LockFileFailure(path, errno);
  }
  ClaimHolder* holder = new ClaimHolder{fd, false, false, path, 1, {}};
  const Status status = Decide(*holder, slot, writes, true);
  if (status != Status::kOk) {
    SysClose(fd);
    delete holder;
    return status;
  }
  claim->holder = holder;
  return Status::kOk;
}

}  // namespace

int SharedLockFileIn(const std::string& directory) {
  ClaimHolder* holder = nullptr;
  if (SharedHolder(JoinPath(directory, kLockFileName), &holder, /*quiet=*/true) != Status::kOk) return -1;
  return holder->fd;
}

std::string LockFileOf(const std::string& host_path) {
  return JoinPath(DirectoryOf(host_path), kLockFileName);
}

std::int64_t SlotOf(const std::string& host_path) {
  const std::size_t slash = host_path.rfind('/');
  const std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  return static_cast<std::int64_t>(NameHash(name) >> 8) * kSlotBytes;
}

bool CoversWriterClaim(std::uint64_t first, std::int64_t end, std::int64_t slot) {
  const std::uint64_t byte = static_cast<std::uint64_t>(slot + kWriter);
  return first <= byte && (end < 0 || static_cast<std::uint64_t>(end) >= byte);
}

bool CoversDenyWriteClaim(std::uint64_t first, std::int64_t end, std::int64_t slot) {
  const std::uint64_t byte = static_cast<std::uint64_t>(slot + kDenyWrite);
  return first <= byte && (end < 0 || static_cast<std::uint64_t>(end) >= byte);
}

Status TakeClaim(const std::string& host_path, bool writes, bool denies_writes, Claim* claim) {
  *claim = Claim{};
  if (!writes && !denies_writes) return Status::kOk;
  claim->slot = SlotOf(host_path);
  const std::string path = LockFileOf(host_path);
  return denies_writes ? ClaimDenyingWrites(path, claim->slot, writes, claim)
                       : ClaimWriting(path, claim->slot, claim);
}

void ReleaseClaim(Claim* claim, bool exiting) {
  ClaimHolder* holder = claim->holder;
  claim->holder = nullptr;
  if (holder == nullptr) return;
  if (!holder->shared) {
    if (!exiting) SysClose(holder->fd);
    delete holder;
    return;
  }
  --holder->streams;
  if (!holder->frozen) {
    int* count = SlotCount(holder, claim->slot);
    if (count != nullptr && --*count == 0) {
      if (!exiting) Withdraw(holder->fd, claim->slot + kWriter, 1);
      std::erase_if(holder->slots, [](const std::pair<off_t, int>& held) { return held.second == 0; });
    }
    return;
  }
  if (holder->streams == 0) {
    if (!exiting) SysClose(holder->fd);
    delete holder;
  }
}

}  // namespace platform::internal
