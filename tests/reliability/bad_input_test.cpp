// Bad input of every kind gives a clear, stated outcome: data files of wrong
// lengths, records of random bytes, paths at and past their limit, names with
// high bytes, record, node and conference numbers outside their ranges.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "dataset/dataset_fixture.h"
#include "dataset/mail_counters.h"
#include "fileio/text_reader.h"
#include "platform/ascii.h"
#include "support/bbs_tree.h"
#include "support/child.h"
#include "support/hooks.h"
#include "support/record_fields.h"
#include "support/temp_dir.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::BbsTree;
using ::testing::AnyOf;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

const std::string kBanner =
    "Tavrin 10.0\n"
    "Node security level utility, Tavrin project.\n"
    "Built on the Tavrin BBS data layer.\n\n";

Bytes RandomBytes(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

class CommandInputTest : public ::testing::Test {
 protected:
  test::ProgramResult Run(const std::string& directory) {
    return test::RunProgram({TAVRIN_BINARY, "77"}, directory, {bbs_.DrivesEntry()});
  }
  test::ProgramResult Run() { return Run(bbs_.NodeHost()); }
  BbsTree bbs_;
};

TEST_F(CommandInputTest, FilesShortOfOneRecordAreCorruptAndUnchangedLongerOnesWork) {
  struct Case {
    const char* host;  // relative to the tree
    const char* dos;
    std::size_t record;
  };
  const Case files[] = {
      {"NODE1/SYSDAT2.DAT", "C:\\NODE1\\SYSDAT2.DAT", 256},
      {"MAIN/SYSDAT1.DAT", "C:\\MAIN\\SYSDAT1.DAT", 4096},
      {"NODE1/NODE.DAT", "C:\\NODE1\\NODE.DAT", 4096},
  };
  for (const Case& file : files) {
    for (const std::size_t length :
         {std::size_t{0}, file.record - 1, file.record + 1, 2 * file.record - 1, 2 * file.record + 1}) {
      SCOPED_TRACE(std::string(file.host) + " of " + std::to_string(length) + " bytes");
      BbsTree bbs;
      const std::string path = bbs.root() + "/" + file.host;
      Bytes content = test::ReadFileBytes(path);
      content.resize(length, 0x5A);
      test::WriteFileBytes(path, content);
      const test::ProgramResult result =
          test::RunProgram({TAVRIN_BINARY, "77"}, bbs.NodeHost(), {bbs.DrivesEntry()});
      const Bytes after = test::ReadFileBytes(path);
      if (length < file.record) {
        EXPECT_EQ(result.exit_code, 1);
        // An empty SYSDAT2.DAT is said to be no node directory's first.
        const std::string said = length == 0 && std::string(file.host) == "NODE1/SYSDAT2.DAT"
                                     ? std::string(file.dos) + " is empty: this is not a node directory"
                                     : "";
        EXPECT_THAT(result.output, StartsWith(kBanner + said));
        EXPECT_EQ(result.output.substr(result.output.rfind('\n') + 1),
                  std::string("Possibly Corrupted Data File: ") + file.dos);
        if (said.empty()) {
          EXPECT_EQ(result.output, kBanner + "Possibly Corrupted Data File: " + file.dos);
        }
        EXPECT_EQ(after, content);
      } else {
        EXPECT_EQ(result.exit_code, 0) << result.output;
        ASSERT_EQ(after.size(), length) << "the file changed length";
        // Only record 1 of NODE.DAT is written; what follows it, a partial record included, is not.
        const std::size_t written = std::string(file.host) == "NODE1/NODE.DAT" ? 4096 : 0;
        EXPECT_TRUE(std::equal(after.begin() + written, after.end(), content.begin() + written));
      }
    }
  }
}

// SYSDAT2.DAT records of random bytes: MainPath names no directory of the
// drive (or a path too long), and the first data file of the main directory
// ends the run with its message.
TEST_F(CommandInputTest, RandomSysdat2RecordsEndInAnOpenFailureOfTheMainDirectory) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Bytes record = RandomBytes(seed, 256);
    if (seed % 3 == 0) record[seed % 81] = 0;  // some with a terminator inside
    for (std::uint8_t& byte : record)
      if (byte == 0 && seed % 3 != 0) byte = 'Q';  // the others without one
    test::WriteFileBytes(bbs_.NodeHost("SYSDAT2.DAT"), record);
    const test::ProgramResult result = Run();
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_EQ(result.output.substr(0, kBanner.size()), kBanner);
    // A line may say why first ("cannot open PATH: ..."); the fatal message
    // ends the output.
    std::string message = result.output.substr(kBanner.size());
    const std::size_t fatal =
        std::max(message.rfind("Unable to open: ") + 1, message.rfind("Possibly Corrupted Data File: ") + 1);
    ASSERT_GT(fatal, 0u) << message;
    if (fatal > 1) {
      EXPECT_THAT(message, StartsWith("cannot open "));
    }
    message = message.substr(fatal - 1);
    EXPECT_THAT(message, AnyOf(StartsWith("Unable to open: "), StartsWith("Possibly Corrupted Data File: ")));
    // The path shown is the one built from MainPath, its control bytes (line
    // ends included) as \xNN, three more characters each.
    const std::string main_path(reinterpret_cast<const char*>(record.data()),
                                strnlen(reinterpret_cast<const char*>(record.data()), 80));
    const std::size_t escapes = (platform::WithoutControlBytes(main_path).size() - main_path.size());
    EXPECT_LE(message.size(), std::strlen("Possibly Corrupted Data File: ") + 80 + escapes)
        << "a path longer than 80";
    const std::string shown = message.substr(message.find(": ") + 2);
    const auto fold = [](std::string text) {
      for (char& c : text) c = platform::AsciiUpper(c);
      return text;
    };
    const std::string escaped = platform::WithoutControlBytes(main_path);
    EXPECT_EQ(fold(shown.substr(0, escaped.size())), fold(escaped));
    EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("SYSDAT2.DAT")), record);
  }
}

