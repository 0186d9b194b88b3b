// tavrin-admin's changes of several writes, ended by a death or a failed
// write at each of their calls in turn: whatever is left, every other user is
// found with its number, no number is given twice, no ring text is lost, and
// the next command completes what the stopped one left.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "dataset/data_set.h"
#include "dataset/user_index.h"
#include "fault_sweep.h"
#include "platform/ascii.h"
#include "support/bbs_tree.h"
#include "support/record_fields.h"
#include "support/temp_dir.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using platform::Fault;
using platform::FaultPoint;
using test::Bytes;
using test::RunOutcome;
using Words = std::vector<std::string>;

constexpr int kNotFound = 0xFFFF;

constexpr std::size_t kWhosOnRecord = 4096;
constexpr std::size_t kRingAt = 61, kRingPutAt = 1089, kRingGetAt = 1091;
constexpr std::size_t kNodeNumberAt = 159, kNodeCountAt = 1427;

// The unread bytes of one node's ring in WHOSON.DAT.
std::string Unread(const Bytes& file, int node) {
  const std::size_t record = static_cast<std::size_t>(node - 1) * kWhosOnRecord;
  const int put = test::FieldI16(file, record + kRingPutAt) & 1023,
            get = test::FieldI16(file, record + kRingGetAt) & 1023;
  std::string text;
  for (int slot = get; slot != put; slot = (slot + 1) % 1024)
    text += static_cast<char>(file.at(record + kRingAt + slot));
  return text;
}

// How a command ended: its exit status, or the death's.
int Ending(const RunOutcome& outcome) { return outcome.exit_code == 0 ? outcome.result : outcome.exit_code; }

class AdminFaultTest : public ::testing::Test {
 protected:
  std::string Main() const { return bbs_.MainHost(); }
  std::string Node(int n) const { return bbs_.root() + "/NODE" + std::to_string(n); }
  Bytes File(const std::string& name) const { return test::ReadFileBytes(bbs_.root() + "/" + name); }

  // The command in a forked child, as tavrin-admin runs it, with `fault` at `point`.
  RunOutcome Admin(const Words& words, FaultPoint point = FaultPoint::kCount, const Fault& fault = {}) const {
    return test::RunWithFault(
        bbs_, [&] { return admin::RunCommand(words); }, point, fault);
  }
  void Prepare(const Words& words) const {
    const RunOutcome outcome = Admin(words);
    ASSERT_EQ(Ending(outcome), 0) << outcome.output;
  }

  // The user number FindUser gives for each name, kNotFound when none, and
  // the number of whole records of USERS.DAT under "#records".
  std::map<std::string, int> FindAll(const Words& names) const {
    const RunOutcome outcome =
        test::RunWithFault(bbs_,
                           [&] {
                             std::strcpy(MainDirectory, "C:\\MAIN");
                             OpenDataSet();
                             for (const std::string& name : names)
                               std::printf("%s\n%d\n", name.c_str(), FindUser(name.c_str()));
                             std::printf("#records\n%d\n", static_cast<int>(UsersFile.Count()));
                             return 0;
                           },
                           FaultPoint::kCount, {});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    std::map<std::string, int> found;
    std::istringstream lines(outcome.output);
    for (std::string name, number; std::getline(lines, name) && std::getline(lines, number);)
      found[name] = std::stoi(number);
    return found;
  }

  // What a stopped command leaves, `repair` accepts and mends so that
  // `check` finds nothing, or nothing but `left`: one finding that repair
  // cannot mend and says so.
  void ExpectCleanAfterRepair(const std::string& left = "") {
    const RunOutcome repair = Admin({"repair", Main()});
    const RunOutcome check = Admin({"check", Main()});
    if (!left.empty() && Ending(check) == 1) {
      EXPECT_EQ(Ending(repair), 1) << repair.output;
      EXPECT_EQ(check.output.substr(0, left.size() + 11), left + "\n  remedy: ");
      return;
    }
    EXPECT_EQ(Ending(repair), 0) << repair.output;
    if (repair.output.find(" slot ") != std::string::npos) ++states_["mended by repair"];
    EXPECT_EQ(Ending(check), 0) << check.output;
  }

  // A death at each call of every checkpoint, and a full disk at each write
  // (that write alone, and that write and every one after it).
  static std::vector<test::FaultVariant> DeathsAndFullDisks() {
    std::vector<test::FaultVariant> variants = test::DeathVariants();
    for (const test::FaultVariant& variant : test::VariantsAt(test::StandardVariants(), FaultPoint::kWrite))
      if (variant.fault.error == ENOSPC) variants.push_back(variant);
    return variants;
  }

