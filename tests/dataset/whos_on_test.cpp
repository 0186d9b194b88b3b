#include "dataset/whos_on.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dataset_fixture.h"
#include "platform/fault_injection.h"
#include "support/child.h"
#include "support/record_fields.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::BbsTree;
using Bytes = std::vector<std::uint8_t>;

// Record offsets, written out by hand so that the file layout is checked
// independently of the structure.
constexpr std::size_t kRecordSize = 4096;
constexpr std::size_t kRingAt = 61;
constexpr std::size_t kPutAt = 1089;
constexpr std::size_t kGetAt = 1091;
constexpr std::size_t kReservedAt = 1093;

// A record of seeded bytes everywhere, reserved area included, with the given
// indices.
Bytes PatternRecord(std::uint32_t seed, std::uint16_t put, std::uint16_t get) {
  Bytes record = BbsTree::PatternRecord(seed, kRecordSize);
  test::SetFieldU16(record, kPutAt, put);
  test::SetFieldU16(record, kGetAt, get);
  return record;
}

// What every write makes of a record: the reserved area cleared.
Bytes Cleaned(Bytes record) {
  std::fill(record.begin() + kReservedAt, record.end(), 0);
  return record;
}

class WhosOnTest : public test::DataSetFixture {
 protected:
  WhosOnTest() { DetectShare(MainDirectory); }

  std::string HostFile() const { return bbs_.MainHost("MWORK/WHOSON.DAT"); }

  // WHOSON.DAT with the records given, node 1 first, opened as ring_.
  void WriteRecords(const std::vector<Bytes>& records) {
    Bytes file;
    for (const Bytes& record : records) file.insert(file.end(), record.begin(), record.end());
    test::WriteFileBytes(HostFile(), file);
    ring_.Open();
    ASSERT_EQ(ring_.IsOpen, 1);
  }
  Bytes FileRecord(int node) const {
    const Bytes file = test::ReadFileBytes(HostFile());
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>((node - 1) * kRecordSize);
    return Bytes(begin, begin + kRecordSize);
  }

  WHOSON_DAT ring_;
};

TEST_F(WhosOnTest, EmptyRingHasNoDataAndATakeWritesNothing) {
  const Bytes record = PatternRecord(3, 700, 700);
  WriteRecords({Bytes(kRecordSize, 0), record});
  for (std::int16_t node : {1, 2}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(ring_.RingHasData(node), 0);
    EXPECT_EQ(ring_.RingGetByte(node), -1);
  }
  EXPECT_EQ(FileRecord(1), Bytes(kRecordSize, 0));
  EXPECT_EQ(FileRecord(2), record) << "the reserved area stays as it was: nothing was written";
  EXPECT_EQ(HoldLock, 0);
}

