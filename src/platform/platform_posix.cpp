// Streams, sharing modes, byte-range locks and file dates on a POSIX host.
//
// How sharing modes and locks are kept
// ------------------------------------
// DOS keeps two kinds of state per open handle: the sharing mode it was opened
// with, and the byte ranges it has locked. Both live here in open-file-
// description locks (fcntl F_OFD_SETLK / F_OFD_GETLK, never the waiting
// F_OFD_SETLKW). Such a lock belongs to the description one open() made: two
// opens of a file exclude each other the same way whether they are in one
// process or in two, and the lock goes away only when that description is
// closed. POSIX process-associated locks (F_SETLK) would be wrong for DOS
// handles: they belong to the process, so a second descriptor of the same file
// in the same process would silently replace or merge with the first one's
// locks instead of conflicting with them, and closing any descriptor of the
// file would drop every lock the process holds on it.
//
// Data locks are the caller's 32-bit offset and 32-bit length, so they all end
// below 2^33. Exclusive (F_WRLCK), except on a read-only descriptor (below).
// They conflict with other programs' ordinary fcntl locks as well.
//
// The sharing state is held in three marker bytes at 2^40, far above any data
// lock, so that no lock on data can ever touch them:
//   G = 2^40      the gate, held exclusively for the few system calls of one
//                 open's check-and-claim, so that checks and claims of
//                 concurrent opens do not interleave;
//   W = 2^40 + 1  a shared lock held by every open with write access;
//   D = 2^40 + 2  a shared lock held by every deny-write open.
// An open with write access fails while another description holds D; a
// deny-write open fails while another description holds W. Such an open takes
// G (a bounded spin of short naps; the gate is never held for long), checks
// with F_OFD_GETLK, takes its own markers, and releases G. A deny-none read
// checks and claims nothing, so deny-none opens never refuse one another.
//
// Read-only descriptors: an exclusive lock needs a descriptor open for
// writing, and a shared one a descriptor open for reading. So every stream's
// descriptor is O_RDWR underneath, whatever the stream itself may do (so a
// file this process may write but not read cannot be opened "wb"); its
// sharing claim is that of its mode. When an "rb" open is not allowed to write
// the file it falls back to O_RDONLY: its data locks are then read locks
// (F_RDLCK), which still exclude and are excluded by every writable stream's
// locks, but two such fallback readers do not exclude each other. A
// deny-write fallback reader cannot take G; it takes D first, waits until G is
// free, and then checks W: a writer that checked D before D was taken is
// either still inside the gate (so we wait) or already holds W (so we see it).
//
// Closing a stream closes its descriptor, which releases its data locks and
// its sharing claim together. The death of a process closes its descriptors,
// so no lock and no claim outlives its process. A child made by fork shares
// the descriptions, and so the locks and claims, of the streams open then.
//
// Caveat: another program's whole-file fcntl lock (l_len 0) covers the marker
// bytes too. While it is held, every open that must check or claim (write
// access or deny-write) is refused with kConflict; deny-none reads still open.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/checkpoint.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr off_t kGateByte = off_t{1} << 40;
constexpr off_t kWriterByte = kGateByte + 1;
constexpr off_t kDenyWriteByte = kGateByte + 2;

// About one second of 100-microsecond naps before the gate counts as a conflict.
constexpr int kGateAttempts = 10000;
constexpr long kGateNapNanoseconds = 100 * 1000;

constexpr std::size_t kReadAheadBytes = 4096;
constexpr std::size_t kFormatBufferBytes = 1024;
constexpr mode_t kCreateMode = 0666;

struct HeldRange {
  std::uint32_t offset;
  std::uint32_t length;
};

}  // namespace