  // Runs `words` once without a fault to count its calls, then once for each
  // of `variants` at each call it can fail, putting the tree back after each.
  // Prints the figures.
  void Sweep(const char* what, const Words& words, const std::function<void(const RunOutcome&)>& check,
             const std::vector<test::FaultVariant>& variants = DeathsAndFullDisks()) {
    const auto started = std::chrono::steady_clock::now();
    std::map<int, int> endings;
    const int faulted = test::Sweep([] {}, bbs_, [&] { return admin::RunCommand(words); },
                                    [&](const std::string& run, const RunOutcome& outcome) {
                                      SCOPED_TRACE(run);
                                      if (run == "no fault") {
                                        ASSERT_EQ(Ending(outcome), 0) << outcome.output;
                                      } else {
                                        ++endings[Ending(outcome)];
                                      }
                                      check(outcome);
                                    },
                                    variants);
    std::ostringstream figures;
    for (const auto& [ending, count] : endings)
      figures << ", " << count
              << (ending == platform::kDeathExit ? " deaths" : " ending with " + std::to_string(ending));
    for (const auto& [state, count] : states_) figures << ", " << count << " " << state;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::cout << "[ figures  ] " << what << ": " << faulted << " faulted runs" << figures.str() << ", "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
  }

  test::BbsTree bbs_;
  std::map<std::string, int> states_;  // what the runs left, counted for the figures
};

// A BBS of three conferences. Names of one character keep the indexes a
// few slots long, so that check and repair after each run read little.
class UserFaultTest : public AdminFaultTest {
 protected:
  void SetUp() override {
    test::WriteFileBytes(bbs_.MainHost("MWORK/MCONF.DAT"), Bytes(3 * 1024, 0));
    // Sound for check: texts terminated, no undefined flag, no node counted.
    test::WriteFileBytes(bbs_.MainHost("SYSDAT1.DAT"), Bytes(4096, 0));
  }
  // Users 1, 2, ... in this order, each name followed by its alias, if any.
  void AddUsers(const std::vector<Words>& users) const {
    for (const Words& user : users) {
      Words words = {"user", "add", Main()};
      words.insert(words.end(), user.begin(), user.end());
      Prepare(words);
    }
  }
  // Every name of `expected` found with its number, the indexes sound after
  // repair, and a user added then given a number that no name found has.
  void ExpectOthersFoundAndTheNextNumberFree(const std::map<std::string, int>& expected,
                                             const std::map<std::string, int>& found,
                                             const std::string& left = "") {
    for (const auto& [name, number] : expected) EXPECT_EQ(found.at(name), number) << name;
    ExpectCleanAfterRepair(left);
    const RunOutcome next = Admin({"user", "add", Main(), "E"});
    ASSERT_EQ(Ending(next), 0) << next.output;
    const int e = std::stoi(next.output);
    for (const auto& [name, number] : found) {
      if (name != "#records") {
        EXPECT_NE(number, e) << name << " has the number just given to E";
      }
    }
  }
};

// Three users, two with aliases; the added user would be 4.
TEST_F(UserFaultTest, AStoppedAddLeavesAtMostAFreeRecordAndRunAgainFinishes) {
  AddUsers({{"A", "1"}, {"B"}, {"C", "3"}});
  const Words add = {"user", "add", Main(), "D", "4"};
  Sweep("user add", add, [&](const RunOutcome& outcome) {
    const std::map<std::string, int> found = FindAll({"A", "1", "B", "C", "3", "D", "4"});
    const int d = found.at("D"), alias = found.at("4");
    EXPECT_TRUE(d == kNotFound || d == 4) << d;
    if (d == 4) {
      EXPECT_GE(found.at("#records"), 4) << "a name without its record";
      if (alias == kNotFound) ++states_["left the name without its alias"];
    } else {
      EXPECT_EQ(alias, kNotFound) << "an alias without its name";
      if (found.at("#records") == 4) ++states_["left a free record"];
    }
    if (Ending(outcome) == 0) {
      EXPECT_EQ(outcome.output, "4\n");
      EXPECT_EQ(alias, 4);
    }
    for (const auto& [name, number] :
         std::map<std::string, int>{{"A", 1}, {"1", 1}, {"B", 2}, {"C", 3}, {"3", 3}})
      EXPECT_EQ(found.at(name), number) << name;
    // What a stop leaves is sound as it is: a free record is no finding.
    const RunOutcome check = Admin({"check", Main()});
    EXPECT_EQ(Ending(check), 0) << check.output;
    if (Ending(outcome) == 0) return;
    // The same add run again finishes it: user 4, its name and alias found
    // once, the tree sound. One stopped after its alias is done, and the
    // rerun is refused as for any name already known.
    const RunOutcome again = Admin(add);
    if (d == 4 && alias == 4) {
      EXPECT_EQ(Ending(again), 1);
      return;
    }
    ASSERT_EQ(Ending(again), 0) << again.output;
    EXPECT_EQ(again.output, "4\n");
    const std::map<std::string, int> finished = FindAll({"D", "4"});
    EXPECT_EQ(finished.at("D"), 4);
    EXPECT_EQ(finished.at("4"), 4);
    EXPECT_EQ(finished.at("#records"), 4) << "the rerun took another record";
    const RunOutcome after = Admin({"check", Main()});
    EXPECT_EQ(Ending(after), 0) << after.output;
    const RunOutcome next = Admin({"user", "add", Main(), "E"});
    EXPECT_EQ(next.output, "5\n");
  });
}

