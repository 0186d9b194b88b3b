// Byte-range locks between opens of one file, and what a read under a new lock
// sees of another process's write.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "peer.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using test::Peer;
using test::Where;

// Byte-range locks are checked by setting one stream of this process against a Peer, a second
// party that takes text commands such as "lock 10 10" and answers "ok" or "conflict". The
// parameterised suite runs its tests twice, with the peer in this process and in a child process,
// and expects the same answers from both. Where a peer locks through its own open, that open comes
// first, and the stream under test then tries its range. A second fixture holds the cases that
// need a process to kill or just one stream, and the last tests ask whether a directory's file
// system offers locks at all.
struct Range {
  std::uint32_t offset;
  std::uint32_t length;
};

// Builds the peer's command form, so Command("lock", {10, 10}) gives "lock 10 10". The unlock test
// also uses it as trace text.
std::string Command(const char* verb, Range range) {
  return std::string(verb) + " " + std::to_string(range.offset) + " " + std::to_string(range.length);
}

// The held range is locked first and must succeed; expected is the answer to the attempt. A range
// covers offset up to, but not including, offset + length, so {10, 10} is bytes 10 to 19.
struct LockCase {
  const char* name;
  Range held;
  Range attempt;
  Status expected;
};

std::string PrintCase(const LockCase& c) {
  return std::string(c.name) + ": held " + std::to_string(c.held.offset) + "+" +
         std::to_string(c.held.length) + ", attempt " + std::to_string(c.attempt.offset) + "+" +
         std::to_string(c.attempt.length);
}

// Keeps one stream in own_ for TearDown to close. OpenOwn overwrites own_, so a test that opens
// again must close the earlier stream itself.
class LocksTest : public ::testing::TestWithParam<Where> {
 protected:
  // Opens with kDenyNone so that the sharing mode leaves room for the peer's open and a conflict
  // can only come from the locks.
  platform::Stream* OpenOwn(OpenMode mode = OpenMode::kReadWrite) {
    const platform::OpenResult result = platform::Open(path_.c_str(), mode, Sharing::kDenyNone);
    EXPECT_EQ(result.status, Status::kOk);
    own_ = result.stream;
    return own_;
  }

  // Runs after a failed ASSERT too, so the stream does not outlive its test. own_ is null here
  // when a test has closed its stream itself.
  void TearDown() override { platform::Close(own_); }

  test::DottedFile file_{"LOCKS.DAT"};
  // Bound to a member of file_, so file_ must stay declared before it.
  const std::string& path_ = file_.path;
  platform::Stream* own_ = nullptr;
};

TEST_P(LocksTest, AnotherOpensLockExcludesEveryByteOfItsRange) {
  // With bytes 10 to 19 held, 19+1 touches only the last and 0+11 only the first, while 0+10 ends
  // at 9 and 20+5 starts just behind. In the last row 0xFFFFFF00 + 0x100 is 2^32, an end that no
  // longer fits in 32 bits.
  static constexpr LockCase kCases[] = {
      {"last byte overlaps", {10, 10}, {19, 1}, Status::kConflict},
      {"first byte overlaps", {10, 10}, {0, 11}, Status::kConflict},
      {"inside", {10, 10}, {12, 2}, Status::kConflict},
      {"covering", {10, 10}, {0, 64}, Status::kConflict},
      {"adjacent after", {10, 10}, {20, 5}, Status::kOk},
      {"adjacent before", {10, 10}, {0, 10}, Status::kOk},
      {"past the end of the file", {1000, 10}, {1009, 1}, Status::kConflict},
      {"top of the 32-bit range", {0xFFFFFF00u, 0x100}, {0xFFFFFFFFu, 1}, Status::kConflict},
  };
  for (const LockCase& c : kCases) {
    SCOPED_TRACE(PrintCase(c));
    // Peer and stream are new in each round. Most rows hold 10+10 again, so the locks of one round
    // must be gone before the next.
    Peer peer(GetParam(), path_);
    ASSERT_EQ(peer.Run("open r+b 40"), "ok");
    ASSERT_EQ(peer.Run(Command("lock", c.held)), "ok");
    platform::Stream* stream = OpenOwn();
    EXPECT_EQ(platform::Lock(stream, c.attempt.offset, c.attempt.length), c.expected);
    platform::Close(stream);
    // Keeps TearDown from closing the same stream a second time after the last round.
    own_ = nullptr;
  }
}

TEST_P(LocksTest, CloseReleasesTheLocks) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  ASSERT_EQ(peer.Run("lock 10 10"), "ok");
  platform::Stream* stream = OpenOwn();
  EXPECT_EQ(platform::Lock(stream, 10, 10), Status::kConflict);
  ASSERT_EQ(peer.Run("close"), "ok");
  // The same stream repeats the request that was just refused, so only the peer's close can have
  // changed the answer.
  EXPECT_EQ(platform::Lock(stream, 10, 10), Status::kOk);
}

