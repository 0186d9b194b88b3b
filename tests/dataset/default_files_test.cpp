#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "dataset_fixture.h"
#include "support/child.h"
#include "support/record_fields.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using Bytes = std::vector<std::uint8_t>;

// The golden records, written from the tables by offset.
void PutText(Bytes& record, std::size_t offset, const char* text) {
  std::memcpy(record.data() + offset, text, std::strlen(text));
}

Bytes GoldenSystemRecord(std::uint16_t node_count) {
  Bytes r(4096, 0);
  PutText(r, 81, "Unnamed BBS");
  PutText(r, 122, "Joe Sysop");
  PutText(r, 183, "ZIP");
  PutText(r, 203, "SCAN.EXE %F /ALL /NOMEM");
  const struct {
    std::size_t add_offset;
    const char* add;
    std::size_t extract_offset;
    const char* extract;
  } archivers[] = {
      {284, "PKZIP.EXE -a -ex %F", 365, "PKUNZIP.EXE -o %F"},
      {446, "ARJ.EXE a %F", 527, "ARJ.EXE e %F"},
      {608, "LHA.EXE a /m %F", 689, "LHA.EXE e %F"},
      {770, "PAK.EXE a /c %F", 851, "PAK.EXE e %F"},
      {932, "PAK.EXE a %F", 1013, "PAK.EXE e %F"},
      {1094, "PKZIP.EXE -a -ex %F", 1175, "PKUNZIP.EXE -o %F"},
      {1256, "RAR.EXE a %F", 1337, "RAR.EXE e %F"},
  };
  for (const auto& a : archivers) {
    PutText(r, a.add_offset, a.add);
    PutText(r, a.extract_offset, a.extract);
  }
  PutText(r, 1418, "01/01/90");
  test::SetFieldU16(r, 1427, node_count);
  const struct {
    std::size_t offset;
    std::uint16_t value;
  } words[] = {{1437, 60}, {1439, 5}, {1441, 60}, {1443, 100}, {1445, 10}, {1447, 60}, {1449, 1}};
  for (const auto& w : words) test::SetFieldU16(r, w.offset, w.value);
  r[1461] = 0x19;  // flags 0, 3 and 4; bytes 1462 to 1470 stay zero
  return r;
}

Bytes GoldenNodeRecord(std::uint16_t node_number) {
  Bytes r(4096, 0);
  PutText(r, 0, "ATS0=0Q0E0M0V1H0S2=43X1^M");
  PutText(r, 81, "ARQ");
  PutText(r, 86, "ATZ^M");
  PutText(r, 102, "ATA^M");
  PutText(r, 118, "ATH0^M");
  PutText(r, 134, "ATH1^M");
  PutText(r, 150, "01/01/90");
  test::SetFieldU16(r, 159, node_number);
  test::SetFieldU16(r, 161, 1);
  test::SetFieldU16(r, 163, 5);
  test::SetFieldU16(r, 165, 1);
  test::SetFieldU16(r, 169, 3);
  test::SetFieldU16(r, 175, 2400);  // NodeLong175, high word zero
  r[179] = 0x20;                    // flag 5; bytes 180 to 188 stay zero
  return r;
}

Bytes GoldenMainPathRecord(const char* main_path) {
  Bytes r(256, 0);
  PutText(r, 0, main_path);
  return r;
}

std::int16_t NodeCountOnDisk(const std::string& host_path) {
  const Bytes bytes = test::ReadFileBytes(host_path);
  return test::FieldI16(bytes, 1427);
}

// The tree of the fixture without its SYSDAT1.DAT and NODE.DAT, as before a
// BBS is set up.
class DefaultFilesTest : public test::DataSetFixture {
 protected:
  // The base class has already built the tree when this runs. Removing a file that is not there is
  // no error, so the three lines do not depend on which files the tree comes with.
  DefaultFilesTest() {
    std::filesystem::remove(bbs_.MainHost("SYSDAT1.DAT"));
    std::filesystem::remove(bbs_.NodeHost("NODE.DAT"));
    std::filesystem::remove(bbs_.NodeHost("SYSDAT2.DAT"));
  }

