// Sharing codes between opens of one file, in one process and between two.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "peer.h"
#include "platform/platform.h"
#include "support/sharing_table.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using test::Peer;
using test::Where;

using test::kSharingAccesses;

// Turns a table row into a real open: the code is text in base 16, so "20" becomes 32 before the
// cast. The caller owns the stream returned.
platform::OpenResult OpenAs(const std::string& path, const test::SharingAccess& access) {
  OpenMode mode;
  EXPECT_TRUE(platform::ParseOpenMode(access.mode, &mode));
  return platform::Open(path.c_str(), mode, static_cast<Sharing>(std::stoi(access.code, nullptr, 16)));
}

// The parameters are the indexes of the first and second access in kSharingAccesses, and the place
// where the first open is made.
class SharingTable : public ::testing::TestWithParam<std::tuple<int, int, Where>> {
 protected:
  test::HostRootDrive drive_;
  test::TempDir dir_;
};

// The peer makes the first open and keeps it while this process makes the second, whose outcome
// must match the table.
TEST_P(SharingTable, SecondOpenMeetsTheFirstOnesSharing) {
  const auto [first, second, where] = GetParam();
  const std::string path = dir_ / "SHARED.DAT";
  test::WriteFileBytes(path, test::Bytes("contents"));
  Peer peer(where, path);
  ASSERT_EQ(peer.Run(test::OpenCommand(kSharingAccesses[first])), "ok");

  const platform::OpenResult result = OpenAs(path, kSharingAccesses[second]);
  // The row is the open that already stands, the column the one that comes after it; swapping them
  // would test the opposite order.
  const bool succeeds = test::kSecondOpenSucceeds[first][second] == 'Y';
  EXPECT_EQ(result.status, succeeds ? Status::kOk : Status::kConflict);
  // Status and stream must agree: a stream comes back exactly when the open succeeds.
  EXPECT_EQ(result.stream != nullptr, succeeds);
  platform::Close(result.stream);
  // Read once both are closed: a Windows deny-read open keeps this test out too.
  ASSERT_EQ(peer.Run("close"), "ok");
  // Checked for refusals only, as a second open that succeeds may rightly empty the file.
  if (!succeeds) {
    // A first open in mode "wb" has itself emptied the file, so nothing is left to compare; after
    // other modes the eight bytes of "contents" must remain.
    const bool first_empties = std::string(kSharingAccesses[first].mode) == "wb";
    EXPECT_EQ(test::ReadFileBytes(path), first_empties ? test::Bytes("") : test::Bytes("contents"))
        << "a refused open changed the file";
  }
}

// Range leaves out its end, so the indexes run from 0 to the count less one. With n accesses this
// makes n * n * 2 tests, each pair once per place.
INSTANTIATE_TEST_SUITE_P(AllPairs, SharingTable,
                         ::testing::Combine(::testing::Range(0, test::kSharingAccessCount),
                                            ::testing::Range(0, test::kSharingAccessCount),
                                            ::testing::Values(Where::kThisProcess, Where::kChildProcess)),
                         [](const ::testing::TestParamInfo<SharingTable::ParamType>& info) {
                           return std::string(kSharingAccesses[std::get<0>(info.param)].name) + "_Then_" +
                                  kSharingAccesses[std::get<1>(info.param)].name + "_" +
                                  test::WhereName(std::get<2>(info.param));
                         });

// Claims that do not depend on the full table, run with the holder in this process and in a child.
class SharingClaims : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override { test::WriteFileBytes(path_, test::Bytes("precious bytes")); }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  std::string path_ = dir_ / "SHARED.DAT";
};

// A create open must settle its claim before it empties anything; emptying first would lose the
// bytes even though the open is then refused.
TEST_P(SharingClaims, RefusedCreateOpenLeavesTheBytes) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  const platform::OpenResult result =
      platform::Open(path_.c_str(), OpenMode::kCreateReadWrite, Sharing::kDenyNone);
  EXPECT_EQ(result.status, Status::kConflict);
  EXPECT_EQ(test::Text(test::ReadFileBytes(path_)), "precious bytes");
}

TEST_P(SharingClaims, ClaimEndsWhenTheHolderCloses) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open r+b 20"), "ok");
  // Only the status is kept, since a refused open is expected to leave no stream to close.
  EXPECT_EQ(platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status,
            Status::kConflict);
  ASSERT_EQ(peer.Run("close"), "ok");
  // Asks for writing and deny-write together, so a leftover of the peer's own deny-write open
  // would refuse it.
  const platform::OpenResult result =
      platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyWrite);
  EXPECT_EQ(result.status, Status::kOk);
  platform::Close(result.stream);
}

INSTANTIATE_TEST_SUITE_P(BothPlaces, SharingClaims,
                         ::testing::Values(Where::kThisProcess, Where::kChildProcess),
                         [](const ::testing::TestParamInfo<Where>& info) {
                           return test::WhereName(info.param);
                         });

// Not parameterized by place, because only a child can be killed without ending the test.
TEST(SharingClaimsOfAProcess, EndWhenItIsKilled) {
  test::HostRootDrive drive;
  test::TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  test::WriteFileBytes(path, test::Bytes("x"));
  Peer peer(Where::kChildProcess, path);
  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  // Shows that the claim stood before the kill; otherwise the success below would prove nothing.
  ASSERT_EQ(platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status, Status::kConflict);
  // Kill returns only once the child is reaped, so the next open cannot run while the process
  // still exists. No "close" is sent: the claim has to end with the process alone.
  peer.Kill();
  const platform::OpenResult result = platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  EXPECT_EQ(result.status, Status::kOk);
  platform::Close(result.stream);
}

}  // namespace
