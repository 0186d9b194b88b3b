#include "dataset/message_headers.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dataset_fixture.h"
#include "platform/fault_injection.h"
#include "support/child.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::BbsTree;
using Bytes = std::vector<std::uint8_t>;

// The two keys sit at these offsets inside each 1024-byte header; the other bytes have no
// influence on a search.
constexpr std::size_t kHeaderSize = 1024;
constexpr std::size_t kNumberAt = 303;
constexpr std::size_t kKeyAt = 315;

// What a test chooses for one header. The place in the vector gives the record number: the first
// element is record 1.
struct Header {
  std::int32_t number;
  std::int32_t key;
};

// Low byte first. The value is made unsigned before shifting, so -1 is written as four bytes of
// 0xFF.
void PutLong(Bytes& bytes, std::size_t at, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Headers of seeded bytes with the two keys written in by hand.
Bytes HeaderFile(const std::vector<Header>& headers) {
  Bytes file;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // A seed of its own for each header makes their other bytes differ, so a comparison of whole
    // headers tells which record was read.
    Bytes header = BbsTree::PatternRecord(static_cast<std::uint32_t>(100 + i), kHeaderSize);
    PutLong(header, kNumberAt, headers[i].number);
    PutLong(header, kKeyAt, headers[i].key);
    file.insert(file.end(), header.begin(), header.end());
  }
  return file;
}

// Counts the reads since the last ClearFaults, so a test calls that right before the search it
// measures.
std::uint32_t Reads() { return platform::CheckpointCalls(platform::FaultPoint::kRead); }

class MessageHeadersTest : public test::DataSetFixture {
 protected:
  // The base class has set MainDirectory by now, which DetectShare needs.
  MessageHeadersTest() { DetectShare(MainDirectory); }
  // Faults are global to the process and would otherwise reach into the next test.
  ~MessageHeadersTest() override { platform::ClearFaults(); }

  // Conference 1's header file with `headers`, opened as hdr_.
  void WriteHeaders(const std::vector<Header>& headers) {
    // file_ keeps a copy of what was written, so found headers can be compared without reading the
    // disk again. Tests call this repeatedly; hdr_ is then opened anew on the rewritten file.
    file_ = HeaderFile(headers);
    test::WriteFileBytes(bbs_.MainHost("MWORK/M0001.HDR"), file_);
    hdr_.Open(1);
    ASSERT_EQ(hdr_.IsOpen, 1);
  }
  // Record numbers start at 1: record 3 begins at byte 2048.
  Bytes HeaderInFile(std::int16_t record) const {
    const auto begin = file_.begin() + static_cast<std::ptrdiff_t>((record - 1) * kHeaderSize);
    return Bytes(begin, begin + kHeaderSize);
  }
  Bytes HeaderInRecord() const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&hdr_.Record);
    return Bytes(bytes, bytes + kHeaderSize);
  }

  MNNNN_HDR hdr_;
  Bytes file_;
};

enum class Search { kExact, kAtOrAfter, kWithKey };

// Lets the tables name a search as data. The key matters only to kWithKey; the other two ignore
// it.
std::int16_t RunSearch(MNNNN_HDR& hdr, Search search, std::int32_t key, std::int32_t number) {
  switch (search) {
    case Search::kExact:
      return hdr.FindMessage(number);
    case Search::kAtOrAfter:
      return hdr.FindMessageAtOrAfter(number);
    case Search::kWithKey:
      return hdr.FindMessageWithKey(key, number);
  }
  // Neither a record number nor the -1 for "not found", so it matches no expectation.
  return -2;
}

