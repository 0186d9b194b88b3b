/*
 * Runs each locked stream operation beside the standard call on a file with the same bytes, then
 * sets up the cases where locking or input and output go wrong: a range held by another node, a
 * lock just past the end, a failed flush, a failed seek. A Step pairs the two calls and turns
 * their results into text for comparison. The fixture opens the streams with SharedOpen and closes
 * them when the test ends. The global ShareInstalled, which the base fixture sets to 1, decides
 * whether locks are taken, and a PauseCounter shows whether a call had to wait for one.
 */
#include "fileio/locked_stream.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileio_fixture.h"
#include "platform/fault_injection.h"
#include "support/lock_holder.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using Bytes = std::vector<std::uint8_t>;

// The string's length decides the size, not a terminator, so NULs inside the text reach the file.
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each operation's result as text, so that the locked call and the standard
// call can be compared, and a buffer left as it was can be seen.
using Operation = std::function<std::string(platform::Stream*)>;

// Every Operation takes just the stream, with its other arguments fixed inside the lambda, so the
// scripts below can run reads and writes alike.
struct Step {
  const char* name;
  Operation locked;
  Operation plain;  // the standard call on the same bytes
};

// On a null result the whole buffer is returned, fill bytes included: an untouched buffer of 8
// gives "null:########". On success only the text up to the terminator counts, so whatever lies
// behind it is not compared.
std::string LineResult(const char* result, const char* buffer, std::size_t size) {
  return result == nullptr ? "null:" + std::string(buffer, size) : std::string(result);
}

const Step kGetChar = {"GetChar", [](platform::Stream* s) { return std::to_string(LockedGetChar(s)); },
                       [](platform::Stream* s) { return std::to_string(platform::GetChar(s)); }};
const Step kGetLine = {"GetLine",
                       [](platform::Stream* s) {
                         // Small on purpose: 8 bytes hold 7 characters and the terminator, so the
                         // script's longer line comes back in pieces.
                         char buffer[8];
                         std::memset(buffer, '#', sizeof buffer);
                         return LineResult(LockedGetLine(buffer, sizeof buffer, s), buffer, sizeof buffer);
                       },
                       [](platform::Stream* s) {
                         char buffer[8];
                         std::memset(buffer, '#', sizeof buffer);
                         return LineResult(platform::GetLine(buffer, sizeof buffer, s), buffer,
                                           sizeof buffer);
                       }};
const Step kPutChar = {"PutChar", [](platform::Stream* s) { return std::to_string(LockedPutChar('Z', s)); },
                       [](platform::Stream* s) { return std::to_string(platform::PutChar('Z', s)); }};
// A byte above 0x7F shows sign extension: the result must read 233, where a signed char would give
// -23.
const Step kPutHighChar = {"PutChar 0xE9",
                           [](platform::Stream* s) { return std::to_string(LockedPutChar(0xE9, s)); },
                           [](platform::Stream* s) { return std::to_string(platform::PutChar(0xE9, s)); }};
const Step kPutString = {"PutString",
                         [](platform::Stream* s) { return std::to_string(LockedPutString("xyz", s)); },
                         [](platform::Stream* s) { return std::to_string(platform::PutString("xyz", s)); }};

// VPrintf takes a va_list, so this wrapper collects the arguments. The result is kept in a local
// because va_end has to run before the return.
int PlainPrintf(platform::Stream* s, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int result = platform::VPrintf(s, format, args);
  va_end(args);
  return result;
}
const Step kPrintf = {"Printf",
                      [](platform::Stream* s) { return std::to_string(LockedPrintf(s, "%d|%s|", 42, "q")); },
                      [](platform::Stream* s) { return std::to_string(PlainPrintf(s, "%d|%s|", 42, "q")); }};

void SeekToEnd(platform::Stream* s) { platform::Seek(s, 0, platform::Origin::kEnd); }

