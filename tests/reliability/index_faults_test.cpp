// RenameName and AddName killed, and failing a write, at each of their calls:
// whatever the run leaves, every other name is found with its number, nothing
// is named that was not, the renamed user is found under the old name or the
// new one, and after repair the check finds nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "fault_sweep.h"
#include "platform/ascii.h"
#include "support/bbs_tree.h"
#include "support/temp_dir.h"
#include "sysop/check.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::Bytes;
using test::RunOutcome;

struct Entry {
  std::string name;
  std::uint16_t number;
};

// A name of home slot `home`: `tag` and a counter, the first that hashes there.
std::string NameWithHome(const std::string& tag, std::int32_t home) {
  for (int i = 0;; ++i) {
    const std::string name = tag + std::to_string(i);
    if (HomeSlot(name) == home) return name;
  }
}

// Whether a search from the home slot of `name` meets an entry of that name
// with `number` before the first empty slot.
bool Holds(USERS_IDX& index, const Entry& entry) {
  for (std::int32_t s = HomeSlot(entry.name), step = 0; step < kIndexSlots; s = NextSlot(s), ++step) {
    index.ReadSlot(s);
    if (IsEmptySlot(index.Record)) return false;
    if (NamesMatch(StoredName(index.Record), entry.name) && LowUserNumber(index.Record) == entry.number)
      return true;
  }
  return false;
}

void StartDataSet() {
  std::strcpy(MainDirectory, "C:\\MAIN");
  std::strcpy(NodeDirectory, "C:\\NODE1");
  OpenDataSet();
}

// One change of the index, on a table laid out slot by slot from slot
// kFirstSlot: a run of five names of one home slot, one name of a later home
// behind them, and one of its own home right after.
struct Scenario {
  const char* title;
  std::vector<Entry> stored;  // in slots kFirstSlot, kFirstSlot + 1, ...
  Entry renamed;              // the old name and its user (empty name: an AddName)
  std::string new_name;       // or the added name, with renamed.number
};

constexpr std::int32_t kFirstSlot = 100;
constexpr int kUsers = 10;

class IndexFaults : public ::testing::Test {
 protected:
  void Prepare(const Scenario& scenario) {
    test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.DAT"), Bytes(kUsers * 1024, 0));
    test::WriteFileBytes(bbs_.MainHost("SYSDAT1.DAT"), Bytes(4096, 0));
    Bytes index((kFirstSlot + 20) * sizeof(USERSINDEX), 0);
    for (std::size_t i = 0; i < scenario.stored.size(); ++i) {
      const std::size_t at = (kFirstSlot - 1 + i) * sizeof(USERSINDEX);
      const Entry& entry = scenario.stored[i];
      std::memcpy(&index[at], entry.name.c_str(), entry.name.size());
      index[at + 61] = static_cast<std::uint8_t>(entry.number);
    }
    test::WriteFileBytes(bbs_.MainHost("MWORK/USERS.IDX"), index);
  }

  // In a child of its own: the names that must stay, the renamed user, the
  // entries that may stand, then repair and a clean check. The problems are
  // printed; their count is the result.
  int Verify(const Scenario& scenario, bool completed) {
    const RunOutcome verdict = test::RunWithFault(
        bbs_,
        [&]() -> std::int32_t {
          StartDataSet();
          int problems = 0;
          const auto problem = [&](const std::string& text) {
            std::printf("%s\n", text.c_str());
            ++problems;
          };
          const Entry now{scenario.new_name, scenario.renamed.number};
          const bool adding = scenario.renamed.name.empty();
          const auto expect_names = [&](const char* when) {
            for (const Entry& entry : scenario.stored)
              if (!NamesMatch(entry.name, scenario.renamed.name) || entry.number != scenario.renamed.number)
                if (!Holds(UsersIndexFile, entry))
                  problem(std::string(when) + ": " + entry.name + " is lost");
            const bool old_held = !adding && Holds(UsersIndexFile, scenario.renamed);
            const bool new_held = Holds(UsersIndexFile, now);
            if (!adding && !old_held && !new_held) problem(std::string(when) + ": the renamed user is lost");
            if (completed && !new_held) problem(std::string(when) + ": " + now.name + " is not found");
            if (completed && old_held && !NamesMatch(now.name, scenario.renamed.name))
              problem(std::string(when) + ": " + scenario.renamed.name + " is still found");
          };
          expect_names("as left");
          // Nothing stands that was not stored or given.
          const std::int32_t slots = UsersIndexFile.Count();
          for (std::int32_t s = 1; s <= slots; ++s) {
            UsersIndexFile.ReadSlot(s);
            if (IsEmptySlot(UsersIndexFile.Record)) continue;
            const Entry found{std::string(StoredName(UsersIndexFile.Record)),
                              LowUserNumber(UsersIndexFile.Record)};
            bool known = found.name == now.name && found.number == now.number;
            for (const Entry& entry : scenario.stored)
              known = known || (found.name == entry.name && found.number == entry.number);
            if (!known)
              problem("slot " + std::to_string(s) + " holds " + found.name + " of user " +
                      std::to_string(found.number));
          }
          sysop::check::RepairIndexes(
              [](const sysop::check::Change& change) { std::printf("repair: %s\n", change.text.c_str()); });
          // The scenarios name only some of the users of USERS.DAT, and one
          // stores a name for two users, which repair cannot tell apart.
          for (const sysop::check::Finding& finding : sysop::check::CheckDataSet())
            if (finding.kind != sysop::check::Kind::kUnnamedUser &&
                finding.kind != sysop::check::Kind::kTwoNumbers)
              problem("after repair: " + sysop::check::Describe(finding));
          expect_names("after repair");
          return problems;
        },
        platform::FaultPoint::kCount, {});
    EXPECT_EQ(verdict.exit_code, 0) << verdict.output;
    EXPECT_EQ(verdict.result, 0) << verdict.output;
    return verdict.result;
  }

