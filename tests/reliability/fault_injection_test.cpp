// Every injected failure of the platform layer, at every call of the command
// and of the operations of the data layer, ends in the sound outcome: the
// operation's own result, or the system's fatal message with exit code 1;
// never a hang, a crash, or a changed byte outside the record being written.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include "app/command.h"
#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "fault_sweep.h"
#include "fileio/locked_stream.h"
#include "fileio/text_reader.h"
#include "support/bbs_tree.h"
#include "support/temp_dir.h"
#include "text/file_copy.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::BbsTree;
using test::Bytes;
using test::RunOutcome;
using test::Snapshot;

const std::string kBanner =
    "Tavrin 10.0\n"
    "Node security level utility, Tavrin project.\n"
    "Built on the Tavrin BBS data layer.\n\n";

// The fatal messages of the system, with an upper-cased DOS path of the tree
// and no line end.
bool IsFatalMessage(const std::string& text) {
  // The match must cover the whole text, so a trailing line end, a lower-case letter in the path
  // or anything printed after it makes the answer false. The static keeps the pattern from being
  // built again for every run of a sweep.
  static const std::regex fatal(R"((Unable to open: |Possibly Corrupted Data File: )C:\\[A-Z0-9\\.]+)");
  return std::regex_match(text, fatal);
}

// A byte range of one file that the operation may change.
struct Writable {
  std::string file;  // relative to the tree's root
  std::size_t offset;
  // The range is half-open: offset 4096 with length 4096 covers bytes 4096 to 8191.
  std::size_t length;
};

// Every file that existed before is unchanged outside `writable`; inside it
// each byte is the old one or the one the operation writes (`after`, same
// length as the file). Files created by the run are empty unless writable.
void ExpectOnlyWritableChanged(const Snapshot& before, const Snapshot& after_run,
                               const std::vector<Writable>& writable, const Snapshot& intended) {
  for (const auto& [name, bytes] : after_run) {
    const auto old = before.find(name);
    if (old != before.end() && old->second == bytes) continue;
    const auto range =
        std::find_if(writable.begin(), writable.end(), [&](const Writable& w) { return w.file == name; });
    // There is no old content to compare a new file with, so an entry in `writable` is what
    // permits it to hold data; its offsets are not consulted here.
    if (old == before.end()) {
      if (range == writable.end()) {
        EXPECT_TRUE(bytes.empty()) << name << " was created with content";
      }
      continue;
    }
    // The loop below indexes the old bytes with positions of the new ones, so unequal lengths have
    // to end the function first.
    ASSERT_EQ(bytes.size(), old->second.size()) << name << " changed length";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == old->second[i]) continue;
      const bool inside = range != writable.end() && i >= range->offset && i < range->offset + range->length;
      ASSERT_TRUE(inside) << name << " byte " << i << " changed outside the record written";
      // A byte gets here only when it lies inside a range, so each file named in `writable` needs
      // an entry in `intended`, or at() throws. Judging byte by byte accepts a record written
      // halfway, with new bytes followed by old ones.
      ASSERT_EQ(bytes[i], intended.at(name)[i]) << name << " byte " << i << " is neither old nor new";
    }
  }
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  // Sweeps `operation` and checks the common rules of every run, leaving the
  // operation's own rules to `check`. Prints the figures of the sweep.
  void SweepAndCheck(const char* what, const std::function<void()>& prepare,
                     const std::function<std::int32_t()>& operation,
                     const std::function<void(const RunOutcome&, const Snapshot&)>& check) {
    // Shared by the two lambdas below: the prepare step fills it and the check step compares
    // against it.
    Snapshot before;
    int runs = 0;
    const auto started = std::chrono::steady_clock::now();
    const int injected = test::Sweep(
        [&] {
          prepare();
          // Taken after prepare(), so the files a test sets up count as old content and not as
          // changes made by the operation.
          before = test::TakeSnapshot(bbs_.root());
        },
        bbs_, operation,
        [&](const std::string& run, const RunOutcome& outcome) {
          SCOPED_TRACE(run);
          ++runs;
          // A failed ASSERT leaves just this lambda, which skips the remaining checks of the run,
          // the test's own `check` included.
          ASSERT_TRUE(outcome.exit_code == 0 || outcome.exit_code == 1)
              << "exit " << outcome.exit_code << ", output " << outcome.output;
          EXPECT_LE(outcome.pauses, test::kPauseBound);
          if (outcome.exit_code == 1) {
            // With the prefix cut off, the fatal message must be all that is left, so a run that
            // ends with exit code 1 may print nothing else.
            EXPECT_TRUE(IsFatalMessage(outcome.output.substr(prefix_.size())));
          }
          EXPECT_EQ(outcome.output.substr(0, prefix_.size()), prefix_);
          check(outcome, before);
        });
    // A sweep that injected nothing would satisfy the other checks without having tested a
    // failure.
    EXPECT_GT(injected, 0);
    std::cout << "[ figures  ] " << what << ": " << runs << " runs, " << injected
              << " with a failure injected, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << " ms\n";
  }

  // The data set of the tree, as a program built on the data layer starts it.
  static void StartDataSet() {
    // OpenDataSet takes no arguments; the two directories are handed over in globals and so are
    // filled in before the call.
    std::strcpy(MainDirectory, "C:\\MAIN");
    std::strcpy(NodeDirectory, "C:\\NODE1");
    OpenDataSet();
  }

  Snapshot Now() const { return test::TakeSnapshot(bbs_.root()); }

  BbsTree bbs_;
  // Left empty by the tests that do not set it. The prefix comparison then holds trivially, and a
  // fatal message must be the entire output.
  std::string prefix_;  // what every run prints before anything else
};

