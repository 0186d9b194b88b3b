#include "dataset/user_index.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "dataset_fixture.h"
#include "platform/ascii.h"
#include "platform/fault_injection.h"
#include "support/child.h"
#include "support/lock_holder.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

constexpr std::size_t kSlotSize = sizeof(USERSINDEX);
constexpr std::size_t kFullIndexBytes = kIndexSlots * kSlotSize;

// The home slot of a name whose hash is not negative.
std::int32_t HomeOf(const std::string& name) { return HashName(name.c_str()) + 1; }

// A byte that can close a name built for a chosen hash: nothing folds onto it
// and it is neither 0 nor 255.
bool UsableByte(std::int32_t v) { return v >= 1 && v <= 254 && !(v >= 'a' && v <= 'z'); }

// Distinct names of home slot `home`: the tag, an upper-case prefix of its
// own, then the two bytes that bring the hash to home - 1.
std::vector<std::string> NamesWithHome(std::int32_t home, std::size_t count, const std::string& tag = "") {
  std::vector<std::string> names;
  for (int i = 0; names.size() < count; ++i) {
    std::string prefix = tag;
    for (int rest = i, letters = 0; letters < 3 || rest > 0; rest /= 26, ++letters)
      prefix += static_cast<char>('A' + rest % 26);
    const std::int64_t shifted = std::int64_t{HashName(prefix.c_str())} * 65536 % kIndexSlots;
    const std::int64_t rest = ((home - 1 - shifted) % kIndexSlots + kIndexSlots) % kIndexSlots;
    const auto high = static_cast<std::int32_t>(rest >> 8), low = static_cast<std::int32_t>(rest & 0xFF);
    if (UsableByte(high) && UsableByte(low))
      names.push_back(prefix + static_cast<char>(high) + static_cast<char>(low));
  }
  return names;
}

std::string NameWithHome(std::int32_t home, const std::string& tag = "") {
  return NamesWithHome(home, 1, tag)[0];
}

// One slot as the file holds it.
std::vector<std::uint8_t> SlotBytes(const std::string& name, std::uint32_t number, std::uint8_t filler = 0) {
  std::vector<std::uint8_t> bytes(kSlotSize, filler);
  std::memcpy(bytes.data(), name.c_str(), name.size() + 1);
  std::memcpy(bytes.data() + 61, &number, 4);
  return bytes;
}

void PutSlot(const std::string& path, std::int32_t slot, const std::vector<std::uint8_t>& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file) << path;
  file.seekp(static_cast<std::streamoff>((slot - 1) * kSlotSize));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file) << path;
}

// `count` slots from `first` on, zeros past the end of the file.
std::vector<std::uint8_t> GetSlots(const std::string& path, std::int32_t first, std::int32_t count = 1) {
  std::vector<std::uint8_t> bytes(count * kSlotSize, 0);
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  file.seekg(static_cast<std::streamoff>((first - 1) * kSlotSize));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string SlotName(const std::vector<std::uint8_t>& slot) {
  return std::string(reinterpret_cast<const char*>(slot.data()),
                     strnlen(reinterpret_cast<const char*>(slot.data()), 61));
}

TEST(HashNameTest, FollowsTheWrittenExamples) {
  struct Case {
    const char* name;
    std::int32_t hash;
  } cases[] = {
      {"A", 65},
      {"a", 65},
      {"abc", 17938},
      {"ABC", 17938},
      {"A\xFF", 16639},
      {"", 0},
      {"\xFF", -1},
      {"\xFF\xFF", -257},
      {"{", 123},
      {"`", 96},
      {"z", 90},
      {"zz", 23130},
      {"\xFF"
       "A",
       -191},
      {"ZZZ", (23130 * 256 + 90) % 65521},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashName(c.name), c.hash);
  }
}

TEST(HashNameTest, CountsBytes128To254Unsigned) {
  for (int b = 128; b <= 254; ++b) {
    SCOPED_TRACE(b);
    const char one[] = {static_cast<char>(b), '\0'};
    const char two[] = {static_cast<char>(b), static_cast<char>(b), '\0'};
    EXPECT_EQ(HashName(one), b);
    EXPECT_EQ(HashName(two), (b * 256 + b) % 65521);
  }
}

// Names of every length a slot holds, with a 255 byte (or none) at each
// place, against the rule taken one byte at a time.
TEST(HashNameTest, LongNamesFollowTheRuleByteByByte) {
  const auto rule = [](const std::string& name) {
    std::int32_t h = 0;
    for (const char c : name) {
      const auto b = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      h = (h * 256 + (b == 255 ? -1 : b)) % 65521;
    }
    return h;
  };
  for (std::size_t length = 1; length <= 60; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i)
      name += static_cast<char>(
          "Az~\x80\xFE"
          "09 q"[i % 9]);
    for (std::size_t at = 0; at <= length; ++at) {
      std::string varied = name;
      if (at < length) varied[at] = '\xFF';
      if (at == 0 && length > 1) varied[1] = '\xFF';  // 255 255: below 0 and on
      SCOPED_TRACE(testing::Message() << "length " << length << ", 255 at " << at);
      EXPECT_EQ(HashName(varied.c_str()), rule(varied));
    }
  }
}

