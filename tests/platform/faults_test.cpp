// Injected system-call failures reach the caller as the real ones would.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "peer.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/host.h"
#include "test_files.h"

namespace {

using platform::Fault;
using platform::FaultPoint;
using platform::OpenMode;
using platform::Origin;
using platform::Sharing;
using platform::Status;

// Fixture for the injected-fault tests. Faults are set through free functions, not on a stream or
// on this object, so one left pending would carry over into the next test; TearDown clears them
// even when an ASSERT ends a test early.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override { test::WriteFileBytes(path_, test::Bytes("0123456789")); }
  void TearDown() override { platform::ClearFaults(); }

  test::HostRootDrive drive_;
  // Must stay declared before path_, whose initializer reads it: members are initialized in
  // declaration order.
  test::TempDir dir_;
  std::string path_ = dir_ / "FAULTS.DAT";
};

// What one call on a fresh "r+b" stream reports, in a form the table can hold
// (the call first, then the flags it left).
using Action = std::string (*)(platform::Stream* stream);

// One row of the table: the fault to set, the single call to make under it, and the exact text
// that call must yield. The outcome is compared as a whole, so a flag that is missing or extra
// fails the row as surely as a wrong count.
struct FaultCase {
  const char* name;
  FaultPoint point;
  Fault fault;
  Action action;
  const char* outcome;
};

// Gives an empty string when neither flag is set. Callers append it last, so a row ending in "
// error" also asserts that end of file was not reported.
std::string Flags(platform::Stream* stream) {
  return std::string(platform::Error(stream) ? " error" : "") + (platform::AtEnd(stream) ? " eof" : "");
}

std::string ReadEight(platform::Stream* stream) {
  char buffer[8];
  const std::size_t count = platform::Read(stream, buffer, sizeof buffer);
  return "read " + std::to_string(count) + Flags(stream);
}

// GetChar returns -1 on failure; the flags are what show that an error, not the end of the file,
// was the cause.
std::string GetOneChar(platform::Stream* stream) {
  const int c = platform::GetChar(stream);
  return "getchar " + std::to_string(c) + Flags(stream);
}

std::string WriteTen(platform::Stream* stream) {
  const std::size_t count = platform::Write(stream, "abcdefghij", 10);
  return "write " + std::to_string(count) + " tell " + std::to_string(platform::Tell(stream)) + Flags(stream);
}

std::string LockTen(platform::Stream* stream) { return test::StatusName(platform::Lock(stream, 0, 10)); }

// Tell is asked even after a failed seek, to show that the position stayed where it was: 0 on a
// fresh stream.
std::string SeekToEnd(platform::Stream* stream) {
  const Status status = platform::Seek(stream, 0, Origin::kEnd);
  return std::string(test::StatusName(status)) + " tell " + std::to_string(platform::Tell(stream));
}

std::string LengthOf(platform::Stream* stream) {
  return "length " + std::to_string(platform::Length(stream));
}

std::string FlushIt(platform::Stream* stream) {
  const int result = platform::Flush(stream);
  return "flush " + std::to_string(result) + Flags(stream);
}

// The two values are left uninitialized because only the status is looked at, and the row using
// this expects failure.
std::string GetDate(platform::Stream* stream) {
  std::uint16_t date;
  std::uint16_t time;
  return test::StatusName(platform::GetDateTime(stream, &date, &time));
}

std::string SetDate(platform::Stream* stream) {
  return test::StatusName(platform::SetDateTime(stream, 0x21, 0));
}

// Sets the error alone and leaves the other fields at their defaults, with which the fault starts
// at the next call to its point and strikes once.
Fault Failing(int error) {
  Fault fault;
  fault.error = error;
  return fault;
}

Fault ShortWrite() {
  Fault fault;
  fault.short_write = true;
  return fault;
}

