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

// How long a test waits for another process unless it says otherwise: for
// its next line, for a child to end, for a program to end. What a test
// expects at once comes well within these on a loaded machine under the
// sanitizers; a test that expects a longer wait gives its own bound. A wait
// past its bound fails the test with a message saying what was awaited, and
// the test's later waits do not wait at all, so that a test that hangs ends
// soon after its first overrun instead of at its 300 s timeout.
inline constexpr int kLineSeconds = 30;
inline constexpr int kEndSeconds = 60;
inline constexpr int kProgramSeconds = 60;

// One end of the two pipes between a parent and a child.
class Channel {
 public:
  Channel() = default;
  Channel(std::intptr_t read_end, std::intptr_t write_end) : read_end_(read_end), write_end_(write_end) {}
  void Send(const std::string& message);  // one line
  // The next line, without its end; empty when the other side has gone. In
  // the test's own process, a line that has not come within `seconds` fails
  // the test, closes the channel and gives empty; a child waits for its
  // parent as long as it takes (the parent bounds both).
  std::string Receive(int seconds = kLineSeconds);
  // Receive, and fail the test on a mismatch.
  void Expect(const std::string& message, int seconds = kLineSeconds);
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
  // Waits for the child: its exit code, or kKilledExit after Kill. A child
  // still running after `seconds` fails the test and is killed.
  int Wait(int seconds = kEndSeconds);
  // Ends the child at once, as a kill of a node would, and reaps it.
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
// input. A program still running after `seconds` fails the test and is
// killed (exit code kKilledExit).
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& directory,
                         const std::vector<std::string>& environment = {}, int seconds = kProgramSeconds);

// Waits for a process this one forked: its exit code, or 128 + signal. One
// still running after `seconds` fails the test, naming `what`, and is
// killed. POSIX hosts only.
int WaitForForked(long pid, const std::string& what, int seconds = kEndSeconds);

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
