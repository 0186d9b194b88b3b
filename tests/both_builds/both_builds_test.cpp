// The Linux and the Windows build on one BBS: the Windows programs run under
// Wine on the same files as the Linux programs beside this test program.
// Run by the Windows build's tests, which name its programs and its Wine in
// TAVRIN_WINDOWS_BIN and TAVRIN_WINE; without them every test is skipped.
// Wine's LockFileEx is a classic POSIX lock on the host, so a Linux program's
// fcntl lock and tavrin.exe's exclude each other record by record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/foreign_locker.h"
#include "support/host.h"
#include "support/record_fields.h"
#include "support/sharing_table.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Tree = std::map<std::string, Bytes>;  // every file by its path below the root

constexpr std::size_t kNodeRecord = 4096;
constexpr std::size_t kLevelOffset = 167;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The data files of a tree; the lock files that keep sharing claims (empty,
// made only where a build keeps claims there) are not data.
Tree ReadTree(const std::string& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().filename() != "SHARING.LCK")
      tree[fs::relative(entry.path(), root).string()] = test::ReadFileBytes(entry.path());
  return tree;
}

std::int16_t LevelOf(const Bytes& node) { return test::FieldI16(node, kLevelOffset); }

// A host path as the Windows programs name it under Wine, whose drive Z: is
// the host's root.
std::string WinePath(const std::string& host_path) {
  std::string path = "Z:" + host_path;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

// The bound of a program run under Wine: a start can wait for another that
// is making the Wine prefix (about 11 s, more on a loaded machine).
constexpr int kWineSeconds = 120;

// A BBS drive C: for either build: a host directory and its name under Wine.
class Drive {
 public:
  const std::string& host() const { return dir_.path(); }
  std::string wine() const { return WinePath(dir_.path()); }

 private:
  test::TempDir dir_;
};

class BothBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windows_bin_.empty() || wine_.empty())
      GTEST_SKIP() << "TAVRIN_WINDOWS_BIN and TAVRIN_WINE are not set";
  }

  // A program of the Linux build, run in `directory` below the drive's root.
  test::ProgramResult Linux(const Drive& drive, const std::string& directory,
                            const std::vector<std::string>& args) {
    return test::RunProgram(args, drive.host() + "/" + directory, {"DOS_DRIVES=C=" + drive.host()});
  }
  // The same program of the Windows build, under Wine, whose start waits
  // while another makes the Wine prefix.
  test::ProgramResult Windows(const Drive& drive, const std::string& directory,
                              std::vector<std::string> args) {
    args[0] = windows_bin_ + "/" + args[0] + ".exe";
    args.insert(args.begin(), wine_);
    return test::RunProgram(args, drive.host() + "/" + directory, {"DOS_DRIVES=C=" + drive.wine()},
                            kWineSeconds);
  }

  std::string windows_bin_ = Environment("TAVRIN_WINDOWS_BIN");
  std::string wine_ = Environment("TAVRIN_WINE");
};

// init and then the node update, each build on a BBS of its own: the files
// must be the same byte for byte, whichever build wrote them.
TEST_F(BothBuilds, WriteTheSameFiles) {
  Drive linux_drive;
  Drive windows_drive;
  const std::vector<std::string> init = {"tavrin-admin", "init", "MAIN", "NODE1", "NODE2"};
  const test::ProgramResult linux_init = Linux(linux_drive, "", init);
  ASSERT_EQ(linux_init.exit_code, 0) << linux_init.output;
  const test::ProgramResult windows_init = Windows(windows_drive, "", init);
  ASSERT_EQ(windows_init.exit_code, 0) << windows_init.output;
  EXPECT_EQ(ReadTree(windows_drive.host()), ReadTree(linux_drive.host())) << "after init";

  const test::ProgramResult linux_run = Linux(linux_drive, "NODE2", {"tavrin", "77"});
  ASSERT_EQ(linux_run.exit_code, 0) << linux_run.output;
  const test::ProgramResult windows_run = Windows(windows_drive, "NODE2", {"tavrin", "77"});
  ASSERT_EQ(windows_run.exit_code, 0) << windows_run.output;
  const Tree after = ReadTree(linux_drive.host());
  EXPECT_EQ(LevelOf(after.at("NODE2/NODE.DAT")), 77);
  EXPECT_EQ(ReadTree(windows_drive.host()), after) << "after the node update";
}

