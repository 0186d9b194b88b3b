// Streams, sharing modes, byte-range locks and file dates on a Windows host.
//
// Windows keeps DOS's rules natively, so each call maps onto one system call:
// - Sharing codes are CreateFile share modes: deny none shares reading and
//   writing, deny write shares reading only. The system refuses an open that
//   clashes with another handle's access or share mode (error 32, a sharing
//   violation) before it touches the file, in this process or another.
//   Programs of other builds on the same files see no share mode, so an open
//   also takes the sharing claim that they take (sharing_claims_windows.cpp).
// - Byte-range locks are LockFileEx (exclusive, fail immediately) and
//   UnlockFileEx on the stream's handle. Windows refuses a lock that overlaps
//   one held through any handle, this one's included, and an unlock that does
//   not name exactly a locked range (error 33, a lock violation, or 158, not
//   locked). They are mandatory, as under DOS with SHARE loaded: reading or
//   writing bytes that another handle has locked fails.
// - Closing the handle, or the death of the process, releases its locks and
//   its share mode.
// - Reads and writes are positional (an OVERLAPPED offset on a synchronous
//   handle), so the system's file position is never used and no stale buffer
//   serves a read.
// Every handle is opened without inheritance, so a child process holds none.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/checkpoint.h"
#include "platform/dos_time.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "platform/stream_host.h"
#include "platform/windows_internal.h"

