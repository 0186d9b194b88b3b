// Child processes on a POSIX host: fork, then exec of this same program, with
// only the channel's two pipe ends left open across the exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child.h"
#include "support/child_host.h"

namespace test {
namespace host {

// A signal that interrupts the read starts it again. End of file and a real error both come back
// as 0, so a caller's loop ends on either.
std::size_t ReadSome(std::intptr_t end, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(end), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

// The wait is done by poll and the read by the plain ReadSome. A closed pipe also counts as ready,
// so the read then gives 0 with late untouched, which tells an ended writer from a slow one.
std::size_t ReadSome(std::intptr_t end, char* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point deadline, bool* late) {
  struct pollfd ready = {static_cast<int>(end), POLLIN, 0};
  for (;;) {
    // Worked out afresh each round, so that interruptions don't lengthen the wait. Rounding up
    // makes 0.3 ms left a wait of 1 ms, not a timeout before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait for ever; 0 past the deadline still picks up data
    // that is already there.
    const int n = poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) *late = true;
    return n > 0 ? ReadSome(end, buffer, size) : 0;
  }
}

// A pipe may take only part of the data, so the rest is offered again. On an error what is left is
// dropped without a word to the caller.
void WriteAll(std::intptr_t end, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(static_cast<int>(end), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void CloseEnd(std::intptr_t end) { close(static_cast<int>(end)); }

// The link has a slash in it, so ProgramPath hands it on unchanged, and in a forked child it still
// names this same program until the exec.
std::string SelfPath() { return "/proc/self/exe"; }

std::intptr_t StandardEnd(bool input) { return input ? STDIN_FILENO : STDOUT_FILENO; }

}  // namespace host

namespace {

// A signal's death is told as a shell tells it: SIGKILL, 9, gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return DecodeStatus(status);
}

// Whether `pid` ended within `seconds` (it is then still to be reaped). Where
// the host has no process descriptors, as long as it takes.
bool EndsWithin(pid_t pid, int seconds) {
  // The descriptor becomes readable when the process ends, which gives a wait with a time limit;
  // waitpid has none.
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return true;
  struct pollfd ended = {process, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int n = 0;
  do {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    n = poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (n < 0 && errno == EINTR);
  close(process);
  // Just a timeout, 0, means still running. After a poll error the caller goes on to waitpid.
  return n != 0;
}

// WaitFor, after a kill and a failure when the process runs past `seconds`.
int WaitFor(pid_t pid, int seconds, const std::string& what) {
  seconds = host::BoundOfWait(seconds);
  if (!EndsWithin(pid, seconds)) {
    ADD_FAILURE() << what << " still ran after " << seconds << " s: killed";
    host::PassedABound();
    kill(pid, SIGKILL);
  }
  // A killed process must be reaped too; its code is then 137, unless it ended by itself just
  // before the kill.
  return WaitFor(pid);
}

}  // namespace

// A bare name is looked for beside this test program, not along PATH: with the test at
// /b/tests/unit, "tool" becomes /b/tests/tool.
std::string ProgramPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the length.
  const ssize_t length = readlink(host::SelfPath().c_str(), self, sizeof self - 1);
  if (length <= 0) return program;
  const std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + program;
}

namespace {

// In a forked child: never returns.
[[noreturn]] void Exec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until execv.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string path = ProgramPath(args[0]);
  execv(path.c_str(), argv.data());
  // _exit skips the exit handlers and stdio buffers copied from the parent. A program that can't
  // be run thus shows as exit code 127.
  _exit(127);
}

}  // namespace

namespace {

// Starts a child playing `role`: `program` with the child flag, the role,
// the channel's two ends (the pipe ends' numbers, or kStandardStreams when
// `standard` puts them on its standard input and output) and `args`.
pid_t StartChild(const std::vector<std::string>& program, const std::string& role, const ChildArgs& args,
                 bool standard, Channel* channel) {
  int to_child[2];
  int to_parent[2];
  // Each end starts as close-on-exec, so that other programs started meanwhile don't hold the
  // pipes open; the child lifts this below for its own two ends.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(to_parent, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  std::vector<std::string> command = program;
  command.insert(command.end(),
                 {host::kChildFlag, role, standard ? host::kStandardStreams : std::to_string(to_child[0]),
                  standard ? host::kStandardStreams : std::to_string(to_parent[1])});
  command.insert(command.end(), args.begin(), args.end());
  // Text still buffered here comes out ahead of whatever the child prints.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (standard) {
      // dup2's copies don't carry the close-on-exec flag, so they outlive the exec while the
      // originals close.
      dup2(to_child[0], STDIN_FILENO);
      dup2(to_parent[1], STDOUT_FILENO);
    } else {
      fcntl(to_child[0], F_SETFD, 0);
      fcntl(to_parent[1], F_SETFD, 0);
    }
    Exec(command);
  }
  // Were the parent to keep the child's write end, its reads would never see end of file after the
  // child is gone.
  close(to_child[0]);
  close(to_parent[1]);
  *channel = Channel(to_parent[0], to_child[1]);
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

}  // namespace

int WaitForForked(long pid, const std::string& what, int seconds) {
  return WaitFor(static_cast<pid_t>(pid), seconds, what);
}

ChildProcess::ChildProcess(const ChildRole& role, const ChildArgs& args) {
  process_ = StartChild({host::SelfPath()}, role.name(), args, false, &channel_);
}

ChildProcess::ChildProcess(const std::vector<std::string>& program, const std::string& role,
                           const ChildArgs& args) {
  process_ = StartChild(program, role, args, true, &channel_);
}

ChildProcess::~ChildProcess() {
  Kill();
  Wait();
  channel_.CloseEnds();
}

// The code is kept from the first wait, as a process can be reaped only once; later calls return
// it without waiting.
int ChildProcess::Wait(int seconds) {
  if (process_ <= 0) return -1;
  if (!reaped_) {
    exit_code_ = WaitFor(static_cast<pid_t>(process_), seconds, "the child");
    reaped_ = true;
  }
  return exit_code_;
}

// Once reaped, the number may belong to another process, so no signal is sent. Until then even an
// ended child keeps its number, and its own exit code.
void ChildProcess::Kill() {
  if (process_ <= 0 || reaped_) return;
  kill(static_cast<pid_t>(process_), SIGKILL);
  exit_code_ = WaitFor(static_cast<pid_t>(process_));
  reaped_ = true;
}

// Output and errors share one pipe, which is emptied before the wait: a program blocked on a full
// pipe would never end.
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& directory,
                         const std::vector<std::string>& environment, int seconds) {
  ProgramResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (chdir(directory.c_str()) != 0) _exit(126);
    // putenv keeps the pointer itself, so each entry gets a writable copy, which goes away with
    // the exec.
    for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
    Exec(args);
  }
  close(out[1]);
  seconds = host::BoundOfWait(seconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char chunk[4096];
  bool late = false;
  // One deadline covers the whole output, not each chunk.
  while (const std::size_t got = host::ReadSome(out[0], chunk, sizeof chunk, deadline, &late))
    result.output.append(chunk, got);
  close(out[0]);
  if (late) {
    ADD_FAILURE() << args[0] << " still ran after " << seconds << " s: killed; its output so far:\n"
                  << result.output;
    host::PassedABound();
    kill(pid, SIGKILL);
  }
  // A program can close its output and run on, so it gets a second bound: with 10 s, one that
  // closes it after 9 s may run until about 19 s.
  result.exit_code = late ? WaitFor(pid) : WaitFor(pid, seconds, args[0]);
  return result;
}

}  // namespace test