// The other way round on one BBS: what one build wrote, the other reads and
// updates as its own.
TEST_F(BothBuilds, EachUpdatesWhatTheOtherWrote) {
  Drive drive;
  ASSERT_EQ(Windows(drive, "", {"tavrin-admin", "init", "MAIN", "NODE1"}).exit_code, 0);
  ASSERT_EQ(Linux(drive, "NODE1", {"tavrin", "12"}).exit_code, 0);
  EXPECT_EQ(LevelOf(test::ReadFileBytes(drive.host() + "/NODE1/NODE.DAT")), 12);
  const test::ProgramResult shown = Windows(drive, "", {"tavrin-admin", "show", "NODE1/NODE.DAT"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  EXPECT_THAT(shown.output, HasSubstr("SecurityLevel: 12"));
  ASSERT_EQ(Windows(drive, "NODE1", {"tavrin", "34"}).exit_code, 0);
  EXPECT_EQ(LevelOf(test::ReadFileBytes(drive.host() + "/NODE1/NODE.DAT")), 34);
}

// The time the lock is held while tavrin.exe runs: a real wait, long enough
// that Wine has started the program (well under a second once its prefix
// exists) and that the program has found the record locked and paused at
// least once, a second at a time.
constexpr auto kHeld = std::chrono::seconds(4);

// args: the Windows program's arguments. Runs it and sends its exit code.
const test::ChildRole kProgramRunner("program-runner", [](test::Channel& channel,
                                                          const test::ChildArgs& args) {
  const test::ProgramResult result = test::RunProgram(args, ".", {}, kWineSeconds);
  channel.Send(std::to_string(result.exit_code));
  return 0;
});

TEST_F(BothBuilds, ALinuxFcntlLockOnTheNodeRecordMakesTavrinExeWaitThenFinish) {
  Drive drive;
  ASSERT_EQ(Linux(drive, "", {"tavrin-admin", "init", "MAIN", "NODE1"}).exit_code, 0);
  const std::string node_file = drive.host() + "/NODE1/NODE.DAT";
  test::ForeignLocker holder(node_file);  // python3's fcntl.lockf
  if (holder.Unavailable()) GTEST_SKIP() << "python3 is not available";
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.LockExclusive(0, kNodeRecord), "ok");

  const auto start = std::chrono::steady_clock::now();
  test::ScopedEnv drives("DOS_DRIVES", "C=" + drive.wine());
  test::ScopedCurrentDirectory node_directory(drive.host() + "/NODE1");
  test::ChildProcess runner(kProgramRunner, {wine_, windows_bin_ + "/tavrin.exe", "66"});
  std::this_thread::sleep_for(kHeld);
  EXPECT_EQ(LevelOf(test::ReadFileBytes(node_file)), 0) << "written through the lock";
  ASSERT_EQ(holder.Unlock(0, kNodeRecord), "ok");
  EXPECT_EQ(runner.channel().Receive(kWineSeconds), "0");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kHeld);
  EXPECT_EQ(LevelOf(test::ReadFileBytes(node_file)), 66);
}

// The sharing table between the builds: a peer of each build's platform
// tests (tests/platform/peer.h) on one file, the Windows one under Wine. The
// Windows build's share modes are its own; what it must meet is the Linux
// build's claims, and the Linux build its.
TEST_F(BothBuilds, OpensOfTheTwoBuildsMeetByTheSharingTable) {
  test::TempDir dir;
  const std::string path = dir.path() + "/SHARED.DAT";
  test::ScopedEnv drives("DOS_DRIVES");  // host paths are DOS paths on both
  test::ChildProcess linux_peer({test::ProgramPath("platform_tests")}, "peer", {path});
  test::ChildProcess windows_peer({wine_, windows_bin_ + "/platform_tests.exe"}, "peer", {WinePath(path)});
  const auto run = [](test::ChildProcess& peer, const std::string& command) {
    peer.channel().Send(command);
    return peer.channel().Receive();
  };
  for (const bool linux_first : {true, false}) {
    test::ChildProcess& first_peer = linux_first ? linux_peer : windows_peer;
    test::ChildProcess& second_peer = linux_first ? windows_peer : linux_peer;
    for (int first = 0; first < test::kSharingAccessCount; ++first) {
      for (int second = 0; second < test::kSharingAccessCount; ++second) {
        const test::SharingAccess& first_open = test::kSharingAccesses[first];
        const test::SharingAccess& second_open = test::kSharingAccesses[second];
        SCOPED_TRACE(std::string(linux_first ? "Linux " : "Windows ") + first_open.name + ", then " +
                     (linux_first ? "Windows " : "Linux ") + second_open.name);
        test::WriteFileBytes(path, Bytes{'d', 'a', 't', 'a'});
        ASSERT_EQ(run(first_peer, test::OpenCommand(first_open)), "ok");
        const Bytes before = test::ReadFileBytes(path);
        const bool succeeds = test::kSecondOpenSucceeds[first][second] == 'Y';
        EXPECT_EQ(run(second_peer, test::OpenCommand(second_open)), succeeds ? "ok" : "conflict");
        if (!succeeds) {
          EXPECT_EQ(test::ReadFileBytes(path), before) << "a refused open changed the file";
        }
        ASSERT_EQ(run(second_peer, "close"), "ok");
        ASSERT_EQ(run(first_peer, "close"), "ok");
      }
    }
  }
}

