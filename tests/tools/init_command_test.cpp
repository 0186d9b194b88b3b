#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin_fixture.h"
#include "support/child.h"
#include "support/hooks.h"
#include "support/host.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kWhosOnRecord = 4096;

class InitCommandTest : public test::AdminFixture {
 protected:
  Bytes File(const std::string& name) { return test::ReadFileBytes(root_ / name); }
  void Cut(const std::string& name, std::size_t size) {
    Bytes bytes = File(name);
    bytes.resize(size);
    test::WriteFileBytes(root_ / name, bytes);
  }
  void Clear() {
    for (const char* directory : {"MAIN", "NODE1", "NODE2", "NODE3"})
      std::filesystem::remove_all(root_ / directory);
  }
};

// The measured fault: an init stopped by a full disk left empty files, and the
// next init passed them by.
TEST_F(InitCommandTest, EmptyFilesOfAStoppedInitAreWrittenByTheNext) {
  for (const char* directory : {"MAIN/MWORK", "NODE1/NWORK"}) test::MakeDirectory(root_ / directory);
  for (const char* file : {"MAIN/SYSDAT1.DAT", "NODE1/SYSDAT2.DAT"}) test::WriteFileBytes(root_ / file, {});
  const test::ProgramResult init = Admin({"init", "MAIN", "NODE1"});
  EXPECT_EQ(init.exit_code, 0) << init.output;
  EXPECT_EQ(init.output,
            "wrote C:\\MAIN\\SYSDAT1.DAT, which was empty\n"
            "wrote C:\\NODE1\\SYSDAT2.DAT, which was empty\n"
            "created C:\\NODE1\\NODE.DAT (node 1)\n"
            "created C:\\MAIN\\MWORK\\WHOSON.DAT record 1\n");
  EXPECT_EQ(ShowJson("NODE1/SYSDAT2.DAT")["MainPath"], "C:\\MAIN");
  EXPECT_EQ(ShowJson("MAIN/SYSDAT1.DAT")["NodeCount"], 1);
}

