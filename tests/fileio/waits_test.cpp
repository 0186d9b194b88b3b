// Waits for other processes: only what can pass by waiting is waited for, a
// wait that lasts is noted on a terminal with who stands in the way, and a
// foreign program's lock of the whole file holds up transfers, not opens.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fileio/datafile.h"
#include "fileio_fixture.h"
#include "support/child.h"
#include "support/foreign_locker.h"
#include "support/stderr_capture.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::StderrCapture;

struct Record1K {
  std::uint8_t bytes[1024];
};

// Another node with the file open: a deny-write reader, or a reader that
// holds record 2 locked. It tells its process id and command, then gives up
// what it holds when told to.
// args: "open" or "lock". The drive C: comes with the environment.
const test::ChildRole kHolder("wait-holder", [](test::Channel& channel, const test::ChildArgs& args) {
  const bool lock = args.at(0) == "lock";
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "rb", lock ? 0x40 : 0x20);
  if (stream == nullptr || (lock && platform::Lock(stream, 1024, 1024) != platform::Status::kOk)) return 2;
  channel.Send(std::to_string(getpid()));
  channel.Receive();
  platform::Close(stream);
  channel.Send("released");
  channel.Receive();
  return 0;
});

class Holder {
 public:
  explicit Holder(const char* what) : child_(kHolder, {what}) {
    pid_ = child_.channel().Receive();
    const std::vector<std::uint8_t> comm = test::ReadFileBytes("/proc/" + pid_ + "/comm");
    command_ = std::string(comm.begin(), comm.end() - 1);
  }
  void Release() {
    child_.channel().Send("release");
    child_.channel().Expect("released");
  }
  // "process PID (COMMAND)"
  std::string Named() const { return "process " + pid_ + " (" + command_ + ")"; }

 private:
  test::ChildProcess child_;
  std::string pid_;
  std::string command_;
};

class WaitsTest : public test::DriveFixture {
 protected:
  void SetUp() override { test::WriteFileBytes(Host("DATA.DAT"), std::vector<std::uint8_t>(4 * 1024, 'r')); }

  test::FatalCapture fatal_;
};

TEST_F(WaitsTest, WhatCannotPassByWaitingFailsWithoutAPause) {
  test::MakeDirectory(Host("DIR.DAT"));
  ASSERT_EQ(mkfifo(Host("FIFO.DAT").c_str(), 0666), 0);
  ASSERT_EQ(symlink(Host("LOOP.DAT").c_str(), Host("LOOP.DAT").c_str()), 0);
  for (const char* path : {"C:\\DIR.DAT", "C:\\FIFO.DAT", "C:\\LOOP.DAT"}) {
    SCOPED_TRACE(path);
    test::PauseCounter pauses;
    EXPECT_EQ(SharedOpen(path, "rb", 0x40), nullptr);
    DATAFILE<Record1K> file;
    file.Open(path);
    EXPECT_EQ(file.IsOpen, 0);
    EXPECT_EQ(pauses.pauses(), 0);
    ASSERT_FALSE(fatal_.messages().empty());
    EXPECT_EQ(fatal_.messages().back(), std::string("Unable to open: ") + path);
  }
}

// The note comes once the wait has lasted two seconds, only on a terminal;
// it names the record and the process that holds it.
TEST_F(WaitsTest, ALockWaitIsNotedOnceOnATerminalWithItsHolder) {
  for (const auto as : {StderrCapture::As::kTerminal, StderrCapture::As::kFile}) {
    SCOPED_TRACE(as == StderrCapture::As::kTerminal ? "terminal" : "file");
    Holder holder("lock");
    StderrCapture error(as);
    DATAFILE<Record1K> file;
    file.Open("C:\\DATA.DAT");
    std::vector<std::string> seen;
    test::PauseCounter pauses([&](int n) {
      seen.push_back(error.Take());
      if (n == 2) holder.Release();
    });
    file.Read(2);
    EXPECT_EQ(pauses.pauses(), 2);
    EXPECT_EQ(file.Record.bytes[0], 'r');
    const std::string note = "waiting for C:\\DATA.DAT record 2, locked by " + holder.Named() + "\n";
    const bool terminal = as == StderrCapture::As::kTerminal;
    EXPECT_EQ(seen, (std::vector<std::string>{"", terminal ? note : ""}));
    EXPECT_EQ(error.Take(), "");
    EXPECT_TRUE(fatal_.messages().empty());
  }
}