// Users A, B and C with a count waiting in each of the three conferences
// (user x 10 + conference), then a fourth conference added: whatever a stop
// leaves, every count stands where the number of conferences in MCONF.DAT
// puts it, or a journal names the add, no other command starts, and the
// next conf add finishes it.
TEST_F(UserFaultTest, AStoppedConferenceAddLeavesTheOldLayoutOrTheNewOneWhole) {
  AddUsers({{"A"}, {"B"}, {"C"}});
  const Words names = {"A", "B", "C"};
  for (int u = 1; u <= 3; ++u)
    for (int k = 1; k <= 3; ++k)
      Prepare({"user", "waiting", Main(), names[u - 1], std::to_string(k), std::to_string(u * 10 + k)});
  Sweep("conf add", {"conf", "add", Main()}, [&](const RunOutcome& outcome) {
    const std::string journal_path = bbs_.MainHost("MWORK/CONFADD.JNL");
    const Bytes journal = test::HostFileExists(journal_path) ? test::ReadFileBytes(journal_path) : Bytes{};
    if (journal.size() >= 4 && test::FieldI16(journal, 0) > 0) {
      ++states_["left a journal that the next add finished"];
      const RunOutcome refused = Admin({"user", "waiting", Main(), "A", "1", "0"});
      EXPECT_EQ(Ending(refused), 1) << "a command started across a stopped add";
      const RunOutcome finished = Admin({"conf", "add", Main()});
      EXPECT_EQ(Ending(finished), 0) << finished.output;
      EXPECT_EQ(finished.output,
                "finished the add of conference 4; USERS.SPM and USERS.SPF laid out for 4 conferences of 3 "
                "users\n");
    }
    const std::size_t conferences = File("MAIN/MWORK/MCONF.DAT").size() / 1024;
    ASSERT_TRUE(conferences == 3 || conferences == 4) << conferences;
    ++states_[conferences == 3 ? "left the old layout" : "left the new layout"];
    const Bytes spm = File("MAIN/MWORK/USERS.SPM");
    ASSERT_GE(spm.size(), 3 * conferences * 13);
    EXPECT_GE(File("MAIN/MWORK/USERS.SPF").size(), 3 * conferences);
    for (std::size_t u = 1; u <= 3; ++u)
      for (std::size_t k = 1; k <= conferences; ++k) {
        SCOPED_TRACE("user " + std::to_string(u) + " conference " + std::to_string(k));
        EXPECT_EQ(test::FieldI16(spm, ((u - 1) * conferences + k - 1) * 13 + 8),
                  k == 4 ? 0 : int(u * 10 + k));
      }
    if (Ending(outcome) == 0) {
      EXPECT_EQ(outcome.output,
                "added conference 4; USERS.SPM and USERS.SPF laid out for 4 conferences of 3 users\n");
      EXPECT_EQ(conferences, 4u);
    }
    ExpectCleanAfterRepair();
  });
}