TEST_F(FaultInjectionTest, CommandEndsWrittenOrWithItsFatalMessage) {
  prefix_ = kBanner;
  const Bytes node = test::ReadFileBytes(bbs_.NodeHost("NODE.DAT"));
  Bytes written = node;
  // The level is stored low byte first: 0xD2 is 210, 0x04 is 4, and 210 + 4 * 256 = 1234.
  written[167] = 0xD2;  // 1234
  written[168] = 0x04;
  // The expected record keeps the low three bits of byte 180 and has zeros from byte 181 to its
  // end; bytes 169 to 179 stay as they were.
  written[180] &= 0x07;
  std::fill(written.begin() + 181, written.end(), 0);
  const Snapshot intended = {{"NODE1/NODE.DAT", written}};

  SweepAndCheck(
      "command", [] {},
      [] {
        // The arguments are local arrays because argv holds pointers to non-const char, which
        // string literals do not convert to.
        char program[] = "tavrin", level[] = "1234";
        char* argv[] = {program, level, nullptr};
        return RunNodeSecurityCommand(2, argv);
      },
      [&](const RunOutcome& outcome, const Snapshot& before) {
        const Snapshot after = Now();
        if (outcome.exit_code == 0) {
          EXPECT_EQ(outcome.output, kBanner);
          EXPECT_TRUE(after.at("NODE1/NODE.DAT") == written) << "exit 0 without the new record";
        }
        // Checked for exit code 1 as well: a run that died during the write may leave a mix of old
        // and new bytes in the record, but nothing outside it.
        ExpectOnlyWritableChanged(before, after, {{"NODE1/NODE.DAT", 0, 4096}}, intended);
      });
}

TEST_F(FaultInjectionTest, AddedNameIsFoundUnlessTheRunEndedFatally) {
  SweepAndCheck(
      "AddName and FindUser", [] {},
      [] {
        StartDataSet();
        UsersIndexFile.AddName("S", 7);
        // Stored as "S" and looked up as "s", so a result of 7 also shows that the search ignores
        // the case of ASCII letters.
        return FindUser("s");
      },
      [&](const RunOutcome& outcome, const Snapshot& before) {
        if (outcome.exit_code == 0) {
          EXPECT_EQ(outcome.result, 7);
        }
        // The index is created by the run; only the home slot of the name may hold anything.
        const std::size_t home = static_cast<std::size_t>(HashName("S"));
        const Snapshot after = Now();
        const auto index = after.find("MAIN/MWORK/USERS.IDX");
        // A run that failed before the index was created leaves no file to inspect.
        if (index == after.end()) return;
        const Bytes& slots = index->second;
        const auto zero = [](std::uint8_t b) { return b == 0; };
        // HashName counts from 0, so the home slot covers bytes home * 65 to home * 65 + 64. The
        // minimum keeps the scan inside a file that ends before that slot.
        const std::size_t end = std::min(slots.size(), home * 65);
        EXPECT_TRUE(std::all_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(end), zero));
        if (slots.size() > home * 65 + 65) {
          EXPECT_TRUE(
              std::all_of(slots.begin() + static_cast<std::ptrdiff_t>(home * 65 + 65), slots.end(), zero));
        }
        (void)before;
      });
}

