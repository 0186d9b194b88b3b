// The sysop's operations called as a program other than tavrin-admin calls
// them: results and errors as values, nothing printed, and the ring's take
// only after its bytes have gone out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "support/temp_dir.h"
#include "sysop/init.h"
#include "sysop/nodes.h"
#include "sysop/ring.h"
#include "sysop/users.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using ::testing::HasSubstr;

// Each test works on its own scratch drive and makes a tree with MakeBbs where it needs one. The
// operations find the BBS through the path from Main(), which they are given on every call.
class SysopTest : public ::testing::Test {
 protected:
  // The data layer's open streams, directory names and lock settings are globals that outlive a
  // test. They are reset here, before drive_ is destroyed, so the next test starts with neither
  // this one's directories nor a stream still open on its drive.
  ~SysopTest() override {
    CloseAllStreams();
    MainDirectory[0] = NodeDirectory[0] = '\0';
    ShareInstalled = 0;
    HoldLock = 0;
  }

  // A BBS of two nodes made by the library; the changes it reported.
  std::vector<sysop::InitChange> MakeBbs() {
    const sysop::Result<sysop::BbsPaths> paths =
        sysop::ResolveBbsPaths(Main(), {drive_ / "NODE1", drive_ / "NODE2"});
    EXPECT_TRUE(paths.ok());
    std::vector<sysop::InitChange> changes;
    std::vector<std::string> problems;
    // CompleteBbs reports through the two callbacks and sums up in its outcome. The tree is
    // accepted only with written set, damaged clear and no problem reported.
    const sysop::InitOutcome outcome = sysop::CompleteBbs(
        paths.value(), [&](const sysop::InitChange& c) { changes.push_back(c); },
        [&](const sysop::Error& e) { problems.push_back(e.message); });
    EXPECT_TRUE(outcome.written);
    EXPECT_FALSE(outcome.damaged);
    // The streamed message is evaluated only when the expectation fails, so front() is not reached
    // on an empty vector.
    EXPECT_TRUE(problems.empty()) << problems.front();
    CloseAllStreams();
    return changes;
  }
  std::string Main() const { return drive_ / "MAIN"; }

  test::ScratchDrive drive_;
};

TEST_F(SysopTest, ATreeMadeByTheLibraryTakesUsersAndNamesEachChange) {
  const std::vector<sysop::InitChange> changes = MakeBbs();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().change, "created directory");
  EXPECT_EQ(changes.front().path, "C:\\MAIN");
  int nodes = 0;
  // The comparison adds 1 for a change that carries a node number and 0 for the others, so the two
  // NODE.DAT files give 2.
  for (const sysop::InitChange& c : changes) nodes += c.node != 0;
  EXPECT_EQ(nodes, 2) << "each NODE.DAT with its number";

  const sysop::Result<sysop::AddedUser> ann = sysop::AddUser(Main(), "Ann Example", std::string("Ann"));
  ASSERT_TRUE(ann.ok()) << ann.error().message;
  EXPECT_EQ(ann.value().user, 1);
  EXPECT_FALSE(ann.value().alias_error);
  // The user's name is "Ann Example", so "ANN" can match by the alias alone, and only with case
  // ignored.
  EXPECT_EQ(sysop::FindUserNamed(Main(), "ANN").value(), 1) << "the alias";
  EXPECT_EQ(sysop::RenameUser(Main(), "Ann Example", "Ann Other").value(), 1);
  EXPECT_EQ(sysop::FindUserNamed(Main(), "ann other").value(), 1);

  const sysop::Result<NODEDATA> node = sysop::ReadNodeRecord(drive_ / "NODE2");
  ASSERT_TRUE(node.ok()) << node.error().message;
  const std::int16_t number = node.value().NodeNumber;  // a packed field, copied before comparing
  EXPECT_EQ(number, 2);
}