// With numbers 10, 20, 30 and keys 7, 8, 7, the search for key 7 from number 15 starts at record
// 2, passes it because its key is 8, and returns 3. For key 8 from 25 only record 3 is left, and
// the result is -1. The file that starts at -1 checks that numbers compare as signed; unsigned, -1
// would be the largest.
TEST_F(MessageHeadersTest, SearchesFindTheHeadersOfTheTables) {
  const std::vector<Header> one = {{10, 0}};
  const std::vector<Header> three = {{10, 7}, {20, 8}, {30, 7}};
  const std::vector<Header> signs = {{-1, 0}, {0, 0}, {5, 0}};
  struct Case {
    const std::vector<Header>* headers;
    Search search;
    std::int32_t key, number;
    std::int16_t expected;
  } cases[] = {
      {&one, Search::kExact, 0, 10, 1},
      {&one, Search::kExact, 0, 9, -1},
      {&one, Search::kAtOrAfter, 0, 9, 1},
      {&one, Search::kAtOrAfter, 0, 11, -1},
      {&three, Search::kAtOrAfter, 0, 15, 2},
      {&three, Search::kAtOrAfter, 0, 30, 3},
      {&three, Search::kAtOrAfter, 0, 31, -1},
      {&three, Search::kAtOrAfter, 0, -5, 1},
      {&three, Search::kWithKey, 7, 15, 3},
      {&three, Search::kWithKey, 8, 15, 2},
      {&three, Search::kWithKey, 8, 25, -1},
      {&three, Search::kWithKey, 7, 5, 1},
      {&three, Search::kExact, 0, 20, 2},
      {&three, Search::kExact, 0, 25, -1},
      {&signs, Search::kExact, 0, -1, 1},
      {&signs, Search::kExact, 0, 0, 2},
      {&signs, Search::kAtOrAfter, 0, INT32_MIN, 1},
      {&signs, Search::kExact, 0, INT32_MAX, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.headers->size() << " headers, search " << static_cast<int>(c.search)
                                    << " key " << c.key << " number " << c.number);
    WriteHeaders(*c.headers);
    EXPECT_EQ(RunSearch(hdr_, c.search, c.key, c.number), c.expected);
    // Record is compared only on a hit; what it holds after a failed search is left open.
    if (c.expected > 0) {
      EXPECT_EQ(HeaderInRecord(), HeaderInFile(c.expected)) << "Record holds the header found";
    }
  }
}

TEST_F(MessageHeadersTest, AnEmptyOrClosedFileIsNeverRead) {
  WriteHeaders({});
  MNNNN_HDR closed;
  for (MNNNN_HDR* hdr : {&hdr_, &closed}) {
    // Sets the read count to zero, so that only the searches below are counted.
    platform::ClearFaults();
    for (Search search : {Search::kExact, Search::kAtOrAfter, Search::kWithKey})
      EXPECT_EQ(RunSearch(*hdr, search, 0, 0), -1);
    EXPECT_EQ(Reads(), 0u);
  }
}

// Strictly ascending files of 0 to 300 headers: every search agrees with a
// plain scan, and the binary search reads at most floor(log2 n) + 1 headers
// (the scan after it at most two more for FindMessageAtOrAfter).
TEST_F(MessageHeadersTest, SearchesAgreeWithALinearScanWithinTheirReadBounds) {
  // A fixed seed gives the same files and queries on each run, so a failure can be repeated.
  std::mt19937 random(20240601);
  // Two files by hand: the empty one, and one with both ends of the 32-bit range, where a midpoint
  // or difference of numbers could overflow.
  std::vector<std::vector<Header>> files = {{}, {{INT32_MIN, 1}, {-1, 0}, {0, 1}, {1, 1}, {INT32_MAX, 0}}};
  for (int f = 0; f < 40; ++f) {
    // The first files have 1, 2, 3 and 300 headers, so the smallest sizes and the largest are sure
    // to occur; the rest are random.
    const int n = f < 3 ? f + 1 : f == 3 ? 300 : std::uniform_int_distribution<int>(0, 300)(random);
    std::int64_t number = std::uniform_int_distribution<int>(-1000, 1000)(random);
    std::vector<Header> headers;
    for (int i = 0; i < n; ++i) {
      headers.push_back(
          {static_cast<std::int32_t>(number), std::uniform_int_distribution<int>(0, 2)(random)});
      // A step of at least 1 keeps the numbers strictly ascending, as the exact search needs for a
      // single right answer; steps above 1 leave gaps to search for.
      number += std::uniform_int_distribution<int>(1, 4)(random);
    }
    files.push_back(headers);
  }
  for (const std::vector<Header>& headers : files) {
    WriteHeaders(headers);
    const auto n = static_cast<std::int16_t>(headers.size());
    // bit_width(n) equals floor(log2 n) + 1: 300 headers allow 9 reads and 1 header allows 1. An
    // empty file allows none.
    const std::uint32_t probes =
        n == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(static_cast<unsigned>(n)));
    std::vector<std::int32_t> queries = {INT32_MIN, INT32_MAX};
    // Asks for each number and both its neighbours, which hits the gaps as well as the headers.
    // The 64-bit sum keeps INT32_MIN - 1 from overflowing before the range check drops it.
    for (const Header& h : headers)
      for (std::int64_t q : {std::int64_t{h.number} - 1, std::int64_t{h.number}, std::int64_t{h.number} + 1})
        if (q >= INT32_MIN && q <= INT32_MAX) queries.push_back(static_cast<std::int32_t>(q));
    // Shuffled before the cut to 60, so that the queries kept come from the whole file and not
    // just its start.
    std::shuffle(queries.begin(), queries.end(), random);
    if (queries.size() > 60) queries.resize(60);
    for (std::int32_t q : queries) {
      SCOPED_TRACE(testing::Message() << n << " headers, number " << q);
      std::int16_t exact = -1, at_or_after = -1;
      // Runs from the last header to the first, so the value left at the end is the lowest
      // matching record.
      for (std::int16_t i = n; i >= 1; --i) {
        if (headers[i - 1].number == q) exact = i;
        if (headers[i - 1].number >= q) at_or_after = i;
      }
      platform::ClearFaults();
      EXPECT_EQ(hdr_.FindMessage(q), exact);
      EXPECT_LE(Reads(), probes);
      platform::ClearFaults();
      EXPECT_EQ(hdr_.FindMessageAtOrAfter(q), at_or_after);
      EXPECT_LE(Reads(), probes + 2);
      // Only the result is checked here, not the reads: the scan may have to pass many headers
      // with other keys.
      for (std::int32_t key = 0; key <= 2; ++key) {
        std::int16_t with_key = -1;
        for (std::int16_t i = n; i >= 1; --i)
          if (headers[i - 1].number >= q && headers[i - 1].key == key) with_key = i;
        EXPECT_EQ(hdr_.FindMessageWithKey(key, q), with_key) << "key " << key;
      }
    }
  }
}