// Names of three bytes, the middle one above 127, with the home slot of
// `name`: they stand behind it in one run, and the index stays short.
std::vector<std::string> NamesSharingTheHomeOf(const std::string& name, std::size_t count) {
  std::vector<std::string> names;
  for (char a = 'A'; a <= 'Z'; ++a)
    for (int b = 0x80; b < 0xFF; ++b)
      for (char c = 'A'; c <= 'Z' && names.size() < count; ++c) {
        const std::string candidate = {a, static_cast<char>(b), c};
        if (HashName(candidate.c_str()) == HashName(name.c_str())) names.push_back(candidate);
      }
  return names;
}

// B renamed R, with two names of B's home slot behind it and C, whose home
// slot they fill, behind them: every move that closes B's slot is in the run.
TEST_F(UserFaultTest, AStoppedRenameLeavesTheUserFoundUnderTheOldNameOrTheNewOne) {
  const std::vector<std::string> behind = NamesSharingTheHomeOf("B", 2);
  ASSERT_EQ(behind.size(), 2u);
  AddUsers({{"A"}, {"B"}, {behind[0]}, {behind[1]}, {"C"}});
  Sweep("user rename", {"user", "rename", Main(), "B", "R"}, [&](const RunOutcome& outcome) {
    const std::map<std::string, int> found = FindAll({"A", "B", behind[0], behind[1], "C", "R"});
    const int old_name = found.at("B"), new_name = found.at("R");
    EXPECT_TRUE(old_name == 2 || new_name == 2) << "the user is lost";
    EXPECT_TRUE(old_name == 2 || old_name == kNotFound) << old_name;
    EXPECT_TRUE(new_name == 2 || new_name == kNotFound) << new_name;
    if (old_name == 2 && new_name == 2) ++states_["left both names"];
    if (Ending(outcome) == 0) {
      EXPECT_EQ(outcome.output, "2\n");
      EXPECT_EQ(old_name, kNotFound);
      EXPECT_EQ(new_name, 2);
    }
    ExpectOthersFoundAndTheNextNumberFree({{"A", 1}, {behind[0], 3}, {behind[1], 4}, {"C", 5}}, found);
  });
  // The same rename run again after each stop finishes it, and leaves
  // nothing for repair: every name found once, with its number.
  Sweep("user rename run again", {"user", "rename", Main(), "B", "R"}, [&](const RunOutcome& outcome) {
    const RunOutcome again = Admin({"user", "rename", Main(), "B", "R"});
    ASSERT_EQ(Ending(again), 0) << again.output;
    EXPECT_EQ(again.output, "2\n");
    const std::map<std::string, int> finished = FindAll({"A", "B", behind[0], behind[1], "C", "R"});
    for (const auto& [name, number] : std::map<std::string, int>{
             {"A", 1}, {"B", kNotFound}, {behind[0], 3}, {behind[1], 4}, {"C", 5}, {"R", 2}})
      EXPECT_EQ(finished.at(name), number) << name;
    const RunOutcome check = Admin({"check", Main()});
    EXPECT_EQ(Ending(check), 0) << check.output;
    if (check.output.find("later copy") == std::string::npos && Ending(outcome) != 0) ++states_["finished"];
  });
}

// Writes one slot of the index file `file`, the bytes behind the name zero.
void PutSlot(const std::string& file, std::int32_t slot, const std::string& name, std::uint8_t user) {
  Bytes slots = test::ReadFileBytes(file);
  const std::size_t at = static_cast<std::size_t>(slot - 1) * sizeof(USERSINDEX);
  if (slots.size() < at + sizeof(USERSINDEX)) slots.resize(at + sizeof(USERSINDEX), 0);
  std::fill_n(slots.begin() + static_cast<std::ptrdiff_t>(at), sizeof(USERSINDEX), 0);
  std::memcpy(&slots[at], name.data(), name.size());
  slots[at + 61] = user;
  test::WriteFileBytes(file, slots);
}