  // A second node directory next to NODE1, as C:\<name>.
  std::string AddNodeDirectory(const std::string& name) {
    test::MakeDirectory(bbs_.root() + "/" + name);
    test::MakeDirectory(bbs_.root() + "/" + name + "/NWORK");
    return bbs_.root() + "/" + name;
  }
};

TEST_F(DefaultFilesTest, DefaultSystemRecordIsTheTableByteForByte) {
  SysDat1File.CreateDefault();
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("SYSDAT1.DAT")), GoldenSystemRecord(0));
  EXPECT_EQ(SysDat1File.IsOpen, 0);
  // The object must match the disk after creation, since later code may use Record without reading
  // the file again.
  const Bytes golden = GoldenSystemRecord(0);
  EXPECT_EQ(std::memcmp(&SysDat1File.Record, golden.data(), golden.size()), 0)
      << "Record holds what was written";
}

// The count goes from 0 to 1 and the node gets that 1 as its number. Both files must be closed
// afterwards and HoldLock back at 0, or a lock kept for the count would outlast the creation.
TEST_F(DefaultFilesTest, DefaultNodeRecordIsTheTableAndCountsTheNode) {
  SysDat1File.CreateDefault();
  NodeFile.CreateDefault();
  EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT")), GoldenNodeRecord(1));
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("SYSDAT1.DAT")), GoldenSystemRecord(1));
  EXPECT_EQ(NodeFile.IsOpen, 0);
  EXPECT_EQ(SysDat1File.IsOpen, 0);
  EXPECT_EQ(SysDat1File.Record.NodeCount, 1);
  EXPECT_EQ(HoldLock, 0);
}

TEST_F(DefaultFilesTest, NodeCountRewriteCleansUndefinedFlagsAndReservedArea) {
  // Six nodes already exist, so the new one must become number 7 and the count 7.
  Bytes system = GoldenSystemRecord(6);
  system[1461 + 2] = 0xFF;  // flags 16 to 23: 19 to 23 are undefined
  system[2000] = 0x55;
  system[0] = 0x77;  // SysArea0 is carried through as read
  test::WriteFileBytes(bbs_.MainHost("SYSDAT1.DAT"), system);
  NodeFile.CreateDefault();
  Bytes expected = GoldenSystemRecord(7);
  // Of flags 16 to 23 only 16, 17 and 18 survive the rewrite, the low three bits: 0xFF becomes
  // 0x07. Byte 2000 returns to the golden zero, while byte 0 keeps its 0x77.
  expected[1461 + 2] = 0x07;
  expected[0] = 0x77;
  EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("SYSDAT1.DAT")), expected);
  EXPECT_EQ(NodeFile.Record.NodeNumber, 7);
}

// The backslash is added without looking at the end of the directory, so a directory that already
// ends in one gets a second.
TEST_F(DefaultFilesTest, MainPathIsTheNodeDirectoryWithOneBackslashAppended) {
  const struct {
    const char* node_directory;
    const char* main_path;
  } cases[] = {
      {"C:\\NODE1", "C:\\NODE1\\"},
      {"C:\\NODE1\\", "C:\\NODE1\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_directory);
    // CreateDefault leaves an existing file alone, so the file of the previous round has to go
    // first.
    std::filesystem::remove(bbs_.NodeHost("SYSDAT2.DAT"));
    std::strcpy(NodeDirectory, c.node_directory);
    SysDat2File.CreateDefault();
    EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("SYSDAT2.DAT")), GoldenMainPathRecord(c.main_path));
    EXPECT_EQ(SysDat2File.IsOpen, 0);
  }
}

