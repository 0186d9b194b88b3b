// Repair ends on every index a damaged tree can hold: each within its bound
// of writes, each write reported once, with the stated pause between holds;
// an index too full or too broken to mend by moves is left untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "dataset/user_index.h"
#include "support/hooks.h"
#include "support/temp_dir.h"
#include "sysop/check.h"
#include "sysop/init.h"
#include "sysop/tree.h"
#include "sysop/users.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Shape {
  const char* title;
  std::int32_t empty_slots;  // the rest hold names of user 1, each away from its home slot
  bool random_bytes;         // every slot random instead
  bool refused;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.title; }

class RepairBoundsTest : public ::testing::TestWithParam<Shape> {
 protected:
  ~RepairBoundsTest() override {
    CloseAllStreams();
    MainDirectory[0] = NodeDirectory[0] = '\0';
    ShareInstalled = 0;
    HoldLock = 0;
  }
  std::string Main() const { return drive_ / "MAIN"; }
  std::string Index() const { return drive_ / "MAIN/MWORK/USERS.IDX"; }

  // A BBS with user 1, whose USERS.IDX gets the shape; the names stored.
  std::multiset<std::string> Plant(const Shape& shape) {
    const sysop::Result<sysop::BbsPaths> paths = sysop::ResolveBbsPaths(Main(), {drive_ / "NODE1"});
    EXPECT_TRUE(paths.ok());
    sysop::CompleteBbs(
        paths.value(), [](const sysop::InitChange&) {}, [](const sysop::Error&) {});
    EXPECT_TRUE(sysop::AddUser(Main(), "ANN", std::nullopt).ok());
    CloseAllStreams();
    std::mt19937 random(7);
    Bytes index(static_cast<std::size_t>(kIndexSlots) * sizeof(USERSINDEX), 0);
    std::vector<std::int32_t> slots(kIndexSlots);
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) slots[static_cast<std::size_t>(s - 1)] = s;
    std::shuffle(slots.begin(), slots.end(), random);
    std::multiset<std::string> names;
    for (std::size_t k = static_cast<std::size_t>(shape.empty_slots); k < slots.size(); ++k) {
      std::uint8_t* slot = &index[static_cast<std::size_t>(slots[k] - 1) * sizeof(USERSINDEX)];
      if (shape.random_bytes) {
        for (std::size_t b = 0; b < sizeof(USERSINDEX); ++b) slot[b] = static_cast<std::uint8_t>(random());
        continue;
      }
      // Letters of their own, so that the homes spread over the table.
      std::string name = "U";
      for (int letter = 0; letter < 10; ++letter) name += static_cast<char>('A' + random() % 26);
      if (HomeSlot(name) == slots[k]) name[1] = name[1] == 'A' ? 'B' : 'A';
      std::memcpy(slot, name.data(), name.size());
      slot[61] = 1;
      names.insert(name);
    }
    test::WriteFileBytes(Index(), index);
    return names;
  }

  std::multiset<std::string> Names() {
    const Bytes index = test::ReadFileBytes(Index());
    std::multiset<std::string> names;
    for (std::size_t at = 0; at + sizeof(USERSINDEX) <= index.size(); at += sizeof(USERSINDEX))
      if (index[at] != 0) names.insert(std::string(reinterpret_cast<const char*>(&index[at])));
    return names;
  }

  test::ScratchDrive drive_;
};

TEST_P(RepairBoundsTest, EndsWithinItsBoundAndReportsEachWriteOnce) {
  const Shape& shape = GetParam();
  const std::multiset<std::string> planted = Plant(shape);
  const Bytes before = test::ReadFileBytes(Index());
  ASSERT_TRUE(sysop::StartDataSet(Main()).ok());
  const test::PauseCounter pauses;
  std::vector<std::string> changes, refusals;
  sysop::check::RepairIndexes([&](const sysop::check::Change& c) { changes.push_back(c.text); },
                              [&](const std::string& refusal) { refusals.push_back(refusal); });
  EXPECT_LE(static_cast<std::int64_t>(changes.size()), sysop::check::kRepairWritesPerIndex);
  EXPECT_EQ(std::set<std::string>(changes.begin(), changes.end()).size(), changes.size())
      << "a write reported twice";
  EXPECT_EQ(pauses.elapsed(), std::int64_t{pauses.pauses()} * sysop::check::kPauseBetweenHolds);
  if (shape.refused) {
    ASSERT_EQ(refusals.size(), 1U);
    EXPECT_NE(refusals[0].find("nothing was changed"), std::string::npos) << refusals[0];
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(pauses.pauses(), 0);
    CloseAllStreams();
    EXPECT_EQ(test::ReadFileBytes(Index()), before);
    return;
  }
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  // Holds of kWritesPerSlice writes each, the pause between two of them.
  EXPECT_GE(pauses.pauses(), static_cast<int>(changes.size()) / (2 * sysop::check::kWritesPerSlice));
  for (const sysop::check::Finding& finding : sysop::check::CheckDataSet())
    ADD_FAILURE() << "left: " << sysop::check::Describe(finding);
  CloseAllStreams();
  EXPECT_EQ(Names(), planted) << "every name stays, once";
}

INSTANTIATE_TEST_SUITE_P(Indexes, RepairBoundsTest,
                         ::testing::Values(Shape{"OneEmptySlot", 1, false, true},
                                           Shape{"NoEmptySlot", 0, false, true},
                                           Shape{"FewerEmptySlotsThanAMendNeeds", 2047, false, true},
                                           Shape{"RandomBytes", 0, true, true},
                                           Shape{"HalfFullEveryEntryAway", 32760, false, false}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.title);
                         });

}  // namespace
