// DOS paths against the host paths they name, under drive mappings and
// current directories of the tests' choosing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "peer.h"
#include "platform/platform.h"
#include "support/host.h"
#include "support/stderr_capture.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using ::testing::HasSubstr;

// DOS path translation is checked against a small tree built afresh for each test. A test calls
// Place to set DOS_DRIVES and the current directory, then passes paths to the platform and
// compares status, path or message. The tables write the temporary root as a placeholder, which
// Expand fills in at run time, so most of them can be constants. Place has to come before the
// platform call, because both settings decide what a DOS path means. Tests that depend on exact
// case or on host path forms are skipped on a Windows host.
constexpr const char* kUnset = nullptr;
// Leaves the root '@' itself on no drive, which gives the tests a current directory outside DOS by
// placing it at "".
constexpr const char* kTwoDrives = "C=@/c;D=@/d";

// A tree with names in several cases, below a temporary root '@'.
class DosPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // c/dup gets three spellings of one name, and c/two gets two spellings of which neither is
    // ABC. On a host that tells case apart, a lookup can thus meet an exact match among several,
    // or several with no exact match.
    for (const char* directory : {"c/Mixed/Sub", "c/dup", "c/two", "d/node1"})
      test::MakeDirectory(dir_ / directory);
    for (const char* file : {"c/Mixed/File.Txt", "c/PLAIN.DAT", "c/dup/readme", "c/dup/README",
                             "c/dup/ReadMe", "c/two/aBC", "c/two/Abc"}) {
      // Each file holds its own relative path, so a test that reads it can tell which file was
      // opened.
      test::WriteFileBytes(dir_ / file, test::Bytes(file));
    }
  }

  // '@' stands for the root in host form, '%' for it in DOS form.
  std::string Expand(const char* text) const {
    std::string dos_root = dir_.path();
    // Only the separators change: a root /tmp/x becomes \tmp\x, and "C:%\c" expands to
    // "C:\tmp\x\c".
    for (char& c : dos_root) c = c == '/' ? '\\' : c;
    std::string out;
    // One pass over the input text. Inserted roots are not scanned again, so a '@' or '%' inside
    // the temporary path does no harm.
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p == '@') {
        out += dir_.path();
      } else if (*p == '%') {
        out += dos_root;
      } else {
        out += *p;
      }
    }
    return out;
  }

  // Sets DOS_DRIVES (kUnset: removes it) and the current directory below '@'.
  void Place(const char* drives, const char* cwd) {
    // The old guard ends before the new one is built. Plain assignment would construct the new one
    // first and destroy the old one after it, leaving the old guard's end to act on the new
    // setting.
    drives_.reset();
    // This compares pointers, so only null removes the variable. An empty string sets it to an
    // empty value, which is a different case: no drives at all, instead of C: as the host's root.
    drives_ = drives == kUnset ? std::make_unique<test::ScopedEnv>("DOS_DRIVES")
                               : std::make_unique<test::ScopedEnv>("DOS_DRIVES", Expand(drives));
    cwd_.reset();
    cwd_ = std::make_unique<test::ScopedCurrentDirectory>(dir_ / cwd);
  }

  void TearDown() override {
    // Leaves the current directory before dir_ is destroyed, since a Windows host does not remove
    // a directory that a process stands in.
    cwd_.reset();
    drives_.reset();
  }

  // Declared first and so destroyed last, after both guards.
  test::TempDir dir_;
  std::unique_ptr<test::ScopedEnv> drives_;
  std::unique_ptr<test::ScopedCurrentDirectory> cwd_;
};

// One row places drives and cwd, then translates dos. Both dos and host go through Expand; host is
// null when the status is not kOk.
struct HostPathCase {
  const char* drives;
  const char* cwd;  // below '@'
  const char* dos;
  Status status;
  const char* host;  // when kOk
};

