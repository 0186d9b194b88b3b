// The handle to a BBS as a program other than the sysop's tools uses it:
// every failure a value of its kind with the process going on, nothing
// printed, nothing left open between calls, its own drives, and calls from
// several threads and handles at once.
#include "sysop/bbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataset/reserved_locks.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/hooks.h"
#include "support/lock_holder.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A BBS of two nodes in a directory of its own, reached as drive C: through
// the handle's own drive mapping, with DOS_DRIVES unset.
class Tree {
 public:
  Tree() : options_{"C=" + dir_.path(), {}, {}} {}

  sysop::Bbs Make() {
    std::vector<std::string> problems;
    const sysop::Result<sysop::InitOutcome> made = sysop::Bbs::Init(
        dir_ / "MAIN", {dir_ / "NODE1", dir_ / "NODE2"}, options_, [](const sysop::InitChange&) {},
        [&problems](const sysop::Error& problem) { problems.push_back(problem.message); });
    EXPECT_TRUE(made.ok() && made.value().written && problems.empty());
    sysop::Result<sysop::Bbs> bbs = sysop::Bbs::Open(dir_ / "MAIN", options_);
    EXPECT_TRUE(bbs.ok()) << bbs.error().message;
    return std::move(bbs.value());
  }
  std::string operator/(const std::string& relative) const { return dir_ / relative; }
  const sysop::BbsOptions& options() const { return options_; }

 private:
  test::TempDir dir_;
  sysop::BbsOptions options_;
};

class BbsTest : public ::testing::Test {
 protected:
  test::ScopedEnv no_drives_{"DOS_DRIVES"};
};

TEST_F(BbsTest, AHandleAddsFindsAndPassesTextThroughItsOwnDrives) {
  Tree tree;
  sysop::Bbs bbs = tree.Make();
  EXPECT_EQ(bbs.main_directory(), "C:\\MAIN");
  const sysop::Result<sysop::AddedUser> ann = bbs.AddUser("Ann Example", "Ann");
  ASSERT_TRUE(ann.ok()) << ann.error().message;
  EXPECT_EQ(bbs.FindUser("ann").value(), ann.value().user);
  ASSERT_EQ(bbs.RingPut(2, "hello").value(), 5u);
  EXPECT_EQ(bbs.RingPeek(2).value(), "hello");
  const sysop::Result<sysop::NodeRecord> node = bbs.ReadNode(tree / "NODE2");
  ASSERT_TRUE(node.ok()) << node.error().message;
  EXPECT_EQ(node.value().number, 2);
  EXPECT_EQ(node.value().security_level, 0);
  EXPECT_EQ(node.value().date, "01/01/90");
  const sysop::Result<std::vector<sysop::check::Finding>> findings = bbs.Check();
  ASSERT_TRUE(findings.ok()) << findings.error().message;
  EXPECT_TRUE(findings.value().empty());
}

// What the data layer treats as fatal in the command comes back as a value,
// and the next call on a sound tree works as if nothing had happened.
TEST_F(BbsTest, DamagedTreesGiveErrorsOfTheirKindAndTheProcessGoesOn) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::function<void(Tree&)> damage;
    sysop::ErrorKind kind;
    const char* message;
    const char* note;  // the reason the notes give, if any
  } cases[] = {
      {"SYSDAT1.DAT cut to 100 bytes", [](Tree& t) { fs::resize_file(t / "MAIN/SYSDAT1.DAT", 100); },
       sysop::ErrorKind::kDamaged, "Possibly Corrupted Data File: C:\\MAIN\\SYSDAT1.DAT", nullptr},
      {"USERS.DAT a directory",
       [](Tree& t) {
         fs::remove(t / "MAIN/MWORK/USERS.DAT");
         fs::create_directory(t / "MAIN/MWORK/USERS.DAT");
       },
       sysop::ErrorKind::kPermission, "Unable to open: C:\\MAIN\\MWORK\\USERS.DAT",
       "USERS.DAT is a directory"},
      {"MWORK missing", [](Tree& t) { fs::remove_all(t / "MAIN/MWORK"); }, sysop::ErrorKind::kNotFound,
       "Unable to open: C:\\MAIN\\MWORK\\MCONF.DAT", "MWORK, which does not exist"},
  };
  test::StderrCapture stderr_text(test::StderrCapture::As::kFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    sysop::Bbs bbs = tree.Make();
    c.damage(tree);
    std::vector<std::string> notes;
    sysop::BbsOptions options = tree.options();
    options.notes = [&notes](sysop::NoteKind, const std::string& line) { notes.push_back(line); };
    sysop::Bbs noted = std::move(sysop::Bbs::Open(tree / "MAIN", options).value());
    for (const auto& call : std::vector<std::function<sysop::Error()>>{
             [&] { return bbs.FindUser("Ann").error(); },
             [&] { return bbs.AddUser("Bob").error(); },
             [&] { return bbs.Check().error(); },
             [&] { return noted.CountMail("Ann", "Bob", 1).error(); },
         }) {
      const sysop::Error error = call();
      EXPECT_EQ(error.kind, c.kind);
      EXPECT_THAT(error.message, StartsWith(c.message));
    }
    if (c.note == nullptr) {
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      ASSERT_EQ(notes.size(), 1u) << "the reason, once";
      EXPECT_THAT(notes[0], HasSubstr(c.note));
    }
    Tree sound;
    EXPECT_TRUE(sound.Make().AddUser("Carol").ok()) << "the next call starts afresh";
  }
  EXPECT_EQ(stderr_text.Take(), "") << "the library prints nothing";
}

