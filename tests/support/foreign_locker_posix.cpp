/*
 * Forks a python3 peer whose standard input and output are the two ends of a channel, then trades
 * lines with it. The constructor blocks until the peer's first line, and Say reads one answer for
 * each command, which keeps the two in step. Reap stores the exit code for Unavailable and the
 * destructor to share.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/foreign_locker.h"

namespace test {

ForeignLocker::ForeignLocker(const std::string& host_path) {
  int to_peer[2];
  int from_peer[2];
  if (pipe2(to_peer, O_CLOEXEC) != 0) return;
  if (pipe2(from_peer, O_CLOEXEC) != 0) {
    close(to_peer[0]);
    close(to_peer[1]);
    return;
  }
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_peer[0], 0);
    dup2(from_peer[1], 1);
    execlp("python3", "python3", LOCKF_PEER_SCRIPT, host_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_peer[0]);
  close(from_peer[1]);
  channel_ = Channel(from_peer[0], to_peer[1]);
  started_ = pid_ > 0 && channel_.Receive() == "ready";
}

ForeignLocker::~ForeignLocker() {
  channel_.CloseEnds();
  if (pid_ > 0 && !reaped_) {
    // The kill comes first, so that Reap doesn't wait on a peer that is still running.
    kill(static_cast<pid_t>(pid_), SIGKILL);
    Reap();
  }
}

// 127 is what the forked child exits with when execlp fails.
bool ForeignLocker::Unavailable() { return !started_ && Reap() == 127; }

int ForeignLocker::Reap() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    exit_code_ = WaitForForked(pid_, "python3 " LOCKF_PEER_SCRIPT);
    reaped_ = true;
  }
  return exit_code_;
}

std::string ForeignLocker::Run(const char* verb, std::uint64_t offset, std::uint64_t length,
                               const char* kind) {
  return Say(std::string(verb) + " " + std::to_string(offset) + " " + std::to_string(length) + kind);
}

std::string ForeignLocker::Say(const std::string& line) {
  channel_.Send(line);
  return channel_.Receive();
}

}  // namespace test