// USERS.IDX as a complete table of 65521 empty slots, ALIAS.IDX empty, and
// the data set started (with locks when the platform has them).
class UserIndexTest : public test::DataSetFixture {
 protected:
  UserIndexTest() {
    test::WriteFileBytes(IndexPath(), std::vector<std::uint8_t>(kFullIndexBytes, 0));
    OpenDataSet();
  }

  std::string IndexPath() const { return bbs_.MainHost("MWORK/USERS.IDX"); }
  std::string AliasPath() const { return bbs_.MainHost("MWORK/ALIAS.IDX"); }
  std::uint16_t RecordNumber() const { return static_cast<std::uint16_t>(UsersIndexFile.Record.UserNumber); }

  test::FatalCapture fatal_;
  test::PauseCounter pauses_;
};

TEST_F(UserIndexTest, MatchesIgnoringTheCaseOfAsciiLettersOnly) {
  ASSERT_EQ(UsersIndexFile.AddName("Abc Def", 7), HomeOf("ABC DEF"));
  EXPECT_EQ(UsersIndexFile.FindName("aBC dEF"), HomeOf("ABC DEF"));
  EXPECT_EQ(RecordNumber(), 7);
  EXPECT_STREQ(UsersIndexFile.Record.Name, "Abc Def");

  // Code page 437 has 130 and 144 as e-acute and E-acute, Latin-1 233 and
  // 201: no case is folded above 127.
  for (const char* pair : {"\x82\x90", "\xE9\xC9"}) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(pair[0])));
    const std::string stored = std::string(1, pair[0]) + "T";
    const std::string other = std::string(1, pair[1]) + "T";
    ASSERT_NE(UsersIndexFile.AddName(stored.c_str(), 9), 0);
    EXPECT_EQ(UsersIndexFile.FindName(stored.c_str()), HomeOf(stored));
    EXPECT_EQ(UsersIndexFile.FindName(other.c_str()), 0);
  }
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(UserIndexTest, AddNameTakesTheFirstEmptySlotAndWrapsFrom65521To1) {
  const std::vector<std::string> names = NamesWithHome(kIndexSlots, 3);
  // An empty slot whose bytes behind the first keep what they held; the
  // number's high half is written as zero.
  PutSlot(IndexPath(), 1, SlotBytes("", 0xABCD1234, 0x5A));
  EXPECT_EQ(UsersIndexFile.AddName(names[0].c_str(), 1), kIndexSlots);
  EXPECT_EQ(UsersIndexFile.AddName(names[1].c_str(), 0xFFFE), 1);
  EXPECT_EQ(UsersIndexFile.AddName(names[2].c_str(), 3), 2);
  EXPECT_STREQ(UsersIndexFile.Record.Name, names[2].c_str());

  std::vector<std::uint8_t> expected = SlotBytes(names[1], 0xFFFE, 0x5A);
  expected[names[1].size()] = 0;
  EXPECT_EQ(GetSlots(IndexPath(), 1), expected);
  EXPECT_EQ(UsersIndexFile.FindName(names[1].c_str()), 1);
  EXPECT_EQ(RecordNumber(), 0xFFFE);
  EXPECT_EQ(UsersIndexFile.FindName(names[2].c_str()), 2);
  EXPECT_EQ(UsersIndexFile.FindName(NameWithHome(kIndexSlots, "Q").c_str()), 0);
  EXPECT_EQ(UsersIndexFile.Record.Name[0], '\0') << "Record holds the empty slot that ended the search";

  // Adding a name twice gives two entries; the first in probe order is found.
  EXPECT_EQ(UsersIndexFile.AddName(names[0].c_str(), 8), 3);
  EXPECT_EQ(UsersIndexFile.FindName(names[0].c_str()), kIndexSlots);
  EXPECT_EQ(RecordNumber(), 1);
  EXPECT_TRUE(fatal_.messages().empty());
}

// Entries are named by letters; each is added in order with user number
// 100 + its position, so its slot follows from the probing rule.
struct RenameCase {
  const char* title;
  std::vector<std::pair<char, std::int32_t>> entries;  // letter, home slot
  char old_name;
  std::pair<char, std::int32_t> new_name;            // letter (an existing one or new), home slot
  std::vector<std::pair<char, std::int32_t>> found;  // letter, FindName afterwards (0: unreachable)
  std::vector<std::int32_t> empty_slots;
};

