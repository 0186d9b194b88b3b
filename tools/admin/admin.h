// tavrin-admin: the sysop's companion program over the data layer.
//
// HOW TO ADD TO IT
// Put your commands or record printers in a file of your own under
// tools/admin/ (say user_commands.cpp), add that file to the source list of
// tavrin_admin in tools/admin/CMakeLists.txt, declare each entry point in
// commands.h, and give it one line, in name order, in a table of commands.cpp:
//
//   {"user", "user add MAINDIR NAME", "adds a user to USERS.DAT", RunUser},  // kCommands
//   {"USERS.DAT", sizeof(USERSDATA), PrintUserRecord},                      // kPrinters
//
// A command's run function gets the words after its own name (a group such as
// `user` dispatches its own subcommands from words[0]) and returns an
// ExitCode; wrong words are `return UsageError("...");`, and every other
// line for standard error goes through Report (DataError, Failed). With --json
// (JsonOutput) it prints its answer as one JSON object. A printer gets the
// raw bytes of one record (record_size of them, RecordFrom gives the layout)
// and writes its fields, in layout order, through the FieldWriter; `show`
// does the rest (finding the file type, reading the record, --json). Path
// arguments are host paths: turn them into MainDirectory / NodeDirectory (or
// any DOS path) with ToDosPath.
// The library's operations are called through a sysop::Bbs (OpenBbs), whose
// errors, the data layer's fatal ones among them, come back as values that
// Failed reports; a fatal error outside them is reported the same way and
// ends the program with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "admin/json_answer.h"
#include "fileio/shared_file.h"
#include "sysop/bbs.h"
#include "sysop/result.h"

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

class FieldWriter;

// Prints records of the files whose last path component matches `file_name`
// case-insensitively; a run of '#' matches that many or more decimal digits
// ("M####.HDR" matches M0007.HDR and M12345.HDR).
struct RecordPrinter {
  const char* file_name;
  std::size_t record_size;
  void (*print)(const std::uint8_t* record, FieldWriter& out);
};

// A printer's record as its layout: the raw bytes need not be aligned for it.
template <typename Record>
Record RecordFrom(const std::uint8_t* bytes) {
  Record record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

// The printer for a path (host or DOS form), or null.
const RecordPrinter* FindPrinter(const std::string& path);
bool NameMatches(const char* pattern, const std::string& name);
// The record size of a data file of the BBS by its name (the files show
// prints and the others of the data set: the indexes, USERS.SPF, MCONF.DAT,
// NETWORK.DAT, FAREA.DAT, DOORS.TMP), or 0 for any other file.
std::size_t RecordSizeOf(const std::string& path);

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

// Renders a host path in DOS form into `dos_path`, a kPathSize buffer such as
// MainDirectory. False, after a DataError message, when the path lies outside
// every DOS drive or its DOS form is longer than 80 characters.
bool ToDosPath(char* dos_path, const std::string& host_path);

// True when the data file `name` exists in the DOS directory `directory`;
// otherwise false, after the DataError "no PATH" followed by `hint`, or
// when the host can tell why it cannot be reached, "no PATH: REASON" (a
// missing drive or directory) or "cannot open PATH: REASON" (a permission).
bool DataFileExists(const char* directory, const char* name, const std::string& hint);

// Sets MainDirectory from the main directory (a host path) and checks that
// its data file `name` is there. False after a DataError message (`hint`
// after a missing file's path); no file is created.
bool UseMainDirectory(const std::string& main_directory, const char* name, const std::string& hint);

// The options of tavrin-admin's calls: the drives of DOS_DRIVES, and notes
// that go to standard error as the data layer's own lines do (a wait only
// when that is a terminal).
sysop::BbsOptions BbsNotes();

// The handle of the BBS whose main directory is `main_directory` (a host
// path), with BbsNotes. Nothing, after a DataError message, when the path
// lies on no DOS drive.
std::optional<sysop::Bbs> OpenBbs(const std::string& main_directory);

// The last component of a host or DOS path.
std::string LastComponent(const std::string& path);

// One record, field by field, as indented text or as one JSON object.
// Names are the field names of the layouts; texts are shown up to their
// terminator (or their whole width when it is missing).
class FieldWriter {
 public:
  FieldWriter(std::FILE* out, bool json);

  // The record's heading; call once, first. End() closes the record.
  void Begin(const std::string& file, std::int32_t record);
  void End();

  void Number(const char* name, std::int64_t value);
  void Text(const char* name, const char* field, std::size_t width);
  // The numbers of the set flags; set bits at or past `defined` are listed
  // separately as undefined.
  void Flags(const char* name, const std::uint8_t* bitmap, std::size_t bytes, int defined);
  // Bytes that should be zero (reserved areas, areas not interpreted): the
  // count and the first few of the non-zero ones, with offsets in the record.
  void Reserved(const char* name, const std::uint8_t* bytes, std::size_t count, std::size_t record_offset);

  // Nesting: an object (named inside an object, unnamed inside a list) and a
  // list of unnamed elements.
  void BeginObject(const char* name = nullptr);
  void EndObject();
  void BeginList(const char* name);
  void EndList();

 private:
  // Adds a member to the innermost open object, or an element to the
  // innermost open list; returns it.
  Json& Put(const char* name, Json value);
  void Line(const char* name, const std::string& value);
  void Close();

  std::FILE* out_;
  bool json_;
  int depth_ = 0;
  Json answer_;
  std::vector<Json*> open_;  // the open JSON levels, outermost first
  std::vector<int> index_;   // per open text level: -1 in objects, element number in lists
};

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