// Each case on a BBS of its own, made by init MAIN NODE1 NODE2: one file cut
// to a size, then init again.
TEST_F(InitCommandTest, ARerunWritesOnlyEmptyFilesAndReportsDamagedOnes) {
  const struct {
    const char* file;
    std::size_t size;
    const char* node;  // the node directory of the rerun
    int exit_code;
    const char* output;  // all of it when the rerun succeeds, else a part
  } cases[] = {
      {"NODE1/SYSDAT2.DAT", 0, "NODE1", 0, "wrote C:\\NODE1\\SYSDAT2.DAT, which was empty\n"},
      // A node whose number was counted and never written: the number is not given again.
      {"NODE2/NODE.DAT", 0, "NODE2", 0,
       "wrote C:\\NODE2\\NODE.DAT (node 3), which was empty\ncreated C:\\MAIN\\MWORK\\WHOSON.DAT record 3\n"},
      // A node made before its who's-on record: the record is added.
      {"MAIN/MWORK/WHOSON.DAT", kWhosOnRecord, "NODE2", 0, "created C:\\MAIN\\MWORK\\WHOSON.DAT record 2\n"},
      {"MAIN/SYSDAT1.DAT", 0, "NODE3", 1,
       "C:\\MAIN\\SYSDAT1.DAT is empty, and C:\\MAIN\\MWORK\\WHOSON.DAT holds 2"},
      {"NODE1/SYSDAT2.DAT", 100, "NODE1", 1,
       "C:\\NODE1\\SYSDAT2.DAT holds 100 bytes, not whole records of 256 bytes; left as it is"},
      {"NODE1/NODE.DAT", 5000, "NODE1", 1, "C:\\NODE1\\NODE.DAT holds 5000 bytes"},
      {"MAIN/MWORK/WHOSON.DAT", 2 * kWhosOnRecord + 10, "NODE3", 1,
       "C:\\MAIN\\MWORK\\WHOSON.DAT holds 8202 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " cut to " + std::to_string(c.size));
    Clear();
    const test::ProgramResult init = Admin({"init", "MAIN", "NODE1", "NODE2"});
    ASSERT_EQ(init.exit_code, 0) << init.output;
    const Bytes whole = File(c.file);
    Cut(c.file, c.size);
    const Bytes cut = File(c.file);
    const test::ProgramResult rerun = Admin({"init", "MAIN", c.node});
    EXPECT_EQ(rerun.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      EXPECT_EQ(rerun.output, c.output);
      EXPECT_EQ(File(c.file).size(), whole.size());
    } else {
      EXPECT_THAT(rerun.output, HasSubstr(c.output));
      EXPECT_EQ(File(c.file), cut) << "a damaged file is left as it is";
    }
  }
}

// init of NODE4 on the drive at args[0], saying when it first waits for a
// lock and going on when told.
const test::ChildRole kNodeMaker("node-maker", [](test::Channel& channel, const test::ChildArgs& args) {
  const test::PauseCounter pauses([&channel](int) {
    channel.Send("waiting");
    channel.Expect("go");
  });
  return admin::RunCommand({"init", args.at(0) + "/MAIN", args.at(0) + "/NODE4"});
});

// The measured fault: two inits making nodes 3 and 4 at once, the second
// counting WHOSON.DAT before record 3 existed and then writing record 3 as
// zeros over a ring text put there meanwhile. Here the other init holds the
// growth lock of WHOSON.DAT; while this one waits for it, the other writes
// record 3 and a text is put into it.
TEST_F(InitCommandTest, WhosOnGrowsOnlyPastTheEndThatItFindsUnderTheLock) {
  ASSERT_EQ(Admin({"init", "MAIN", "NODE1", "NODE2", "NODE3"}).exit_code, 0);
  Cut("MAIN/MWORK/WHOSON.DAT", 2 * kWhosOnRecord);  // node 3 counted, its record not yet written
  test::LockHolder other_init("C:\\MAIN\\MWORK\\WHOSON.DAT", 32767u * kWhosOnRecord, 1);
  test::ChildProcess node4(kNodeMaker, {root_.path()});
  node4.channel().Expect("waiting");
  Cut("MAIN/MWORK/WHOSON.DAT", 3 * kWhosOnRecord);
  ASSERT_EQ(Admin({"ring", "put", "MAIN", "3", "for node 3"}).exit_code, 0);
  other_init.Release();
  node4.channel().Send("go");
  EXPECT_EQ(node4.Wait(), 0);
  EXPECT_EQ(File("MAIN/MWORK/WHOSON.DAT").size(), 4 * kWhosOnRecord);
  EXPECT_EQ(ShowJson("NODE4/NODE.DAT")["NodeNumber"], 4);
  EXPECT_EQ(Admin({"ring", "get", "MAIN", "3"}).output, "for node 3");
}

// The measured fault: a NodeCount of 25,330 made init create node 25,331 and
// grow WHOSON.DAT to 103 MB. A count more than one past the who's-on records
// is refused before anything of the node is written.
TEST_F(InitCommandTest, ANodeCountNoInitLeavesIsRefused) {
  ASSERT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0);
  const struct {
    std::int16_t count;
    bool refused;
  } cases[] = {{25330, true}, {-1, true}, {32767, true}, {3, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::filesystem::remove_all(root_ / "NODE2");
    Bytes system = File("MAIN/SYSDAT1.DAT");
    system[1427] = static_cast<std::uint8_t>(c.count & 0xFF);
    system[1428] = static_cast<std::uint8_t>((c.count >> 8) & 0xFF);
    test::WriteFileBytes(root_ / "MAIN/SYSDAT1.DAT", system);
    Cut("MAIN/MWORK/WHOSON.DAT", kWhosOnRecord);
    const test::ProgramResult init = Admin({"init", "MAIN", "NODE2"});
    if (c.refused) {
      EXPECT_EQ(init.exit_code, 1);
      EXPECT_THAT(init.output,
                  HasSubstr("C:\\MAIN\\SYSDAT1.DAT counts " + std::to_string(c.count) +
                            " nodes, and C:\\MAIN\\MWORK\\WHOSON.DAT holds records of 1: the count "
                            "is damaged, and no node is made"));
      EXPECT_EQ(File("MAIN/SYSDAT1.DAT"), system);
      EXPECT_EQ(File("MAIN/MWORK/WHOSON.DAT").size(), kWhosOnRecord);
      EXPECT_EQ(File("NODE2/NODE.DAT").size(), 0u) << "no node record";
    } else {
      // One past: an init stopped between the node and its who's-on record.
      EXPECT_EQ(init.exit_code, 0) << init.output;
      EXPECT_EQ(ShowJson("NODE2/NODE.DAT")["NodeNumber"], 3);
      EXPECT_EQ(File("MAIN/MWORK/WHOSON.DAT").size(), 3 * kWhosOnRecord);
    }
  }
}

// args: the drive's host directory. One init of a new BBS with two nodes, when told.
const test::ChildRole kTreeMaker("tree-maker", [](test::Channel& channel, const test::ChildArgs& args) {
  if (channel.Receive() != "go") return 2;
  const test::ProgramResult init = test::RunAdmin(args.at(0), {"init", "MAIN", "NODE1", "NODE2"});
  channel.Send(std::to_string(init.exit_code) + " " + init.output.substr(0, init.output.find('\n')));
  return 0;
});

// The measured fault: two inits of one new BBS at once, one ending with
// "cannot create the directory .../MAIN: Success" in 18 of 40 runs. Both
// succeed, and the tree is the one a single init makes.
TEST_F(InitCommandTest, TwoInitsOfOneNewTreeAtOnceBothSucceed) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Clear();
    test::ChildProcess first(kTreeMaker, {root_.path()}), second(kTreeMaker, {root_.path()});
    first.channel().Send("go");
    second.channel().Send("go");
    EXPECT_EQ(first.channel().Receive().substr(0, 2), "0 ");
    EXPECT_EQ(second.channel().Receive().substr(0, 2), "0 ");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    const std::set<int> numbers = {ShowJson("NODE1/NODE.DAT")["NodeNumber"].get<int>(),
                                   ShowJson("NODE2/NODE.DAT")["NodeNumber"].get<int>()};
    EXPECT_EQ(numbers, (std::set<int>{1, 2}));
    EXPECT_EQ(ShowJson("MAIN/SYSDAT1.DAT")["NodeCount"], 2);
    EXPECT_EQ(File("MAIN/MWORK/WHOSON.DAT").size(), 2 * kWhosOnRecord);
    EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
  }
}

