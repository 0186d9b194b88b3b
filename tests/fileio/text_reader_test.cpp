#include "fileio/text_reader.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fileio_fixture.h"
#include "platform/fault_injection.h"
#include "support/lock_holder.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<int>;

constexpr std::uint8_t CR = 13;
constexpr std::uint8_t LF = 10;
constexpr std::uint8_t EOT = 26;  // Ctrl-Z
constexpr std::uint8_t X = 'x';

// The rules over a whole file at once: what successive calls hand out, up to
// the end of the text.
Values Model(const Bytes& file) {
  Values out;
  for (std::size_t i = 0; i < file.size() && file[i] != EOT;) {
    std::size_t after_run = i + 1;
    if (file[i] == CR) {
      while (after_run < file.size() && file[after_run] == CR) ++after_run;
    }
    if (file[i] == CR && after_run < file.size() && file[after_run] == LF) {
      out.push_back(LF);
      i = after_run + 1;
    } else {
      out.push_back(file[i]);
      ++i;
    }
  }
  return out;
}

class TextReaderTest : public test::DriveFixture {
 protected:
  ~TextReaderTest() override { CloseAllTextReaders(); }

  TextReader* OpenWith(const Bytes& contents) {
    test::WriteFileBytes(Host("TEXT.TXT"), contents);
    TextReader* reader = OpenTextReader("C:\\TEXT.TXT");
    EXPECT_NE(reader, nullptr);
    return reader;
  }

  // Every value up to and including the first -1.
  static Values ReadAll(TextReader* reader) {
    Values values;
    int c;
    do {
      c = ReaderGetChar(reader);
      values.push_back(c);
    } while (c != -1);
    return values;
  }
};

Values WithEnd(Values values) {
  values.push_back(-1);
  return values;
}

TEST_F(TextReaderTest, LineEndsAndCtrlZWhereverTheBlockEnds) {
  const struct {
    const char* name;
    Bytes bytes;
    Values values;  // then -1
  } cases[] = {
      {"x", {X}, {X}},
      {"LF", {LF}, {LF}},
      {"CR LF", {CR, LF}, {LF}},
      {"CR x", {CR, X}, {CR, X}},
      {"CR, end", {CR}, {CR}},
      {"CR Ctrl-Z x", {CR, EOT, X}, {CR}},
      {"CR CR LF", {CR, CR, LF}, {LF}},
      {"CR CR CR LF", {CR, CR, CR, LF}, {LF}},
      {"CR CR x", {CR, CR, X}, {CR, CR, X}},
      {"CR CR, end", {CR, CR}, {CR, CR}},
      {"Ctrl-Z x", {EOT, X}, {}},
      {"NUL", {0, X}, {0, X}},
      {"LF CR LF", {LF, CR, LF}, {LF, LF}},
  };
  // The first CR at the file's start, as byte 4096 (the last of the first
  // block), and as byte 4095 (so that a second CR is the block's last).
  for (const std::size_t before : {std::size_t{0}, std::size_t{4095}, std::size_t{4094}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " bytes");
      Bytes file(before, 'a');
      file.insert(file.end(), c.bytes.begin(), c.bytes.end());
      Values expected(before, 'a');
      expected.insert(expected.end(), c.values.begin(), c.values.end());
      TextReader* reader = OpenWith(file);
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(ReadAll(reader), WithEnd(expected));
      EXPECT_EQ(ReaderGetChar(reader), -1) << "the end is final";
      CloseTextReader(reader);
    }
  }
}

// Bytes heavy in CR and LF; with `with_ctrl_z`, one Ctrl-Z somewhere in them.
Bytes RandomText(std::mt19937& random, std::size_t size, bool with_ctrl_z) {
  std::discrete_distribution<int> kind({40, 25, 35});  // CR, LF, any other byte
  std::uniform_int_distribution<int> any(0, 255);
  Bytes file(size);
  for (std::uint8_t& byte : file) {
    const int k = kind(random);
    byte = k == 0 ? CR : k == 1 ? LF : static_cast<std::uint8_t>(any(random));
    if (byte == EOT) byte = X;
  }
  if (with_ctrl_z && size > 0) file[std::uniform_int_distribution<std::size_t>(0, size - 1)(random)] = EOT;
  return file;
}

// Files around whole blocks, read character by character and through the
// model: the same values.
TEST_F(TextReaderTest, AgreesWithTheModelOnRandomFiles) {
  std::mt19937 random(20240607);
  for (int blocks = 0; blocks <= 3; ++blocks) {
    for (int delta = -2; delta <= 2; ++delta) {
      const int size = blocks * 4096 + delta;
      if (size < 0) continue;
      for (int round = 0; round < 6; ++round) {
        const Bytes file = RandomText(random, static_cast<std::size_t>(size), round % 3 == 2);
        SCOPED_TRACE("size " + std::to_string(size) + " round " + std::to_string(round));
        TextReader* reader = OpenWith(file);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(ReadAll(reader), WithEnd(Model(file)));
        CloseTextReader(reader);
      }
    }
  }
}