// Every public call, on each damaged tree: a value or an error that says
// what failed, with the process going on and nothing printed.
TEST_F(BbsTest, EveryCallOnADamagedTreeGivesAValueOrAnErrorAndTheProcessGoesOn) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::function<void(Tree&)> damage;
  } cases[] = {
      {"SYSDAT1.DAT cut to 100 bytes", [](Tree& t) { fs::resize_file(t / "MAIN/SYSDAT1.DAT", 100); }},
      {"USERS.DAT a directory",
       [](Tree& t) {
         fs::remove(t / "MAIN/MWORK/USERS.DAT");
         fs::create_directory(t / "MAIN/MWORK/USERS.DAT");
       }},
      {"MWORK missing", [](Tree& t) { fs::remove_all(t / "MAIN/MWORK"); }},
      {"NODE.DAT cut to 10 bytes", [](Tree& t) { fs::resize_file(t / "NODE1/NODE.DAT", 10); }},
      {"WHOSON.DAT cut inside record 1", [](Tree& t) { fs::resize_file(t / "MAIN/MWORK/WHOSON.DAT", 100); }},
      {"USERS.IDX cut inside a slot", [](Tree& t) { fs::resize_file(t / "MAIN/MWORK/USERS.IDX", 10); }},
      {"M0001.HDR cut inside a header", [](Tree& t) { fs::resize_file(t / "MAIN/MWORK/M0001.HDR", 10); }},
  };
  test::StderrCapture stderr_text(test::StderrCapture::As::kFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    sysop::Bbs bbs = tree.Make();
    ASSERT_TRUE(bbs.AddUser("Ann").ok());
    ASSERT_TRUE(bbs.AddConference().ok());
    ASSERT_TRUE(bbs.AddMessageHeader(1, 10, 0).ok());
    c.damage(tree);
    const auto answered = [](const char* call, const auto& result) {
      EXPECT_TRUE(result.ok() || !result.error().message.empty()) << call;
    };
    answered("AddUser", bbs.AddUser("Bob", "B"));
    answered("FindUser", bbs.FindUser("Ann"));
    answered("RenameUser", bbs.RenameUser("Ann", "Anne"));
    answered("CountMail", bbs.CountMail("Ann", "Bob", 1));
    answered("AdjustWaiting", bbs.AdjustWaiting("Ann", 1, 1));
    answered("RingPut", bbs.RingPut(1, "hello"));
    answered("RingPeek", bbs.RingPeek(1));
    answered("RingGet", bbs.RingGet(1, [](const std::string&) { return true; }));
    answered("FindMessage", bbs.FindMessage(1, 1, std::nullopt));
    answered("ListConferences", bbs.ListConferences());
    answered("AddConference", bbs.AddConference());
    answered("AddMessageHeader", bbs.AddMessageHeader(1, 20, 0));
    answered("ReadNode", bbs.ReadNode(tree / "NODE1"));
    answered("ChangeNode",
             bbs.ChangeNode(tree / "NODE1", [](sysop::NodeRecord& r) { r.security_level = 5; }));
    answered("Check", bbs.Check());
    answered("Repair", bbs.Repair([](const sysop::check::Change&) {}));
    sysop::Result<sysop::LiveView> view = bbs.Watch();
    answered("Watch", view);
    if (view.ok()) answered("Build", view.value().Build(0));
    answered("ShowRecord", sysop::Bbs::ShowRecord(tree / "MAIN/SYSDAT1.DAT", 1, tree.options()));
    answered("ListLocks", sysop::Bbs::ListLocks(tree / "MAIN/MWORK/USERS.DAT", tree.options()));
    answered("Init", sysop::Bbs::Init(
                         tree / "MAIN", {tree / "NODE1"}, tree.options(), [](const sysop::InitChange&) {},
                         [](const sysop::Error&) {}));
    Tree sound;
    EXPECT_TRUE(sound.Make().AddUser("Carol").ok()) << "the next call starts afresh";
  }
  EXPECT_EQ(stderr_text.Take(), "") << "the library prints nothing";
}