TEST_F(WaitsTest, AnOpenWaitIsNotedWithTheHolderOfTheConflictingOpen) {
  Holder other("open");
  StderrCapture error(StderrCapture::As::kTerminal);
  // The holder lets go once the note is out.
  std::string note;
  test::PauseCounter pauses([&](int) {
    if (note.empty() && !(note = error.Take()).empty()) other.Release();
  });
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "r+b", 0x40);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(note, "waiting to open C:\\DATA.DAT, in use by " + other.Named() + "\n");
  EXPECT_GE(pauses.elapsed(), kNoteAfterMilliseconds);
  EXPECT_LT(pauses.elapsed(), kNoteAfterMilliseconds + 20) << "the open did not follow the release";
  EXPECT_EQ(error.Take(), "");
  platform::Close(stream);
}

// A transfer that gives up has waited three rounds of 60 s, reopening the
// file between them: one note for the whole wait, and before the fatal
// message one line with its cause, on a terminal or not.
TEST_F(WaitsTest, AWaitThatGivesUpIsNotedOnceAndItsCauseComesBeforeTheFatalMessage) {
  for (const auto as : {StderrCapture::As::kTerminal, StderrCapture::As::kFile}) {
    SCOPED_TRACE(as == StderrCapture::As::kTerminal ? "terminal" : "file");
    Holder holder("lock");
    StderrCapture error(as);
    std::string before_fatal;
    const test::FatalCapture fatal([&](const std::string&) { before_fatal = error.Take(); });
    DATAFILE<Record1K> file;
    file.Open("C:\\DATA.DAT");
    const test::PauseCounter pauses;
    file.Read(2);
    EXPECT_EQ(pauses.elapsed(), kRecordTransferAttempts * kWaitMilliseconds);
    EXPECT_EQ(fatal.messages(), std::vector<std::string>{"Possibly Corrupted Data File: C:\\DATA.DAT"});
    const std::string held = "C:\\DATA.DAT record 2, locked by " + holder.Named();
    const std::string cause = "gave up after 180 s waiting for " + held + "\n";
    EXPECT_EQ(before_fatal,
              as == StderrCapture::As::kTerminal ? "waiting for " + held + "\n" + cause : cause);
    EXPECT_EQ(error.Take(), "");
  }
}

TEST_F(WaitsTest, AnOpenThatGivesUpNamesTheHolderBeforeTheFatalMessage) {
  Holder other("open");
  StderrCapture error(StderrCapture::As::kFile);
  std::string before_fatal;
  const test::FatalCapture fatal([&](const std::string&) { before_fatal = error.Take(); });
  const test::PauseCounter pauses;
  DATAFILE<Record1K> file;
  file.Open("C:\\DATA.DAT");
  EXPECT_EQ(file.IsOpen, 0);
  EXPECT_EQ(pauses.elapsed(), kWaitMilliseconds);
  EXPECT_EQ(fatal.messages(), std::vector<std::string>{"Unable to open: C:\\DATA.DAT"});
  EXPECT_EQ(before_fatal,
            "gave up after 60 s waiting to open C:\\DATA.DAT, in use by " + other.Named() + "\n");
}

// A wait that ends well leaves nothing behind for a later fatal error.
TEST_F(WaitsTest, AGiveUpThatAnotherRoundMadeGoodIsNotReported) {
  Holder holder("lock");
  StderrCapture error(StderrCapture::As::kFile);
  DATAFILE<Record1K> file;
  file.Open("C:\\DATA.DAT");
  test::PauseCounter pauses([&](int) {
    if (pauses.elapsed() > kWaitMilliseconds) holder.Release();
  });
  file.Read(2);
  EXPECT_TRUE(fatal_.messages().empty());
  file.Read(5);  // past the end: fatal, and no wait behind it
  EXPECT_EQ(fatal_.messages(), std::vector<std::string>{"Possibly Corrupted Data File: C:\\DATA.DAT"});
  EXPECT_EQ(error.Take(), "");
}

