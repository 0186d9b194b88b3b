// Streams: modes, block and character transfers (against stdio on the same
// bytes), CloseAll, file dates and exit handlers.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "peer.h"
#include "platform/platform.h"
#include "support/child.h"
#include "support/host.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Origin;
using platform::Sharing;
using platform::Status;

class Streams : public ::testing::Test {
 protected:
  // A failed open is recorded but does not end the test. The caller closes the stream.
  platform::Stream* OpenStream(OpenMode mode, Sharing sharing = Sharing::kDenyNone) {
    const platform::OpenResult result = platform::Open(path_.c_str(), mode, sharing);
    EXPECT_EQ(result.status, Status::kOk);
    return result.stream;
  }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_ / "STREAM.DAT";
};

// What one mode gives for a file of five bytes or for none. The loop looks at length, reads and
// writes only when status is kOk.
struct ModeCase {
  OpenMode mode;
  bool file_exists;
  Status status;
  std::int64_t length;  // right after the open
  bool reads;
  bool writes;
};

TEST_F(Streams, ModesCreateEmptyAndRefuseAsStdioDoes) {
  static constexpr ModeCase kCases[] = {
      {OpenMode::kReadWrite, true, Status::kOk, 5, true, true},
      {OpenMode::kReadWrite, false, Status::kFileNotFound, 0, false, false},
      {OpenMode::kCreateReadWrite, true, Status::kOk, 0, true, true},
      {OpenMode::kCreateReadWrite, false, Status::kOk, 0, true, true},
      {OpenMode::kRead, true, Status::kOk, 5, true, false},
      {OpenMode::kRead, false, Status::kFileNotFound, 0, false, false},
      {OpenMode::kCreateWrite, true, Status::kOk, 0, false, true},
      {OpenMode::kCreateWrite, false, Status::kOk, 0, false, true},
      {OpenMode::kReadWriteOrCreate, true, Status::kOk, 5, true, true},
      {OpenMode::kReadWriteOrCreate, false, Status::kOk, 0, true, true},
  };
  for (const ModeCase& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "mode " << static_cast<int>(c.mode) << (c.file_exists ? ", exists" : ""));
    // Each case starts from a known state, since the case before may have created or changed the
    // file. The result is ignored because there may be nothing to remove.
    std::remove(path_.c_str());
    if (c.file_exists) test::WriteFileBytes(path_, test::Bytes("hello"));
    const platform::OpenResult result = platform::Open(path_.c_str(), c.mode, Sharing::kDenyNone);
    ASSERT_EQ(result.status, c.status);
    if (result.status != Status::kOk) continue;
    platform::Stream* stream = result.stream;
    EXPECT_EQ(platform::Length(stream), c.length);
    // Written at position 0, so in a file that was empty this byte is what the read below finds.
    // In a mode that cannot write, nothing is transferred and the error flag is set.
    EXPECT_EQ(platform::Write(stream, "W", 1), c.writes ? 1u : 0u);
    EXPECT_EQ(platform::Error(stream), !c.writes);
    // Returns to the first byte, and also provides the positioning call that stdio requires
    // between a write and a read on one stream.
    ASSERT_EQ(platform::Seek(stream, 0, Origin::kStart), Status::kOk);
    char byte = 0;
    // The first byte is the "W" just written or, in a read-only mode, the "h" of "hello". So a
    // created file of length 0 still gives one byte if the mode both reads and writes.
    EXPECT_EQ(platform::Read(stream, &byte, 1), c.reads && (c.writes || c.length > 0) ? 1u : 0u);
    // The second byte can only come from the old contents: "hello" still has its "e", while a file
    // that was empty holds nothing after the "W".
    EXPECT_EQ(platform::GetChar(stream) >= 0, c.reads && c.length > 1);
    platform::Close(stream);
  }
}

