/*
 * Runs the built tavrin-admin as a child process on a scratch drive C: and checks its exit code,
 * its text or JSON output and the bytes it leaves in the data files. The drive starts empty, so a
 * test that needs a BBS runs init first, and the files on the drive are what carries over from one
 * command to the next. Exit code 0 stands for success, 1 for a data or write error and 2 for wrong
 * usage. Tests that need standard output full or closed start the program through /bin/sh instead
 * of the fixture's Admin, and the file name patterns are checked by calling the library directly.
 */
#include "admin/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "dataset/data_set.h"
#include "support/child.h"
#include "support/closed_descriptors.h"
#include "support/host.h"
#include "support/temp_dir.h"
#include "sysop/record_fields.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// A scratch drive C: with nothing on it; init makes the BBS.
class AdminTest : public test::AdminFixture {
 protected:
  // Every file under the drive with its contents.
  std::map<std::string, Bytes> Snapshot() {
    // Keyed by path, so comparing two snapshots shows a file that was added, removed or altered.
    // Directories are not entered, so an extra empty one would not show.
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
      if (entry.is_regular_file()) files[entry.path().string()] = test::ReadFileBytes(entry.path().string());
    return files;
  }
};

TEST_F(AdminTest, InitSetsUpABbsThatShowReadsBack) {
  // The arguments are host paths, while the output names the same places in DOS form: the program
  // maps them back through DOS_DRIVES.
  const test::ProgramResult init = Admin({"init", root_ / "MAIN", root_ / "NODE1", root_ / "NODE2"});
  ASSERT_EQ(init.exit_code, 0) << init.output;
  for (const char* line : {"created directory C:\\MAIN\n", "created directory C:\\MAIN\\MWORK\n",
                           "created directory C:\\NODE2\\NWORK\n", "created C:\\MAIN\\SYSDAT1.DAT",
                           "created C:\\NODE1\\SYSDAT2.DAT", "created C:\\NODE2\\NODE.DAT (node 2)",
                           "created C:\\MAIN\\MWORK\\WHOSON.DAT record 2"})
    EXPECT_THAT(init.output, HasSubstr(line));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "MAIN/MWORK"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "NODE2/NWORK"));
  // WHOSON.DAT holds one record of 4096 bytes for each node, so two nodes give 8192 bytes, all
  // zero until something is put in a ring.
  EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/WHOSON.DAT"), Bytes(2 * 4096, 0));

  // The name is relative: the program runs at the drive's root, so NODE2/NODE.DAT becomes
  // C:\NODE2\NODE.DAT in the answer.
  test::Json node = ShowJson("NODE2/NODE.DAT");
  EXPECT_EQ(node["file"], "C:\\NODE2\\NODE.DAT");
  EXPECT_EQ(node["NodeNumber"], 2);
  EXPECT_EQ(node["SecurityLevel"], 0);
  EXPECT_EQ(node["NodeLong175"], 2400);
  EXPECT_EQ(node["ModemInit"], "ATS0=0Q0E0M0V1H0S2=43X1^M");
  // With no undefined bit set, NodeFlags is a plain array of the numbers of the flags that are on,
  // here flag 5 alone. A stray bit turns it into an object, as the test of awkward bytes shows.
  ASSERT_EQ(node["NodeFlags"].size(), 1u);
  EXPECT_EQ(node["NodeFlags"][0], 5);
  EXPECT_EQ(node["Reserved"]["nonzero"], 0);

  test::Json main_path = ShowJson(root_ / "NODE1/SYSDAT2.DAT");
  EXPECT_EQ(main_path["MainPath"], "C:\\MAIN") << "names the main directory, not the node's";

  test::Json system = ShowJson("MAIN/SYSDAT1.DAT");
  EXPECT_EQ(system["NodeCount"], 2);
  EXPECT_EQ(system["BbsName"], "Unnamed BBS");
  // The size is asserted before element 6 is read, because [] on a mutable JSON array adds nulls
  // when the index is past its end.
  ASSERT_EQ(system["Archivers"].size(), 7u);
  EXPECT_EQ(system["Archivers"][6]["AddCommand"], "RAR.EXE a %F");
  EXPECT_EQ(system["SystemFlags"].size(), 3u);

  // The same kind of record without --json: a heading with path and record number, then indented
  // lines of field and value, with a reserved area of zeros summed up in words.
  const test::ProgramResult text = Admin({"show", "NODE1/NODE.DAT"});
  EXPECT_EQ(text.exit_code, 0);
  for (const char* line : {"C:\\NODE1\\NODE.DAT record 1\n", "  NodeNumber: 1\n", "  ModemReset: \"ATZ^M\"\n",
                           "  NodeFlags: 5\n", "  Reserved: all zero\n"})
    EXPECT_THAT(text.output, HasSubstr(line));
}