// A missing last name is still kOk and keeps the case it was given, because it may be about to be
// created. A missing directory on the way, or a file in a directory's place, is kPathNotFound.
TEST_F(DosPaths, NameTheHostPathsOfTheirDrives) {
  if (test::host::IsWindows()) GTEST_SKIP() << "the host maps and matches DOS paths itself";
  // An exact spelling wins among names that differ in case: DUP\readme is found, while DUP\Readme
  // matches three names, none exactly, and is refused. ".." stops at the drive's root, so
  // C:\..\..\MIXED is C:\MIXED. "C:MIXED" starts from the current directory when that lies on C:,
  // and from the root of C: otherwise. A path without a drive letter needs a current directory
  // that lies on a drive. With DOS_DRIVES unset, C: is the host's root and the only drive.
  static constexpr HostPathCase kCases[] = {
      {kTwoDrives, "c", "C:\\MIXED\\FILE.TXT", Status::kOk, "@/c/Mixed/File.Txt"},
      {kTwoDrives, "c", "c:/mixed//file.txt", Status::kOk, "@/c/Mixed/File.Txt"},
      {kTwoDrives, "c/Mixed", "FILE.TXT", Status::kOk, "@/c/Mixed/File.Txt"},
      {kTwoDrives, "c/Mixed/Sub", "..\\FILE.TXT", Status::kOk, "@/c/Mixed/File.Txt"},
      {kTwoDrives, "c/Mixed/Sub", "\\MIXED", Status::kOk, "@/c/Mixed"},
      {kTwoDrives, "c/Mixed", "C:FILE.TXT", Status::kOk, "@/c/Mixed/File.Txt"},
      {kTwoDrives, "c/Mixed", "D:NODE1", Status::kOk, "@/d/node1"},
      {kTwoDrives, "d/node1", "C:MIXED", Status::kOk, "@/c/Mixed"},
      {kTwoDrives, "d/node1", "new.dat", Status::kOk, "@/d/node1/new.dat"},
      {kTwoDrives, "c", "C:\\..\\..\\MIXED\\.\\FILE.TXT", Status::kOk, "@/c/Mixed/File.Txt"},
      {kTwoDrives, "c/Mixed", "..\\..\\..", Status::kOk, "@/c"},
      {kTwoDrives, "c/Mixed", "C:\\", Status::kOk, "@/c"},
      {kTwoDrives, "c", "C:\\MIXED\\NOPE.TXT", Status::kOk, "@/c/Mixed/NOPE.TXT"},
      {kTwoDrives, "c", "C:\\DUP\\readme", Status::kOk, "@/c/dup/readme"},
      {kTwoDrives, "c", "C:\\DUP\\ReadMe", Status::kOk, "@/c/dup/ReadMe"},
      {kTwoDrives, "c", "C:\\DUP\\Readme", Status::kAccessDenied, nullptr},
      {kTwoDrives, "c", "C:\\TWO\\ABC", Status::kAccessDenied, nullptr},
      {kTwoDrives, "c", "C:\\TWO\\ABC\\X", Status::kAccessDenied, nullptr},
      {kTwoDrives, "c", "E:\\X", Status::kPathNotFound, nullptr},
      {kTwoDrives, "c", "C:\\NOPE\\FILE.TXT", Status::kPathNotFound, nullptr},
      {kTwoDrives, "c", "C:\\PLAIN.DAT\\X", Status::kPathNotFound, nullptr},
      {kTwoDrives, "", "FILE.TXT", Status::kPathNotFound, nullptr},
      {kTwoDrives, "", "\\MIXED", Status::kPathNotFound, nullptr},
      {kTwoDrives, "", "C:MIXED", Status::kOk, "@/c/Mixed"},
      {"c=@/c/", "c", "C:\\MIXED", Status::kOk, "@/c/Mixed"},
      {"D=@/d", "c", "C:\\MIXED", Status::kPathNotFound, nullptr},
      {"", "c", "C:\\MIXED", Status::kPathNotFound, nullptr},
      {"C=@/missing", "c", "C:\\X", Status::kPathNotFound, nullptr},
      {kUnset, "c", "C:@/C/mixed/file.txt", Status::kOk, "@/c/Mixed/File.Txt"},
      {kUnset, "c", "MIXED", Status::kOk, "@/c/Mixed"},
      {kUnset, "c", "\\..\\..", Status::kOk, "/"},
      {kUnset, "c", "D:\\X", Status::kPathNotFound, nullptr},
  };
  for (const HostPathCase& c : kCases) {
    // kUnset is a null pointer, which must not be appended to a std::string, so the trace names it
    // in words.
    SCOPED_TRACE(std::string("drives ") + (c.drives ? c.drives : "(unset)") + ", cwd @/" + c.cwd + ", " +
                 c.dos);
    Place(c.drives, c.cwd);
    std::string host;
    EXPECT_EQ(platform::HostPath(Expand(c.dos).c_str(), &host), c.status);
    if (c.status == Status::kOk) {
      EXPECT_EQ(host, Expand(c.host));
    }
  }
}