TEST_F(Faults, StreamCallsReportInjectedErrorsAsRealOnes) {
  // EAGAIN and EACCES both mean a conflict because POSIX lets fcntl report a held lock with
  // either; ENOLCK says nothing about another holder, so it is a plain failure. Length is faulted
  // through the seek point, as Seek is. The short write passes half of the ten bytes, and both the
  // count and the position must say 5.
  static const FaultCase kCases[] = {
      {"read error", FaultPoint::kRead, Failing(EIO), ReadEight, "read 0 error"},
      {"read-ahead error", FaultPoint::kRead, Failing(EIO), GetOneChar, "getchar -1 error"},
      {"disk full", FaultPoint::kWrite, Failing(ENOSPC), WriteTen, "write 0 tell 0 error"},
      {"short write", FaultPoint::kWrite, ShortWrite(), WriteTen, "write 5 tell 5 error"},
      {"lock held elsewhere", FaultPoint::kLock, Failing(EAGAIN), LockTen, "conflict"},
      {"lock denied", FaultPoint::kLock, Failing(EACCES), LockTen, "conflict"},
      {"no lock space", FaultPoint::kLock, Failing(ENOLCK), LockTen, "failed"},
      {"seek to the end", FaultPoint::kSeek, Failing(EIO), SeekToEnd, "failed tell 0"},
      {"length", FaultPoint::kSeek, Failing(EIO), LengthOf, "length -1"},
      {"flush", FaultPoint::kFlush, Failing(EIO), FlushIt, "flush -1 error"},
      {"get date", FaultPoint::kDate, Failing(EIO), GetDate, "failed"},
      {"set date", FaultPoint::kDate, Failing(EPERM), SetDate, "failed"},
  };
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rewritten for every row, since a row may change the file: the short write puts "abcde" over
    // its first five bytes.
    test::WriteFileBytes(path_, test::Bytes("0123456789"));
    platform::OpenResult opened = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
    ASSERT_EQ(opened.status, Status::kOk);
    // Resets the failure count, so that the check for exactly one failure below covers this row's
    // action alone. The fault is set only after the open, which therefore runs undisturbed.
    platform::ClearFaults();
    platform::InjectFault(c.point, c.fault);
    EXPECT_EQ(c.action(opened.stream), c.outcome);
    EXPECT_EQ(platform::InjectedFailures(c.point), 1u);
    platform::ClearFaults();
    platform::Close(opened.stream);
  }
  EXPECT_EQ(test::Text(test::ReadFileBytes(path_)), "0123456789");
}

TEST_F(Faults, ShortWriteLeavesOnlyTheBytesWritten) {
  platform::OpenResult opened = platform::Open(path_.c_str(), OpenMode::kCreateWrite, Sharing::kDenyNone);
  ASSERT_EQ(opened.status, Status::kOk);
  platform::InjectFault(FaultPoint::kWrite, ShortWrite());
  EXPECT_EQ(platform::Write(opened.stream, "abcdefghij", 10), 5u);
  platform::Close(opened.stream);
  EXPECT_EQ(test::Text(test::ReadFileBytes(path_)), "abcde");
}

// The same errno can map to different statuses by mode: ENOENT means a missing file for an open of
// an existing one, but a missing directory for a creating open, which would have made the file
// itself.
TEST_F(Faults, OpenReportsInjectedErrorsAsRealOnes) {
  static constexpr struct {
    int error;
    OpenMode mode;
    Status status;
  } kCases[] = {
      {ENOENT, OpenMode::kReadWrite, Status::kFileNotFound},
      {ENOENT, OpenMode::kRead, Status::kFileNotFound},
      {ENOENT, OpenMode::kCreateReadWrite, Status::kPathNotFound},
      {ENOTDIR, OpenMode::kReadWrite, Status::kPathNotFound},
      {EMFILE, OpenMode::kReadWrite, Status::kAccessDenied},
      {EIO, OpenMode::kReadWrite, Status::kFailed},
      {EACCES, OpenMode::kCreateWrite, Status::kAccessDenied},
      {EROFS, OpenMode::kReadWrite, Status::kAccessDenied},
      {ELOOP, OpenMode::kReadWrite, Status::kAccessDenied},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "errno " << c.error << ", mode " << static_cast<int>(c.mode));
    platform::InjectFault(FaultPoint::kOpen, Failing(c.error));
    const platform::OpenResult result = platform::Open(path_.c_str(), c.mode, Sharing::kDenyNone);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.stream, nullptr);
  }
  // Nothing clears the faults between rows, so the count adds up across them: one failure per
  // open, nine in all.
  EXPECT_EQ(platform::InjectedFailures(FaultPoint::kOpen), std::size(kCases));
}

