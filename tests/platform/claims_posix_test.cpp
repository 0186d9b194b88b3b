// How an open decides against another that is still deciding, and the
// users who may take claims: the lock file's bytes held as a stopped or
// racing open holds them, and opens of real processes of several users.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "peer.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "support/host.h"
#include "support/stderr_capture.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using test::Peer;
using test::Where;
using ::testing::HasSubstr;
using ::testing::Not;

// The bytes of a file's slot in its directory's lock file.
constexpr off_t kWriterDeciding = 0;
constexpr off_t kWriter = 1;
constexpr off_t kDenyWrite = 2;
constexpr off_t kDenyWriteDeciding = 3;
// And of its read slot, 2^59 above: readers and deny-read opens.
constexpr off_t kReaderDeciding = (off_t{1} << 59) + 0;
constexpr off_t kDenyRead = (off_t{1} << 59) + 2;

// The lock file's bytes for one file, held through a descriptor of our own
// as another open holds them in the middle of its decision.
class SlotHolder {
 public:
  explicit SlotHolder(const std::string& file) : SlotHolder(file, platform::internal::LockFileOf(file)) {}
  // Through the lock file `lock_file`, as another host names it.
  SlotHolder(const std::string& file, const std::string& lock_file)
      : slot_(platform::internal::SlotOf(file)),
        fd_(open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~SlotHolder() { close(fd_); }

  bool Set(short type, off_t first, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = slot_ + first;
    lock.l_len = length;
    return fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  // Whether another description holds any of the bytes.
  bool Held(off_t first, off_t length) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = slot_ + first;
    probe.l_len = length;
    return fcntl(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  }

 private:
  std::int64_t slot_;
  int fd_;
};

struct Attempt {
  const char* name;
  OpenMode mode;
  Sharing sharing;
  Status expected;
};

void Expect(const std::string& path, const Attempt& attempt) {
  SCOPED_TRACE(attempt.name);
  const platform::OpenResult result = platform::Open(path.c_str(), attempt.mode, attempt.sharing);
  EXPECT_EQ(result.status, attempt.expected);
  platform::Close(result.stream);
}

class Claims : public ::testing::Test {
 protected:
  void SetUp() override { test::WriteFileBytes(path_, test::Bytes("x")); }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  std::string path_ = dir_ / "USERS.DAT";
};

// An open stopped in the middle of its decision holds up only the opens
// that conflict with the claim it made; they are told "conflict" after a
// spin of about 200 ms (the one real wait here), the others stand at once.
TEST_F(Claims, AStoppedOpenHoldsUpOnlyWhatConflictsWithIt) {
  struct Case {
    const char* stopped;
    off_t first;
    off_t length;
    Attempt attempts[4];
  };
  const Case kCases[] = {
      {"a deny-write read deciding",
       kDenyWrite,
       2,
       {{"deny-none read", OpenMode::kRead, Sharing::kDenyNone, Status::kOk},
        {"deny-write read", OpenMode::kRead, Sharing::kDenyWrite, Status::kOk},
        {"deny-none writer", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kConflict},
        {"deny-write writer", OpenMode::kReadWrite, Sharing::kDenyWrite, Status::kConflict}}},
      {"a writer deciding",
       kWriterDeciding,
       2,
       {{"deny-none read", OpenMode::kRead, Sharing::kDenyNone, Status::kOk},
        {"deny-none writer", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kOk},
        {"deny-write read", OpenMode::kRead, Sharing::kDenyWrite, Status::kConflict},
        {"deny-write writer", OpenMode::kReadWrite, Sharing::kDenyWrite, Status::kConflict}}},
      {"a deny-read write deciding",
       kDenyRead,
       2,
       {{"deny-none write", OpenMode::kCreateWrite, Sharing::kDenyNone, Status::kOk},
        {"deny-write write", OpenMode::kCreateWrite, Sharing::kDenyWrite, Status::kOk},
        {"deny-none read", OpenMode::kRead, Sharing::kDenyNone, Status::kConflict},
        {"deny-read read", OpenMode::kRead, Sharing::kDenyRead, Status::kConflict}}},
      {"a reader deciding",
       kReaderDeciding,
       2,
       {{"deny-none read", OpenMode::kRead, Sharing::kDenyNone, Status::kOk},
        {"deny-write writer", OpenMode::kReadWrite, Sharing::kDenyWrite, Status::kOk},
        {"deny-read write", OpenMode::kCreateWrite, Sharing::kDenyRead, Status::kConflict},
        {"deny-all read", OpenMode::kRead, Sharing::kDenyAll, Status::kConflict}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stopped);
    SlotHolder stopped(path_);
    ASSERT_TRUE(stopped.Set(F_RDLCK, c.first, c.length));
    for (const Attempt& attempt : c.attempts) Expect(path_, attempt);
    ASSERT_TRUE(stopped.Set(F_UNLCK, c.first, c.length));
    for (const Attempt& attempt : c.attempts)
      Expect(path_, {attempt.name, attempt.mode, attempt.sharing, Status::kOk});
  }
}

// A deny-write open that meets a writer still deciding waits for it: when
// the writer withdraws, the deny-write open stands; when it stands, the
// deny-write open is refused.
TEST_F(Claims, ADenyWriteOpenRacingAWriterWaitsForItsDecision) {
  for (const bool withdraws : {true, false}) {
    SCOPED_TRACE(withdraws ? "the writer withdraws" : "the writer stands");
    SlotHolder writer(path_);
    ASSERT_TRUE(writer.Set(F_RDLCK, kWriterDeciding, 2));
    Peer denier(Where::kChildProcess, path_);
    denier.Start("open rb 20");
    // Its claim shows while it waits, about 200 ms at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!writer.Held(kDenyWriteDeciding, 1)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the deny-write open's claim never showed";
    }
    ASSERT_TRUE(writer.Set(F_UNLCK, withdraws ? kWriterDeciding : kWriterDeciding, withdraws ? 2 : 1));
    EXPECT_EQ(denier.Finish(), withdraws ? "ok" : "conflict");
  }
}

// A deny-none writer that meets a deny-write open still deciding waits for
// it rather than being refused for it: once that open gives up (as one
// refused for a writer that stood before it does), the writer stands. The
// deciding claim is given up by a thread 20 ms after the writer's open
// began (the one real wait here; the writer waits up to about 200 ms).
TEST_F(Claims, AWriterIsNotRefusedForADenyWriteOpenThatWillBeRefused) {
  SlotHolder denier(path_);
  ASSERT_TRUE(denier.Set(F_RDLCK, kDenyWrite, 2));
  std::thread gives_up([&denier] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    denier.Set(F_UNLCK, kDenyWrite, 2);
  });
  const platform::OpenResult writer = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  gives_up.join();
  EXPECT_EQ(writer.status, Status::kOk);
  platform::Close(writer.stream);
}

// An open decides in the lock file that is at the name when it is done: one
// replaced while the open was deciding is decided in again. Here a
// deny-write open waits for a writer deciding in the old file; 20 ms in
// (the one real wait here; the open waits up to about 200 ms) the file is
// replaced, a writer stands in the new one, and the old one's withdraws.
TEST_F(Claims, AnOpenDecidesAgainInALockFileReplacedWhileItDecided) {
  auto old_writer = std::make_unique<SlotHolder>(path_);
  ASSERT_TRUE(old_writer->Set(F_RDLCK, kWriterDeciding, 2));
  std::unique_ptr<SlotHolder> new_writer;
  std::thread replaces([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string lock_file = platform::internal::LockFileOf(path_);
    test::WriteFileBytes(lock_file + ".NEW", {});
    rename((lock_file + ".NEW").c_str(), lock_file.c_str());
    new_writer = std::make_unique<SlotHolder>(path_);
    new_writer->Set(F_RDLCK, kWriter, 1);
    old_writer->Set(F_UNLCK, kWriterDeciding, 2);
  });
  Expect(path_, {"deny-write read", OpenMode::kRead, Sharing::kDenyWrite, Status::kConflict});
  replaces.join();
}

// A lock file that another host made in another case (Wine and Samba open
// an existing sharing.lck for SHARING.LCK) is the directory's lock file:
// its claims refuse a conflicting open, and no second lock file is made.
TEST_F(Claims, ALockFileSpelledInAnotherCaseIsTheOneUsed) {
  SlotHolder other_host(path_, dir_ / "sharing.lck");
  ASSERT_TRUE(other_host.Set(F_RDLCK, kDenyWrite, 1));
  Expect(path_, {"deny-none writer", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kConflict});
  EXPECT_FALSE(test::HostFileExists(dir_ / "SHARING.LCK"));
}

// The Windows build's locks as Wine makes them, beside these opens. A
// deny-write open with write access that stands holds the two standing bytes
// exclusive: every claiming open is refused at once (a few calls, no spin),
// a deny-none read stands.
TEST_F(Claims, AWindowsDenyWriteWriterThatStandsRefusesEveryClaimAtOnce) {
  SlotHolder windows(path_);
  ASSERT_TRUE(windows.Set(F_WRLCK, kWriter, 2));
  const Attempt kAttempts[] = {
      {"deny-none read", OpenMode::kRead, Sharing::kDenyNone, Status::kOk},
      {"deny-none writer", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kConflict},
      {"deny-write read", OpenMode::kRead, Sharing::kDenyWrite, Status::kConflict},
      {"deny-write writer", OpenMode::kReadWrite, Sharing::kDenyWrite, Status::kConflict},
  };
  for (const Attempt& attempt : kAttempts) {
    platform::ClearFaults();
    Expect(path_, attempt);
    EXPECT_LT(platform::CheckpointCalls(platform::FaultPoint::kOpen), 20u) << attempt.name << " spun";
  }
}

// A Windows look holds a kind's deciding and standing bytes exclusive for a
// few calls: an open that meets it waits it out and stands, as it does
// beside no other open. The look ends from a thread 20 ms after the open
// began (the one real wait here; the open waits up to about 200 ms).
TEST_F(Claims, AWindowsLookIsWaitedOutNotTakenForAnOpen) {
  const struct {
    const char* looker;
    off_t first;
    Attempt attempt;
  } kCases[] = {
      {"a deny-write open looking at the writers' bytes",
       kWriterDeciding,
       {"deny-none writer", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kOk}},
      {"a deny-write open looking at the writers' bytes",
       kWriterDeciding,
       {"deny-write read", OpenMode::kRead, Sharing::kDenyWrite, Status::kOk}},
      {"a writer looking at the deniers' bytes",
       kDenyWrite,
       {"deny-write read", OpenMode::kRead, Sharing::kDenyWrite, Status::kOk}},
      {"a writer looking at the deniers' bytes",
       kDenyWrite,
       {"deny-none writer", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kOk}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.looker);
    SlotHolder windows(path_);
    ASSERT_TRUE(windows.Set(F_WRLCK, c.first, 2));
    std::thread look_ends([&windows, &c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      windows.Set(F_UNLCK, c.first, 2);
    });
    Expect(path_, c.attempt);
    look_ends.join();
  }
}

// An open refused by a standing open waits for it on the kernel's blocking
// lock, not by trying again: while the holder stands, a wait of 300 ms (the
// one real wait here, its own bound) makes no call past opening the lock
// file; once the holder closes, the wait ends with kOk.
TEST_F(Claims, AnOpenWaitsForTheOpensInItsWayWithoutPolling) {
  const struct {
    const char* holder;
    Attempt waiter;
  } kCases[] = {
      {"open rb 20", {"deny-none writer", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kConflict}},
      {"open r+b 40", {"deny-write read", OpenMode::kRead, Sharing::kDenyWrite, Status::kConflict}},
      {"open rb 20", {"deny-write writer", OpenMode::kReadWrite, Sharing::kDenyWrite, Status::kConflict}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.waiter.name) + " beside " + c.holder);
    Peer holder(Where::kChildProcess, path_);
    ASSERT_EQ(holder.Run(c.holder), "ok");
    Expect(path_, c.waiter);
    platform::ClearFaults();
    EXPECT_EQ(platform::DefaultOpenWait(path_.c_str(), c.waiter.mode, c.waiter.sharing, 300),
              Status::kConflict);
    EXPECT_LE(platform::CheckpointCalls(platform::FaultPoint::kOpen), 1u) << "it tried again and again";
    ASSERT_EQ(holder.Run("close"), "ok");
    EXPECT_EQ(platform::DefaultOpenWait(path_.c_str(), c.waiter.mode, c.waiter.sharing, 10000), Status::kOk);
    Expect(path_, {c.waiter.name, c.waiter.mode, c.waiter.sharing, Status::kOk});
  }
}