// Lines of random sizes over the same files: together they hand out exactly
// what character reads do, each piece ending at an LF or after n - 1 bytes.
TEST_F(TextReaderTest, LinesAgreeWithCharacterReadsOnRandomFiles) {
  std::mt19937 random(7031);
  std::uniform_int_distribution<int> line_size(2, 300);
  for (const int size : {0, 1, 4095, 4096, 4097, 3 * 4096 + 1, 20000}) {
    for (int round = 0; round < 4; ++round) {
      const Bytes file = RandomText(random, static_cast<std::size_t>(size), round == 3);
      SCOPED_TRACE("size " + std::to_string(size) + " round " + std::to_string(round));
      const Values expected = Model(file);
      TextReader* reader = OpenWith(file);
      ASSERT_NE(reader, nullptr);
      Values got;
      char buffer[301];
      for (;;) {
        const int n = line_size(random);
        if (ReaderGetLine(buffer, static_cast<std::int16_t>(n), reader) == nullptr) break;
        // The piece: n - 1 bytes, or fewer when it ends in an LF or the text ends.
        std::size_t taken = 0;
        while (taken < static_cast<std::size_t>(n - 1) && got.size() < expected.size()) {
          got.push_back(static_cast<std::uint8_t>(buffer[taken++]));
          if (got.back() == LF) break;
        }
        ASSERT_GT(taken, 0u);
        ASSERT_EQ(buffer[taken], '\0') << "the terminator follows the piece";
      }
      EXPECT_EQ(got, expected);
      CloseTextReader(reader);
    }
  }
}

// Lines hand plain runs out in steps of many bytes: a line end, a lone CR or
// a Ctrl-Z after a run of any length, at either end of a block, must stop the
// run exactly there.
TEST_F(TextReaderTest, LinesStopAtTheFirstSpecialByteAfterARunOfAnyLength) {
  const struct {
    const char* name;
    Bytes bytes;
  } ends[] = {{"LF", {LF}}, {"CR LF", {CR, LF}}, {"CR x", {CR, X}}, {"Ctrl-Z", {EOT, X, LF}}};
  for (const std::size_t block_offset : {std::size_t{0}, std::size_t{4096 - 80}}) {
    for (std::size_t run = 0; run <= 80; ++run) {
      for (const auto& end : ends) {
        SCOPED_TRACE(std::string(end.name) + " after a run of " + std::to_string(run) + " at " +
                     std::to_string(block_offset));
        Bytes file(block_offset, 'a');
        if (!file.empty()) file.back() = LF;
        file.insert(file.end(), run, 'r');
        file.insert(file.end(), end.bytes.begin(), end.bytes.end());
        file.insert(file.end(), {'t', 'a', 'i', 'l', LF});
        TextReader* reader = OpenWith(file);
        ASSERT_NE(reader, nullptr);
        Values got;
        char buffer[200];
        while (ReaderGetLine(buffer, sizeof buffer, reader) != nullptr)
          for (const char* p = buffer; *p != '\0'; ++p) got.push_back(static_cast<std::uint8_t>(*p));
        EXPECT_EQ(got, Model(file));
        CloseTextReader(reader);
      }
    }
  }
}

TEST_F(TextReaderTest, LinesArePiecesOfAtMostNMinusOneCharacters) {
  TextReader* reader =
      OpenWith({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', CR, LF, CR, X, 'y', LF, 'z'});
  ASSERT_NE(reader, nullptr);
  char buffer[4];
  const char* pieces[] = {"abc", "def", "ghi", "j\n", "\rxy", "\n", "z"};
  for (const char* piece : pieces) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(ReaderGetLine(buffer, sizeof buffer, reader), buffer);
    EXPECT_STREQ(buffer, piece);
  }
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(ReaderGetLine(buffer, sizeof buffer, reader), nullptr);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "####") << "the buffer is untouched at the end";

  char one = '#';
  EXPECT_EQ(ReaderGetLine(&one, 1, reader), &one) << "n = 1 stores only the terminator";
  EXPECT_EQ(one, '\0');
  EXPECT_EQ(ReaderGetLine(&one, 0, reader), nullptr);
}

TEST_F(TextReaderTest, EmptyFileEndsAtOnce) {
  TextReader* reader = OpenWith({});
  ASSERT_NE(reader, nullptr);
  char buffer[8] = "#######";
  EXPECT_EQ(ReaderGetLine(buffer, sizeof buffer, reader), nullptr);
  EXPECT_STREQ(buffer, "#######");
  EXPECT_EQ(ReaderGetChar(reader), -1);
}

