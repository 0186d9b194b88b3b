// Real processes for tests of behaviour between processes: a forked child
// that runs a function and talks to its parent over a pair of pipes (so that
// steps are sequenced by messages, never by sleeps), and a runner for the
// built programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace test {

// One end of the two pipes between a parent and a child.
class Channel {
 public:
  Channel() = default;
  Channel(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  void Send(const std::string& message);  // one line
  // The next line, without its end; empty when the other side has gone.
  std::string Receive();
  void Expect(const std::string& message);  // Receive, and fail the test on a mismatch
  void CloseEnds();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string pending_;
};

// A child process running `body`; its return value becomes the exit code.
// The destructor kills a child that is still running and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(std::function<int(Channel&)> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Channel& channel() { return channel_; }
  int pid() const { return pid_; }
  // Waits for the child: its exit code, or 128 + the signal that ended it.
  int Wait();
  void Kill(int signal_number);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  Channel channel_;
};

struct ProgramResult {
  int exit_code = -1;  // or 128 + signal
  std::string output;  // standard output and standard error, in order
};

// Runs a program with `args` (args[0] is the program's path) in `directory`,
// with `environment` entries (NAME=VALUE) added to this process's environment,
// and no standard input.
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& directory,
                         const std::vector<std::string>& environment = {});

}  // namespace test