// Shared by the two tests below. dos is what CurrentDirectory should write, null where no drive
// holds the directory.
struct CurrentDirectoryCase {
  const char* drives;
  const char* cwd;
  Status status;
  const char* dos;
};

TEST_F(DosPaths, CurrentDirectoryIsShownOnTheDriveWithTheLongestPrefix) {
  if (test::host::IsWindows()) GTEST_SKIP() << "the host maps and matches DOS paths itself";
  // With "C=@;D=@/d" the directory @/d/node1 lies below both drives. D: has the longer prefix, so
  // it is D:\node1 and not C:\d\node1. A drive's own directory keeps its backslash, as "C:\", and
  // the names below it keep their case on the host.
  static constexpr CurrentDirectoryCase kCases[] = {
      {kTwoDrives, "c", Status::kOk, "C:\\"},
      {kTwoDrives, "c/Mixed/Sub", Status::kOk, "C:\\Mixed\\Sub"},
      {kTwoDrives, "d", Status::kOk, "D:\\"},
      {kTwoDrives, "", Status::kPathNotFound, nullptr},
      {"C=@;D=@/d", "d/node1", Status::kOk, "D:\\node1"},
      {"C=@;D=@/d", "c", Status::kOk, "C:\\c"},
      {kUnset, "c/Mixed", Status::kOk, "C:%\\c\\Mixed"},
  };
  for (const CurrentDirectoryCase& c : kCases) {
    SCOPED_TRACE(std::string("drives ") + (c.drives ? c.drives : "(unset)") + ", cwd @/" + c.cwd);
    Place(c.drives, c.cwd);
    char buffer[256] = {};
    EXPECT_EQ(platform::CurrentDirectory(buffer, sizeof buffer), c.status);
    if (c.status == Status::kOk) {
      EXPECT_EQ(std::string(buffer), Expand(c.dos));
    }
  }
}

// A drive's directory spelled through a link or "..": the current directory,
// reported resolved, is still found on it, and on the drive with the longest
// resolved prefix when another drive's spelling matches as it stands.
TEST_F(DosPaths, CurrentDirectoryIsFoundUnderADriveSpelledThroughALink) {
  if (test::host::IsWindows()) GTEST_SKIP() << "the host maps and matches DOS paths itself";
  std::filesystem::create_directory_symlink(dir_ / "c", dir_ / "clink");
  std::filesystem::create_directory_symlink(dir_ / "d", dir_ / "dlink");
  // In the third row only C:'s spelling is a textual prefix of @/d/node1, yet D: wins because
  // dlink resolves to the longer @/d. The fourth row swaps the letters, so that the order of
  // entries cannot decide. In the last row clink resolves to @/c, which does not hold @/d.
  static constexpr CurrentDirectoryCase kCases[] = {
      {"C=@/clink", "c/Mixed", Status::kOk, "C:\\Mixed"},
      {"C=@/d/../c", "c/Mixed/Sub", Status::kOk, "C:\\Mixed\\Sub"},
      {"C=@;D=@/dlink", "d/node1", Status::kOk, "D:\\node1"},
      {"C=@/dlink;D=@", "d", Status::kOk, "C:\\"},
      {"C=@/clink", "d", Status::kPathNotFound, nullptr},
  };
  for (const CurrentDirectoryCase& c : kCases) {
    SCOPED_TRACE(std::string("drives ") + c.drives + ", cwd @/" + c.cwd);
    Place(c.drives, c.cwd);
    char buffer[256] = {};
    EXPECT_EQ(platform::CurrentDirectory(buffer, sizeof buffer), c.status);
    if (c.status == Status::kOk) {
      EXPECT_EQ(std::string(buffer), Expand(c.dos));
    }
  }
}

