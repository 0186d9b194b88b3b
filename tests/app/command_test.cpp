/*
 * Runs the built command as a child process in the directories of a BbsTree and holds its exit
 * code, its output and the bytes of the data files against what is expected; two tests call
 * BoundedCopy and ParseLevel directly instead. The starting directory and DOS_DRIVES decide which
 * files a run finds, so the tests steer it through these two. A missing SYSDAT2.DAT is created
 * empty when the command opens it, so some tests delete it first and take its absence afterwards
 * as proof that nothing was opened. Tests that depend on POSIX behaviour are left out or skipped
 * on Windows.
 */
#include "app/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "fileio/shared_file.h"
#include "support/bbs_tree.h"
#include "support/child.h"
#include "support/closed_descriptors.h"
#include "support/host.h"
#include "support/lock_holder.h"
#include "support/record_fields.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::BbsTree;
using test::ProgramResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Failed runs print this too, so expected outputs are built as the banner plus whatever follows
// it.
const std::string kBanner =
    "Tavrin 10.0\n"
    "Node security level utility, Tavrin project.\n"
    "Built on the Tavrin BBS data layer.\n\n";
// The two BEL characters at the front are part of the exact comparison.
const std::string kWarning = "\a\aYou forgot the new node security level.\n";

// Offsets count bytes from the start of NODE.DAT, and so within its first record of 4096 bytes.
// The level is 16 bits at 167 and 168, low byte first.
constexpr std::size_t kLevelOffset = 167;
// Flag n is bit n % 8 of byte 179 + n / 8, so flags 8 to 15 are in byte 180.
constexpr std::size_t kFlagsOffset = 179;
constexpr std::size_t kReservedOffset = 189;

std::int16_t LevelOf(const std::vector<std::uint8_t>& node) { return test::FieldI16(node, kLevelOffset); }

// `text` with '@' for the host path of `root` and '/' for the host's separator.
std::string HostText(const std::string& root, const std::string& text) {
  // The root is appended whole and not scanned again, so separators inside it stay as they are;
  // just those written in `text` are turned for Windows.
  std::string out;
  for (const char c : text) {
    if (c == '@')
      out += root;
    else if (c == '/' && test::host::IsWindows())
      out += '\\';
    else
      out += c;
  }
  return out;
}

// Follows directly on a DOS path, hence the leading space, and ends its line so that the fatal
// message starts on the next one.
const std::string kNotANodeDirectory =
    " is empty: this is not a node directory, or its SYSDAT2.DAT was lost (a missing one is created empty "
    "and left so; tavrin-admin init MAINDIR NODEDIR writes it)\n";

// GoogleTest builds a new fixture for each test, so what one test does to `bbs_` does not reach
// the next. Within a test the tree keeps its changes from run to run.
class CommandTest : public ::testing::Test {
 protected:
  // An empty `directory` stands for the node directory of the tree. `seconds` bounds the run; the
  // two lock tests pass their own bound to tell a waiting run from one that does not wait.
  ProgramResult Run(const std::vector<std::string>& args, const std::string& directory = "",
                    int seconds = test::kProgramSeconds) {
    std::vector<std::string> argv = {TAVRIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, directory.empty() ? bbs_.NodeHost() : directory, {bbs_.DrivesEntry()},
                            seconds);
  }
  BbsTree bbs_;
};

// The size passed is 6 while the buffer has 8 bytes, so the two trailing 'x' bytes would show a
// write past the size. "ab" is padded with four zeros; "abcdefgh" is cut to five characters and a
// NUL.
TEST(BoundedCopyTest, CopiesAtMostSizeLessOneAndPadsWithZeros) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(BoundedCopy(buffer, "ab", 6), buffer);
  EXPECT_EQ(std::memcmp(buffer, "ab\0\0\0\0xx", 8), 0);
  std::memset(buffer, 'x', sizeof buffer);
  BoundedCopy(buffer, "abcdefgh", 6);
  EXPECT_EQ(std::memcmp(buffer, "abcde\0xx", 8), 0);
  // With size 1 there is room for the terminator and no character.
  BoundedCopy(buffer, "abc", 1);
  EXPECT_EQ(buffer[0], '\0');
}

