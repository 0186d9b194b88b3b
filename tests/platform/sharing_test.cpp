// Sharing codes between opens of one file, in one process and between two.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "peer.h"
#include "platform/platform.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using test::Peer;
using test::Where;

// One way to open the file. The mode text goes both to ParseOpenMode and into the peer's open
// command, so either side can make the same open. The name becomes part of a gtest parameter name,
// which may hold only letters, digits and underscores.
struct Access {
  const char* name;
  const char* mode;
  Sharing sharing;
};

// An entry's position is its row and its column in kSecondOpenSucceeds, and the two Range(0, 6)
// generators below walk these positions. A new entry needs a row, a column in each row and wider
// ranges.
constexpr Access kAccesses[] = {
    {"NoneRead", "rb", Sharing::kDenyNone},        {"NoneWrite", "wb", Sharing::kDenyNone},
    {"NoneReadWrite", "r+b", Sharing::kDenyNone},  {"DenyWriteRead", "rb", Sharing::kDenyWrite},
    {"DenyWriteWrite", "wb", Sharing::kDenyWrite}, {"DenyWriteReadWrite", "r+b", Sharing::kDenyWrite},
};

// Whether a second open succeeds (Y) while the first stays open: one row per
// first open, one column per second open, both in the order of kAccesses.
constexpr const char* kSecondOpenSucceeds[] = {
    "YYYYYY",  // deny none, read
    "YYYNNN",  // deny none, write
    "YYYNNN",  // deny none, read-write
    "YNNYNN",  // deny write, read
    "YNNNNN",  // deny write, write
    "YNNNNN",  // deny write, read-write
};

// The sharing code goes out in hex without a prefix, the same form as in the literal commands
// below such as "open rb 20".
std::string OpenCommand(const Access& access) {
  char sharing[8];
  std::snprintf(sharing, sizeof sharing, "%x", static_cast<unsigned>(access.sharing));
  return std::string("open ") + access.mode + " " + sharing;
}

platform::OpenResult OpenAs(const std::string& path, const Access& access) {
  OpenMode mode;
  EXPECT_TRUE(platform::ParseOpenMode(access.mode, &mode));
  return platform::Open(path.c_str(), mode, access.sharing);
}

// The parameters are the positions in kAccesses of the first and the second open, then the place
// where the peer makes the first.
class SharingTable : public ::testing::TestWithParam<std::tuple<int, int, Where>> {
 protected:
  test::HostRootDrive drive_;
  test::TempDir dir_;
};

TEST_P(SharingTable, SecondOpenMeetsTheFirstOnesSharing) {
  const auto [first, second, where] = GetParam();
  const std::string path = dir_ / "SHARED.DAT";
  test::WriteFileBytes(path, test::Bytes("contents"));
  Peer peer(where, path);
  ASSERT_EQ(peer.Run(OpenCommand(kAccesses[first])), "ok");
  // Taken after the first open, because a "wb" there has already emptied the file.
  const std::vector<std::uint8_t> before = test::ReadFileBytes(path);

  const platform::OpenResult result = OpenAs(path, kAccesses[second]);
  // For example, first 1 (NoneWrite) and second 3 (DenyWriteRead) pick column 3 of "YYYNNN", an N,
  // so kConflict and a null stream are expected.
  const bool succeeds = kSecondOpenSucceeds[first][second] == 'Y';
  EXPECT_EQ(result.status, succeeds ? Status::kOk : Status::kConflict);
  EXPECT_EQ(result.stream != nullptr, succeeds);
  // A refused "wb" must meet the conflict before it empties the file.
  if (!succeeds) {
    EXPECT_EQ(test::ReadFileBytes(path), before) << "a refused open changed the file";
  }
  platform::Close(result.stream);
}

// Range leaves out its upper bound, so this makes 6 x 6 x 2 = 72 tests, with names that start like
// NoneRead_Then_DenyWriteWrite_.
INSTANTIATE_TEST_SUITE_P(AllPairs, SharingTable,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Range(0, 6),
                                            ::testing::Values(Where::kThisProcess, Where::kChildProcess)),
                         [](const ::testing::TestParamInfo<SharingTable::ParamType>& info) {
                           return std::string(kAccesses[std::get<0>(info.param)].name) + "_Then_" +
                                  kAccesses[std::get<1>(info.param)].name + "_" +
                                  test::WhereName(std::get<2>(info.param));
                         });

class SharingClaims : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override { test::WriteFileBytes(path_, test::Bytes("precious bytes")); }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_ / "SHARED.DAT";
};

TEST_P(SharingClaims, RefusedCreateOpenLeavesTheBytes) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  // This mode empties an existing file when it succeeds, so a conflict noticed too late would show
  // as lost bytes.
  const platform::OpenResult result =
      platform::Open(path_.c_str(), OpenMode::kCreateReadWrite, Sharing::kDenyNone);
  EXPECT_EQ(result.status, Status::kConflict);
  EXPECT_EQ(test::Text(test::ReadFileBytes(path_)), "precious bytes");
}

TEST_P(SharingClaims, ClaimEndsWhenTheHolderCloses) {
  Peer peer(GetParam(), path_);
  ASSERT_EQ(peer.Run("open r+b 20"), "ok");
  EXPECT_EQ(platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status,
            Status::kConflict);
  ASSERT_EQ(peer.Run("close"), "ok");
  // Asks to deny writing, which a leftover of the peer's read-write open would make a conflict.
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

TEST(SharingClaimsOfAProcess, EndWhenItIsKilled) {
  test::HostRootDrive drive;
  test::TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  test::WriteFileBytes(path, test::Bytes("x"));
  Peer peer(Where::kChildProcess, path);
  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  // Shows that the claim was held before the kill; without this the success below would prove
  // nothing.
  ASSERT_EQ(platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status, Status::kConflict);
  peer.Kill();
  const platform::OpenResult result = platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  EXPECT_EQ(result.status, Status::kOk);
  platform::Close(result.stream);
}

}  // namespace