TEST_F(AdminTest, InitRunTwiceChangesNothing) {
  // One list serves both runs, so the second differs from the first in nothing but the state of
  // the drive.
  const std::vector<std::string> words = {"init", root_ / "MAIN", root_ / "NODE1"};
  ASSERT_EQ(Admin(words).exit_code, 0);
  // Taken between the runs: it holds what the first init made, and the second must leave every one
  // of those files byte for byte the same.
  const auto before = Snapshot();
  const test::ProgramResult again = Admin(words);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.output, "nothing created: every data file exists\n");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AdminTest, InitAddsANodeToAnExistingBbs) {
  ASSERT_EQ(Admin({"init", root_ / "MAIN", root_ / "NODE1"}).exit_code, 0);
  // NODE1 is named again and is left alone; NODE2 is new and gets the next number, 2. WHOSON.DAT
  // grows by one record, from 4096 to 8192 bytes.
  const test::ProgramResult added = Admin({"init", root_ / "MAIN", root_ / "NODE1", root_ / "NODE2"});
  EXPECT_EQ(added.exit_code, 0);
  // The existing SYSDAT1.DAT must not be reported, as created or otherwise.
  EXPECT_THAT(added.output, Not(HasSubstr("SYSDAT1.DAT")));
  EXPECT_EQ(ShowJson("NODE2/NODE.DAT")["NodeNumber"], 2);
  EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/WHOSON.DAT"), Bytes(2 * 4096, 0));
}

// With --json every command answers with one JSON object, whatever it did.
TEST_F(AdminTest, EveryCommandAnswersWithOneJsonObject) {
  // Takes the words by value because it puts --json in front of them, so the rows below are
  // written without the option. It also demands exit code 0, which makes it unfit for commands
  // that are expected to fail.
  const auto json = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "--json");
    const test::ProgramResult result = Admin(words);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // One line: the object, then the newline.
    EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
    // With exceptions turned off, text that is not JSON comes back as a discarded value, which
    // equals none of the expected objects.
    return test::Json::parse(result.output, nullptr, false);
  };
  const test::Json init = json({"init", "MAIN", "NODE1"});
  // The entries are compared by position, so the order of the reports is checked too: the main
  // directories come first, at 0 and 1, and the node's file and its ring record last, at 6 and 7.
  ASSERT_EQ(init.at("changes").size(), 8u) << init;
  // The parentheses around the object keep the commas inside its braces from being read as
  // separators of the macro's arguments.
  EXPECT_EQ(init.at("changes").at(0), (test::Json{{"change", "created directory"}, {"path", "C:\\MAIN"}}));
  EXPECT_EQ(init.at("changes").at(1),
            (test::Json{{"change", "created directory"}, {"path", "C:\\MAIN\\MWORK"}}));
  // One kind of path in the answer: every one in DOS form.
  for (const test::Json& change : init.at("changes"))
    EXPECT_EQ(change.at("path").get<std::string>().rfind("C:\\", 0), 0u) << change;
  // A change carries "node" or "record" where it has such a number; the directories above have
  // neither key.
  EXPECT_EQ(init.at("changes").at(6),
            (test::Json{{"change", "created"}, {"path", "C:\\NODE1\\NODE.DAT"}, {"node", 1}}));
  EXPECT_EQ(
      init.at("changes").at(7),
      (test::Json{{"change", "created record"}, {"path", "C:\\MAIN\\MWORK\\WHOSON.DAT"}, {"record", 1}}));
  // A NODE.DAT of no bytes is filled again and reported as "wrote empty file", not "created". The
  // number the node had is gone with its contents: it was 1 and comes back as 2.
  test::WriteFileBytes(root_ / "NODE1/NODE.DAT", {});
  EXPECT_EQ(json({"init", "MAIN", "NODE1"})["changes"][0],
            (test::Json{{"change", "wrote empty file"}, {"path", "C:\\NODE1\\NODE.DAT"}, {"node", 2}}));

  // One header record of 1024 bytes with message number 10. The search for message 5 below answers
  // record 1, so a find can land on a higher number than the one asked for.
  Bytes header(1024, 0);
  header[303] = 10;  // MessageNumber
  test::WriteFileBytes(root_ / "MAIN/MWORK/M0001.HDR", header);
  // The rows run in order on one tree and build on each other: the put stores 2 bytes, the first
  // get takes them, and the second finds the ring empty. Where there is nothing to report, the
  // lists are still present, as empty arrays.
  struct Case {
    std::vector<std::string> words;
    test::Json expected;
  } cases[] = {
      {{"init", "MAIN", "NODE1"}, {{"changes", test::Json::array()}}},
      {{"ring", "put", "MAIN", "1", "a\x01"}, {{"node", 1}, {"put", 2}}},
      {{"ring", "get", "MAIN", "1"}, {{"node", 1}, {"text", "a\x01"}}},
      {{"ring", "get", "MAIN", "1"}, {{"node", 1}, {"text", ""}}},
      {{"msg", "find", "MAIN", "1", "5"}, {{"record", 1}}},
      {{"check", "MAIN"}, {{"findings", test::Json::array()}}},
      {{"repair", "MAIN"},
       {{"changes", test::Json::array()}, {"left", test::Json::array()}, {"refused", test::Json::array()}}},
  };
  for (const Case& c : cases) {
    // Every row has at least two words, so both indexes exist.
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    EXPECT_EQ(json(c.words), c.expected);
  }
  ASSERT_EQ(Admin({"ring", "put", "MAIN", "1", "\xE9"}).exit_code, 0);
  EXPECT_EQ(test::JsonBytes(json({"ring", "get", "MAIN", "1"})["text"]), "\xE9");
}