TEST_F(CommandInputTest, RandomSystemAndNodeRecordsAreWrittenBackCleaned) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::WriteFileBytes(bbs_.MainHost("SYSDAT1.DAT"), RandomBytes(seed, 4096));
    const Bytes node = RandomBytes(seed + 100, 4096);
    test::WriteFileBytes(bbs_.NodeHost("NODE.DAT"), node);
    const test::ProgramResult result = Run();
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const Bytes after = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 167, node.begin()));
    EXPECT_EQ(test::FieldI16(after, 167), 77);
    EXPECT_TRUE(std::equal(after.begin() + 169, after.begin() + 180, node.begin() + 169));
    EXPECT_EQ(after[180], node[180] & 0x07);
    EXPECT_TRUE(std::all_of(after.begin() + 181, after.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// The longest names opened in the main directory are "MWORK\" and nine
// characters; in the node directory "\SYSDAT2.DAT". Paths of 79 and 80
// characters work; 81 ends the run with the path cut to 80 characters.
TEST_F(CommandInputTest, PathsOfSeventyNineAndEightyCharactersWorkAndEightyOneIsRefused) {
  struct Case {
    bool main;            // the main directory, else the node directory
    std::size_t longest;  // the longest full path the run builds there
    bool works;
  };
  const Case cases[] = {{true, 79, true},  {true, 80, true},  {true, 81, false},
                        {false, 79, true}, {false, 80, true}, {false, 81, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.main ? "main" : "node") + " path of " + std::to_string(c.longest));
    BbsTree bbs;
    const std::size_t tail = c.main ? std::strlen("\\MWORK\\USERS.DAT") : std::strlen("\\SYSDAT2.DAT");
    const std::string name(c.longest - tail - std::strlen("C:\\"), 'D');
    const std::string dir = bbs.root() + "/" + name;
    std::string node_host = bbs.NodeHost();
    std::error_code error;
    if (c.main) {
      std::filesystem::rename(bbs.MainHost(), dir);
      bbs.WriteSysdat2("C:\\" + name);
    } else {
      std::filesystem::rename(bbs.NodeHost(), dir);
      node_host = dir;
    }
    const test::ProgramResult result =
        test::RunProgram({TAVRIN_BINARY, "77"}, node_host, {bbs.DrivesEntry()});
    if (c.works) {
      EXPECT_EQ(result.exit_code, 0) << result.output;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1);
    const std::string path = "C:\\" + name + (c.main ? "\\MWORK\\MCONF.DAT" : "\\SYSDAT2.DAT");
    EXPECT_EQ(result.output, kBanner + "Unable to open: " + path.substr(0, 80));
  }
}

class DataInputTest : public test::DataSetFixture {
 protected:
  DataInputTest() {
    test::WriteFileBytes(bbs_.MainHost("MWORK/MCONF.DAT"), Bytes(3 * 1024, 0));
    OpenDataSet();
  }
  test::FatalCapture fatal_;
  test::PauseCounter pauses_;
};

TEST_F(DataInputTest, NamesWithHighBytesAreStoredAndFoundExactly) {
  std::string all_high;
  for (int b = 128; b <= 255 && all_high.size() < 60; ++b) all_high += static_cast<char>(b);
  std::string top_high;
  for (int b = 255; b >= 196; --b) top_high += static_cast<char>(b);
  const std::string names[] = {"\xff",
                               "\xff\xff",
                               "\xff"
                               "ABC",
                               "A\xff",
                               "\x80\x81\x82",
                               "\xc1\xe1",
                               "\xe1\xc1",
                               all_high,
                               top_high,
                               "\xff"
                               "\x01"};
  std::uint16_t number = 1;
  for (const std::string& name : names) {
    SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes, first " +
                 std::to_string(static_cast<unsigned char>(name[0])));
    const std::int32_t slot = UsersIndexFile.AddName(name.c_str(), number);
    EXPECT_GE(slot, 1);
    EXPECT_LE(slot, kIndexSlots);
    EXPECT_EQ(UsersIndexFile.FindName(name.c_str()), slot);
    EXPECT_EQ(FindUser(name.c_str()), number);
    ++number;
  }
  // Bytes from 128 up are never folded: these pairs stayed two users.
  EXPECT_EQ(FindUser("\xc1\xe1"), 6);
  EXPECT_EQ(FindUser("\xe1\xc1"), 7);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(DataInputTest, NameOfSixtyOneCharactersIsNeitherStoredNorFound) {
  const std::string long_name(61, 'N');
  EXPECT_EQ(UsersIndexFile.AddName(long_name.c_str(), 3), 0);
  EXPECT_EQ(UsersIndexFile.FindName(long_name.c_str()), 0);
  EXPECT_EQ(UsersIndexFile.Count(), 0) << "something was written";
  UsersIndexFile.AddName("SHORT", 4);
  UsersIndexFile.RenameName("SHORT", long_name.c_str());
  EXPECT_EQ(FindUser("SHORT"), 4) << "a rename to a name that cannot be stored lost the user";
}

// A name of four capital letters whose home slot is `home`.
std::string NameWithHome(std::int32_t home, const std::string& other_than = "") {
  std::string name = "AAAA";
  for (int i = 0; i < 26 * 26 * 26 * 26; ++i) {
    for (int k = 0, v = i; k < 4; ++k, v /= 26)
      name[static_cast<std::size_t>(k)] = static_cast<char>('A' + v % 26);
    if (HashName(name.c_str()) + 1 == home && name != other_than) return name;
  }
  return "";
}

// An entry stored behind the emptied slot whose home slot lies before it
// (here Z, home 1001, pushed to 1002 by Y) must move back with the others, or
// the emptied slot would end its search.
TEST_F(DataInputTest, RenameKeepsEntriesDisplacedPastTheEmptiedSlot) {
  const std::string x = NameWithHome(1000);
  const std::string y = NameWithHome(1000, x);
  const std::string z = NameWithHome(1001);
  ASSERT_FALSE(x.empty() || y.empty() || z.empty());
  ASSERT_EQ(UsersIndexFile.AddName(x.c_str(), 1), 1000);
  ASSERT_EQ(UsersIndexFile.AddName(y.c_str(), 2), 1001);
  ASSERT_EQ(UsersIndexFile.AddName(z.c_str(), 3), 1002);
  UsersIndexFile.RenameName(x.c_str(), "RENAMED");
  EXPECT_EQ(FindUser("RENAMED"), 1);
  EXPECT_EQ(FindUser(y.c_str()), 2);
  EXPECT_EQ(FindUser(z.c_str()), 3) << "the rename lost an entry it did not touch";
}

// A ReaderGetLine before any character has been read: no refill has set
// NextByte yet, and no null pointer may reach memcpy or memchr (undefined even
// for 0 bytes).
TEST_F(DataInputTest, FirstReaderGetLinePassesNoNullPointer) {
  test::WriteFileBytes(bbs_.MainHost("TEXT.TXT"), {'o', 'n', 'e', '\n'});
  TextReader* reader = OpenTextReader("C:\\MAIN\\TEXT.TXT");
  ASSERT_NE(reader, nullptr);
  char line[8];
  EXPECT_EQ(ReaderGetLine(line, sizeof line, reader), line);
  EXPECT_STREQ(line, "one\n");
  CloseTextReader(reader);
}

// An index of random bytes: no slot is empty and no Name has its terminator.
// Searches must still end, and find nothing they were not given.
TEST_F(DataInputTest, IndexOfRandomBytesIsSearchedToTheEndOfOneCycle) {
  Bytes index = RandomBytes(11, static_cast<std::size_t>(kIndexSlots) * 65);
  for (std::size_t s = 0; s < static_cast<std::size_t>(kIndexSlots); ++s)
    if (index[s * 65] == 0) index[s * 65] = 'R';
  UsersIndexFile.Close();
  test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.IDX"), index);
  UsersIndexFile.Open(kUserNameIndex);
  EXPECT_EQ(UsersIndexFile.FindName("NOBODY"), 0);
  EXPECT_EQ(UsersIndexFile.AddName("NOBODY", 9), 0) << "a full table has no place";
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("MWORK/USERS.IDX")), index);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(DataInputTest, RecordNumbersOutsideTheFileAreFatalAndChangeNothing) {
  const Bytes node = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
  NodeFile.Open();
  for (const std::int32_t n : {0, -1, INT32_MIN, 2, INT32_MAX}) {
    SCOPED_TRACE("record " + std::to_string(n));
    fatal_.messages().clear();
    NodeFile.Read(n);
    if (n != 2) NodeFile.Write(n);
    const std::size_t expected = n == 2 ? 1 : 2;
    ASSERT_EQ(fatal_.messages().size(), expected);
    for (const std::string& message : fatal_.messages())
      EXPECT_EQ(message, "Possibly Corrupted Data File: C:\\NODE1\\NODE.DAT");
    EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT")), node);
  }
  EXPECT_EQ(pauses_.pauses(), 0) << "nothing to wait for";
}

