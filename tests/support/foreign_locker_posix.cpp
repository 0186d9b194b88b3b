#include "support/foreign_locker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
  to_peer_ = to_peer[1];
  from_peer_ = from_peer[0];
  started_ = pid_ > 0 && Receive() == "ready";
}

ForeignLocker::~ForeignLocker() {
  if (to_peer_ >= 0) close(to_peer_);  // the peer ends at the end of its input
  if (pid_ > 0 && !reaped_) {
    kill(static_cast<pid_t>(pid_), SIGKILL);
    Reap();
  }
  if (from_peer_ >= 0) close(from_peer_);
}

bool ForeignLocker::Unavailable() { return !started_ && Reap() == 127; }

int ForeignLocker::Reap() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reaped_ = true;
  }
  return exit_code_;
}

std::string ForeignLocker::Receive() {
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    char chunk[256];
    const ssize_t got = read(from_peer_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::string();
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string ForeignLocker::Run(const char* verb, std::uint64_t offset, std::uint64_t length, const char* kind) {
  const std::string line = std::string(verb) + " " + std::to_string(offset) + " " + std::to_string(length) + kind + "\n";
  if (write(to_peer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "lost";
  return Receive();
}

}  // namespace test