TEST_P(LocksTest, UnlockOfARangeNotHeldExactlyFailsAndKeepsTheLock) {
  // Against the held 10+10 these are too short at either end, too long at either end, and one
  // range covering everything. 30+5 matches a lock exactly, but that lock belongs to the peer.
  static constexpr Range kWrongRanges[] = {{10, 9}, {11, 9}, {10, 11}, {9, 11}, {0, 64}, {30, 5}};
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  ASSERT_EQ(peer.Run("lock 30 5"), "ok");
  platform::Stream* stream = OpenOwn();
  ASSERT_EQ(platform::Lock(stream, 10, 10), Status::kOk);
  for (const Range& wrong : kWrongRanges) {
    SCOPED_TRACE(Command("unlock", wrong));
    EXPECT_EQ(platform::Unlock(stream, wrong.offset, wrong.length), Status::kFailed);
    // Byte 15 lies in the middle of the held range, so an unlock that trimmed or dropped the lock
    // would let the peer in.
    EXPECT_EQ(peer.Run("lock 15 1"), "conflict") << "the held lock was lost";
  }
  EXPECT_EQ(platform::Lock(stream, 30, 5), Status::kConflict) << "another open's lock was undone";
  EXPECT_EQ(platform::Unlock(stream, 10, 10), Status::kOk);
  EXPECT_EQ(peer.Run("lock 15 1"), "ok");
}

// The host's plain lock call stands for another program's lock on the file.
TEST_P(LocksTest, LocksMeetOtherProgramsPlainLocks) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("host-lock 100 10"), "ok");
  platform::Stream* stream = OpenOwn();
  EXPECT_EQ(platform::Lock(stream, 105, 1), Status::kConflict);
  // The reverse direction: a lock taken through the platform must also stop a plain host lock
  // inside it.
  ASSERT_EQ(platform::Lock(stream, 200, 10), Status::kOk);
  EXPECT_EQ(peer.Run("host-lock 205 1"), "conflict");
}

// A POSIX fcntl write lock needs a descriptor open for writing, so exclusive locks on a read-only
// stream are a case of their own.
TEST_P(LocksTest, ReadOnlyStreamsLockExclusively) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open rb 40"), "ok");
  ASSERT_EQ(peer.Run("lock 10 10"), "ok");
  platform::Stream* stream = OpenOwn(OpenMode::kRead);
  EXPECT_EQ(platform::Lock(stream, 15, 1), Status::kConflict);
  ASSERT_EQ(platform::Lock(stream, 30, 10), Status::kOk);
  EXPECT_EQ(peer.Run("lock 35 1"), "conflict");
}

// Shared locks of one range stand side by side; an exclusive lock stands
// alone, and waits for every shared one to go.
TEST_P(LocksTest, SharedLocksAdmitEachOtherAndNoExclusiveOne) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  ASSERT_EQ(peer.Run("lock-shared 10 1"), "ok");
  platform::Stream* stream = OpenOwn();
  ASSERT_EQ(platform::LockShared(stream, 10, 1), Status::kOk);
  // A third open, held in a local because own_ already keeps the second; the test closes it at its
  // end.
  platform::Stream* third = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).stream;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(platform::Lock(third, 10, 1), Status::kConflict);
  EXPECT_EQ(platform::Unlock(stream, 10, 1), Status::kOk);
  EXPECT_EQ(platform::Lock(third, 10, 1), Status::kConflict) << "one shared lock still stands";
  ASSERT_EQ(peer.Run("unlock 10 1"), "ok");
  EXPECT_EQ(platform::Lock(third, 10, 1), Status::kOk);
  EXPECT_EQ(peer.Run("lock-shared 10 1"), "conflict");
  EXPECT_EQ(platform::LockShared(stream, 10, 1), Status::kConflict);
  platform::Close(third);
}

