/*
 * Checks how messages sent and messages waiting are counted in USERS.DAT and USERS.SPM. The
 * fixture writes both files from seeded images in users_ and spm_, opens the data set and fills
 * the name indexes. A test then calls the counting functions, edits the images into what the files
 * should hold and compares whole files, so a stray byte shows up as well as a wrong count. Counts
 * on disk accumulate, so loops over cases that change them either write the images back first or
 * compare with a snapshot. Later tests make reads fail and run several processes at once to show
 * that no count is lost.
 */
#include "dataset/user_records.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "dataset_fixture.h"
#include "platform/fault_injection.h"
#include "support/child.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::BbsTree;

constexpr std::size_t kUserSize = sizeof(USERSDATA);
constexpr std::size_t kSpmSize = sizeof(USERSSUPMESSAGES);
constexpr std::int16_t kConferences = 3;
constexpr int kUsers = 4;

// User numbers start at 1, so the record begins at (user - 1) * kUserSize and the count is the 4
// bytes at offset 448 in it. The offset is written by hand, which checks the file layout
// independently of the structure's members.
std::int32_t SentOf(const std::vector<std::uint8_t>& file, int user) {
  std::int32_t sent;
  std::memcpy(&sent, file.data() + (user - 1) * kUserSize + 448, 4);
  return sent;
}

// The record number starts at 1 too and is the combined user and conference number that Record()
// gives. The count is the 16-bit value at offset 8.
std::int16_t WaitingOf(const std::vector<std::uint8_t>& file, std::int32_t record) {
  std::int16_t waiting;
  std::memcpy(&waiting, file.data() + (record - 1) * kSpmSize + 8, 2);
  return waiting;
}

// Changes the image in memory only; WriteFiles() has to follow before the counting code can see
// the new value.
void SetSent(std::vector<std::uint8_t>& file, int user, std::int32_t sent) {
  std::memcpy(file.data() + (user - 1) * kUserSize + 448, &sent, 4);
}

void SetWaiting(std::vector<std::uint8_t>& file, std::int32_t record, std::int16_t waiting) {
  std::memcpy(file.data() + (record - 1) * kSpmSize + 8, &waiting, 2);
}

// A BBS of kConferences conferences and kUsers users whose records are full
// of seeded bytes (every flag set, reserved areas not zero): ALICE (1), BOB
// (2, alias "THE BUILDER"), CAROL (3, known only by her alias "CC") and DAVE
// (4), with 10 * u messages sent and r messages waiting in USERS.SPM record
// r. ZERO has user number 0, GHOST (9) has no records, and BEYOND (5) has a
// USERS.DAT record but none in USERS.SPM.
class MailCountersTest : public test::DataSetFixture {
 protected:
  MailCountersTest() {
    // Three 1024-byte records make three conferences. They must be on disk before OpenDataSet(),
    // because ConferenceCount follows from this file and is 0 without it.
    test::WriteFileBytes(bbs_.MainHost("MWORK/MCONF.DAT"), std::vector<std::uint8_t>(kConferences * 1024));
    users_ = BbsTree::PatternRecord(11, (kUsers + 1) * kUserSize);
    spm_ = BbsTree::PatternRecord(12, kUsers * kConferences * kSpmSize);
    // One user more than kUsers: BEYOND gets a USERS.DAT record here, while spm_ ends with user 4.
    for (int u = 1; u <= kUsers + 1; ++u) SetSent(users_, u, 10 * u);
    for (std::int32_t r = 1; r <= kUsers * kConferences; ++r) {
      SetWaiting(spm_, r, static_cast<std::int16_t>(r));
      // Byte 12 holds flags. With all eight bits set, a record that was written shows 0x03 there
      // and an untouched one still shows 0xFF.
      spm_[(r - 1) * kSpmSize + 12] = 0xFF;
    }
    WriteFiles();
    OpenDataSet();
    const struct {
      USERS_IDX& index;
      const char* name;
      std::uint16_t user;
    } entries[] = {{UsersIndexFile, "ALICE", 1},       {UsersIndexFile, "BOB", 2},
                   {AliasIndexFile, "THE BUILDER", 2}, {AliasIndexFile, "CC", 3},
                   {UsersIndexFile, "DAVE", 4},        {UsersIndexFile, "ZERO", 0},
                   {UsersIndexFile, "GHOST", 9},       {UsersIndexFile, "BEYOND", 5}};
    for (const auto& e : entries) e.index.AddName(e.name, e.user);
  }

