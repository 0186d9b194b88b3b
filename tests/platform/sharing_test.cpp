// Sharing codes between opens of one file, in one process and between two.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct Access {
  const char* name;
  const char* mode;
  Sharing sharing;
};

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
  const std::vector<std::uint8_t> before = test::ReadFileBytes(path);

  const platform::OpenResult result = OpenAs(path, kAccesses[second]);
  const bool succeeds = kSecondOpenSucceeds[first][second] == 'Y';
  EXPECT_EQ(result.status, succeeds ? Status::kOk : Status::kConflict);
  EXPECT_EQ(result.stream != nullptr, succeeds);
  if (!succeeds) {
    EXPECT_EQ(test::ReadFileBytes(path), before) << "a refused open changed the file";
  }
  platform::Close(result.stream);
}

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
  std::string path_ = dir_ / "SHARED.DAT";
};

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
  EXPECT_EQ(platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status,
            Status::kConflict);
  ASSERT_EQ(peer.Run("close"), "ok");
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
  ASSERT_EQ(platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status, Status::kConflict);
  peer.Kill();
  const platform::OpenResult result = platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  EXPECT_EQ(result.status, Status::kOk);
  platform::Close(result.stream);
}

// A reader that may not write the file has a read-only descriptor of it; its
// deny-write claim must still hold both ways.
TEST(SharingOfAReadOnlyFile, DenyWriteReaderStillExcludesWriters) {
  test::HostRootDrive drive;
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "READONLY.DAT";
  test::WriteFileBytes(path, test::Bytes("x"));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  Peer first(Where::kChildProcess, path, /*unprivileged=*/true);
  Peer second(Where::kChildProcess, path, /*unprivileged=*/true);
  ASSERT_EQ(first.Run("open rb 20"), "ok");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  EXPECT_EQ(platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status, Status::kConflict);
  const platform::OpenResult reader = platform::Open(path.c_str(), OpenMode::kRead, Sharing::kDenyNone);
  EXPECT_EQ(reader.status, Status::kOk);
  platform::Close(reader.stream);

  ASSERT_EQ(first.Run("close"), "ok");
  const platform::OpenResult writer = platform::Open(path.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(writer.status, Status::kOk);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(second.Run("open rb 20"), "conflict");
  platform::Close(writer.stream);
}

}  // namespace

namespace {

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
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(platform::Open(parents.c_str(), OpenMode::kRead, Sharing::kDenyWrite).status, Status::kConflict)
      << "the child gave up its parent's claim";
  const platform::OpenResult after = platform::Open(childs.c_str(), OpenMode::kRead, Sharing::kDenyWrite);
  EXPECT_EQ(after.status, Status::kOk) << "the child's claim outlived it";
  platform::Close(after.stream);
  platform::Close(parent.stream);
}

}  // namespace