// The two builds' opens racing: a conflicting pair never stands at once.
// Each party marks its standing opens with a byte-range lock (which the two
// builds already share) and tries the other's mark.
TEST_F(BothBuilds, ConflictingOpensOfTheTwoBuildsNeverStandTogether) {
  test::TempDir dir;
  const std::string path = dir.path() + "/SHARED.DAT";
  const std::string marks = dir.path() + "/MARKS.DAT";
  test::WriteFileBytes(path, Bytes{'d', 'a', 't', 'a'});
  test::WriteFileBytes(marks, Bytes(2, 0));
  test::ScopedEnv drives("DOS_DRIVES");
  test::ChildProcess linux_peer({test::ProgramPath("platform_tests")}, "peer", {path});
  test::ChildProcess windows_peer({wine_, windows_bin_ + "/platform_tests.exe"}, "peer", {WinePath(path)});
  // How long each party races: a real time, since the race is the point;
  // long enough that the two overlap although Wine starts its side later.
  constexpr int kRaceMilliseconds = 400;
  const struct {
    const char* linux_open;
    const char* windows_open;
  } pairs[] = {{"rb 20", "r+b 40"}, {"r+b 40", "rb 20"}, {"r+b 20", "r+b 20"}, {"r+b 40", "r+b 20"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::string("Linux ") + pair.linux_open + ", Windows " + pair.windows_open);
    const std::string rounds = "race " + std::to_string(kRaceMilliseconds) + " ";
    linux_peer.channel().Send(rounds + pair.linux_open + " 0 1 " + marks);
    windows_peer.channel().Send(rounds + pair.windows_open + " 1 0 " + WinePath(marks));
    for (test::ChildProcess* peer : {&linux_peer, &windows_peer}) {
      int stood = -1, refused = -1, together = -1;
      const std::string answer = peer->channel().Receive();
      ASSERT_EQ(std::sscanf(answer.c_str(), "stood %d refused %d together %d", &stood, &refused, &together),
                3)
          << answer;
      EXPECT_EQ(together, 0) << answer;
    }
  }
}

