// Real processes for tests of behaviour between processes.
//
// A child is this same test program started again with the name of a role
// (a function registered under that name) and text arguments; it shares no
// memory, no descriptor and no lock with its parent, as another node would.
// Parent and child talk over a pair of pipes, so that steps are sequenced by
// messages, never by sleeps. A role gets what it needs from its arguments, the
// environment and the current directory, which the child inherits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// One end of the two pipes between a parent and a child.
class Channel {
 public:
  Channel() = default;
  Channel(std::intptr_t read_end, std::intptr_t write_end) : read_end_(read_end), write_end_(write_end) {}
  void Send(const std::string& message);  // one line
  // The next line, without its end; empty when the other side has gone.
  std::string Receive();
  void Expect(const std::string& message);  // Receive, and fail the test on a mismatch
  void CloseEnds();

 private:
  std::intptr_t read_end_ = -1;
  std::intptr_t write_end_ = -1;
  std::string pending_;
};

using ChildArgs = std::vector<std::string>;

// A role a child can play. Define each at namespace scope, so that it is
// registered before main runs; its body's result becomes the exit code.
class ChildRole {
 public:
  using Body = int (*)(Channel& channel, const ChildArgs& args);
  ChildRole(const char* name, Body body);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The exit code of a child ended by ChildProcess::Kill.
inline constexpr int kKilledExit = 128 + 9;

// A child process playing `role` with `args`. The destructor kills a child
// that is still running and reaps it.
class ChildProcess {
 public:
  ChildProcess(const ChildRole& role, const ChildArgs& args = {});
  // A child playing the role named `role` in another test program, of this
  // build or another: `program` is its command line up to the program (Wine
  // and the program, say). The channel is its standard input and output.
  // POSIX hosts only.
  ChildProcess(const std::vector<std::string>& program, const std::string& role, const ChildArgs& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Channel& channel() { return channel_; }
  // Waits for the child: its exit code, or kKilledExit after Kill.
  int Wait();
  // Ends the child at once, as a kill of a node would.
  void Kill();

 private:
  std::intptr_t process_ = -1;  // the host's process id or handle; -1 when none was made
  bool reaped_ = false;
  int exit_code_ = -1;
  Channel channel_;
};

struct ProgramResult {
  int exit_code = -1;  // or 128 + signal
  // Standard output and standard error, in order; the CR LF line ends of a
  // Windows program's text output come as '\n'.
  std::string output;
};

// The path of a program: a bare name is looked for beside this test program.
std::string ProgramPath(const std::string& program);

// Runs a program with `args` (args[0] is the program's path, as ProgramPath
// takes it) in `directory`, with `environment`
// entries (NAME=VALUE) added to this process's environment, and no standard
// input.
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& directory,
                         const std::vector<std::string>& environment = {});

// Runs `role` in a child with no channel, in the current directory, and
// collects what it prints.
ProgramResult RunChild(const ChildRole& role, const ChildArgs& args = {});

// In a child: ends the process with exit code 124 when it is still running
// after `seconds`, so that a lost message fails the test instead of hanging it.
void EndAfter(int seconds);

// For the test program's main: when this process was started as a child,
// plays its role and returns its exit code; otherwise returns -1.
int PlayChildRoleIfAsked(int argc, char** argv);

}  // namespace test
