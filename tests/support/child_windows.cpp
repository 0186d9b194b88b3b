// Child processes on a Windows host: CreateProcess of this same program, with
// only the channel's two pipe ends inherited.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/ascii.h"
#include "support/child.h"
#include "support/child_host.h"

namespace test {
namespace host {

// Ends travel as integers, in the channel and on the child's command line; this turns one back
// into a handle.
HANDLE AsHandle(std::intptr_t end) { return reinterpret_cast<HANDLE>(end); }

// ReadFile fails once the other side has closed its write end, so the normal end of a pipe also
// comes out as 0.
std::size_t ReadSome(std::intptr_t end, char* buffer, std::size_t size) {
  DWORD done = 0;
  if (!ReadFile(AsHandle(end), buffer, static_cast<DWORD>(size), &done, nullptr)) return 0;
  return done;
}

std::size_t ReadSome(std::intptr_t end, char* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point deadline, bool* late) {
  // An anonymous pipe has no waitable read: it is looked into every
  // millisecond until something or nothing more can come.
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(AsHandle(end), nullptr, 0, nullptr, &available, nullptr)) return 0;
    if (available > 0) return ReadSome(end, buffer, size);
    if (std::chrono::steady_clock::now() >= deadline) {
      *late = true;
      return 0;
    }
    Sleep(1);
  }
}

void WriteAll(std::intptr_t end, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(AsHandle(end), data, static_cast<DWORD>(size), &done, nullptr) || done == 0) return;
    data += done;
    size -= done;
  }
}

void CloseEnd(std::intptr_t end) { CloseHandle(AsHandle(end)); }

std::intptr_t StandardEnd(bool input) {
  return reinterpret_cast<std::intptr_t>(GetStdHandle(input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE));
}

std::string SelfPath() {
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length);
}

}  // namespace host

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string Quoted(const std::string& arg) {
  // An empty argument needs its quotes, or it would vanish from the command line and shift those
  // after it.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string text = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser only before a quote. One backslash and a quote become
    // three backslashes and a quote (2 * 1 + 1), while the one in C:\my dir stays single.
    text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    text += c;
  }
  // These stand before the closing quote, so they are doubled: a final single backslash would
  // otherwise escape that quote and draw the next argument into this one.
  text.append(2 * backslashes, '\\');
  return text + "\"";
}

std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  // Quoted gives at least two characters for an empty argument, so `line` is empty only before the
  // first one.
  for (const std::string& arg : args) line += (line.empty() ? "" : " ") + Quoted(arg);
  return line;
}

}  // namespace

std::string ProgramPath(const std::string& program) {
  // The colon catches drive paths without a separator, such as C:tool.exe. Any other bare name is
  // looked for beside this program.
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  const std::string self = host::SelfPath();
  return self.substr(0, self.find_last_of("\\/") + 1) + program;
}

namespace {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose ends a child may inherit; the caller makes its own end
// private with Keep.
bool MakePipe(Pipe* pipe) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreatePipe(&pipe->read, &pipe->write, &inherit, 0) != 0;
}

// If the child inherited the parent's end too, it would hold the write side of its own input open
// and would not see it close.
void Keep(HANDLE end) { SetHandleInformation(end, HANDLE_FLAG_INHERIT, 0); }

// This process's environment with `additions` (NAME=VALUE) put in, as a
// block for CreateProcess, sorted by name as Windows expects.
std::string EnvironmentBlock(const std::vector<std::string>& additions) {
  std::map<std::string, std::string> entries;  // by upper-cased name
  const auto put = [&entries](const std::string& entry) {
    // The search starts at 1 because Windows keeps entries such as =C:=C:\work, whose names begin
    // with an equals sign. Here the name is "=C:".
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string::npos) return;
    std::string name = entry.substr(0, equals);
    for (char& c : name) c = platform::AsciiUpper(c);
    // The upper-cased key makes PATH replace Path, and since the additions are put in last, they
    // win over inherited values.
    entries[name] = entry;
  };
  char* strings = GetEnvironmentStringsA();
  // The strings lie one after another, each with its own null, and an empty one ends the list.
  for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) put(entry);
  FreeEnvironmentStringsA(strings);
  for (const std::string& entry : additions) put(entry);
  std::string block;
  for (const auto& [name, entry] : entries) block += entry + '\0';
  // One more null closes the block. Nulls inside it are why it is built as a std::string with a
  // length.
  return block + '\0';
}