// Record numbers of the searches are signed 16-bit: a longer file is searched
// in its first 32767 headers, never through a wrapped count.
TEST_F(MessageHeadersTest, HeadersPastRecord32767AreNotSearched) {
  const std::string host = bbs_.MainHost("MWORK/M0001.HDR");
  { std::ofstream out(host, std::ios::binary); }
  // 32768 records, one more than a signed 16-bit record number can reach.
  std::filesystem::resize_file(host, std::uintmax_t{32768} * kHeaderSize);  // sparse: every number 0
  {
    std::fstream out(host, std::ios::binary | std::ios::in | std::ios::out);
    // Record 32768 starts after 32767 headers. One byte is enough: it is the low byte of the
    // number, and the other three are already zero.
    out.seekp(static_cast<std::streamoff>(32767 * kHeaderSize + kNumberAt));
    out.put(1);  // record 32768 numbered 1
  }
  hdr_.Open(1);
  // Count reports the full file, so the limit belongs to the searches.
  ASSERT_EQ(hdr_.Count(), 32768);
  // All searched headers have number 0, so the first probe already matches: the middle of 1 to
  // 32767 is 16384.
  EXPECT_EQ(hdr_.FindMessage(0), 16384);
  // Record 32768 would be the answer, but it lies beyond the searched part.
  EXPECT_EQ(hdr_.FindMessageAtOrAfter(1), -1);
  EXPECT_EQ(hdr_.FindMessageWithKey(0, 0), 16384);
}

// ---- Message files --------------------------------------------------------------

TEST_F(MessageHeadersTest, OpenMessageFileCreatesAMissingFileEmptyUnderItsOwnSpelling) {
  // The conference number is padded to four digits, and the extension reaches the host in the
  // caller's upper or lower case.
  struct Case {
    std::int16_t conference;
    const char* extension;
    const char* host_name;
  } cases[] = {{0, "TXT", "M0000.TXT"}, {7, "txt", "M0007.txt"}, {12345, "Idx", "M12345.Idx"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_name);
    platform::Stream* stream = OpenMessageFile(c.conference, c.extension);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(platform::Length(stream), 0);
    EXPECT_EQ(platform::Write(stream, "hi", 2), 2u);
    platform::Close(stream);
    EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost(std::string("MWORK/") + c.host_name)), (Bytes{'h', 'i'}));
  }
}