// A node's record changed under its lock: what the change gives back is
// what a read finds, and a date past NodeDate's width is cut.
TEST_F(BbsTest, AChangedNodeRecordIsWhatTheNextReadFinds) {
  Tree tree;
  sysop::Bbs bbs = tree.Make();
  const sysop::Result<sysop::NodeRecord> changed = bbs.ChangeNode(tree / "NODE2", [](sysop::NodeRecord& r) {
    EXPECT_EQ(r.number, 2);
    r.security_level = 50;
    r.date = "12/31/99 and more";
  });
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(changed.value().security_level, 50);
  EXPECT_EQ(changed.value().date, "12/31/99");
  const sysop::Result<sysop::NodeRecord> read = bbs.ReadNode(tree / "NODE2");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().security_level, 50);
  EXPECT_EQ(read.value().date, "12/31/99");
  EXPECT_EQ(bbs.ChangeNode(tree / "NODE9", [](sysop::NodeRecord&) {}).error().kind,
            sysop::ErrorKind::kNotFound);
}

TEST_F(BbsTest, AFullDiskIsAnIoErrorAndALockHeldPastTheWaitIsBusy) {
  Tree tree;
  sysop::Bbs bbs = tree.Make();
  {
    platform::ClearFaults();
    platform::InjectFault(platform::FaultPoint::kWrite, {ENOSPC, 0, UINT32_MAX});
    const sysop::Result<sysop::AddedUser> added = bbs.AddUser("Ann");
    platform::ClearFaults();
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().kind, sysop::ErrorKind::kIo);
    EXPECT_THAT(added.error().message, StartsWith("Possibly Corrupted Data File: C:\\MAIN\\MWORK\\USERS."));
  }
  {
    const test::ScopedEnv drives("DOS_DRIVES", tree.options().drives.value());  // for the holder
    test::LockHolder holder("C:\\MAIN\\MWORK\\USERS.DAT", kUserChangeLockOffset, kReservedLockLength);
    std::vector<std::pair<sysop::NoteKind, std::string>> notes;
    sysop::BbsOptions options = tree.options();
    options.notes = [&notes](sysop::NoteKind kind, const std::string& line) {
      notes.emplace_back(kind, line);
    };
    sysop::Bbs waiting = std::move(sysop::Bbs::Open(tree / "MAIN", options).value());
    const test::PauseCounter no_real_time;
    const sysop::Result<sysop::AddedUser> added = waiting.AddUser("Ann");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().kind, sysop::ErrorKind::kBusy);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].first, sysop::NoteKind::kWaiting);
    EXPECT_THAT(notes[0].second, StartsWith("waiting for C:\\MAIN\\MWORK\\USERS.DAT")) << "the wait is noted";
    EXPECT_EQ(notes[1].first, sysop::NoteKind::kTrouble);
    EXPECT_THAT(notes[1].second, StartsWith("gave up after 180 s waiting for C:\\MAIN\\MWORK\\USERS.DAT"));
  }
  EXPECT_TRUE(bbs.AddUser("Ann").ok()) << "once the lock is gone";
}

// Every name under `root` with its type, mode, length and a hash of its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = fs::symlink_status(entry.path());
    std::string& shown = tree[fs::relative(entry.path(), root).string()];
    shown = std::to_string(static_cast<int>(status.type())) + " " +
            std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (status.type() == fs::file_type::regular) {
      const std::vector<std::uint8_t> bytes = test::ReadFileBytes(entry.path().string());
      shown += std::to_string(bytes.size()) + " bytes, hash " +
               std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
    }
  }
  return tree;
}