// Starts `args` in `directory` (null: this one's) with `environment` (null:
// this one's) and the handles given for standard input and output (null: this
// one's). The child inherits every inheritable handle: only pipe ends made
// for it are.
HANDLE Start(const std::vector<std::string>& args, const char* directory, const std::string* environment,
             HANDLE input, HANDLE output) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // The flag makes all three standard handles count, so a caller that gives one should give both;
  // errors share the output handle.
  if (input != nullptr || output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  std::string line = CommandLine(args);
  const std::string path = ProgramPath(args[0]);
  PROCESS_INFORMATION process{};
  std::fflush(nullptr);
  // The path is passed apart from the command line, so Windows does not search for the program.
  // The command line parameter is a writable pointer, hence the local `line`.
  if (!CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                      environment != nullptr ? const_cast<char*>(environment->c_str()) : nullptr, directory,
                      &startup, &process)) {
    return nullptr;
  }
  // The thread handle is not needed. The process handle passes to the caller, and WaitFor closes
  // it.
  CloseHandle(process.hThread);
  return process.hProcess;
}

// A program's text output with the C runtime's CR LF line ends as '\n'.
std::string WithNewlines(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped: "a\r\r\nb" becomes "a\r\nb",
    // and one at the very end stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The exit code, once the process has ended; the handle is closed.
int WaitFor(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

// WaitFor, after a kill and a failure when the process runs past `seconds`.
int WaitFor(HANDLE process, int seconds, const std::string& what) {
  seconds = host::BoundOfWait(seconds);
  if (WaitForSingleObject(process, static_cast<DWORD>(seconds) * 1000) == WAIT_TIMEOUT) {
    ADD_FAILURE() << what << " still ran after " << seconds << " s: killed";
    host::PassedABound();
    TerminateProcess(process, kKilledExit);
  }
  return WaitFor(process);
}

}  // namespace

ChildProcess::ChildProcess(const ChildRole& role, const ChildArgs& args) {
  Pipe to_child;
  Pipe to_parent;
  if (!MakePipe(&to_child) || !MakePipe(&to_parent)) {
    ADD_FAILURE() << "CreatePipe: error " << GetLastError();
    return;
  }
  Keep(to_child.write);
  Keep(to_parent.read);
  std::vector<std::string> command = {host::SelfPath(), host::kChildFlag, role.name(),
                                      std::to_string(reinterpret_cast<std::intptr_t>(to_child.read)),
                                      std::to_string(reinterpret_cast<std::intptr_t>(to_parent.write))};
  command.insert(command.end(), args.begin(), args.end());
  const HANDLE process = Start(command, nullptr, nullptr, nullptr, nullptr);
  // The child has its own copies by now. Keeping these open would hide its death, as reads from
  // the channel would wait for a writer that is this process itself.
  CloseHandle(to_child.read);
  CloseHandle(to_parent.write);
  channel_ = Channel(reinterpret_cast<std::intptr_t>(to_parent.read),
                     reinterpret_cast<std::intptr_t>(to_child.write));
  if (process == nullptr) ADD_FAILURE() << "CreateProcess: error " << GetLastError();
  // -1 stands for no child; Wait and Kill test for it before they use the handle.
  process_ = process != nullptr ? reinterpret_cast<std::intptr_t>(process) : -1;
}

// Killing first keeps Wait from blocking on a child that is still busy, and waiting also closes
// the process handle.
ChildProcess::~ChildProcess() {
  Kill();
  Wait();
  channel_.CloseEnds();
}

int ChildProcess::Wait(int seconds) {
  if (process_ == -1) return -1;
  if (!reaped_) {
    exit_code_ = WaitFor(reinterpret_cast<HANDLE>(process_), seconds, "the child");
    reaped_ = true;
  }
  return exit_code_;
}

void ChildProcess::Kill() {
  if (process_ == -1 || reaped_) return;
  TerminateProcess(reinterpret_cast<HANDLE>(process_), kKilledExit);
  exit_code_ = WaitFor(reinterpret_cast<HANDLE>(process_));
  reaped_ = true;
}

ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& directory,
                         const std::vector<std::string>& environment, int seconds) {
  ProgramResult result;
  Pipe out;
  if (!MakePipe(&out)) return result;
  Keep(out.read);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  const std::string block = EnvironmentBlock(environment);
  const HANDLE process = Start(args, directory.c_str(), &block, input, out.write);
  // Said in the output, so that a test that fails on the exit code shows why.
  if (process == nullptr) result.output = "CreateProcess: error " + std::to_string(GetLastError()) + "\n";
  CloseHandle(input);
  CloseHandle(out.write);
  seconds = host::BoundOfWait(seconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char chunk[4096];
  bool late = false;
  while (const std::size_t got =
             host::ReadSome(reinterpret_cast<std::intptr_t>(out.read), chunk, sizeof chunk, deadline, &late))
    result.output.append(chunk, got);
  CloseHandle(out.read);
  if (late) {
    ADD_FAILURE() << args[0] << " still ran after " << seconds << " s: killed; its output so far:\n"
                  << result.output;
    host::PassedABound();
    if (process != nullptr) TerminateProcess(process, kKilledExit);
  }
  if (process != nullptr) result.exit_code = late ? WaitFor(process) : WaitFor(process, seconds, args[0]);
  result.output = WithNewlines(result.output);
  return result;
}

}  // namespace test
