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

// Sharing claims belong to the file's name in its directory, whatever path
// or spelling reaches them: a link to the directory, another case.
TEST_F(Refusals, ClaimsMeetThroughAnyPathToTheFile) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  const std::string link = dir_ / "LINK";
  ASSERT_EQ(symlink(dir_.path().c_str(), link.c_str()), 0);
  Peer peer(Where::kChildProcess, link + "/node.dat");
  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  EXPECT_EQ(platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status,
            Status::kConflict);
  const platform::OpenResult reader = platform::Open(path_.c_str(), OpenMode::kRead, Sharing::kDenyWrite);
  EXPECT_EQ(reader.status, Status::kOk);
  platform::Close(reader.stream);
}

// Two files of one name in two directories (on two file systems they may
// even share an inode number) never refuse each other.
TEST_F(Refusals, FilesOfOneNameInTwoDirectoriesAreApart) {
  test::TempDir other;
  const std::string second = other / "NODE.DAT";
  test::WriteFileBytes(path_, test::Bytes("x"));
  test::WriteFileBytes(second, test::Bytes("y"));
  Peer peer(Where::kChildProcess, second);
  ASSERT_EQ(peer.Run("open rb 20"), "ok");
  const platform::OpenResult writer = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  EXPECT_EQ(writer.status, Status::kOk);
  platform::Close(writer.stream);
}

// A user who may not write the directory cannot take a claim there: every
// open that needs one is refused with a line that says why, and deny-none
// reads, which claim nothing, go on.
TEST_F(Refusals, ClaimsOfAUserWhoCannotWriteTheDirectoryAreRefused) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  for (const char* command : {"open r+b 40", "open rb 20"}) {
    SCOPED_TRACE(command);
    Peer peer(Where::kChildProcess, path_, /*unprivileged=*/true);
    EXPECT_EQ(peer.Run(command), "access-denied");
  }
  Peer reader(Where::kChildProcess, path_, /*unprivileged=*/true);
  EXPECT_EQ(reader.Run("open rb 40"), "ok");
  EXPECT_FALSE(test::HostFileExists(dir_ / "SHARING.LCK"));
}

// A lock file on a file system without byte-range locks (an NFS mount
// without its lock service) keeps no claim: said once, and not retried.
TEST_F(Refusals, LockFileWithoutByteRangeLocksIsAClearError) {
  test::WriteFileBytes(path_, test::Bytes("x"));
  test::WriteFileBytes(dir_ / "SHARING.LCK", {});
  test::StderrCapture error(test::StderrCapture::As::kFile);
  for (const auto& [mode, sharing] : {std::pair{OpenMode::kRead, Sharing::kDenyWrite},
                                      std::pair{OpenMode::kReadWrite, Sharing::kDenyNone}}) {
    platform::ClearFaults();
    // The data file's open, its kind check and the lock file's open pass; the
    // claim meets ENOLCK.
    platform::InjectFault(platform::FaultPoint::kOpen, {ENOLCK, 3, UINT32_MAX});
    EXPECT_EQ(platform::Open(path_.c_str(), mode, sharing).status, Status::kAccessDenied);
    platform::ClearFaults();
    EXPECT_THAT(error.Take(), HasSubstr("cannot keep sharing modes in " + (dir_ / "SHARING.LCK") + ": "));
  }
}

