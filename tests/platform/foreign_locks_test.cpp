// Locks of a program that is not ours: python3's fcntl.lockf, classic
// process-associated POSIX locks, as Wine and DOS emulators take them on the
// host. Record ranges exclude both ways; a peer's lock of the whole file
// meets our record locks and nothing else.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/foreign_locker.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;

constexpr std::uint32_t kRecord = 4096;

class ForeignLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFileBytes(path_, std::vector<std::uint8_t>(4 * kRecord, '.'));
    peer_ = std::make_unique<test::ForeignLocker>(path_);
    if (peer_->Unavailable()) GTEST_SKIP() << "python3 is not available";
    ASSERT_TRUE(peer_->started());
  }

  platform::Stream* OpenOwn(OpenMode mode, Sharing sharing) {
    const platform::OpenResult result = platform::Open(path_.c_str(), mode, sharing);
    EXPECT_EQ(result.status, Status::kOk);
    streams_.push_back(result.stream);
    return result.stream;
  }

  void TearDown() override {
    for (platform::Stream* stream : streams_) platform::Close(stream);
  }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  std::string path_ = dir_ / "NODE.DAT";
  std::unique_ptr<test::ForeignLocker> peer_;
  std::vector<platform::Stream*> streams_;
};

TEST_F(ForeignLocks, RecordRangesExcludeBothWays) {
  platform::Stream* stream = OpenOwn(OpenMode::kReadWrite, Sharing::kDenyNone);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the peer's shared lock" : "the peer's exclusive lock");
    const auto peer_lock = [&](std::uint64_t offset, std::uint64_t length) {
      return shared ? peer_->LockShared(offset, length) : peer_->LockExclusive(offset, length);
    };
    ASSERT_EQ(peer_lock(kRecord, kRecord), "ok");
    EXPECT_EQ(platform::Lock(stream, kRecord, kRecord), Status::kConflict);
    EXPECT_EQ(platform::Lock(stream, 2 * kRecord - 1, 1), Status::kConflict);
    ASSERT_EQ(platform::Lock(stream, 0, kRecord), Status::kOk) << "the neighbouring record is free";
    EXPECT_EQ(peer_lock(kRecord - 1, 1), "conflict");
    EXPECT_EQ(peer_lock(0, 0), "conflict") << "a whole-file lock over our record";
    ASSERT_EQ(platform::Unlock(stream, 0, kRecord), Status::kOk);
    ASSERT_EQ(peer_->Unlock(kRecord, kRecord), "ok");
    EXPECT_EQ(platform::Lock(stream, kRecord, kRecord), Status::kOk);
    ASSERT_EQ(platform::Unlock(stream, kRecord, kRecord), Status::kOk);
  }
}

// DOS grants a region lock while another program merely has the file open;
// so do we, beside every open that locks no byte (a deny open locks the byte
// where DOSBox-X looks for sharing modes: emulator_modes_posix_test.cpp).
TEST_F(ForeignLocks, PeersWholeFileLockIsGrantedWhileOurOpensLockNoByte) {
  for (const auto& [mode, sharing] : {std::pair{OpenMode::kReadWrite, Sharing::kDenyNone},
                                      std::pair{OpenMode::kRead, Sharing::kDenyNone}}) {
    SCOPED_TRACE(static_cast<int>(mode) * 100 + static_cast<int>(sharing));
    const platform::OpenResult result = platform::Open(path_.c_str(), mode, sharing);
    ASSERT_EQ(result.status, Status::kOk);
    EXPECT_EQ(peer_->LockExclusive(0, 0), "ok");
    EXPECT_EQ(peer_->Unlock(0, 0), "ok");
    platform::Close(result.stream);
  }
}

// A peer's lock to the end of the file reaches past any offset: it may
// delay our record transfers, but never an open, of any mode.
TEST_F(ForeignLocks, OpensPassAPeersWholeFileLock) {
  ASSERT_EQ(peer_->LockExclusive(0, 0), "ok");
  for (const auto& [mode, sharing] :
       {std::pair{OpenMode::kReadWrite, Sharing::kDenyNone}, std::pair{OpenMode::kRead, Sharing::kDenyNone},
        std::pair{OpenMode::kRead, Sharing::kDenyWrite},
        std::pair{OpenMode::kReadWrite, Sharing::kDenyWrite}}) {
    SCOPED_TRACE(static_cast<int>(mode) * 100 + static_cast<int>(sharing));
    const platform::OpenResult result = platform::Open(path_.c_str(), mode, sharing);
    EXPECT_EQ(result.status, Status::kOk);
    EXPECT_EQ(platform::Lock(result.stream, 0, kRecord), Status::kConflict);
    platform::Close(result.stream);
  }
}

}  // namespace