TEST_F(UserIndexTest, RenameMovesBackTheEntriesThatTheEmptiedSlotWouldCutOff) {
  const RenameCase cases[] = {
      {"the entry in slot 1 of home 65521 moves back to 65521",
       {{'A', kIndexSlots}, {'B', kIndexSlots}},
       'A',
       {'N', 100},
       {{'B', kIndexSlots}, {'N', 100}, {'A', 0}},
       {1}},
      {"a neighbour of another home slot stays",
       {{'A', 10}, {'C', 11}},
       'A',
       {'N', 200},
       {{'C', 11}, {'N', 200}},
       {10}},
      {"entries of other homes that the gap would cut off move back too",
       {{'A', 10}, {'B', 10}, {'C', 11}, {'D', 10}},
       'A',
       {'N', 300},
       {{'B', 10}, {'C', 11}, {'D', 12}, {'N', 300}},
       {13}},
      {"an entry of the emptied slot's home behind one at its own home moves into the gap",
       {{'A', 10}, {'C', 11}, {'D', 10}},
       'A',
       {'N', 350},
       {{'D', 10}, {'C', 11}, {'N', 350}},
       {12}},
      {"a run that wraps from 65521 to 1 is closed up across the wrap",
       {{'A', kIndexSlots - 1}, {'B', kIndexSlots - 1}, {'C', kIndexSlots}, {'D', 1}},
       'A',
       {'N', 360},
       {{'B', kIndexSlots - 1}, {'C', kIndexSlots}, {'D', 1}, {'N', 360}},
       {2}},
      {"homes are compared with the slot found, not the old name's home",
       {{'A', 10}, {'B', 10}, {'H', 11}},
       'B',
       {'N', 400},
       {{'A', 10}, {'H', 11}, {'N', 400}},
       {12}},
      {"equal names are removed and added again elsewhere",
       {{'A', 10}, {'B', 10}},
       'A',
       {'A', 10},
       {{'B', 10}, {'A', 11}},
       {12}},
      {"the new name may take the emptied slot",
       {{'A', 10}, {'B', 20}},
       'A',
       {'M', 10},
       {{'M', 10}, {'B', 20}, {'A', 0}},
       {11}},
      {"an unknown old name changes nothing", {{'A', 10}}, 'Z', {'N', 500}, {{'A', 10}, {'N', 0}}, {11, 500}},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.title);
    test::WriteFileBytes(IndexPath(), std::vector<std::uint8_t>(kFullIndexBytes, 0));
    std::map<char, std::string> names;
    std::map<char, std::uint16_t> numbers;
    auto name_of = [&](char letter, std::int32_t home) -> const std::string& {
      if (names.count(letter) == 0) names[letter] = NameWithHome(home, std::string(1, letter));
      return names[letter];
    };
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const auto [letter, home] = c.entries[i];
      numbers[letter] = static_cast<std::uint16_t>(100 + i);
      ASSERT_NE(UsersIndexFile.AddName(name_of(letter, home).c_str(), numbers[letter]), 0);
    }
    name_of('Z', 600);
    const std::uint16_t carried = numbers[c.old_name];
    UsersIndexFile.RenameName(names[c.old_name].c_str(),
                              name_of(c.new_name.first, c.new_name.second).c_str());
    for (const auto& [letter, slot] : c.found) {
      SCOPED_TRACE(letter);
      EXPECT_EQ(UsersIndexFile.FindName(names[letter].c_str()), slot);
      if (slot != 0) {
        EXPECT_EQ(RecordNumber(), letter == c.new_name.first ? carried : numbers[letter]);
      }
    }
    for (std::int32_t slot : c.empty_slots) EXPECT_EQ(GetSlots(IndexPath(), slot), SlotBytes("", 0)) << slot;
  }
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(UserIndexTest, ARenameLeavesNoGapInsideARun) {
  // The third case above, seen in the file: the run is closed up.
  const std::string a = NameWithHome(10, "A"), b = NameWithHome(10, "B"), c = NameWithHome(11, "C"),
                    d = NameWithHome(10, "D");
  for (const std::string& name : {a, b, c, d}) UsersIndexFile.AddName(name.c_str(), 1);
  UsersIndexFile.RenameName(a.c_str(), NameWithHome(300, "N").c_str());
  EXPECT_EQ(SlotName(GetSlots(IndexPath(), 10)), b);
  EXPECT_EQ(SlotName(GetSlots(IndexPath(), 11)), c);
  EXPECT_EQ(SlotName(GetSlots(IndexPath(), 12)), d);
  EXPECT_EQ(SlotName(GetSlots(IndexPath(), 13)), "");
}