// A, B, C and a name of A's home slot (users 1 to 4) in slots 66 to 69, then
// planted: a copy of A in another case in slot 69 with that name moved to 70
// behind it, and a name Q of user 2 cut off from its empty home slot 82 in
// slot 83. The repair removes the copy (moving the name back), stores Q again
// and removes its cut-off entry: six writes.
TEST_F(UserFaultTest, AStoppedRepairLosesNoNameAndTheNextRepairFinishesIt) {
  const std::vector<std::string> behind = NamesSharingTheHomeOf("A", 1);
  ASSERT_EQ(behind.size(), 1u);
  AddUsers({{"A"}, {"B"}, {"C"}, {behind[0]}});
  const std::string index = bbs_.MainHost("MWORK/USERS.IDX");
  ASSERT_EQ(HomeSlot("Q"), 82);
  PutSlot(index, 69, "a", 1);
  PutSlot(index, 70, behind[0], 4);
  PutSlot(index, 83, "Q", 2);
  Sweep("repair", {"repair", Main()}, [&](const RunOutcome& outcome) {
    const std::map<std::string, int> found = FindAll({"A", "B", "C", behind[0], "Q"});
    for (const auto& [name, number] :
         std::map<std::string, int>{{"A", 1}, {"B", 2}, {"C", 3}, {behind[0], 4}})
      EXPECT_EQ(found.at(name), number) << name;
    const int q = found.at("Q");
    EXPECT_TRUE(q == 2 || q == kNotFound) << q;
    if (Ending(outcome) == 0) {
      EXPECT_EQ(q, 2);
    } else if (q == 2) {
      ++states_["stored Q before it stopped"];
    }
    ExpectCleanAfterRepair();
    EXPECT_EQ(FindAll({"Q"}).at("Q"), 2) << "the next repair finishes it";
  });
}

// A name of the form <prefix><n> whose home slot is `home`.
std::string NameOfHome(const std::string& prefix, std::int32_t home) {
  for (int i = 0;; ++i)
    if (HomeSlot(prefix + std::to_string(i)) == home) return prefix + std::to_string(i);
}

// A later copy in the last slot, and behind it from slot 1 an entry at home,
// one of the last slot and one at home in slot 3: removing the copy moves the
// second back across the wrap, and leaves the others. A repair that took an
// entry at home across the wrap for one to move lost it for a moment, and one
// that left the entry of the last slot in place lost that one; each mended
// what it had cut off later in the same run, so only a stop in between shows
// it.
TEST_F(UserFaultTest, AStoppedRepairAcrossTheWrapLosesNoName) {
  AddUsers({{"A"}, {"B"}});
  const std::string index = bbs_.MainHost("MWORK/USERS.IDX");
  const std::string first = NameOfHome("X", kIndexSlots - 1);
  std::string copy = first;
  for (char& c : copy) c = platform::AsciiLower(c);
  PutSlot(index, kIndexSlots - 1, first, 1);
  PutSlot(index, kIndexSlots, copy, 1);
  std::map<std::string, int> names = {{"A", 1}, {"B", 2}, {first, 1}};
  const struct {
    std::int32_t slot, home;
    std::uint8_t user;
  } behind[] = {{1, 1, 1}, {2, kIndexSlots, 2}, {3, 3, 1}};
  for (const auto& entry : behind) {
    const std::string name = NameOfHome("Y" + std::to_string(entry.slot) + "x", entry.home);
    PutSlot(index, entry.slot, name, entry.user);
    names[name] = entry.user;
  }
  for (const char* name : {"A", "B"}) ASSERT_GT(HomeSlot(name), 8) << "a planted slot would hide " << name;
  Words asked;
  for (const auto& [name, user] : names) asked.push_back(name);
  // Writes over entries can be torn by nothing short of a death.
  Sweep(
      "repair across the wrap", {"repair", Main()},
      [&](const RunOutcome&) {
        const std::map<std::string, int> found = FindAll(asked);
        for (const auto& [name, user] : names) EXPECT_EQ(found.at(name), user) << name;
        ExpectCleanAfterRepair();
      },
      test::VariantsAt(DeathsAndFullDisks(), FaultPoint::kWrite));
}

// Q of user 2 cut off from its empty home slot, nothing behind it: repair
// stores Q again in its home slot and empties the cut-off one. The slot it
// stores into was empty, so its first write leaves it empty still: a write
// cut short there, or the whole entry's written in one go, would leave half
// an entry, a name of user 0.
TEST_F(UserFaultTest, ARepairCutShortAtAnyWriteLeavesNoHalfEntry) {
  AddUsers({{"A"}, {"B"}, {"C"}});
  ASSERT_EQ(HomeSlot("Q"), 82);
  PutSlot(bbs_.MainHost("MWORK/USERS.IDX"), 83, "Q", 2);
  std::vector<test::FaultVariant> variants = test::VariantsAt(test::DeathVariants(), FaultPoint::kWrite);
  for (const test::FaultVariant& variant : test::VariantsAt(test::StandardVariants(), FaultPoint::kWrite))
    variants.push_back(variant);
  Sweep(
      "repair cut short", {"repair", Main()},
      [&](const RunOutcome& outcome) {
        const std::map<std::string, int> found = FindAll({"A", "B", "C", "Q"});
        EXPECT_EQ(found.at("A"), 1);
        EXPECT_EQ(found.at("B"), 2);
        EXPECT_EQ(found.at("C"), 3);
        const int q = found.at("Q");
        EXPECT_TRUE(q == 2 || q == kNotFound) << q;
        if (Ending(outcome) == 0) {
          EXPECT_EQ(q, 2);
          EXPECT_EQ(test::ReadFileBytes(bbs_.MainHost("MWORK/USERS.IDX")).at(82 * sizeof(USERSINDEX)), 0)
              << "the cut-off slot emptied";
        }
        ExpectCleanAfterRepair();
      },
      variants);
}

