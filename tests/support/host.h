// What the test support needs from the host beyond the standard library. One
// source per system implements it (host_posix.cpp, host_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace test::host {

// A new, empty directory with a short path; empty when it cannot be made.
std::string MakeTempDirectory();

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Drops the privileges of a superuser, so that file permissions apply to this
// process. True when it runs without them afterwards.
bool GiveUpPrivileges();

// Byte-range locks on a host file as a program that is not ours takes them:
// the host's plain lock call (fcntl F_SETLK; LockFileEx) on a handle of its
// own, opened for reading and writing and sharing everything.
class ForeignLocker {
 public:
  explicit ForeignLocker(const std::string& host_path) : path_(host_path) {}
  ~ForeignLocker();
  ForeignLocker(const ForeignLocker&) = delete;
  ForeignLocker& operator=(const ForeignLocker&) = delete;

  // An exclusive lock, never waiting: false when it is refused.
  bool Lock(std::uint64_t offset, std::uint64_t length);

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
};

}  // namespace test::host