TEST_F(AdminTest, JsonEscapesEveryAwkwardByteAndReportsStrayBits) {
  ASSERT_EQ(Admin({"init", root_ / "MAIN", root_ / "NODE1"}).exit_code, 0);
  // The record is patched on the disk, since these bytes are meant to test how show prints
  // whatever it finds there.
  Bytes node = test::ReadFileBytes(root_ / "NODE1/NODE.DAT");
  const std::string awkward = "q\"b\\c\x01\t\xE9\x7F";
  std::copy(awkward.begin(), awkward.end(), node.begin());  // ModemInit
  // The 9 bytes of the text are shorter than the modem string that init wrote. Without this
  // terminator at offset 9 the rest of the old string would be shown after them.
  node[awkward.size()] = 0;
  // Flags count from bit 0 of the first byte: byte 1 and bit 4 (0x10) make 8 + 4 = 12. The OR
  // leaves flag 5, which init set, as it was.
  node[179 + 1] |= 0x10;  // NodeFlags: flag 12 is undefined
  node[4000] = 0xAB;      // reserved area
  test::WriteFileBytes(root_ / "NODE1/NODE.DAT", node);

  test::Json shown = ShowJson("NODE1/NODE.DAT");
  EXPECT_EQ(test::JsonBytes(shown["ModemInit"]), awkward);
  // Bytes that are not UTF-8 are characters U+0000..U+00FF, written in ASCII.
  const std::string raw = Admin({"--json", "show", "NODE1/NODE.DAT"}).output;
  EXPECT_THAT(raw, HasSubstr("\"ModemInit\":\"q\\\"b\\\\c\\u0001\\t\\u00e9\\u007f\""));
  // The test holds whether char is signed or not: a byte above 127 is either negative, and so
  // below 0x20, or not below 0x7F.
  EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7F);
  })) << raw;
  // Asserted, not just expected, because looking up a key by name in an array throws, and the
  // lines below would then end the test with an exception instead of a clear message.
  ASSERT_TRUE(shown["NodeFlags"].is_object()) << shown["NodeFlags"];
  EXPECT_EQ(shown["NodeFlags"]["set"][0], 5);
  EXPECT_EQ(shown["NodeFlags"]["undefined"][0], 12);
  // The reserved area is given as a count of the bytes that are not zero and a list of the first
  // of them, each with its offset in the record and its value.
  EXPECT_EQ(shown["Reserved"]["nonzero"], 1);
  EXPECT_EQ(shown["Reserved"]["first"][0]["offset"], 4000);
  EXPECT_EQ(shown["Reserved"]["first"][0]["value"], 0xAB);

  const test::ProgramResult text = Admin({"show", "NODE1/NODE.DAT"});
  // The text form has rules of its own: it escapes the quote but leaves the backslash single, and
  // writes the tab as \x09, with hex digits in upper case where JSON has lower case.
  EXPECT_THAT(text.output, HasSubstr("  ModemInit: \"q\\\"b\\c\\x01\\x09\\xE9\\x7F\"\n"));
  EXPECT_THAT(text.output, HasSubstr("  Reserved: 1 non-zero byte at 4000=0xAB\n"));
}