// Two writer streams of one file in one process: closing one keeps the
// claim of the other, so a deny-write open elsewhere is still refused.
TEST_F(Claims, ClosingOneOfTwoWriterStreamsKeepsTheClaim) {
  const platform::OpenResult first = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  const platform::OpenResult second = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(first.status, Status::kOk);
  ASSERT_EQ(second.status, Status::kOk);
  Peer peer(Where::kChildProcess, path_);
  platform::Close(first.stream);
  EXPECT_EQ(peer.Run("open rb 20"), "conflict");
  platform::Close(second.stream);
  EXPECT_EQ(peer.Run("open rb 20"), "ok");
}

// Opens by processes of other users in a BBS directory MAIN under a scratch
// directory that every user may pass through.
class ClaimsOfUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::host::CanBecomeUsers()) GTEST_SKIP() << "needs a superuser to run processes as other users";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  }

  // MAIN made with `owner`, `group` and `mode`.
  void MakeBbs(unsigned owner, unsigned group, mode_t mode) {
    ASSERT_EQ(mkdir(bbs_.c_str(), 0), 0);
    ASSERT_EQ(chown(bbs_.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(bbs_.c_str(), mode), 0);
  }

  // Each of `paths` is `group`'s and open to it alone.
  static void ExpectTheGroups(std::initializer_list<std::string> paths, unsigned group) {
    for (const std::string& path : paths) {
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, 0660u) << path;
      EXPECT_EQ(info.st_gid, group) << path;
    }
  }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  const std::string bbs_ = dir_ / "MAIN";
  const std::string file_ = bbs_ + "/FAREA.DAT";
  const std::string lock_file_ = bbs_ + "/SHARING.LCK";
};