// Names in either case on either build: the Windows build keeps the DOS
// program's spelling, Wine finds the file whatever the case, and the Linux
// build the one name that matches; a lock file another host made in another
// case is the one both use. Each pair of conflicting opens must meet.
TEST_F(BothBuilds, OpensMeetWhateverTheCaseOfTheirNames) {
  const struct {
    const char* on_disk;
    const char* windows_name;
    const char* linux_name;
    const char* lock_file;  // made beforehand, or null
  } kCases[] = {
      {"SHARED.DAT", "shared.dat", "SHARED.DAT", nullptr},
      {"shared.dat", "SHARED.DAT", "Shared.Dat", nullptr},
      {"SHARED.DAT", "SHARED.DAT", "SHARED.DAT", "sharing.lck"},
  };
  test::ScopedEnv drives("DOS_DRIVES");
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.on_disk) + " opened as " + c.windows_name + " and " + c.linux_name +
                 (c.lock_file != nullptr ? std::string(", lock file ") + c.lock_file : std::string()));
    test::TempDir dir;
    test::WriteFileBytes(dir.path() + "/" + c.on_disk, Bytes{'d', 'a', 't', 'a'});
    if (c.lock_file != nullptr) test::WriteFileBytes(dir.path() + "/" + c.lock_file, {});
    test::ChildProcess linux_peer({test::ProgramPath("platform_tests")}, "peer",
                                  {dir.path() + "/" + c.linux_name});
    test::ChildProcess windows_peer({wine_, windows_bin_ + "/platform_tests.exe"}, "peer",
                                    {WinePath(dir.path() + "/" + c.windows_name)});
    const auto run = [](test::ChildProcess& peer, const std::string& command) {
      peer.channel().Send(command);
      return peer.channel().Receive();
    };
    for (const bool linux_first : {true, false}) {
      SCOPED_TRACE(linux_first ? "a Linux deny-write read, then a Windows writer"
                               : "a Windows deny-write read, then a Linux writer");
      test::ChildProcess& first = linux_first ? linux_peer : windows_peer;
      test::ChildProcess& second = linux_first ? windows_peer : linux_peer;
      ASSERT_EQ(run(first, "open rb 20"), "ok");
      EXPECT_EQ(run(second, "open r+b 40"), "conflict");
      ASSERT_EQ(run(second, "close"), "ok");
      ASSERT_EQ(run(first, "close"), "ok");
    }
    std::size_t lock_files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      lock_files += name == "SHARING.LCK" ? 1 : 0;
    }
    EXPECT_EQ(lock_files, 1u) << "one lock file in the directory, whatever its case";
  }
}

// A lock file that a program of the Linux build deletes, renames or
// replaces while a Windows program holds claims in it: that program's next
// open that claims says so and is refused, whichever kind it holds.
TEST_F(BothBuilds, TheWindowsBuildNoticesItsLockFileGone) {
  const struct {
    const char* name;
    const char* open;
  } kHolders[] = {{"a writer", "open r+b 40"},
                  {"a deny-write read", "open rb 20"},
                  {"a deny-write writer", "open r+b 20"}};
  const struct {
    const char* name;
    void (*act)(const std::string& lock_file);
  } kActions[] = {
      {"deleted", [](const std::string& lock) { fs::remove(lock); }},
      {"replaced",
       [](const std::string& lock) {
         test::WriteFileBytes(lock + ".NEW", {});
         fs::rename(lock + ".NEW", lock);
       }},
      {"renamed away", [](const std::string& lock) { fs::rename(lock, lock + ".OLD"); }},
  };
  test::ScopedEnv drives("DOS_DRIVES");
  for (const auto& holder : kHolders) {
    for (const auto& action : kActions) {
      SCOPED_TRACE(std::string(holder.name) + ", the lock file " + action.name);
      test::TempDir dir;
      test::WriteFileBytes(dir.path() + "/SHARED.DAT", Bytes{'d', 'a', 't', 'a'});
      test::WriteFileBytes(dir.path() + "/OTHER.DAT", Bytes{'d', 'a', 't', 'a'});
      test::ChildProcess windows_peer({wine_, windows_bin_ + "/platform_tests.exe"}, "peer",
                                      {WinePath(dir.path() + "/SHARED.DAT")});
      const auto run = [&windows_peer](const std::string& command) {
        windows_peer.channel().Send(command);
        return windows_peer.channel().Receive();
      };
      ASSERT_EQ(run(holder.open), "ok");
      action.act(dir.path() + "/SHARING.LCK");
      const std::string other = WinePath(dir.path() + "/OTHER.DAT");
      EXPECT_EQ(run("open-also " + other + " r+b 40"), "access-denied");
      EXPECT_EQ(run("open-also " + other + " rb 20"), "access-denied");
      ASSERT_EQ(run("close"), "ok");
      EXPECT_EQ(run("open-also " + other + " rb 20"), "ok");
    }
  }
}