TEST_F(UserIndexTest, ARenameRemovesEveryCopyOfTheOldNameWithItsNumberOnly) {
  // Copies that a rename cut short leaves behind: the same name twice with
  // the user's number (in another case too), and once with another number.
  const std::string a = NameWithHome(10, "A"), other = NameWithHome(10, "B");
  std::string lower = a;
  for (char& c : lower) c = platform::AsciiLower(c);
  UsersIndexFile.AddName(a.c_str(), 5);
  UsersIndexFile.AddName(other.c_str(), 6);
  UsersIndexFile.AddName(lower.c_str(), 5);
  UsersIndexFile.AddName(a.c_str(), 9);
  UsersIndexFile.RenameName(a.c_str(), "NEW");
  EXPECT_EQ(UsersIndexFile.FindName("NEW"), HomeOf("NEW"));
  EXPECT_EQ(RecordNumber(), 5);
  EXPECT_EQ(UsersIndexFile.FindName(other.c_str()), 10);
  EXPECT_EQ(UsersIndexFile.FindName(a.c_str()), 11);
  EXPECT_EQ(RecordNumber(), 9);
  EXPECT_EQ(SlotName(GetSlots(IndexPath(), 12)), "");
  EXPECT_EQ(SlotName(GetSlots(IndexPath(), 13)), "");
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(UserIndexTest, AShortIndexFileIsATableWhoseMissingSlotsAreEmpty) {
  test::WriteFileBytes(IndexPath(), {});
  UsersIndexFile.Open(kUserNameIndex);
  EXPECT_EQ(UsersIndexFile.FindName("A"), 0);
  EXPECT_EQ(UsersIndexFile.AddName("A", 5), 66);
  EXPECT_EQ(test::ReadFileBytes(IndexPath()).size(), 66 * kSlotSize);
  EXPECT_EQ(UsersIndexFile.FindName("a"), 66);

  // The last slot of the file is taken: the probe after it lies past the end.
  const std::vector<std::string> names = NamesWithHome(66, 2);
  EXPECT_EQ(UsersIndexFile.FindName(names[0].c_str()), 0);
  EXPECT_EQ(UsersIndexFile.AddName(names[0].c_str(), 6), 67);
  EXPECT_EQ(UsersIndexFile.AddName(names[1].c_str(), 7), 68);
  EXPECT_EQ(UsersIndexFile.FindName(names[1].c_str()), 68);
  EXPECT_EQ(GetSlots(IndexPath(), 1, 65), std::vector<std::uint8_t>(65 * kSlotSize, 0));
  EXPECT_TRUE(fatal_.messages().empty());
  EXPECT_EQ(pauses_.pauses(), 0);
}

TEST_F(UserIndexTest, AFullTableEndsAfterOneCycle) {
  std::vector<std::uint8_t> full;
  for (std::int32_t slot = 1; slot <= kIndexSlots; ++slot) {
    const std::vector<std::uint8_t> bytes = SlotBytes("X", static_cast<std::uint32_t>(slot));
    full.insert(full.end(), bytes.begin(), bytes.end());
  }
  test::WriteFileBytes(IndexPath(), full);
  EXPECT_EQ(UsersIndexFile.FindName("Y"), 0);
  EXPECT_EQ(UsersIndexFile.AddName("Y", 2), 0);
  EXPECT_EQ(UsersIndexFile.FindName("x"), HomeOf("X"));
  EXPECT_EQ(GetSlots(IndexPath(), 1, kIndexSlots), full);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(UserIndexTest, RenameInATableOfOneHomeSlotEndsAfterOneCycle) {
  // Every slot but the last holds an entry of home 1. The new name takes the
  // last slot; the moves then stop short of going round again, and the slot
  // left empty is the last.
  const std::vector<std::string> names = NamesWithHome(1, 2);
  std::vector<std::uint8_t> table;
  for (std::int32_t slot = 1; slot < kIndexSlots; ++slot) {
    const std::vector<std::uint8_t> bytes = SlotBytes(slot == 1 ? names[0] : names[1], 1);
    table.insert(table.end(), bytes.begin(), bytes.end());
  }
  table.resize(static_cast<std::size_t>(kIndexSlots) * sizeof(USERSINDEX), 0);
  test::WriteFileBytes(IndexPath(), table);
  UsersIndexFile.RenameName(names[0].c_str(), "Y");
  EXPECT_EQ(UsersIndexFile.FindName("Y"), kIndexSlots - 1);
  EXPECT_EQ(UsersIndexFile.FindName(names[1].c_str()), 1);
  EXPECT_EQ(UsersIndexFile.FindName(names[0].c_str()), 0);
  EXPECT_EQ(GetSlots(IndexPath(), kIndexSlots, 1), std::vector<std::uint8_t>(sizeof(USERSINDEX), 0));
  EXPECT_TRUE(fatal_.messages().empty());

  // With no empty slot left the new name has no place, and the user keeps
  // the old one.
  std::vector<std::uint8_t> full;
  for (std::int32_t slot = 1; slot <= kIndexSlots; ++slot) {
    const std::vector<std::uint8_t> bytes = SlotBytes(slot == 1 ? names[0] : names[1], 1);
    full.insert(full.end(), bytes.begin(), bytes.end());
  }
  test::WriteFileBytes(IndexPath(), full);
  UsersIndexFile.RenameName(names[0].c_str(), "Y");
  EXPECT_EQ(test::ReadFileBytes(IndexPath()), full);
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(UserIndexTest, NamesLongerThan60AreNeverStoredNorFound) {
  const std::string longest(60, 'L');
  const std::string too_long(61, 'L');
  EXPECT_EQ(UsersIndexFile.AddName(longest.c_str(), 1), HomeOf(longest));
  EXPECT_EQ(UsersIndexFile.FindName(longest.c_str()), HomeOf(longest));
  const std::vector<std::uint8_t> before = GetSlots(IndexPath(), 1, kIndexSlots);
  EXPECT_EQ(UsersIndexFile.AddName(too_long.c_str(), 2), 0);
  EXPECT_EQ(UsersIndexFile.FindName(too_long.c_str()), 0);
  // A rename to a name that cannot be stored, or that no search finds, would lose the user.
  UsersIndexFile.RenameName(longest.c_str(), too_long.c_str());
  EXPECT_EQ(GetSlots(IndexPath(), 1, kIndexSlots), before);
  UsersIndexFile.RenameName(longest.c_str(), "");
  EXPECT_EQ(GetSlots(IndexPath(), 1, kIndexSlots), before);
  EXPECT_EQ(UsersIndexFile.FindName(longest.c_str()), HomeOf(longest));
}

TEST_F(UserIndexTest, NegativeHashesTakeTheirHomeSlotInRange) {
  struct Case {
    const char* name;
    std::int32_t home;
  } cases[] = {{"\xFF", 65521},
               {"\xFF\xFF", 65265},
               {"\xFF"
                "A",
                65331}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    EXPECT_EQ(UsersIndexFile.AddName(c.name, 4), c.home);
    EXPECT_EQ(UsersIndexFile.FindName(c.name), c.home);
  }
  // Its slot is its home slot when entries behind it are moved back.
  const std::string behind = NameWithHome(65521, "S");
  EXPECT_EQ(UsersIndexFile.AddName(behind.c_str(), 5), 1);
  UsersIndexFile.RenameName("\xFF", "T");
  EXPECT_EQ(UsersIndexFile.FindName(behind.c_str()), 65521);
}

TEST_F(UserIndexTest, TheEmptyNameIsWrittenToSlot1AndNeverFound) {
  EXPECT_EQ(UsersIndexFile.AddName("", 9), 1);
  EXPECT_EQ(GetSlots(IndexPath(), 1), SlotBytes("", 9));
  EXPECT_EQ(UsersIndexFile.FindName(""), 0);
}

TEST_F(UserIndexTest, FindUserSearchesUserNamesThenAliases) {
  AliasIndexFile.AddName("ALIAS ONLY", 12);
  AliasIndexFile.AddName("BOTH", 13);
  UsersIndexFile.AddName("BOTH", 14);
  UsersIndexFile.AddName("NAME", 15);
  UsersIndexFile.AddName("UNUSABLE", 0xFFFF);
  PutSlot(IndexPath(), HomeOf("HIGH"), SlotBytes("HIGH", 0x00070016));
  struct Case {
    const char* name;
    std::uint16_t user;
  } cases[] = {
      {"name", 15},  {"alias only", 12}, {"Both", 14}, {"nobody", kUserNotFound}, {"UNUSABLE", kUserNotFound},
      {"HIGH", 0x16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindUser(c.name), c.user);
  }
}

// A hit needs no index lock; a miss may come from a rename under way, so it
// is searched again once the other node's change is done.
// A hit, and a miss whose run came in one read, hold without the index-wide
// lock; a miss after a run longer than one read may have been passed by an
// entry moving back, and is searched again under it.
TEST_F(UserIndexTest, OnlyAMissAfterALongRunWaitsForTheIndexLockOfAnotherNode) {
  UsersIndexFile.AddName("A", 3);
  const std::vector<std::string> run = NamesWithHome(1000, 2 * kSlotsPerRead + 24);
  for (std::size_t i = 0; i < run.size(); ++i)
    UsersIndexFile.AddName(run[i].c_str(), static_cast<std::uint16_t>(i + 10));
  test::LockHolder other_node("C:\\MAIN\\MWORK\\USERS.IDX", kIndexSlots * kSlotSize, 1);
  test::PauseCounter pauses([&](int n) {
    if (n == 3) other_node.Release();
  });
  EXPECT_EQ(UsersIndexFile.FindName("A"), 66);
  EXPECT_EQ(UsersIndexFile.FindName(run.back().c_str()), static_cast<std::int32_t>(1000 + run.size() - 1));
  EXPECT_EQ(UsersIndexFile.FindName("B"), 0);
  EXPECT_EQ(pauses.pauses(), 0);
  EXPECT_EQ(UsersIndexFile.FindName(NameWithHome(1000, "MISSING").c_str()), 0);
  EXPECT_EQ(pauses.pauses(), 3);
}

// Another node searching again under the index-wide lock holds it shared: a
// miss here searches again beside it at once, and only a change waits.
TEST_F(UserIndexTest, AMissSearchesAgainBesideAnotherNodesSearchAndAChangeWaits) {
  const std::vector<std::string> run = NamesWithHome(1000, 2 * kSlotsPerRead + 24);
  for (std::size_t i = 0; i < run.size(); ++i)
    UsersIndexFile.AddName(run[i].c_str(), static_cast<std::uint16_t>(i + 10));
  test::LockHolder searching_node("C:\\MAIN\\MWORK\\USERS.IDX", kIndexSlots * kSlotSize, 1, true);
  EXPECT_EQ(UsersIndexFile.FindName(NameWithHome(1000, "MISSING").c_str()), 0);
  EXPECT_EQ(pauses_.pauses(), 0);
  EXPECT_TRUE(fatal_.messages().empty());
  test::PauseCounter pauses([&](int n) {
    if (n == 1) searching_node.Release();
  });
  EXPECT_NE(UsersIndexFile.AddName("A", 3), 0);
  EXPECT_EQ(pauses.pauses(), 1);
}

// Without the file-sharing module no other node changes the index, so a miss
// is final: it costs the reads of one probe walk, as a hit at the same place.
TEST_F(UserIndexTest, WithoutTheFileSharingModuleAMissIsSearchedOnce) {
  UsersIndexFile.AddName("A", 3);  // slot 66; "B" has the empty slot 67 as its home
  ShareInstalled = 0;
  const auto reads_of = [](const char* name, std::int32_t slot) {
    platform::ClearFaults();
    EXPECT_EQ(UsersIndexFile.FindName(name), slot) << name;
    const std::uint32_t reads = platform::CheckpointCalls(platform::FaultPoint::kRead);
    platform::ClearFaults();
    return reads;
  };
  const std::uint32_t hit = reads_of("A", 66);
  ASSERT_GT(hit, 0u);
  EXPECT_EQ(reads_of("B", 0), hit);
}

// The index-wide lock lives on a handle that the index object keeps: after
// the first lock no lock opens anything, and a slot transfer that reopens
// the index's own handle under the lock keeps it held.
TEST_F(UserIndexTest, TheIndexLockIsTakenOnAKeptHandleThatAReopenLeavesAlone) {
  const auto lock_is_free = [] {
    platform::Stream* other = SharedOpen(UsersIndexFile.FileName, "rb", 0x40);
    const bool free = LockRange(other, kIndexSlots * kSlotSize, 1) == 0;
    if (free) UnlockRange(other, kIndexSlots * kSlotSize, 1);
    platform::Close(other);
    return free;
  };
  { const IndexLock first(UsersIndexFile); }
  platform::ClearFaults();
  for (int i = 0; i < 3; ++i) {
    const IndexLock lock(UsersIndexFile);
    EXPECT_TRUE(lock.held());
  }
  EXPECT_EQ(UsersIndexFile.AddName("A", 3), 66);
  EXPECT_EQ(platform::CheckpointCalls(platform::FaultPoint::kOpen), 0u) << "nothing opened";
  {
    const IndexLock lock(UsersIndexFile);
    platform::InjectFault(platform::FaultPoint::kRead, {EIO, 0, 1});
    UsersIndexFile.ReadSlot(66);
    EXPECT_EQ(platform::InjectedFailures(platform::FaultPoint::kRead), 1u);
    EXPECT_GT(platform::CheckpointCalls(platform::FaultPoint::kOpen), 0u)
        << "the slot read reopened the index";
    platform::ClearFaults();
    EXPECT_EQ(RecordNumber(), 3);
    EXPECT_FALSE(lock_is_free()) << "the index-wide lock outlives the reopen";
  }
  EXPECT_TRUE(lock_is_free());
  EXPECT_TRUE(fatal_.messages().empty());
}

TEST_F(UserIndexTest, AnIndexLockThatIsNeverReleasedIsFatal) {
  test::LockHolder other_node("C:\\MAIN\\MWORK\\USERS.IDX", kIndexSlots * kSlotSize, 1);
  EXPECT_EQ(UsersIndexFile.AddName("A", 3), 0);
  EXPECT_EQ(pauses_.elapsed(), kRecordTransferAttempts * kWaitMilliseconds);
  ASSERT_EQ(fatal_.messages().size(), 1u);
  EXPECT_EQ(fatal_.messages()[0], "Possibly Corrupted Data File: C:\\MAIN\\MWORK\\USERS.IDX");
  EXPECT_EQ(GetSlots(IndexPath(), 66), SlotBytes("", 0));
}

// The probing rules once more, in memory, to follow a long random run.
class IndexModel {
 public:
  IndexModel() : slots_(kIndexSlots + 1) {}

  std::int32_t Find(const std::string& name) {
    const std::int32_t s = Stop(name);
    return s != 0 && !slots_[s].name.empty() ? s : 0;
  }
  // Where a search stops: the entry, or the empty slot that ends the run.
  std::int32_t Stop(const std::string& name) {
    for (std::int32_t s = Home(name), n = 0; n < kIndexSlots; ++n, s = Next(s))
      if (slots_[s].name.empty() || Same(slots_[s].name, name)) return s;
    return 0;
  }
  std::int32_t Add(const std::string& name, std::uint16_t number) {
    for (std::int32_t s = Home(name), n = 0; n < kIndexSlots; ++n, s = Next(s)) {
      if (!slots_[s].name.empty()) continue;
      slots_[s] = {name, number};
      return s;
    }
    return 0;
  }
  void Rename(const std::string& old_name, const std::string& new_name) {
    const std::int32_t found = Find(old_name);
    if (found == 0) return;
    const std::uint16_t number = slots_[found].number;
    slots_[found] = {};
    // Each entry of the run behind the gap that the gap cuts off from its home moves into it.
    for (std::int32_t gap = found, i = Next(found); !slots_[i].name.empty(); i = Next(i)) {
      const std::int32_t home = Home(slots_[i].name);
      const bool reachable = gap < i ? (home > gap && home <= i) : (home > gap || home <= i);
      if (reachable) continue;
      slots_[gap] = slots_[i];
      slots_[i] = {};
      gap = i;
    }
    Add(new_name, number);
  }
  std::vector<std::uint8_t> Bytes(std::int32_t first, std::int32_t count) const {
    std::vector<std::uint8_t> bytes;
    for (std::int32_t s = first; s < first + count; ++s) {
      const std::vector<std::uint8_t> slot = SlotBytes(slots_[s].name, slots_[s].number);
      bytes.insert(bytes.end(), slot.begin(), slot.end());
    }
    return bytes;
  }
  std::uint16_t Number(std::int32_t slot) const { return slots_[slot].number; }

 private:
  struct Slot {
    std::string name;
    std::uint16_t number = 0;
  };
  static std::int32_t Next(std::int32_t s) { return s == kIndexSlots ? 1 : s + 1; }
  static std::int32_t Home(const std::string& name) {
    const std::int32_t h = HashName(name.c_str());
    return (h < 0 ? h + kIndexSlots : h) + 1;
  }
  static bool Same(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (platform::AsciiUpper(a[i]) != platform::AsciiUpper(b[i])) return false;
    return true;
  }
  std::vector<Slot> slots_;
};

// The parameter is the most entries the table holds: 40 keeps every run
// within one read of slots (kSlotsPerRead), 400 makes runs that take several.
class UserIndexRandomRunTest : public UserIndexTest, public testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Entries, UserIndexRandomRunTest, testing::Values(40, 400));

TEST_P(UserIndexRandomRunTest, AgreesWithAModelOverALongRandomRun) {
  const int max_entries = GetParam();
  // Few home slots, on both sides of the wrap and far from it, so that probe
  // chains collide, merge and wrap.
  std::vector<std::string> pool;
  for (std::int32_t home : {65518, 65521, 1, 3, 30001, 30002}) {
    const std::vector<std::string> names = NamesWithHome(home, max_entries / 5, std::to_string(home));
    pool.insert(pool.end(), names.begin(), names.end());
  }
  pool.insert(pool.end(), {"\xFF", "\xFF\xFF",
                           "\xFF"
                           "A"});

  std::mt19937 random(20240511);
  auto pick = [&] {
    std::string name = pool[random() % pool.size()];
    for (char& c : name)  // any mix of cases finds the same entry
      if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && random() % 2) c = static_cast<char>(c ^ 0x20);
    return name;
  };
  struct Window {
    std::int32_t first, count;
  } windows[] = {{65200, 322}, {1, 120}, {29990, 120}};

  IndexModel model;
  int entries = 0;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    const unsigned kind = random() % 10;
    if (kind < 4 && entries < max_entries) {
      const std::string name = pick();
      const auto number = static_cast<std::uint16_t>(1 + random() % 65534);
      ASSERT_EQ(UsersIndexFile.AddName(name.c_str(), number), model.Add(name, number)) << name;
      ++entries;
    } else if (kind < 7) {
      const std::string name = pick();
      const std::int32_t slot = model.Find(name);
      ASSERT_EQ(UsersIndexFile.FindName(name.c_str()), slot) << name;
      const auto* record = reinterpret_cast<const std::uint8_t*>(&UsersIndexFile.Record);
      ASSERT_EQ(std::vector<std::uint8_t>(record, record + kSlotSize), model.Bytes(model.Stop(name), 1))
          << "Record holds the last slot read";
    } else {
      const std::string old_name = pick(), new_name = pick();
      UsersIndexFile.RenameName(old_name.c_str(), new_name.c_str());
      model.Rename(old_name, new_name);
    }
    for (const Window& w : windows)
      ASSERT_EQ(GetSlots(IndexPath(), w.first, w.count), model.Bytes(w.first, w.count));
  }
  EXPECT_EQ(GetSlots(IndexPath(), 1, kIndexSlots), model.Bytes(1, kIndexSlots));
  EXPECT_TRUE(fatal_.messages().empty());
}