// Two users of one group, each with umask 077, in a directory of that group:
// what one creates the other can use, claims included. A user outside the
// group can neither take claims nor open or replace the lock file.
TEST_F(ClaimsOfUsers, TwoUsersOfOneGroupShareTheBbsAndAStrangerCannotTouchIt) {
  constexpr unsigned kGroup = 64000, kFirst = 64001, kSecond = 64002, kStranger = 64003;
  MakeBbs(kFirst, kGroup, 02770);

  Peer first(file_, kFirst, kGroup, 077);
  ASSERT_EQ(first.Run("open w+b 40"), "ok");  // creates the file and the lock file
  Peer second(file_, kSecond, kGroup, 077);
  EXPECT_EQ(second.Run("open r+b 40"), "ok");
  EXPECT_EQ(second.Run("open-also " + file_ + " rb 20"), "conflict");
  ExpectTheGroups({file_, lock_file_}, kGroup);

  Peer stranger(file_, kStranger, kStranger, 022);
  EXPECT_EQ(stranger.Run("open r+b 40"), "access-denied");
  EXPECT_EQ(stranger.Run("open-also " + lock_file_ + " rb 40"), "access-denied");
  EXPECT_EQ(stranger.Run("open-also " + lock_file_ + " w+b 40"), "access-denied");
  EXPECT_EQ(stranger.Run("open-also " + bbs_ + "/NEW.LCK w+b 40"), "access-denied");
}