class LockedStreamTest : public test::DriveFixture {
 protected:
  // The file is written first because the "r+b" open needs an existing file.
  platform::Stream* OpenFile(const char* name, const Bytes& contents) {
    test::WriteFileBytes(Host(name), contents);
    return OpenStream(name);
  }
  // Opens C:\name for update; closed at the end of the test.
  platform::Stream* OpenStream(const char* name) {
    // Opened with 0x40, several streams can have the same file at once, which the tests with a
    // probe or a second node rely on.
    platform::Stream* stream = SharedOpen((std::string("C:\\") + name).c_str(), "r+b", 0x40);
    EXPECT_NE(stream, nullptr);
    streams_.push_back(stream);
    return stream;
  }
  // This body runs before the base destructor, so the streams are closed while dir_ still exists
  // and before ShareInstalled is reset.
  ~LockedStreamTest() override {
    for (platform::Stream* stream : streams_) platform::Close(stream);
  }
  std::vector<platform::Stream*> streams_;
};

class LockedStreamShareTest : public LockedStreamTest, public ::testing::WithParamInterface<std::int16_t> {};

// Reads, overwrites inside the file, reads at the end and appends: the locked
// operations give the standard calls' results, positions and bytes, take no
// lock while ShareInstalled is clear, and leave no lock behind when it is set.
TEST_P(LockedStreamShareTest, GivesWhatTheStandardCallGivesOnTheSameBytes) {
  // Replaces the 1 set by the fixture's constructor, and must come before the first locked call.
  ShareInstalled = GetParam();
  // The literal has 18 characters, so a length of 19 takes in its terminating NUL as the last
  // byte.
  const Bytes contents = BytesOf(std::string("AB\nCDEFGHIJKL\n\r\nMN", 19));
  test::WriteFileBytes(Host("LOCKED.TXT"), contents);
  // Another node holds byte 0 all along; only a lock that is never taken gets past it.
  std::unique_ptr<test::LockHolder> holder;
  if (ShareInstalled == 0) holder = std::make_unique<test::LockHolder>("C:\\LOCKED.TXT", 0, 1);
  platform::Stream* locked = OpenStream("LOCKED.TXT");
  platform::Stream* plain = OpenFile("PLAIN.TXT", contents);
  // A separate stream, because a lock left by the stream under test shows up as a conflict only
  // from another one.
  platform::Stream* probe = OpenStream("LOCKED.TXT");
  test::PauseCounter pauses;

  // The entries build on each other's positions. GetChar takes 'A', GetLine gives "B\n" and then
  // "CDEFGHI", leaving position 10. PutChar overwrites 'J', GetLine gives "KL\n" up to 14,
  // PutString fills 14 to 16, and Printf writes the five bytes "42|q|" from 17, growing the file
  // from 19 to 22 bytes. The next reads meet the end. Reordering entries changes what the later
  // ones cover.
  const struct {
    Step step;
    bool at_end;  // seek both streams to the end first
  } script[] = {
      {kGetChar, false}, {kGetLine, false},    {kGetLine, false},  {kPutChar, false},
      {kGetLine, false}, {kPutString, false},  {kPrintf, false},   {kGetLine, false},
      {kGetLine, false}, {kGetChar, false},    {kGetLine, true},   {kGetChar, true},
      {kPutChar, true},  {kPutHighChar, true}, {kPutString, true}, {kPrintf, true},
  };
  int index = 0;
  for (const auto& entry : script) {
    SCOPED_TRACE(std::to_string(index++) + ": " + entry.step.name);
    if (entry.at_end) {
      SeekToEnd(locked);
      SeekToEnd(plain);
    }
    // The two arguments may be evaluated in either order, which does no harm because each call
    // works on its own file.
    EXPECT_EQ(entry.step.locked(locked), entry.step.plain(plain));
    EXPECT_EQ(platform::Tell(locked), platform::Tell(plain));
    if (ShareInstalled != 0) {
      // The range starts at 0 and reaches far beyond the file, which ends at 32 bytes, so a
      // leftover lock on any of its bytes is met.
      EXPECT_EQ(LockRange(probe, 0, 1 << 16), 0) << "a lock was left behind";
      // Without this the next locked call would run into the probe's own lock.
      UnlockRange(probe, 0, 1 << 16);
    }
  }
  EXPECT_EQ(test::ReadFileBytes(Host("LOCKED.TXT")), test::ReadFileBytes(Host("PLAIN.TXT")));
  // With ShareInstalled clear, this also proves that the holder's lock on byte 0 was never waited
  // for.
  EXPECT_EQ(pauses.pauses(), 0);
}

INSTANTIATE_TEST_SUITE_P(ShareInstalled, LockedStreamShareTest, ::testing::Values(0, 1),
                         [](const auto& info) {
                           return info.param ? std::string("Set") : std::string("Clear");
                         });

