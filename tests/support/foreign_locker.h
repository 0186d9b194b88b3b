// Another program's locks on a file: python3 with fcntl.lockf, which takes
// classic process-associated POSIX locks, as Wine and DOS emulators do on the
// host. Driven one command at a time over pipes, so that every step of a test
// is sequenced by its answer. POSIX hosts only.
#pragma once

#include <cstdint>
#include <string>

#include "support/child.h"

namespace test {

class ForeignLocker {
 public:
  explicit ForeignLocker(const std::string& host_path);
  ~ForeignLocker();
  ForeignLocker(const ForeignLocker&) = delete;
  ForeignLocker& operator=(const ForeignLocker&) = delete;

  // True once the peer has the file open.
  bool started() const { return started_; }
  // True when python3 itself could not be run (a test then skips); a peer
  // that ran but did not start is a failure.
  bool Unavailable();
  long pid() const { return pid_; }

  // "ok" or "conflict". A length of 0 locks to the end of the file and beyond.
  std::string LockExclusive(std::uint64_t offset, std::uint64_t length) {
    return Run("lock", offset, length, " ex");
  }
  std::string LockShared(std::uint64_t offset, std::uint64_t length) {
    return Run("lock", offset, length, " sh");
  }
  std::string Unlock(std::uint64_t offset, std::uint64_t length) { return Run("unlock", offset, length, ""); }
  // An open's sharing mode as DOSBox-X keeps it ("deny-none", "deny-write",
  // "deny-read", "deny-all"): "ok" or "conflict". Unshare gives it up.
  std::string Share(const std::string& mode) { return Say("share " + mode); }
  std::string Unshare() { return Say("unshare"); }
  // A command in two halves, so that the test acts while it runs: sent now,
  // its answer read later.
  void Start(const std::string& line) { channel_.Send(line); }
  std::string Finish() { return channel_.Receive(); }

 private:
  std::string Run(const char* verb, std::uint64_t offset, std::uint64_t length, const char* kind);
  std::string Say(const std::string& line);
  int Reap();

  long pid_ = -1;
  Channel channel_;
  bool started_ = false;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace test