// A value typed with blanks, or read from a file with its line end, names the
// same drives as the bare one.
TEST_F(DosPaths, WhiteSpaceAroundADriveEntryIsNotPartOfIt) {
  // Blanks, tabs and line ends occur before an entry, behind it and around the ';'. The last row
  // adds a small drive letter and a closing slash, which must not show in the result either.
  static constexpr struct {
    const char* drives;
    const char* cwd;
    const char* dos;
  } kCases[] = {
      {" C=@/c", "c", "C:\\"},
      {"C=@/c\n", "c/Mixed", "C:\\Mixed"},
      {"\tC=@/c \r\n", "c", "C:\\"},
      {"C=@/c ; D=@/d\n", "d/node1", "D:\\node1"},
      {"D=@/d;\n C=@/c", "c/Mixed/Sub", "C:\\Mixed\\Sub"},
      {" c=@/c/ ", "c", "C:\\"},
  };
  for (const auto& c : kCases) {
    // PrintToString writes tabs and line ends as escapes, so the rows can be told apart in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.drives)) + ", cwd @/" + c.cwd);
    Place(c.drives, c.cwd);
    char buffer[256] = {};
    ASSERT_EQ(platform::CurrentDirectory(buffer, sizeof buffer), Status::kOk);
    EXPECT_STREQ(buffer, c.dos);
  }
}

TEST_F(DosPaths, CurrentDirectoryMustFitWithItsTerminator) {
  Place(kTwoDrives, "c");
  // "C:\" is three characters and a terminator: a size of 3 has no room for the terminator and
  // fails, and 4 is just enough.
  char buffer[4];
  EXPECT_EQ(platform::CurrentDirectory(buffer, 3), Status::kFailed);
  EXPECT_EQ(platform::CurrentDirectory(buffer, 4), Status::kOk);
  EXPECT_STREQ(buffer, "C:\\");
}

TEST_F(DosPaths, HostPathsAreShownInTheirDosForm) {
  // The path need not exist: NEW.DAT is in no directory of the tree and still gets its DOS form.
  // "Sub/.." is folded away before the drive is looked up. @/elsewhere lies below neither drive.
  static constexpr struct {
    const char* host;
    Status status;
    const char* dos;
  } kCases[] = {
      {"@/c/Mixed/File.Txt", Status::kOk, "C:\\Mixed\\File.Txt"},
      {"Sub/../File.Txt", Status::kOk, "C:\\Mixed\\File.Txt"},  // relative to the host's directory
      {"@/d/node1/NEW.DAT", Status::kOk, "D:\\node1\\NEW.DAT"},
      {"@/elsewhere", Status::kPathNotFound, nullptr},
  };
  Place(kTwoDrives, "c/Mixed");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    std::string dos;
    EXPECT_EQ(platform::DosPath(Expand(c.host), &dos), c.status);
    if (c.status == Status::kOk) {
      EXPECT_EQ(dos, c.dos);
    }
  }
}

