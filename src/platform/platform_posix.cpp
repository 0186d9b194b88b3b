// Streams, sharing modes, byte-range locks and file dates on a POSIX host.
//
// How locks and sharing modes are kept
// ------------------------------------
// DOS keeps two kinds of state per open handle: the byte ranges it has locked,
// and the sharing mode it was opened with. Both are open-file-description
// locks here (fcntl F_OFD_SETLK / F_OFD_GETLK; the waiting F_OFD_SETLKW
// only for a data lock that asks to wait, bounded by a timer). Such a lock belongs to the description one
// open() made: two opens exclude each other the same way whether they are in one process or in two, and the
// lock goes away only when that description is closed. POSIX process-associated locks (F_SETLK) would be
// wrong for DOS handles: they belong to the process, so a second descriptor of the same file in the same
// process would silently replace or merge with the first one's locks instead
// of conflicting with them, and closing any descriptor of the file would drop
// every lock the process holds on it.
//
// Byte-range locks are taken on the data file itself, at the caller's 32-bit
// offset and length, exclusive (F_WRLCK; F_RDLCK on a read-only descriptor,
// below). Nothing else is ever locked in a data file, so its lock space holds
// exactly its users' locks: other programs' fcntl locks (process-associated
// or OFD, whole-file or not) meet ours record for record, and a peer's lock
// of the whole file delays our transfers, never our opens.
//
// Sharing claims live in one lock file for the whole host, "tavrin-sharing"
// in the lock directory (TAVRIN_LOCK_DIR, else /run/lock), made mode 0666 by
// the first open that needs it and never written. Each data file has a slot
// of four bytes there, at four times a 60-bit hash of its device and inode
// numbers, so every path and drive that reaches a file reaches its slot:
//   W = slot      a shared lock held by every open with write access;
//   D = slot + 1  a shared lock held by every deny-write open;
//   G = slot + 2  the gate of deny-write opens, held exclusively for the few
//                 calls of one such open's claim and check.
// Two files open at once share a slot with a chance of about 2^-60 per pair;
// that could only make their opens refuse each other, never let a
// conflicting pair through.
//
// A deny-none open with write access (every record file) claims W, then
// checks that no other description holds D: two calls, or none when another
// stream of this process already holds W on the file. These claims never
// conflict with one another, so a process holds all of them through one
// shared descriptor of the lock file; the last of its streams of a file to
// close releases that file's W.
// A deny-write open has a descriptor of the lock file of its own, so that it
// meets every other open, of its own process too. It takes G (a bounded spin:
// only deny-write opens take it, for microseconds), claims D (and W when it
// writes), is refused when it writes and another description holds D, waits
// a bounded spin for any other description's W to go, and releases G.
// A deny-none read claims and checks nothing, so it never needs the lock file.
// Why a racing writer and deny-write open are always decided: each claims
// before it checks, so the one that checks last sees the other's claim. A
// writer that sees D withdraws at once; a deny-write open that sees W waits
// for it to go. A W that goes was a writer that withdrew; one that stays was
// there first. So exactly one of the two opens stands, unless a withdrawing
// writer is kept off the CPU for longer than the spin: then both are refused
// and try again after their pause. (A writer also withdraws before a
// deny-write open that is still deciding and will itself be refused; it too
// tries again after its pause.)
//
// Read-only descriptors: an exclusive data lock needs a descriptor open for
// writing. So every stream's descriptor is O_RDWR underneath, whatever the
// stream itself may do (so a file this process may write but not read cannot
// be opened "wb"). When an "rb" open is not allowed to write the file it
// falls back to O_RDONLY: its data locks are then read locks (F_RDLCK), which
// still exclude and are excluded by every writable stream's locks, but two
// such fallback readers do not exclude each other. Its sharing claim, kept in
// the lock file, is the same as any other reader's.
//
// Closing a stream closes its descriptor, which releases its data locks, and
// gives up its sharing claim. The death of a process closes its descriptors,
// so no lock and no claim outlives its process.
// Fork: a child shares the descriptions, and so the data locks and claims, of
// the streams open then, and with them its parent's shared descriptor of
// deny-none claims. The child never adds to that descriptor or gives up a
// claim on it (they are its parent's): it opens one of its own for its later
// streams, and closes its copy of the parent's once the last stream it
// inherited is closed (an exec closes it at once).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/checkpoint.h"
#include "platform/dos_time.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/stream.h"
#include "platform/stream_host.h"

