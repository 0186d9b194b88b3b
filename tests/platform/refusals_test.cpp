// What no wait can change is refused at once, and sharing claims that meet
// whatever path reaches a file; the lock directory they need.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "peer.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/stderr_capture.h"
#include "test_files.h"

namespace {

using platform::OpenMode;
using platform::Sharing;
using platform::Status;
using test::Peer;
using test::Where;
using ::testing::HasSubstr;

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); }

  test::HostRootDrive drive_;
  test::TempDir dir_;
  std::string path_ = dir_ / "NODE.DAT";
};

// Each of these stood in a data file's place and was retried for a minute.
// The peer runs unprivileged, so that permissions apply to it.
TEST_F(Refusals, WhatNoWaitCanChangeIsAccessDeniedAtOnce) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* command;
  };
  static const Case kCases[] = {
      {"a directory", [](const std::string& p) { test::MakeDirectory(p); }, "open r+b 40"},
      {"a directory, read", [](const std::string& p) { test::MakeDirectory(p); }, "open rb 40"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, "open r+b 40"},
      {"a FIFO the user may only read", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0444), 0); },
       "open rb 40"},
      {"a device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }, "open rb 40"},
      {"a loop of links", [](const std::string& p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); },
       "open r+b 40"},
      {"a file of mode 000",
       [](const std::string& p) {
         test::WriteFileBytes(p, test::Bytes("x"));
         ASSERT_EQ(chmod(p.c_str(), 0), 0);
       },
       "open r+b 40"},
      {"a file of mode 000, read",
       [](const std::string& p) {
         test::WriteFileBytes(p, test::Bytes("x"));
         ASSERT_EQ(chmod(p.c_str(), 0), 0);
       },
       "open rb 40"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
    c.make(path_);
    Peer peer(Where::kChildProcess, path_, /*unprivileged=*/true);
    EXPECT_EQ(peer.Run(c.command), "access-denied");
    std::filesystem::remove_all(path_);
  }
}

// Sharing claims belong to the file, not to the name it was opened by.
TEST_F(Refusals, ClaimsMeetThroughAnyPathToTheFile) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  const std::string link = dir_ / "OTHER.DAT";
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  Peer peer(Where::kChildProcess, link);
  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  EXPECT_EQ(platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status,
            Status::kConflict);
  const platform::OpenResult reader = platform::Open(path_.c_str(), OpenMode::kRead, Sharing::kDenyWrite);
  EXPECT_EQ(reader.status, Status::kOk);
  platform::Close(reader.stream);
}

// Without its lock directory a sharing mode could not be kept: every open
// that claims one is refused with a line that says why, and deny-none reads,
// which claim nothing, go on.
TEST_F(Refusals, MissingOrUnwritableLockDirectoryIsAClearError) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  const std::string missing = dir_ / "no-such-dir";
  {
    test::ScopedEnv lock_dir("TAVRIN_LOCK_DIR", missing);
    test::StderrCapture error(test::StderrCapture::As::kFile);
    for (const auto& [mode, sharing] : {std::pair{OpenMode::kReadWrite, Sharing::kDenyNone},
                                        std::pair{OpenMode::kRead, Sharing::kDenyWrite}}) {
      EXPECT_EQ(platform::Open(path_.c_str(), mode, sharing).status, Status::kAccessDenied);
      EXPECT_THAT(error.Take(), HasSubstr("cannot keep sharing modes in " + missing + "/tavrin-sharing"));
    }
    const platform::OpenResult reader = platform::Open(path_.c_str(), OpenMode::kRead, Sharing::kDenyNone);
    EXPECT_EQ(reader.status, Status::kOk);
    platform::Close(reader.stream);
  }
  const std::string unwritable = dir_ / "locks";
  test::MakeDirectory(unwritable);
  ASSERT_EQ(chmod(unwritable.c_str(), 0755), 0);
  test::ScopedEnv lock_dir("TAVRIN_LOCK_DIR", unwritable);
  Peer peer(Where::kChildProcess, path_, /*unprivileged=*/true);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(peer.Run("open r+b 40"), "access-denied");
}

// A lock directory on a file system without byte-range locks (an NFS mount
// without its lock service) keeps no claim: said once, and not retried.
TEST_F(Refusals, LockDirectoryWithoutByteRangeLocksIsAClearError) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  const std::string locks = dir_ / "locks";
  test::MakeDirectory(locks);
  test::WriteFileBytes(locks + "/tavrin-sharing", {});
  test::ScopedEnv lock_dir("TAVRIN_LOCK_DIR", locks);
  test::StderrCapture error(test::StderrCapture::As::kFile);
  for (const auto& [mode, sharing] : {std::pair{OpenMode::kReadWrite, Sharing::kDenyNone},
                                      std::pair{OpenMode::kRead, Sharing::kDenyWrite}}) {
    platform::ClearFaults();
    // The data file's open, its kind check and the lock file's open pass; the
    // claim meets ENOLCK.
    platform::InjectFault(platform::FaultPoint::kOpen, {ENOLCK, 3, UINT32_MAX});
    EXPECT_EQ(platform::Open(path_.c_str(), mode, sharing).status, Status::kAccessDenied);
    platform::ClearFaults();
    EXPECT_THAT(error.Take(), HasSubstr("cannot keep sharing modes in " + locks + ": "));
  }
}

// The lock directory can be any directory every node user can write; opens
// that use different ones do not see each other's claims, so every node of a
// BBS must name the same one.
TEST_F(Refusals, LockDirectoryNamedByTheEnvironmentHoldsTheClaims) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  const std::string locks = dir_ / "locks";
  test::MakeDirectory(locks);
  test::ScopedEnv lock_dir("TAVRIN_LOCK_DIR", locks);
  Peer peer(Where::kChildProcess, path_);
  ASSERT_EQ(peer.Run("open r+b 40"), "ok");
  EXPECT_TRUE(test::HostFileExists(locks + "/tavrin-sharing"));
  EXPECT_EQ(platform::Open(path_.c_str(), OpenMode::kRead, Sharing::kDenyWrite).status, Status::kConflict);
}

}  // namespace