TEST_F(DosPaths, OpensTellAMissingDirectoryFromAMissingFile) {
  // The create modes make no directories, so a missing one is kPathNotFound for them as well.
  // Opening a directory is kAccessDenied even for reading. Creating TWO\ABC is refused too,
  // because it would put a third spelling beside the two that are there.
  static constexpr struct {
    const char* dos;
    OpenMode mode;
    Status status;
  } kCases[] = {
      {"C:\\NOPE\\F.DAT", OpenMode::kReadWrite, Status::kPathNotFound},
      {"C:\\NOPE\\F.DAT", OpenMode::kCreateReadWrite, Status::kPathNotFound},
      {"C:\\PLAIN.DAT\\F.DAT", OpenMode::kCreateWrite, Status::kPathNotFound},
      {"E:\\F.DAT", OpenMode::kRead, Status::kPathNotFound},
      {"C:\\MIXED\\NOPE.DAT", OpenMode::kReadWrite, Status::kFileNotFound},
      {"C:\\MIXED\\NOPE.DAT", OpenMode::kRead, Status::kFileNotFound},
      {"C:\\MIXED", OpenMode::kReadWrite, Status::kAccessDenied},
      {"C:\\MIXED", OpenMode::kRead, Status::kAccessDenied},
      {"C:\\TWO\\ABC", OpenMode::kRead, Status::kAccessDenied},
      {"C:\\TWO\\ABC", OpenMode::kCreateReadWrite, Status::kAccessDenied},
  };
  Place(kTwoDrives, "c");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dos);
    // Names that differ only in case are one name to a Windows host.
    if (test::host::IsWindows() && std::string(c.dos) == "C:\\TWO\\ABC") continue;
    const platform::OpenResult result = platform::Open(c.dos, c.mode, Sharing::kDenyNone);
    EXPECT_EQ(result.status, c.status);
    // A failed open hands out no stream, so there is nothing to close in this loop.
    EXPECT_EQ(result.stream, nullptr);
  }
}

TEST_F(DosPaths, OpenFindsTheExistingSpellingOrCreatesTheGivenOne) {
  Place(kTwoDrives, "c");
  platform::OpenResult existing = platform::Open("C:\\MIXED\\FILE.TXT", OpenMode::kRead, Sharing::kDenyNone);
  ASSERT_EQ(existing.status, Status::kOk);
  char text[32] = {};
  // Asks for 31 bytes and gets the 16 the file holds. The zeroed buffer keeps its last byte, so
  // the text is terminated for the comparison.
  EXPECT_EQ(platform::Read(existing.stream, text, sizeof text - 1), std::string("c/Mixed/File.Txt").size());
  EXPECT_STREQ(text, "c/Mixed/File.Txt");
  platform::Close(existing.stream);

  // The directory is found as Mixed although it was given in small letters, while the new file
  // keeps the case of the request. The check below uses the host's own path, so it does not go
  // through the translation again.
  platform::OpenResult created =
      platform::Open("C:\\mixed\\New.Dat", OpenMode::kCreateReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(created.status, Status::kOk);
  platform::Close(created.stream);
  EXPECT_TRUE(test::HostFileExists(dir_ / "c/Mixed/New.Dat"));
}

// The current directory, and any directory rendered in DOS form, names the
// host directory it was rendered from when its name comes back in another
// case; other paths take the exact spelling.
TEST_F(DosPaths, ARenderedDirectoryStaysTheDirectoryItNamed) {
  if (test::host::IsWindows()) GTEST_SKIP() << "the host maps and matches DOS paths itself";
  // Two directories that differ only in case, each with a NODE.DAT holding the name of its own
  // directory.
  for (const char* node : {"c/NODE1", "c/node1"}) {
    test::MakeDirectory(dir_ / node);
    test::WriteFileBytes(dir_ / node + "/NODE.DAT", test::Bytes(node));
  }
  Place(kTwoDrives, "c");
  std::string host;
  // The current directory is @/c here, so nothing ties the name to node1 and the exact spelling
  // NODE1 is taken.
  ASSERT_EQ(platform::HostPath("C:\\NODE1\\NODE.DAT", &host), Status::kOk);
  EXPECT_EQ(host, dir_ / "c/NODE1/NODE.DAT");

  Place(kTwoDrives, "c/node1");
  char current[256];
  ASSERT_EQ(platform::CurrentDirectory(current, sizeof current), Status::kOk);
  EXPECT_STREQ(current, "C:\\node1");
  // The same DOS path as before now leads to node1, although NODE1 still matches exactly. A
  // program that puts its current directory into capitals must get back to the directory it stands
  // in.
  ASSERT_EQ(platform::HostPath("C:\\NODE1\\NODE.DAT", &host), Status::kOk);
  EXPECT_EQ(host, dir_ / "c/node1/NODE.DAT");
  platform::OpenResult opened =
      platform::Open("C:\\NODE1\\NODE.DAT", OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(opened.status, Status::kOk);
  char text[16] = {};
  // The 7 bytes of "c/node1" show that Open follows the same rule as HostPath.
  EXPECT_EQ(platform::Read(opened.stream, text, sizeof text - 1), 7u);
  EXPECT_STREQ(text, "c/node1");
  platform::Close(opened.stream);

  std::string dos;
  // The text is not compared here; the call matters because it renders Mixed/Sub in DOS form. The
  // current directory is still c/node1, so it cannot be what decides the lookup below.
  ASSERT_EQ(platform::DosPath(dir_ / "c/Mixed/Sub", &dos), Status::kOk);
  // Made only after the rendering, so an exact MIXED\SUB now exists. The name must still lead to
  // the directory rendered earlier.
  test::MakeDirectory(dir_ / "c/MIXED/SUB");
  ASSERT_EQ(platform::HostPath("C:\\MIXED\\SUB\\X", &host), Status::kOk);
  EXPECT_EQ(host, dir_ / "c/Mixed/Sub/X");
}

TEST_F(DosPaths, AnAmbiguousNameIsRefusedWithALineNamingTheCandidates) {
  if (test::host::IsWindows()) GTEST_SKIP() << "the host maps and matches DOS paths itself";
  Place(kTwoDrives, "c");
  // Starts before both calls, so Take returns what either of them wrote to stderr.
  test::StderrCapture error(test::StderrCapture::As::kFile);
  EXPECT_EQ(platform::Open("C:\\TWO\\ABC", OpenMode::kReadWrite, Sharing::kDenyNone).status,
            Status::kAccessDenied);
  EXPECT_FALSE(platform::Exists("C:\\TWO\\ABC"));
  const std::string said = error.Take();
  // The two checks match the text before and after the list of candidates, which leaves the order
  // of aBC and Abc open.
  EXPECT_THAT(said, HasSubstr(dir_ / "c/two holds "));
  EXPECT_THAT(said, HasSubstr("which differ only in case: ABC names none of them"));
}

TEST_F(DosPaths, ExistsFollowsTheMapping) {
  // A missing drive, a missing directory and an empty name are plain false, just like a missing
  // file. The relative row is resolved from the current directory on C:.
  static constexpr struct {
    const char* dos;
    bool exists;
  } kCases[] = {
      {"C:\\MIXED\\FILE.TXT", true}, {"mixed/file.txt", true}, {"C:\\MIXED\\NOPE.TXT", false},
      {"C:\\NOPE\\FILE.TXT", false}, {"E:\\FILE.TXT", false},  {"", false},
  };
  Place(kTwoDrives, "c");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dos);
    EXPECT_EQ(platform::Exists(c.dos), c.exists);
  }
}