// Out-of-range values wrap instead of being clamped: 70000 - 65536 is 4464 and 40000 - 65536 is
// -25536. 99999999999 is 0x174876E7FF, whose low 16 bits 0xE7FF read as signed are -6145; a
// conversion clamped to the 32-bit maximum would give -1 instead.
TEST(ParseLevelTest, FollowsTheStandardConversionAndKeepsTheLow16Bits) {
  struct Case {
    const char* text;
    std::int16_t level;
  } cases[] = {
      {"abc", 0},
      {"70000", 4464},
      {"40000", -25536},
      {"-1", -1},
      {"+7", 7},
      {" 42x", 42},
      {"\t\n\v\f\r 9", 9},
      {"", 0},
      {"-", 0},
      {"+-3", 0},
      {"4294967297", 1},
      {"-32768", -32768},
      {"65536", 0},
      {"99999999999", -6145},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.level);
  }
}

TEST_F(CommandTest, WrongArgumentCountPrintsTheWarningAndOpensNothing) {
  // Opening a missing SYSDAT2.DAT would create it, so after the run its absence shows that the
  // argument count was tested before any file was touched.
  std::filesystem::remove(bbs_.NodeHost("SYSDAT2.DAT"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"10", "20"}}) {
    SCOPED_TRACE(args.size());
    ProgramResult result = Run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, kBanner + kWarning);
    EXPECT_FALSE(test::HostFileExists(bbs_.NodeHost("SYSDAT2.DAT")));
    // A run that gets as far as the data set creates USERS.DAT, which a fresh tree does not have.
    EXPECT_FALSE(test::HostFileExists(bbs_.MainHost("MWORK/USERS.DAT")));
  }
}

// Mended: these words once wrote level 0 like any other text.
TEST_F(CommandTest, HelpAndVersionWordsPrintAndOpenNothing) {
  // Removed so that an open would leave a trace, as in the test of the argument count; NODE.DAT is
  // there and is compared byte for byte instead.
  std::filesystem::remove(bbs_.NodeHost("SYSDAT2.DAT"));
  const std::vector<std::uint8_t> node = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
  for (const char* word : {"-h", "--help", "/?", "--version"}) {
    SCOPED_TRACE(word);
    ProgramResult result = Run({word});
    EXPECT_EQ(result.exit_code, 0);
    const bool version = std::string(word) == "--version";
    // rfind with position 0 is a test for a prefix: help text after the usage line is not pinned
    // down here, whereas for --version the whole output must be the banner.
    EXPECT_EQ(result.output.rfind(kBanner + (version ? "" : "usage: tavrin LEVEL\n"), 0), 0u)
        << result.output;
    if (version) {
      EXPECT_EQ(result.output, kBanner);
    }
    EXPECT_FALSE(test::HostFileExists(bbs_.NodeHost("SYSDAT2.DAT")));
    EXPECT_FALSE(test::HostFileExists(bbs_.MainHost("MWORK/USERS.DAT")));
    EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT")), node);
  }
}

