/*
 * Exercises DATAFILE on files of 16-byte records: opening, creating, counting, reading, writing
 * and waiting for locks. The test data rises byte by byte from 0, so the first byte of a record
 * tells which record was read. Fatal errors are collected in fatal_ and waits are measured by a
 * PauseCounter, which separates a failure reported at once from one reported after the waits ran
 * out. The last test has a second process change a record between two reads.
 */
#include "fileio/datafile.h"

#include <cstring>
#include <vector>

#include "fileio_fixture.h"
#include "support/child.h"
#include "support/lock_holder.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

struct Block16 {
  std::uint8_t bytes[16];
};

class DataFileTest : public test::DriveFixture {
 protected:
  // Byte i is first + i, cut to 8 bits. With the default start, record n begins with 16 * (n - 1),
  // so record 3 begins with 32.
  std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
  }
  test::FatalCapture fatal_;
};

TEST_F(DataFileTest, CountIgnoresATrailingPartialRecordAndIsZeroWhenClosed) {
  DATAFILE<Block16> file;
  EXPECT_EQ(file.Count(), 0);
  // 53 bytes hold three whole records; the 5 bytes left over do not count as a fourth.
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(16 * 3 + 5));
  file.Open("C:\\DATA.DAT");
  EXPECT_EQ(file.Count(), 3);
  file.Close();
  EXPECT_EQ(file.Count(), 0);
}

TEST_F(DataFileTest, VerifyIsFatalOnlyForMissingRecordsOfAnOpenFile) {
  DATAFILE<Block16> file;
  file.Verify(5);  // closed: nothing happens
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(16));
  file.Open("c:\\data.dat");
  // Verify(n) asks whether the file has at least n records: one record satisfies 0 and 1, and 2 is
  // the first number to fail.
  file.Verify(0);
  file.Verify(1);
  EXPECT_TRUE(fatal_.messages().empty());
  file.Verify(2);
  ASSERT_EQ(fatal_.messages().size(), 1u);
  EXPECT_EQ(fatal_.messages()[0], "Possibly Corrupted Data File: C:\\DATA.DAT");
}

TEST_F(DataFileTest, OpenUpperCasesTheNameAndCreatesAMissingFileAtOnce) {
  test::PauseCounter pauses;
  DATAFILE<Block16> file;
  EXPECT_NE(file.Open("c:\\new.dat"), 0);
  EXPECT_EQ(file.IsOpen, 1);
  EXPECT_STREQ(file.FileName, "C:\\NEW.DAT");
  // A missing file is not a sharing conflict, so it is created without going through the wait.
  EXPECT_EQ(pauses.pauses(), 0);
  EXPECT_TRUE(test::HostFileExists(Host("NEW.DAT")));
  EXPECT_EQ(file.Count(), 0);
  file.Verify(1);
  ASSERT_EQ(fatal_.messages().size(), 1u);
  EXPECT_EQ(fatal_.messages()[0], "Possibly Corrupted Data File: C:\\NEW.DAT");
}

TEST_F(DataFileTest, OpenInAMissingDirectoryIsFatalAtOnce) {
  test::PauseCounter pauses;
  DATAFILE<Block16> file;
  EXPECT_EQ(file.Open("C:\\NODIR\\X.DAT"), 0);
  EXPECT_EQ(file.IsOpen, 0);
  EXPECT_EQ(pauses.pauses(), 0);
  ASSERT_EQ(fatal_.messages().size(), 1u);
  EXPECT_EQ(fatal_.messages()[0], "Unable to open: C:\\NODIR\\X.DAT");
}

TEST_F(DataFileTest, ExistingFileThatCannotBeOpenedForUpdateIsNeverEmptied) {
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(32));
  platform::Stream* holder = SharedOpen("C:\\DATA.DAT", "rb", 0x20);  // deny write
  ASSERT_NE(holder, nullptr);
  test::PauseCounter pauses;
  DATAFILE<Block16> file;
  // The holder's share mode refuses opening for update although the file exists. Open must use up
  // its wait and then fail; falling back to creating the file would empty it, which the comparison
  // of all 32 bytes at the end would show.
  file.Open("C:\\DATA.DAT");
  EXPECT_EQ(file.IsOpen, 0);
  EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);
  ASSERT_EQ(fatal_.messages().size(), 1u);
  EXPECT_EQ(fatal_.messages()[0], "Unable to open: C:\\DATA.DAT");
  platform::Close(holder);
  EXPECT_EQ(test::ReadFileBytes(Host("DATA.DAT")), Bytes(32));
}

TEST_F(DataFileTest, ReadsTheLastRecordAndWritesOnePastTheEndAsAnAppend) {
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(32));
  DATAFILE<Block16> file;
  file.Open("C:\\DATA.DAT");
  file.Read(2);
  EXPECT_EQ(file.Record.bytes[0], 16);
  std::memset(file.Record.bytes, 0xAB, sizeof file.Record.bytes);
  // Record 3 starts at offset 32, exactly the end of the file, so the write makes the file 48
  // bytes long.
  file.Write(3);
  EXPECT_EQ(file.Count(), 3);
  std::vector<std::uint8_t> expected = Bytes(32);
  expected.resize(48, 0xAB);
  EXPECT_EQ(test::ReadFileBytes(Host("DATA.DAT")), expected);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(DataFileTest, ReadOfAMissingRecordEndsInTheCorruptedFileMessage) {
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(16));
  test::PauseCounter pauses;
  DATAFILE<Block16> file;
  file.Open("C:\\DATA.DAT");
  // Besides a record past the end, zero and a negative number, this tries the largest one:
  // (0x7FFFFFFF - 1) * 16 cut to 32 bits is -32, and such a wrapped offset must not pass for a
  // real position.
  for (std::int32_t n : {2, 0, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(n);
    fatal_.messages().clear();
    file.Read(n);
    ASSERT_EQ(fatal_.messages().size(), 1u);
    EXPECT_EQ(fatal_.messages()[0], "Possibly Corrupted Data File: C:\\DATA.DAT");
  }
  // A missing record is told apart from a locked one: waiting could not make it appear.
  EXPECT_EQ(pauses.pauses(), 0);
  EXPECT_EQ(test::ReadFileBytes(Host("DATA.DAT")), Bytes(16));
}

