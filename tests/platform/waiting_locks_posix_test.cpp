// The waiting lock: the kernel's own blocking lock, ended by the release of
// the range or by its time, whichever comes first.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "peer.h"
#include "platform/platform.h"
#include "test_files.h"

namespace {

// Set while a test wants each timer's first expiry to come before the
// blocking call it is to end, as when the waiting thread is descheduled
// between the two.
std::atomic<bool> g_timer_fires_first{false};

}  // namespace

// This program's timer_settime: the C library's, and while
// g_timer_fires_first is set, a pause past the timer's first expiry before it
// returns, so that the first signal is taken before the wait blocks.
extern "C" int timer_settime(timer_t timer, int flags, const struct itimerspec* value,
                             struct itimerspec* old) {
  using Real = int (*)(timer_t, int, const struct itimerspec*, struct itimerspec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "timer_settime"));
  const int result = real(timer, flags, value, old);
  if (result != 0 || !g_timer_fires_first) return result;
  const auto expiry = std::chrono::seconds(value->it_value.tv_sec) +
                      std::chrono::nanoseconds(value->it_value.tv_nsec) + std::chrono::microseconds(500);
  // A real pause, the race being what is tested; the signal cuts each nap short.
  for (const auto start = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - start < expiry;)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  return result;
}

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

// Many waits of 1 ms against a range another process holds for the whole
// test, first as they come, then each with its timer's first signal taken
// before it blocks: every wait ends as a conflict well within a second. A
// timer that fired only once left such a wait to last until the holder let
// go. The waits run on a thread of their own, so that the test bounds them:
// past 10 s it lets the range go, which ends any wait, and fails.
TEST_F(WaitingLocks, ManyShortWaitsEachEndInTimeWhereverTheirSignalComes) {
  Peer peer(Where::kChildProcess, path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  ASSERT_EQ(peer.Run("lock 10 10"), "ok");
  platform::Stream* stream = OpenOwn();
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "each signal before its wait blocks" : "as the signals come");
    g_timer_fires_first = first;
    std::future<std::int64_t> longest = std::async(std::launch::async, [stream] {
      std::int64_t most = 0;
      for (int wait = 0; wait < 200; ++wait) {
        const std::int64_t start = platform::DefaultClock();
        const Status status = platform::DefaultLockWait(stream, 15, 1, LockKind::kExclusive, 1);
        most = std::max(most, platform::DefaultClock() - start);
        if (status != Status::kConflict) return -most;
      }
      return most;
    });
    const bool ended = longest.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
      EXPECT_EQ(peer.Run("unlock 10 10"), "ok");
    }
    const std::int64_t most = longest.get();
    g_timer_fires_first = false;
    ASSERT_TRUE(ended) << "a wait of 1 ms still waited after 10 s";
    ASSERT_GT(most, 0) << "a wait took the range while it was held";
    EXPECT_LT(most, 1000) << "the longest of the waits, in ms";
  }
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