// A lock file deleted, renamed or replaced while a process holds claims in
// it would split them from those of later opens: that process's next open
// that claims says so and is refused, in this process and in another,
// whichever kind of claim it holds.
TEST_F(Refusals, LockFileGoneMidRunIsNoticedByEveryHolder) {
  const std::string other = dir_ / "USERS.DAT";
  test::WriteFileBytes(path_, test::Bytes("x"));
  test::WriteFileBytes(other, test::Bytes("y"));
  const std::string lock_file = dir_ / "SHARING.LCK";
  const struct {
    const char* name;
    OpenMode mode;
    Sharing sharing;
    const char* command;
  } kHolders[] = {
      {"a writer", OpenMode::kReadWrite, Sharing::kDenyNone, "open r+b 40"},
      {"a deny-write read", OpenMode::kRead, Sharing::kDenyWrite, "open rb 20"},
      {"a deny-write writer", OpenMode::kReadWrite, Sharing::kDenyWrite, "open r+b 20"},
  };
  const struct {
    const char* name;
    void (*act)(const std::string& lock_file, const std::string& directory);
  } kActions[] = {
      {"deleted", [](const std::string& lock, const std::string&) { ASSERT_EQ(unlink(lock.c_str()), 0); }},
      {"replaced",
       [](const std::string& lock, const std::string& directory) {
         test::WriteFileBytes(directory + "/NEW.LCK", {});
         ASSERT_EQ(rename((directory + "/NEW.LCK").c_str(), lock.c_str()), 0);
       }},
      {"renamed away",
       [](const std::string& lock, const std::string& directory) {
         ASSERT_EQ(rename(lock.c_str(), (directory + "/OLD.LCK").c_str()), 0);
       }},
  };
  for (const auto& holder : kHolders) {
    for (const auto& action : kActions) {
      SCOPED_TRACE(std::string(holder.name) + ", the lock file " + action.name);
      std::filesystem::remove(dir_ / "OLD.LCK");
      Peer peer(Where::kChildProcess, path_);
      ASSERT_EQ(peer.Run(holder.command), "ok");
      const platform::OpenResult mine = platform::Open(path_.c_str(), holder.mode, holder.sharing);
      // Two deny-write writers exclude each other: this process holds none then.
      const bool holds = holder.sharing == Sharing::kDenyNone || holder.mode == OpenMode::kRead;
      ASSERT_EQ(mine.status, holds ? Status::kOk : Status::kConflict);
      action.act(lock_file, dir_.path());
      if (holds) {
        test::StderrCapture error(test::StderrCapture::As::kFile);
        EXPECT_EQ(platform::Open(other.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone).status,
                  Status::kAccessDenied);
        EXPECT_EQ(platform::Open(other.c_str(), OpenMode::kRead, Sharing::kDenyWrite).status,
                  Status::kAccessDenied);
        EXPECT_THAT(error.Take(),
                    HasSubstr("the sharing lock file " + lock_file + " was deleted, renamed or replaced"));
      }
      EXPECT_EQ(peer.Run("open-also " + other + " r+b 40"), "access-denied");
      EXPECT_EQ(peer.Run("open-also " + other + " rb 20"), "access-denied");
      platform::Close(mine.stream);
      // Once its claims there are given up, the process claims in the new file.
      ASSERT_EQ(peer.Run("close"), "ok");
      EXPECT_EQ(peer.Run("open-also " + other + " rb 20"), "ok");
    }
  }
}

// Where the directory is group-writable, whatever the umask, a lock file and
// a data file the programs create get the directory's group and group read
// and write, and nothing for others; in a directory only its owner may
// write, only the owner gets anything.
TEST_F(Refusals, CreatedFilesTakeTheirDirectorysWriters) {
  struct Case {
    mode_t directory;
    mode_t mask;
    mode_t file;
  };
  static const Case kCases[] = {
      {02775, 022, 0660}, {02770, 077, 0660}, {0755, 022, 0600},
      {0700, 000, 0600},  {0777, 077, 0660},  {01777, 022, 0660},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.directory) + " umask " + std::to_string(c.mask));
    test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), c.directory), 0);
    const mode_t old_mask = umask(c.mask);
    const platform::OpenResult created =
        platform::Open((dir / "FAREA.DAT").c_str(), OpenMode::kReadWriteOrCreate, Sharing::kDenyNone);
    std::string error;
    const Status made = platform::MakeHostDirectory(dir / "MWORK", &error);
    umask(old_mask);
    ASSERT_EQ(created.status, Status::kOk);
    ASSERT_EQ(made, Status::kOk) << error;
    platform::Close(created.stream);
    struct stat info;
    for (const char* name : {"FAREA.DAT", "SHARING.LCK"}) {
      ASSERT_EQ(stat((dir / name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 07777, c.file) << name;
    }
    ASSERT_EQ(stat((dir / "MWORK").c_str(), &info), 0);
    const mode_t search = (c.file & 0444) >> 2;
    const mode_t inherit = (c.file & 0060) != 0 ? S_ISGID : 0;
    EXPECT_EQ(info.st_mode & 07777, c.file | search | inherit) << "the directory";
  }
}

}  // namespace