// Two users in both counters' files, three conferences, both names indexed.
class CounterFaults : public FaultInjectionTest {
 protected:
  static constexpr int kConferences = 3;
  // Rewrites all four files, so the counters start from the same values whatever an earlier run
  // left in them.
  void Prepare() {
    test::WriteFileBytes(bbs_.MainHost("MWORK/MCONF.DAT"), Bytes(kConferences * 1024, 0));
    test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.DAT"), BbsTree::PatternRecord(5, 2 * 1024));
    Bytes spm = BbsTree::PatternRecord(6, 2 * kConferences * 13);
    for (std::size_t r = 0; r < spm.size() / 13; ++r) {
      // With a count of 5 and the undefined flag bits already clear, adding one message alters a
      // single byte of the record, 5 to 6, which keeps the expected file simple.
      spm[r * 13 + 8] = 5;  // MessagesWaiting 5, flags defined only
      spm[r * 13 + 9] = 0;
      spm[r * 13 + 12] &= 0x03;
    }
    test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.SPM"), spm);
    Bytes index;
    for (const auto& [name, number] : {std::pair{"A", 1}, std::pair{"B", 2}}) {
      const std::size_t slot = static_cast<std::size_t>(HashName(name)) + 1;
      // Grows the table just far enough to hold this slot. The new bytes are zero, which leaves
      // the slots between empty and gives the name copied below its terminator; a name with a
      // lower slot does not shrink it.
      if (index.size() < slot * 65) index.resize(slot * 65, 0);
      std::memcpy(&index[(slot - 1) * 65], name, std::strlen(name));
      index[(slot - 1) * 65 + 61] = static_cast<std::uint8_t>(number);
    }
    test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.IDX"), index);
  }
};

TEST_F(CounterFaults, CountMessageChangesBothCountersByOneOrEndsFatally) {
  // Records are grouped by user, then by conference. User 2 in conference 2 has three records of
  // user 1 and one of its own before it: (3 + 2 - 1) * 13 = 52, so the record covers bytes 52 to
  // 64.
  constexpr std::size_t kBobConference2 = (kConferences + 2 - 1) * 13;
  Snapshot intended;
  SweepAndCheck(
      "CountMessage",
      [&] {
        Prepare();
        const Snapshot start = Now();
        // ALICE's record: MessagesSent + 1, undefined flags and reserved area cleared.
        Bytes users = start.at("MAIN/MWORK/USERS.DAT");
        std::uint32_t sent;
        // memcpy moves the four-byte counter in and out of the byte vector, because a cast pointer
        // would break the aliasing rules and might be misaligned.
        std::memcpy(&sent, &users[448], 4);
        ++sent;
        std::memcpy(&users[448], &sent, 4);
        users[459] &= 0x03;
        // Stops at 1024, where the second user's record begins; that one must stay as it was.
        std::fill(users.begin() + 460, users.begin() + 1024, 0);
        Bytes spm = start.at("MAIN/MWORK/USERS.SPM");
        spm[kBobConference2 + 8] = 6;
        intended = {{"MAIN/MWORK/USERS.DAT", users}, {"MAIN/MWORK/USERS.SPM", spm}};
      },
      [] {
        StartDataSet();
        // "a" is the sender, user 1, whose record opens USERS.DAT; "b" is the recipient, user 2,
        // whose waiting count goes up.
        CountMessage("a", "b", 2);
        return 0;
      },
      [&](const RunOutcome& outcome, const Snapshot& before) {
        const Snapshot after = Now();
        if (outcome.exit_code == 0) {
          EXPECT_TRUE(after.at("MAIN/MWORK/USERS.DAT") == intended.at("MAIN/MWORK/USERS.DAT"));
          EXPECT_TRUE(after.at("MAIN/MWORK/USERS.SPM") == intended.at("MAIN/MWORK/USERS.SPM"));
        }
        // After a fatal end, one file may hold its new record while the other still has the old
        // one; the two updates are not required to happen together.
        ExpectOnlyWritableChanged(
            before, after, {{"MAIN/MWORK/USERS.SPM", kBobConference2, 13}, {"MAIN/MWORK/USERS.DAT", 0, 1024}},
            intended);
      });
}