TEST_F(AdminTest, WrongArgumentsAreUsageErrorsAndBadDataIsADataError) {
  ASSERT_EQ(Admin({"init", root_ / "MAIN", root_ / "NODE1"}).exit_code, 0);
  // EMPTY is a directory with a SYSDAT1.DAT of no bytes and no NODE.DAT. It serves three rows: a
  // file that holds 0 records, a file missing from a directory that exists, and a main directory
  // whose system file is too short to use.
  test::MakeDirectory(root_ / "EMPTY");
  test::WriteFileBytes(root_ / "EMPTY/SYSDAT1.DAT", {});
  // NOTES.TXT exists, so the row that shows it is refused for its name, which has no record
  // layout, and not because the file is missing.
  test::WriteFileBytes(root_ / "NOTES.TXT", {'h', 'i'});
  // The 80 letters alone reach the limit, and "C:\" in front of them makes 83 characters.
  const std::string too_long = root_ / std::string(80, 'X');
  // Exit code 2 is for a command line that is wrong in itself, 1 for one that is well formed but
  // meets missing or unusable data. Where a text ends in a line end, the row also pins down that
  // the message stops there.
  const struct {
    std::vector<std::string> words;
    int exit_code;
    const char* says;
  } cases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"--frob", "show", "NODE1/NODE.DAT"}, 2, "unknown option --frob"},
      {{"init"}, 2, "init takes MAINDIR and at least one NODEDIR; got none\nusage:"},
      {{"init", root_ / "MAIN"}, 2, "init takes MAINDIR and at least one NODEDIR; got 1 argument\n"},
      {{"show"}, 2, "show takes FILE [RECORD]; got none\n"},
      {{"show", "NODE1/NODE.DAT", "1", "2"}, 2, "show takes FILE [RECORD]; got 3 arguments\n"},
      {{"check", "MAIN", "extra"}, 2, "check takes one MAINDIR; got 2 arguments\n"},
      {{"repair"}, 2, "repair takes one MAINDIR; got none\n"},
      {{"locks", "a", "b"}, 2, "locks takes one FILE; got 2 arguments\n"},
      {{"ring"}, 2, "ring takes put or get; got nothing\n"},
      {{"ring", "take", "MAIN", "1"}, 2, "ring takes put or get; got take\n"},
      {{"ring", "put", "MAIN", "1"}, 2, "ring put takes MAINDIR NODE TEXT; got 2 arguments\n"},
      {{"ring", "get", "MAIN"}, 2, "ring get takes MAINDIR NODE; got 1 argument\n"},
      {{"msg", "search"}, 2, "msg takes add or find; got search\n"},
      {{"msg", "find", "MAIN", "1"}, 2, "msg find takes MAINDIR CONFERENCE NUMBER [KEY]; got 2 arguments\n"},
      {{"user"}, 2, "user takes add, find, rename, name, clear, mail or waiting; got nothing\n"},
      {{"user", "delete", "MAIN", "Joe"},
       2,
       "user takes add, find, rename, name, clear, mail or waiting; got delete\n"},
      {{"user", "add", "MAIN"}, 2, "user add takes MAINDIR NAME [ALIAS]; got 1 argument\n"},
      {{"user", "find", "MAIN", "a", "b"}, 2, "user find takes MAINDIR NAME; got 3 arguments\n"},
      {{"user", "rename", "MAIN", "a"}, 2, "user rename takes MAINDIR OLD NEW; got 2 arguments\n"},
      {{"user", "mail", "MAIN"}, 2, "user mail takes MAINDIR FROM TO CONFERENCE; got 1 argument\n"},
      {{"user", "waiting"}, 2, "user waiting takes MAINDIR NAME CONFERENCE DELTA; got none\n"},
      {{"user", "name", "MAIN", "3"}, 2, "user name takes MAINDIR USER NAME [ALIAS]; got 2 arguments\n"},
      {{"user", "name", "MAIN", "65535", "Joe"}, 2, "not a user number (1 to 65534): 65535\n"},
      {{"user", "clear", "MAIN", "0"}, 2, "not a user number (1 to 65534): 0\n"},
      {{"show", "NODE1/NODE.DAT", "0"}, 2, "not a record number: 0"},
      {{"show", "NODE1/NODE.DAT", "-1"}, 2, "not a record number"},
      {{"show", "NODE1/NODE.DAT", "99999999999"}, 2, "not a record number"},
      {{"show", "NOTES.TXT"}, 2, "no record layout known for NOTES.TXT"},
      {{"show", "NODE1/NODE.DAT", "2"}, 1, "holds 1 record, so no record 2"},
      {{"show", "EMPTY/SYSDAT1.DAT"}, 1, "holds 0 records"},
      {{"show", "NODE9/NODE.DAT"}, 1, "no C:\\NODE9\\NODE.DAT: C:\\NODE9 is "},
      {{"show", "NODE1/NOPE/NODE.DAT"}, 1, "no C:\\NODE1\\NOPE\\NODE.DAT: C:\\NODE1\\NOPE is "},
      {{"show", "EMPTY/NODE.DAT"}, 1, "tavrin-admin: no C:\\EMPTY\\NODE.DAT\n"},
      {{"locks", "NODE9/NODE.DAT"}, 1, "no C:\\NODE9\\NODE.DAT: C:\\NODE9 is "},
      {{"init", "/", root_ / "NODE1"}, 1, "lies on no DOS drive: DOS_DRIVES names C: ("},
      {{"init", too_long, root_ / "NODE1"}, 1, "longer than 80 characters"},
      // The library's fatal error, ended with a line end for the terminal.
      {{"user", "find", root_ / "EMPTY", "Joe"},
       1,
       "tavrin-admin: Possibly Corrupted Data File: C:\\EMPTY\\SYSDAT1.DAT\n"},
  };
  for (const auto& c : cases) {
    // Built in a loop because the first row has no words at all, so words[0] could not be used.
    std::string trace;
    for (const std::string& word : c.words) trace += word + " ";
    SCOPED_TRACE(trace);
    const test::ProgramResult result = Admin(c.words);
    // An expectation, not an assertion, so that one wrong row does not hide the results of those
    // after it.
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(result.output, HasSubstr(c.says));
  }
}