constexpr int kNamesEach = 500;
constexpr int kBatch = 25;

// The n-th names of all processes share one home slot, 16 slots from the next
// n, so that processes starting every batch of names together probe the same
// few slots at the same moment.
std::vector<std::string> NamesOfProcess(int p) {
  std::vector<std::string> names;
  for (int n = 0; n < kNamesEach; ++n) names.push_back(NameWithHome(1000 + 16 * n, "P" + std::to_string(p)));
  return names;
}

std::uint16_t NumberOf(int p, int n) { return static_cast<std::uint16_t>(p * kNamesEach + n + 1); }

// A node of the test's data set.
void EnterIndexChild() {
  test::EnterDataDirectories();
  OpenDataSet();
}

// args: the process's number p. Adds NamesOfProcess(p), a batch at each "go".
const test::ChildRole kNameAdder("name-adder", [](test::Channel& channel, const test::ChildArgs& args) {
  const int p = std::stoi(args.at(0));
  const std::vector<std::string> names = NamesOfProcess(p);
  EnterIndexChild();
  for (int n = 0; n < kNamesEach; ++n) {
    if (n % kBatch == 0) {
      channel.Send("ready");
      if (channel.Receive() != "go") return 2;
    }
    if (UsersIndexFile.AddName(names[n].c_str(), NumberOf(p, n)) == 0) return 1;
  }
  return 0;
});

