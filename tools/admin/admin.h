// tavrin-admin: the sysop's companion program over the data layer.
//
// HOW TO ADD TO IT
// Put the operation in the library (CONTRIBUTING.md, "Adding a command to
// tavrin-admin"), then your command in a file of your own under tools/admin/
// (say user_commands.cpp), add that file to the source list of tavrin_admin
// in tools/admin/CMakeLists.txt, declare its entry point in commands.h, and
// give it one line, in name order, in the table of commands.cpp:
//
//   {"user", "user add MAINDIR NAME", "adds a user to USERS.DAT", RunUser},
//
// A command's run function gets the words after its own name (a group such as
// `user` dispatches its own subcommands from words[0]) and returns an
// ExitCode; wrong words are `return UsageError("...");`, and every other
// line for standard error goes through Report (DataError, Failed). With --json
// (JsonOutput) it prints its answer as one JSON object. Path arguments are
// host paths, given to the library as they are.
// tavrin-admin includes the library's public headers alone (<tavrin/...>):
// the operations are called through a sysop::Bbs (OpenBbs), whose errors, the
// data layer's fatal ones among them, come back as values that Failed
// reports.
#pragma once

#include <tavrin/bbs.h>
#include <tavrin/result.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "admin/json_answer.h"

namespace admin {

enum ExitCode : int {
  kOk = 0,
  kDataError = 1,
  kUsageError = 2,
};

// Set from --json anywhere on the command line: every command then prints
// its answer as one JSON object, written by WriteJson (json_answer.h).
extern bool JsonOutput;

// Set from --once: `top` prints one frame and exits instead of taking the
// terminal.
extern bool OnceOutput;

// False when the program was started without a standard output (a closed
// descriptor, for which the null device then stands in): a command that
// takes what it prints from the data files (ring get) then takes nothing.
extern bool OutputGiven;

struct Command {
  const char* name;     // the first word after the options
  const char* usage;    // one line, starting with the name: "init MAINDIR NODEDIR..."
  const char* summary;  // what it does, a few words
  int (*run)(const std::vector<std::string>& words);
};

// The one door of tavrin-admin's messages to standard error: writes
// "tavrin-admin: <message>" and a line end, in one write so that the lines of
// programs run side by side do not mix. A message of several lines has the
// program's name on its first line only.
void Report(const std::string& message);

// A command's lines in --help, each at most 79 columns: its usage, padded to
// the summary's column or on a line of its own when longer, and the summary
// wrapped at word boundaries.
std::string HelpEntry(const Command& command);

// Reports `message` and the usage lines, and returns kUsageError.
int UsageError(const std::string& message);

// The UsageError of a command given too few or too many words after its
// name: "TAKES; got N arguments" ("check takes one MAINDIR; got 2
// arguments", "... got none").
int CountError(const std::string& takes, std::size_t got);

// The UsageError of a command group given no subcommand it knows: "TAKES;
// got WORD" ("user takes add, find, ...; got frob", "... got nothing").
int SubcommandError(const std::string& takes, const std::vector<std::string>& words);

// Reports `message` and returns kDataError.
int DataError(const std::string& message);

// The exit of a failed operation of the library: its message as UsageError
// for an argument it cannot use, as DataError otherwise (none for output that
// did not go out, which FlushOutput has reported).
int Failed(const sysop::Error& error);

// Runs the command named by words[0] with the words after it, then pushes out
// what it printed: kDataError when that fails (see FlushOutput), whatever the
// command returned.
int RunCommand(const std::vector<std::string>& words);

// Hands what standard output holds to the system. False, after the message
// "tavrin-admin: write error: <reason>", when that or any earlier write to
// standard output failed; the message is written once. A command that must
// not change anything before its output has gone out (ring get) calls it
// first.
bool FlushOutput();

// The end of the program's output: FlushOutput, then the close of standard
// output, the last place where its data can be lost. Returns `code`, or
// kDataError when either fails.
int CloseOutput(int code);

// The bound of each of tavrin-admin's waits for another process: a sysop
// waits at a terminal, where a node waits a minute. A record is tried three
// times, each with its wait.
inline constexpr std::uint32_t kSysopWaitMilliseconds = 5000;
// What each note of a wait adds, so that the sysop knows how long it lasts.
inline constexpr char kSysopWaitText[] = " (tavrin-admin gives up after 5 s, 15 s for a record)";

// The options of tavrin-admin's calls: the drives of DOS_DRIVES, waits bound
// by kSysopWaitMilliseconds, and notes that go to standard error as the data
// layer's own lines do, whether or not that is a terminal.
sysop::BbsOptions BbsNotes();

// The handle of the BBS whose main directory is `main_directory` (a host
// path), with BbsNotes. Nothing, after a DataError message, when the path
// lies on no DOS drive.
std::optional<sysop::Bbs> OpenBbs(const std::string& main_directory);

// What a command reports one item at a time (the changes it makes, the
// findings of a check): a line of text each, as soon as it is known; or with
// --json the elements of one list in the answer, {"NAME": [...]}, written by
// End.
class ResultList {
 public:
  explicit ResultList(const char* name);

  // `line` is the text form, `json` the element's JSON form.
  void Add(const std::string& line, Json json);
  // Writes the JSON answer, with `members` (an object) as its further
  // members after the list.
  void End(const Json& members = Json::object());

  std::size_t size() const { return size_; }

 private:
  std::string name_;
  Json answer_;
  std::size_t size_ = 0;
};

}  // namespace admin
