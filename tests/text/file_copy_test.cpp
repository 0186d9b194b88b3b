#include "text/file_copy.h"

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "fileio/fileio_fixture.h"
#include "platform/fault_injection.h"
#include "support/lock_holder.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using Bytes = std::vector<std::uint8_t>;

// 15 June 1994, 13:45:30, as DOS packs them.
constexpr std::uint16_t kOldDate = (14 << 9) | (6 << 5) | 15;
constexpr std::uint16_t kOldTime = (13 << 11) | (45 << 5) | (30 / 2);

struct DosStamp {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  bool operator==(const DosStamp&) const = default;
};

void PrintTo(const DosStamp& stamp, std::ostream* out) {
  *out << "date " << stamp.date << " time " << stamp.time;
}

// Drive D: is a second name for the directory of drive C:.
class FileCopyTest : public test::DriveFixture {
 protected:
  FileCopyTest() : both_drives_("DOS_DRIVES", "C=" + dir_.path() + ";D=" + dir_.path()) {}

  static Bytes RandomBytes(std::size_t size) {
    std::mt19937 random(static_cast<std::uint32_t>(size));
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(size);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(byte(random));
    return bytes;
  }

  // C:\name holding `bytes`, last changed on kOldDate at kOldTime.
  void WriteOldFile(const char* name, const Bytes& bytes) {
    test::WriteFileBytes(Host(name), bytes);
    platform::Stream* stream = SharedOpen((std::string("C:\\") + name).c_str(), "r+b", 0x40);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(platform::SetDateTime(stream, kOldDate, kOldTime), platform::Status::kOk);
    platform::Close(stream);
  }

  DosStamp StampOf(const char* name) {
    DosStamp stamp;
    platform::Stream* stream = SharedOpen((std::string("C:\\") + name).c_str(), "rb", 0x40);
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(platform::GetDateTime(stream, &stamp.date, &stamp.time), platform::Status::kOk);
    platform::Close(stream);
    return stamp;
  }

  const DosStamp kOldStamp = {kOldDate, kOldTime};
  test::ScopedEnv both_drives_;
};

TEST_F(FileCopyTest, CopiesEveryByteAndTheDateAndTime) {
  for (const std::size_t size : {0, 1, 16383, 16384, 16385, 2 * 16384, 3 * 1024 * 1024 + 7}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const Bytes source = RandomBytes(size);
    WriteOldFile("SOURCE.DAT", source);
    // A longer destination is emptied first.
    test::WriteFileBytes(Host("COPY.DAT"), Bytes(40000, 0xEE));
    CopyFileKeepDate("C:\\SOURCE.DAT", "C:\\COPY.DAT");
    EXPECT_TRUE(test::ReadFileBytes(Host("COPY.DAT")) == source);
    EXPECT_EQ(StampOf("COPY.DAT"), kOldStamp);
    EXPECT_EQ(StampOf("SOURCE.DAT"), kOldStamp);
  }
}

TEST_F(FileCopyTest, MissingSourceCreatesNothingAndDoesNotWait) {
  test::PauseCounter pauses;
  CopyFileKeepDate("C:\\MISSING.DAT", "C:\\COPY.DAT");
  CopyFileKeepDate("C:\\NODIR\\MISSING.DAT", "C:\\COPY.DAT");
  EXPECT_FALSE(test::HostFileExists(Host("COPY.DAT")));
  EXPECT_EQ(pauses.pauses(), 0);
}

TEST_F(FileCopyTest, SourceWhoseDateCannotBeReadIsNotCopied) {
  WriteOldFile("SOURCE.DAT", RandomBytes(100));
  platform::InjectFault(platform::FaultPoint::kDate, {EIO});
  CopyFileKeepDate("C:\\SOURCE.DAT", "C:\\COPY.DAT");
  platform::ClearFaults();
  EXPECT_FALSE(test::HostFileExists(Host("COPY.DAT")));
}

// The destination's deny-write open conflicts with the source's: after the
// retries the copy gives up, and the file is neither emptied nor redated.
TEST_F(FileCopyTest, CopyOntoItselfLeavesTheFileAsItWas) {
  const Bytes source = RandomBytes(20000);
  for (const char* destination : {"D:\\SOURCE.DAT", "c:\\source.dat"}) {
    SCOPED_TRACE(destination);
    WriteOldFile("SOURCE.DAT", source);
    test::PauseCounter pauses;
    CopyFileKeepDate("C:\\SOURCE.DAT", destination);
    EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);
    EXPECT_TRUE(test::ReadFileBytes(Host("SOURCE.DAT")) == source);
    EXPECT_EQ(StampOf("SOURCE.DAT"), kOldStamp);
  }
}

// Another node holds a byte of the source's first block, so the copy waits in
// its first lock attempt; meanwhile that node, and one that has the old
// destination open, try to open the files for writing.
TEST_F(FileCopyTest, OtherNodesCannotWriteEitherFileWhileTheCopyRuns) {
  const Bytes source = RandomBytes(20000);
  WriteOldFile("SOURCE.DAT", source);
  test::WriteFileBytes(Host("COPY.DAT"), {1, 2, 3});
  test::LockHolder source_node("C:\\SOURCE.DAT", 100, 1);
  test::LockHolder copy_node("C:\\COPY.DAT", 1u << 30, 1);  // a byte far past the end, in nobody's way
  bool source_refused = false;
  bool copy_refused = false;
  test::PauseCounter pauses([&](int pause) {
    if (pause != 1) return;
    source_refused = !source_node.CanOpenForWriting();
    copy_refused = !copy_node.CanOpenForWriting();
    source_node.Release();
  });
  CopyFileKeepDate("C:\\SOURCE.DAT", "C:\\COPY.DAT");
  EXPECT_TRUE(source_refused);
  EXPECT_TRUE(copy_refused);
  EXPECT_EQ(pauses.pauses(), 1);
  EXPECT_TRUE(test::ReadFileBytes(Host("COPY.DAT")) == source);
  EXPECT_TRUE(source_node.CanOpenForWriting()) << "the copy lets go of the source";
  EXPECT_TRUE(copy_node.CanOpenForWriting()) << "the copy lets go of the destination";
}

// The second block stays locked for the whole time: the first block is in the
// destination, and the destination keeps its own date.
TEST_F(FileCopyTest, FailedBlockKeepsWhatWasWrittenAndNotTheDate) {
  const Bytes source = RandomBytes(20000);
  WriteOldFile("SOURCE.DAT", source);
  test::LockHolder other("C:\\SOURCE.DAT", 17000, 1);
  test::PauseCounter pauses;
  CopyFileKeepDate("C:\\SOURCE.DAT", "C:\\COPY.DAT");
  EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);
  EXPECT_TRUE(test::ReadFileBytes(Host("COPY.DAT")) == Bytes(source.begin(), source.begin() + 16384));
  EXPECT_NE(StampOf("COPY.DAT"), kOldStamp);
}

}  // namespace