TEST_F(FaultInjectionTest, RingPutIsWholeOrAbsent) {
  Bytes intended_file;
  SweepAndCheck(
      "RingPutString",
      [&] {
        test::WriteFileBytes(bbs_.MainHost("MWORK/WHOSON.DAT"), Bytes(2 * 4096, 0));
        intended_file = Bytes(2 * 4096, 0);
        // Node 2 owns the second 4096-byte record. The text goes to offset 61 of that record, and
        // byte 1089 becomes 5 for the five characters put.
        std::memcpy(&intended_file[4096 + 61], "HELLO", 5);
        intended_file[4096 + 1089] = 5;
      },
      [] {
        StartDataSet();
        WhosOnFile.Open();
        return WhosOnFile.RingPutString(2, "HELLO");
      },
      [&](const RunOutcome& outcome, const Snapshot& before) {
        const Bytes after = Now().at("MAIN/MWORK/WHOSON.DAT");
        if (outcome.exit_code == 0) {
          // A run that ends normally has two permitted outcomes: result 1 with the whole string
          // stored, or another result with the file untouched. A partly stored string passes only
          // after a fatal end.
          EXPECT_EQ(after, outcome.result == 1 ? intended_file : before.at("MAIN/MWORK/WHOSON.DAT"));
        }
        ExpectOnlyWritableChanged(before, Now(), {{"MAIN/MWORK/WHOSON.DAT", 4096, 4096}},
                                  {{"MAIN/MWORK/WHOSON.DAT", intended_file}});
      });
}

TEST_F(FaultInjectionTest, HeaderSearchFindsTheHeaderOrEndsFatallyAndWritesNothing) {
  SweepAndCheck(
      "FindMessage",
      [&] {
        Bytes file(5 * 1024, 0);
        // The five headers get message numbers 10, 20, 30, 40 and 50. Records count from 1, so the
        // search for 30 must return 3.
        for (int r = 0; r < 5; ++r)
          file[static_cast<std::size_t>(r) * 1024 + 303] = static_cast<std::uint8_t>(10 * (r + 1));
        test::WriteFileBytes(bbs_.MainHost("MWORK/M0001.HDR"), file);
      },
      [] {
        StartDataSet();
        MhdrFile.Open(1);
        return MhdrFile.FindMessage(30);
      },
      [&](const RunOutcome& outcome, const Snapshot& before) {
        if (outcome.exit_code == 0) {
          EXPECT_EQ(outcome.result, 3);
        }
        // With no writable range, a changed byte in an existing file fails before `intended` is
        // looked at, so that may be empty too.
        ExpectOnlyWritableChanged(before, Now(), {}, {});
      });
}

TEST_F(FaultInjectionTest, TextReaderHandsOutAPrefixOfTheTextAndNothingElse) {
  const std::string text = "first line\r\nsecond\r\r\nthird\n";
  // Carriage returns before a line feed are dropped, even two in a row, so the 27 bytes of the
  // file read as 24 characters.
  const std::string lines = "first line\nsecond\nthird\n";
  SweepAndCheck(
      "text reader",
      [&] { test::WriteFileBytes(bbs_.MainHost("TEXT.TXT"), Bytes(text.begin(), text.end())); },
      [&]() -> std::int32_t {
        TextReader* reader = OpenTextReader("C:\\MAIN\\TEXT.TXT");
        // An open that fails is a permitted outcome, so it gets a value apart from -1, which marks
        // wrong characters.
        if (reader == nullptr) return -2;
        std::string read;
        for (std::int16_t c = ReaderGetChar(reader); c != -1; c = ReaderGetChar(reader))
          read += static_cast<char>(c);
        CloseTextReader(reader);
        // Gives the number of characters read if they are a prefix of `lines`: 24 for a full read,
        // 0 when nothing came. Reading more than `lines` holds also compares unequal and gives -1.
        return lines.compare(0, read.size(), read) == 0 ? static_cast<std::int32_t>(read.size()) : -1;
      },
      [&](const RunOutcome& outcome, const Snapshot& before) {
        EXPECT_EQ(outcome.exit_code, 0) << "the reader is never fatal";
        EXPECT_NE(outcome.result, -1) << "characters that are not in the text";
        ExpectOnlyWritableChanged(before, Now(), {}, {});
      });
}