// What stands in the way of an open, in the words a sysop reads before the
// fatal message: the drive, the directory or the entry at fault, in host form.
TEST_F(DosPaths, ExaminePathNamesWhatStandsInTheWay) {
  if (test::host::IsWindows()) GTEST_SKIP() << "host paths and drives of a Windows host are its own";
  // Expected where DOS_DRIVES is set but yields no drive at all. With one good entry beside a bad
  // one, only the bad entry is quoted.
  static constexpr const char* kFormHint =
      " (entries are LETTER=/HOST/DIR separated by ';', as C=/srv/bbs;D=/other)";
  // Expected where a directory on C: is missing while DOS_DRIVES is unset. The row for D: does
  // without it, since its own text already says that the variable is not set.
  static constexpr const char* kUnsetHint =
      "; DOS_DRIVES is not set, so C: is the host's root directory (set DOS_DRIVES=C=HOSTDIR for the "
      "directory that was drive C:)";
  // The first part that fails is the one named: C:\NOPE\SUB\F.DAT blames C:\NOPE and not SUB. The
  // DOS side repeats the request's spelling, while the host side shows the case found on disk, as
  // in @/c/Mixed/NOPE. The reason stays empty for a file that opens, for one missing from an
  // existing directory, and for an ambiguous name. The rows join strings at run time, so this
  // table is not constexpr.
  const struct {
    const char* drives;
    const char* cwd;
    const char* dos;
    OpenMode mode;
    Status status;
    std::string reason;
  } cases[] = {
      {kTwoDrives, "c", "C:\\MIXED\\FILE.TXT", OpenMode::kReadWrite, Status::kOk, ""},
      {kTwoDrives, "c", "C:\\MIXED\\NOPE.DAT", OpenMode::kReadWriteOrCreate, Status::kFileNotFound, ""},
      {kTwoDrives, "c", "C:\\MIXED\\NOPE.DAT", OpenMode::kRead, Status::kFileNotFound, ""},
      {kTwoDrives, "c", "C:\\NOPE\\SUB\\F.DAT", OpenMode::kReadWriteOrCreate, Status::kPathNotFound,
       "C:\\NOPE is @/c/NOPE, which does not exist"},
      {kTwoDrives, "c", "C:\\MIXED\\NOPE\\F.DAT", OpenMode::kRead, Status::kPathNotFound,
       "C:\\MIXED\\NOPE is @/c/Mixed/NOPE, which does not exist"},
      {kTwoDrives, "c", "C:\\PLAIN.DAT\\F.DAT", OpenMode::kCreateWrite, Status::kPathNotFound,
       "C:\\PLAIN.DAT is @/c/PLAIN.DAT, which is not a directory"},
      {kTwoDrives, "c", "MIXED", OpenMode::kReadWrite, Status::kAccessDenied, "@/c/Mixed is a directory"},
      {kTwoDrives, "c", "C:\\", OpenMode::kRead, Status::kAccessDenied, "@/c is a directory"},
      {kTwoDrives, "c", "C:\\TWO\\ABC", OpenMode::kRead, Status::kAccessDenied, ""},
      {kTwoDrives, "c", "E:\\F.DAT", OpenMode::kRead, Status::kPathNotFound,
       "drive E: does not exist: DOS_DRIVES names C: (@/c), D: (@/d)"},
      {kTwoDrives, "", "F.DAT", OpenMode::kRead, Status::kPathNotFound,
       "the current directory lies on no DOS drive: DOS_DRIVES names C: (@/c), D: (@/d)"},
      {"C=@/c;D:@/d", "c", "D:\\F.DAT", OpenMode::kRead, Status::kPathNotFound,
       "drive D: does not exist: DOS_DRIVES names C: (@/c); its entry \"D:@/d\" is not LETTER=/HOST/DIR"},
      {"C=@/missing", "c", "C:\\X", OpenMode::kRead, Status::kPathNotFound,
       "drive C: is @/missing, which does not exist"},
      {"C=@/c/PLAIN.DAT", "c", "C:\\X", OpenMode::kRead, Status::kPathNotFound,
       "drive C: is @/c/PLAIN.DAT, which is not a directory"},
      {" ", "c", "C:\\X", OpenMode::kRead, Status::kPathNotFound,
       std::string("drive C: does not exist: DOS_DRIVES is empty, so no drive exists") + kFormHint},
      {"garbage; C=relative;", "c", "C:\\X", OpenMode::kRead, Status::kPathNotFound,
       std::string("drive C: does not exist: DOS_DRIVES names no drive; its entry \"garbage\" is not "
                   "LETTER=/HOST/DIR; its entry \"C=relative\" is not LETTER=/HOST/DIR") +
           kFormHint},
      {kUnset, "c", "C:\\TAVRIN-NO-SUCH-DIRECTORY\\F.DAT", OpenMode::kReadWriteOrCreate,
       Status::kPathNotFound,
       std::string("C:\\TAVRIN-NO-SUCH-DIRECTORY is /TAVRIN-NO-SUCH-DIRECTORY, which does not exist") +
           kUnsetHint},
      {kUnset, "c", "D:\\X", OpenMode::kRead, Status::kPathNotFound,
       "drive D: does not exist: DOS_DRIVES is not set, so C: is the host's root directory and the only "
       "drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("drives ") + (c.drives ? c.drives : "(unset)") + ", cwd @/" + c.cwd + ", " +
                 c.dos);
    Place(c.drives, c.cwd);
    test::StderrCapture error(test::StderrCapture::As::kFile);
    const platform::PathTrouble trouble = platform::ExaminePath(c.dos, c.mode);
    EXPECT_EQ(trouble.status, c.status);
    EXPECT_EQ(trouble.reason, Expand(c.reason.c_str()));
    // Holds for the ambiguous TWO\ABC as well, where Open itself writes a line to stderr.
    EXPECT_EQ(error.Take(), "") << "the examination says nothing itself";
  }
}

