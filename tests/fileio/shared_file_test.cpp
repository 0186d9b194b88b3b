/*
 * Checks how paths are joined, how opens and locks are retried while another node is in the way,
 * and how a read can keep its range locked until the write that follows. Conflicts come from a
 * second stream or a LockHolder, and a PauseCounter tells the outcomes apart: no pause for an
 * answer given at once, the full kWaitMilliseconds for giving up. The globals ShareInstalled and
 * HoldLock steer the locked calls, and the fixture resets them around each test. The default fatal
 * handler ends its process, so it is run in a child.
 */
#include "fileio/shared_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fileio_fixture.h"
#include "platform/fault_injection.h"
#include "support/child.h"
#include "support/lock_holder.h"
#include "support/stderr_capture.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

class SharedFileTest : public test::DriveFixture {};

// A backslash is added unless the directory already ends in one. An empty directory has none, so
// the result starts with a backslash. The name may hold backslashes of its own.
TEST(MakePathTest, JoinsWithExactlyOneBackslash) {
  struct Case {
    const char* dir;
    const char* name;
    const char* expected;
  } cases[] = {
      {"C:\\BBS", "NODE.DAT", "C:\\BBS\\NODE.DAT"},
      {"C:\\BBS\\", "NODE.DAT", "C:\\BBS\\NODE.DAT"},
      {"", "NODE.DAT", "\\NODE.DAT"},
      {"C:\\", "SYSDAT2.DAT", "C:\\SYSDAT2.DAT"},
      {"c:\\bbs", "MWORK\\USERS.DAT", "c:\\bbs\\MWORK\\USERS.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    char path[kPathSize];
    EXPECT_EQ(MakePath(path, c.dir, c.name), path);
    EXPECT_STREQ(path, c.expected);
  }
}

TEST(MakePathTest, PathOfEightyCharactersFitsAndEightyOneIsFatal) {
  test::FatalCapture fatal;
  char path[kPathSize];
  const std::string dir(70, 'd');
  MakePath(path, dir.c_str(), "123456789");  // 70 + 1 + 9 = 80
  EXPECT_EQ(std::strlen(path), 80u);
  EXPECT_TRUE(fatal.messages().empty());

  // FatalCapture lets MakePath return after the fatal message, so the cut path can be examined: of
  // the 81 characters the last, '0', is dropped.
  MakePath(path, dir.c_str(), "1234567890");  // 81
  ASSERT_EQ(fatal.messages().size(), 1u);
  EXPECT_EQ(fatal.messages()[0], "Unable to open: " + std::string(70, 'D') + "\\123456789")
      << "the path upper-cased, as every fatal message shows it";
  EXPECT_EQ(path, dir + "\\123456789") << "the result itself keeps its case";
}

// Waiting helps only against a conflict that may end, so a missing file or directory must fail
// without a single pause.
TEST_F(SharedFileTest, SharedOpenGivesUpAtOnceOnMissingFileOrDirectory) {
  test::PauseCounter pauses;
  EXPECT_EQ(SharedOpen("C:\\MISSING.DAT", "r+b", 0x40), nullptr);
  EXPECT_EQ(SharedOpen("C:\\NODIR\\MISSING.DAT", "rb", 0x40), nullptr);
  EXPECT_EQ(pauses.pauses(), 0);
}

// The probe is made on the data's file system; one that answers "locks not
// supported" (ENOLCK, as NFS without its lock service does) is said so once,
// and then no lock is taken.
TEST_F(SharedFileTest, DetectShareOnAFileSystemWithoutLocksSaysSoInOneLine) {
  test::StderrCapture error(test::StderrCapture::As::kFile);
  platform::ClearFaults();
  platform::InjectFault(platform::FaultPoint::kLock, {ENOLCK});
  DetectShare("C:\\");
  platform::ClearFaults();
  EXPECT_EQ(ShareInstalled, 0);
  EXPECT_EQ(error.Take(),
            "byte-range locks do not work on the file system of C:\\: its files are used without locks\n");
  // With the fault cleared the same call sets ShareInstalled back to 1, so the flag follows the
  // latest probe. The empty text shows that success prints nothing.
  DetectShare("C:\\");
  EXPECT_EQ(ShareInstalled, 1);
  EXPECT_EQ(error.Take(), "");
}

TEST_F(SharedFileTest, SharedOpenGivesUpAfterSixtySecondsOfASharingConflict) {
  test::WriteFileBytes(Host("DATA.DAT"), {1, 2, 3});
  platform::Stream* holder = SharedOpen("C:\\DATA.DAT", "r+b", 0x20);
  ASSERT_NE(holder, nullptr);
  test::PauseCounter pauses;
  EXPECT_EQ(SharedOpen("C:\\DATA.DAT", "r+b", 0x40), nullptr);
  EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);
  platform::Close(holder);
}