class Stream {
 public:
  int fd = -1;  // -1 once closed
  bool readable = false;
  bool writable = false;
  short lock_type = F_WRLCK;  // F_RDLCK on a read-only descriptor
  std::int64_t position = 0;
  bool at_end = false;
  bool error = false;
  std::vector<HeldRange> held;
  // ahead[next .. end) are the file's bytes from `position` on.
  std::size_t ahead_next = 0;
  std::size_t ahead_end = 0;
  unsigned char ahead[kReadAheadBytes];
  // The registry of every stream Open made and Close has not freed.
  Stream* previous = nullptr;
  Stream* next = nullptr;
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

Status OpenFailure(int error, bool creating) {
  switch (error) {
    case ENOENT:  // with O_CREAT only a missing directory gives ENOENT
      return creating ? Status::kPathNotFound : Status::kFileNotFound;
    case ENOTDIR:
      return Status::kPathNotFound;
    default:
      return Status::kFailed;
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

void Nap() {
  const struct timespec nap = {0, kGateNapNanoseconds};
  nanosleep(&nap, nullptr);
}

// ---- Sharing ---------------------------------------------------------------------

struct SharingClaim {
  bool writes;         // the open has write access
  bool denies_writes;  // the open was made deny-write
};

Status TakeGate(int fd) {
  for (int attempt = 0; attempt < kGateAttempts; ++attempt) {
    if (SetLock(fd, F_WRLCK, kGateByte, 1, FaultPoint::kOpen) == 0) return Status::kOk;
    if (LockFailure(errno) != Status::kConflict) return Status::kFailed;
    Nap();
  }
  return Status::kConflict;
}

Status AwaitGateFree(int fd) {
  for (int attempt = 0; attempt < kGateAttempts; ++attempt) {
    const Status status = CheckFree(fd, kGateByte);
    if (status != Status::kConflict) return status;
    Nap();
  }
  return Status::kConflict;
}

// Whether another open stands in the claim's way.
Status CheckClaim(int fd, SharingClaim claim) {
  if (claim.writes) {
    const Status status = CheckFree(fd, kDenyWriteByte);
    if (status != Status::kOk) return status;
  }
  return claim.denies_writes ? CheckFree(fd, kWriterByte) : Status::kOk;
}

Status MarkClaim(int fd, SharingClaim claim) {
  if (claim.writes && SetLock(fd, F_RDLCK, kWriterByte, 1, FaultPoint::kOpen) != 0) return LockFailure(errno);
  if (claim.denies_writes && SetLock(fd, F_RDLCK, kDenyWriteByte, 1, FaultPoint::kOpen) != 0) {
    return LockFailure(errno);
  }
  return Status::kOk;
}

Status ClaimThroughGate(int fd, SharingClaim claim) {
  Status status = TakeGate(fd);
  if (status != Status::kOk) return status;
  status = CheckClaim(fd, claim);
  if (status == Status::kOk) status = MarkClaim(fd, claim);
  if (SetLock(fd, F_UNLCK, kGateByte, 1, FaultPoint::kOpen) != 0 && status == Status::kOk) {
    status = Status::kFailed;
  }
  return status;
}

// For a read-only descriptor, which can only deny writes.
Status ClaimWithoutGate(int fd, SharingClaim claim) {
  Status status = MarkClaim(fd, claim);
  if (status == Status::kOk) status = AwaitGateFree(fd);
  if (status == Status::kOk) status = CheckClaim(fd, claim);
  return status;
}

// Records the open's sharing claim, or reports why it cannot stand. On failure
// the caller closes the descriptor, which drops whatever was taken.
Status ClaimSharing(int fd, bool descriptor_writable, SharingClaim claim) {
  if (!claim.writes && !claim.denies_writes) return Status::kOk;
  return descriptor_writable ? ClaimThroughGate(fd, claim) : ClaimWithoutGate(fd, claim);
}

// ---- Opening ------------------------------------------------------------------------

bool Empties(OpenMode mode) { return mode == OpenMode::kCreateReadWrite || mode == OpenMode::kCreateWrite; }
bool Creates(OpenMode mode) { return Empties(mode) || mode == OpenMode::kReadWriteOrCreate; }

struct Descriptor {
  int fd;
  bool writable;
};

bool MayFallBackToReadOnly(OpenMode mode, int error) {
  return mode == OpenMode::kRead && (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY);
}

// O_CREAT without O_TRUNC: the file is emptied only once the sharing check
// has passed, so that a refused open leaves it as it was.
Status OpenDescriptor(const std::string& host_path, OpenMode mode, Descriptor* descriptor) {
  const bool creating = Creates(mode);
  descriptor->writable = true;
  descriptor->fd = SysOpen(host_path.c_str(), O_RDWR | (creating ? O_CREAT : 0));
  if (descriptor->fd < 0 && MayFallBackToReadOnly(mode, errno)) {
    descriptor->writable = false;
    descriptor->fd = SysOpen(host_path.c_str(), O_RDONLY);
  }
  return descriptor->fd < 0 ? OpenFailure(errno, creating) : Status::kOk;
}

void Register(Stream* stream);

Stream* NewStream(const Descriptor& descriptor, OpenMode mode) {
  Stream* stream = new Stream;
  stream->fd = descriptor.fd;
  stream->readable = mode != OpenMode::kCreateWrite;
  stream->writable = mode != OpenMode::kRead;
  stream->lock_type = descriptor.writable ? F_WRLCK : F_RDLCK;
  Register(stream);
  return stream;
}

// ---- The registry --------------------------------------------------------------------
// A plain pointer, so that it works at any point of the program's end,
// before and after static objects are destroyed.

Stream* g_streams = nullptr;

void Register(Stream* stream) {
  stream->next = g_streams;
  if (g_streams != nullptr) g_streams->previous = stream;
  g_streams = stream;
}

void Unregister(Stream* stream) {
  if (stream->previous != nullptr) stream->previous->next = stream->next;
  if (stream->next != nullptr) stream->next->previous = stream->previous;
  if (g_streams == stream) g_streams = stream->next;
}

// ---- Stream state ---------------------------------------------------------------------

void DropReadAhead(Stream* stream) { stream->ahead_next = stream->ahead_end = 0; }

void CloseDescriptor(Stream* stream) {
  SysClose(stream->fd);
  stream->fd = -1;
  stream->held.clear();
  DropReadAhead(stream);
}

// Reads from the position without moving it, until `bytes`, end of file or an
// error (which sets the error flag).
std::size_t ReadAtPosition(Stream* stream, unsigned char* buffer, std::size_t bytes) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t got = SysPread(stream->fd, buffer + done, bytes - done, stream->position + done);
    if (got < 0) stream->error = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// One read into the read-ahead buffer. False at end of file or on an error.
bool FillReadAhead(Stream* stream) {
  DropReadAhead(stream);
  const ssize_t got = SysPread(stream->fd, stream->ahead, kReadAheadBytes, stream->position);
  if (got < 0) stream->error = true;
  if (got == 0) stream->at_end = true;
  if (got <= 0) return false;
  stream->ahead_end = static_cast<std::size_t>(got);
  return true;
}

bool Overlaps(const HeldRange& range, std::uint32_t offset, std::uint32_t length) {
  const std::uint64_t range_end = std::uint64_t{range.offset} + range.length;
  const std::uint64_t end = std::uint64_t{offset} + length;
  return offset < range_end && range.offset < end;
}

// ---- Dates ---------------------------------------------------------------------------------

constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;
constexpr std::uint16_t kFirstDosDate = (1 << 5) | 1;                      // 1980-01-01
constexpr std::uint16_t kLastDosDate = (127 << 9) | (12 << 5) | 31;        // 2107-12-31
constexpr std::uint16_t kLastDosTime = (23 << 11) | (59 << 5) | (58 / 2);  // 23:59:58

void PackDosDateTime(std::time_t when, std::uint16_t* date, std::uint16_t* time) {
  struct tm local {};
  const bool converted = localtime_r(&when, &local) != nullptr;
  const int year = converted ? local.tm_year + 1900 : (when < 0 ? kFirstDosYear - 1 : kLastDosYear + 1);
  if (year < kFirstDosYear) {
    *date = kFirstDosDate;
    *time = 0;
  } else if (year > kLastDosYear) {
    *date = kLastDosDate;
    *time = kLastDosTime;
  } else {
    *date = static_cast<std::uint16_t>((year - kFirstDosYear) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    *time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  }
}

// False for words that name no date and time (month 0, minute 63...).
bool UnpackDosDateTime(std::uint16_t date, std::uint16_t time, std::time_t* when) {
  struct tm local {};
  local.tm_year = kFirstDosYear + (date >> 9) - 1900;
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  local.tm_isdst = -1;
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday == 0 || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 59) {
    return false;
  }
  *when = mktime(&local);
  return *when != -1;
}

// No stream's call, so it bypasses the checkpoints.
bool ProbeRangeLocks() {
  const int fd = memfd_create("tavrin-lock-probe", MFD_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock = RangeOf(F_WRLCK, 0, 1);
  const bool works = RetryOnInterrupt([&] { return fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
  SysClose(fd);
  return works;
}

}  // namespace

// ---- The interface ----------------------------------------------------------------------------

bool ParseOpenMode(const char* text, OpenMode* mode) {
  static constexpr struct {
    const char* text;
    OpenMode mode;
  } kModes[] = {{"r+b", OpenMode::kReadWrite},
                {"w+b", OpenMode::kCreateReadWrite},
                {"rb", OpenMode::kRead},
                {"wb", OpenMode::kCreateWrite}};
  for (const auto& entry : kModes) {
    if (text != nullptr && std::strcmp(text, entry.text) == 0) {
      *mode = entry.mode;
      return true;
    }
  }
  return false;
}

OpenResult Open(const char* dos_path, OpenMode mode, Sharing sharing) {
  std::string host_path;
  Status status = HostPath(dos_path, &host_path);
  if (status != Status::kOk) return {nullptr, status};
  Descriptor descriptor;
  status = OpenDescriptor(host_path, mode, &descriptor);
  if (status != Status::kOk) return {nullptr, status};
  const SharingClaim claim = {mode != OpenMode::kRead, sharing == Sharing::kDenyWrite};
  status = ClaimSharing(descriptor.fd, descriptor.writable, claim);
  if (status == Status::kOk && Empties(mode) && SysTruncate(descriptor.fd) != 0) status = Status::kFailed;
  if (status != Status::kOk) {
    SysClose(descriptor.fd);
    return {nullptr, status};
  }
  return {NewStream(descriptor, mode), Status::kOk};
}

void Close(Stream* stream) {
  if (stream == nullptr) return;
  if (IsOpen(stream)) CloseDescriptor(stream);
  Unregister(stream);
  delete stream;
}

void CloseAll() {
  for (Stream* stream = g_streams; stream != nullptr; stream = stream->next) {
    if (IsOpen(stream)) CloseDescriptor(stream);
  }
}

bool IsOpen(const Stream* stream) { return stream != nullptr && stream->fd >= 0; }

std::size_t Read(Stream* stream, void* buffer, std::size_t bytes) {
  if (!IsOpen(stream) || bytes == 0) return 0;
  DropReadAhead(stream);
  if (!stream->readable) {
    stream->error = true;
    return 0;
  }
  const std::size_t done = ReadAtPosition(stream, static_cast<unsigned char*>(buffer), bytes);
  if (done < bytes && !stream->error) stream->at_end = true;
  stream->position += done;
  return done;
}

std::size_t Write(Stream* stream, const void* buffer, std::size_t bytes) {
  if (!IsOpen(stream) || bytes == 0) return 0;
  DropReadAhead(stream);
  if (!stream->writable) {
    stream->error = true;
    return 0;
  }
  const ssize_t written = SysPwrite(stream->fd, buffer, bytes, stream->position);
  const std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
  // A regular file takes a whole write unless something is wrong (a full disk).
  if (done < bytes) stream->error = true;
  stream->position += done;
  return done;
}

Status Seek(Stream* stream, std::int64_t offset, Origin origin) {
  if (!IsOpen(stream)) return Status::kFailed;
  std::int64_t base = 0;
  if (origin == Origin::kCurrent) base = stream->position;
  if (origin == Origin::kEnd) base = Length(stream);
  std::int64_t target = 0;
  if (base < 0 || __builtin_add_overflow(base, offset, &target) || target < 0) return Status::kFailed;
  DropReadAhead(stream);
  stream->position = target;
  stream->at_end = false;
  return Status::kOk;
}

std::int64_t Tell(const Stream* stream) { return IsOpen(stream) ? stream->position : -1; }

std::int64_t Length(Stream* stream) {
  struct stat info;
  if (!IsOpen(stream) || SysFstat(stream->fd, &info, FaultPoint::kSeek) != 0) return -1;
  return info.st_size;
}

int Flush(Stream* stream) {
  if (!IsOpen(stream)) return -1;
  // Nothing is held back to push; the checkpoint stands for the flush that fails.
  if (Injected(FaultPoint::kFlush)) {
    stream->error = true;
    return -1;
  }
  return 0;
}

int GetChar(Stream* stream) {
  if (!IsOpen(stream)) return -1;
  if (!stream->readable) {
    stream->error = true;
    return -1;
  }
  // As fgetc: once the end is met, it stays until a seek, whatever others append.
  if (stream->at_end) return -1;
  if (stream->ahead_next == stream->ahead_end && !FillReadAhead(stream)) return -1;
  ++stream->position;
  return stream->ahead[stream->ahead_next++];
}

int PutChar(int c, Stream* stream) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return Write(stream, &byte, 1) == 1 ? byte : -1;
}

// As fgets: null when nothing was read before the end of the file, or when an
// error happened in this call; the error flag of an earlier call does not count.
char* GetLine(char* buffer, int size, Stream* stream) {
  if (!IsOpen(stream) || size <= 0) return nullptr;
  const bool earlier_error = stream->error;
  stream->error = false;
  int count = 0;
  bool ran_out = false;
  while (count < size - 1) {
    const int c = GetChar(stream);
    if (c < 0) {
      ran_out = true;
      break;
    }
    buffer[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  const bool failed = stream->error || (ran_out && count == 0);
  stream->error = stream->error || earlier_error;
  if (failed) return nullptr;
  buffer[count] = '\0';
  return buffer;
}

int PutString(const char* text, Stream* stream) {
  const std::size_t length = std::strlen(text);
  if (!IsOpen(stream)) return -1;
  return Write(stream, text, length) == length ? 0 : -1;
}

int VPrintf(Stream* stream, const char* format, std::va_list args) {
  if (!IsOpen(stream)) return -1;
  char small[kFormatBufferBytes];
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(small, sizeof small, format, measure);
  va_end(measure);
  if (length < 0) {
    stream->error = true;
    return -1;
  }
  const std::size_t bytes = static_cast<std::size_t>(length);
  std::vector<char> large;
  const char* text = small;
  if (bytes >= sizeof small) {
    large.resize(bytes + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    text = large.data();
  }
  return Write(stream, text, bytes) == bytes ? length : -1;
}

bool AtEnd(const Stream* stream) { return stream != nullptr && stream->at_end; }

bool Error(const Stream* stream) { return !IsOpen(stream) || stream->error; }

// A length of 0 names no byte: kFailed, both to lock and to unlock, and the
// kernel is never asked (to fcntl a length of 0 means "to the end of the file
// and beyond").
Status Lock(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  if (!IsOpen(stream) || length == 0) return Status::kFailed;
  DropReadAhead(stream);
  const auto overlaps = [&](const HeldRange& range) { return Overlaps(range, offset, length); };
  if (std::any_of(stream->held.begin(), stream->held.end(), overlaps)) return Status::kConflict;
  if (SetLock(stream->fd, stream->lock_type, offset, length, FaultPoint::kLock) != 0)
    return LockFailure(errno);
  stream->held.push_back({offset, length});
  return Status::kOk;
}

Status Unlock(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  if (!IsOpen(stream)) return Status::kFailed;
  DropReadAhead(stream);
  const auto same = [&](const HeldRange& range) { return range.offset == offset && range.length == length; };
  const auto held = std::find_if(stream->held.begin(), stream->held.end(), same);
  if (held == stream->held.end()) return Status::kFailed;
  if (SetLock(stream->fd, F_UNLCK, offset, length, FaultPoint::kLock) != 0) return Status::kFailed;
  stream->held.erase(held);
  return Status::kOk;
}

bool SharingModulePresent() {
  static const bool present = ProbeRangeLocks();
  return present;
}

Status GetDateTime(Stream* stream, std::uint16_t* date, std::uint16_t* time) {
  struct stat info;
  if (!IsOpen(stream) || SysFstat(stream->fd, &info, FaultPoint::kDate) != 0) return Status::kFailed;
  PackDosDateTime(info.st_mtime, date, time);
  return Status::kOk;
}

Status SetDateTime(Stream* stream, std::uint16_t date, std::uint16_t time) {
  std::time_t when = 0;
  if (!IsOpen(stream) || !UnpackDosDateTime(date, time, &when)) return Status::kFailed;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return SysFutimens(stream->fd, times) == 0 ? Status::kOk : Status::kFailed;
}

PauseFunction Pause = DefaultPause;

void DefaultPause() {
  struct timespec left = {1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool RegisterExitHandler(void (*handler)()) { return std::atexit(handler) == 0; }

}  // namespace platform