namespace platform {

class Stream : public internal::StreamState {
 public:
  HANDLE claim = INVALID_HANDLE_VALUE;  // the lock-file handle of its sharing claim
};

namespace {

// ---- System calls -------------------------------------------------------------
// Every call a stream makes goes through these, each past its checkpoint, so an
// injected fault takes the same path as the real error. The checkpoints speak
// errno; each is reported as the Windows error of the same failure.

// What a failure a checkpoint reports in errno terms is on Windows: at a lock,
// EAGAIN and EACCES are the lock violation that fcntl reports so.
DWORD WindowsError(FaultPoint point, int error) {
  switch (error) {
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    case EACCES:
    case EPERM:
      return point == FaultPoint::kLock ? ERROR_LOCK_VIOLATION : ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EISDIR:
      return ERROR_DIRECTORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

bool internal::Injected(FaultPoint point) {
  const int error = internal::PassCheckpoint(point).error;
  if (error == 0) return false;
  SetLastError(WindowsError(point, error));
  return true;
}

namespace {

using internal::Injected;

bool IsSeparatorAtEnd(const std::string& path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

HANDLE SysCreateFile(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  if (Injected(FaultPoint::kOpen)) return INVALID_HANDLE_VALUE;
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool SysTruncate(HANDLE handle) {
  if (Injected(FaultPoint::kOpen)) return false;
  FILE_END_OF_FILE_INFO end{};
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool SysLength(HANDLE handle, FaultPoint point, std::int64_t* length) {
  if (Injected(point)) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return false;
  *length = size.QuadPart;
  return true;
}

// The bytes read, or -1 on an error; 0 at the end of the file.
long long SysPread(HANDLE handle, void* buffer, std::size_t bytes, std::int64_t offset) {
  if (Injected(FaultPoint::kRead)) return -1;
  OVERLAPPED overlapped = internal::At(static_cast<std::uint64_t>(offset));
  DWORD done = 0;
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes, 1u << 30));
  if (ReadFile(handle, buffer, ask, &done, &overlapped)) return done;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

long long SysPwrite(HANDLE handle, const void* buffer, std::size_t bytes, std::int64_t offset) {
  const internal::CheckpointResult check = internal::PassCheckpoint(FaultPoint::kWrite);
  if (check.short_write) {
    bytes /= 2;
  } else if (check.error != 0) {
    SetLastError(WindowsError(FaultPoint::kWrite, check.error));
    return -1;
  }
  OVERLAPPED overlapped = internal::At(static_cast<std::uint64_t>(offset));
  DWORD done = 0;
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes, 1u << 30));
  if (WriteFile(handle, buffer, ask, &done, &overlapped)) {
    internal::NoteFailure({});
    return static_cast<long long>(done);
  }
  const DWORD error = GetLastError();
  internal::NoteFailure(error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                            ? "no space is left on the device"
                            : "Windows error " + std::to_string(error));
  return -1;
}

bool SysLock(HANDLE handle, std::uint32_t offset, std::uint32_t length, bool shared) {
  if (Injected(FaultPoint::kLock)) return false;
  OVERLAPPED overlapped = internal::At(offset);
  const DWORD flags = (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | LOCKFILE_FAIL_IMMEDIATELY;
  return LockFileEx(handle, flags, 0, length, 0, &overlapped) != 0;
}

bool SysUnlock(HANDLE handle, std::uint32_t offset, std::uint32_t length) {
  if (Injected(FaultPoint::kLock)) return false;
  OVERLAPPED overlapped = internal::At(offset);
  return UnlockFileEx(handle, 0, length, 0, &overlapped) != 0;
}

bool SysGetTime(HANDLE handle, FILETIME* written) {
  if (Injected(FaultPoint::kDate)) return false;
  return GetFileTime(handle, nullptr, nullptr, written) != 0;
}

bool SysSetTime(HANDLE handle, const FILETIME& written) {
  if (Injected(FaultPoint::kDate)) return false;
  return SetFileTime(handle, nullptr, nullptr, &written) != 0;
}

HANDLE HandleOf(const Stream* stream) { return reinterpret_cast<HANDLE>(stream->handle); }

// ---- Errors --------------------------------------------------------------------

// `creating`: the open creates a missing file, so a file not found can only
// be a directory on the way.
Status Failure(DWORD error, bool creating = false) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return creating ? Status::kPathNotFound : Status::kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return Status::kPathNotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Status::kConflict;
    // What waiting cannot change: no permission, a read-only medium or file,
    // a directory or device in place of the file, a name that cannot be.
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
      return Status::kAccessDenied;
    case ERROR_TOO_MANY_OPEN_FILES:  // this process's own handles
      internal::NoteFailure("too many files are open in this process");
      return Status::kAccessDenied;
    default:
      return Status::kFailed;
  }
}

// ---- Opening ------------------------------------------------------------------------

DWORD AccessOf(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead:
      return GENERIC_READ;
    case OpenMode::kCreateWrite:
      return GENERIC_WRITE;
    default:
      return GENERIC_READ | GENERIC_WRITE;
  }
}

// A creating open never empties the file itself: that waits until the open,
// and with it the sharing check, has passed, so that a refused open leaves
// the file as it was.
DWORD DispositionOf(OpenMode mode) { return internal::Creates(mode) ? OPEN_ALWAYS : OPEN_EXISTING; }

DWORD ShareOf(Sharing sharing) {
  return (DeniesReads(sharing) ? 0 : FILE_SHARE_READ) | (DeniesWrites(sharing) ? 0 : FILE_SHARE_WRITE);
}

// ---- Dates ---------------------------------------------------------------------------------
// FILETIME counts 100-nanosecond steps from 1601; time_t seconds from 1970.

constexpr std::int64_t kFileTimeOf1970 = 116444736000000000;
constexpr std::int64_t kFileTimeSteps = 10000000;

std::time_t TimeOf(const FILETIME& file_time) {
  const std::int64_t steps =
      static_cast<std::int64_t>((std::uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime);
  return static_cast<std::time_t>((steps - kFileTimeOf1970) / kFileTimeSteps);
}

FILETIME FileTimeOf(std::time_t when) {
  const std::uint64_t steps = static_cast<std::uint64_t>(when * kFileTimeSteps + kFileTimeOf1970);
  FILETIME file_time;
  file_time.dwLowDateTime = static_cast<DWORD>(steps);
  file_time.dwHighDateTime = static_cast<DWORD>(steps >> 32);
  return file_time;
}

// One lock and unlock through `handle`: whether byte-range locks work on its
// file system. A lock another program holds there counts as working.
bool ProbeRangeLocks(HANDLE handle) {
  // A byte far above any data lock, so that no other node's lock is in the way.
  constexpr std::uint64_t kProbeByte = std::uint64_t{1} << 62;
  if (Injected(FaultPoint::kLock)) return GetLastError() == ERROR_LOCK_VIOLATION;
  OVERLAPPED overlapped = internal::At(kProbeByte);
  if (LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
    overlapped = internal::At(kProbeByte);
    UnlockFileEx(handle, 0, 1, 0, &overlapped);
    return true;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION;
}

// A handle on the file, or on a scratch file that vanishes when it is closed
// in the directory; INVALID_HANDLE_VALUE when neither can be had.
HANDLE ProbeHandle(const std::string& host_path) {
  const DWORD attributes = GetFileAttributesA(host_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return INVALID_HANDLE_VALUE;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return CreateFileA(host_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  const std::string scratch = host_path + (IsSeparatorAtEnd(host_path) ? "" : "\\") + "~TAVRIN" +
                              std::to_string(GetCurrentProcessId()) + ".LCK";
  return CreateFileA(scratch.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// ---- Permissions of what is made ----------------------------------------------------------------

// Wine's ntdll alone exports wine_get_version.
bool UnderWine() {
  static const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Wine gives an allowed entry for a member of the process's token, whose
// owner the file is, to the owner's and the group's mode bits alike, and an
// access list without an entry for Everyone nothing to others; it sets the
// modes with fchmod, which no umask narrows. Reading and writing the data
// alone, without FILE_EXECUTE, are read and write bits.
void SetOwnerAndGroupAccess(HANDLE handle, DWORD access) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool known = GetTokenInformation(token, TokenUser, user, sizeof user, &size) != 0;
  CloseHandle(token);
  if (!known) return;
  alignas(ACL) unsigned char list[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  const PACL acl = reinterpret_cast<PACL>(list);
  SECURITY_DESCRIPTOR descriptor;
  if (InitializeAcl(acl, sizeof list, ACL_REVISION) &&
      AddAccessAllowedAce(acl, ACL_REVISION, access, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) &&
      InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    // Refused, the file keeps what Wine gave it, as a Linux program's file
    // keeps its creation's modes when fchmod fails.
    SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, &descriptor);
  }
}

}  // namespace

// SetKernelObjectSecurity, not SetSecurityInfo, which adds the entries the
// directory passes on (under Wine, its owner's execute bit).
void internal::FitCreated(const std::string& path, bool directory) {
  if (!UnderWine()) return;
  const HANDLE handle = CreateFileA(
      path.c_str(), WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  SetOwnerAndGroupAccess(handle,
                         directory ? FILE_ALL_ACCESS : FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE);
  CloseHandle(handle);
}

// ---- The interface ----------------------------------------------------------------------------

OpenResult Open(const char* dos_path, OpenMode mode, Sharing sharing) {
  std::string host_path;
  Status status = HostPath(dos_path, &host_path);
  if (status != Status::kOk) return {nullptr, status};
  const HANDLE handle = SysCreateFile(host_path, AccessOf(mode), ShareOf(sharing), DispositionOf(mode));
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, Failure(GetLastError(), internal::Creates(mode))};
  if (internal::Creates(mode) && GetLastError() != ERROR_ALREADY_EXISTS)
    internal::FitCreated(host_path, /*directory=*/false);
  // The share mode settles this build's opens; the claim meets every build's.
  HANDLE claim = INVALID_HANDLE_VALUE;
  status = internal::TakeClaim(host_path, internal::sharing::RolesOf(mode, sharing), &claim);
  if (status == Status::kOk && internal::Empties(mode) && !SysTruncate(handle)) {
    internal::ReleaseClaim(&claim);
    status = Status::kFailed;
  }
  if (status != Status::kOk) {
    CloseHandle(handle);
    return {nullptr, status};
  }
  Stream* stream = new Stream;
  stream->claim = claim;
  stream->handle = reinterpret_cast<std::intptr_t>(handle);
  stream->name = dos_path;
  stream->readable = mode != OpenMode::kCreateWrite;
  stream->writable = mode != OpenMode::kRead;
  internal::Register(stream);
  return {stream, Status::kOk};
}

// ---- The host's side of stream.h --------------------------------------------------------------

internal::StreamState& internal::StateOf(Stream* stream) { return *stream; }
const internal::StreamState& internal::StateOf(const Stream* stream) { return *stream; }

long long internal::HostRead(Stream* stream, void* buffer, std::size_t bytes, std::int64_t offset) {
  return SysPread(HandleOf(stream), buffer, bytes, offset);
}

long long internal::HostWrite(Stream* stream, const void* buffer, std::size_t bytes, std::int64_t offset) {
  return SysPwrite(HandleOf(stream), buffer, bytes, offset);
}

std::int64_t internal::HostLength(Stream* stream) {
  std::int64_t length = -1;
  return SysLength(HandleOf(stream), FaultPoint::kSeek, &length) ? length : -1;
}

// A wait is attempts 1, 2, 4 and then 8 ms apart: a synchronous handle's
// waiting LockFileEx has no time-out.
Status internal::HostLock(Stream* stream, std::uint32_t offset, std::uint32_t length, LockKind kind,
                          std::uint32_t milliseconds) {
  const bool shared = kind == LockKind::kShared;
  const ULONGLONG start = GetTickCount64();
  DWORD nap = 1;
  for (;;) {
    if (SysLock(HandleOf(stream), offset, length, shared)) return Status::kOk;
    const Status status = Failure(GetLastError());
    const ULONGLONG waited = GetTickCount64() - start;
    if (status != Status::kConflict || waited >= milliseconds) return status;
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(nap, milliseconds - waited)));
    nap = std::min<DWORD>(nap * 2, 8);
  }
}

bool internal::HostUnlock(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  return SysUnlock(HandleOf(stream), offset, length);
}

void internal::HostClose(Stream* stream) {
  CloseHandle(HandleOf(stream));
  internal::ReleaseClaim(&stream->claim);
}

void internal::HostFree(Stream* stream) { delete stream; }

// Not yet waited for here (whether a blocking LockFileEx wakes when a
// program of another build lets go under Wine was not tried): the caller
// polls.
Status DefaultOpenWait(const char*, OpenMode, Sharing, std::uint32_t) { return Status::kFailed; }

OpenWaitFunction OpenWait = DefaultOpenWait;

bool SharingModulePresent(const char* dos_path) {
  std::string host_path;
  if (HostPath(dos_path, &host_path) != Status::kOk) return true;
  const HANDLE handle = ProbeHandle(host_path);
  if (handle == INVALID_HANDLE_VALUE) return true;
  const bool works = ProbeRangeLocks(handle);
  CloseHandle(handle);
  return works;
}

// Windows keeps access lists, which these modes do not describe.
Others OthersMay(const std::string&) { return Others::kNone; }

// What a Windows host mounts is not looked into.
bool LockedReadsCoherent(const char*, std::string*) { return true; }

// Windows names no holder of a lock or an open, and shows no lock table.
bool FindLockHolder(Stream*, std::uint32_t, std::uint32_t, Holder*) { return false; }

bool FindSharingHolder(const char*, OpenMode, Sharing, Holder*) { return false; }

Status ListLocks(const char* dos_path, std::vector<LockInfo>* locks, std::vector<ClaimInfo>* claims,
                 bool* asked) {
  *asked = false;
  locks->clear();
  claims->clear();
  std::string host_path;
  const Status status = HostPath(dos_path, &host_path);
  if (status != Status::kOk) return status;
  if (GetFileAttributesA(host_path.c_str()) == INVALID_FILE_ATTRIBUTES) return Status::kFileNotFound;
  return Status::kFailed;
}

LockTableSnapshot::LockTableSnapshot() = default;

LockTableSnapshot::~LockTableSnapshot() = default;

Status GetDateTime(Stream* stream, std::uint16_t* date, std::uint16_t* time) {
  FILETIME written;
  if (!IsOpen(stream) || !SysGetTime(HandleOf(stream), &written)) return Status::kFailed;
  const std::time_t when = TimeOf(written);
  struct tm local {};
  const bool converted = localtime_s(&local, &when) == 0;
  internal::PackDosDateTime(converted ? &local : nullptr, when >= 0, date, time);
  return Status::kOk;
}

Status SetDateTime(Stream* stream, std::uint16_t date, std::uint16_t time) {
  struct tm local {};
  if (!IsOpen(stream) || !internal::UnpackDosDateTime(date, time, &local)) return Status::kFailed;
  const std::time_t when = mktime(&local);
  if (when == -1) return Status::kFailed;
  return SysSetTime(HandleOf(stream), FileTimeOf(when)) ? Status::kOk : Status::kFailed;
}

namespace {

// A handle that names no open object: never set, or closed since, when a new
// handle of a data file may have taken its value.
bool HandleIsOpen(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace

// Windows has neither signal: such writes fail as they are.
void ReportWriteLimitsAsErrors() {}

bool OpenMissingStandardStreams() {
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    if (!HandleIsOpen(GetStdHandle(ids[fd]))) {
      const HANDLE null = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (null == INVALID_HANDLE_VALUE || SetStdHandle(ids[fd], null) == 0) return false;
    }
    const intptr_t crt = _get_osfhandle(fd);
    if (crt != -1 && crt != -2 && HandleIsOpen(reinterpret_cast<HANDLE>(crt))) continue;
    const int null = _open("NUL", _O_RDWR | _O_BINARY);
    if (null < 0) return false;
    if (null != fd) {
      const bool moved = _dup2(null, fd) == 0;
      _close(null);
      if (!moved) return false;
    }
  }
  return true;
}

bool StandardOutputOpen() {
  const intptr_t crt = _get_osfhandle(1);
  return crt != -1 && crt != -2 && HandleIsOpen(reinterpret_cast<HANDLE>(crt));
}

Status MakeHostDirectory(const std::string& host_path, std::string* error) {
  if (CreateDirectoryA(host_path.c_str(), nullptr)) {
    internal::FitCreated(host_path, /*directory=*/true);
    return Status::kOk;
  }
  const DWORD refused = GetLastError();
  *error = "Windows error " + std::to_string(refused);
  return refused == ERROR_ACCESS_DENIED ? Status::kAccessDenied : Status::kFailed;
}

bool ErrorOutputIsTerminal() { return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR; }

bool InteractiveTerminal() {
  return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR &&
         GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

PauseFunction Pause = DefaultPause;

void DefaultPause(std::uint32_t milliseconds) { Sleep(milliseconds); }

ClockFunction Clock = DefaultClock;

std::int64_t DefaultClock() { return static_cast<std::int64_t>(GetTickCount64()); }

bool RegisterExitHandler(void (*handler)()) { return std::atexit(handler) == 0; }

}  // namespace platform