TEST_F(MessageHeadersTest, OpenMessageFileOpensAnExistingFileUnchanged) {
  const Bytes contents = BbsTree::PatternRecord(9, 3000);
  test::WriteFileBytes(bbs_.MainHost("MWORK/M0007.TXT"), contents);
  platform::Stream* stream = OpenMessageFile(7, "TXT");
  ASSERT_NE(stream, nullptr);
  // One byte more than the contents, so a file that had grown would return a larger count.
  Bytes read(contents.size() + 1);
  EXPECT_EQ(platform::Read(stream, read.data(), read.size()), contents.size());
  read.pop_back();
  EXPECT_EQ(read, contents);
  EXPECT_EQ(platform::Write(stream, "x", 1), 1u) << "open for update";
  platform::Close(stream);
}

// Every update open of an existing file fails until the retries are spent;
// the create open that would succeed next would empty the file.
TEST_F(MessageHeadersTest, OpenMessageFileNeverEmptiesAFileItCannotOpen) {
  const Bytes contents = BbsTree::PatternRecord(10, 500);
  test::WriteFileBytes(bbs_.MainHost("MWORK/M0007.Txt"), contents);
  test::FatalCapture fatal;
  test::PauseCounter pauses;
  platform::InjectFault(platform::FaultPoint::kOpen, {EIO, 0, kWaitAttempts});
  EXPECT_EQ(OpenMessageFile(7, "Txt"), nullptr);
  EXPECT_EQ(platform::InjectedFailures(platform::FaultPoint::kOpen),
            static_cast<std::uint32_t>(kWaitAttempts));
  EXPECT_EQ(pauses.pauses(), kWaitAttempts);
  EXPECT_EQ(fatal.messages(), std::vector<std::string>{"Unable to open: C:\\MAIN\\MWORK\\M0007.TXT"});
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("MWORK/M0007.Txt")), contents);
}

TEST_F(MessageHeadersTest, OpenMessageFileRefusesANameTooLongForAPath) {
  test::FatalCapture fatal;
  // The directory, the name and the dot take 20 characters, so 60 of the 80 letters E remain in
  // the cut message.
  const std::string extension(80, 'e');
  EXPECT_EQ(OpenMessageFile(7, extension.c_str()), nullptr);
  EXPECT_EQ(fatal.messages(),
            std::vector<std::string>{"Unable to open: " +
                                     ("C:\\MAIN\\MWORK\\M0007." + std::string(80, 'E')).substr(0, 80)})
      << "the full path, cut and upper-cased";
  // No file may appear under a shortened name either.
  EXPECT_TRUE(std::filesystem::is_empty(bbs_.MainHost("MWORK")));
}

constexpr char kMessageFile[] = "message file";
constexpr char kHeaderFile[] = "header file";

// args: the main directory, and kMessageFile or kHeaderFile: which file of
// conference 12345 to open. Exits 0 when it opened, 2 when not.
const test::ChildRole kConferenceOpener("conference-opener", [](test::Channel&, const test::ChildArgs& args) {
  std::snprintf(MainDirectory, sizeof MainDirectory, "%s", args.at(0).c_str());
  DetectShare(MainDirectory);
  // The role itself returns 0 or 2, which leaves exit code 1 to the default fatal handler.
  if (args.at(1) == kMessageFile) return OpenMessageFile(12345, "TXT") != nullptr ? 0 : 2;
  MNNNN_HDR hdr;
  return hdr.Open(12345) != 0 ? 0 : 2;
});

// A directory that leaves no room for the conference's name: the default
// handler ends the program with the message, and nothing is created.
TEST_F(MessageHeadersTest, AConferenceNameBeyondThePathLimitIsFatal) {
  // "C:\MAIN\" and 64 letters make 72 characters, and "\MWORK\M12345.TXT" brings the path to 89.
  // Both directories really exist, so a missing directory cannot be the reason for the failure.
  const std::string long_name(64, 'D');
  test::MakeDirectory(bbs_.MainHost(long_name));
  test::MakeDirectory(bbs_.MainHost(long_name + "/MWORK"));
  const std::string directory = "C:\\MAIN\\" + long_name;
  for (const char* file : {kMessageFile, kHeaderFile}) {
    SCOPED_TRACE(file);
    // Runs in a child because the default handler ends the process it is called in.
    test::ChildProcess child(kConferenceOpener, {directory, file});
    EXPECT_EQ(child.Wait(), 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(bbs_.MainHost(long_name + "/MWORK")));
}

}  // namespace