// Run by a user whom a directory refuses: the line names the directory that
// refused, with its mode and owner, and does not call a directory it cannot
// see into missing.
TEST_F(InitCommandTest, ARefusedDirectoryIsNamedWithItsModeAndOwner) {
  if (test::host::IsWindows()) GTEST_SKIP() << "POSIX permissions";
  std::vector<std::string> args;
  if (!test::host::UnprivilegedPrefix(&args)) GTEST_SKIP() << "cannot run without privileges here";
  if (args.empty()) GTEST_SKIP() << "the user is named by the superuser's run alone";
  namespace fs = std::filesystem;
  const std::string root = root_.path(), main = root_ / "MAIN";
  const struct {
    fs::perms drive, main;
    std::string line;
  } cases[] = {
      {fs::perms::owner_all, fs::perms::all,
       "cannot reach the directory C:\\MAIN (" + main + "): permission denied: user nobody cannot enter " +
           root + " (rwx------, "},
      {fs::perms::all, fs::perms::owner_all,
       "cannot reach the directory C:\\MAIN\\MWORK (" + main +
           "/MWORK): permission denied: user nobody cannot enter " + main + " (rwx------, "},
      {fs::perms::all,
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       "cannot create the directory C:\\MAIN\\MWORK (" + main +
           "/MWORK): permission denied: user nobody cannot create directories in " + main + " (rwxr-xr-x, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Clear();
    fs::create_directory(main);
    fs::permissions(main, c.main);
    fs::permissions(root, c.drive);
    std::vector<std::string> run = args;
    for (const std::string& word :
         {test::ProgramPath(TAVRIN_ADMIN_BINARY), std::string("init"), main, root_ / "NODE1"})
      run.push_back(word);
    const test::ProgramResult result = test::RunProgram(run, "/", {"DOS_DRIVES=C=" + root});
    fs::permissions(root, fs::perms::all);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.output, HasSubstr("tavrin-admin: " + c.line));
    EXPECT_FALSE(test::HostFileExists(root_ / "MAIN/MWORK")) << result.output;
  }
}

}  // namespace
