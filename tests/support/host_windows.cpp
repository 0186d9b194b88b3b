/*
 * Answers the same host calls through the Win32 API and the C runtime. File times pass through a
 * short-lived handle and are converted between seconds since 1970 and FILETIME steps. Switching
 * users is reported as impossible. PlainLocker opens its handle at the first Lock and reuses it
 * until destruction.
 */
#include <windows.h>

#include <cstdlib>
#include <string>

#include "support/host.h"

namespace test::host {

std::string MakeTempDirectory() {
  char directory[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof directory, directory);
  // A result above MAX_PATH is the size needed, not a length written, so the buffer must not be
  // used then.
  if (length == 0 || length > MAX_PATH) return "";
  // Short names keep DOS paths of test trees well within 80 characters.
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    // Process id 1234 at tick 5000 gives 1239000 % 1000000, so the first try is "tv239000"; the
    // remainder keeps the name within eight characters.
    const std::string path =
        std::string(directory, length) + "tv" +
        std::to_string((GetCurrentProcessId() * 1000u + attempt + GetTickCount()) % 1000000u);
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    // Only a name already taken is worth another attempt; other errors would repeat.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

// An empty value removes the variable.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

bool IsWindows() { return true; }

std::size_t OpenHandles() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
}

namespace {

// FILETIME counts 100-nanosecond steps from 1601.
constexpr std::int64_t kFileTimeOf1970 = 116444736000000000;
// Steps in one second: 10,000,000 times 100 ns.
constexpr std::int64_t kFileTimeSteps = 10000000;

HANDLE OpenForTimes(const std::string& path, DWORD access) {
  // Backup semantics let CreateFileA open a directory as well as a file.
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

void SetModificationTime(const std::string& path, std::time_t when) {
  const HANDLE handle = OpenForTimes(path, FILE_WRITE_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return;
  // One second after 1970 becomes 116444736010000000 steps, which is then split into two 32-bit
  // halves.
  const std::uint64_t steps = static_cast<std::uint64_t>(when * kFileTimeSteps + kFileTimeOf1970);
  FILETIME written{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  SetFileTime(handle, nullptr, nullptr, &written);
  CloseHandle(handle);
}

std::time_t ModificationTime(const std::string& path) {
  const HANDLE handle = OpenForTimes(path, FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  FILETIME written{};
  const bool read = GetFileTime(handle, nullptr, nullptr, &written) != 0;
  CloseHandle(handle);
  // The handle is closed before this test, so both outcomes release it.
  if (!read) return -1;
  const std::int64_t steps =
      static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
  return static_cast<std::time_t>((steps - kFileTimeOf1970) / kFileTimeSteps);
}

bool GiveUpPrivileges() { return true; }

bool UnprivilegedPrefix(std::vector<std::string>* words) {
  words->clear();
  return false;
}
bool BecomeUser(unsigned, unsigned, unsigned, unsigned) { return false; }
bool CanBecomeUsers() { return false; }

PlainLocker::~PlainLocker() {
  // -1 is also the value of INVALID_HANDLE_VALUE, and means that no Lock has opened the file.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool PlainLocker::Lock(std::uint64_t offset, std::uint64_t length) {
  if (handle_ == -1) {
    const HANDLE handle =
        CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // handle_ stays -1 here, so a later Lock tries to open the file again.
    if (handle == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<std::intptr_t>(handle);
  }
  // LockFileEx takes the start of the range from this structure: offset 0x100000005 becomes Offset
  // 5 and OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at) != 0;
}

}  // namespace test::host