TEST_F(LockedStreamTest, TimeOutTransfersNothingAndLeavesPositionAndBuffer) {
  // Twelve bytes, so the holder has byte 11. The operations start at 3 and most need only a few
  // bytes, yet all must fail, because the lock they ask for reaches the end of the file.
  const Bytes contents = BytesOf("HELLO\nWORLD\n");
  test::WriteFileBytes(Host("DATA.TXT"), contents);
  // One byte, the file's last, is enough to stand in the way of the whole-file lock.
  test::LockHolder holder("C:\\DATA.TXT", static_cast<std::uint32_t>(contents.size() - 1), 1);
  platform::Stream* stream = OpenStream("DATA.TXT");
  // LockedReadString has no null result: on a time-out it stores a terminator at the start and
  // returns the buffer itself. That gives offset 0, a NUL and four untouched fill bytes, 7
  // characters with the "0:" in front.
  const struct {
    const char* name;
    Operation operation;
    std::string timed_out;
  } cases[] = {
      {"GetChar", kGetChar.locked, "-1"},
      {"GetLine", kGetLine.locked, "null:########"},
      {"PutChar", kPutChar.locked, "-1"},
      {"PutString", kPutString.locked, "-1"},
      {"Printf", kPrintf.locked, "-1"},
      {"ReadString",
       [](platform::Stream* s) {
         char buffer[5] = {'#', '#', '#', '#', '#'};
         const char* end = LockedReadString(buffer, 4, s);
         return std::to_string(end - buffer) + ":" + std::string(buffer, 5);
       },
       std::string("0:\0####", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Seek(stream, 3, platform::Origin::kStart);
    // A new counter for each case, so that every operation has to use up the full wait by itself.
    test::PauseCounter pauses;
    EXPECT_EQ(c.operation(stream), c.timed_out);
    EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);
    EXPECT_EQ(platform::Tell(stream), 3);
    EXPECT_EQ(test::ReadFileBytes(Host("DATA.TXT")), contents);
  }
  holder.Release();
  // Position 3 is the second 'L' of HELLO; had any case moved the stream, another character would
  // come.
  EXPECT_EQ(LockedGetChar(stream), 'L') << "nothing was consumed by the time-outs";
}

// The holder takes the single byte at offset size, the first one past the end. PutChar on the
// empty file and PutString at the end write straight into that byte and still must not wait, so
// the locked range ends at the length the file had before the write.
TEST_F(LockedStreamTest, BytesAtAndPastTheEndAreNotLocked) {
  const struct {
    const char* name;
    std::string contents;
    Step step;
    bool at_end;
    std::string result;
    std::string after;
  } cases[] = {
      {"empty file, PutChar", "", kPutChar, false, "90", "Z"},
      {"GetChar", "HELLO", kGetChar, false, "72", "HELLO"},
      {"PutString at the end", "HELLO", kPutString, true, "0", "HELLOxyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(Host("DATA.TXT"), BytesOf(c.contents));
    test::LockHolder holder("C:\\DATA.TXT", static_cast<std::uint32_t>(c.contents.size()), 1);
    // Opened directly rather than through OpenStream, because the stream is closed inside the loop
    // and the fixture would close it a second time.
    platform::Stream* stream = SharedOpen("C:\\DATA.TXT", "r+b", 0x40);
    ASSERT_NE(stream, nullptr);
    if (c.at_end) SeekToEnd(stream);
    test::PauseCounter pauses;
    EXPECT_EQ(c.step.locked(stream), c.result);
    EXPECT_EQ(pauses.pauses(), 0);
    platform::Close(stream);
    EXPECT_EQ(test::ReadFileBytes(Host("DATA.TXT")), BytesOf(c.after));
  }
}

// The limit counts characters without the terminator, and the returned pointer is that of the
// terminator. A NUL within the limit is consumed, so "AB\0C" leaves 'C' next. When the limit comes
// first nothing more is read: "ABC\0" with limit 2 stores "AB" and also leaves 'C'.
TEST_F(LockedStreamTest, ReadStringStopsAtTheNulTheLimitOrTheEnd) {
  const struct {
    const char* name;
    std::string contents;
    std::uint16_t limit;
    std::string stored;
    int next;  // the stream's next character afterwards
  } cases[] = {
      {"NUL within the limit", std::string("AB\0C", 4), 10, "AB", 'C'},
      {"limit before the NUL", std::string("ABC\0", 4), 2, "AB", 'C'},
      {"limit 0", "ABC", 0, "", 'A'},
      {"end of the stream", "AB", 10, "AB", -1},
      {"empty string", std::string("\0X", 2), 10, "", 'X'},
      {"empty file", "", 10, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Stream* stream = OpenFile("DATA.TXT", BytesOf(c.contents));
    // Exactly limit + 1 bytes, so that a store past them is caught.
    std::vector<char> buffer(c.limit + 1u, '#');
    const char* end = LockedReadString(buffer.data(), c.limit, stream);
    EXPECT_EQ(end, buffer.data() + c.stored.size());
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(std::string(buffer.data()), c.stored);
    EXPECT_EQ(platform::GetChar(stream), c.next);
  }
}

// Once a read has met the end of the file, reads give the end until a seek,
// as the C library's fgetc and fgets do, even after another node appends.
TEST_F(LockedStreamTest, EndOfFileStaysUntilASeekAsInTheCLibrary) {
  platform::Stream* locked = OpenFile("DATA.TXT", BytesOf("A"));
  std::FILE* standard = std::fopen(Host("DATA.TXT").c_str(), "rb");
  ASSERT_NE(standard, nullptr);
  platform::Stream* other_node = OpenStream("DATA.TXT");
  // The other node appends, so its position must be at the end before the put.
  SeekToEnd(other_node);
  char line[8] = "#";
  char standard_line[8] = "#";

  EXPECT_EQ(LockedGetChar(locked), 'A');
  EXPECT_EQ(std::fgetc(standard), 'A');
  EXPECT_EQ(LockedGetChar(locked), -1);
  EXPECT_EQ(std::fgetc(standard), EOF);
  ASSERT_EQ(LockedPutString("B\n", other_node), 0);
  EXPECT_EQ(LockedGetChar(locked), -1);
  EXPECT_EQ(std::fgetc(standard), EOF);
  EXPECT_EQ(LockedGetLine(line, sizeof line, locked), nullptr);
  EXPECT_EQ(std::fgets(standard_line, sizeof standard_line, standard), nullptr);

  // A seek by 0 moves nowhere but ends the end-of-file state, so the appended "B\n" becomes
  // readable.
  ASSERT_EQ(platform::Seek(locked, 0, platform::Origin::kCurrent), platform::Status::kOk);
  ASSERT_EQ(std::fseek(standard, 0, SEEK_CUR), 0);
  EXPECT_EQ(LockedGetLine(line, sizeof line, locked), line);
  EXPECT_EQ(std::fgets(standard_line, sizeof standard_line, standard), standard_line);
  EXPECT_STREQ(line, "B\n");
  EXPECT_STREQ(standard_line, "B\n");
  std::fclose(standard);
}

// A put into a buffer can succeed while the bytes never reach the file, so the locked puts must
// flush before they report success and return -1 when that fails.
TEST_F(LockedStreamTest, PutThatCannotBeFlushedIsAFailure) {
  platform::Stream* stream = OpenFile("DATA.TXT", BytesOf("HELLO"));
  platform::Stream* probe = OpenStream("DATA.TXT");
  for (const Step& step : {kPutChar, kPutString, kPrintf}) {
    SCOPED_TRACE(step.name);
    platform::InjectFault(platform::FaultPoint::kFlush, {EIO});
    EXPECT_EQ(step.locked(stream), "-1");
    platform::ClearFaults();
    EXPECT_EQ(LockRange(probe, 0, 100), 0) << "the lock is released after a failed flush";
    // Releases the probe's range, or the next step's put would wait for it.
    UnlockRange(probe, 0, 100);
  }
}

// The length decides which bytes to lock and takes a seek to find. When that seek fails the read
// must give -1 and leave the position at 0, so the later call still gets 'H'.
TEST_F(LockedStreamTest, FileThatCannotBeMeasuredTransfersNothing) {
  platform::Stream* stream = OpenFile("DATA.TXT", BytesOf("HELLO"));
  platform::InjectFault(platform::FaultPoint::kSeek, {EIO});
  EXPECT_EQ(LockedGetChar(stream), -1);
  platform::ClearFaults();
  EXPECT_EQ(platform::Tell(stream), 0);
  EXPECT_EQ(LockedGetChar(stream), 'H');
}

}  // namespace
