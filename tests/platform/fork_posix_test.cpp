// What a fork does to streams on a POSIX host: the child inherits the
// parent's descriptors, and with them a share of its sharing claims.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "support/child.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;

// A forked child shares its parent's descriptor of claims: it must neither
// give up the parent's claims (closing the copy of a stream it inherited) nor
// leave its own behind in the parent's descriptor when it ends.
TEST(SharingClaimsAcrossAFork, TheParentsStayAndTheChildsEndWithIt) {
  test::HostRootDrive drive;
  test::TempDir dir;
  const std::string parents = dir / "PARENT.DAT";
  const std::string childs = dir / "CHILD.DAT";
  test::WriteFileBytes(parents, test::Bytes("p"));
  test::WriteFileBytes(childs, test::Bytes("c"));
  const platform::OpenResult parent =
      platform::Open(parents.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(parent.status, Status::kOk);
  const pid_t child = fork();
  if (child == 0) {
    const platform::OpenResult own = platform::Open(childs.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
    platform::Close(parent.stream);
    const bool refuses =
        platform::Open(childs.c_str(), OpenMode::kRead, Sharing::kDenyWrite).status == Status::kConflict;
    _exit(own.status == Status::kOk && refuses ? 0 : 1);
  }
  ASSERT_EQ(test::WaitForForked(child, "the forked child"), 0);
  EXPECT_EQ(platform::Open(parents.c_str(), OpenMode::kRead, Sharing::kDenyWrite).status, Status::kConflict)
      << "the child gave up its parent's claim";
  const platform::OpenResult after = platform::Open(childs.c_str(), OpenMode::kRead, Sharing::kDenyWrite);
  EXPECT_EQ(after.status, Status::kOk) << "the child's claim outlived it";
  platform::Close(after.stream);
  platform::Close(parent.stream);
}

}  // namespace