// Existence alone decides, not size: an empty file is kept just like one of 100 bytes. Neither the
// file on disk nor the Record in memory may change.
TEST_F(DefaultFilesTest, AnExistingFileEvenEmptyIsLeftAloneWithTheObject) {
  const std::string system_path = bbs_.MainHost("SYSDAT1.DAT");
  const struct {
    const char* name;
    std::string host_path;
    std::function<void()> create;
    void* record;
    std::size_t record_size;
  } cases[] = {
      {"SYSDAT1.DAT", system_path, [] { SysDat1File.CreateDefault(); }, &SysDat1File.Record,
       sizeof SysDat1File.Record},
      {"SYSDAT2.DAT", bbs_.NodeHost("SYSDAT2.DAT"), [] { SysDat2File.CreateDefault(); }, &SysDat2File.Record,
       sizeof SysDat2File.Record},
      {"NODE.DAT", bbs_.NodeHost("NODE.DAT"), [] { NodeFile.CreateDefault(); }, &NodeFile.Record,
       sizeof NodeFile.Record},
  };
  const Bytes contents[] = {Bytes{}, test::BbsTree::PatternRecord(9, 100)};
  for (const auto& c : cases) {
    for (const Bytes& existing : contents) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(existing.size()) + " bytes");
      // A system record to count in, should NODE.DAT be created by mistake.
      test::WriteFileBytes(system_path, GoldenSystemRecord(3));
      // Must follow the write of the system record: in the SYSDAT1.DAT case both paths are the
      // same, and the contents under test have to win.
      test::WriteFileBytes(c.host_path, existing);
      // Fills Record with a known pattern, so that even a default record built in memory and never
      // written would be noticed.
      const Bytes pattern = test::BbsTree::PatternRecord(5, c.record_size);
      std::memcpy(c.record, pattern.data(), pattern.size());
      c.create();
      EXPECT_EQ(test::ReadFileBytes(c.host_path), existing);
      EXPECT_EQ(std::memcmp(c.record, pattern.data(), pattern.size()), 0);
      // In the SYSDAT1.DAT case the count was overwritten by the contents under test, so there is
      // none to check.
      if (c.host_path != system_path) {
        EXPECT_EQ(NodeCountOnDisk(system_path), 3) << "no node was counted";
      }
    }
  }
  EXPECT_EQ(SysDat1File.IsOpen + SysDat2File.IsOpen + NodeFile.IsOpen, 0);
}

TEST_F(DefaultFilesTest, NodesCreatedOneAfterTheOtherGetOneAndTwo) {
  SysDat1File.CreateDefault();
  NodeFile.CreateDefault();
  AddNodeDirectory("NODE2");
  // From here on the program works in NODE2, while bbs_.NodeHost still names files in NODE1.
  std::strcpy(NodeDirectory, "C:\\NODE2");
  NODE_DAT second;  // counts through SysDat1File whichever object it is
  second.CreateDefault();
  EXPECT_EQ(test::ReadFileBytes(bbs_.NodeHost("NODE.DAT")), GoldenNodeRecord(1));
  EXPECT_EQ(test::ReadFileBytes(bbs_.root() + "/NODE2/NODE.DAT"), GoldenNodeRecord(2));
  EXPECT_EQ(NodeCountOnDisk(bbs_.MainHost("SYSDAT1.DAT")), 2);
}

// args: the node directory's name under C:\. Creates the node's NODE.DAT at
// "go" and sends its number.
const test::ChildRole kNodeCreator("node-creator", [](test::Channel& channel, const test::ChildArgs& args) {
  test::EnterDataDirectories();
  std::snprintf(NodeDirectory, sizeof NodeDirectory, "C:\\%s", args.at(0).c_str());
  DetectShare(MainDirectory);
  channel.Send("ready");
  if (channel.Receive() != "go") return 2;
  NodeFile.CreateDefault();
  channel.Send(std::to_string(NodeFile.Record.NodeNumber));
  return 0;
});