// Two nodes whose rings hold texts.
class NodeFaultTest : public AdminFaultTest {
 protected:
  void SetUp() override {
    // Made afresh by init; the node directory stays, as the current directory of each run.
    std::filesystem::remove_all(bbs_.MainHost());
    for (const char* file : {"SYSDAT2.DAT", "NODE.DAT"}) std::filesystem::remove(bbs_.NodeHost(file));
    Prepare({"init", Main(), Node(1), Node(2)});
    Prepare({"ring", "put", Main(), "1", "to node 1"});
    Prepare({"ring", "put", Main(), "2", "HELLO"});
  }
};

TEST_F(NodeFaultTest, AStoppedNodeCreationLosesNoRingTextAndTheNextInitCompletesIt) {
  const test::Snapshot start = test::TakeSnapshot(bbs_.root());
  const Bytes rings = start.at("MAIN/MWORK/WHOSON.DAT");
  Sweep("init of a new node", {"init", Main(), Node(3)}, [&](const RunOutcome& outcome) {
    for (const auto& [name, bytes] : test::TakeSnapshot(bbs_.root())) {
      if (name == "MAIN/SYSDAT1.DAT" || start.count(name) == 0) continue;
      if (name == "MAIN/MWORK/WHOSON.DAT") {
        ASSERT_GE(bytes.size(), rings.size());
        EXPECT_TRUE(std::equal(rings.begin(), rings.end(), bytes.begin()))
            << "a record that existed was written";
      } else {
        EXPECT_EQ(bytes, start.at(name)) << name;
      }
    }
    if (Ending(outcome) == 0) {
      EXPECT_EQ(test::FieldI16(File("NODE3/NODE.DAT"), kNodeNumberAt), 3);
    }
    // A node directory left half made is check's finding until init completes it.
    const RunOutcome rerun = Admin({"init", Main(), Node(3)});
    ASSERT_EQ(Ending(rerun), 0) << rerun.output;
    ExpectCleanAfterRepair();
    const int node = test::FieldI16(File("NODE3/NODE.DAT"), kNodeNumberAt);
    EXPECT_GE(node, 3) << "a node number given twice";
    if (node > 3) ++states_["left a node number unused"];
    EXPECT_GE(test::FieldI16(File("MAIN/SYSDAT1.DAT"), kNodeCountAt), node);
    const Bytes whos_on = File("MAIN/MWORK/WHOSON.DAT");
    EXPECT_EQ(whos_on.size() % kWhosOnRecord, 0u);
    EXPECT_GE(whos_on.size(), static_cast<std::size_t>(node) * kWhosOnRecord);
    EXPECT_EQ(Unread(whos_on, 1), "to node 1");
    EXPECT_EQ(Unread(whos_on, 2), "HELLO");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(File("NODE3/SYSDAT2.DAT").data())), "C:\\MAIN");
  });
}

TEST_F(NodeFaultTest, AStoppedRingGetLeavesEveryByteInTheRingOrOnItsOutput) {
  Sweep("ring get", {"ring", "get", Main(), "2"}, [&](const RunOutcome& outcome) {
    const Bytes whos_on = File("MAIN/MWORK/WHOSON.DAT");
    EXPECT_EQ(Unread(whos_on, 1), "to node 1");
    const std::string left = Unread(whos_on, 2);
    if (left.empty()) {
      EXPECT_EQ(outcome.output.substr(0, 5), "HELLO") << "taken without being written out";
    } else {
      EXPECT_EQ(left, "HELLO");
      ++states_["left the text in the ring"];
    }
    if (Ending(outcome) == 0) {
      EXPECT_EQ(outcome.output, "HELLO");
      EXPECT_EQ(left, "");
    }
    ExpectCleanAfterRepair();
  });
}

}  // namespace
