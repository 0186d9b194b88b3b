#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "dataset/user_index.h"
#include "platform/ascii.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// A BBS made by init with two users, ANN (1) and BOB (2), each in USERS.IDX.
class CheckCommandsTest : public test::AdminFixture {
 public:
  CheckCommandsTest() {
    EXPECT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0);
    EXPECT_EQ(Admin({"user", "add", "MAIN", "ANN"}).exit_code, 0);
    EXPECT_EQ(Admin({"user", "add", "MAIN", "BOB"}).exit_code, 0);
  }
  std::string Path(const std::string& name) { return root_ / ("MAIN/MWORK/" + name); }

  // Writes one slot of USERS.IDX, the bytes behind the name zero.
  void PutSlot(std::int32_t slot, const std::string& name, std::uint32_t number) {
    Bytes index = test::ReadFileBytes(Path("USERS.IDX"));
    const std::size_t at = static_cast<std::size_t>(slot - 1) * sizeof(USERSINDEX);
    if (index.size() < at + sizeof(USERSINDEX)) index.resize(at + sizeof(USERSINDEX), 0);
    std::fill_n(index.begin() + static_cast<std::ptrdiff_t>(at), sizeof(USERSINDEX), 0);
    std::memcpy(&index[at], name.data(), std::min(name.size(), sizeof(USERSINDEX::Name)));
    std::memcpy(&index[at + 61], &number, 4);
    test::WriteFileBytes(Path("USERS.IDX"), index);
  }
  std::int32_t Home(const std::string& name) { return HomeSlot(name); }
  std::string Found(const std::string& name) { return Admin({"user", "find", "MAIN", name}).output; }
};

TEST_F(CheckCommandsTest, ASoundDataSetHasNoFindingsAndNothingToRepair) {
  const test::ProgramResult check = Admin({"check", "MAIN"});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.output, "");
  EXPECT_EQ(Admin({"--json", "check", "MAIN"}).output, "{\"findings\": []}\n");
  const Bytes index = test::ReadFileBytes(Path("USERS.IDX"));
  const test::ProgramResult repair = Admin({"repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 0);
  EXPECT_EQ(repair.output, "");
  EXPECT_EQ(test::ReadFileBytes(Path("USERS.IDX")), index);
}

TEST_F(CheckCommandsTest, WrongWordsAreUsageErrors) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"check"},
                                                {"check", "MAIN", "MORE"},
                                                {"repair"},
                                                {"repair", "MAIN", "MORE"}}) {
    SCOPED_TRACE(words.size());
    EXPECT_EQ(Admin(words).exit_code, 2);
  }
  EXPECT_EQ(Admin({"check", "NODE1"}).exit_code, 1) << "no SYSDAT1.DAT there";
}

// Each kind of damage, planted alone: the line that check prints for it, and
// whether repair can mend it.
// A name whose home is the last slot, so that its run goes on at slot 1.
const std::string& NameOfTheLastSlot() {
  static const std::string name = [] {
    for (int i = 0;; ++i)
      if (HomeSlot("W" + std::to_string(i)) == kIndexSlots) return "W" + std::to_string(i);
  }();
  return name;
}