TEST_F(UserIndexTest, ProcessesAddingAtOnceLoseNoEntry) {
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(std::make_unique<test::ChildProcess>(kNameAdder, test::ChildArgs{std::to_string(p)}));
  for (int batch = 0; batch < kNamesEach / kBatch; ++batch) {
    for (auto& child : children) child->channel().Expect("ready");
    for (auto& child : children) child->channel().Send("go");
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);

  for (int p = 0; p < kProcesses; ++p) {
    const std::vector<std::string> names = NamesOfProcess(p);
    for (int n = 0; n < kNamesEach; ++n) {
      ASSERT_NE(UsersIndexFile.FindName(names[n].c_str()), 0) << p << "/" << n;
      ASSERT_EQ(RecordNumber(), NumberOf(p, n));
    }
  }
}

// Two entries of one home slot: renaming the first to itself moves the second
// back and adds the first behind it, so both are always present between
// operations.
std::vector<std::string> RenamedNames() { return NamesWithHome(500, 2); }

const test::ChildRole kRenamer("renamer", [](test::Channel& channel, const test::ChildArgs&) {
  const std::vector<std::string> names = RenamedNames();
  EnterIndexChild();
  channel.Send("ready");
  if (channel.Receive() != "go") return 2;
  for (int round = 0; round < 300; ++round)
    for (const std::string& name : names) UsersIndexFile.RenameName(name.c_str(), name.c_str());
  return 0;
});

const test::ChildRole kSearcher("searcher", [](test::Channel& channel, const test::ChildArgs&) {
  const std::vector<std::string> names = RenamedNames();
  EnterIndexChild();
  channel.Send("ready");
  if (channel.Receive() != "go") return 2;
  int misses = 0;
  for (int round = 0; round < 600; ++round)
    for (const std::string& name : names) misses += UsersIndexFile.FindName(name.c_str()) == 0;
  return misses == 0 ? 0 : 1;
});

TEST_F(UserIndexTest, ASearchNeverSeesARenameHalfDone) {
  for (const std::string& name : RenamedNames()) UsersIndexFile.AddName(name.c_str(), 1);
  test::ChildProcess first(kRenamer), second(kSearcher), third(kSearcher);
  for (test::ChildProcess* child : {&first, &second, &third}) child->channel().Expect("ready");
  for (test::ChildProcess* child : {&first, &second, &third}) child->channel().Send("go");
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(third.Wait(), 0);
}

}  // namespace