  void WriteFiles() {
    test::WriteFileBytes(UsersPath(), users_);
    test::WriteFileBytes(SpmPath(), spm_);
  }
  std::string UsersPath() const { return bbs_.MainHost("MWORK/USERS.DAT"); }
  std::string SpmPath() const { return bbs_.MainHost("MWORK/USERS.SPM"); }
  std::vector<std::uint8_t> Users() const { return test::ReadFileBytes(UsersPath()); }
  std::vector<std::uint8_t> Spm() const { return test::ReadFileBytes(SpmPath()); }
  // BOB (2) in conference 3 has record (2 - 1) * 3 + 3 = 6, and DAVE (4) in conference 3 has
  // record 12, the last one in spm_.
  static std::int32_t Record(std::uint16_t user, std::int16_t conference) {
    return (user - 1) * kConferences + conference;
  }

  std::vector<std::uint8_t> users_;  // the files as written, then as expected
  std::vector<std::uint8_t> spm_;
  test::FatalCapture fatal_;
  test::PauseCounter pauses_;
};

// With 10 conferences, user 3 and conference 4 give 2 * 10 + 4 = 24. The last case reaches the
// lowest 32-bit value: 65535 * -32768 - 32768 = -2147483648.
TEST(SpmRecordNumberTest, TakesUserMinusOneUnsignedAndTheOtherOperandsSigned) {
  struct Case {
    std::int16_t conferences;
    std::uint16_t user;
    std::int16_t conference;
    std::int32_t record;
  } cases[] = {
      {10, 3, 4, 24},
      {10, 1, 1, 1},
      {10, 0, 1, 655351},  // user - 1 wraps to 65535
      {32767, 65535, 32767, 65534 * 32767 + 32767},
      {-1, 2, 1, 0},
      {10, 1, -1, -1},
      {-32768, 0, -32768, INT32_MIN},
  };
  // ConferenceCount is a global of the data layer, so it is put back for the tests that run later
  // in this process.
  const std::int16_t saved = ConferenceCount;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conferences << " " << c.user << " " << c.conference);
    ConferenceCount = c.conferences;
    EXPECT_EQ(SpmRecordNumber(c.user, c.conference), c.record);
  }
  ConferenceCount = saved;
}