TEST_F(CheckCommandsTest, EveryKindOfDamageIsReportedAndOnlyTheProvenIsMended) {
  const std::int32_t ann = Home("ANN"), carol = Home("CAROL");
  struct Case {
    const char* title;
    void (*plant)(CheckCommandsTest& t, std::int32_t ann, std::int32_t carol);
    const char* finding;  // a part of the line
    bool mended;
  } cases[] = {
      {"an entry cut off from its home slot",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t carol) { t.PutSlot(carol + 1, "CAROL", 2); },
       "slot %c1: \"CAROL\" (user 2) is cut off from its home slot %c by the empty slot %c", true},
      {"an entry cut off across the end of the table",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t) { t.PutSlot(1, NameOfTheLastSlot(), 2); },
       "slot 1: \"%w\" (user 2) is cut off from its home slot 65521 by the empty slot 65521", true},
      {"a doubled entry, another case",
       [](CheckCommandsTest& t, std::int32_t ann, std::int32_t) { t.PutSlot(ann + 1, "ann", 1); },
       "slot %a1: \"ann\" (user 1) is a later copy of the entry in slot %a", true},
      {"user number 0",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t carol) { t.PutSlot(carol, "CAROL", 0); },
       "slot %c: \"CAROL\" (user 0) carries user number 0", false},
      {"a user without a record",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t carol) { t.PutSlot(carol, "CAROL", 3); },
       "slot %c: \"CAROL\" (user 3) names a user without a USERS.DAT record", false},
      {"a name without a terminator",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t) { t.PutSlot(7, std::string(61, 'X'), 1); },
       "slot 7: the name \"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\" has no terminator",
       false},
      {"a record file cut short",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t) {
         test::WriteFileBytes(t.Path("USERS.SPM"), Bytes(20, 0));
       },
       "USERS.SPM: its length 20 is not a whole number of 13-byte records", false},
      {"a ring index out of range",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t) {
         Bytes whos_on(4096, 0);
         whos_on[1091] = 0x00;
         whos_on[1092] = 0x04;  // RingGet 1024
         test::WriteFileBytes(t.Path("WHOSON.DAT"), whos_on);
       },
       "WHOSON.DAT record 1: RingGet 1024 lies outside 0..1023", false},
      {"headers out of order",
       [](CheckCommandsTest& t, std::int32_t, std::int32_t) {
         test::WriteFileBytes(t.Path("MCONF.DAT"), Bytes(1024, 0));
         Bytes headers(3 * 1024, 0);
         headers[303] = 10;
         headers[1024 + 303] = 30;
         headers[2048 + 303] = 20;
         test::WriteFileBytes(t.Path("M0001.HDR"), headers);
       },
       "M0001.HDR record 3: MessageNumber 20 comes after 30", false},
  };
  const auto expand = [&](std::string text) {
    for (const auto& [mark, slot] : {std::pair{"%c1", carol + 1}, std::pair{"%a1", ann + 1},
                                     std::pair{"%c", carol}, std::pair{"%a", ann}})
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, std::strlen(mark), std::to_string(slot));
    for (std::size_t at; (at = text.find("%w")) != std::string::npos;)
      text.replace(at, 2, NameOfTheLastSlot());
    return text;
  };
  const auto files = [&] {
    std::map<std::string, Bytes> contents;
    for (const auto& entry : std::filesystem::directory_iterator(Path("")))
      contents[entry.path().string()] = test::ReadFileBytes(entry.path().string());
    return contents;
  };
  const std::map<std::string, Bytes> start = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const auto& [path, bytes] : files())
      if (start.count(path) == 0) std::filesystem::remove(path);
    for (const auto& [path, bytes] : start) test::WriteFileBytes(path, bytes);
    c.plant(*this, ann, carol);
    const test::ProgramResult check = Admin({"check", "MAIN"});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_THAT(check.output, HasSubstr(expand(c.finding)));
    EXPECT_EQ(std::count(check.output.begin(), check.output.end(), '\n'), 1) << check.output;
    const test::ProgramResult json = Admin({"--json", "check", "MAIN"});
    test::Json value = test::Json::parse(json.output, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "not JSON:\n" << json.output;
    ASSERT_EQ(value["findings"].size(), 1u) << value;
    EXPECT_THAT(expand(c.finding), HasSubstr(test::JsonBytes(value["findings"][0]["finding"])));

    const test::ProgramResult repair = Admin({"repair", "MAIN"});
    EXPECT_EQ(repair.exit_code, c.mended ? 0 : 1) << repair.output;
    EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, c.mended ? 0 : 1);
    EXPECT_EQ(Found("ANN"), "1\n");
    EXPECT_EQ(Found("BOB"), "2\n");
    if (c.mended && std::string(c.title).find("cut off") != std::string::npos) {
      EXPECT_EQ(Found(std::string(c.finding).find("%w") != std::string::npos ? NameOfTheLastSlot() : "CAROL"),
                "2\n");
    }
  }
}

