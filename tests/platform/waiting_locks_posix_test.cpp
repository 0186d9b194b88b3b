// The waiting lock: the kernel's own blocking lock, ended by the release of
// the range or by its time, whichever comes first.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "peer.h"
#include "platform/platform.h"
#include "test_files.h"

namespace {

using platform::LockKind;
using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using test::Peer;
using test::Where;

// Whether /proc/locks shows a request blocked on the file with this inode.
bool SomeoneWaitsOn(ino_t inode) {
  std::ifstream table("/proc/locks");
  const std::string tail = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(table, line);)
    if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
  return false;
}

class WaitingLocks : public ::testing::Test {
 protected:
  platform::Stream* OpenOwn() {
    const platform::OpenResult result =
        platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
    EXPECT_EQ(result.status, Status::kOk);
    own_ = result.stream;
    return own_;
  }
  void TearDown() override { platform::Close(own_); }

  test::DottedFile file_{"WAITING.DAT"};
  const std::string& path_ = file_.path;
  platform::Stream* own_ = nullptr;
};

// The other process is blocked in the kernel when the range is released, and
// is granted it then, well inside its 30 s.
TEST_F(WaitingLocks, AreGrantedWhenTheHolderLetsGo) {
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  platform::Stream* stream = OpenOwn();
  ASSERT_EQ(platform::Lock(stream, 10, 10), Status::kOk);
  Peer peer(Where::kChildProcess, path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  peer.Start("wait-lock 12 1 30000");
  // A real wait, bounded: until the other process's request is queued.
  for (int tries = 0; tries < 10000 && !SomeoneWaitsOn(info.st_ino); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(SomeoneWaitsOn(info.st_ino)) << "the other process never blocked";
  ASSERT_EQ(platform::Unlock(stream, 10, 10), Status::kOk);
  EXPECT_EQ(peer.Finish(), "ok");
  EXPECT_EQ(platform::Lock(stream, 12, 1), Status::kConflict) << "the waiter holds the range";
}

// A real wait of 20 ms: the time itself is what is tested. The wait ends
// as a conflict, takes nothing, and leaves no wake-up behind to cut short
// the next one; the second round has the wake-up signal blocked by the
// caller, which must not make the wait endless.
TEST_F(WaitingLocks, EndAfterTheirTimeWithoutTheLock) {
  Peer peer(Where::kChildProcess, path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  ASSERT_EQ(peer.Run("lock 10 10"), "ok");
  platform::Stream* stream = OpenOwn();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sigset_t blocked;
    sigemptyset(&blocked);
    if (round == 1)
      for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&blocked, signal);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    const std::int64_t start = platform::DefaultClock();
    EXPECT_EQ(platform::DefaultLockWait(stream, 15, 1, LockKind::kExclusive, 20), Status::kConflict);
    EXPECT_GE(platform::DefaultClock() - start, 20);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGRTMIN), round) << "the caller's mask is kept";
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  EXPECT_EQ(peer.Run("unlock 10 10"), "ok");
  EXPECT_EQ(platform::DefaultLockWait(stream, 15, 1, LockKind::kShared, 20), Status::kOk);
  EXPECT_EQ(peer.Run("lock 15 1"), "conflict");
}

// With no room for a timer's signal (the limit of pending signals at 0,
// which makes timer_create fail), a wait polls instead of failing at once:
// it gets a free range, one that its holder lets go meanwhile, and after its
// time (a real 20 ms, the time being what is tested) none.
TEST_F(WaitingLocks, PollWhenNoTimerCanBeMade) {
  Peer peer(Where::kChildProcess, path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  ASSERT_EQ(peer.Run("lock 10 10"), "ok");
  platform::Stream* stream = OpenOwn();
  struct NoPendingSignals {
    NoPendingSignals() {
      getrlimit(RLIMIT_SIGPENDING, &saved);
      const struct rlimit none = {0, saved.rlim_max};
      set = setrlimit(RLIMIT_SIGPENDING, &none) == 0;
    }
    ~NoPendingSignals() { setrlimit(RLIMIT_SIGPENDING, &saved); }
    struct rlimit saved {};
    bool set = false;
  } limit;
  ASSERT_TRUE(limit.set);
  EXPECT_EQ(platform::DefaultLockWait(stream, 0, 5, LockKind::kExclusive, 30000), Status::kOk);
  const std::int64_t start = platform::DefaultClock();
  EXPECT_EQ(platform::DefaultLockWait(stream, 15, 1, LockKind::kExclusive, 20), Status::kConflict);
  EXPECT_GE(platform::DefaultClock() - start, 20);
  peer.Start("unlock 10 10");
  EXPECT_EQ(platform::DefaultLockWait(stream, 12, 1, LockKind::kExclusive, 30000), Status::kOk);
  EXPECT_EQ(peer.Finish(), "ok");
}

}  // namespace
