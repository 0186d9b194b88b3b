// What the test support needs from the host beyond the standard library. One
// source per system implements it (host_posix.cpp, host_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace test::host {

// A new, empty directory with a short path; empty when it cannot be made.
std::string MakeTempDirectory();

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// True on a Windows host, where DOS paths are the host's own (the drive
// mapping onto host directories and the matching of names in any case of
// POSIX hosts do not apply) and there is no POSIX shell or /dev/full.
bool IsWindows();

// The number of files, pipes and other handles this process has open.
std::size_t OpenHandles();

// A host file's modification time, in seconds since 1970.
void SetModificationTime(const std::string& path, std::time_t when);
std::time_t ModificationTime(const std::string& path);  // -1 when it cannot be read

// Drops the privileges of a superuser, so that file permissions apply to this
// process. True when it runs without them afterwards.
bool GiveUpPrivileges();

// The words before a program's own that run it without a superuser's
// privileges, so that file permissions apply to it (user and group 65534,
// "nobody"): none when this process has none. False when that cannot be done
// (no setpriv, or a Windows host).
bool UnprivilegedPrefix(std::vector<std::string>* words);

// Becomes the user `uid` of primary group `gid`, a member of `gid` and of
// `also` only, with umask `mask`. Only a superuser can; false elsewhere (and
// always on Windows).
bool BecomeUser(unsigned uid, unsigned gid, unsigned also, unsigned mask);
// True where BecomeUser can work: a POSIX host, as a superuser.
bool CanBecomeUsers();

// Byte-range locks on a host file as a program that is not ours takes them:
// the host's plain lock call (fcntl F_SETLK; LockFileEx) on a handle of its
// own, opened for reading and writing and sharing everything.
class PlainLocker {
 public:
  explicit PlainLocker(const std::string& host_path) : path_(host_path) {}
  ~PlainLocker();
  PlainLocker(const PlainLocker&) = delete;
  PlainLocker& operator=(const PlainLocker&) = delete;

  // An exclusive lock, never waiting: false when it is refused.
  bool Lock(std::uint64_t offset, std::uint64_t length);

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
};

}  // namespace test::host