TEST_F(Streams, BlockTransfersMoveThePositionAndSetEndOfFileAsStdioDoes) {
  test::WriteFileBytes(path_, test::Bytes("0123456789"));
  platform::Stream* stream = OpenStream(OpenMode::kReadWrite);
  char buffer[16] = {};
  // Four bytes before the end of ten is position 6. The read asks for 8 bytes, gets the 4 that are
  // left and stops at 10, which sets end-of-file but not the error flag.
  ASSERT_EQ(platform::Seek(stream, -4, Origin::kEnd), Status::kOk);
  EXPECT_EQ(platform::Read(stream, buffer, 8), 4u);
  EXPECT_STREQ(buffer, "6789");
  EXPECT_TRUE(platform::AtEnd(stream));
  EXPECT_FALSE(platform::Error(stream));
  EXPECT_EQ(platform::Tell(stream), 10);

  // From position 10 this would lead to -1, before the start of the file. The position must stay
  // at 10 as well, because the next seek counts from it.
  EXPECT_EQ(platform::Seek(stream, -11, Origin::kCurrent), Status::kFailed);
  EXPECT_TRUE(platform::AtEnd(stream)) << "a failed seek cleared the end-of-file flag";
  // Moves to 12, two bytes past the end. A seek that succeeds clears the end-of-file flag, and the
  // two bytes written there end at 14.
  ASSERT_EQ(platform::Seek(stream, 2, Origin::kCurrent), Status::kOk);
  EXPECT_FALSE(platform::AtEnd(stream));
  EXPECT_EQ(platform::Write(stream, "AB", 2), 2u);  // past the end: extends the file
  EXPECT_EQ(platform::Tell(stream), 14);
  EXPECT_EQ(platform::Length(stream), 14);
  // The file is read back by its path while the stream is still open, so buffered bytes have to be
  // out first.
  EXPECT_EQ(platform::Flush(stream), 0);
  // The gap at 10 and 11 reads as zero bytes. The explicit length of 14 keeps them in the string,
  // which would otherwise end at the first of them.
  EXPECT_EQ(test::ReadFileBytes(path_), test::Bytes(std::string("0123456789\0\0AB", 14)));
  platform::Close(stream);
}

// A script of character reads: "c" is GetChar, "lN" is GetLine with size N,
// "lN*K" is K of them.
struct ReadScript {
  const char* name;
  std::string contents;
  const char* script;
};

// Turns a script into one entry for each read: "l50*3 c" gives 50, 50, 50, -1. The pointer moves
// on to where strtol stopped, so each "l" must be followed by a number.
std::vector<int> ParseScript(const char* script) {
  std::vector<int> sizes;  // -1 for GetChar
  for (const char* p = script; *p != '\0';) {
    if (*p == ' ') {
      ++p;
    } else if (*p == 'c') {
      sizes.push_back(-1);
      ++p;
    } else {
      char* end = nullptr;
      const long size = std::strtol(p + 1, &end, 10);
      long repeat = 1;
      if (*end == '*') repeat = std::strtol(end + 1, &end, 10);
      sizes.insert(sizes.end(), static_cast<std::size_t>(repeat), static_cast<int>(size));
      p = end;
    }
  }
  return sizes;
}

// Line lengths run from 0 to 96 and start again, each followed by "\r\n". The loop stops at the
// first line that reaches 10000 bytes, which gives 218 lines and 10024 bytes. The longest lines
// take 98 bytes, so a GetLine of size 50, which holds 49 characters, needs two calls for them.
std::string ManyLines() {
  std::string text;
  for (int line = 0; text.size() < 10000; ++line) text += std::string(line % 97, 'a' + line % 26) + "\r\n";
  return text;
}