TEST_F(CheckCommandsTest, RepairStoresACutOffEntryAgainAndRemovesOnlyLaterCopies) {
  // Home slot of CAROL empty, CAROL behind it; two more copies of DAN, one
  // in another case and one cut off, and DAN with another number, which stays.
  const std::int32_t carol = Home("CAROL");
  PutSlot(carol + 1, "CAROL", 2);
  const std::int32_t dan = Home("DAN");
  PutSlot(dan, "DAN", 1);
  PutSlot(dan + 1, "Dan", 1);
  PutSlot(dan + 2, "DAN", 2);
  PutSlot(dan + 4, "DAN", 1);
  const test::ProgramResult repair = Admin({"repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  const std::string where = "C:\\" + std::string("MAIN\\MWORK\\USERS.IDX slot ");
  const std::string expected =
      where + std::to_string(dan + 1) + ": removed \"Dan\" (user 1), a later copy of the entry in slot " +
      std::to_string(dan) + "\n" + where + std::to_string(dan + 4) +
      ": removed \"DAN\" (user 1), a later copy of the entry in slot " + std::to_string(dan) + "\n" + where +
      std::to_string(carol + 1) + ": \"CAROL\" (user 2) is cut off from its home slot " +
      std::to_string(carol) + " by the empty slot " + std::to_string(carol) + "; stored again in slot " +
      std::to_string(carol) + "\n" + where + std::to_string(carol + 1) +
      ": removed \"CAROL\" (user 2), a later copy of the entry in slot " + std::to_string(carol) + "\n";
  EXPECT_EQ(repair.output, expected);
  EXPECT_EQ(Admin({"check", "MAIN"}).output, "");
  EXPECT_EQ(Found("CAROL"), "2\n");
  EXPECT_EQ(Found("dan"), "1\n");
  const Bytes index = test::ReadFileBytes(Path("USERS.IDX"));
  const std::size_t second = static_cast<std::size_t>(dan) * sizeof(USERSINDEX);  // slot dan + 1
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&index[second])), "DAN");
  EXPECT_EQ(index[second + 61], 2) << "the same name with another number stays";
}

TEST_F(CheckCommandsTest, RepairAnswersInJsonWithEachChangeAndTheFindingsLeft) {
  const std::int32_t carol = Home("CAROL");
  PutSlot(carol + 1, "CAROL", 2);
  Bytes users = test::ReadFileBytes(Path("USERS.DAT"));
  users.push_back(0);  // a partial record, which repair cannot mend
  test::WriteFileBytes(Path("USERS.DAT"), users);
  const test::ProgramResult repair = Admin({"--json", "repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 1);
  // The messages on standard error come with it, before the answer or, where
  // standard output is not held back to the end (Windows), between its lines.
  std::string answer;
  std::istringstream lines(repair.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("tavrin-admin: ", 0) != 0) answer += line + "\n";
  const test::Json value = test::Json::parse(answer, nullptr, false);
  ASSERT_FALSE(value.is_discarded()) << repair.output;
  ASSERT_EQ(value.at("changes").size(), 2u) << repair.output;
  EXPECT_THAT(value.at("changes").at(0).get<std::string>(), HasSubstr("\"CAROL\" (user 2) is cut off"));
  EXPECT_THAT(value.at("changes").at(1).get<std::string>(), HasSubstr("removed \"CAROL\" (user 2)"));
  ASSERT_EQ(value.at("left").size(), 1u) << repair.output;
  EXPECT_EQ(value.at("left").at(0).at("file"), "C:\\MAIN\\MWORK\\USERS.DAT");
  EXPECT_EQ(value.at("left").at(0).at("record"), 0);
  EXPECT_THAT(repair.output,
              HasSubstr("tavrin-admin: 1 finding left that repair cannot prove how to mend\n"));
  EXPECT_EQ(Found("CAROL"), "2\n");
}

}  // namespace
