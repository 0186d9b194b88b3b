#include "dataset/data_set.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dataset/flag_bits.h"
#include "dataset_fixture.h"
#include "support/child.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::BbsTree;

class DataSetTest : public test::DataSetFixture {};

TEST_F(DataSetTest, OpenDataSetCreatesMissingFilesAndLeavesTheUserFilesOpen) {
  OpenDataSet();
  EXPECT_EQ(ConferenceCount, 0);
  EXPECT_EQ(FileAreaCount, 0);
  for (const char* name :
       {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX"})
    EXPECT_TRUE(test::HostFileExists(bbs_.MainHost(std::string("MWORK/") + name))) << name;
  EXPECT_EQ(UsersFile.IsOpen, 1);
  EXPECT_EQ(UsersSpmFile.IsOpen, 1);
  EXPECT_EQ(UsersSpfFile.IsOpen, 1);
  EXPECT_EQ(UsersIndexFile.IsOpen, 1);
  EXPECT_EQ(AliasIndexFile.IsOpen, 1);
  EXPECT_STREQ(AliasIndexFile.FileName, "C:\\MAIN\\MWORK\\ALIAS.IDX");
  EXPECT_EQ(SysDat1File.IsOpen, 0);
  EXPECT_EQ(MconfFile.IsOpen, 0);
  EXPECT_EQ(FareaFile.IsOpen, 0);
  // SYSDAT1.DAT is closed again by now, but its Record must still hold the bytes that were read.
  const std::vector<std::uint8_t> record = BbsTree::PatternRecord(1);
  EXPECT_EQ(std::memcmp(&SysDat1File.Record, record.data(), record.size()), 0);
}

TEST_F(DataSetTest, CountsWholeConferenceAndFileAreaRecords) {
  // 3172 bytes are three whole records of 1024 and 100 bytes left over, which must not count as a
  // fourth.
  test::WriteFileBytes(bbs_.MainHost("MWORK/MCONF.DAT"), std::vector<std::uint8_t>(3 * 1024 + 100));
  test::WriteFileBytes(bbs_.MainHost("MWORK/FAREA.DAT"), std::vector<std::uint8_t>(2 * 4096));
  OpenDataSet();
  EXPECT_EQ(ConferenceCount, 3);
  EXPECT_EQ(FileAreaCount, 2);
}

TEST_F(DataSetTest, OpenersBuildTheirStandardNames) {
  USERS_IDX index;
  // Only selector 0 stands for the standard name; 2 and -1 must open nothing.
  index.Open(2);
  index.Open(-1);
  EXPECT_EQ(index.IsOpen, 0);
  index.Open(0);  // a plain 0, not ambiguous with Open(path)
  EXPECT_STREQ(index.FileName, "C:\\MAIN\\MWORK\\USERS.IDX");
  index.Open(7);
  EXPECT_EQ(index.IsOpen, 1) << "another selector leaves the object as it was";

  // The conference number is padded to four digits but never cut: 7 gives M0007 and 12345 gives
  // M12345. MhdrFile is opened three times in a row, so each Open must also cope with an object
  // that is already open.
  struct Case {
    std::function<void()> open;
    const char* file_name;
  } cases[] = {
      {[] { MhdrFile.Open(7); }, "C:\\MAIN\\MWORK\\M0007.HDR"},
      {[] { MhdrFile.Open(12345); }, "C:\\MAIN\\MWORK\\M12345.HDR"},
      {[] { MhdrFile.Open(0); }, "C:\\MAIN\\MWORK\\M0000.HDR"},
      {[] { EventsFile.Open("x.dat"); }, "C:\\NODE1\\NWORK\\X.DAT"},
      {[] { DoorsTmpFile.Open(); }, "C:\\NODE1\\NWORK\\DOORS.TMP"},
      {[] { WhosOnFile.Open(); }, "C:\\MAIN\\MWORK\\WHOSON.DAT"},
      {[] { NetworkFile.Open(); }, "C:\\MAIN\\MWORK\\NETWORK.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    c.open();
  }
  // Conference 0 was the last of the three opens, so its name is the one that stays.
  EXPECT_STREQ(MhdrFile.FileName, "C:\\MAIN\\MWORK\\M0000.HDR");
  EXPECT_STREQ(EventsFile.FileName, "C:\\NODE1\\NWORK\\X.DAT");
  EXPECT_TRUE(test::HostFileExists(bbs_.MainHost("MWORK/M0007.HDR")));
  EXPECT_TRUE(test::HostFileExists(bbs_.MainHost("MWORK/M12345.HDR")));
  // The file may carry the caller's spelling or the upper-cased one on the host.
  EXPECT_TRUE(test::HostFileExists(bbs_.NodeHost("NWORK/x.dat")) ||
              test::HostFileExists(bbs_.NodeHost("NWORK/X.DAT")));
}

TEST_F(DataSetTest, APathTooLongForItsBufferIsNeverOpenedCut) {
  // c:\main\ and 70 more characters: MWORK\MCONF.DAT no longer fits. The
  // message shows the path cut and upper-cased.
  std::snprintf(MainDirectory, sizeof MainDirectory, "c:\\main\\%s", std::string(70, 'd').c_str());
  // Collects the messages in place of the default handler, so that Open returns 0 here and the
  // test goes on.
  test::FatalCapture fatal;
  EXPECT_EQ(MconfFile.Open(), 0);
  EXPECT_EQ(MconfFile.IsOpen, 0);
  // An event file's name that does not even fit its relative name.
  EXPECT_EQ(EventsFile.Open(std::string(80, 'e').c_str()), 0);
  EXPECT_EQ(EventsFile.IsOpen, 0);
  // Both texts are cut to 80 characters. The first keeps 78 for the directory and ends in "\M";
  // the second has 15 before the name and so keeps 65 of the 80 letters E.
  const std::vector<std::string> expected = {
      "Unable to open: " + ("C:\\MAIN\\" + std::string(70, 'D') + "\\MWORK\\MCONF.DAT").substr(0, 80),
      "Unable to open: " + ("C:\\NODE1\\NWORK\\" + std::string(80, 'E')).substr(0, 80)};
  EXPECT_EQ(fatal.messages(), expected);
}

TEST_F(DataSetTest, CloseAllStreamsClosesRecordFilesAndOtherStreamsOnce) {
  OpenDataSet();
  // A stream that belongs to no record file object; CloseAllStreams has to find it as well.
  platform::Stream* message_file = SharedOpen("C:\\MAIN\\MWORK\\M0001.TXT", "w+b", 0x40);
  ASSERT_NE(message_file, nullptr);
  CloseAllStreams();
  EXPECT_EQ(UsersFile.IsOpen, 0);
  EXPECT_EQ(AliasIndexFile.IsOpen, 0);
  EXPECT_FALSE(platform::IsOpen(message_file));
  CloseAllStreams();  // nothing is closed twice
  platform::Close(message_file);
}

const test::ChildRole kFailingNode("failing-node", [](test::Channel& channel, const test::ChildArgs&) {
  // The exit handler captures nothing, so what it needs is kept in statics that outlive this
  // function's frame.
  static test::Channel* report = &channel;
  static platform::Stream* message_file = nullptr;
  // Registered first, so it runs after CloseAllStreams.
  platform::RegisterExitHandler([] {
    const bool all_closed = UsersFile.IsOpen == 0 && UsersSpmFile.IsOpen == 0 && UsersSpfFile.IsOpen == 0 &&
                            UsersIndexFile.IsOpen == 0 && AliasIndexFile.IsOpen == 0 &&
                            NodeFile.IsOpen == 0 && !platform::IsOpen(message_file);
    report->Send(all_closed ? "closed" : "open");
  });
  test::EnterDataDirectories();
  OpenDataSet();
  NodeFile.Open();
  message_file = SharedOpen("C:\\MAIN\\MWORK\\M0001.TXT", "w+b", 0x40);
  // Ends the process with exit code 1, which starts the exit handlers; the report is sent from
  // there.
  return static_cast<int>(DefaultFatalError("Possibly Corrupted Data File: %s", "X"));
});

TEST_F(DataSetTest, AFatalErrorAfterStartUpStillClosesEveryFileAtExit) {
  test::ChildProcess child(kFailingNode);
  child.channel().Expect("closed");
  EXPECT_EQ(child.Wait(), 1);
}

// Bits count from the lowest bit of byte 0. With first bit 11 in 3 bytes, byte 0 stays, byte 1
// keeps bits 8 to 10 (0x07) and byte 2 is cleared. A negative first bit clears from bit 0, and one
// at or past the end clears nothing. The bitmap is 3 bytes long in each case, so a write beyond a
// shorter length shows up.
TEST(ClearFlagBitsTest, ClearsExactlyTheBitsFromFirstBitToTheEnd) {
  struct Case {
    std::int16_t first_bit;
    std::int16_t bytes;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {11, 3, {0xFF, 0x07, 0x00}}, {19, 3, {0xFF, 0xFF, 0x07}}, {0, 2, {0x00, 0x00, 0xFF}},
      {24, 3, {0xFF, 0xFF, 0xFF}}, {30, 3, {0xFF, 0xFF, 0xFF}}, {2, 1, {0x03, 0xFF, 0xFF}},
      {-5, 1, {0x00, 0xFF, 0xFF}}, {0, 0, {0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_bit << "/" << c.bytes);
    std::vector<std::uint8_t> bitmap(3, 0xFF);
    ClearFlagBits(bitmap.data(), c.first_bit, c.bytes);
    EXPECT_EQ(bitmap, c.expected);
  }
}

}  // namespace