// Opens one file through both stdio and the platform, makes the same read on each, and compares
// result, end-of-file, error and position after every step. The first step that differs ends the
// test, as later ones would start from different positions.
TEST_F(Streams, CharacterReadsMatchStdioOnTheSameBytes) {
  const ReadScript kScripts[] = {
      {"small sizes", "ab\ncdefgh\n\n\xffxyz", "l1 l2 l3 l2 l4 l100 l100 l100 l100 l100 c"},
      {"lines that fill the buffer", "ab\ncdefgh\n\n\xffxyz", "c c c l4 l4 l3 l1 l2 c c c c c c"},
      {"no size at all", "ab\n", "l0 l1 c l0"},
      {"across the read-ahead", ManyLines(), "l50*300 c l9999*10"},
      {"empty file", "", "c l10 l1"},
  };
  for (const ReadScript& s : kScripts) {
    SCOPED_TRACE(s.name);
    test::WriteFileBytes(path_, test::Bytes(s.contents));
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    platform::Stream* stream = OpenStream(OpenMode::kRead);
    int step = 0;
    for (int size : ParseScript(s.script)) {
      SCOPED_TRACE(::testing::Message()
                   << "step " << step++ << (size < 0 ? " GetChar" : " GetLine ") << size);
      if (size < 0) {
        // The 0xff byte in the contents must come back as 255, distinct from the -1 at the end of
        // the file.
        ASSERT_EQ(platform::GetChar(stream), std::fgetc(file));
      } else {
        // At least one byte is allocated even for size 0, so that data() points to real storage.
        std::vector<char> expected(static_cast<std::size_t>(std::max(size, 1)), '#');
        std::vector<char> got(expected.size(), '#');
        // One byte holds the terminator only: C's fgets gives an empty line
        // (as glibc does, and GetLine on every host); Windows' C runtime
        // gives null instead, so the line is not asked of it.
        expected[0] = '\0';
        // A size of 1 leaves the stdio file untouched, so GetLine must not move the position or
        // set end-of-file either. At the end of the empty file it still has to return a line, not
        // null.
        const char* expected_result = size == 1 ? expected.data() : std::fgets(expected.data(), size, file);
        const char* got_result = platform::GetLine(got.data(), size, stream);
        ASSERT_EQ(got_result == nullptr, expected_result == nullptr);
        // After a null result the buffers hold no line to compare.
        if (got_result != nullptr) {
          ASSERT_EQ(std::string(got.data()), std::string(expected.data()));
        }
      }
      ASSERT_EQ(platform::AtEnd(stream), std::feof(file) != 0);
      ASSERT_EQ(platform::Error(stream), std::ferror(file) != 0);
      ASSERT_EQ(platform::Tell(stream), std::ftell(file));
    }
    std::fclose(file);
    platform::Close(stream);
  }
}

// VPrintf takes a va_list, so this wrapper lets the tests pass the same arguments to it as to
// fprintf.
int Printf(platform::Stream* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int result = platform::VPrintf(stream, format, args);
  va_end(args);
  return result;
}

TEST_F(Streams, CharacterWritesMatchStdioOnTheSameBytes) {
  const std::string stdio_path = dir_ / "stdio.out";
  std::FILE* file = std::fopen(stdio_path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  platform::Stream* stream = OpenStream(OpenMode::kCreateWrite);

  // Only the low byte counts: 0x141 is written as 0x41, and that is also the value returned.
  EXPECT_EQ(platform::PutChar(0x141, stream), std::fputc(0x141, file));
  // Only the sign is checked, since C promises no more than a non-negative value when fputs
  // succeeds.
  EXPECT_GE(platform::PutString("a line\r\n", stream), 0);
  EXPECT_GE(std::fputs("a line\r\n", file), 0);
  // Both calls should return 18, the length of "-42|ab    |003.1|z".
  EXPECT_EQ(Printf(stream, "%d|%-6s|%05.1f|%c", -42, "ab", 3.14159, 'z'),
            std::fprintf(file, "%d|%-6s|%05.1f|%c", -42, "ab", 3.14159, 'z'));
  // Padded to 3000 characters plus the full stop, 3001 bytes in one call.
  EXPECT_EQ(Printf(stream, "%3000s.", "longer than any small buffer"),
            std::fprintf(file, "%3000s.", "longer than any small buffer"));
  // Writing nothing returns 0, which must not be taken for a failure.
  EXPECT_EQ(Printf(stream, "%s", ""), std::fprintf(file, "%s", ""));
  std::fclose(file);
  platform::Close(stream);
  // Compared only after both files are closed, when no bytes are left in a buffer.
  EXPECT_EQ(test::ReadFileBytes(path_), test::ReadFileBytes(stdio_path));
}

TEST_F(Streams, CharacterWritesToAReadStreamFailAsStdioDoes) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  platform::Stream* stream = OpenStream(OpenMode::kRead);
  EXPECT_EQ(platform::PutChar('a', stream), -1);
  EXPECT_LT(platform::PutString("abc", stream), 0);
  EXPECT_LT(Printf(stream, "%d", 12), 0);
  EXPECT_TRUE(platform::Error(stream));
  platform::Close(stream);
  EXPECT_EQ(test::Text(test::ReadFileBytes(path_)), "x");
}