// Slot 2 is read after slot 1 and again through the read-ahead of a
// character read; another party then rewrites it under its lock. Each way of
// coming back to it (a new lock, a block read) must see the new bytes.
TEST_P(LocksTest, ReadUnderANewLockSeesAnotherPartysWrite) {
  // Each slot text is 16 bytes long, so slot 1 starts at offset 0 and slot 2 at 16.
  constexpr std::uint32_t kSlot = 16;
  test::WriteFileBytes(path_, test::Bytes("slot-one-bytes..slot-two-bytes..slot-three-bytes"));
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  platform::Stream* stream = OpenOwn();
  char slot[kSlot + 1] = {};
  ASSERT_EQ(platform::Lock(stream, 0, kSlot), Status::kOk);
  ASSERT_EQ(platform::Read(stream, slot, kSlot), kSlot);
  ASSERT_EQ(platform::Unlock(stream, 0, kSlot), Status::kOk);
  ASSERT_EQ(platform::Lock(stream, kSlot, kSlot), Status::kOk);
  // No seek is needed: the first read ended at 16, and locking and unlocking must not move the
  // position.
  ASSERT_EQ(platform::Read(stream, slot, kSlot), kSlot);
  EXPECT_STREQ(slot, "slot-two-bytes..");
  ASSERT_EQ(platform::Unlock(stream, kSlot, kSlot), Status::kOk);
  ASSERT_EQ(platform::Seek(stream, kSlot, platform::Origin::kStart), Status::kOk);
  ASSERT_EQ(platform::GetChar(stream), 's');  // the rest of the file is now read ahead

  ASSERT_EQ(peer.Run("lock 16 16"), "ok");
  ASSERT_EQ(peer.Run("write 16 SLOT-TWO-CHANGED"), "ok");
  ASSERT_EQ(peer.Run("unlock 16 16"), "ok");
  ASSERT_EQ(platform::Lock(stream, kSlot, kSlot), Status::kOk);
  // The position is 17 after the 's'. The new text has 'L' there, where stale read-ahead would
  // still give 'l'.
  EXPECT_EQ(platform::GetChar(stream), 'L') << "a lock kept stale read-ahead";
  ASSERT_EQ(platform::Unlock(stream, kSlot, kSlot), Status::kOk);
  ASSERT_EQ(platform::GetChar(stream), 'O');  // read ahead again

  // The position is now 19, so these 8 bytes are exactly what the next read covers. No lock is
  // taken in between, so the block read alone must get past the read-ahead.
  ASSERT_EQ(peer.Run("write 19 changed!"), "ok");
  ASSERT_EQ(platform::Read(stream, slot, 8), 8u);
  slot[8] = '\0';
  EXPECT_STREQ(slot, "changed!") << "a block read used stale read-ahead";
}

INSTANTIATE_TEST_SUITE_P(BothPlaces, LocksTest, ::testing::Values(Where::kThisProcess, Where::kChildProcess),
                         [](const ::testing::TestParamInfo<Where>& info) {
                           // GoogleTest puts this name into the test's name, so it must be unique
                           // and made of letters, digits or underscores.
                           return test::WhereName(info.param);
                         });

class LocksOfAProcess : public ::testing::Test {
 protected:
  test::DottedFile file_{"LOCKS.DAT"};
  const std::string& path_ = file_.path;
};

TEST_F(LocksOfAProcess, EndWhenItIsKilled) {
  Peer peer(Where::kChildProcess, path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  ASSERT_EQ(peer.Run("lock 10 10"), "ok");
  platform::OpenResult own = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(platform::Lock(own.stream, 10, 10), Status::kConflict);
  // The peer gets no chance to unlock or close. The lock below is tried once, without waiting, so
  // the old one must be gone when Kill returns.
  peer.Kill();
  EXPECT_EQ(platform::Lock(own.stream, 10, 10), Status::kOk);
  platform::Close(own.stream);
}

// POSIX record locks of one owner do not conflict with each other, so the host alone would not
// refuse these. A length of 0 must fail outright, since fcntl reads it as "to the end of the
// file".
TEST_F(LocksOfAProcess, StreamCannotLockOverItsOwnRanges) {
  static constexpr LockCase kCases[] = {
      {"last byte overlaps", {10, 10}, {19, 1}, Status::kConflict},
      {"first byte overlaps", {10, 10}, {5, 6}, Status::kConflict},
      {"same range", {10, 10}, {10, 10}, Status::kConflict},
      {"adjacent after", {10, 10}, {20, 1}, Status::kOk},
      {"adjacent before", {10, 10}, {9, 1}, Status::kOk},
      {"no bytes", {10, 10}, {30, 0}, Status::kFailed},
  };
  for (const LockCase& c : kCases) {
    SCOPED_TRACE(PrintCase(c));
    platform::OpenResult own = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
    ASSERT_EQ(platform::Lock(own.stream, c.held.offset, c.held.length), Status::kOk);
    EXPECT_EQ(platform::Lock(own.stream, c.attempt.offset, c.attempt.length), c.expected);
    platform::Close(own.stream);
  }
}

TEST(SharingModule, IsPresentWhereLocksWork) {
  test::HostRootDrive drive;
  test::TempDir dir;
  EXPECT_TRUE(platform::SharingModulePresent(dir.path().c_str()));
}

// A file system whose locks answer "not supported" (an NFS mount without its
// lock service, a FUSE file system without locks) has no sharing module.
TEST(SharingModule, IsAbsentWhereTheFileSystemRefusesLocks) {
  test::HostRootDrive drive;
  test::TempDir dir;
  // Faults outlive a test, so they are cleared before, against leftovers, and after, so that later
  // tests can lock again.
  platform::ClearFaults();
  platform::InjectFault(platform::FaultPoint::kLock, {ENOLCK});
  EXPECT_FALSE(platform::SharingModulePresent(dir.path().c_str()));
  platform::ClearFaults();
}

}  // namespace