TEST_F(DosPaths, WhyOnNoDriveSaysWhatDosDrivesNames) {
  if (test::host::IsWindows()) GTEST_SKIP() << "host paths and drives of a Windows host are its own";
  // The reason is empty for a directory that lies on a drive. "." is the host's current directory
  // and is reported as its full path, and "Sub/.." is folded, so @/c/Mixed/Sub/.. is named as
  // @/c/Mixed. In the fourth row the entry for C: has a colon in place of '=', so @/c is on no
  // drive although the entry mentions it.
  static constexpr struct {
    const char* drives;
    const char* cwd;
    const char* host;
    const char* reason;
  } kCases[] = {
      {kTwoDrives, "c/Mixed", ".", ""},
      {kTwoDrives, "c/Mixed", "@/d/node1", ""},
      {kTwoDrives, "", ".", "@ lies on no DOS drive: DOS_DRIVES names C: (@/c), D: (@/d)"},
      {"D=@/d;C:@/c", "c", ".",
       "@/c lies on no DOS drive: DOS_DRIVES names D: (@/d); its entry \"C:@/c\" is not LETTER=/HOST/DIR"},
      {"", "c", "@/c/Mixed/Sub/..",
       "@/c/Mixed lies on no DOS drive: DOS_DRIVES is empty, so no drive exists (entries are "
       "LETTER=/HOST/DIR separated by ';', as C=/srv/bbs;D=/other)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("drives ") + c.drives + ", cwd @/" + c.cwd + ", " + c.host);
    Place(c.drives, c.cwd);
    EXPECT_EQ(platform::WhyOnNoDrive(Expand(c.host)), Expand(c.reason));
  }
}

// The same on every host, in the words both share.
TEST_F(DosPaths, ExaminePathNamesTheMissingDriveAndDirectoryOnEveryHost) {
  // The second entry has a colon for its '=', so D: does not exist, and the message must quote the
  // entry without the blank before it.
  Place("C=@/c; D:@/d", "c");
  const platform::PathTrouble drive = platform::ExaminePath("D:\\F.DAT", OpenMode::kRead);
  EXPECT_EQ(drive.status, Status::kPathNotFound);
  // Stops at the bracket, because the host directory that follows is written differently from host
  // to host. The checks below leave out host paths for the same reason.
  EXPECT_THAT(drive.reason, HasSubstr("drive D: does not exist: DOS_DRIVES names C: ("));
  EXPECT_THAT(drive.reason, HasSubstr(Expand("; its entry \"D:@/d\" is not LETTER=")));
  const platform::PathTrouble directory = platform::ExaminePath("C:\\NOPE\\F.DAT", OpenMode::kRead);
  EXPECT_EQ(directory.status, Status::kPathNotFound);
  EXPECT_THAT(directory.reason, HasSubstr("C:\\NOPE is "));
  EXPECT_THAT(directory.reason, HasSubstr("NOPE, which does not exist"));
  const platform::PathTrouble in_place = platform::ExaminePath("C:\\MIXED", OpenMode::kReadWrite);
  EXPECT_EQ(in_place.status, Status::kAccessDenied);
  EXPECT_THAT(in_place.reason, HasSubstr(" is a directory"));
  EXPECT_EQ(platform::ExaminePath("C:\\MIXED\\FILE.TXT", OpenMode::kReadWrite).status, Status::kOk);
  // A missing file in an existing directory is kFileNotFound even for a mode that would create it,
  // so a caller has to weigh this status against the mode it asked for.
  EXPECT_EQ(platform::ExaminePath("C:\\MIXED\\NEW.DAT", OpenMode::kReadWriteOrCreate).status,
            Status::kFileNotFound);
}

}  // namespace