// One stream is closed before CloseAll and two are left to it. Those two stay valid objects that
// refuse every operation until Close is called on each.
TEST_F(Streams, CloseAllClosesEachDescriptorOnceAndLeavesTheObjects) {
  test::WriteFileBytes(path_, test::Bytes("data"));
  platform::Stream* freed_first = OpenStream(OpenMode::kRead);
  platform::Stream* reader = OpenStream(OpenMode::kRead);
  // Denies writing, so that the open after CloseAll meets a conflict if this claim is still held.
  platform::Stream* writer = OpenStream(OpenMode::kReadWrite, Sharing::kDenyWrite);
  platform::Close(freed_first);
  platform::CloseAll();

  for (platform::Stream* stream : {reader, writer}) {
    char byte;
    EXPECT_FALSE(platform::IsOpen(stream));
    EXPECT_EQ(platform::Read(stream, &byte, 1), 0u);
    EXPECT_EQ(platform::GetChar(stream), -1);
    EXPECT_EQ(platform::Write(stream, "x", 1), 0u);
    EXPECT_EQ(platform::Tell(stream), -1);
    EXPECT_EQ(platform::Seek(stream, 0, Origin::kStart), Status::kFailed);
    EXPECT_EQ(platform::Lock(stream, 0, 1), Status::kFailed);
    EXPECT_EQ(platform::Flush(stream), -1);
    EXPECT_TRUE(platform::Error(stream));
  }
  // The freed descriptor numbers go to new files; Close must not close those.
  const std::string other_path = dir_ / "other.txt";
  std::FILE* other = std::fopen(other_path.c_str(), "wb");
  ASSERT_NE(other, nullptr);
  const platform::OpenResult after = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyWrite);
  EXPECT_EQ(after.status, Status::kOk) << "CloseAll left a sharing claim";

  platform::Close(reader);
  platform::Close(writer);
  platform::Close(after.stream);
  platform::CloseAll();  // must not reach the freed streams
  // The text may only reach stdio's buffer here. The flush below makes the real write, which fails
  // if a Close above took this file's descriptor.
  EXPECT_GE(std::fputs("still open", other), 0);
  EXPECT_EQ(std::fflush(other), 0);
  EXPECT_EQ(std::fclose(other), 0);
  EXPECT_EQ(test::Text(test::ReadFileBytes(other_path)), "still open");
}

// ---- Dates and times -------------------------------------------------------

struct LocalTime {
  int year, month, day, hour, minute, second;
};

// struct tm counts years from 1900 and months from 0, so June 2023 becomes 123 and 5. With
// tm_isdst at -1, mktime works out itself whether summer time applies on that date.
std::time_t FromLocal(const LocalTime& t) {
  struct tm local = {};
  local.tm_year = t.year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// Packs the year from 1980 into bits 9 to 15, the month into bits 5 to 8 and the day into bits 0
// to 4. 2023-06-15 gives 43 << 9 | 6 << 5 | 15 = 0x56CF. Seven bits of year end at 2107. Nothing
// is checked, so the tests can also build a month 0.
std::uint16_t DosDate(int year, int month, int day) {
  return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}

// Packs the hour into bits 11 to 15, the minute into bits 5 to 10 and half the second into bits 0
// to 4. 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF, which reads back as 30 seconds.
std::uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// The tests set and read file times through test::host as well, so a mistake made alike in
// SetDateTime and GetDateTime would still show.
void SetHostMtime(const std::string& path, std::time_t when) { test::host::SetModificationTime(path, when); }

std::time_t HostMtime(const std::string& path) { return test::host::ModificationTime(path); }

// Odd seconds round down to even ones. Times outside the range of the packed words become its
// nearest end: 1975 gives the first moment of 1980, and 2150 the last even second of 2107.
TEST_F(Streams, DateAndTimeAreThePackedLocalModificationTime) {
  static constexpr struct {
    const char* name;
    LocalTime mtime;
    LocalTime dos;  // what the packed words say
  } kCases[] = {
      {"odd second", {2023, 6, 15, 13, 45, 31}, {2023, 6, 15, 13, 45, 30}},
      {"even second", {1999, 12, 31, 23, 59, 58}, {1999, 12, 31, 23, 59, 58}},
      {"first day", {1980, 1, 1, 0, 0, 1}, {1980, 1, 1, 0, 0, 0}},
      {"before 1980", {1975, 5, 5, 12, 0, 0}, {1980, 1, 1, 0, 0, 0}},
      {"last second", {2107, 12, 31, 23, 59, 59}, {2107, 12, 31, 23, 59, 58}},
      {"after 2107", {2150, 3, 3, 3, 3, 3}, {2107, 12, 31, 23, 59, 58}},
  };
  test::WriteFileBytes(path_, test::Bytes("x"));
  platform::Stream* stream = OpenStream(OpenMode::kRead);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stream stays open while the file's time changes, so GetDateTime has to give the current
    // time, not the one at the open.
    SetHostMtime(path_, FromLocal(c.mtime));
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    ASSERT_EQ(platform::GetDateTime(stream, &date, &time), Status::kOk);
    EXPECT_EQ(date, DosDate(c.dos.year, c.dos.month, c.dos.day));
    EXPECT_EQ(time, DosTime(c.dos.hour, c.dos.minute, c.dos.second));
  }
  platform::Close(stream);
}