TEST_F(DefaultFilesTest, EightNodesCreatedAtOnceGetDistinctNumbers) {
  // The children need a system record to count in; without one each would end in a fatal error.
  SysDat1File.CreateDefault();
  constexpr int kNodes = 8;
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int i = 1; i <= kNodes; ++i) {
    const std::string name = "NEW" + std::to_string(i);
    AddNodeDirectory(name);
    children.push_back(std::make_unique<test::ChildProcess>(kNodeCreator, test::ChildArgs{name}));
  }
  // Two separate loops: no child gets its "go" before all are ready, which makes their creations
  // overlap as far as possible.
  for (auto& child : children) child->channel().Expect("ready");
  for (auto& child : children) child->channel().Send("go");
  // A multiset keeps duplicates, so two nodes with the same number show up in the comparison. The
  // order in which the children win the lock does not matter.
  std::multiset<int> numbers;
  for (auto& child : children) {
    numbers.insert(std::stoi(child->channel().Receive()));
    EXPECT_EQ(child->Wait(), 0);
  }
  EXPECT_EQ(numbers, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A lost update would leave the count below eight even if the numbers looked right.
  EXPECT_EQ(NodeCountOnDisk(bbs_.MainHost("SYSDAT1.DAT")), kNodes);
}

// The message of the fatal error that creating a default file raises, from a
// child process whose handler reports it and ends the child as the default
// handler would.
constexpr char kNodeFile[] = "NODE.DAT";

// args: the main directory, and the file to create: kNodeFile or SYSDAT1.DAT.
const test::ChildRole kDefaultCreator("default-creator", [](test::Channel& channel,
                                                            const test::ChildArgs& args) {
  test::EnterDataDirectories();
  // Replaces the main directory just set, while NodeDirectory stays C:\NODE1.
  std::snprintf(MainDirectory, sizeof MainDirectory, "%s", args.at(0).c_str());
  // The handler does not return: _Exit ends the child at once without running exit handlers, so
  // CreateDefault cannot carry on after the error and only the first message is sent.
  const test::FatalCapture fatal([&channel](const std::string& message) {
    channel.Send(message);
    std::_Exit(1);
  });
  if (args.at(1) == kNodeFile) {
    NodeFile.CreateDefault();
  } else {
    SysDat1File.CreateDefault();
  }
  // Reached only when creation succeeded; the text then fails the parent's comparison instead of
  // leaving it without an answer.
  channel.Send("no fatal error");
  return 0;
});

std::string FatalMessageOf(const std::string& main_directory, const std::string& file) {
  test::ChildProcess child(kDefaultCreator, {main_directory, file});
  const std::string message = child.channel().Receive();
  child.Wait();
  return message;
}

// The constructor removed SYSDAT1.DAT. Opening it for the count creates it empty, no whole record
// can be read, and the error comes before NODE.DAT exists.
TEST_F(DefaultFilesTest, NodeCreationNeedsASystemRecord) {
  EXPECT_EQ(FatalMessageOf("C:\\MAIN", kNodeFile), "Possibly Corrupted Data File: C:\\MAIN\\SYSDAT1.DAT");
  EXPECT_TRUE(test::ReadFileBytes(bbs_.MainHost("SYSDAT1.DAT")).empty())
      << "created empty by the count's open";
  EXPECT_FALSE(test::HostFileExists(bbs_.NodeHost("NODE.DAT")));
}

// The tree has no directory NOWHERE, so the create itself fails and the message names the open,
// not corrupted data.
TEST_F(DefaultFilesTest, AFileThatCannotBeCreatedIsUnableToOpen) {
  EXPECT_EQ(FatalMessageOf("C:\\NOWHERE", "SYSDAT1.DAT"), "Unable to open: C:\\NOWHERE\\SYSDAT1.DAT");
}

}  // namespace