// ---- Opens stopped in the middle of their decisions ------------------------
// Each party is a peer of one build on one file; a party stopped at a
// checkpoint ("stop-at", see tests/platform/peer.h) holds the lock-file
// bytes it has locked so far, and goes on at "go". Every party's clock runs
// a hundred times slower, so that no decision's spin (200 ms of it) ends
// while the test holds another party stopped: each step is sequenced by the
// answers alone. The checkpoint calls of one open, as counted:
//   Windows "r+b 40":   the data file, the lock file, Gw, Ws, Gr, Rs (the
//                       read slot's), the write slot's deniers' gate, Gd
//                       and Ds exclusive (its look), the read slot's
//                       deniers' gate and bytes; it gives up the looks'
//                       bytes, and then, withdrawing, Rs, Gr, Ws, Gw;
//   Windows "r+b 20":   the data file, the lock file, Gw exclusive...;
//   Linux opener:       the data file, its kind, the lock file, its claim
//                       in the write slot, in the read slot, then one call
//                       per look (the write slot's, then the read slot's).
class StoppedOpens : public BothBuilds {
 protected:
  void SetUp() override {
    BothBuilds::SetUp();
    if (IsSkipped()) return;
    test::WriteFileBytes(path_, Bytes{'d', 'a', 't', 'a'});
    // Made beforehand, so that no open's count of calls includes its making.
    test::WriteFileBytes(dir_.path() + "/SHARING.LCK", {});
  }

  std::unique_ptr<test::ChildProcess> LinuxParty() {
    return Started(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::ProgramPath("platform_tests")}, "peer", test::ChildArgs{path_}));
  }
  std::unique_ptr<test::ChildProcess> WindowsParty() {
    return Started(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{wine_, windows_bin_ + "/platform_tests.exe"}, "peer",
        test::ChildArgs{WinePath(path_)}));
  }

  static std::string Ask(test::ChildProcess& party, const std::string& command) {
    party.channel().Send(command);
    return party.channel().Receive();
  }

  // Asks `party` to stop at `checkpoint` and then to `open`: its answer,
  // "stopped" when it stopped there.
  static std::string OpenStoppedAt(test::ChildProcess& party, const std::string& checkpoint,
                                   const std::string& open) {
    EXPECT_EQ(Ask(party, "stop-at " + checkpoint), "ok");
    return Ask(party, open);
  }

 private:
  static std::unique_ptr<test::ChildProcess> Started(std::unique_ptr<test::ChildProcess> party) {
    EXPECT_EQ(Ask(*party, "slow-clock"), "ok");
    return party;
  }

  test::TempDir dir_;
  test::ScopedEnv drives_{"DOS_DRIVES"};

 protected:
  std::string path_ = dir_.path() + "/SHARED.DAT";
};

// A Windows writer stopped after its first claimed byte is still deciding:
// a Linux deny-write open waits for it (looks again) instead of being
// refused, and when the writer goes on it withdraws before the deciding
// deny-write open, which stands.
TEST_F(StoppedOpens, AWindowsWriterStoppedInItsClaimIsStillDeciding) {
  auto writer = WindowsParty();
  auto denier = LinuxParty();
  ASSERT_EQ(OpenStoppedAt(*writer, "open 3 1", "open r+b 40"), "stopped");
  // at its second look at the writers
  EXPECT_EQ(OpenStoppedAt(*denier, "open 7 1", "open rb 20"), "stopped")
      << "refused for a writer that was only deciding";
  writer->channel().Send("go");  // it waits for the deny-write open's decision
  EXPECT_EQ(Ask(*denier, "go"), "ok");
  EXPECT_EQ(writer->channel().Receive(), "conflict");
}

// A Windows writer that withdraws gives up its standing byte before its
// deciding one: stopped between the two, it is still deciding to a Linux
// deny-write open's look, which waits and then stands.
TEST_F(StoppedOpens, AWindowsWriterStoppedInItsWithdrawalIsStillDeciding) {
  auto denier = LinuxParty();
  auto writer = WindowsParty();
  // At its first look at the writers, at the read slot's look, and at its
  // second look at the writers.
  ASSERT_EQ(OpenStoppedAt(*denier, "open 5 3", "open rb 20"), "stopped");
  // It finds the deny-write open deciding, gives up its looks' bytes, then
  // its four: stopped before the last, Gw.
  ASSERT_EQ(OpenStoppedAt(*writer, "give-up 7 1", "open r+b 40"), "stopped");
  EXPECT_EQ(Ask(*denier, "go"), "stopped") << "refused for a writer that was withdrawing";
  EXPECT_EQ(Ask(*denier, "go"), "stopped");
  writer->channel().Send("go");
  EXPECT_EQ(Ask(*denier, "go"), "ok");
  EXPECT_EQ(writer->channel().Receive(), "conflict");
}