TEST_F(SharedFileTest, SharedOpenSucceedsOnceTheConflictEnds) {
  test::WriteFileBytes(Host("DATA.DAT"), {1, 2, 3});
  platform::Stream* holder = SharedOpen("C:\\DATA.DAT", "rb", 0x20);
  ASSERT_NE(holder, nullptr);
  // The holder is closed inside the third pause, so the next attempt succeeds and no fourth pause
  // follows.
  test::PauseCounter pauses([&](int n) {
    if (n == 3) platform::Close(holder);
  });
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "w+b", 0x40);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(pauses.pauses(), 3);
  platform::Close(stream);
}

TEST_F(SharedFileTest, LockWithRetryGivesUpAfterSixtySecondsAndTransfersNothing) {
  test::WriteFileBytes(Host("DATA.DAT"), std::vector<std::uint8_t>(100));
  // One held byte inside the requested range 0 to 19 is enough to refuse all of it.
  test::LockHolder holder("C:\\DATA.DAT", 10, 1);
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "r+b", 0x40);
  ASSERT_NE(stream, nullptr);
  test::PauseCounter pauses;
  EXPECT_FALSE(LockWithRetry(stream, 0, 20));
  EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);

  std::uint8_t buffer[20];
  platform::Seek(stream, 0, platform::Origin::kStart);
  // The result counts items, not bytes, so 0 means that the one item of 20 bytes was not
  // transferred. The position must stay at 0 for a caller to try again.
  EXPECT_EQ(LockedRead(buffer, 20, 1, stream), 0);
  EXPECT_EQ(platform::Tell(stream), 0);
  EXPECT_EQ(LockedWrite(buffer, 20, 1, stream), 0);
  EXPECT_EQ(platform::Tell(stream), 0);
  holder.Release();
  EXPECT_TRUE(LockWithRetry(stream, 0, 20));
  platform::Close(stream);
}

// Shows a read, change and write of one record with no gap for another node. With HoldLock set,
// the read leaves bytes 16 to 31 locked and the flag at 1; the write to the same range releases
// them and clears the flag.
TEST_F(SharedFileTest, HeldReadKeepsItsLockUntilTheWrite) {
  test::WriteFileBytes(Host("DATA.DAT"), std::vector<std::uint8_t>(64, 7));
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "r+b", 0x40);
  platform::Stream* other = SharedOpen("C:\\DATA.DAT", "r+b", 0x40);
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(other, nullptr);
  std::uint8_t record[16];

  HoldLock = 1;
  platform::Seek(stream, 16, platform::Origin::kStart);
  ASSERT_EQ(LockedRead(record, 16, 1, stream), 1);
  EXPECT_EQ(HoldLock, 1);
  // Byte 31 is the last of the record (16 + 16 - 1), so this also checks that the lock reaches the
  // record's end.
  EXPECT_NE(LockRange(other, 31, 1), 0) << "the held read's range must stay locked";

  record[0] = 99;
  // The read moved the position to 32, and the write must cover the very range that was locked.
  platform::Seek(stream, 16, platform::Origin::kStart);
  ASSERT_EQ(LockedWrite(record, 16, 1, stream), 1);
  EXPECT_EQ(HoldLock, 0);
  EXPECT_EQ(LockRange(other, 16, 16), 0) << "the write must release the held range";
  // Read while the stream is still open, so the byte must have reached the file and not just the
  // stream's buffer.
  EXPECT_EQ(test::ReadFileBytes(Host("DATA.DAT"))[16], 99);
  platform::Close(other);
  platform::Close(stream);
}