  // A death at every call, and every failed write. A write cut short and
  // reported so is swept only where a slot is filled from empty: one that
  // held an entry lies in blocks the file already has, so a full disk never
  // cuts its write short, and overwriting an entry in place has no order
  // that a torn write could not mix.
  void SweepScenario(const Scenario& scenario, bool short_writes) {
    SCOPED_TRACE(scenario.title);
    std::vector<test::FaultVariant> variants = test::DeathVariants();
    for (const test::FaultVariant& failure :
         test::VariantsAt(test::StandardVariants(), platform::FaultPoint::kWrite))
      if (short_writes || !failure.fault.short_write) variants.push_back(failure);
    int runs = 0;
    const auto started = std::chrono::steady_clock::now();
    const int faulted =
        test::Sweep([&] { Prepare(scenario); }, bbs_,
                    [&]() -> std::int32_t {
                      StartDataSet();
                      if (scenario.renamed.name.empty())
                        return UsersIndexFile.AddName(scenario.new_name.c_str(), scenario.renamed.number);
                      UsersIndexFile.RenameName(scenario.renamed.name.c_str(), scenario.new_name.c_str());
                      return 0;
                    },
                    [&](const std::string& run, const RunOutcome& outcome) {
                      SCOPED_TRACE(run);
                      ++runs;
                      ASSERT_TRUE(outcome.exit_code == 0 || outcome.exit_code == 1 ||
                                  outcome.exit_code == platform::kDeathExit)
                          << "exit " << outcome.exit_code << ", output " << outcome.output;
                      Verify(scenario, outcome.exit_code == 0);
                    },
                    variants);
    EXPECT_GT(faulted, 0);
    std::cout << "[ figures  ] " << scenario.title << ": " << runs << " runs, " << faulted << " faulted, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << " ms\n";
  }

  test::BbsTree bbs_;
};

TEST_F(IndexFaults, ARenameCutShortLosesNoOtherName) {
  std::vector<Entry> run;
  for (std::uint16_t i = 1; i <= 5; ++i)
    run.push_back({NameWithHome("A" + std::to_string(i) + "x", kFirstSlot), i});
  run.push_back({NameWithHome("B", kFirstSlot + 2), 6});
  run.push_back({NameWithHome("C", kFirstSlot + 6), 7});
  std::string lower = run[0].name;
  for (char& c : lower) c = platform::AsciiLower(c);
  // The old name left twice by an earlier rename cut short, and once for another user.
  std::vector<Entry> copies = run;
  copies.insert(copies.begin() + 5, {run[2].name, 3});
  copies.push_back({run[2].name, 9});
  const Scenario scenarios[] = {
      {"a rename that closes up the run", run, run[0], NameWithHome("N", 300)},
      {"a rename to a name of the same home", run, run[1], NameWithHome("M", kFirstSlot)},
      {"a change of case", run, run[0], lower},
      {"a rename of a name left twice", copies, run[2], NameWithHome("P", 400)},
  };
  for (const Scenario& scenario : scenarios) SweepScenario(scenario, false);
}

TEST_F(IndexFaults, AnAdditionCutShortLosesNoOtherName) {
  std::vector<Entry> run;
  for (std::uint16_t i = 1; i <= 5; ++i)
    run.push_back({NameWithHome("A" + std::to_string(i) + "x", kFirstSlot), i});
  run.push_back({NameWithHome("B", kFirstSlot + 2), 6});
  SweepScenario({"an addition at the end of a run", run, {"", 8}, NameWithHome("D", kFirstSlot)}, true);
}

}  // namespace