// A Windows writer that finds another Windows look at the deniers' bytes
// waits for it to end rather than taking its gate for "nothing there": a
// Linux deny-write open stands, and both writers are refused.
TEST_F(StoppedOpens, AWindowsLookBehindATakenGateWaitsForIt) {
  auto denier = LinuxParty();
  auto looker = WindowsParty();
  auto writer = WindowsParty();
  ASSERT_EQ(Ask(*denier, "open rb 20"), "ok");
  ASSERT_EQ(OpenStoppedAt(*looker, "open 7 1", "open r+b 40"), "stopped");  // holding the deniers' gate
  // at its second try of the gate
  EXPECT_EQ(OpenStoppedAt(*writer, "open 10 1", "open r+b 40"), "stopped")
      << "stood beside a deny-write open";
  EXPECT_EQ(Ask(*looker, "go"), "conflict");
  EXPECT_EQ(Ask(*writer, "go"), "conflict");
}

// A Windows deny-write writer that meets a Linux writer still deciding
// waits for its decision instead of being refused: the Linux writer, stopped
// after its claim, dies there, and the Windows open stands.
TEST_F(StoppedOpens, AWindowsDenyWriteWriterWaitsForADecidingWriter) {
  auto deciding = LinuxParty();
  auto writer = WindowsParty();
  ASSERT_EQ(OpenStoppedAt(*deciding, "open 5 1", "open r+b 40"), "stopped");  // claimed, before its look
  // at its second try
  EXPECT_EQ(OpenStoppedAt(*writer, "open 8 1", "open r+b 20"), "stopped")
      << "refused for a writer that was only deciding";
  deciding->Kill();
  deciding->Wait();
  EXPECT_EQ(Ask(*writer, "go"), "ok");
}

// The spin of a Windows open that meets another still deciding lasts
// 200 ms of its clock however long each lock call takes: with every call
// costing 1 ms (a lock file on a distant server), a writer beside a Linux
// deny-write open stopped after its claim is refused after about 200 calls,
// not after a count of tries that would take seconds there.
TEST_F(StoppedOpens, AWindowsSpinIsBoundedInTimeNotInTries) {
  auto denier = LinuxParty();
  auto writer = WindowsParty();
  ASSERT_EQ(OpenStoppedAt(*denier, "open 5 1", "open rb 20"), "stopped");  // claimed, before its look
  ASSERT_EQ(Ask(*writer, "count"), "ok");
  ASSERT_EQ(Ask(*writer, "call-clock 1"), "ok");
  EXPECT_EQ(Ask(*writer, "open r+b 40"), "conflict");
  const std::string calls = Ask(*writer, "calls");
  EXPECT_LT(std::stoi(calls), 400) << calls;
}

// A Windows deny-write writer that stands holds its standing bytes alone:
// the opens that conflict with it are refused at once (a few calls), not
// after a decision's spin as for an open still deciding.
TEST_F(StoppedOpens, AStandingWindowsDenyWriteWriterRefusesAtOnce) {
  auto windows = WindowsParty();
  auto opener = LinuxParty();
  ASSERT_EQ(Ask(*windows, "open r+b 20"), "ok");
  for (const char* open : {"open r+b 40", "open rb 20"}) {
    SCOPED_TRACE(open);
    ASSERT_EQ(Ask(*opener, "count"), "ok");
    ASSERT_EQ(Ask(*opener, "stop-at open 20 1"), "ok");
    const std::string answer = Ask(*opener, open);
    ASSERT_EQ(answer, "conflict") << "spun as for an open still deciding";
  }
}