// Standard output on a full disk: every command says so and exits 1, and a
// ring keeps the bytes that did not get out.
TEST_F(AdminTest, OutputThatCannotBeWrittenIsAWriteError) {
  if (test::host::IsWindows()) GTEST_SKIP() << "a full device is /dev/full, behind a POSIX shell";
  ASSERT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0);
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Joe"}).exit_code, 0);
  ASSERT_EQ(Admin({"ring", "put", "MAIN", "1", "hello"}).exit_code, 0);
  // The order matters. The second ring get can only report the kept text if the first took
  // nothing, and the second init of NODE2 finds it made, because a failed report does not undo the
  // work it reports.
  const std::vector<std::string> commands[] = {
      {"--help"},
      {"show", "NODE1/NODE.DAT"},
      {"--json", "show", "MAIN/SYSDAT1.DAT"},
      {"user", "find", "MAIN", "Joe"},
      {"user", "add", "MAIN", "Ann"},
      {"ring", "get", "MAIN", "1"},
      {"--json", "ring", "get", "MAIN", "1"},
      {"init", "MAIN", "NODE2"},
      {"init", "MAIN", "NODE2"},  // nothing created, which it still says
  };
  for (const auto& words : commands) {
    // The shell takes the program's path as $0 and the command's words as "$@", so no word needs
    // quoting. exec puts the program in the shell's place, and its exit code is the one that comes
    // back. Standard error is not redirected, so the messages can still be read.
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                     test::ProgramPath(TAVRIN_ADMIN_BINARY)};
    args.insert(args.end(), words.begin(), words.end());
    SCOPED_TRACE(words[0] + " " + words.back());
    // The shell is the program to run here, so Admin cannot be used; the directory and DOS_DRIVES
    // are set to the same values as it would give.
    const test::ProgramResult result = test::RunProgram(args, root_.path(), {"DOS_DRIVES=C=" + root_.path()});
    EXPECT_EQ(result.exit_code, 1);
    // ring get says too that the text stays where it was.
    const bool ring = std::find(words.begin(), words.end(), "ring") != words.end();
    // Compared whole: nothing may come before or after the error, and the second line is allowed
    // for ring get alone, in text and JSON form alike.
    EXPECT_EQ(result.output, std::string("tavrin-admin: write error: No space left on device\n") +
                                 (ring ? "tavrin-admin: nothing was taken from the ring of node 1\n" : ""));
  }
  // After two failed gets the text is still complete. It is printed as it was put in, without a
  // line end added.
  EXPECT_EQ(Admin({"ring", "get", "MAIN", "1"}).output, "hello");
}

