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
// below). Beside them a data file holds only the lock of byte 2^32 by which
// a deny open shows DOSBox-X its sharing mode (dos_emulator_modes_posix.cpp),
// which no data lock reaches: other programs' fcntl locks (process-associated
// or OFD, whole-file or not) meet ours record for record, and a peer's lock
// of the whole file delays our transfers, never our opens.
//
// Sharing claims are kept apart from the data, in a lock file beside it
// (sharing_protocol.cpp says where and how), so that a data file's lock
// space holds only its users' locks and that one byte.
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

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/ascii.h"
#include "platform/checkpoint.h"
#include "platform/dos_time.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/sharing_protocol.h"
#include "platform/stream.h"
#include "platform/stream_host.h"

namespace platform {

namespace {

// A lock far above any data lock, for the probe of the file system.
constexpr off_t kProbeByte = off_t{1} << 62;

constexpr mode_t kCreateMode = 0666;

constexpr std::int64_t kSizeLimitUnread = -2;

}  // namespace

class Stream : public internal::StreamState {
 public:
  short lock_type = F_WRLCK;  // F_RDLCK on a read-only descriptor
  internal::Claim claim;      // its sharing claim
  // The file size limit, read at the stream's first block write: a caller
  // that sets its limit between its opens is met at the next one, and only
  // a stream that writes asks.
  std::int64_t size_limit = kSizeLimitUnread;
};

namespace {

// ---- System calls -------------------------------------------------------------
// Every call a stream makes goes through these, each past its checkpoint, so an
// injected fault takes the same path as the real error. EINTR is retried
// everywhere but in close.

using internal::RangeOf;
using internal::RetryOnInterrupt;
using internal::SysClose;
using internal::SysFstat;
using internal::SysLock;
using internal::SysOpen;

// True when an armed fault fails this call; errno then holds its error.
bool Injected(FaultPoint point) {
  const int error = internal::PassCheckpoint(point).error;
  if (error == 0) return false;
  errno = error;
  return true;
}

}  // namespace

namespace {

// The process's file size limit in bytes as it stands now, or -1 for none.
std::int64_t FileSizeLimit() {
  struct rlimit l;
  if (getrlimit(RLIMIT_FSIZE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<std::int64_t>(l.rlim_cur);
}

// The words of LastFailure for a failed open or write.
std::string ReasonOf(int error) {
  switch (error) {
    case EMFILE:
      return "too many files are open in this process";
    case ENFILE:
      return "too many files are open on this host";
    case ENOSPC:
      return "no space is left on the device";
    case EDQUOT:
      return "the disk quota is used up";
    case EFBIG: {
      const std::int64_t limit = FileSizeLimit();
      return limit < 0
                 ? "the file would grow too large"
                 : "it would pass the file size limit of " + std::to_string(limit) + " bytes (ulimit -f)";
    }
    default:
      return std::strerror(error);
  }
}

// Notes the outcome of a call that returns -1 on failure, and returns it.
template <typename T>
T Noted(T result) {
  internal::NoteFailure(result == -1 ? ReasonOf(errno) : std::string());
  return result;
}

}  // namespace

int internal::SysOpen(const char* path, int flags) {
  if (Injected(FaultPoint::kOpen)) return Noted(-1);
  return Noted(RetryOnInterrupt([&] { return open(path, flags | O_CLOEXEC, kCreateMode); }));
}

void internal::SysClose(int fd) { close(fd); }

int internal::SysFstat(int fd, struct stat* info, FaultPoint point) {
  if (Injected(point)) return -1;
  return RetryOnInterrupt([&] { return fstat(fd, info); });
}

int internal::SysLock(int fd, int command, struct flock* lock, FaultPoint point) {
  if (Injected(point)) return -1;
  return RetryOnInterrupt([&] { return fcntl(fd, command, lock); });
}

struct flock internal::RangeOf(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

void internal::FitToDirectory(int fd, const std::string& parent, bool directory) {
  struct stat info;
  if (stat(parent.c_str(), &info) != 0) return;
  const mode_t execute = directory ? 0100 : 0;
  mode_t mode = 0600 | execute;
  if ((info.st_mode & S_IWGRP) != 0) mode |= 0060 | (execute >> 3) | (directory ? S_ISGID : 0);
  if (fchown(fd, static_cast<uid_t>(-1), info.st_gid) != 0) {
    // Not a member of the directory's group: what the creation gave stays.
  }
  fchmod(fd, mode);
}

namespace {

int SysTruncate(int fd) {
  if (Injected(FaultPoint::kOpen)) return -1;
  return RetryOnInterrupt([&] { return ftruncate(fd, 0); });
}

ssize_t SysPread(int fd, void* buffer, std::size_t bytes, off_t offset) {
  if (Injected(FaultPoint::kRead)) return -1;
  return RetryOnInterrupt([&] { return pread(fd, buffer, bytes, offset); });
}

// `limit`: the file size limit (-1 for none).
ssize_t SysPwrite(int fd, const void* buffer, std::size_t bytes, off_t offset, std::int64_t limit) {
  const internal::CheckpointResult check = internal::PassCheckpoint(FaultPoint::kWrite);
  if (check.short_write) {
    bytes /= 2;
  } else if (check.error != 0) {
    errno = check.error;
    return Noted<ssize_t>(-1);
  }
  // Refused whole, so that no record is left half written at the limit.
  if (limit >= 0 && offset + static_cast<std::int64_t>(bytes) > limit) {
    errno = EFBIG;
    return Noted<ssize_t>(-1);
  }
  return Noted(RetryOnInterrupt([&] { return pwrite(fd, buffer, bytes, offset); }));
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
    case EMFILE:  // this process's own descriptors: none is let go while it waits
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

int SetLock(int fd, short type, off_t start, off_t length, FaultPoint point) {
  struct flock lock = RangeOf(type, start, length);
  return SysLock(fd, F_OFD_SETLK, &lock, point);
}

// ---- Waiting locks -------------------------------------------------------------
// A waiting lock is F_OFD_SETLKW cut short by a timer aimed at the calling
// thread: its signal, caught by a handler that does nothing and installed
// without SA_RESTART, ends the wait with EINTR. The timer fires again every
// millisecond past its time, so a signal that comes just before the call
// blocks is followed by one that finds it blocked. The signal stays
// unblocked until the timer is disarmed, so each one it sent has been taken
// by the handler before the caller's mask is put back: none reaches a later
// call.
//
// Each thread makes its timer at its first wait and keeps it (a wait is then
// five calls: the mask, the timer armed, the lock, the timer disarmed, the
// mask); the thread's end deletes it. A child made by fork has no timers, so
// the one the forking thread kept is forgotten there.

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

class WakeTimer {
 public:
  ~WakeTimer() {
    if (made_) timer_delete(timer_);
  }
  // The thread's timer, made on first use; null when none can be made,
  // which happens when the user's queue of pending signals is full.
  timer_t* Get() {
    static const bool registered = pthread_atfork(nullptr, nullptr, [] { Mine().made_ = false; }) == 0;
    (void)registered;
    if (!made_) {
      struct sigevent event {};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = WakeSignal();
      event._sigev_un._tid = gettid();
      made_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    }
    return made_ ? &timer_ : nullptr;
  }
  static WakeTimer& Mine() {
    thread_local WakeTimer timer;
    return timer;
  }

 private:
  timer_t timer_{};
  bool made_ = false;
};

// The wait without a timer: tries 1, 2, 4, then 8 ms apart. Taken when the
// timer cannot be made; the wait must still last its time.
int PollingLock(int fd, struct flock* lock, std::uint32_t milliseconds) {
  const std::int64_t end = DefaultClock() + milliseconds;
  std::int64_t nap = 1;
  for (;;) {
    struct flock attempt = *lock;
    if (fcntl(fd, F_OFD_SETLK, &attempt) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    const std::int64_t left = end - DefaultClock();
    if (left <= 0) {
      errno = EINTR;
      return -1;
    }
    DefaultPause(static_cast<std::uint32_t>(std::min(nap, left)));
    nap = std::min<std::int64_t>(nap * 2, 8);
  }
}

}  // namespace

int internal::WaitingLock(int fd, struct flock* lock, std::uint32_t milliseconds) {
  timer_t* timer = InstallWakeHandler() ? WakeTimer::Mine().Get() : nullptr;
  if (timer == nullptr) return PollingLock(fd, lock, milliseconds);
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
  if (timer_settime(*timer, 0, &when, nullptr) == 0) result = fcntl(fd, F_OFD_SETLKW, lock);
  const int error = errno;
  const struct itimerspec disarmed {};
  timer_settime(*timer, 0, &disarmed, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return result;
}

namespace {

int Fd(const Stream* stream) { return static_cast<int>(stream->handle); }

// ---- Opening ------------------------------------------------------------------------

struct Descriptor {
  int fd;
  bool writable;
  std::string host_path;  // the path it was opened by
};

std::string ParentOf(const std::string& host_path) {
  const std::size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host_path.substr(0, slash);
}

bool MayFallBackToReadOnly(OpenMode mode, int error) {
  return mode == OpenMode::kRead && (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY);
}

// Never O_TRUNC: the file is emptied only once the sharing check has passed,
// so that a refused open leaves it as it was. A file it creates (O_EXCL tells
// which) gets its directory's permissions. O_NONBLOCK, so that a FIFO in the
// file's place cannot hold the open up.
// `host_path` is the caller's to keep (in descriptor->host_path).
Status OpenDescriptor(const std::string& host_path, OpenMode mode, Descriptor* descriptor) {
  const bool creating = internal::Creates(mode);
  descriptor->writable = true;
  if (creating) {
    descriptor->fd = SysOpen(host_path.c_str(), O_RDWR | O_NONBLOCK | O_CREAT | O_EXCL);
    if (descriptor->fd >= 0) {
      internal::FitToDirectory(descriptor->fd, ParentOf(host_path), /*directory=*/false);
      return Status::kOk;
    }
    if (errno != EEXIST) return OpenFailure(errno, creating);
  }
  descriptor->fd = SysOpen(host_path.c_str(), O_RDWR | O_NONBLOCK);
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
  std::string& host_path = descriptor->host_path;
  if (!internal::Creates(mode)) {
    Status status = internal::SpelledHostPath(dos_path, &host_path);
    if (status != Status::kOk) return status;
    status = OpenDescriptor(host_path, mode, descriptor);
    if (status != Status::kFileNotFound && status != Status::kPathNotFound) return status;
    std::string resolved;
    const Status resolution = HostPath(dos_path, &resolved);
    if (resolution != Status::kOk) return resolution;
    if (resolved == host_path) return status;
    host_path = std::move(resolved);
    return OpenDescriptor(host_path, mode, descriptor);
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
Status StatOf(const char* dos_path, struct stat* info, std::string* host_path) {
  const Status status = HostPath(dos_path, host_path);
  if (status != Status::kOk) return status;
  if (stat(host_path->c_str(), info) == 0) return Status::kOk;
  return OpenFailure(errno, false);
}

// Whether the file system of `host_path` keeps its locks itself, out of the
// host's lock table: FUSE passes them to the file system.
bool LocksKeptByTheFileSystem(const std::string& host_path) {
  constexpr long kFuseMagic = 0x65735546;
  struct statfs info;
  return statfs(host_path.c_str(), &info) == 0 && info.f_type == kFuseMagic;
}

// The locks on [first, last] through any description but `fd`'s, found by
// asking: each answer names one lock, and the ranges on either side of it
// are asked again. At most `room` more are added.
void FindLocks(int fd, std::uint64_t first, std::uint64_t last, std::vector<LockInfo>* found,
               std::size_t room) {
  if (first > last || found->size() >= room) return;
  struct flock probe = RangeOf(F_WRLCK, static_cast<off_t>(first),
                               last == INT64_MAX ? 0 : static_cast<off_t>(last - first + 1));
  if (RetryOnInterrupt([&] { return fcntl(fd, F_OFD_GETLK, &probe); }) != 0 || probe.l_type == F_UNLCK)
    return;
  LockInfo lock;
  lock.offset = static_cast<std::uint64_t>(probe.l_start);
  lock.length = probe.l_len == 0 ? -1 : probe.l_len;
  lock.write = probe.l_type == F_WRLCK;
  lock.per_open = probe.l_pid == -1;
  found->push_back(lock);
  if (lock.offset > first) FindLocks(fd, first, lock.offset - 1, found, room);
  if (lock.length > 0)
    FindLocks(fd, lock.offset + static_cast<std::uint64_t>(lock.length), last, found, room);
}

// ListLocks where the file system keeps the locks: the data file's ranges,
// and the claims in its slot of the lock file.
Status AskForLocks(const std::string& host_path, std::vector<LockInfo>* locks,
                   std::vector<ClaimInfo>* claims) {
  constexpr std::size_t kMostLocks = 4096;
  const int fd = SysOpen(host_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return OpenFailure(errno, false);
  FindLocks(fd, 0, INT64_MAX, locks, kMostLocks);
  SysClose(fd);
  std::sort(locks->begin(), locks->end(),
            [](const LockInfo& a, const LockInfo& b) { return a.offset < b.offset; });
  const int lock_file = SysOpen(internal::LockFileOf(host_path).c_str(), O_RDONLY | O_NONBLOCK);
  if (lock_file < 0) return Status::kOk;
  const std::int64_t slot = internal::SlotOf(host_path);
  std::vector<LockInfo> held;
  FindLocks(lock_file, static_cast<std::uint64_t>(slot), static_cast<std::uint64_t>(slot) + 7, &held,
            kMostLocks);
  SysClose(lock_file);
  for (const LockInfo& lock : held) {
    const std::int64_t end = lock.length < 0 ? -1 : static_cast<std::int64_t>(lock.offset) + lock.length - 1;
    if (internal::CoversWriterClaim(lock.offset, end, slot)) claims->push_back({false, {}});
    if (internal::CoversDenyWriteClaim(lock.offset, end, slot)) claims->push_back({true, {}});
  }
  return Status::kOk;
}

// The identity of the lock file of the file at `host_path`, for the claims
// shown in the host's lock table.
bool LockFileIdentity(const std::string& host_path, struct stat* info) {
  return stat(internal::LockFileOf(host_path).c_str(), info) == 0;
}

// ListLocks from the host's lock table: the file's locks and its lock
// file's, from one reading of the table.
Status TableLocks(const struct stat& info, const std::string& host_path, std::vector<LockInfo>* locks,
                  std::vector<ClaimInfo>* claims) {
  const LockTableSnapshot snapshot;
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
  if (!LockFileIdentity(host_path, &lock_file)) return Status::kOk;
  const std::int64_t slot = internal::SlotOf(host_path);
  for (const internal::HeldLock& held : internal::LocksOnFile(lock_file.st_dev, lock_file.st_ino)) {
    // A write lock on a standing byte is a Windows program's claim of deny-write with write access.
    if (internal::CoversWriterClaim(held.lock.start, held.lock.end, slot))
      claims->push_back({false, held.holder});
    if (internal::CoversDenyWriteClaim(held.lock.start, held.lock.end, slot))
      claims->push_back({true, held.holder});
  }
  return Status::kOk;
}

// On a lock file, the claim of each of `locks`: the slots are found among
// the names of its directory.
void NameClaims(const std::string& host_path, std::vector<LockInfo>* locks) {
  const std::string_view name = std::string_view(host_path).substr(host_path.rfind('/') + 1);
  const std::string_view lock_file = internal::sharing::kLockFileName;
  const auto same = [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); };
  if (locks->empty() || !std::equal(name.begin(), name.end(), lock_file.begin(), lock_file.end(), same))
    return;
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(ParentOf(host_path), error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  for (LockInfo& lock : *locks) lock.claim = internal::sharing::ClaimText(lock.offset, lock.length, names);
}

// Why permission refused making the directory `path`: the first directory
// on its way that this user may not enter (whatever lies past it cannot be
// seen, so the directory may well exist), or else its parent, in which it
// may not create one.
std::string WhyNoDirectoryMade(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error).lexically_normal();
  std::filesystem::path way;
  for (auto it = full.begin(); !error && it != full.end() && std::next(it) != full.end(); ++it) {
    way /= *it;
    if (access(way.c_str(), X_OK) != 0 && (errno == EACCES || errno == EPERM))
      return internal::PermissionDenied(way.string(), "enter");
  }
  return internal::PermissionDenied(error ? ParentOf(path) : full.parent_path().string(),
                                    "create directories in");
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
  const internal::sharing::Roles roles = internal::sharing::RolesOf(mode, sharing);
  if (status == Status::kOk)
    status = internal::MeetEmulatorModes(descriptor.fd, descriptor.writable, roles.writes, roles.denies_reads,
                                         roles.denies_writes);
  if (status == Status::kOk) status = internal::TakeClaim(descriptor.host_path, roles, &stream->claim);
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
  if (stream->size_limit == kSizeLimitUnread) stream->size_limit = FileSizeLimit();
  return SysPwrite(Fd(stream), buffer, bytes, offset, stream->size_limit);
}

std::int64_t internal::HostLength(Stream* stream) {
  struct stat info;
  return SysFstat(Fd(stream), &info, FaultPoint::kSeek) == 0 ? info.st_size : -1;
}

Status internal::HostLock(Stream* stream, std::uint32_t offset, std::uint32_t length, LockKind kind,
                          std::uint32_t milliseconds) {
  if (internal::ReachesEmulatorModes(offset, length)) return Status::kFailed;
  const short type = kind == LockKind::kShared ? F_RDLCK : stream->lock_type;
  if (milliseconds == 0)
    return SetLock(Fd(stream), type, offset, length, FaultPoint::kLock) == 0 ? Status::kOk
                                                                             : LockFailure(errno);
  if (Injected(FaultPoint::kLock)) return LockFailure(errno);
  // A record's lock is held for one transfer, a few microseconds: after
  // giving the holder the CPU once it is mostly free, for two calls instead
  // of the timed wait's nine.
  struct flock lock = RangeOf(type, offset, length);
  sched_yield();
  struct flock again = lock;
  if (fcntl(Fd(stream), F_OFD_SETLK, &again) == 0) return Status::kOk;
  if (errno != EAGAIN && errno != EACCES && errno != EINTR) return LockFailure(errno);
  if (WaitingLock(Fd(stream), &lock, milliseconds) == 0) return Status::kOk;
  return errno == EINTR ? Status::kConflict : LockFailure(errno);
}

bool internal::HostUnlock(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  return SetLock(Fd(stream), F_UNLCK, offset, length, FaultPoint::kLock) == 0;
}

namespace {

// Set once the exit handlers run: a stream closed from then on leaves its
// descriptor and claim to the kernel, which closes them with the process
// (the result of a close is never used), so the closes cost no calls.
bool g_exiting = false;

void MarkExiting() { g_exiting = true; }

}  // namespace

void internal::HostClose(Stream* stream) {
  internal::ReleaseClaim(&stream->claim, g_exiting);
  if (!g_exiting) SysClose(Fd(stream));
}

void internal::HostFree(Stream* stream) { delete stream; }

Status DefaultOpenWait(const char* dos_path, OpenMode mode, Sharing sharing, std::uint32_t milliseconds) {
  std::string host_path;
  if (HostPath(dos_path, &host_path) != Status::kOk) return Status::kFailed;
  return internal::AwaitClaimsGone(host_path, internal::sharing::RolesOf(mode, sharing), milliseconds);
}

OpenWaitFunction OpenWait = DefaultOpenWait;

bool SharingModulePresent(const char* dos_path) {
  std::string host_path;
  if (internal::SpelledHostPath(dos_path, &host_path) != Status::kOk) return true;
  // A directory's lock file, which its claims need anyway, answers a query;
  // one that is not there is not made for it, which a reader would not do.
  struct stat lock_file_info;
  const bool lock_file_there =
      stat((host_path + "/" + internal::sharing::kLockFileName).c_str(), &lock_file_info) == 0;
  const int lock_file = lock_file_there ? internal::SharedLockFileIn(host_path) : -1;
  if (lock_file >= 0) {
    struct flock probe = RangeOf(F_WRLCK, kProbeByte, 1);
    if (SysLock(lock_file, F_OFD_GETLK, &probe, FaultPoint::kLock) == 0) return true;
    return errno == EAGAIN || errno == EACCES || errno == EINTR;
  }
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
  std::string host_path;
  if (StatOf(dos_path, &info, &host_path) != Status::kOk || !LockFileIdentity(host_path, &lock_file))
    return false;
  const std::int64_t slot = internal::SlotOf(host_path);
  const bool writes = mode != OpenMode::kRead;
  const bool denies = sharing == Sharing::kDenyWrite;
  for (const internal::HeldLock& held : internal::LocksOnFile(lock_file.st_dev, lock_file.st_ino)) {
    const bool blocks = (writes && internal::CoversDenyWriteClaim(held.lock.start, held.lock.end, slot)) ||
                        (denies && internal::CoversWriterClaim(held.lock.start, held.lock.end, slot));
    if (!blocks || held.holder.pid == getpid()) continue;
    *holder = held.holder;
    return true;
  }
  return false;
}

Status ListLocks(const char* dos_path, std::vector<LockInfo>* locks, std::vector<ClaimInfo>* claims,
                 bool* asked) {
  struct stat info;
  std::string host_path;
  const Status status = StatOf(dos_path, &info, &host_path);
  if (status != Status::kOk) return status;
  locks->clear();
  claims->clear();
  *asked = LocksKeptByTheFileSystem(host_path);
  const Status listed =
      *asked ? AskForLocks(host_path, locks, claims) : TableLocks(info, host_path, locks, claims);
  if (listed == Status::kOk) NameClaims(host_path, locks);
  return listed;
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

void ReportWriteLimitsAsErrors() {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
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

bool StandardOutputOpen() { return fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF; }

Status MakeHostDirectory(const std::string& host_path, std::string* error) {
  std::string path = host_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (mkdir(path.c_str(), 0700) != 0) {
    const int refused = errno;
    if (refused != EACCES && refused != EPERM) {
      *error = std::strerror(refused);
      return Status::kFailed;
    }
    *error = WhyNoDirectoryMade(path);
    return Status::kAccessDenied;
  }
  const int fd = SysOpen(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    internal::FitToDirectory(fd, ParentOf(path), /*directory=*/true);
    SysClose(fd);
  }
  return Status::kOk;
}

Others OthersMay(const std::string& host_path) {
  struct stat info;
  if (stat(host_path.c_str(), &info) != 0) return Others::kNone;
  if ((info.st_mode & S_IWOTH) != 0) return Others::kWrite;
  return (info.st_mode & S_IROTH) != 0 ? Others::kRead : Others::kNone;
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

// Each handler has the mark registered after it, so that it runs first.
bool RegisterExitHandler(void (*handler)()) {
  return std::atexit(handler) == 0 && std::atexit(MarkExiting) == 0;
}

}  // namespace platform