TEST_F(TextReaderTest, FileOfOneBlockReadsOnlyOnce) {
  Bytes file(4096, 'a');
  TextReader* reader = OpenWith(file);
  ASSERT_NE(reader, nullptr);
  platform::InjectFault(platform::FaultPoint::kRead, {EIO, 1, UINT32_MAX});
  EXPECT_EQ(ReadAll(reader), WithEnd(Values(4096, 'a')));
  EXPECT_EQ(platform::InjectedFailures(platform::FaultPoint::kRead), 0u) << "no read after the last block";
  platform::ClearFaults();
}

// The second block locked by another node: the first is handed out, then -1
// after the retries, and once the lock is gone the same block is read.
TEST_F(TextReaderTest, BlockThatCannotBeLockedIsTriedAgain) {
  Bytes file(4097, 'a');
  file[4096] = 'b';
  test::WriteFileBytes(Host("TEXT.TXT"), file);
  test::LockHolder holder("C:\\TEXT.TXT", 4096, 1);
  TextReader* reader = OpenTextReader("C:\\TEXT.TXT");
  ASSERT_NE(reader, nullptr);
  test::PauseCounter pauses;
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(ReaderGetChar(reader), 'a');
  EXPECT_EQ(pauses.pauses(), 0);
  EXPECT_EQ(ReaderGetChar(reader), -1);
  EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);
  holder.Release();
  EXPECT_EQ(ReaderGetChar(reader), 'b');
  EXPECT_EQ(ReaderGetChar(reader), -1);
}

// A file cut short after the open fails the block it cuts; once the bytes are
// back, that block is read from its own start, not from where the short read
// left the stream.
TEST_F(TextReaderTest, BlockOfAShortenedFileIsReadAgainFromItsStart) {
  Bytes file(8192 + 100);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>('A' + i % 23);
  TextReader* reader = OpenWith(file);
  ASSERT_NE(reader, nullptr);
  Values values;
  for (int i = 0; i < 4096; ++i) values.push_back(ReaderGetChar(reader));
  test::WriteFileBytes(Host("TEXT.TXT"), Bytes(file.begin(), file.begin() + 5000));
  EXPECT_EQ(ReaderGetChar(reader), -1);
  test::WriteFileBytes(Host("TEXT.TXT"), file);
  const Values rest = ReadAll(reader);
  values.insert(values.end(), rest.begin(), rest.end());
  EXPECT_EQ(values, WithEnd(Model(file)));
}

TEST_F(TextReaderTest, TwentyReadersAtMostAndAClosedSlotIsReused) {
  test::WriteFileBytes(Host("TEXT.TXT"), {X});
  TextReader* readers[kReaderSlotCount];
  for (int i = 0; i < kReaderSlotCount; ++i) {
    readers[i] = OpenTextReader("C:\\TEXT.TXT");
    ASSERT_NE(readers[i], nullptr);
    EXPECT_EQ(ReaderSlots[i].InUse, 1);
    EXPECT_EQ(ReaderSlots[i].Reader, readers[i]);
  }
  EXPECT_EQ(OpenTextReader("C:\\TEXT.TXT"), nullptr);

  CloseTextReader(readers[5]);
  EXPECT_EQ(ReaderSlots[5].InUse, 0);
  TextReader* again = OpenTextReader("C:\\TEXT.TXT");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReaderSlots[5].Reader, again);
  EXPECT_EQ(ReaderGetChar(again), X);

  CloseAllTextReaders();
  for (const ReaderSlot& slot : ReaderSlots) EXPECT_EQ(slot.InUse, 0);
  EXPECT_NE(OpenTextReader("C:\\TEXT.TXT"), nullptr);
}

TEST_F(TextReaderTest, MissingFileGivesNullAtOnce) {
  test::PauseCounter pauses;
  EXPECT_EQ(OpenTextReader("C:\\MISSING.TXT"), nullptr);
  EXPECT_EQ(OpenTextReader("C:\\NODIR\\MISSING.TXT"), nullptr);
  EXPECT_EQ(pauses.pauses(), 0);
  for (const ReaderSlot& slot : ReaderSlots) EXPECT_EQ(slot.InUse, 0);
}

// Bytes that another node appends after the open are not part of the text.
TEST_F(TextReaderTest, LengthIsTakenAtTheOpen) {
  TextReader* reader = OpenWith({'a', CR});
  ASSERT_NE(reader, nullptr);
  test::WriteFileBytes(Host("TEXT.TXT"), {'a', CR, LF, 'b'});
  EXPECT_EQ(ReadAll(reader), WithEnd({'a', CR}));
}

}  // namespace
