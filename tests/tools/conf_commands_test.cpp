/*
 * Runs the admin tool's conf, user, msg, check and repair commands on a small board and compares
 * exit codes, printed text and the bytes of the data files. ConfCommandsTest builds the board MAIN
 * with three users before each test, while the walk-through starts from the bare fixture and adds
 * its own. Commands within a test act on the same files, so later expectations depend on the steps
 * before them. One test also starts a child process that holds USERS.SPM open as a running node
 * does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin_fixture.h"
#include "platform/platform.h"
#include "support/child.h"
#include "support/host.h"
#include "support/record_fields.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A node: USERS.SPM open for update from its start to its end, as the data
// set keeps it. args: the DOS path.
const test::ChildRole kNode("conf-node", [](test::Channel& channel, const test::ChildArgs& args) {
  const platform::OpenResult open =
      platform::Open(args.at(0).c_str(), platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone);
  // A failed open ends the child before it reports "running", so the parent never takes the file
  // for held when it is not.
  if (open.status != platform::Status::kOk) return 2;
  channel.Send("running");
  // Blocks until the parent sends its word; the file stays open for exactly that long.
  channel.Receive();
  platform::Close(open.stream);
  return 0;
});

// A BBS of one node with users ANN, BOB and CY.
class ConfCommandsTest : public test::AdminFixture {
 protected:
  // The order of the names matters: ANN becomes user 1, BOB user 2 and CY user 3, and the tests
  // compute expected text and counts from these numbers. EXPECT is used because ASSERT returns
  // from the function, which a constructor does not allow.
  ConfCommandsTest() {
    EXPECT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0);
    for (const char* name : {"ANN", "BOB", "CY"})
      EXPECT_EQ(Admin({"user", "add", "MAIN", name}).exit_code, 0);
  }
  // The user's MessagesWaiting in the conference, as `user waiting` prints it.
  std::string Waiting(const std::string& name, int conference, int delta = 0) {
    // The command adds delta to the count and prints the result, so the default of 0 reads a count
    // without changing it.
    return Admin({"user", "waiting", "MAIN", name, std::to_string(conference), std::to_string(delta)}).output;
  }
};

// Each add lays USERS.SPM out for one conference more; every count stays with
// its user and conference.
TEST_F(ConfCommandsTest, AddedConferencesKeepEveryUsersCounts) {
  EXPECT_EQ(Admin({"conf", "list", "MAIN"}).output, "no conferences: MWORK\\MCONF.DAT holds no record\n");
  EXPECT_EQ(Admin({"user", "mail", "MAIN", "ANN", "BOB", "1"}).exit_code, 1) << "no conference yet";
  const std::vector<std::string> names = {"ANN", "BOB", "CY"};
  for (int conferences = 1; conferences <= 3; ++conferences) {
    SCOPED_TRACE(conferences);
    const test::ProgramResult added = Admin({"conf", "add", "MAIN"});
    EXPECT_EQ(added.exit_code, 0);
    EXPECT_EQ(added.output, "added conference " + std::to_string(conferences) +
                                "; USERS.SPM and USERS.SPF laid out for " + std::to_string(conferences) +
                                (conferences == 1 ? " conference" : " conferences") + " of 3 users\n");
    // One 13-byte record for each pair of user and conference: with 2 conferences 3 x 2 x 13 = 78
    // bytes. USERS.SPF has one byte for each pair, here 6.
    EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/USERS.SPM").size(), 3u * conferences * 13);
    EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/USERS.SPF").size(), 3u * conferences);
    // A count new in each conference for each user, user x 10 + conference.
    for (int u = 1; u <= 3; ++u)
      EXPECT_EQ(Waiting(names[u - 1], conferences, u * 10 + conferences),
                names[u - 1] + ": user " + std::to_string(u) + ", conference " + std::to_string(conferences) +
                    ", MessagesWaiting " + std::to_string(u * 10 + conferences) + "\n");
    // Reads back the counts of earlier rounds too, since each add lays the file out anew. In round
    // 3 BOB must still have 21 in conference 1 and 22 in conference 2. No two pairs share a value,
    // so a count that landed at another user or conference shows.
    for (int u = 1; u <= 3; ++u)
      for (int k = 1; k <= conferences; ++k)
        EXPECT_NE(Waiting(names[u - 1], k).find("MessagesWaiting " + std::to_string(u * 10 + k) + "\n"),
                  std::string::npos)
            << names[u - 1] << " in conference " << k;
  }
  EXPECT_EQ(Admin({"conf", "list", "MAIN"}).output,
            "conference 1: C:\\MAIN\\MWORK\\M0001.HDR, no header file\n"
            "conference 2: C:\\MAIN\\MWORK\\M0002.HDR, no header file\n"
            "conference 3: C:\\MAIN\\MWORK\\M0003.HDR, no header file\n");
  const test::Json listed = test::Json::parse(Admin({"--json", "conf", "list", "MAIN"}).output);
  EXPECT_EQ(listed["conferences"].size(), 3u);
  EXPECT_EQ(listed["conferences"][2]["header_file"], "C:\\MAIN\\MWORK\\M0003.HDR");
  // A conference without a header file gives null here, which keeps it apart from a count of
  // headers.
  EXPECT_TRUE(listed["conferences"][2]["headers"].is_null());
  EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
  // Exit code 2 stands for a command line that cannot be understood, here a missing board and an
  // unknown subcommand; 1 is for a command that was understood but refused.
  EXPECT_EQ(Admin({"conf", "add"}).exit_code, 2);
  EXPECT_EQ(Admin({"conf", "drop", "MAIN"}).exit_code, 2);
}

// A node takes the number of conferences once, at its start: while one has
// the user files open no conference is added, and a line names its process.
TEST_F(ConfCommandsTest, NoConferenceIsAddedWhileANodeHasTheUserFilesOpen) {
  const Bytes before = test::ReadFileBytes(root_ / "MAIN/MWORK/USERS.SPM");
  {
    test::ChildProcess node(kNode, {"C:\\MAIN\\MWORK\\USERS.SPM"});
    // Without this wait conf add could run before the child has opened the file, and would then
    // succeed.
    node.channel().Expect("running");
    const test::ProgramResult refused = Admin({"conf", "add", "MAIN"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("tavrin-admin: C:\\MAIN\\MWORK\\USERS.SPM is open"), std::string::npos)
        << refused.output;
    if (!test::host::IsWindows()) {
      EXPECT_NE(refused.output.find("is open in process "), std::string::npos) << "the node's process";
    }
    EXPECT_NE(refused.output.find("no conference is added while a node runs"), std::string::npos);
    // Still empty, so the refusal comes before any conference record is written.
    EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/MCONF.DAT").size(), 0u);
    node.channel().Send("stop");
    EXPECT_EQ(node.Wait(), 0);
  }
  EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/USERS.SPM"), before);
  // The same command works once the node has ended, so its open file was the only obstacle.
  EXPECT_EQ(Admin({"conf", "add", "MAIN"}).exit_code, 0);
}

// A USERS.SPM laid out for more conferences than MCONF.DAT holds (MCONF.DAT
// put back from an older copy) is reported, and repair leaves both as they are.
TEST_F(ConfCommandsTest, CheckReportsAUsersSpmThatDoesNotFitAndRepairLeavesIt) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Admin({"conf", "add", "MAIN"}).exit_code, 0);
  // MCONF.DAT now counts as one conference, while three adds left 3 x 3 = 9 records in USERS.SPM.
  // That is more than the 3 records of one conference and also more than the 6 of two, so a single
  // interrupted add cannot account for it.
  test::WriteFileBytes(root_ / "MAIN/MWORK/MCONF.DAT", Bytes(1024, 0));
  const Bytes spm = test::ReadFileBytes(root_ / "MAIN/MWORK/USERS.SPM");
  const std::string finding =
      "C:\\MAIN\\MWORK\\USERS.SPM: it holds 9 13-byte records, more than the 3 of 3 users x 1 conference and "
      "one add stopped halfway";
  const test::ProgramResult check = Admin({"check", "MAIN"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.output.find(finding + "\n"), std::string::npos) << check.output;
  const test::ProgramResult repair = Admin({"repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 1);
  EXPECT_NE(repair.output.find("not mended: " + finding + "; "), std::string::npos) << repair.output;
  EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/USERS.SPM"), spm);
  EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/MCONF.DAT").size(), 1024u);
}

// The README's walk-through of a new board, command by command, with what
// each prints.
using WalkThroughTest = test::AdminFixture;

// Uses the bare fixture because the printed user numbers start at 1 with Joe Sysop. The steps run
// in order on one board, so a step moved or left out changes what later ones print.
TEST_F(WalkThroughTest, TheReadmesBoardFromTheFirstDay) {
  ASSERT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0);
  // The two finds rest on the three headers added before them, numbered 1, 5 and 12. From 3
  // upwards the first is message 5, record 2; with 7 as a further condition message 5 is passed
  // over, as it was added with 9, and message 12, record 3, is found.
  const struct Step {
    std::vector<std::string> words;
    std::string output;
  } steps[] = {
      {{"user", "add", "MAIN", "Joe Sysop", "Joe"}, "1\n"},
      {{"user", "add", "MAIN", "Ann Smith"}, "2\n"},
      {{"conf", "add", "MAIN"},
       "added conference 1; USERS.SPM and USERS.SPF laid out for 1 conference of 2 users\n"},
      {{"conf", "add", "MAIN"},
       "added conference 2; USERS.SPM and USERS.SPF laid out for 2 conferences of 2 users\n"},
      {{"user", "mail", "MAIN", "Joe", "Ann Smith", "2"},
       "Joe: user 1, MessagesSent 1\nAnn Smith: user 2, conference 2, MessagesWaiting 1\n"},
      {{"msg", "add", "MAIN", "2", "1", "7"}, "1\n"},
      {{"msg", "add", "MAIN", "2", "5", "9"}, "2\n"},
      {{"msg", "add", "MAIN", "2", "12", "7"}, "3\n"},
      {{"msg", "find", "MAIN", "2", "3"}, "2\n"},
      {{"msg", "find", "MAIN", "2", "3", "7"}, "3\n"},
      {{"conf", "list", "MAIN"},
       "conference 1: C:\\MAIN\\MWORK\\M0001.HDR, no header file\n"
       "conference 2: C:\\MAIN\\MWORK\\M0002.HDR, 3 headers\n"},
      {{"check", "MAIN"}, "no findings: the data files of C:\\MAIN are sound\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.words[0] + " " + step.words[1]);
    const test::ProgramResult ran = Admin(step.words);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.output, step.output);
  }
}

// Headers go in ascending order of message number: one that would break it
// is refused and changes nothing, as are conferences MCONF.DAT does not hold.
TEST_F(ConfCommandsTest, MsgAddKeepsTheHeadersInMessageNumberOrder) {
  ASSERT_EQ(Admin({"conf", "add", "MAIN"}).exit_code, 0);
  ASSERT_EQ(Admin({"msg", "add", "MAIN", "1", "10", "7"}).output, "1\n");
  const Bytes before = test::ReadFileBytes(root_ / "MAIN/MWORK/M0001.HDR");
  // An empty output means that only the exit code is compared. Message 10 after message 10 shows
  // that an equal number is refused, not just a lower one; conferences 0 and 2 lie on either side
  // of the only one, 1.
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"msg", "add", "MAIN", "1", "10", "8"},
       1,
       "tavrin-admin: the last header of C:\\MAIN\\MWORK\\M0001.HDR is numbered 10: message numbers "
       "ascend, so 10 would break their order\n"},
      {{"msg", "add", "MAIN", "1", "-3", "8"}, 1, ""},
      {{"msg", "add", "MAIN", "2", "1", "8"},
       1,
       "tavrin-admin: no conference 2; MCONF.DAT holds 1 (tavrin-admin conf add adds one)\n"},
      {{"msg", "add", "MAIN", "0", "1", "8"}, 1, ""},
      {{"msg", "add", "MAIN", "1", "11"}, 2, ""},
      {{"msg", "add", "MAIN", "1", "x", "1"}, 2, ""},
  };
  for (const Case& c : cases) {
    // Every case needs at least five words, as the conference and message number are read from
    // here to label a failure.
    SCOPED_TRACE(c.words[3] + " " + c.words[4]);
    const test::ProgramResult ran = Admin(c.words);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.output;
    if (!c.output.empty()) {
      EXPECT_EQ(ran.output, c.output);
    }
  }
  EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/M0001.HDR"), before);
  EXPECT_FALSE(test::HostFileExists(root_ / "MAIN/MWORK/M0002.HDR"));
  // Number 11 follows 10 and becomes record 2, so the refused adds used up no record. The -1 must
  // come back below as a negative number.
  EXPECT_EQ(Admin({"--json", "msg", "add", "MAIN", "1", "11", "-1"}).output, "{\"record\":2}\n");
  const test::Json header = ShowJson("MAIN/MWORK/M0001.HDR", "2");
  EXPECT_EQ(header["MessageNumber"], 11);
  EXPECT_EQ(header["HdrLong315"], -1);
  EXPECT_EQ(header["HdrArea0"]["nonzero"], 0);
  EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
}

}  // namespace
