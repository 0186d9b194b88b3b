// tavrin-admin locks: the host's lock table of one data file, ours and other
// programs' locks alike, with their holders, and the sharing claims.

#include <gmock/gmock.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "platform/platform.h"
#include "support/foreign_locker.h"

namespace {

using test::Json;

// A node with NODE.DAT open for update and record 2 locked; it tells its
// process id and keeps both until the test ends.
const test::ChildRole kNode("locks-node", [](test::Channel& channel, const test::ChildArgs&) {
  // Asking for write access while denying nothing to others leaves one claim, "write", which the
  // test later expects as the sole entry under "sharing".
  const platform::OpenResult node =
      platform::Open("C:\\NODE1\\NODE.DAT", platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone);
  // Records count from 1, so offset 4096 with length 4096 is record 2, bytes 4096 to 8191. A
  // failed open or lock ends the child before it sends anything, so a process id on the channel
  // means the lock is held.
  if (node.status != platform::Status::kOk ||
      platform::Lock(node.stream, 4096, 4096) != platform::Status::kOk)
    return 2;
  channel.Send(std::to_string(getpid()));
  // Blocks here because the host drops the lock and the claim as soon as the process ends.
  channel.Receive();
  return 0;
});

// A small tree written by hand instead of by init, so each file's size and contents are known.
// LocksJson asks the program about one file of it and hands the parsed answer to the test.
class LocksCommandTest : public test::AdminFixture {
 protected:
  void SetUp() override {
    test::MakeDirectory(root_ / "NODE1");
    // Three records of zeros, so the locks on record 2 and from record 3 on both start inside the
    // file. NOTES.TXT has no record layout, which gives the case of a null record size.
    test::WriteFileBytes(root_ / "NODE1/NODE.DAT", std::vector<std::uint8_t>(3 * 4096));
    test::WriteFileBytes(root_ / "NODE1/NOTES.TXT", std::vector<std::uint8_t>(100));
  }