// The holder has the whole file, so any attempt to lock would pause. HoldLock goes through the
// same steps as with locks, 1 after the read and 0 after the write, so callers can set it without
// looking at ShareInstalled.
TEST_F(SharedFileTest, WithoutTheSharingModuleNoLockIsTakenAndHoldLockIsStillConsumed) {
  test::WriteFileBytes(Host("DATA.DAT"), std::vector<std::uint8_t>(32, 1));
  test::LockHolder holder("C:\\DATA.DAT", 0, 32);
  ShareInstalled = 0;
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "r+b", 0x40);
  ASSERT_NE(stream, nullptr);
  test::PauseCounter pauses;
  std::uint8_t record[32];
  HoldLock = 1;
  EXPECT_EQ(LockedRead(record, 32, 1, stream), 1);
  EXPECT_EQ(HoldLock, 1);
  platform::Seek(stream, 0, platform::Origin::kStart);
  EXPECT_EQ(LockedWrite(record, 32, 1, stream), 1);
  EXPECT_EQ(HoldLock, 0);
  EXPECT_EQ(pauses.pauses(), 0);
  platform::Close(stream);
}

// A size or a count of 0 returns 0 before any lock is tried; otherwise the holder's lock on all 32
// bytes would cause pauses.
TEST_F(SharedFileTest, EmptyTransfersTakeNoLock) {
  test::WriteFileBytes(Host("DATA.DAT"), std::vector<std::uint8_t>(32, 1));
  test::LockHolder holder("C:\\DATA.DAT", 0, 32);
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "r+b", 0x40);
  ASSERT_NE(stream, nullptr);
  test::PauseCounter pauses;
  std::uint8_t record[4];
  EXPECT_EQ(LockedRead(record, 0, 1, stream), 0);
  EXPECT_EQ(LockedWrite(record, 4, 0, stream), 0);
  EXPECT_EQ(pauses.pauses(), 0);
  platform::Close(stream);
}

TEST_F(SharedFileTest, FileLengthLeavesThePosition) {
  test::WriteFileBytes(Host("DATA.DAT"), std::vector<std::uint8_t>(4097));
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "rb", 0x40);
  ASSERT_NE(stream, nullptr);
  platform::Seek(stream, 100, platform::Origin::kStart);
  EXPECT_EQ(FileLength(stream), 4097);
  EXPECT_EQ(platform::Tell(stream), 100);
  platform::Close(stream);
  EXPECT_EQ(FileExists("C:\\DATA.DAT"), 1);
  // Names are matched without regard to case, as DOS paths are.
  EXPECT_EQ(FileExists("C:\\data.dat"), 1);
  EXPECT_EQ(FileExists("C:\\NONE.DAT"), 0);
}

// args: the text for the message's %s.
const test::ChildRole kFatalReporter("fatal-reporter", [](test::Channel&, const test::ChildArgs& args) {
  return static_cast<int>(DefaultFatalError("Unable to open: %s", args.at(0).c_str()));
});

TEST(DefaultFatalErrorTest, PrintsTheMessageWithoutLineEndAndExitsWithOne) {
  // The prefix has 16 characters, so the full message would be 2016 long. It is cut to 1023, which
  // leaves 1007 of the x's.
  const std::string long_name(2000, 'x');
  struct Case {
    std::string argument;
    std::string expected;
  } cases[] = {
      {"C:\\BBS\\NODE.DAT", "Unable to open: C:\\BBS\\NODE.DAT"},
      {long_name, ("Unable to open: " + long_name).substr(0, 1023)},
  };
  for (const Case& c : cases) {
    const test::ProgramResult result = test::RunChild(kFatalReporter, {c.argument});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, c.expected);
  }
}

}  // namespace