namespace platform {

namespace {

// Where the sharing claims of every open on this host are kept.
constexpr char kLockDirectoryVariable[] = "TAVRIN_LOCK_DIR";
constexpr char kDefaultLockDirectory[] = "/run/lock";
constexpr char kLockFileName[] = "tavrin-sharing";
constexpr mode_t kLockFileMode = 0666;

// The bytes of a file's slot in the lock file.
constexpr off_t kSlotBytes = 4;
constexpr off_t kWriterByte = 0;
constexpr off_t kDenyWriteByte = 1;
constexpr off_t kGateByte = 2;

// Spins of 100-microsecond naps: up to about a second for the gate, which is
// held for a few calls at a time, and 10 ms for a writer's claim to be
// withdrawn, which takes two.
constexpr int kGateAttempts = 10000;
constexpr int kWithdrawalAttempts = 100;
constexpr long kNapNanoseconds = 100 * 1000;

// A lock far above any data lock, for the probe of the file system.
constexpr off_t kProbeByte = off_t{1} << 62;

constexpr mode_t kCreateMode = 0666;

// A descriptor of the lock file and the claims held through it: the shared
// one of a process's deny-none writers, or a deny-write stream's own.
struct ClaimHolder {
  int fd = -1;
  bool shared = false;    // the deny-none writers' descriptor
  bool frozen = false;    // a shared descriptor no longer taking claims
  std::string directory;  // the lock directory it was opened in
};

}  // namespace

class Stream : public internal::StreamState {
 public:
  short lock_type = F_WRLCK;  // F_RDLCK on a read-only descriptor
  // The sharing claim: the descriptor it is held through (null for a
  // deny-none read) and the file's slot in the lock file.
  ClaimHolder* claims = nullptr;
  off_t slot = 0;
};

namespace {

// ---- System calls -------------------------------------------------------------
// Every call a stream makes goes through these, each past its checkpoint, so an
// injected fault takes the same path as the real error. EINTR is retried
// everywhere but in close.

template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// True when an armed fault fails this call; errno then holds its error.
bool Injected(FaultPoint point) {
  const int error = internal::PassCheckpoint(point).error;
  if (error == 0) return false;
  errno = error;
  return true;
}

int SysOpen(const char* path, int flags) {
  if (Injected(FaultPoint::kOpen)) return -1;
  return RetryOnInterrupt([&] { return open(path, flags | O_CLOEXEC, kCreateMode); });
}

void SysClose(int fd) { close(fd); }

int SysFstat(int fd, struct stat* info, FaultPoint point) {
  if (Injected(point)) return -1;
  return RetryOnInterrupt([&] { return fstat(fd, info); });
}

int SysTruncate(int fd) {
  if (Injected(FaultPoint::kOpen)) return -1;
  return RetryOnInterrupt([&] { return ftruncate(fd, 0); });
}

ssize_t SysPread(int fd, void* buffer, std::size_t bytes, off_t offset) {
  if (Injected(FaultPoint::kRead)) return -1;
  return RetryOnInterrupt([&] { return pread(fd, buffer, bytes, offset); });
}

ssize_t SysPwrite(int fd, const void* buffer, std::size_t bytes, off_t offset) {
  const internal::CheckpointResult check = internal::PassCheckpoint(FaultPoint::kWrite);
  if (check.short_write) {
    bytes /= 2;
  } else if (check.error != 0) {
    errno = check.error;
    return -1;
  }
  return RetryOnInterrupt([&] { return pwrite(fd, buffer, bytes, offset); });
}

int SysLock(int fd, int command, struct flock* lock, FaultPoint point) {
  if (Injected(point)) return -1;
  return RetryOnInterrupt([&] { return fcntl(fd, command, lock); });
}

int SysFutimens(int fd, const struct timespec times[2]) {
  if (Injected(FaultPoint::kDate)) return -1;
  return RetryOnInterrupt([&] { return futimens(fd, times); });
}

// ---- Errors --------------------------------------------------------------------

// What waiting cannot change.
bool IsPermanent(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EISDIR:
    case ENXIO:
    case ENODEV:
    case ETXTBSY:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

Status OpenFailure(int error, bool creating) {
  switch (error) {
    case ENOENT:  // with O_CREAT only a missing directory gives ENOENT
      return creating ? Status::kPathNotFound : Status::kFileNotFound;
    case ENOTDIR:
      return Status::kPathNotFound;
    default:
      return IsPermanent(error) ? Status::kAccessDenied : Status::kFailed;
  }
}

Status LockFailure(int error) {
  return error == EAGAIN || error == EACCES ? Status::kConflict : Status::kFailed;
}

// ---- Open-file-description locks ----------------------------------------------

struct flock RangeOf(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

int SetLock(int fd, short type, off_t start, off_t length, FaultPoint point) {
  struct flock lock = RangeOf(type, start, length);
  return SysLock(fd, F_OFD_SETLK, &lock, point);
}

// kOk when no other description holds any lock on `byte`, kConflict when one
// does, kFailed when the query fails.
Status CheckFree(int fd, off_t byte) {
  struct flock probe = RangeOf(F_WRLCK, byte, 1);
  if (SysLock(fd, F_OFD_GETLK, &probe, FaultPoint::kOpen) != 0) return Status::kFailed;
  return probe.l_type == F_UNLCK ? Status::kOk : Status::kConflict;
}

// Gives up a claim. Not a checkpoint: like close, giving up cannot be made
// to fail, or a claim would outlive its stream.
void Withdraw(int fd, off_t start, off_t length) {
  struct flock lock = RangeOf(F_UNLCK, start, length);
  RetryOnInterrupt([&] { return fcntl(fd, F_OFD_SETLK, &lock); });
}

void Nap() {
  const struct timespec nap = {0, kNapNanoseconds};
  nanosleep(&nap, nullptr);
}

// ---- Waiting locks -------------------------------------------------------------
// A waiting lock is F_OFD_SETLKW cut short by a timer aimed at the calling
// thread: its signal, caught by a handler that does nothing and installed
// without SA_RESTART, ends the wait with EINTR. The timer fires again every
// millisecond past its time, so a signal that comes just before the call
// blocks is followed by one that finds it blocked; the ones still pending when
// the timer is gone are taken off, so none reaches a later call.

void WakeUp(int) {}

int WakeSignal() { return SIGRTMIN; }

bool InstallWakeHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = WakeUp;
    sigemptyset(&action.sa_mask);
    return sigaction(WakeSignal(), &action, nullptr) == 0;
  }();
  return installed;
}

// fcntl(F_OFD_SETLKW) for at most `milliseconds`: 0, or -1 with errno EINTR
// when the time passed (or another signal came) first.
int WaitingLock(int fd, struct flock* lock, std::uint32_t milliseconds) {
  if (!InstallWakeHandler()) return -1;
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = WakeSignal();
  event._sigev_un._tid = gettid();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return -1;
  struct itimerspec when {};
  when.it_value.tv_sec = milliseconds / 1000;
  when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000 * 1000;
  when.it_interval.tv_nsec = 1000 * 1000;
  // The signal must reach this thread even where the caller blocks it.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal());
  sigset_t saved;
  pthread_sigmask(SIG_UNBLOCK, &wake, &saved);
  int result = -1;
  if (timer_settime(timer, 0, &when, nullptr) == 0) result = fcntl(fd, F_OFD_SETLKW, lock);
  const int error = errno;
  timer_delete(timer);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  const struct timespec now = {0, 0};
  while (sigtimedwait(&wake, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return result;
}

// ---- The lock file -------------------------------------------------------------

std::string LockDirectory() {
  const char* value = std::getenv(kLockDirectoryVariable);
  return value != nullptr && *value != '\0' ? value : kDefaultLockDirectory;
}

// Opens the lock file in `directory`, creating it readable and writable by
// every user whatever the umask. An existing file is opened without O_CREAT,
// which a world-writable sticky directory may refuse for another user's file.
int OpenLockFile(const std::string& directory) {
  const std::string path = directory + "/" + kLockFileName;
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK;
  int fd = SysOpen(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = SysOpen(path.c_str(), flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      fchmod(fd, kLockFileMode);
    } else if (errno == EEXIST) {
      fd = SysOpen(path.c_str(), flags);
    }
  }
  if (fd < 0 && OpenFailure(errno, true) != Status::kFailed) {
    const int error = errno;
    internal::Complain("cannot keep sharing modes in " + path + ": " + std::strerror(error) + " (" +
                       kLockDirectoryVariable + " names a directory every node user can write)");
    errno = error;
  }
  return fd;
}

// A missing or unusable lock directory is permanent; anything else may pass.
Status LockFileFailure(int error) {
  return OpenFailure(error, true) == Status::kFailed ? Status::kFailed : Status::kAccessDenied;
}

int Fd(const Stream* stream) { return static_cast<int>(stream->handle); }

// True when another open stream of this process holds its claim on `slot`
// through `holder` (the other streams keep it when one goes).
bool SlotHeldByAnother(const Stream* self, const ClaimHolder* holder, off_t slot) {
  for (const Stream* other = internal::FirstStream(); other != nullptr; other = other->next) {
    if (other != self && IsOpen(other) && other->claims == holder && other->slot == slot) return true;
  }
  return false;
}

bool HolderUsedByAnother(const Stream* self, const ClaimHolder* holder) {
  for (const Stream* other = internal::FirstStream(); other != nullptr; other = other->next) {
    if (other != self && IsOpen(other) && other->claims == holder) return true;
  }
  return false;
}

void CloseHolder(ClaimHolder* holder) {
  SysClose(holder->fd);
  delete holder;
}

ClaimHolder* g_shared_claims = nullptr;

// In a child made by fork, and when the lock directory changes: stop adding
// claims to, and giving up claims on, the shared descriptor so far.
void FreezeSharedClaims() {
  ClaimHolder* holder = g_shared_claims;
  g_shared_claims = nullptr;
  if (holder == nullptr) return;
  holder->frozen = true;
  if (!HolderUsedByAnother(nullptr, holder)) CloseHolder(holder);
}

// The process's descriptor for deny-none writers' claims, opened on first use
// (again after a fork, or when TAVRIN_LOCK_DIR has changed). Null, with errno
// set, when the lock file cannot be opened.
ClaimHolder* SharedClaims() {
  static const bool registered = pthread_atfork(nullptr, nullptr, FreezeSharedClaims) == 0;
  (void)registered;
  const std::string directory = LockDirectory();
  if (g_shared_claims != nullptr && g_shared_claims->directory != directory) FreezeSharedClaims();
  if (g_shared_claims == nullptr) {
    const int fd = OpenLockFile(directory);
    if (fd < 0) return nullptr;
    g_shared_claims = new ClaimHolder{fd, true, false, directory};
  }
  return g_shared_claims;
}

std::uint64_t Mix(std::uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

off_t SlotOf(const struct stat& info) {
  const std::uint64_t hash =
      Mix(Mix(static_cast<std::uint64_t>(info.st_dev)) ^ static_cast<std::uint64_t>(info.st_ino));
  return static_cast<off_t>(hash >> 4) * kSlotBytes;
}

// ---- Sharing ---------------------------------------------------------------------

struct SharingClaim {
  bool writes;         // the open has write access
  bool denies_writes;  // the open was made deny-write
};

// A claim that the lock file's own file system refuses to lock cannot be
// kept at all: said in a line, and permanent. Anything else as any lock.
Status ClaimFailure(int error) {
  if (error != ENOLCK && error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) return LockFailure(error);
  internal::Complain("cannot keep sharing modes in " + LockDirectory() + ": " + std::strerror(error) + " (" +
                     kLockDirectoryVariable + " names a directory whose file system has byte-range locks)");
  return Status::kAccessDenied;
}

// A deny-none open with write access: W, then no D elsewhere.
Status ClaimWriting(off_t slot, ClaimHolder** holder) {
  ClaimHolder* shared = SharedClaims();
  if (shared == nullptr) return LockFileFailure(errno);
  if (!SlotHeldByAnother(nullptr, shared, slot)) {
    if (SetLock(shared->fd, F_RDLCK, slot + kWriterByte, 1, FaultPoint::kOpen) != 0)
      return ClaimFailure(errno);
    const Status status = CheckFree(shared->fd, slot + kDenyWriteByte);
    if (status != Status::kOk) {
      Withdraw(shared->fd, slot + kWriterByte, 1);
      return status;
    }
  }
  *holder = shared;
  return Status::kOk;
}

Status TakeGate(int fd, off_t slot) {
  for (int attempt = 0; attempt < kGateAttempts; ++attempt) {
    if (SetLock(fd, F_WRLCK, slot + kGateByte, 1, FaultPoint::kOpen) == 0) return Status::kOk;
    if (LockFailure(errno) != Status::kConflict) return ClaimFailure(errno);
    Nap();
  }
  return Status::kConflict;
}

// Waits out a writer's claim that is being withdrawn; one that stays is an
// open that was there first.
Status AwaitNoWriters(int fd, off_t slot) {
  for (int attempt = 0; attempt < kWithdrawalAttempts; ++attempt) {
    const Status status = CheckFree(fd, slot + kWriterByte);
    if (status != Status::kConflict) return status;
    Nap();
  }
  return Status::kConflict;
}

Status ClaimAndCheckDenyingWrites(int fd, off_t slot, bool writes) {
  // W and D are neighbours, so one call claims both.
  const off_t first = writes ? slot + kWriterByte : slot + kDenyWriteByte;
  if (SetLock(fd, F_RDLCK, first, slot + kDenyWriteByte + 1 - first, FaultPoint::kOpen) != 0)
    return ClaimFailure(errno);
  if (writes) {
    const Status status = CheckFree(fd, slot + kDenyWriteByte);
    if (status != Status::kOk) return status;
  }
  return AwaitNoWriters(fd, slot);
}

// A deny-write open, through a lock-file descriptor of its own. On failure
// the descriptor is closed, which drops whatever was taken.
Status ClaimDenyingWrites(off_t slot, bool writes, ClaimHolder** holder) {
  const std::string directory = LockDirectory();
  const int fd = OpenLockFile(directory);
  if (fd < 0) return LockFileFailure(errno);
  Status status = TakeGate(fd, slot);
  if (status == Status::kOk) {
    status = ClaimAndCheckDenyingWrites(fd, slot, writes);
    if (SetLock(fd, F_UNLCK, slot + kGateByte, 1, FaultPoint::kOpen) != 0 && status == Status::kOk)
      status = Status::kFailed;
  }
  if (status != Status::kOk) {
    SysClose(fd);
    return status;
  }
  *holder = new ClaimHolder{fd, false, false, directory};
  return Status::kOk;
}

// Records the open's sharing claim in `holder` (left null for a deny-none
// read), or reports why it cannot stand.
Status ClaimSharing(off_t slot, SharingClaim claim, ClaimHolder** holder) {
  *holder = nullptr;
  if (!claim.writes && !claim.denies_writes) return Status::kOk;
  return claim.denies_writes ? ClaimDenyingWrites(slot, claim.writes, holder) : ClaimWriting(slot, holder);
}

// Gives up the stream's claim: the last stream of a file on the shared
// descriptor releases its W; a deny-write stream closes its own descriptor; a
// frozen descriptor is closed with the last of its streams.
void ReleaseSharing(Stream* stream) {
  ClaimHolder* holder = stream->claims;
  stream->claims = nullptr;
  if (holder == nullptr) return;
  if (holder->shared && !holder->frozen) {
    if (!SlotHeldByAnother(stream, holder, stream->slot)) Withdraw(holder->fd, stream->slot + kWriterByte, 1);
    return;
  }
  if (holder->shared && HolderUsedByAnother(stream, holder)) return;
  CloseHolder(holder);
}

// ---- Opening ------------------------------------------------------------------------

struct Descriptor {
  int fd;
  bool writable;
};

bool MayFallBackToReadOnly(OpenMode mode, int error) {
  return mode == OpenMode::kRead && (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY);
}

// O_CREAT without O_TRUNC: the file is emptied only once the sharing check
// has passed, so that a refused open leaves it as it was. O_NONBLOCK, so that
// a FIFO in the file's place cannot hold the open up.
Status OpenDescriptor(const std::string& host_path, OpenMode mode, Descriptor* descriptor) {
  const bool creating = internal::Creates(mode);
  descriptor->writable = true;
  descriptor->fd = SysOpen(host_path.c_str(), O_RDWR | O_NONBLOCK | (creating ? O_CREAT : 0));
  if (descriptor->fd < 0 && MayFallBackToReadOnly(mode, errno)) {
    descriptor->writable = false;
    descriptor->fd = SysOpen(host_path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  return descriptor->fd < 0 ? OpenFailure(errno, creating) : Status::kOk;
}

// Opens the file the DOS path names. An existing file is tried under the
// path as spelled first; only when that is missing are names matched
// without regard to case. A creating open always matches first, so that it
// never makes a second file beside one that differs only in case.
Status OpenHostFile(const char* dos_path, OpenMode mode, Descriptor* descriptor) {
  std::string host_path;
  if (!internal::Creates(mode)) {
    Status status = internal::SpelledHostPath(dos_path, &host_path);
    if (status != Status::kOk) return status;
    status = OpenDescriptor(host_path, mode, descriptor);
    if (status != Status::kFileNotFound && status != Status::kPathNotFound) return status;
    std::string resolved;
    const Status resolution = HostPath(dos_path, &resolved);
    if (resolution != Status::kOk) return resolution;
    if (resolved == host_path) return status;
    return OpenDescriptor(resolved, mode, descriptor);
  }
  const Status status = HostPath(dos_path, &host_path);
  return status != Status::kOk ? status : OpenDescriptor(host_path, mode, descriptor);
}

// Only a regular file is a data file: anything else fails now rather than
// after a minute of retries.
Status CheckKind(int fd, struct stat* info) {
  if (SysFstat(fd, info, FaultPoint::kOpen) != 0) return OpenFailure(errno, false);
  return S_ISREG(info->st_mode) ? Status::kOk : Status::kAccessDenied;
}

Stream* NewStream(const Descriptor& descriptor, OpenMode mode, const char* dos_path) {
  Stream* stream = new Stream;
  stream->handle = descriptor.fd;
  stream->readable = mode != OpenMode::kCreateWrite;
  stream->writable = mode != OpenMode::kRead;
  stream->lock_type = descriptor.writable ? F_WRLCK : F_RDLCK;
  stream->name = dos_path;
  internal::Register(stream);
  return stream;
}

// ---- Dates ---------------------------------------------------------------------------------

void PackDosDateTime(std::time_t when, std::uint16_t* date, std::uint16_t* time) {
  struct tm local {};
  const bool converted = localtime_r(&when, &local) != nullptr;
  internal::PackDosDateTime(converted ? &local : nullptr, when >= 0, date, time);
}

bool UnpackDosDateTime(std::uint16_t date, std::uint16_t time, std::time_t* when) {
  struct tm local {};
  if (!internal::UnpackDosDateTime(date, time, &local)) return false;
  *when = mktime(&local);
  return *when != -1;
}

// Whether a lock can be taken on the file system of the open's file: a
// shared lock far above any data, dropped with the descriptor. Only an
// answer that locks are not supported there counts as "no".
bool ProbeRangeLocks(int fd) {
  if (SetLock(fd, F_RDLCK, kProbeByte, 1, FaultPoint::kLock) == 0) return true;
  return errno == EAGAIN || errno == EACCES || errno == EINTR;
}

// The file's identity, from the path the DOS path names.
Status StatOf(const char* dos_path, struct stat* info) {
  std::string host_path;
  const Status status = HostPath(dos_path, &host_path);
  if (status != Status::kOk) return status;
  if (stat(host_path.c_str(), info) == 0) return Status::kOk;
  return OpenFailure(errno, false);
}

bool Covers(const internal::TableLock& lock, std::uint64_t first, std::uint64_t last) {
  return lock.start <= last && (lock.end < 0 || static_cast<std::uint64_t>(lock.end) >= first);
}

// The lock file's identity, for the claims shown in the host's lock table.
bool LockFileIdentity(struct stat* info) {
  const std::string path = LockDirectory() + "/" + kLockFileName;
  return stat(path.c_str(), info) == 0;
}

}  // namespace

// ---- The interface ----------------------------------------------------------------------------

OpenResult Open(const char* dos_path, OpenMode mode, Sharing sharing) {
  if (dos_path == nullptr) return {nullptr, Status::kFileNotFound};
  Descriptor descriptor;
  Status status = OpenHostFile(dos_path, mode, &descriptor);
  if (status != Status::kOk) return {nullptr, status};
  // From here on closing the stream undoes whatever the open has taken.
  Stream* stream = NewStream(descriptor, mode, dos_path);
  struct stat info;
  status = CheckKind(descriptor.fd, &info);
  if (status == Status::kOk) {
    stream->slot = SlotOf(info);
    status = ClaimSharing(stream->slot, {mode != OpenMode::kRead, sharing == Sharing::kDenyWrite},
                          &stream->claims);
  }
  if (status == Status::kOk && internal::Empties(mode) && SysTruncate(descriptor.fd) != 0)
    status = Status::kFailed;
  if (status != Status::kOk) {
    Close(stream);
    return {nullptr, status};
  }
  return {stream, Status::kOk};
}

// ---- The host's side of stream.h --------------------------------------------------------------

internal::StreamState& internal::StateOf(Stream* stream) { return *stream; }
const internal::StreamState& internal::StateOf(const Stream* stream) { return *stream; }

long long internal::HostRead(Stream* stream, void* buffer, std::size_t bytes, std::int64_t offset) {
  return SysPread(Fd(stream), buffer, bytes, offset);
}

long long internal::HostWrite(Stream* stream, const void* buffer, std::size_t bytes, std::int64_t offset) {
  return SysPwrite(Fd(stream), buffer, bytes, offset);
}

std::int64_t internal::HostLength(Stream* stream) {
  struct stat info;
  return SysFstat(Fd(stream), &info, FaultPoint::kSeek) == 0 ? info.st_size : -1;
}

Status internal::HostLock(Stream* stream, std::uint32_t offset, std::uint32_t length, LockKind kind,
                          std::uint32_t milliseconds) {
  const short type = kind == LockKind::kShared ? F_RDLCK : stream->lock_type;
  if (milliseconds == 0)
    return SetLock(Fd(stream), type, offset, length, FaultPoint::kLock) == 0 ? Status::kOk
                                                                             : LockFailure(errno);
  if (Injected(FaultPoint::kLock)) return LockFailure(errno);
  struct flock lock = RangeOf(type, offset, length);
  if (WaitingLock(Fd(stream), &lock, milliseconds) == 0) return Status::kOk;
  return errno == EINTR ? Status::kConflict : LockFailure(errno);
}

bool internal::HostUnlock(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  return SetLock(Fd(stream), F_UNLCK, offset, length, FaultPoint::kLock) == 0;
}

void internal::HostClose(Stream* stream) {
  ReleaseSharing(stream);
  SysClose(Fd(stream));
}

void internal::HostFree(Stream* stream) { delete stream; }

bool SharingModulePresent(const char* dos_path) {
  std::string host_path;
  if (internal::SpelledHostPath(dos_path, &host_path) != Status::kOk) return true;
  int fd = SysOpen(host_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && HostPath(dos_path, &host_path) == Status::kOk)
    fd = SysOpen(host_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return true;
  const bool works = ProbeRangeLocks(fd);
  SysClose(fd);
  return works;
}

bool FindLockHolder(Stream* stream, std::uint32_t offset, std::uint32_t length, Holder* holder) {
  struct stat info;
  if (!IsOpen(stream) || length == 0 || fstat(Fd(stream), &info) != 0) return false;
  struct flock probe = RangeOf(F_WRLCK, offset, length);
  if (RetryOnInterrupt([&] { return fcntl(Fd(stream), F_OFD_GETLK, &probe); }) != 0 ||
      probe.l_type == F_UNLCK)
    return false;
  // The blocking lock as the query saw it; the table tells whose it is.
  const std::uint64_t first = static_cast<std::uint64_t>(probe.l_start);
  const std::uint64_t last =
      probe.l_len == 0 ? UINT64_MAX : first + static_cast<std::uint64_t>(probe.l_len) - 1;
  for (const internal::HeldLock& held : internal::LocksOnFile(info.st_dev, info.st_ino)) {
    const bool same_kind =
        held.lock.per_open == (probe.l_pid == -1) && held.lock.write == (probe.l_type == F_WRLCK);
    if (!same_kind || held.lock.start != first ||
        (held.lock.end < 0 ? UINT64_MAX : static_cast<std::uint64_t>(held.lock.end)) != last)
      continue;
    if (!held.lock.per_open && held.lock.pid != probe.l_pid) continue;
    *holder = held.holder;
    return true;
  }
  *holder = Holder{};
  if (probe.l_pid > 0) {
    holder->pid = probe.l_pid;
    holder->command = internal::CommandOf(probe.l_pid);
  }
  return true;
}

bool FindSharingHolder(const char* dos_path, OpenMode mode, Sharing sharing, Holder* holder) {
  struct stat info;
  struct stat lock_file;
  if (StatOf(dos_path, &info) != Status::kOk || !LockFileIdentity(&lock_file)) return false;
  const off_t slot = SlotOf(info);
  const bool writes = mode != OpenMode::kRead;
  const bool denies = sharing == Sharing::kDenyWrite;
  for (const internal::HeldLock& held : internal::LocksOnFile(lock_file.st_dev, lock_file.st_ino)) {
    const bool blocks = (writes && Covers(held.lock, slot + kDenyWriteByte, slot + kDenyWriteByte)) ||
                        (denies && Covers(held.lock, slot + kWriterByte, slot + kWriterByte));
    if (!blocks || held.holder.pid == getpid()) continue;
    *holder = held.holder;
    return true;
  }
  return false;
}

Status ListLocks(const char* dos_path, std::vector<LockInfo>* locks, std::vector<ClaimInfo>* claims) {
  struct stat info;
  const Status status = StatOf(dos_path, &info);
  if (status != Status::kOk) return status;
  locks->clear();
  claims->clear();
  for (const internal::HeldLock& held : internal::LocksOnFile(info.st_dev, info.st_ino)) {
    LockInfo lock;
    lock.offset = held.lock.start;
    lock.length = held.lock.end < 0 ? -1 : held.lock.end - static_cast<std::int64_t>(held.lock.start) + 1;
    lock.write = held.lock.write;
    lock.per_open = held.lock.per_open;
    lock.holder = held.holder;
    locks->push_back(lock);
  }
  std::stable_sort(locks->begin(), locks->end(),
                   [](const LockInfo& a, const LockInfo& b) { return a.offset < b.offset; });
  struct stat lock_file;
  if (!LockFileIdentity(&lock_file)) return Status::kOk;
  const off_t slot = SlotOf(info);
  for (const internal::HeldLock& held : internal::LocksOnFile(lock_file.st_dev, lock_file.st_ino)) {
    if (held.lock.write) continue;  // a gate, held for an instant
    for (const off_t byte : {kWriterByte, kDenyWriteByte}) {
      if (Covers(held.lock, slot + byte, slot + byte))
        claims->push_back({byte == kDenyWriteByte, held.holder});
    }
  }
  return Status::kOk;
}

Status GetDateTime(Stream* stream, std::uint16_t* date, std::uint16_t* time) {
  struct stat info;
  if (!IsOpen(stream) || SysFstat(Fd(stream), &info, FaultPoint::kDate) != 0) return Status::kFailed;
  PackDosDateTime(info.st_mtime, date, time);
  return Status::kOk;
}

Status SetDateTime(Stream* stream, std::uint16_t date, std::uint16_t time) {
  std::time_t when = 0;
  if (!IsOpen(stream) || !UnpackDosDateTime(date, time, &when)) return Status::kFailed;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return SysFutimens(Fd(stream), times) == 0 ? Status::kOk : Status::kFailed;
}

bool OpenMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, those below it being open.
    // Inherited by the programs this one starts, like the descriptor it stands for.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return false;
    if (null != fd) {
      const bool moved = dup2(null, fd) == fd;
      close(null);
      if (!moved) return false;
    }
  }
  return true;
}

bool ErrorOutputIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool InteractiveTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

PauseFunction Pause = DefaultPause;

void DefaultPause(std::uint32_t milliseconds) {
  struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000 * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

ClockFunction Clock = DefaultClock;

std::int64_t DefaultClock() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / (1000 * 1000);
}

bool RegisterExitHandler(void (*handler)()) { return std::atexit(handler) == 0; }

}  // namespace platform