  // Works only for files the command accepts, since it expects exit code 0. Parsing is told not to
  // throw: output that is not JSON comes back as a discarded value and is printed with the
  // failure.
  Json LocksJson(const std::string& file) {
    const test::ProgramResult listed = Admin({"--json", "locks", file});
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    Json value = Json::parse(listed.output, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << listed.output;
    return value;
  }
};

TEST_F(LocksCommandTest, ListsOursAndAForeignProgramsLocksWithTheirRecordsAndHolders) {
  test::ScopedEnv drives("DOS_DRIVES", "C=" + root_.path());
  test::ChildProcess node(kNode);
  // Returns only once the child holds its lock, so the listing below cannot run too early.
  const std::string node_pid = node.channel().Receive();
  test::ForeignLocker peer(root_ / "NODE1/NODE.DAT");
  if (peer.Unavailable()) GTEST_SKIP() << "python3 is not available";
  ASSERT_TRUE(peer.started());
  // Length 0 means to the end of the file, however far it grows, hence the null length and the
  // open record range expected below. The range starts at 8192, just after the child's last byte
  // 8191, so the two locks do not conflict.
  ASSERT_EQ(peer.LockShared(2 * 4096, 0), "ok");

  const Json listed = LocksJson("NODE1/NODE.DAT");
  EXPECT_EQ(listed.at("file"), "C:\\NODE1\\NODE.DAT");
  EXPECT_EQ(listed.at("record_size"), 4096);
  ASSERT_EQ(listed.at("locks").size(), 2u) << listed;
  // The child's command name is not fixed by the test, so it is taken from the answer and used
  // again in the expected values. The check below that it is a string keeps this from hiding a
  // missing name.
  const Json node_command = listed.at("locks").at(0).at("holder").at("command");
  // "records" holds the first and last record touched: 4096 / 4096 + 1 = 2 and 8191 / 4096 + 1 =
  // 2.
  const Json ours = {
      {"offset", 4096},    {"length", 4096},
      {"records", {2, 2}}, {"type", "write"},
      {"kind", "ofd"},     {"holder", {{"pid", std::stoll(node_pid)}, {"command", node_command}}}};
  const Json theirs = {{"offset", 8192},          {"length", nullptr},
                       {"records", {3, nullptr}}, {"type", "read"},
                       {"kind", "posix"},         {"holder", {{"pid", peer.pid()}, {"command", "python3"}}}};
  // Comparing the whole array also fixes the order, lower offset first, and fails on an extra
  // field.
  EXPECT_EQ(listed.at("locks"), Json::array({ours, theirs}));
  EXPECT_TRUE(node_command.is_string()) << listed;
  // The claim's holder in the same shape as a lock's, as top gives both.
  EXPECT_EQ(listed.at("sharing"),
            Json::array({Json{{"claim", "write"},
                              {"holder", {{"pid", std::stoll(node_pid)}, {"command", node_command}}}}}));

  const test::ProgramResult text = Admin({"locks", "NODE1/NODE.DAT"});
  EXPECT_EQ(text.exit_code, 0);
  // The text gives the last byte itself, 4096 + 4096 - 1 = 8191, where the JSON gives a length.
  EXPECT_THAT(text.output,
              ::testing::HasSubstr("bytes 4096 to 8191, record 2: write ofd lock, process " + node_pid));
  EXPECT_THAT(text.output,
              ::testing::HasSubstr("bytes 8192 to the end, records 3 to the end: read posix lock, process " +
                                   std::to_string(peer.pid()) + " (python3)"));
}

TEST_F(LocksCommandTest, AFileWithoutLocksOrLayoutOrThatIsMissing) {
  const Json unknown = LocksJson("NODE1/NOTES.TXT");
  EXPECT_EQ(unknown, (Json{{"file", "C:\\NODE1\\NOTES.TXT"},
                           {"record_size", nullptr},
                           {"asked_the_file_system", false},
                           {"locks", Json::array()},
                           {"sharing", Json::array()}}));
  // A file that does not exist is a failure of the command, exit 1, while leaving out the file
  // name is a usage error, exit 2.
  const test::ProgramResult missing = Admin({"locks", "NODE1/NONE.DAT"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.output, ::testing::HasSubstr("no C:\\NODE1\\NONE.DAT"));
  EXPECT_EQ(Admin({"locks"}).exit_code, 2);
}

// The lock file's locks are told as the claims they are: the file whose
// slot each lies in and what its bytes stand for, not their offsets, which
// run to 17 digits.
TEST_F(LocksCommandTest, TheLockFilesLocksAreToldByTheirFilesAndClaims) {
  // The three opens cover write access alone, deny-write alone and both together; the last must
  // show as one range, bytes 1 to 2.
  const struct {
    const char* file;
    platform::OpenMode mode;
    platform::Sharing sharing;
  } opens[] = {
      {"C:\\NODE1\\NODE.DAT", platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone},
      {"C:\\NODE1\\NOTES.TXT", platform::OpenMode::kRead, platform::Sharing::kDenyWrite},
      {"C:\\NODE1\\BOTH.DAT", platform::OpenMode::kReadWrite, platform::Sharing::kDenyWrite},
  };
  test::WriteFileBytes(root_ / "NODE1/BOTH.DAT", std::vector<std::uint8_t>(10));
  // The streams stay open until both listings are done, since a claim lasts only as long as its
  // open.
  std::vector<platform::Stream*> streams;
  for (const auto& open : opens) {
    const platform::OpenResult opened = platform::Open(open.file, open.mode, open.sharing);
    ASSERT_EQ(opened.status, platform::Status::kOk) << open.file;
    streams.push_back(opened.stream);
  }
  test::ForeignLocker peer(root_ / "NODE1/SHARING.LCK");
  if (peer.Unavailable()) GTEST_SKIP() << "python3 is not available";
  ASSERT_TRUE(peer.started());
  constexpr std::uint64_t kNobodysSlot = 0x3039;  // no name of NODE1 hashes to it
  // A slot is 8 bytes wide, so slot 0x3039 (12345) starts at 98760 and this locks its byte 4, at
  // 98764.
  ASSERT_EQ(peer.LockShared(kNobodysSlot * 8 + 4, 1), "ok");
  // Bytes 98830 to 98833: the last two of slot 12353 and the first two of slot 12354. No single
  // slot holds the range, so it must be listed by plain offsets.
  ASSERT_EQ(peer.LockShared(kNobodysSlot * 8 + 70, 4), "ok");  // across two slots

  // Stops at the bracket because this process's command name is not fixed here; the foreign one is
  // known and is matched to the end of its line.
  const std::string ours = ": read ofd lock, process " + std::to_string(getpid()) + " (";
  const std::string theirs = ": read posix lock, process " + std::to_string(peer.pid()) + " (python3)\n";
  const std::string across = std::to_string(kNobodysSlot * 8 + 70);
  const std::string lines[] = {
      "  NODE.DAT's slot, byte 1 (an open with write access)" + ours,
      "  NOTES.TXT's slot, byte 2 (a deny-write open)" + ours,
      "  BOTH.DAT's slot, bytes 1 to 2 (an open with write access; a deny-write open)" + ours,
      "  slot 0x3039 (no file of the directory has it), byte 4 (a look at the writers)" + theirs,
      "  bytes " + across + " to " + std::to_string(kNobodysSlot * 8 + 73) + theirs,
  };
  const test::ProgramResult text = Admin({"locks", "NODE1/SHARING.LCK"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.output, ::testing::HasSubstr("C:\\NODE1\\SHARING.LCK, a lock file of sharing modes"));
  for (const std::string& line : lines) EXPECT_THAT(text.output, ::testing::HasSubstr(line));
  const Json listed = LocksJson("NODE1/SHARING.LCK");
  for (const Json& lock : listed.at("locks")) {
    SCOPED_TRACE(lock.dump());
    // Tests both directions: a lock inside one slot must have a claim and the one across two slots
    // must not. Reading "offset" from each lock also requires that a claim does not replace it.
    EXPECT_EQ(lock.contains("claim"), lock.at("offset") != kNobodysSlot * 8 + 70) << "and its offset still";
  }
  for (platform::Stream* stream : streams) platform::Close(stream);
}

// Every data file has its record size, as top shows it, whether or not show
// prints its records.
TEST_F(LocksCommandTest, EveryDataFileIsListedWithItsRecordSize) {
  // NODE9 is a new name, as SetUp has already made a NODE1 by hand.
  ASSERT_EQ(Admin({"init", "MAIN", "NODE9"}).exit_code, 0);
  ASSERT_EQ(Admin({"user", "add", "MAIN", "ANN"}).exit_code, 0);  // the data set's files
  const struct {
    const char* file;
    int record_size;
  } cases[] = {
      {"MAIN/MWORK/USERS.IDX", 65},    {"MAIN/MWORK/ALIAS.IDX", 65},   {"MAIN/MWORK/USERS.SPM", 13},
      {"MAIN/MWORK/USERS.SPF", 1},     {"MAIN/MWORK/MCONF.DAT", 1024}, {"MAIN/MWORK/FAREA.DAT", 4096},
      {"MAIN/MWORK/WHOSON.DAT", 4096}, {"NODE9/NODE.DAT", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(LocksJson(c.file).at("record_size"), c.record_size);
    // The words on both sides pin the whole number, and "bytes" stays plural even for the 1-byte
    // records of USERS.SPF.
    EXPECT_THAT(Admin({"locks", c.file}).output,
                ::testing::HasSubstr(", records of " + std::to_string(c.record_size) + " bytes\n"));
  }
}

}  // namespace
