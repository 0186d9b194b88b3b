// DOSBox-X's sharing modes: a DOS program's open under DOSBox-X keeps its
// mode as a process-associated lock of byte 2^32 of the file, checked and
// then set (deny-write a read lock, deny-read and deny-all a write lock). A
// python3 peer that does exactly that stands in for it; our opens and its
// meet by the DOS table, each first, and whole-file locks stay what they are.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/foreign_locker.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;

constexpr std::uint32_t kBytes = 64;

struct OwnOpen {
  const char* name;
  OpenMode mode;
  Sharing sharing;
};

constexpr OwnOpen kOwnOpens[] = {
    {"rb deny-none", OpenMode::kRead, Sharing::kDenyNone},
    {"r+b deny-none", OpenMode::kReadWrite, Sharing::kDenyNone},
    {"w+b deny-none", OpenMode::kCreateReadWrite, Sharing::kDenyNone},
    {"rb deny-write", OpenMode::kRead, Sharing::kDenyWrite},
    {"r+b deny-write", OpenMode::kReadWrite, Sharing::kDenyWrite},
    {"wb deny-write", OpenMode::kCreateWrite, Sharing::kDenyWrite},
    {"rb deny-read", OpenMode::kRead, Sharing::kDenyRead},
    {"r+b deny-read", OpenMode::kReadWrite, Sharing::kDenyRead},
    {"wb deny-read", OpenMode::kCreateWrite, Sharing::kDenyRead},
    {"rb deny-all", OpenMode::kRead, Sharing::kDenyAll},
    {"r+b deny-all", OpenMode::kReadWrite, Sharing::kDenyAll},
    {"wb deny-all", OpenMode::kCreateWrite, Sharing::kDenyAll},
};

constexpr const char* kEmulatorModes[] = {"deny-none", "deny-write", "deny-read", "deny-all"};

bool Writes(const OwnOpen& own) { return own.mode != OpenMode::kRead; }

// By the DOS table, as far as the lock tells DOSBox-X's modes: a deny-write
// open (which reads, as DOS programs' deny-write opens do) refuses our
// writers and our opens that deny reading; a deny-read or deny-all one (not
// told apart) refuses every open of ours.
bool RefusedBesideEmulator(const OwnOpen& own, const std::string& emulator) {
  if (emulator == "deny-none") return false;
  return emulator != "deny-write" || Writes(own) || platform::DeniesReads(own.sharing);
}

// DOSBox-X checks the byte for its deny opens only: beside our deny-write
// read it refuses deny-read and deny-all, beside our deny-write writer and
// our opens that deny reading its deny-write too.
bool EmulatorRefusedBeside(const OwnOpen& own, const std::string& emulator) {
  if (own.sharing == Sharing::kDenyNone || emulator == "deny-none") return false;
  return emulator != "deny-write" || Writes(own) || platform::DeniesReads(own.sharing);
}

class EmulatorModes : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFileBytes(path_, kContents);
    emulator_ = Peer();
    if (emulator_->Unavailable()) GTEST_SKIP() << "python3 is not available";
    ASSERT_TRUE(emulator_->started());
  }

  std::unique_ptr<test::ForeignLocker> Peer() { return std::make_unique<test::ForeignLocker>(path_); }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  std::string path_ = dir_ / "NODE.DAT";
  const std::vector<std::uint8_t> kContents = std::vector<std::uint8_t>(kBytes, '.');
  std::unique_ptr<test::ForeignLocker> emulator_;
};

TEST_F(EmulatorModes, OurOpensMeetAStandingEmulatorOpenByTheTable) {
  for (const char* emulator : kEmulatorModes) {
    ASSERT_EQ(emulator_->Share(emulator), "ok");
    for (const OwnOpen& own : kOwnOpens) {
      SCOPED_TRACE(std::string(own.name) + " beside DOSBox-X " + emulator);
      const platform::OpenResult result = platform::Open(path_.c_str(), own.mode, own.sharing);
      EXPECT_EQ(result.status, RefusedBesideEmulator(own, emulator) ? Status::kConflict : Status::kOk);
      platform::Close(result.stream);
      if (result.status == Status::kConflict) {
        EXPECT_EQ(test::ReadFileBytes(path_), kContents) << "a refused open leaves the bytes";
      }
      test::WriteFileBytes(path_, kContents);
    }
    ASSERT_EQ(emulator_->Unshare(), "ok");
  }
}