// The reads open nothing for writing: no data file made, extended or
// changed, on a tree that lacks files the data set would create. (A read
// takes its sharing claim in its directory's lock file, which it makes where
// it is missing; that file holds no data.)
TEST_F(BbsTest, ReadsChangeNothingOnATreeWithFilesMissing) {
  namespace fs = std::filesystem;
  Tree tree;
  sysop::Bbs bbs = tree.Make();
  ASSERT_TRUE(bbs.AddUser("Ann").ok());
  ASSERT_TRUE(bbs.RingPut(1, "hello").ok());
  for (const char* missing : {"MAIN/MWORK/USERS.SPF", "MAIN/MWORK/FAREA.DAT", "MAIN/MWORK/ALIAS.IDX"})
    ASSERT_TRUE(fs::remove(tree / missing)) << missing;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree / ""))
    if (entry.path().filename() == "SHARING.LCK") fs::remove(entry.path());
  // What reads may make: the lock files, which hold no data.
  const auto data = [](std::map<std::string, std::string> names) {
    std::erase_if(names, [](const auto& name) { return name.first.ends_with("SHARING.LCK"); });
    return names;
  };
  const std::map<std::string, std::string> before = Snapshot(tree / "");

  const sysop::Result<std::vector<sysop::check::Finding>> findings = bbs.Check();
  EXPECT_TRUE(findings.ok()) << findings.error().message;
  EXPECT_EQ(bbs.FindUser("Ann").value(), 1);
  EXPECT_EQ(bbs.FindUser("Nobody").error().kind, sysop::ErrorKind::kNotFound);
  EXPECT_TRUE(bbs.ReadNode(tree / "NODE1").ok());
  EXPECT_EQ(bbs.RingPeek(1).value(), "hello");
  EXPECT_EQ(bbs.FindMessage(1, 1, std::nullopt).error().kind, sysop::ErrorKind::kNotFound);
  EXPECT_TRUE(sysop::Bbs::Open(tree / "MAIN", tree.options()).ok());

  EXPECT_EQ(data(Snapshot(tree / "")), before);
}

// Between calls the handle has nothing open: another open that denies
// writing, which any open for writing would refuse, is granted at once.
TEST_F(BbsTest, NothingStaysOpenBetweenCalls) {
  Tree tree;
  sysop::Bbs bbs = tree.Make();
  ASSERT_TRUE(bbs.AddUser("Ann").ok());
  ASSERT_TRUE(bbs.RingPut(1, "x").ok());
  const test::ScopedEnv drives("DOS_DRIVES", tree.options().drives.value());
  for (const char* path :
       {"C:\\MAIN\\MWORK\\USERS.DAT", "C:\\MAIN\\MWORK\\USERS.IDX", "C:\\MAIN\\MWORK\\WHOSON.DAT"}) {
    SCOPED_TRACE(path);
    const platform::OpenResult opened =
        platform::Open(path, platform::OpenMode::kReadWrite, platform::Sharing::kDenyWrite);
    EXPECT_EQ(opened.status, platform::Status::kOk);
    platform::Close(opened.stream);
  }
}

// Two handles name their trees C:\MAIN alike, each through its own drive C:.
TEST_F(BbsTest, TwoHandlesOnTwoTreesShareNothing) {
  Tree first_tree, second_tree;
  sysop::Bbs first = first_tree.Make();
  sysop::Bbs second = second_tree.Make();
  ASSERT_TRUE(first.AddUser("Ann").ok());
  ASSERT_TRUE(second.AddUser("Bob").ok());
  EXPECT_EQ(first.FindUser("Bob").error().kind, sysop::ErrorKind::kNotFound);
  EXPECT_EQ(second.FindUser("Ann").error().kind, sysop::ErrorKind::kNotFound);
  EXPECT_EQ(first.FindUser("Ann").value(), 1);
  EXPECT_EQ(second.FindUser("Bob").value(), 1);
}

// Threads of one program, each with a handle of its own, on two trees at
// once: every add gets a number of its own and every name is found.
TEST_F(BbsTest, CallsFromManyThreadsAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kAddsEach = 8;
  Tree trees[2];
  for (Tree& tree : trees) tree.Make();
  std::vector<std::thread> threads;
  std::vector<std::vector<sysop::Error>> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sysop::Bbs bbs = std::move(sysop::Bbs::Open(trees[t % 2] / "MAIN", trees[t % 2].options()).value());
      for (int i = 0; i < kAddsEach; ++i) {
        const std::string name = "User " + std::to_string(t) + "." + std::to_string(i);
        const sysop::Result<sysop::AddedUser> added = bbs.AddUser(name);
        if (!added.ok()) errors[t].push_back(added.error());
        const sysop::Result<std::uint16_t> found = bbs.FindUser(name);
        if (!found.ok()) errors[t].push_back(found.error());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& list : errors)
    for (const sysop::Error& error : list) ADD_FAILURE() << error.message;
  for (int tree = 0; tree < 2; ++tree) {
    sysop::Bbs bbs = std::move(sysop::Bbs::Open(trees[tree] / "MAIN", trees[tree].options()).value());
    std::set<std::uint16_t> numbers;
    for (int t = tree; t < kThreads; t += 2)
      for (int i = 0; i < kAddsEach; ++i)
        numbers.insert(bbs.FindUser("User " + std::to_string(t) + "." + std::to_string(i)).value());
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads / 2 * kAddsEach));
    EXPECT_EQ(*numbers.rbegin(), kThreads / 2 * kAddsEach);
  }
}

}  // namespace