TEST_F(Streams, SetDateTimeRoundTripsThroughThePackedWords) {
  // The seconds are all even, because an odd one would not survive the packing.
  static constexpr LocalTime kTimes[] = {
      {1980, 1, 1, 0, 0, 0}, {1990, 1, 1, 12, 30, 44}, {2024, 2, 29, 7, 8, 10}, {2107, 12, 31, 23, 59, 58}};
  test::WriteFileBytes(path_, test::Bytes("x"));
  platform::Stream* stream = OpenStream(OpenMode::kReadWrite);
  for (const LocalTime& t : kTimes) {
    SCOPED_TRACE(::testing::Message() << t.year << "-" << t.month << "-" << t.day);
    const std::uint16_t date = DosDate(t.year, t.month, t.day);
    const std::uint16_t time = DosTime(t.hour, t.minute, t.second);
    ASSERT_EQ(platform::SetDateTime(stream, date, time), Status::kOk);
    EXPECT_EQ(HostMtime(path_), FromLocal(t));
    std::uint16_t got_date = 0;
    std::uint16_t got_time = 0;
    ASSERT_EQ(platform::GetDateTime(stream, &got_date, &got_time), Status::kOk);
    EXPECT_EQ(got_date, date);
    EXPECT_EQ(got_time, time);
  }
  EXPECT_EQ(platform::SetDateTime(stream, DosDate(2000, 0, 1), 0), Status::kFailed) << "month 0";
  // The hour field has five bits and can hold up to 31, so 24 packs without loss and SetDateTime
  // itself has to refuse it.
  EXPECT_EQ(platform::SetDateTime(stream, DosDate(2000, 1, 1), DosTime(24, 0, 0)), Status::kFailed)
      << "hour 24";
  platform::Close(stream);
}

// ---- Exit handlers ----------------------------------------------------------

std::string g_exit_marker;

// The handler takes no arguments, so it finds the path in g_exit_marker. The empty file it creates
// is the only trace that it ran.
void CreateExitMarker() {
  if (std::FILE* marker = std::fopen(g_exit_marker.c_str(), "wb")) std::fclose(marker);
}

// args: the marker's host path.
const test::ChildRole kExitingProgram("exiting-program", [](test::Channel&, const test::ChildArgs& args) {
  // The child is a process of its own and takes the path from its arguments, not from what the
  // parent stored in its variable. It must be set before the exit, when the handler reads it.
  g_exit_marker = args.at(0);
  // Status 2 keeps a refused registration apart from the normal exit with 0.
  if (!platform::RegisterExitHandler(CreateExitMarker)) return 2;
  std::exit(0);
});

TEST(ExitHandlers, RunWhenTheProgramExitsNormally) {
  test::TempDir dir;
  g_exit_marker = dir / "exited";
  test::ChildProcess child(kExitingProgram, {g_exit_marker});
  // The marker is looked for only once the child has ended, since it is created during the exit.
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(test::HostFileExists(g_exit_marker));
}

}  // namespace