TEST_F(EmulatorModes, EmulatorOpensMeetOurStandingOpenByTheTable) {
  for (const OwnOpen& own : kOwnOpens) {
    const platform::OpenResult result = platform::Open(path_.c_str(), own.mode, own.sharing);
    ASSERT_EQ(result.status, Status::kOk) << own.name;
    for (const char* emulator : kEmulatorModes) {
      SCOPED_TRACE(std::string("DOSBox-X ") + emulator + " beside " + own.name);
      const bool refused = EmulatorRefusedBeside(own, emulator);
      EXPECT_EQ(emulator_->Share(emulator), refused ? "conflict" : "ok");
      if (!refused) {
        ASSERT_EQ(emulator_->Unshare(), "ok");
      }
    }
    platform::Close(result.stream);
    EXPECT_EQ(emulator_->Share("deny-all"), "ok") << "the lock went with " << own.name;
    ASSERT_EQ(emulator_->Unshare(), "ok");
  }
}

// An open refused by another's claim holds nothing afterwards, here either.
TEST_F(EmulatorModes, AnOpenRefusedByOurOwnClaimsLeavesNoLock) {
  const platform::OpenResult writer = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(writer.status, Status::kOk);
  const platform::OpenResult refused = platform::Open(path_.c_str(), OpenMode::kRead, Sharing::kDenyWrite);
  EXPECT_EQ(refused.status, Status::kConflict);
  EXPECT_EQ(emulator_->Share("deny-all"), "ok");
  platform::Close(writer.stream);
}

// Another program's lock of the whole file covers byte 2^32 too, but it is
// no sharing mode: our opens pass it at once, and a DOSBox-X mode behind it
// (the kernel names the older lock) is still found. Lengths: lockf's 0, to
// the end and beyond; Samba's clamped 0..2^63-2.
TEST_F(EmulatorModes, WholeFileLocksAreNoSharingModes) {
  const std::unique_ptr<test::ForeignLocker> other = Peer();
  ASSERT_TRUE(other->started());
  for (const std::uint64_t length : {std::uint64_t{0}, (std::uint64_t{1} << 63) - 1}) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::string(shared ? "shared" : "exclusive") + " whole-file lock of length " +
                   std::to_string(length));
      ASSERT_EQ(shared ? other->LockShared(0, length) : other->LockExclusive(0, length), "ok");
      for (const OwnOpen& own : kOwnOpens) {
        SCOPED_TRACE(own.name);
        const platform::OpenResult result = platform::Open(path_.c_str(), own.mode, own.sharing);
        EXPECT_EQ(result.status, Status::kOk);
        platform::Close(result.stream);
      }
      if (shared) {
        ASSERT_EQ(emulator_->Share("deny-write"), "ok");
        for (const OwnOpen& own : kOwnOpens) {
          SCOPED_TRACE(std::string(own.name) + " beside DOSBox-X deny-write, behind the whole-file lock");
          const platform::OpenResult result = platform::Open(path_.c_str(), own.mode, own.sharing);
          EXPECT_EQ(result.status,
                    RefusedBesideEmulator(own, "deny-write") ? Status::kConflict : Status::kOk);
          platform::Close(result.stream);
          test::WriteFileBytes(path_, kContents);
        }
        ASSERT_EQ(emulator_->Unshare(), "ok");
      }
      ASSERT_EQ(other->Unlock(0, length), "ok");
    }
  }
}

// Our deny opens hold byte 2^32 for DOSBox-X to see: another program's
// exclusive lock of the whole file is refused beside them (as beside a
// DOSBox-X deny open), a shared one beside those that hold a write lock
// there (a deny-write writer, a deny-read or deny-all open); beside our
// deny-none opens, which lock no byte, both are granted.
TEST_F(EmulatorModes, WholeFileLocksBesideOurOpens) {
  for (const OwnOpen& own : kOwnOpens) {
    SCOPED_TRACE(own.name);
    const platform::OpenResult result = platform::Open(path_.c_str(), own.mode, own.sharing);
    ASSERT_EQ(result.status, Status::kOk);
    const bool write_lock =
        platform::DeniesReads(own.sharing) || (Writes(own) && own.sharing == Sharing::kDenyWrite);
    EXPECT_EQ(emulator_->LockShared(0, 0), write_lock ? "conflict" : "ok");
    ASSERT_EQ(emulator_->Unlock(0, 0), "ok");
    EXPECT_EQ(emulator_->LockExclusive(0, 0), own.sharing != Sharing::kDenyNone ? "conflict" : "ok");
    ASSERT_EQ(emulator_->Unlock(0, 0), "ok");
    platform::Close(result.stream);
  }
}