TEST_F(DataInputTest, RingsOfNodesWithoutARecordDoNothing) {
  const Bytes whos_on = BbsTree::PatternRecord(4, 2 * 4096);
  test::WriteFileBytes(bbs_.MainHost("MWORK/WHOSON.DAT"), whos_on);
  WhosOnFile.Open();
  for (const std::int16_t node : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{INT16_MIN}, std::int16_t{3},
                                  std::int16_t{INT16_MAX}}) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_EQ(WhosOnFile.RingHasData(node), 0);
    EXPECT_EQ(WhosOnFile.RingGetByte(node), -1);
    EXPECT_EQ(WhosOnFile.RingPutByte(node, 'x'), 0);
    EXPECT_EQ(WhosOnFile.RingPutString(node, "text"), 0);
  }
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("MWORK/WHOSON.DAT")), whos_on);
  // Random indices are taken modulo the ring: a byte put is the byte taken.
  EXPECT_EQ(WhosOnFile.RingPutByte(2, 0x1FF), 1);
  std::int16_t last = -1;
  for (std::int16_t c = WhosOnFile.RingGetByte(2); c != -1; c = WhosOnFile.RingGetByte(2)) last = c;
  EXPECT_EQ(last, 0xFF);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(DataInputTest, ConferencesOutsideOneToTheCountAndUnknownUsersChangeNothing) {
  UsersIndexFile.AddName("ALICE", 1);
  UsersIndexFile.AddName("GHOST", 40);  // a user number past the end of USERS.DAT
  const Bytes users = BbsTree::PatternRecord(7, 2 * 1024);
  const Bytes spm = BbsTree::PatternRecord(8, 2 * 3 * 13);
  test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.DAT"), users);
  test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.SPM"), spm);
  ASSERT_EQ(ConferenceCount, 3);
  for (const std::int16_t conference : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{4},
                                        std::int16_t{INT16_MIN}, std::int16_t{INT16_MAX}}) {
    SCOPED_TRACE("conference " + std::to_string(conference));
    CountMessage("NOBODY", "ALICE", conference);  // the sender is counted whatever the conference
    AdjustWaiting("ALICE", conference, 5);
    AdjustWaitingAll(conference, 5);
  }
  CountMessage("GHOST", "GHOST", 1);
  AdjustWaiting("GHOST", 1, 5);
  CountMessage("NOBODY", "NOBODY", 1);
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("MWORK/USERS.DAT")), users);
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("MWORK/USERS.SPM")), spm);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(DataInputTest, HeaderFilesOfRandomOrderAndPartialRecordsAreSearchedWithoutOverrun) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Bytes headers = RandomBytes(seed, 7 * 1024 + seed * 100);
    test::WriteFileBytes(bbs_.MainHost("MWORK/M0002.HDR"), headers);
    MNNNN_HDR file;
    file.Open(2);
    std::mt19937 random(seed);
    for (int probe = 0; probe < 20; ++probe) {
      const std::int32_t number = static_cast<std::int32_t>(random());
      const std::int16_t found = file.FindMessage(number);
      if (found != -1) {
        ASSERT_GE(found, 1);
        ASSERT_LE(found, 7);
        EXPECT_EQ(file.Record.MessageNumber, number);
      }
      const std::int16_t after = file.FindMessageAtOrAfter(number);
      if (after != -1) {
        EXPECT_GE(file.Record.MessageNumber, number);
      }
    }
    file.Close();
    EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("MWORK/M0002.HDR")), headers);
  }
  EXPECT_TRUE(fatal_.messages().empty());
}

}  // namespace