// Only the exact words are requests: anything near them is a level, and
// with a second argument the count is wrong as before.
TEST_F(CommandTest, WordsNearTheRequestsAreLevels) {
  std::vector<std::uint8_t> node = BbsTree::PatternRecord(9);
  // Makes the level nonzero before the run, so the 0 read afterwards must have been written by the
  // command and cannot be left over from the pattern.
  node[kLevelOffset] = 0x34;
  for (const char* word : {"-H", "-help", "--HELP", "/h", "-?", "--version ", "-v", "-h1"}) {
    SCOPED_TRACE(word);
    // Written anew for each word, because the run before has already set the level to 0.
    test::WriteFileBytes(bbs_.NodeHost("NODE.DAT"), node);
    ProgramResult result = Run({word});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, kBanner);
    EXPECT_EQ(LevelOf(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"))), 0);
  }
  // The count is judged before the word, so a help request with company gets the warning and exit
  // code 1.
  ProgramResult result = Run({"--help", "5"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, kBanner + kWarning);
}

TEST_F(CommandTest, WritesTheParsedLevelIntoRecordOne) {
  struct Case {
    const char* argument;
    // The file is not reset between cases. Each level differs from the one before it, so from the
    // second case on a run that wrote nothing would be noticed.
    std::int16_t level;
  } cases[] = {{"abc", 0}, {"70000", 4464}, {"40000", -25536}, {"-1", -1}, {"+7", 7}, {" 42x", 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    ProgramResult result = Run({c.argument});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, kBanner);
    EXPECT_EQ(LevelOf(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"))), c.level);
  }
}

TEST_F(CommandTest, ChangesOnlyTheLevelTheUndefinedFlagsAndTheReservedAreaOfRecordOne) {
  // Three records of 4096 bytes, so that a write reaching into the second or third would show.
  std::vector<std::uint8_t> before = BbsTree::PatternRecord(7, 3 * 4096);
  test::WriteFileBytes(bbs_.NodeHost("NODE.DAT"), before);
  ASSERT_EQ(Run({"300"}).exit_code, 0);
  std::vector<std::uint8_t> after = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
  ASSERT_EQ(after.size(), before.size());

  std::vector<std::uint8_t> expected = before;
  // 300 is 0x012C: 0x2C goes to byte 167 and 0x01 to byte 168.
  expected[kLevelOffset] = 300 & 0xFF;
  expected[kLevelOffset + 1] = 300 >> 8;
  expected[kFlagsOffset + 1] &= 0x07;  // flags 8 to 10 stay, 11 to 15 go
  // Clears bytes 181 to 4095, the rest of record one, and stops there: the records behind it must
  // keep their pattern.
  for (std::size_t i = kFlagsOffset + 2; i < 4096; ++i) expected[i] = 0;
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(test::HostFileExists(bbs_.MainHost("MWORK/USERS.DAT")));
}

TEST_F(CommandTest, NodeDirectoryAtTheRootOfADriveGivesNoDoubledBackslash) {
  // Drive D: is the node directory itself, so the current directory is D:\ .
  std::vector<std::string> env = {"DOS_DRIVES=C=" + bbs_.root() + ";D=" + bbs_.NodeHost()};
  // The node directory lies below C: and is also the root of D:. Run() would name C: alone, so the
  // environment is passed here directly.
  ProgramResult result = test::RunProgram({TAVRIN_BINARY, "12"}, bbs_.NodeHost(), env);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(LevelOf(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"))), 12);

  // With NODE.DAT gone the fatal message shows the path the command built, which must have a
  // single backslash after the drive.
  std::filesystem::remove(bbs_.NodeHost("NODE.DAT"));
  result = test::RunProgram({TAVRIN_BINARY, "12"}, bbs_.NodeHost(), env);
  EXPECT_EQ(result.output, kBanner + "Possibly Corrupted Data File: D:\\NODE.DAT");
}

#ifndef _WIN32
// The measured fault of the companion program, here for the command: with
// standard output and error closed, what the program prints lands in
// whichever data file takes descriptor 1 or 2. The shell closes them.
TEST_F(CommandTest, NothingPrintedReachesADataFileWhenTheStandardDescriptorsAreClosed) {
  // Taken before the runs, to show afterwards that no printed text landed in any of these three
  // files.
  const auto node = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
  const auto main_path = test::ReadFileBytes(bbs_.NodeHost("SYSDAT2.DAT"));
  const auto system = test::ReadFileBytes(bbs_.MainHost("SYSDAT1.DAT"));
  // With sh -c the first word after the script becomes $0, here the program, and the rest become
  // $@. exec replaces the shell, so the command itself inherits the closed descriptors; the second
  // script closes standard input as well.
  for (const char* closing : {"exec \"$0\" \"$@\" >&- 2>&-", "exec \"$0\" \"$@\" <&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    const ProgramResult result =
        test::RunProgram({"/bin/sh", "-c", closing, test::ProgramPath(TAVRIN_BINARY), "50"}, bbs_.NodeHost(),
                         {bbs_.DrivesEntry()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "");
    const auto written = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
    ASSERT_EQ(written.size(), node.size());
    EXPECT_EQ(LevelOf(written), 50);
    // Compares just the bytes in front of the level, where text printed at the start of the file
    // would show. The bytes from the level on are changed by the run itself.
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + kLevelOffset, node.begin()));
    EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("SYSDAT2.DAT")), main_path);
    EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("SYSDAT1.DAT")), system);
  }
}

// Every way the command ends, with descriptor 0, 1 or 2 closed alone: the
// files change as they do with all three open. In the main directory, which
// is no node directory, it makes SYSDAT2.DAT and then fails.
TEST_F(CommandTest, EveryEndingWithAStandardDescriptorClosedChangesTheFilesAsWithItOpen) {
  // The endings covered are a level written, too few and too many arguments, and the two kinds of
  // word that print and stop.
  const std::vector<std::vector<std::string>> in_node = {{TAVRIN_BINARY, "50"},
                                                         {TAVRIN_BINARY},
                                                         {TAVRIN_BINARY, "1", "2"},
                                                         {TAVRIN_BINARY, "-h"},
                                                         {TAVRIN_BINARY, "--version"}};
  test::ExpectNothingPrintedReachesAFile(bbs_.root(), bbs_.NodeHost(), {bbs_.DrivesEntry()}, in_node);
  test::ExpectNothingPrintedReachesAFile(bbs_.root(), bbs_.MainHost(), {bbs_.DrivesEntry()},
                                         {{TAVRIN_BINARY, "50"}});
}
#endif

// The files are opened in the order SYSDAT2.DAT, SYSDAT1.DAT, MCONF.DAT, the users' files,
// NODE.DAT, and the run ends at the first that fails, so each message also tells how far it got.
// The full comparison of the output proves that no line end follows the message.
TEST(CommandFatalTest, EveryFatalCaseOnTheCommandsPathPrintsItsMessageWithoutLineEnd) {
  using Step = std::function<void(BbsTree&)>;
  // For cases whose files need no look after the run.
  const Step nothing = [](BbsTree&) {};
  // `message` is what the run prints after the banner: the line that says
  // why (host paths as HostText writes them), then the fatal message.
  struct Case {
    const char* name;
    Step prepare;
    std::string message;
    Step check;
  } cases[] = {
      {"SYSDAT2.DAT missing", [](BbsTree& t) { std::filesystem::remove(t.NodeHost("SYSDAT2.DAT")); },
       "C:\\NODE1\\SYSDAT2.DAT" + kNotANodeDirectory + "Possibly Corrupted Data File: C:\\NODE1\\SYSDAT2.DAT",
       [](BbsTree& t) { EXPECT_EQ(test::ReadFileBytes(t.NodeHost("SYSDAT2.DAT")).size(), 0u); }},
      {"SYSDAT2.DAT short",
       [](BbsTree& t) {
         // One byte less than the 256-byte record, the nearest length that counts as short.
         test::WriteFileBytes(t.NodeHost("SYSDAT2.DAT"), std::vector<std::uint8_t>(255, 'C'));
       },
       "Possibly Corrupted Data File: C:\\NODE1\\SYSDAT2.DAT",
       [](BbsTree& t) {
         // A short file must be left as found, neither padded nor emptied.
         EXPECT_EQ(test::ReadFileBytes(t.NodeHost("SYSDAT2.DAT")), std::vector<std::uint8_t>(255, 'C'));
       }},
      {"main directory missing", [](BbsTree& t) { t.WriteSysdat2("C:\\nowhere"); },
       "cannot open C:\\NOWHERE\\SYSDAT1.DAT: C:\\NOWHERE is @/NOWHERE, which does not exist\n"
       "Unable to open: C:\\NOWHERE\\SYSDAT1.DAT",
       nothing},
      {"SYSDAT1.DAT missing", [](BbsTree& t) { std::filesystem::remove(t.MainHost("SYSDAT1.DAT")); },
       "Possibly Corrupted Data File: C:\\MAIN\\SYSDAT1.DAT",
       [](BbsTree& t) { EXPECT_EQ(test::ReadFileBytes(t.MainHost("SYSDAT1.DAT")).size(), 0u); }},
      {"SYSDAT1.DAT short",
       [](BbsTree& t) { test::WriteFileBytes(t.MainHost("SYSDAT1.DAT"), std::vector<std::uint8_t>(4095)); },
       "Possibly Corrupted Data File: C:\\MAIN\\SYSDAT1.DAT", nothing},
      {"MWORK missing", [](BbsTree& t) { std::filesystem::remove_all(t.MainHost("MWORK")); },
       "cannot open C:\\MAIN\\MWORK\\MCONF.DAT: C:\\MAIN\\MWORK is @/MAIN/MWORK, which does not exist\n"
       "Unable to open: C:\\MAIN\\MWORK\\MCONF.DAT",
       nothing},
      {"SYSDAT1.DAT a directory",
       [](BbsTree& t) {
         // The file has to go first, since a directory cannot take a name that is in use.
         std::filesystem::remove(t.MainHost("SYSDAT1.DAT"));
         test::MakeDirectory(t.MainHost("SYSDAT1.DAT"));
       },
       "cannot open C:\\MAIN\\SYSDAT1.DAT: @/MAIN/SYSDAT1.DAT is a directory\n"
       "Unable to open: C:\\MAIN\\SYSDAT1.DAT",
       nothing},
      {"main path on a drive that does not exist", [](BbsTree& t) { t.WriteSysdat2("Q:\\MAIN"); },
       "cannot open Q:\\MAIN\\SYSDAT1.DAT: drive Q: does not exist: DOS_DRIVES names C: (@)\n"
       "Unable to open: Q:\\MAIN\\SYSDAT1.DAT",
       nothing},
      {"NODE.DAT missing", [](BbsTree& t) { std::filesystem::remove(t.NodeHost("NODE.DAT")); },
       "Possibly Corrupted Data File: C:\\NODE1\\NODE.DAT",
       [](BbsTree& t) {
         // NODE.DAT comes last, so by the time it fails it has been created empty and the users'
         // files already exist.
         EXPECT_EQ(test::ReadFileBytes(t.NodeHost("NODE.DAT")).size(), 0u);
         for (const char* name : {"USERS.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX"})
           EXPECT_TRUE(test::HostFileExists(t.MainHost(std::string("MWORK/") + name))) << name;
       }},
      {"NODE.DAT short",
       [](BbsTree& t) { test::WriteFileBytes(t.NodeHost("NODE.DAT"), BbsTree::PatternRecord(3, 4095)); },
       "Possibly Corrupted Data File: C:\\NODE1\\NODE.DAT",
       [](BbsTree& t) {
         // Being one byte short of a record, the file is refused and its content kept, with no
         // level written.
         EXPECT_EQ(test::ReadFileBytes(t.NodeHost("NODE.DAT")), BbsTree::PatternRecord(3, 4095));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree for each case, since `prepare` damages it in a way the next case must not see.
    BbsTree tree;
    c.prepare(tree);
    ProgramResult result = test::RunProgram({TAVRIN_BINARY, "5"}, tree.NodeHost(), {tree.DrivesEntry()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, kBanner + HostText(tree.root(), c.message));
    c.check(tree);
  }
}

TEST_F(CommandTest, MainPathWithoutTerminatorUsesItsFirstEightyCharacters) {
  // A full 256 bytes, so the record does not count as short, and not one NUL among them to end the
  // path.
  std::vector<std::uint8_t> record(256, 'A');
  test::WriteFileBytes(bbs_.NodeHost("SYSDAT2.DAT"), record);
  ProgramResult result = Run({"5"});
  EXPECT_EQ(result.exit_code, 1);
  // The message must stop after the eightieth character, so neither the rest of the record nor a
  // file name may follow.
  EXPECT_EQ(result.output, kBanner + "Unable to open: " + std::string(80, 'A'));
}

TEST_F(CommandTest, CurrentDirectoryThatCannotBeShownInDosFormStopsBeforeAnyFile) {
  test::TempDir outside;
  // With C: at `outside`, the DOS form is "C:\" and 90 characters, 93 in all and so over the limit
  // of 79.
  test::MakeDirectory(outside / std::string(90, 'd'));
  // In the second case '@' stands for the outside directory, the one the command runs in. The root
  // of the tree is therefore appended separately, as the place where C: lies.
  struct Case {
    std::string directory;
    std::string drives;
    std::string message;
  } cases[] = {
      {outside / std::string(90, 'd'), "C=" + outside.path(),
       "The current directory is longer than 79 characters.\n"},
      {outside.path(), "C=" + bbs_.root(),
       HostText(outside.path(), "@ lies on no DOS drive: DOS_DRIVES names C: (") + bbs_.root() +
           ")\nThe current directory is not on a DOS drive.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramResult result = test::RunProgram({TAVRIN_BINARY, "5"}, c.directory, {"DOS_DRIVES=" + c.drives});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, kBanner + c.message);
  }
}

// A DOS_DRIVES that names no drive at all: the line before the message says
// what is wrong with it.
TEST_F(CommandTest, DosDrivesThatNamesNoDriveIsExplained) {
  // The last value holds two entries split at the semicolon, and the message is expected to quote
  // the first of them.
  struct Case {
    const char* drives;
    const char* said;
  } cases[] = {
      {"", "DOS_DRIVES is empty, so no drive exists (entries are LETTER="},
      {"garbage", "DOS_DRIVES names no drive; its entry \"garbage\" is not LETTER="},
      {"C:/srv/bbs; D=relative", "its entry \"C:/srv/bbs\" is not LETTER="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drives);
    ProgramResult result =
        test::RunProgram({TAVRIN_BINARY, "5"}, bbs_.NodeHost(), {std::string("DOS_DRIVES=") + c.drives});
    EXPECT_EQ(result.exit_code, 1);
    // Checked in pieces: the start, the reason and the end are fixed, while the host path between
    // them depends on where the tree was made.
    EXPECT_THAT(result.output, StartsWith(kBanner));
    EXPECT_THAT(result.output, HasSubstr(" lies on no DOS drive: "));
    EXPECT_THAT(result.output, HasSubstr(c.said));
    EXPECT_THAT(result.output, EndsWith(")\nThe current directory is not on a DOS drive.\n"));
  }
}

// Without DOS_DRIVES, C: is the host's root: data written under DOS names
// C:\MAIN, which is not there.
TEST_F(CommandTest, MainDirectoryOnTheHostRootWithoutDosDrivesSaysSo) {
  if (test::host::IsWindows()) GTEST_SKIP() << "without DOS_DRIVES, drives are the host's own";
  bbs_.WriteSysdat2("C:\\TAVRIN-TEST-MAIN");
  // env -u takes DOS_DRIVES out of the child's environment even when the tests themselves run with
  // it set.
  ProgramResult result = test::RunProgram(
      {"/usr/bin/env", "-u", "DOS_DRIVES", test::ProgramPath(TAVRIN_BINARY), "5"}, bbs_.NodeHost());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output,
            kBanner +
                "cannot open C:\\TAVRIN-TEST-MAIN\\SYSDAT1.DAT: C:\\TAVRIN-TEST-MAIN is /TAVRIN-TEST-MAIN, "
                "which does not exist; DOS_DRIVES is not set, so C: is the host's root directory (set "
                "DOS_DRIVES=C=HOSTDIR for the directory that was drive C:)\n"
                "Unable to open: C:\\TAVRIN-TEST-MAIN\\SYSDAT1.DAT");
}

// Run by a user who may not enter the main directory, or not write its
// files: the line before the message names the directory or file and the
// user.
TEST_F(CommandTest, APermissionThatIsMissingIsNamed) {
  if (test::host::IsWindows()) GTEST_SKIP() << "POSIX permissions";
  std::vector<std::string> words;
  // Fills `words` with what must precede the command to run it without privileges; that may be
  // nothing, which the comparison below allows for.
  if (!test::host::UnprivilegedPrefix(&words)) GTEST_SKIP() << "cannot run without privileges here";
  words.push_back(test::ProgramPath(TAVRIN_BINARY));
  words.push_back("5");
  namespace fs = std::filesystem;
  // Opens the whole tree to everyone first, so that the path each case restricts is the one
  // obstacle the command meets.
  for (const auto& entry : fs::recursive_directory_iterator(bbs_.root()))
    fs::permissions(entry.path(), fs::perms::all);
  // The recursive iterator visits what is below the root but not the root itself.
  fs::permissions(bbs_.root(), fs::perms::all);
  struct Case {
    const char* name;
    const char* path;  // below the tree
    fs::perms perms;
    std::string said;
  } cases[] = {
      {"main directory closed", "MAIN", fs::perms::owner_all,
       "cannot open C:\\MAIN\\SYSDAT1.DAT: permission denied: user nobody cannot enter @/MAIN "
       "(rwx------, owner root, group root)\n"
       "Unable to open: C:\\MAIN\\SYSDAT1.DAT"},
      {"SYSDAT1.DAT read-only", "MAIN/SYSDAT1.DAT", fs::perms::owner_read | fs::perms::others_read,
       "cannot open C:\\MAIN\\SYSDAT1.DAT: permission denied: user nobody cannot read and write "
       "@/MAIN/SYSDAT1.DAT (r-----r--, owner root, group root)\nUnable to open: C:\\MAIN\\SYSDAT1.DAT"},
      {"MWORK not writable", "MAIN/MWORK",
       fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
       "cannot open C:\\MAIN\\MWORK\\MCONF.DAT: permission denied: user nobody cannot create files in "
       "@/MAIN/MWORK (rwx---r-x, owner root, group root)\nUnable to open: C:\\MAIN\\MWORK\\MCONF.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = bbs_.root() + "/" + c.path;
    fs::permissions(path, c.perms);
    ProgramResult result = test::RunProgram(words, bbs_.NodeHost(), {bbs_.DrivesEntry()});
    // Restored straight after the run and before any check, so that a failed expectation cannot
    // leave the next case with two obstacles.
    fs::permissions(path, fs::perms::all);
    EXPECT_EQ(result.exit_code, 1);
    const std::string said = HostText(bbs_.root(), c.said);
    // The program and its argument make two words; more than that means a prefix switches to
    // another user, whose name the expected text holds.
    if (words.size() > 2) {
      EXPECT_EQ(result.output, kBanner + said);
    } else {
      // Run by the test's own user, who is the one named, and owns the files.
      const std::size_t user = said.find("user nobody");
      // Cuts the expected text around the parts that vary. "user " is 5 characters and "user
      // nobody" 11, so the text is compared up to the user's name, then from behind the name to
      // the bracket (" cannot enter @/MAIN" with the root filled in), then from the line end on.
      // The name, the mode and the owners are left out.
      const std::size_t owner = said.find(" (");
      EXPECT_THAT(result.output, StartsWith(kBanner + said.substr(0, user + 5)));
      EXPECT_THAT(result.output, HasSubstr(said.substr(user + 11, owner - user - 11)));
      EXPECT_THAT(result.output, EndsWith(said.substr(said.find(")\n") + 1)));
    }
  }
}

// The shell removes its own current directory and starts the command there,
// which inherits a directory the host can no longer name.
TEST_F(CommandTest, RemovedCurrentDirectoryIsReportedAsUnreadable) {
  if (test::host::IsWindows()) GTEST_SKIP() << "the host does not remove a directory in use";
  const std::string removed = bbs_.root() + "/REMOVED";
  test::MakeDirectory(removed);
  // "sh" fills $0, so $1 is the directory and $2 the program. The && lets the command start only
  // once the directory is really gone.
  ProgramResult result = test::RunProgram(
      {"/bin/sh", "-c", "rmdir \"$1\" && exec \"$2\" 5", "sh", removed, test::ProgramPath(TAVRIN_BINARY)},
      removed, {bbs_.DrivesEntry()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, kBanner + "The current directory cannot be read.\n");
  // The command must not have made the directory again on its way to the error.
  EXPECT_FALSE(test::HostFileExists(removed));
}

// A DOS name is one file: run in node1, the command writes node1's record,
// though the upper-cased NODE1 is a directory of its own beside it.
TEST_F(CommandTest, RunInANodeDirectoryBesideOneThatDiffersOnlyInCaseWritesItsOwnRecord) {
  if (test::host::IsWindows()) GTEST_SKIP() << "names that differ only in case are one name to the host";
  const std::string lower = bbs_.root() + "/node1";
  test::MakeDirectory(lower);
  const std::vector<std::uint8_t> upper_record = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
  // Both node directories get the same SYSDAT2.DAT and so lead to the same main directory; what
  // tells them apart is which NODE.DAT is written.
  test::WriteFileBytes(lower + "/SYSDAT2.DAT", test::ReadFileBytes(bbs_.NodeHost("SYSDAT2.DAT")));
  test::WriteFileBytes(lower + "/NODE.DAT", upper_record);
  ProgramResult result = Run({"55"}, lower);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(LevelOf(test::ReadFileBytes(lower + "/NODE.DAT")), 55);
  // Had the upper-cased name been used to find the file, the 55 would have landed here.
  EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT")), upper_record);
}

// These two run the real program, which waits for a held record in real
// time: the first test holds it on purpose, for 1.2 s.
TEST_F(CommandTest, ALockOnTheNodeRecordDelaysTheCommandUntilReleased) {
  // Holds bytes 0 to 4095, all of record one, from before the command starts.
  test::LockHolder holder("C:\\NODE1\\NODE.DAT", 0, 4096);
  const auto start = std::chrono::steady_clock::now();
  // Well within the library's minute of waiting: a run that missed the
  // release fails here, not when the library gives up.
  constexpr int kHeldAndRun = 20;
  // Runs on another thread, since this one has to release the lock while the command is still
  // waiting for it.
  std::future<ProgramResult> run =
      std::async(std::launch::async, [&] { return Run({"77"}, "", kHeldAndRun); });
  // A timeout is the wanted result: after 1.2 seconds the command has not ended, so it is still
  // held up.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout);
  holder.Release();
  ProgramResult result = run.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(LevelOf(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"))), 77);
}

TEST_F(CommandTest, ALockOnSysdat2DoesNotDelayTheCommand) {
  // Covers the whole 256-byte record, so a read that asked for a lock on any part of it would have
  // to wait.
  test::LockHolder holder("C:\\NODE1\\SYSDAT2.DAT", 0, 256);
  // A locked read would wait for the holder the library's minute; a run that
  // takes no lock ends well within this bound, however loaded the machine.
  constexpr int kWithoutWaiting = 15;
  // Success within the bound shows that SYSDAT2.DAT is read without a lock, even while another
  // program holds one.
  ProgramResult result = Run({"8"}, "", kWithoutWaiting);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(LevelOf(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"))), 8);
}

}  // namespace