// Record locks of the two builds on one file, each side first: a lock
// refuses the other build's lock of any byte of its range, and not the
// bytes beyond it, until it goes.
TEST_F(BothBuilds, RecordLocksOfTheTwoBuildsMeetBothWays) {
  test::TempDir dir;
  const std::string path = dir.path() + "/SHARED.DAT";
  test::WriteFileBytes(path, Bytes(8192, 'd'));
  test::ScopedEnv drives("DOS_DRIVES");
  test::ChildProcess linux_peer({test::ProgramPath("platform_tests")}, "peer", {path});
  test::ChildProcess windows_peer({wine_, windows_bin_ + "/platform_tests.exe"}, "peer", {WinePath(path)});
  const auto run = [](test::ChildProcess& peer, const std::string& command) {
    peer.channel().Send(command);
    return peer.channel().Receive();
  };
  for (test::ChildProcess* peer : {&linux_peer, &windows_peer}) ASSERT_EQ(run(*peer, "open r+b 40"), "ok");
  for (const bool linux_first : {true, false}) {
    SCOPED_TRACE(linux_first ? "the Linux build's lock first" : "the Windows build's lock first");
    test::ChildProcess& holder = linux_first ? linux_peer : windows_peer;
    test::ChildProcess& other = linux_first ? windows_peer : linux_peer;
    ASSERT_EQ(run(holder, "lock 0 4096"), "ok");
    EXPECT_EQ(run(other, "lock 4095 2"), "conflict");
    EXPECT_EQ(run(other, "lock 4096 100"), "ok");
    EXPECT_EQ(run(other, "unlock 4096 100"), "ok");
    ASSERT_EQ(run(holder, "unlock 0 4096"), "ok");
    EXPECT_EQ(run(other, "lock 4095 2"), "ok");
    EXPECT_EQ(run(other, "unlock 4095 2"), "ok");
  }
}

// tavrin-admin locks of the Linux build names the claims of tavrin.exe's
// opens, which Wine holds in the lock file for it.
TEST_F(BothBuilds, LocksOfTheLinuxBuildShowTheWindowsBuildsClaims) {
  Drive drive;
  test::WriteFileBytes(drive.host() + "/SHARED.DAT", Bytes{'d', 'a', 't', 'a'});
  test::ScopedEnv drives("DOS_DRIVES");
  test::ChildProcess windows_peer({wine_, windows_bin_ + "/platform_tests.exe"}, "peer",
                                  {drive.wine() + "\\SHARED.DAT"});
  const struct {
    const char* open;
    bool writes;
    bool denies;
  } cases[] = {{"open rb 20", false, true}, {"open r+b 40", true, false}, {"open r+b 20", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    windows_peer.channel().Send(c.open);
    ASSERT_EQ(windows_peer.channel().Receive(), "ok");
    const test::ProgramResult shown = Linux(drive, "", {"tavrin-admin", "locks", "SHARED.DAT"});
    EXPECT_EQ(shown.exit_code, 0) << shown.output;
    EXPECT_EQ(shown.output.find("open with write access") != std::string::npos, c.writes) << shown.output;
    EXPECT_EQ(shown.output.find("deny-write open") != std::string::npos, c.denies) << shown.output;
    windows_peer.channel().Send("close");
    ASSERT_EQ(windows_peer.channel().Receive(), "ok");
  }
}

}  // namespace

namespace {

// Two Unix users of one group, each with Wine's usual umask 022, in a tree
// of that group (directories 2770, as the README sets one up): what the
// Windows build makes takes read and write for the group and nothing for
// others, whatever Wine's umask gives, so that the next user of either build
// goes on.
class UsersOfOneGroup : public BothBuilds {
 protected:
  static constexpr unsigned kGroup = 64040, kFirst = 64041, kSecond = 64042;

  void SetUp() override {
    BothBuilds::SetUp();
    if (IsSkipped()) return;
    if (!test::host::CanBecomeUsers()) GTEST_SKIP() << "needs a superuser to run processes as other users";
    if (!fs::exists(kSetpriv)) GTEST_SKIP() << kSetpriv << " is missing (Debian: util-linux)";
    ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);  // the users pass through
    ASSERT_EQ(mkdir(bbs_.c_str(), 0), 0);
    ASSERT_EQ(chown(bbs_.c_str(), kFirst, kGroup), 0);
    ASSERT_EQ(chmod(bbs_.c_str(), 02770), 0);
  }