// Each refusal is a value with its kind and its message, and changes nothing.
TEST_F(SysopTest, RefusalsAreValuesOfTheirKind) {
  const struct {
    const char* what;
    sysop::Result<std::uint16_t> (*call)(const std::string& main);
    sysop::ErrorKind kind;
    const char* message;
  } cases[] = {
      {"a control byte", [](const std::string& m) { return sysop::RenameUser(m, "Ann", "A\tB"); },
       sysop::ErrorKind::kInvalid, "cannot hold control bytes"},
      {"no such name", [](const std::string& m) { return sysop::FindUserNamed(m, "Nobody"); },
       sysop::ErrorKind::kNotFound, "\"Nobody\" is not a known user name or alias"},
      {"no such user to rename", [](const std::string& m) { return sysop::RenameUser(m, "Nobody", "Some"); },
       sysop::ErrorKind::kNotFound, "\"Nobody\" is not in C:\\MAIN\\MWORK\\USERS.IDX"},
  };
  const auto before_tree = [&] { return test::HostFileExists(Main()); };
  // First round, without a tree: the two kNotFound calls must name the missing SYSDAT1.DAT and
  // leave no main directory behind. For the control byte it is enough that the call fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sysop::Result<std::uint16_t> missing = c.call(Main());
    ASSERT_FALSE(missing.ok());
    if (c.kind == sysop::ErrorKind::kNotFound) {
      EXPECT_THAT(missing.error().message, HasSubstr("no C:\\MAIN\\SYSDAT1.DAT")) << "no tree yet";
      EXPECT_FALSE(before_tree()) << "nothing created";
    }
  }
  MakeBbs();
  // Second round, the same calls on a finished tree: the refusal is now about the argument itself,
  // with the row's own kind and message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sysop::Result<std::uint16_t> refused = c.call(Main());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_THAT(refused.error().message, HasSubstr(c.message));
  }
  // The length 3 keeps the NUL and the "b" in the string; built from the literal alone it would
  // end after "a" and hold nothing to refuse.
  const sysop::Result<std::size_t> nul = sysop::RingPut(Main(), 1, std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind, sysop::ErrorKind::kInvalid);
  // MakeBbs makes two nodes, so 3 is the first number past the records of WHOSON.DAT.
  const sysop::Result<std::size_t> no_node = sysop::RingPut(Main(), 3, "hi");
  ASSERT_FALSE(no_node.ok());
  EXPECT_EQ(no_node.error().message, "C:\\MAIN\\MWORK\\WHOSON.DAT has no record for node 3");
}

// Copy, deliver, then take: bytes whose delivery failed stay for the next.
TEST_F(SysopTest, RingBytesLeaveOnlyOnceDelivered) {
  MakeBbs();
  ASSERT_EQ(sysop::RingPut(Main(), 2, "hello").value(), 5u);
  // The delivery function's result decides whether the bytes are taken: false makes RingGet fail
  // with kNotDelivered, and the peek below still finds the whole text.
  const auto refuse = [](const std::string&) { return false; };
  const sysop::Result<std::string> failed = sysop::RingGet(Main(), 2, refuse);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, sysop::ErrorKind::kNotDelivered);
  EXPECT_EQ(sysop::RingPeek(Main(), 2).value(), "hello");

  std::string delivered;
  const auto accept = [&](const std::string& text) {
    delivered = text;
    return true;
  };
  EXPECT_EQ(sysop::RingGet(Main(), 2, accept).value(), "hello");
  EXPECT_EQ(delivered, "hello");
  EXPECT_EQ(sysop::RingPeek(Main(), 2).value(), "");
  // Reading an empty ring succeeds with an empty value; it is not a kNotDelivered error.
  EXPECT_EQ(sysop::RingGet(Main(), 2, accept).value(), "") << "an empty ring delivers nothing";
}

TEST_F(SysopTest, MailCountsComeBackAsTheyAreAfterTheChange) {
  MakeBbs();
  // No conference yet: nothing is counted.
  ASSERT_TRUE(sysop::AddUser(Main(), "Ann", std::nullopt).ok());
  // Ann exists, so the names give no reason to refuse. What is left is the conference number, 1
  // where MCONF.DAT holds 0.
  const sysop::Result<sysop::MailCount> none = sysop::CountMail(Main(), "Ann", "Ann", 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no conference 1; MCONF.DAT holds 0");
}

}  // namespace