// A directory of the BBS's group without set-group-ID, and a user whose
// primary group is another: what that user creates still takes the
// directory's group, so a user of that group alone can use it.
TEST_F(ClaimsOfUsers, FilesMadeWithoutSetGroupIdTakeTheDirectorysGroup) {
  constexpr unsigned kGroup = 64010, kOwnGroup = 64011, kMaker = 64012, kUser = 64013;
  MakeBbs(kMaker, kGroup, 0770);

  Peer maker(file_, kMaker, kOwnGroup, 022, kGroup);
  ASSERT_EQ(maker.Run("open w+b 40"), "ok");
  ExpectTheGroups({file_, lock_file_}, kGroup);
  Peer user(file_, kUser, kGroup, 077);
  EXPECT_EQ(user.Run("open r+b 40"), "ok");
}

// A lock file that another program made without group write (Wine's umask
// gives 0644): the refusal names the lock file and its mode, not the
// directory.
TEST_F(ClaimsOfUsers, ARefusalNamesTheFileWhoseModeRefusedIt) {
  constexpr unsigned kGroup = 64020, kMaker = 64021, kUser = 64022;
  MakeBbs(kMaker, kGroup, 02770);
  for (const auto& [path, mode] : {std::pair{file_, 0660}, std::pair{lock_file_, 0644}}) {
    test::WriteFileBytes(path, {});
    ASSERT_EQ(chown(path.c_str(), kMaker, kGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  test::StderrCapture error(test::StderrCapture::As::kFile);
  Peer user(file_, kUser, kGroup, 077);
  EXPECT_EQ(user.Run("open r+b 40"), "access-denied");
  const std::string line = error.Take();
  EXPECT_THAT(line,
              HasSubstr("cannot read and write " + lock_file_ + " (rw-r--r--, owner 64021, group 64020)"));
  EXPECT_THAT(line, Not(HasSubstr("must be able to write its directories")));
}

}  // namespace

namespace {

// One directory of a network file system as two of its mounts show it
// (tests/glusterfs/run.sh names them): a child on one mount, this process on
// the other, meet by sharing modes and byte-range locks.
TEST(AcrossTwoMounts, SharingModesAndLocksHold) {
  const char* first = std::getenv("TAVRIN_MOUNT_A");
  const char* second = std::getenv("TAVRIN_MOUNT_B");
  if (first == nullptr || second == nullptr)
    GTEST_SKIP()
        << "needs TAVRIN_MOUNT_A and TAVRIN_MOUNT_B, two mounts of one directory (tests/glusterfs/run.sh)";
  test::HostRootDrive drive;
  const std::string here = std::string(first) + "/USERS.DAT";
  const std::string there = std::string(second) + "/USERS.DAT";
  test::WriteFileBytes(here, test::Bytes("0123456789"));
  Peer peer(Where::kChildProcess, there);

  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  Expect(here,
         {"a writer beside a deny-write read", OpenMode::kReadWrite, Sharing::kDenyNone, Status::kConflict});
  Expect(here, {"a reader beside a deny-write read", OpenMode::kRead, Sharing::kDenyNone, Status::kOk});
  ASSERT_EQ(peer.Run("close"), "ok");

  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  Expect(here,
         {"a deny-write read beside a writer", OpenMode::kRead, Sharing::kDenyWrite, Status::kConflict});
  const platform::OpenResult writer = platform::Open(here.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(writer.status, Status::kOk);
  ASSERT_EQ(peer.Run("lock 0 10"), "ok");
  EXPECT_EQ(platform::Lock(writer.stream, 5, 1), Status::kConflict);
  ASSERT_EQ(peer.Run("unlock 0 10"), "ok");
  EXPECT_EQ(platform::Lock(writer.stream, 5, 1), Status::kOk);
  EXPECT_EQ(peer.Run("lock 5 1"), "conflict");
  platform::Close(writer.stream);
}

}  // namespace