  // A program of the Linux build run by `user` in `directory` of the tree.
  test::ProgramResult LinuxAs(unsigned user, const std::string& directory,
                              const std::vector<std::string>& args) {
    std::vector<std::string> words = As(user);
    words.push_back(test::ProgramPath(args[0]));
    words.insert(words.end(), args.begin() + 1, args.end());
    return test::RunProgram(words, bbs_ + "/" + directory, {"DOS_DRIVES=C=" + bbs_});
  }
  // The same program of the Windows build under Wine, in a Wine prefix of
  // the user's own (Wine refuses another user's), kept beside the build's
  // prefix so that it is made once.
  test::ProgramResult WindowsAs(unsigned user, const std::string& directory,
                                const std::vector<std::string>& args) {
    const std::string home = fs::path(wine_).parent_path() / "wine-users" / std::to_string(user);
    fs::create_directories(home);
    EXPECT_EQ(chown(home.c_str(), user, kGroup), 0) << home;
    const std::vector<std::string> environment = {"DOS_DRIVES=C=" + WinePath(bbs_), "HOME=" + home,
                                                  "TAVRIN_WINEPREFIX=" + home + "/prefix"};
    std::vector<std::string> words = As(user);
    words.push_back(wine_);
    // The user's own Wine server, started once to outlast the gaps between
    // the user's programs: a program that starts while a server of 3 s ends
    // loses its connection.
    if (servers_.insert(user).second) {
      std::vector<std::string> start = words;
      start.push_back("--start-server");
      EXPECT_EQ(test::RunProgram(start, bbs_, environment, kWineSeconds).exit_code, 0);
    }
    words.push_back(windows_bin_ + "/" + args[0] + ".exe");
    words.insert(words.end(), args.begin() + 1, args.end());
    return test::RunProgram(words, bbs_ + "/" + directory, environment, kWineSeconds);
  }

  // Every file and directory below the tree's root that is not as a file
  // of the group's BBS must be: the group's, files 0660, directories 2770.
  std::vector<std::string> Misfits() const {
    std::vector<std::string> misfits;
    for (const auto& entry : fs::recursive_directory_iterator(bbs_)) {
      struct stat info;
      if (lstat(entry.path().c_str(), &info) != 0) continue;
      const unsigned wanted = S_ISDIR(info.st_mode) ? 02770 : 0660;
      if ((info.st_mode & 07777) != wanted || info.st_gid != kGroup) {
        char line[32];
        std::snprintf(line, sizeof line, " %04o group %u", static_cast<unsigned>(info.st_mode & 07777),
                      static_cast<unsigned>(info.st_gid));
        misfits.push_back(fs::relative(entry.path(), bbs_).string() + line);
      }
    }
    return misfits;
  }

 private:
  static constexpr char kSetpriv[] = "/usr/bin/setpriv";

  // The words that run a program as `user` of the group, with umask 022.
  static std::vector<std::string> As(unsigned user) {
    return {kSetpriv,
            "--reuid=" + std::to_string(user),
            "--regid=" + std::to_string(kGroup),
            "--groups=" + std::to_string(kGroup),
            "/bin/sh",
            "-c",
            "umask 022 && exec \"$0\" \"$@\""};
  }

  test::TempDir root_;
  std::set<unsigned> servers_;  // the users whose Wine server this test started

 protected:
  const std::string bbs_ = root_ / "BBS";
};

TEST_F(UsersOfOneGroup, WhatTheWindowsBuildMakesServesTheNextUser) {
  const test::ProgramResult made = WindowsAs(kFirst, "", {"tavrin-admin", "init", "MAIN", "NODE1", "NODE2"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  EXPECT_THAT(Misfits(), ::testing::IsEmpty()) << "after tavrin-admin.exe init";

  // A lock file that tavrin.exe makes first.
  ASSERT_TRUE(fs::remove(bbs_ + "/NODE2/SHARING.LCK"));
  const test::ProgramResult first_run = WindowsAs(kSecond, "NODE2", {"tavrin", "21"});
  ASSERT_EQ(first_run.exit_code, 0) << first_run.output;
  ASSERT_TRUE(fs::exists(bbs_ + "/NODE2/SHARING.LCK"));
  EXPECT_THAT(Misfits(), ::testing::IsEmpty()) << "after tavrin.exe";

  for (const char* node : {"NODE1", "NODE2"}) {
    SCOPED_TRACE(node);
    const test::ProgramResult linux_run = LinuxAs(kFirst, node, {"tavrin", "34"});
    EXPECT_EQ(linux_run.exit_code, 0) << linux_run.output;
    const test::ProgramResult windows_run = WindowsAs(kFirst, node, {"tavrin", "35"});
    EXPECT_EQ(windows_run.exit_code, 0) << windows_run.output;
    EXPECT_EQ(LevelOf(test::ReadFileBytes(bbs_ + "/" + node + "/NODE.DAT")), 35);
  }
  const test::ProgramResult second_run = LinuxAs(kSecond, "NODE1", {"tavrin", "56"});
  EXPECT_EQ(second_run.exit_code, 0) << second_run.output;
}

}  // namespace