TEST_F(AdminTest, HelpListsTheCommandsAndTheKnownFiles) {
  const test::ProgramResult help = Admin({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"init MAINDIR NODEDIR...", "show FILE [RECORD]", "--json", "--version", "NODE.DAT",
                           "SYSDAT1.DAT", "SYSDAT2.DAT", "exit codes"})
    EXPECT_THAT(help.output, HasSubstr(text));
  EXPECT_THAT(help.output, HasSubstr("usage: tavrin-admin [--json] [--once] COMMAND ARGUMENTS...\n"));
  // Every line fits a terminal of 80 columns, and every command is listed.
  std::size_t start = 0;
  // The condition finds the next line end and the step moves start past it, so end - start is a
  // line's length without its newline. 79 characters leave the last of 80 columns free.
  for (std::size_t end; (end = help.output.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 79u) << help.output.substr(start, end - start);
  // The line break and two spaces in front tie the name to the start of a line in the list; a
  // mention elsewhere in the help does not count.
  for (const char* command :
       {"check", "conf", "init", "locks", "msg", "repair", "ring", "show", "top", "user"})
    EXPECT_THAT(help.output, HasSubstr(std::string("\n  ") + command + " "));
  const test::ProgramResult short_help = Admin({"-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(short_help.output, help.output);
}

TEST_F(AdminTest, VersionIsTheProjectsAndComesBeforeAnyCommand) {
  // The first list names its type because the loop's element type is deduced from it; the bare
  // braces of the second have none to offer. In the second, the unknown command after --version
  // must not turn the answer into a usage error.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--version"}, {"--json", "--version", "frobnicate"}}) {
    const test::ProgramResult version = Admin(words);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, "tavrin-admin (Tavrin) " TAVRIN_VERSION "\n");
  }
  // After "--" it is a word like any other.
  EXPECT_THAT(Admin({"--", "--version"}).output, HasSubstr("unknown command --version"));
}

// Case is ignored and the whole name must match. The four # stand for at least four digits: M0007
// and m12345 fit, M007 is too short and MABCD has no digits.
TEST(AdminNames, FileNamesMatchTheirPatterns) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"NODE.DAT", "node.dat", true},    {"NODE.DAT", "NODE.DATX", false},   {"NODE.DAT", "XNODE.DAT", false},
      {"M####.HDR", "M0007.HDR", true},  {"M####.HDR", "m12345.hdr", true},  {"M####.HDR", "M007.HDR", false},
      {"M####.HDR", "MABCD.HDR", false}, {"M####.HDR", "M0007.HDRX", false}, {"M####.HDR", "M0007", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    EXPECT_EQ(sysop::FileNameMatches(c.pattern, c.name), c.matches);
  }
  // The layout is looked up by the last part of the path, after a slash or a backslash. In the
  // third path NODE.DAT is a directory, so it does not count.
  ASSERT_NE(sysop::FindRecordLayout("C:\\BBS\\NODE1\\node.dat"), nullptr);
  EXPECT_STREQ(sysop::FindRecordLayout("/srv/bbs/NODE1/node.dat")->file_name, "NODE.DAT");
  EXPECT_EQ(sysop::FindRecordLayout("/srv/bbs/NODE.DAT/notes.txt"), nullptr);
}