TEST_F(EmulatorModes, DataLocksNeverReachTheModeByte) {
  const platform::OpenResult result = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(result.status, Status::kOk);
  EXPECT_EQ(platform::Lock(result.stream, 0xFFFFFFFFU, 1), Status::kOk) << "the last byte below it";
  EXPECT_EQ(platform::Unlock(result.stream, 0xFFFFFFFFU, 1), Status::kOk);
  EXPECT_EQ(platform::Lock(result.stream, 0xFFFFFFFFU, 2), Status::kFailed);
  EXPECT_EQ(platform::LockShared(result.stream, 2, 0xFFFFFFFFU), Status::kFailed);
  EXPECT_EQ(emulator_->Share("deny-all"), "ok");
  platform::Close(result.stream);
}

// Stops a process at random moments for a random while, until destroyed
// (real pauses: the point is to stop it in the middle of an open).
class Stopper {
 public:
  explicit Stopper(long pid)
      : thread_([this, pid] {
          std::minstd_rand random(35);
          while (!done_) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            kill(static_cast<pid_t>(pid), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            kill(static_cast<pid_t>(pid), SIGCONT);
            ++stops_;
          }
        }) {}
  ~Stopper() {
    done_ = true;
    thread_.join();
  }
  int stops() const { return stops_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> stops_{0};
  std::thread thread_;
};

struct RaceCounts {
  int stood = 0, refused = 0, together = 0;
};

// DOSBox-X checks and then sets; our deny opens check and set in one call.
// Racing opens of the two that conflict, DOSBox-X stopped at random (between
// its check and its set among other places), never stand together.
TEST_F(EmulatorModes, RacingOpensThatConflictNeverStandTogether) {
  constexpr int kMilliseconds = 600;
  struct Case {
    OwnOpen own;
    const char* emulator;
  };
  const Case cases[] = {{kOwnOpens[4], "deny-write"}, {kOwnOpens[4], "deny-all"}, {kOwnOpens[3], "deny-all"}};
  const std::string marks = dir_ / "MARKS.DAT";
  test::WriteFileBytes(marks, std::vector<std::uint8_t>(2, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own.name) + " racing DOSBox-X " + c.emulator);
    const platform::OpenResult marker =
        platform::Open(marks.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
    ASSERT_EQ(marker.status, Status::kOk);
    RaceCounts own;
    int stops = 0;
    emulator_->Start("race " + std::to_string(kMilliseconds) + " " + c.emulator + " 1 0 " + marks);
    {
      const Stopper stopper(emulator_->pid());
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMilliseconds);
      while (std::chrono::steady_clock::now() < end) {
        const platform::OpenResult open = platform::Open(path_.c_str(), c.own.mode, c.own.sharing);
        if (open.status != Status::kOk) {
          ASSERT_EQ(open.status, Status::kConflict);
          ++own.refused;
          continue;
        }
        ++own.stood;
        // The other side tries this side's mark only while it stands.
        if (platform::Lock(marker.stream, 0, 1) != Status::kOk) {
          ++own.together;
        } else if (platform::Lock(marker.stream, 1, 1) == Status::kOk) {
          platform::Unlock(marker.stream, 1, 1);
          platform::Unlock(marker.stream, 0, 1);
        } else {
          ++own.together;
          platform::Unlock(marker.stream, 0, 1);
        }
        platform::Close(open.stream);
      }
      stops = stopper.stops();
    }
    RaceCounts theirs;
    const std::string said = emulator_->Finish();
    std::istringstream answer(said);
    std::string word;
    answer >> word >> theirs.stood >> word >> theirs.refused >> word >> theirs.together;
    platform::Close(marker.stream);
    SCOPED_TRACE("ours stood " + std::to_string(own.stood) + ", refused " + std::to_string(own.refused) +
                 "; DOSBox-X's stood " + std::to_string(theirs.stood) + ", refused " +
                 std::to_string(theirs.refused) + "; " + std::to_string(stops) +
                 " stops; the peer said: " + said);
    EXPECT_EQ(own.together + theirs.together, 0);
    EXPECT_GT(own.stood, 0);
    EXPECT_GT(theirs.stood + theirs.refused, 0) << "the peer raced";
    EXPECT_GT(stops, 0);
  }
}

}  // namespace