// The order of the two steps matters: a negative exact sum becomes 0 first, and what remains is
// then cut to 16 bits. So -30000 + -30000 = -60000 gives 0, where wrapping first would give 5536.
// 30000 + 30000 = 60000 is not negative and wraps to 60000 - 65536 = -5536.
TEST_F(MailCountersTest, WaitingCountsFloorTheExactSumAndWrapIn16Bits) {
  struct Case {
    std::int16_t waiting, delta, result;
  } cases[] = {
      {5, -7, 0},          {5, -5, 0},         {0, -1, 0},         {32767, 1, -32768},
      {-32768, -1, 0},     {-5, 3, 0},         {-5, 10, 5},        {30000, 30000, -5536},
      {-30000, -30000, 0}, {-32768, 32767, 0}, {32767, 32767, -2}, {100, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.waiting << " + " << c.delta);
    const std::int32_t record = Record(2, 3);
    SetWaiting(spm_, record, c.waiting);
    WriteFiles();
    // The lower-case name must still find the index entry "BOB".
    AdjustWaiting("bob", 3, c.delta);
    SetWaiting(spm_, record, c.result);
    spm_[(record - 1) * kSpmSize + 12] = 0x03;  // flags 2 to 7 cleared
    EXPECT_EQ(Spm(), spm_);
    EXPECT_EQ(Users(), users_);
    // Back to 0xFF, so that the next case starts with uncleared flags. The case with delta 0
    // expects the clearing too: the record is written even when its count stays the same.
    spm_[(record - 1) * kSpmSize + 12] = 0xFF;
  }
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(MailCountersTest, CountMessageCleansTheRecordsItWritesAndKeepsTheRest) {
  SetSent(users_, 1, 41);
  SetWaiting(spm_, Record(2, 1), 32767);
  WriteFiles();
  CountMessage("Alice", "Bob", 1);

  SetSent(users_, 1, 42);
  // ALICE is user 1, so her record starts at offset 0 of the image and the offsets here need no
  // base.
  std::uint8_t* flags = users_.data() + 458;
  flags[1] &= 0x03;  // flags 8 and 9 stay, 10 to 15 go
  // Clears bytes 460 to 467 after the two flag bytes that keep something; the next line clears 468
  // up to 468 + 556 = 1024.
  std::memset(flags + 2, 0, 8);
  std::memset(users_.data() + 468, 0, 556);
  // The exact sum 32767 + 1 = 32768 is positive, so the floor at 0 does not apply and the count
  // wraps.
  SetWaiting(spm_, Record(2, 1), -32768);
  spm_[(Record(2, 1) - 1) * kSpmSize + 12] = 0x03;
  EXPECT_EQ(Users(), users_);
  EXPECT_EQ(Spm(), spm_);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(MailCountersTest, MessagesSentWrapsIn32Bits) {
  struct Case {
    std::int32_t sent, result;
  } cases[] = {{INT32_MAX, INT32_MIN}, {-1, 0}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    SetSent(users_, 4, c.sent);
    WriteFiles();
    // NOBODY is in neither index, so just the sender's count moves. Unlike the waiting count it
    // has no floor: a negative result such as INT32_MIN is stored as it is.
    CountMessage("DAVE", "NOBODY", 2);
    EXPECT_EQ(SentOf(Users(), 4), c.result);
  }
}

TEST_F(MailCountersTest, SenderAndRecipientAreCountedIndependentlyAndThroughAliases) {
  struct Case {
    const char* from;
    const char* to;
    std::int32_t sender;     // user whose MessagesSent grows, or 0
    std::int32_t recipient;  // user whose waiting count grows, or 0
  } cases[] = {
      {"ALICE", "NOBODY", 1, 0},   {"NOBODY", "DAVE", 0, 4},  {"cc", "the builder", 3, 2},
      {"THE BUILDER", "CC", 2, 3}, {"NOBODY", "NOONE", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    // The files are not written back between cases, so each case is measured against its own
    // snapshot.
    const std::vector<std::uint8_t> users_before = Users(), spm_before = Spm();
    CountMessage(c.from, c.to, 2);
    const std::vector<std::uint8_t> users_after = Users(), spm_after = Spm();
    for (int u = 1; u <= kUsers; ++u) {
      EXPECT_EQ(SentOf(users_after, u) - SentOf(users_before, u), u == c.sender ? 1 : 0) << u;
      for (std::int16_t k = 1; k <= kConferences; ++k)
        EXPECT_EQ(WaitingOf(spm_after, Record(u, k)) - WaitingOf(spm_before, Record(u, k)),
                  u == c.recipient && k == 2 ? 1 : 0)
            << u << "/" << k;
    }
    // Without a known sender the whole of USERS.DAT must stay the same, which also rules out a
    // record being cleaned without being counted.
    if (c.sender == 0) {
      EXPECT_EQ(users_after, users_before);
    }
    if (c.recipient == 0) {
      EXPECT_EQ(spm_after, spm_before);
    }
  }
}

// GHOST would need USERS.DAT record 9 of 5, and BEYOND would need USERS.SPM record (5 - 1) * 3 + 1
// = 13 of 12.
TEST_F(MailCountersTest, MissingRecordsAndConferencesOutOfRangeChangeNothing) {
  struct Case {
    const char* title;
    void (*call)();
  } cases[] = {
      {"conference 0", [] { CountMessage("NOBODY", "BOB", 0); }},
      {"conference past the count", [] { CountMessage("NOBODY", "BOB", kConferences + 1); }},
      {"negative conference", [] { AdjustWaiting("BOB", -1, 5); }},
      {"every user, conference 0", [] { AdjustWaitingAll(0, 5); }},
      {"every user, conference past the count", [] { AdjustWaitingAll(kConferences + 1, 5); }},
      {"user 0", [] { CountMessage("ZERO", "ZERO", 1); }},
      {"users without records", [] { CountMessage("GHOST", "GHOST", 1); }},
      {"a user without USERS.SPM records", [] { AdjustWaiting("BEYOND", 1, 5); }},
      {"an unknown name", [] { AdjustWaiting("NOBODY", 1, 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.call();
    EXPECT_EQ(Users(), users_);
    EXPECT_EQ(Spm(), spm_);
    EXPECT_EQ(HoldLock, 0);
    for (const char* file_name : {UsersFile.FileName, UsersSpmFile.FileName}) {
      platform::Stream* other = SharedOpen(file_name, "rb", 0x40);
      // A lock still held in the first 1 MiB of the file would make this second stream's request
      // fail. The range is unlocked and closed again so that the next case meets no lock of the
      // test's own.
      EXPECT_EQ(LockRange(other, 0, 1u << 20), 0) << file_name << ": no lock left behind";
      UnlockRange(other, 0, 1u << 20);
      platform::Close(other);
    }
  }
  EXPECT_TRUE(fatal_.messages().empty());
  EXPECT_EQ(pauses_.pauses(), 0);
}

// The conference matters to the waiting count alone: ALICE goes from 10 to 11 even when the
// conference is out of range, while USERS.SPM stays byte for byte as it was.
TEST_F(MailCountersTest, TheSenderIsCountedWhateverTheConference) {
  std::vector<std::uint8_t> sent_once = users_;  // ALICE's record counted once and cleaned
  SetSent(sent_once, 1, 10 + 1);
  sent_once[458 + 1] &= 0x03;
  std::memset(sent_once.data() + 458 + 2, 0, 8);
  std::memset(sent_once.data() + 468, 0, 556);
  for (const std::int16_t conference : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{kConferences + 1}}) {
    SCOPED_TRACE("conference " + std::to_string(conference));
    WriteFiles();
    CountMessage("ALICE", "BOB", conference);
    EXPECT_EQ(Users(), sent_once);
    EXPECT_EQ(Spm(), spm_);
  }
  // With no MCONF.DAT there is no conference at all.
  CloseAllStreams();
  // The streams are closed before the file goes, and the data set is opened again so that
  // ConferenceCount is set afresh.
  std::filesystem::remove(bbs_.MainHost("MWORK/MCONF.DAT"));
  OpenDataSet();
  ASSERT_EQ(ConferenceCount, 0);
  // The loop left ALICE at 11 on disk; writing the images back makes sent_once the right
  // expectation again.
  WriteFiles();
  CountMessage("ALICE", "BOB", 1);
  EXPECT_EQ(Users(), sent_once);
  EXPECT_EQ(Spm(), spm_);
}

TEST_F(MailCountersTest, AFailedReadOrLengthQueryLosesNoCount) {
  // A held read that fails must not pass for a missing record, nor the length
  // query that then tells a failure from a record past the end: either would
  // drop the count. Every read of one CountMessage fails once in turn, alone
  // and with the length query after it failing too.
  platform::ClearFaults();
  // A run without faults finds out how many reads there are to fail. Its own counts are undone by
  // WriteFiles() in the loop.
  CountMessage("ALICE", "BOB", 1);
  const std::uint32_t reads = platform::CheckpointCalls(platform::FaultPoint::kRead);
  ASSERT_GT(reads, 0u);
  for (const bool length_fails : {false, true}) {
    for (std::uint32_t skip = 0; skip < reads; ++skip) {
      SCOPED_TRACE(testing::Message() << "read " << skip << (length_fails ? ", length query" : ""));
      WriteFiles();
      platform::ClearFaults();
      // Lets skip reads through and then fails one with EIO.
      platform::InjectFault(platform::FaultPoint::kRead, {EIO, skip, 1});
      if (length_fails) platform::InjectFault(platform::FaultPoint::kSeek, {EIO, 0, 1});
      CountMessage("ALICE", "BOB", 1);
      // Shows that the fault was really met; a case in which nothing failed would otherwise pass
      // unnoticed.
      EXPECT_EQ(platform::InjectedFailures(platform::FaultPoint::kRead), 1u);
      EXPECT_EQ(platform::InjectedFailures(platform::FaultPoint::kSeek), length_fails ? 1u : 0u);
      platform::ClearFaults();
      EXPECT_EQ(SentOf(Users(), 1), 11);
      // BOB's record for conference 1 is number 4, so its count must go from 4 to 5: neither lost
      // nor added twice by the repeated read.
      EXPECT_EQ(WaitingOf(Spm(), Record(2, 1)), Record(2, 1) + 1);
      EXPECT_EQ(HoldLock, 0);
    }
  }
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(MailCountersTest, AdjustWaitingAllTreatsEveryUserRecordNumberThatHasACount) {
  // Five USERS.DAT records, four users' worth of USERS.SPM: user 5 is skipped.
  AdjustWaitingAll(2, -30000);
  // Conference 2 has records 2, 5, 8 and 11, whose counts equal their numbers. Even 11 - 30000 is
  // negative, so all four end at 0.
  for (int u = 1; u <= kUsers; ++u) {
    SetWaiting(spm_, Record(u, 2), 0);
    spm_[(Record(u, 2) - 1) * kSpmSize + 12] = 0x03;
  }
  EXPECT_EQ(Spm(), spm_);
  EXPECT_EQ(Users(), users_);

  // With USERS.DAT empty there are no users to go through, although USERS.SPM still has its 12
  // records.
  test::WriteFileBytes(UsersPath(), {});
  AdjustWaitingAll(1, 7);
  EXPECT_EQ(Spm(), spm_);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(MailCountersTest, AdjustWaitingAllStopsAtUser65534) {
  // With one conference the record number equals the user number, so the checks below can name
  // users directly.
  ConferenceCount = 1;
  // Growing a file fills it with zero bytes, so USERS.SPM records past the seeded 12 start at 0.
  // USERS.DAT gets a record for user 65535 as well, yet that user's count must stay 0.
  std::filesystem::resize_file(UsersPath(), 65535 * kUserSize);
  std::filesystem::resize_file(SpmPath(), 65536 * kSpmSize);
  AdjustWaitingAll(1, 5);
  const std::vector<std::uint8_t> spm = Spm();
  EXPECT_EQ(WaitingOf(spm, 1), 1 + 5);
  EXPECT_EQ(WaitingOf(spm, 65534), 5);
  EXPECT_EQ(WaitingOf(spm, 65535), 0);
  EXPECT_EQ(WaitingOf(spm, 65536), 0);
}

constexpr int kMessagesEach = 200;

const test::ChildRole kMessageCounter("message-counter", [](test::Channel& channel, const test::ChildArgs&) {
  // Waits as a node waits: each ends when the other process lets go.
  test::EnterDataDirectories();
  OpenDataSet();
  channel.Send("ready");
  if (channel.Receive() != "go") return 2;
  for (int n = 0; n < kMessagesEach; ++n) CountMessage("ALICE", "BOB", 3);
  return 0;
});

TEST_F(MailCountersTest, ProcessesCountingAtOnceLoseNoCount) {
  constexpr int kProcesses = 8;
  SetSent(users_, 1, 1000);
  SetWaiting(spm_, Record(2, 3), 100);
  WriteFiles();
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(std::make_unique<test::ChildProcess>(kMessageCounter));
  // Each child has the data set open before the first "go" is sent. Released one by one as they
  // start, early children could finish before the others begin, and the updates would hardly
  // overlap.
  for (auto& child : children) child->channel().Expect("ready");
  for (auto& child : children) child->channel().Send("go");
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  // 8 * 200 = 1600 messages take the sender from 1000 to 2600 and the waiting count from 100 to
  // 1700. Two processes that read the same old value would leave the total short.
  EXPECT_EQ(SentOf(Users(), 1), 1000 + kProcesses * kMessagesEach);
  EXPECT_EQ(WaitingOf(Spm(), Record(2, 3)), 100 + kProcesses * kMessagesEach);
}

}  // namespace