TEST_F(WhosOnTest, PutBytesComeBackAsTheirLowEightBits) {
  struct Case {
    std::int16_t put;
    std::int16_t taken;
  } cases[] = {{'A', 65}, {0, 0}, {255, 255}, {0x141, 0x41}, {-1, 255}};
  WriteRecords({Bytes(kRecordSize, 0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    EXPECT_EQ(ring_.RingPutByte(1, c.put), 1);
    EXPECT_EQ(ring_.RingHasData(1), 1);
    EXPECT_EQ(ring_.RingGetByte(1), c.taken);
    EXPECT_EQ(ring_.RingGetByte(1), -1);
    EXPECT_EQ(ring_.RingHasData(1), 0);
  }
  EXPECT_EQ(HoldLock, 0);
}

// Each operation on a seeded record must change exactly the slots and indices
// it owns, clear the reserved area and leave every other byte as it was.
TEST_F(WhosOnTest, OperationsChangeOnlyTheirSlotsAndIndices) {
  struct Case {
    const char* name;
    std::uint16_t put, get;  // on entry
    std::function<std::int16_t(WHOSON_DAT&)> operation;
    std::int16_t result;
    std::vector<std::pair<std::size_t, std::uint8_t>> slots;  // slots written
    std::uint16_t put_after, get_after;
  } cases[] = {
      {"byte into the last slot",
       1023,
       1023,
       [](WHOSON_DAT& r) { return r.RingPutByte(1, 'x'); },
       1,
       {{1023, 'x'}},
       0,
       1023},
      {"text across the wrap",
       1020,
       1020,
       [](WHOSON_DAT& r) { return r.RingPutString(1, "0123456789"); },
       1,
       {{1020, '0'},
        {1021, '1'},
        {1022, '2'},
        {1023, '3'},
        {0, '4'},
        {1, '5'},
        {2, '6'},
        {3, '7'},
        {4, '8'},
        {5, '9'}},
       6,
       1020},
      {"empty text", 100, 40, [](WHOSON_DAT& r) { return r.RingPutString(1, ""); }, 1, {}, 100, 40},
      {"take from the last slot", 0, 1023, [](WHOSON_DAT& r) { return r.RingGetByte(1); }, -2, {}, 0, 0},
      {"take leaves the slot as it was", 9, 4, [](WHOSON_DAT& r) { return r.RingGetByte(1); }, -2, {}, 9, 5},
      {"damaged indices wrap",
       0xFFFF,
       1024 + 7,
       [](WHOSON_DAT& r) { return r.RingPutByte(1, 'y'); },
       1,
       {{1023, 'y'}},
       0,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = PatternRecord(11, c.put, c.get);
    WriteRecords({before});
    const std::int16_t result = c.operation(ring_);
    // A take gives the byte in the slot that RingGet named.
    const std::int16_t expected = c.result == -2 ? before[kRingAt + c.get % 1024] : c.result;
    EXPECT_EQ(result, expected);
    Bytes want = Cleaned(before);
    for (const auto& [slot, byte] : c.slots) want[kRingAt + slot] = byte;
    test::SetFieldU16(want, kPutAt, c.put_after);
    test::SetFieldU16(want, kGetAt, c.get_after);
    const Bytes after = FileRecord(1);
    EXPECT_EQ(test::FieldU16(after, kPutAt), c.put_after);
    EXPECT_EQ(test::FieldU16(after, kGetAt), c.get_after);
    EXPECT_EQ(after, want);
    EXPECT_EQ(HoldLock, 0);
    ring_.Close();
  }
}

TEST_F(WhosOnTest, APutNeverOverwritesUnreadBytes) {
  struct Case {
    const char* name;
    std::uint16_t put, get;  // unread = (put - get) mod 1024
    std::function<std::int16_t(WHOSON_DAT&)> operation;
    std::int16_t stored;
  } cases[] = {
      {"byte into a full ring", 5, 6, [](WHOSON_DAT& r) { return r.RingPutByte(1, 'z'); }, 0},
      {"text into a full ring", 1023, 0, [](WHOSON_DAT& r) { return r.RingPutString(1, "z"); }, 0},
      {"text one longer than the room", 1013, 0,
       [](WHOSON_DAT& r) { return r.RingPutString(1, "0123456789A"); }, 0},
      {"text filling the room exactly", 1013, 0,
       [](WHOSON_DAT& r) { return r.RingPutString(1, "0123456789"); }, 1},
      {"last free slot", 1022, 0, [](WHOSON_DAT& r) { return r.RingPutByte(1, 'z'); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = PatternRecord(12, c.put, c.get);
    WriteRecords({before});
    EXPECT_EQ(c.operation(ring_), c.stored);
    const Bytes after = FileRecord(1);
    if (c.stored == 0) {
      EXPECT_EQ(after, Cleaned(before)) << "a refused put changes nothing but the reserved area";
    } else {
      EXPECT_EQ(test::FieldU16(after, kGetAt), c.get);
      EXPECT_EQ(static_cast<std::uint16_t>((test::FieldU16(after, kPutAt) - c.get) & 1023), 1023)
          << "now full";
    }
    EXPECT_EQ(HoldLock, 0) << "the held lock is released also when nothing is stored";
    ring_.Close();
  }
}

// A record past the end is told by the read itself (no length is asked before
// every put), which then lets its lock go; a node below 1 is never read.
TEST_F(WhosOnTest, ANodeWithoutARecordChangesNothing) {
  const Bytes record = PatternRecord(4, 10, 3);
  WriteRecords({record, record});
  WHOSON_DAT closed;
  test::FatalCapture fatal;
  test::PauseCounter pauses;
  for (WHOSON_DAT* file : {&ring_, &closed}) {
    for (std::int16_t node : {0, -1, 3, INT16_MIN}) {
      SCOPED_TRACE(node);
      platform::ClearFaults();
      EXPECT_EQ(file->RingHasData(node), 0);
      EXPECT_EQ(file->RingGetByte(node), -1);
      EXPECT_EQ(file->RingPutByte(node, 'q'), 0);
      EXPECT_EQ(file->RingPutString(node, "text"), 0);
      std::uint8_t bytes[kRingCapacity];
      std::uint16_t get;
      EXPECT_EQ(file->RingPeek(node, bytes, &get), 0);
      EXPECT_EQ(file->RingTake(node, 3, 7), 0);
      EXPECT_EQ(platform::CheckpointCalls(platform::FaultPoint::kWrite), 0u);
      if (node < 1) {
        EXPECT_EQ(platform::CheckpointCalls(platform::FaultPoint::kRead), 0u);
      }
    }
  }
  EXPECT_TRUE(fatal.messages().empty());
  EXPECT_EQ(pauses.pauses(), 0);
  EXPECT_EQ(HoldLock, 0);
  Bytes file = record;
  file.insert(file.end(), record.begin(), record.end());
  EXPECT_EQ(test::ReadFileBytes(HostFile()), file);
}

// The two-step take across the wrap of the ring: a peek copies without
// taking, and a take takes only bytes that no other taker took since.
TEST_F(WhosOnTest, APeekTakesNothingAndATakeOnlyWhatIsStillUnread) {
  Bytes record = PatternRecord(7, 3, 1021);
  const std::string text = "abcdef";
  for (std::size_t i = 0; i < text.size(); ++i)
    record[kRingAt + (1021 + i) % 1024] = static_cast<std::uint8_t>(text[i]);
  for (const bool other_taker : {false, true}) {
    SCOPED_TRACE(other_taker ? "another taker between" : "alone");
    WriteRecords({record});
    std::uint8_t bytes[kRingCapacity];
    std::uint16_t get;
    ASSERT_EQ(ring_.RingPeek(1, bytes, &get), text.size());
    EXPECT_EQ(std::string(bytes, bytes + text.size()), text);
    EXPECT_EQ(get, 1021);
    EXPECT_EQ(FileRecord(1), record) << "a peek writes nothing";
    if (other_taker) {
      EXPECT_EQ(ring_.RingGetByte(1), 'a');
    }
    EXPECT_EQ(ring_.RingTake(1, get, static_cast<std::uint16_t>(text.size())), other_taker ? 0 : 1);
    EXPECT_EQ(test::FieldU16(FileRecord(1), kGetAt), other_taker ? 1022 : 3);
    EXPECT_EQ(HoldLock, 0);
    ring_.Close();
  }
}

// Takes one byte of node 1's ring when told to, and sends it.
const test::ChildRole kTaker("taker", [](test::Channel& channel, const test::ChildArgs&) {
  test::EnterDataDirectories();
  DetectShare(MainDirectory);
  WHOSON_DAT ring;
  ring.Open();
  if (channel.Receive() != "take") return 2;
  channel.Send(std::to_string(ring.RingGetByte(1)));
  return 0;
});

// A taker in another process empties the ring between the unlocked test and
// the held read: the take must see that and give -1, not walk RingGet past
// RingPut.
TEST_F(WhosOnTest, ATakeRetestsTheRingUnderItsLock) {
  Bytes record = PatternRecord(5, 1, 0);
  record[kRingAt] = 'k';
  WriteRecords({record});
  test::ChildProcess other(kTaker);
  std::string others_byte;
  // The unlocked test locks and unlocks once; the held read's lock is refused.
  platform::ClearFaults();
  platform::InjectFault(platform::FaultPoint::kLock, {EAGAIN, 2, 1});
  test::PauseCounter pauses([&](int) {
    other.channel().Send("take");
    others_byte = other.channel().Receive();
  });
  EXPECT_EQ(ring_.RingGetByte(1), -1);
  EXPECT_EQ(others_byte, std::to_string('k'));
  EXPECT_EQ(pauses.pauses(), 1);
  EXPECT_EQ(other.Wait(), 0);
  const Bytes after = FileRecord(1);
  EXPECT_EQ(test::FieldU16(after, kPutAt), 1);
  EXPECT_EQ(test::FieldU16(after, kGetAt), 1);
  EXPECT_EQ(HoldLock, 0);
  platform::ClearFaults();
}

// ---- Between processes ---------------------------------------------------------

constexpr int kWriters = 8;
constexpr int kTextsPerWriter = 300;
constexpr int kAlphabet = 31;  // writer w uses the bytes 1 + 31w .. 31 + 31w

// Writer w's texts: distinct, 1 to 20 characters, every byte naming the writer.
std::vector<std::string> WriterTexts(int writer) {
  std::mt19937 random(static_cast<std::uint32_t>(1000 + writer));
  std::uniform_int_distribution<int> length(1, 20);
  std::uniform_int_distribution<int> letter(1, kAlphabet);
  std::set<std::string> seen;
  std::vector<std::string> texts;
  while (texts.size() < kTextsPerWriter) {
    std::string text(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : text) c = static_cast<char>(letter(random) + kAlphabet * writer);
    if (seen.insert(text).second) texts.push_back(text);
  }
  return texts;
}

int WriterOf(std::uint8_t byte) { return (byte - 1) / kAlphabet; }

// A full or empty ring is waited out briefly; contended locks are waited for
// as the system waits for them.
void BriefPause() { platform::Pause(5); }

// Ring operations of a child, on the test's data set.
void EnterRingChild() {
  test::EndAfter(120);  // a lost byte must fail the test, not hang it
  test::EnterDataDirectories();
  DetectShare(MainDirectory);
}

// args: the writer's number.
const test::ChildRole kWriter("ring-writer", [](test::Channel&, const test::ChildArgs& args) {
  const int writer = std::stoi(args.at(0));
  EnterRingChild();
  WHOSON_DAT ring;
  ring.Open();
  for (const std::string& text : WriterTexts(writer))
    while (ring.RingPutString(1, text.c_str()) == 0) BriefPause();
  while (ring.RingPutByte(1, 0) == 0) BriefPause();  // this writer is done
  return 0;
});

const test::ChildRole kReader("ring-reader", [](test::Channel& channel, const test::ChildArgs&) {
  EnterRingChild();
  WHOSON_DAT ring;
  ring.Open();
  std::string taken;
  for (int done = 0; done < kWriters;) {
    const std::int16_t byte = ring.RingGetByte(1);
    if (byte == -1) {
      BriefPause();
    } else if (byte == 0) {
      ++done;
    } else {
      taken += static_cast<char>(byte);
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  for (unsigned char c : taken) line += {kHex[c >> 4], kHex[c & 15]};
  channel.Send(line);
  return 0;
});

std::string FromHex(const std::string& line) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2)
    bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST_F(WhosOnTest, EightWritersAndOneReaderLoseNothingAndNeverInterleaveAText) {
  WriteRecords({Bytes(kRecordSize, 0)});
  ring_.Close();
  std::vector<std::unique_ptr<test::ChildProcess>> writers;
  test::ChildProcess reader(kReader);
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::make_unique<test::ChildProcess>(kWriter, test::ChildArgs{std::to_string(w)}));
  const std::string taken = FromHex(reader.channel().Receive());
  EXPECT_EQ(reader.Wait(), 0);
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 0);

  // Every byte names its writer, and each writer's texts arrive in its order:
  // the stream must split into whole texts, each the next one of its writer.
  std::vector<std::vector<std::string>> texts;
  for (int w = 0; w < kWriters; ++w) texts.push_back(WriterTexts(w));
  std::vector<std::size_t> next(kWriters, 0);
  std::size_t at = 0;
  while (at < taken.size()) {
    const int w = WriterOf(static_cast<std::uint8_t>(taken[at]));
    ASSERT_LT(w, kWriters);
    ASSERT_LT(next[w], texts[w].size()) << "more bytes from writer " << w << " than it put";
    const std::string& text = texts[w][next[w]];
    ASSERT_EQ(taken.compare(at, text.size(), text), 0)
        << "text " << next[w] << " of writer " << w << " is broken up at byte " << at;
    at += text.size();
    ++next[w];
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], texts[w].size()) << "texts lost from writer " << w;

  ring_.Open();
  EXPECT_EQ(ring_.RingHasData(1), 0) << "nothing left over";
}

}  // namespace