// Wine's LockFile(h, 0, 0, ~0, ~0) and lockf of length 0 lock from byte 0 to
// the end of the file and beyond. Behind such a lock a record file opens at
// once, waits at its record, and finishes once the lock is gone; the note
// names the foreign process.
TEST_F(WaitsTest, BehindAForeignWholeFileLockTheWaitIsAtTheRecordNotTheOpen) {
  test::ForeignLocker peer(Host("DATA.DAT"));
  if (peer.Unavailable()) GTEST_SKIP() << "python3 is not available";
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.LockExclusive(0, 0), "ok");
  StderrCapture error(StderrCapture::As::kTerminal);
  test::PauseCounter pauses([&](int n) {
    if (n == 2) {
      EXPECT_EQ(peer.Unlock(0, 0), "ok");
    }
  });
  DATAFILE<Record1K> file;
  file.Open("C:\\DATA.DAT");
  ASSERT_EQ(file.IsOpen, 1);
  EXPECT_EQ(pauses.pauses(), 0) << "the open waited";
  file.Record.bytes[0] = 'w';
  file.Write(3);
  EXPECT_EQ(pauses.pauses(), 2);
  EXPECT_TRUE(fatal_.messages().empty());
  EXPECT_EQ(test::ReadFileBytes(Host("DATA.DAT"))[2 * 1024], 'w');
  EXPECT_EQ(error.Take(), "waiting for C:\\DATA.DAT record 3, locked by process " +
                              std::to_string(peer.pid()) + " (python3)\n");
}

// The viewer's read: a held record is refused at once with its holder, and
// read under its own lock, released again, once it is free.
TEST_F(WaitsTest, ANoWaitReadRefusesAHeldRecordAtOnceWithItsHolder) {
  platform::Stream* stream = SharedOpen("C:\\DATA.DAT", "rb", 0x40);
  ASSERT_NE(stream, nullptr);
  std::uint8_t record[1024] = {};
  std::size_t read = 99;
  platform::Holder holder;
  {
    Holder node("lock");
    test::PauseCounter pauses;
    ASSERT_EQ(platform::Seek(stream, 1024, platform::Origin::kStart), platform::Status::kOk);
    EXPECT_EQ(LockedReadNoWait(record, sizeof record, stream, &read, &holder), platform::Status::kConflict);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ("process " + std::to_string(holder.pid) + " (" + holder.command + ")", node.Named());
    EXPECT_EQ(pauses.pauses(), 0);
    node.Release();
  }
  EXPECT_EQ(LockedReadNoWait(record, sizeof record, stream, &read, &holder), platform::Status::kOk);
  EXPECT_EQ(read, sizeof record);
  EXPECT_EQ(record[1023], 'r');
  std::vector<platform::LockInfo> locks;
  std::vector<platform::ClaimInfo> claims;
  bool asked = false;
  ASSERT_EQ(platform::ListLocks("C:\\DATA.DAT", &locks, &claims, &asked), platform::Status::kOk);
  EXPECT_TRUE(locks.empty()) << "the read's own lock is released";
  platform::Close(stream);
}

// top's frame: every question about locks while a snapshot lives is
// answered from one reading of the host's table, nested snapshots sharing
// it, and the next snapshot reads the table again.
TEST_F(WaitsTest, ALockTableSnapshotAnswersFromOneReadingAndTheNextReadsAgain) {
  const auto locks = [] {
    std::vector<platform::LockInfo> found;
    std::vector<platform::ClaimInfo> claims;
    bool asked = false;
    EXPECT_EQ(platform::ListLocks("C:\\DATA.DAT", &found, &claims, &asked), platform::Status::kOk);
    return found;
  };
  std::unique_ptr<Holder> node;
  {
    const platform::LockTableSnapshot frame;
    EXPECT_TRUE(locks().empty());
    node = std::make_unique<Holder>("lock");
    const platform::LockTableSnapshot nested;
    EXPECT_TRUE(locks().empty()) << "a lock taken after the frame's reading belongs to the next frame";
  }
  const platform::LockTableSnapshot next;
  const std::vector<platform::LockInfo> found = locks();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].offset, 1024u);
  EXPECT_EQ("process " + std::to_string(found[0].holder.pid) + " (" + found[0].holder.command + ")",
            node->Named());
  node->Release();
}

}  // namespace