// Every system call of a creating open fails in turn: each failure must be
// clean (no stream, no descriptor left, the file's bytes untouched) until the
// open runs out of calls to fail and succeeds.
TEST_F(Faults, EveryFailureOfACreatingOpenLeavesTheFileAsItWas) {
  // Taken before the first open, as the baseline that each failed open must return to.
  const std::size_t descriptors = test::host::OpenHandles();
  // Each round lets `skip` calls through and fails the next. If the open made three calls, rounds
  // 0 to 2 would fail one each, and round 3 would find none left to fail and end the loop.
  for (std::uint32_t skip = 0;; ++skip) {
    SCOPED_TRACE(::testing::Message() << "failing call " << skip);
    ASSERT_LT(skip, 20u) << "the open never succeeded";
    platform::ClearFaults();
    Fault fault = Failing(EIO);
    fault.skip = skip;
    platform::InjectFault(FaultPoint::kOpen, fault);
    const platform::OpenResult result =
        platform::Open(path_.c_str(), OpenMode::kCreateReadWrite, Sharing::kDenyWrite);
    // No failure counted means the open finished before reaching the fault, so it must have
    // succeeded and emptied the file.
    if (platform::InjectedFailures(FaultPoint::kOpen) == 0) {
      ASSERT_EQ(result.status, Status::kOk);
      EXPECT_EQ(platform::Length(result.stream), 0);
      platform::Close(result.stream);
      break;
    }
    EXPECT_EQ(result.status, Status::kFailed);
    EXPECT_EQ(result.stream, nullptr);
    EXPECT_EQ(test::host::OpenHandles(), descriptors);
    // This also fixes the order of steps inside the open: if a call that can fail here came after
    // the truncation, its failure would leave an empty file.
    EXPECT_EQ(test::Text(test::ReadFileBytes(path_)), "0123456789");
  }
}

// With skip 1 and times 2, call 1 passes, calls 2 and 3 fail, and call 4 passes: "ynny". The last
// one also shows that an earlier read error does not block later reads on the stream.
TEST_F(Faults, SkipAndTimesChooseWhichCallsFail) {
  platform::OpenResult opened = platform::Open(path_.c_str(), OpenMode::kRead, Sharing::kDenyNone);
  ASSERT_EQ(opened.status, Status::kOk);
  Fault fault = Failing(EIO);
  fault.skip = 1;
  fault.times = 2;
  platform::InjectFault(FaultPoint::kRead, fault);
  char byte;
  std::string outcomes;
  for (int call = 0; call < 4; ++call) outcomes += platform::Read(opened.stream, &byte, 1) == 1 ? 'y' : 'n';
  EXPECT_EQ(outcomes, "ynny");
  EXPECT_EQ(platform::InjectedFailures(FaultPoint::kRead), 2u);
  platform::Close(opened.stream);
}

TEST_F(Faults, FailedUnlockKeepsTheRangeHeld) {
  platform::OpenResult opened = platform::Open(path_.c_str(), OpenMode::kReadWrite, Sharing::kDenyNone);
  ASSERT_EQ(platform::Lock(opened.stream, 0, 4), Status::kOk);
  platform::InjectFault(FaultPoint::kLock, Failing(EIO));
  EXPECT_EQ(platform::Unlock(opened.stream, 0, 4), Status::kFailed);
  // The fault was spent on the unlock, so this conflict comes from the range itself: byte 2 lies
  // within the held bytes 0 to 3, and a stream's own held range refuses an overlapping lock.
  EXPECT_EQ(platform::Lock(opened.stream, 2, 1), Status::kConflict);
  // The failed unlock must leave the range known to the stream, or this retry could not release
  // it; the lock after it proves that byte 2 is free again.
  EXPECT_EQ(platform::Unlock(opened.stream, 0, 4), Status::kOk);
  EXPECT_EQ(platform::Lock(opened.stream, 2, 1), Status::kOk);
  platform::Close(opened.stream);
}

}  // namespace