#ifndef _WIN32
// The measured fault: with standard output or error closed, `user add` wrote
// its "2\n" over USERS.DAT record 1, and `ring get` node 2's text over
// WHOSON.DAT record 1, with exit 0. The shell closes the descriptors.
TEST_F(AdminTest, NothingPrintedReachesADataFileWhenTheStandardDescriptorsAreClosed) {
  ASSERT_EQ(Admin({"init", "MAIN", "NODE1", "NODE2"}).exit_code, 0);
  ASSERT_EQ(Admin({"user", "add", "MAIN", "ANN"}).exit_code, 0);
  const std::string work = root_ / "MAIN/MWORK";
  // Runs the program through the shell, which closes descriptors as the given script says and then
  // becomes the program, so it starts with them already closed.
  const auto closed = [&](const char* closing, const std::vector<std::string>& words) {
    std::vector<std::string> args = {"/bin/sh", "-c", closing, test::ProgramPath(TAVRIN_ADMIN_BINARY)};
    args.insert(args.end(), words.begin(), words.end());
    return test::RunProgram(args, root_.path(), {"DOS_DRIVES=C=" + root_.path()});
  };
  for (const char* closing :
       {"exec \"$0\" \"$@\" >&-", "exec \"$0\" \"$@\" 2>&-", "exec \"$0\" \"$@\" <&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    // Users stay from one round to the next, so each needs a new name. The scripts are 18, 19 and
    // 27 characters long, which gives BOB18, BOB19 and BOB27.
    const std::string name = "BOB" + std::to_string(std::strlen(closing));
    const auto users = test::ReadFileBytes(work + "/USERS.DAT");
    const test::ProgramResult added = closed(closing, {"user", "add", "MAIN", name});
    EXPECT_EQ(added.exit_code, 0) << added.output;
    const auto after = test::ReadFileBytes(work + "/USERS.DAT");
    // One user adds one record of 1024 bytes. The assertion also makes sure that the comparison
    // below does not read past the end of the new contents.
    ASSERT_EQ(after.size(), users.size() + 1024);
    EXPECT_TRUE(std::equal(users.begin(), users.end(), after.begin())) << "a user record was written over";
    // The new user's number is that of the last record: with ANN as user 1, the first round ends
    // with 2048 bytes and must find user 2.
    EXPECT_EQ(Admin({"user", "find", "MAIN", name}).output, std::to_string(after.size() / 1024) + "\n");

    ASSERT_EQ(Admin({"ring", "put", "MAIN", "2", "for node 2"}).exit_code, 0);
    const auto rings = test::ReadFileBytes(work + "/WHOSON.DAT");
    // Without a standard output the text has nowhere to go: it stays in the ring.
    const bool no_output = std::string(closing).find(" >&-") != std::string::npos;
    const test::ProgramResult got = closed(closing, {"ring", "get", "MAIN", "2"});
    // no_output holds for the first and third scripts. The space in the text searched for keeps
    // "2>&-", which closes standard error, from counting as a closed standard output.
    EXPECT_EQ(got.exit_code, no_output ? 1 : 0) << got.output;
    // The message can only be read while standard error is open, which leaves the first script.
    if (no_output && std::string(closing).find("2>&-") == std::string::npos) {
      EXPECT_EQ(got.output,
                "tavrin-admin: standard output is not open: nothing was taken from the ring of node 2\n");
    }
    const auto drained = test::ReadFileBytes(work + "/WHOSON.DAT");
    ASSERT_EQ(drained.size(), rings.size());
    // Only node 1's record, the first 4096 bytes, has to be the same: a get that succeeds changes
    // node 2's.
    EXPECT_TRUE(std::equal(rings.begin(), rings.begin() + 4096, drained.begin()))
        << "node 1's record written";
    // Shows whether the text was kept, and also empties the ring, so that the next round's put
    // starts from nothing.
    EXPECT_EQ(Admin({"ring", "get", "MAIN", "2"}).output, no_output ? "for node 2" : "");
    EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
  }
}

// Every command, those that fail included, with descriptor 0, 1 or 2 closed
// alone: each changes the files as it does with all three open. The measured
// fault: with descriptor 2 closed, a failing `user add` wrote its message
// over user 1's record in USERS.DAT, and another into SHARING.LCK.
TEST_F(AdminTest, EveryCommandWithAStandardDescriptorClosedChangesTheFilesAsWithItOpen) {
  ASSERT_EQ(Admin({"init", "MAIN", "NODE1", "NODE2"}).exit_code, 0);
  // The alias A1 and the name ANN are used by the rows below; ZED is never added, so the rows that
  // look it up must fail.
  ASSERT_EQ(Admin({"user", "add", "MAIN", "ANN", "A1"}).exit_code, 0);
  ASSERT_EQ(Admin({"ring", "put", "MAIN", "2", "for node 2"}).exit_code, 0);
  test::WriteFileBytes(root_ / "MAIN/MWORK/MCONF.DAT", Bytes(1024, 0));
  test::WriteFileBytes(root_ / "MAIN/MWORK/USERS.SPM", Bytes(13, 0));
  test::WriteFileBytes(root_ / "MAIN/MWORK/USERS.SPF", Bytes(1, 0));
  // Many commands appear twice, once with arguments that work and once with ones that are refused,
  // such as node 9 of two nodes or a second user ANN, so that both normal output and error
  // messages are produced.
  const std::vector<std::vector<std::string>> words = {
      {"check", "MAIN"},
      {"check", "NODE1"},
      {"init", "MAIN", "NODE1", "NODE3"},
      {"init", "NODE1/NODE.DAT", "NODE4"},
      {"locks", "MAIN/MWORK/USERS.DAT"},
      {"locks", "NODE1/NONE.DAT"},
      {"msg", "find", "MAIN", "1", "1"},
      {"msg", "find", "MAIN", "7", "1"},
      {"repair", "MAIN"},
      {"ring", "put", "MAIN", "1", "hello"},
      // ring get of node 2's text takes nothing without a standard output:
      // the test above.
      {"ring", "get", "MAIN", "9"},
      {"conf", "add", "MAIN"},
      {"conf", "list", "MAIN"},
      {"msg", "add", "MAIN", "1", "5", "0"},
      {"show", "MAIN/MWORK/USERS.DAT"},
      {"show", "MAIN/MWORK/USERS.DAT", "5"},
      {"--once", "top", "MAIN"},
      {"--once", "top", "NODE1"},
      {"user", "add", "MAIN", "BOB"},
      {"user", "add", "MAIN", "ANN"},
      {"user", "find", "MAIN", "A1"},
      {"user", "find", "MAIN", "ZED"},
      {"user", "rename", "MAIN", "ANN", "ANNE"},
      {"user", "rename", "MAIN", "ZED", "ZOE"},
      {"user", "mail", "MAIN", "ANN", "ANN", "1"},
      {"user", "mail", "MAIN", "ZED", "ANN", "1"},
      {"user", "waiting", "MAIN", "ANN", "1", "2"},
      {"user", "waiting", "MAIN", "ANN", "9", "2"},
      {"--json", "user", "add", "MAIN", "ANN"},
      {"no-such-command"},
      {"--help"},
      {"--version"},
  };
  std::vector<std::vector<std::string>> commands;
  // The rows hold only the arguments; the helper is given whole command lines, with the program
  // first.
  for (const std::vector<std::string>& command : words) {
    commands.push_back({TAVRIN_ADMIN_BINARY});
    commands.back().insert(commands.back().end(), command.begin(), command.end());
  }
  test::ExpectNothingPrintedReachesAFile(root_.path(), root_.path(), {"DOS_DRIVES=C=" + root_.path()},
                                         commands);
}
#endif

}  // namespace