TEST_F(FaultInjectionTest, LockedPutStringAppendsAllOrReportsFailure) {
  SweepAndCheck(
      "LockedPutString",
      [&] {
        test::WriteFileBytes(bbs_.MainHost("LOG.TXT"), {'a', 'b', 'c'});
      },
      []() -> std::int32_t {
        DetectShare(MainDirectory);
        platform::Stream* log = SharedOpen("C:\\MAIN\\LOG.TXT", "r+b", 0x40);
        if (log == nullptr) return -2;
        // The "r+b" stream starts at the beginning of the file, where the put would overwrite
        // "abc".
        if (platform::Seek(log, 0, platform::Origin::kEnd) != platform::Status::kOk) return -3;
        const std::int16_t result = LockedPutString("XYZ", log);
        platform::Close(log);
        return result;
      },
      [&](const RunOutcome& outcome, const Snapshot&) {
        EXPECT_EQ(outcome.exit_code, 0);
        const Bytes log = Now().at("MAIN/LOG.TXT");
        const std::string written(log.begin(), log.end());
        if (outcome.result >= 0) {
          EXPECT_EQ(written, "abcXYZ") << "success reported for a write that did not happen";
        } else {
          // A reported failure may still leave part of the string behind: "abc" and "abcX" pass,
          // "abcY" does not.
          EXPECT_EQ(std::string("abcXYZ").compare(0, written.size(), written), 0) << written;
        }
      });
}

TEST_F(FaultInjectionTest, CopyIsAPrefixOfTheSourceAndOnlyACompleteCopyTakesItsDate) {
  namespace fs = std::filesystem;
  const Bytes source = BbsTree::PatternRecord(9, 40000);
  // About 400 days back, so the time a new file gets by itself cannot be mistaken for the copied
  // date.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  SweepAndCheck(
      "CopyFileKeepDate",
      [&] {
        test::WriteFileBytes(bbs_.MainHost("SRC.BIN"), source);
        // Writing the file sets its time to now, so the old date has to be applied after the
        // content.
        fs::last_write_time(bbs_.MainHost("SRC.BIN"), stamp);
      },
      [] {
        CopyFileKeepDate("C:\\MAIN\\SRC.BIN", "C:\\MAIN\\DST.BIN");
        return 0;
      },
      [&](const RunOutcome& outcome, const Snapshot& before) {
        EXPECT_EQ(outcome.exit_code, 0);
        const Snapshot after = Now();
        EXPECT_EQ(after.at("MAIN/SRC.BIN"), source);
        const auto copy = after.find("MAIN/DST.BIN");
        if (copy == after.end()) return;
        // std::equal below reads as many source bytes as the copy has, so a copy longer than the
        // source must stop the check here.
        ASSERT_LE(copy->second.size(), source.size());
        EXPECT_TRUE(std::equal(copy->second.begin(), copy->second.end(), source.begin()));
        const auto copy_time = fs::last_write_time(bbs_.MainHost("DST.BIN"));
        // Three seconds of slack allow for a date stored more coarsely than the clock's.
        const bool dated = std::chrono::abs(copy_time - stamp) < std::chrono::seconds(3);
        // The rule runs one way: a dated copy must be complete, while a complete copy without the
        // date is accepted, since setting the date may be the step that failed.
        if (dated) {
          EXPECT_EQ(copy->second.size(), source.size()) << "an incomplete copy has the source's date";
        }
        (void)before;
      });
}

}  // namespace
