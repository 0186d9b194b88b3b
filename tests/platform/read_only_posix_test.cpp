// Readers of a file that they may not write: on a POSIX host they hold
// read-only descriptors, which lock and claim sharing in their own ways. The
// peers run as "nobody" when the tests run as root, so that the permissions
// apply to them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "peer.h"
#include "platform/platform.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using test::Peer;
using test::Where;

class ReadOnlyFile : public ::testing::Test {
 protected:
  test::DottedFile file_{"READONLY.DAT"};
  const std::string& path_ = file_.path;
};

// Readers that may not write the file lock with read locks: writers' locks
// still exclude theirs, but two of them do not exclude each other.
TEST_F(ReadOnlyFile, ReadersLockWithReadLocks) {
  ASSERT_EQ(chmod(file_.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  Peer first(Where::kChildProcess, path_, /*unprivileged=*/true);
  Peer second(Where::kChildProcess, path_, /*unprivileged=*/true);
  ASSERT_EQ(first.Run("open rb 40"), "ok");
  ASSERT_EQ(second.Run("open rb 40"), "ok");
  ASSERT_EQ(first.Run("lock 10 10"), "ok");
  EXPECT_EQ(second.Run("lock 15 10"), "ok");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  platform::OpenResult writer = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(writer.status, Status::kOk);
  EXPECT_EQ(platform::Lock(writer.stream, 12, 1), Status::kConflict);
  ASSERT_EQ(platform::Lock(writer.stream, 40, 4), Status::kOk);
  EXPECT_EQ(first.Run("lock 41 1"), "conflict");
  platform::Close(writer.stream);
}

// A reader that may not write the file has a read-only descriptor of it; its
// deny-write claim must still hold both ways.
TEST_F(ReadOnlyFile, DenyWriteReaderStillExcludesWriters) {
  // Others may write the directory, so they may take claims in it.
  ASSERT_EQ(chmod(file_.dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  Peer first(Where::kChildProcess, path_, /*unprivileged=*/true);
  Peer second(Where::kChildProcess, path_, /*unprivileged=*/true);
  ASSERT_EQ(first.Run("open rb 20"), "ok");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);

  EXPECT_EQ(platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status,
            Status::kConflict);
  const platform::OpenResult reader = platform::Open(path_.c_str(), OpenMode::kRead, Sharing::kDenyNone);
  EXPECT_EQ(reader.status, Status::kOk);
  platform::Close(reader.stream);

  ASSERT_EQ(first.Run("close"), "ok");
  const platform::OpenResult writer = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(writer.status, Status::kOk);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(second.Run("open rb 20"), "conflict");
  platform::Close(writer.stream);
}

}  // namespace