TEST_F(DataFileTest, ReadIfPresentTellsAMissingRecordWithoutAFatalError) {
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(16 * 2 + 5));
  test::PauseCounter pauses;
  DATAFILE<Block16> file;
  EXPECT_FALSE(file.ReadIfPresent(1)) << "closed";
  file.Open("C:\\DATA.DAT");
  const struct {
    std::int32_t n;
    bool present;
  } cases[] = {{1, true}, {2, true}, {3, false}, {0, false}, {-1, false}, {0x7FFFFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // The filler exposes a read that reports success but leaves Record alone, since records 1 and
    // 2 begin with 0 and 16.
    std::memset(file.Record.bytes, 0xCC, sizeof file.Record.bytes);
    EXPECT_EQ(file.ReadIfPresent(c.n), c.present);
    if (c.present) {
      EXPECT_EQ(file.Record.bytes[0], 16 * (c.n - 1));
    }
  }
  EXPECT_TRUE(fatal_.messages().empty());
  EXPECT_EQ(pauses.pauses(), 0);

  // Record 3 is cut short, record 4 wholly past the end.
  for (const std::int32_t n : {3, 4}) {
    SCOPED_TRACE(n);
    // Asks the next read to keep its lock for a write to follow. It is set in each round because
    // the read of a missing record puts it back to 0.
    HoldLock = 1;
    EXPECT_FALSE(file.ReadIfPresent(n));
    EXPECT_EQ(HoldLock, 0) << "no write follows to take the held lock over";
    platform::Stream* other = SharedOpen("C:\\DATA.DAT", "r+b", 0x40);
    const auto offset = static_cast<std::uint32_t>(16 * (n - 1));
    EXPECT_EQ(LockRange(other, offset, 16), 0) << "a held read of a missing record leaves no lock behind";
    UnlockRange(other, offset, 16);
    platform::Close(other);
  }
}

TEST_F(DataFileTest, ReadOfARecordLockedElsewhereReopensAndSucceedsOnceReleased) {
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(48));
  // The one locked byte, at offset 20, lies inside record 2 (bytes 16 to 31) and is enough to hold
  // up the whole record.
  test::LockHolder holder("C:\\DATA.DAT", 20, 1);
  DATAFILE<Block16> file;
  file.Open("C:\\DATA.DAT");
  // The first round gives up after its 60 s; the lock goes during the
  // second round's wait.
  test::PauseCounter pauses([&](int) {
    if (pauses.elapsed() > kWaitMilliseconds) holder.Release();
  });
  file.Read(2);
  EXPECT_EQ(pauses.elapsed(), 2 * kWaitMilliseconds);
  EXPECT_EQ(file.Record.bytes[0], 16);
  EXPECT_EQ(file.IsOpen, 1);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(DataFileTest, RecordLockedForEverEndsInTheCorruptedFileMessage) {
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(48));
  test::LockHolder holder("C:\\DATA.DAT", 0, 48);
  test::PauseCounter pauses;
  DATAFILE<Block16> file;
  file.Open("C:\\DATA.DAT");
  file.Record.bytes[0] = 1;
  file.Write(1);
  // Each attempt uses up a full wait, and one message follows the last of them. The unchanged file
  // shows that nothing is written without the lock.
  EXPECT_EQ(pauses.elapsed(), kRecordTransferAttempts * kWaitMilliseconds);
  ASSERT_EQ(fatal_.messages().size(), 1u);
  EXPECT_EQ(fatal_.messages()[0], "Possibly Corrupted Data File: C:\\DATA.DAT");
  EXPECT_EQ(test::ReadFileBytes(Host("DATA.DAT")), Bytes(48));
}

const test::ChildRole kRecordWriter("record-writer", [](test::Channel&, const test::ChildArgs&) {
  // The child has its own copy of this global, so it is set here before the file is opened.
  ShareInstalled = 1;
  DATAFILE<Block16> other;
  other.Open("C:\\DATA.DAT");
  std::memset(other.Record.bytes, 0xEE, sizeof other.Record.bytes);
  other.Write(3);
  return 0;
});

TEST_F(DataFileTest, ARecordReadSeesWhatAnotherProcessWroteUnderItsLock) {
  test::WriteFileBytes(Host("DATA.DAT"), Bytes(64));
  DATAFILE<Block16> file;
  file.Open("C:\\DATA.DAT");
  // After these two reads a buffered stream may already hold the old record 3, which begins with
  // 32. Read(3) must fetch it again to see the other process's bytes.
  file.Read(1);
  file.Read(2);
  test::ChildProcess writer(kRecordWriter);
  ASSERT_EQ(writer.Wait(), 0);
  file.Read(3);
  // Checks both ends of the record, so that a mix of old and new bytes does not pass.
  EXPECT_EQ(file.Record.bytes[0], 0xEE);
  EXPECT_EQ(file.Record.bytes[15], 0xEE);
}

}  // namespace
