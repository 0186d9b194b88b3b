#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin_fixture.h"
#include "dataset/data_set.h"
#include "dataset/reserved_locks.h"
#include "dataset/user_index.h"
#include "platform/ascii.h"
#include "support/child.h"
#include "support/hooks.h"
#include "support/host.h"
#include "support/lock_holder.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "sysop/check.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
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
  std::string Main(const std::string& name) { return root_ / ("MAIN/" + name); }

  // Writes one slot of USERS.IDX, the bytes behind the name zero.
  void PutSlot(std::int32_t slot, const std::string& name, std::uint32_t number) {
    PutSlotIn("USERS.IDX", slot, name, number);
  }
  void PutSlotIn(const std::string& file, std::int32_t slot, const std::string& name, std::uint32_t number) {
    Bytes index = test::ReadFileBytes(Path(file));
    const std::size_t at = static_cast<std::size_t>(slot - 1) * sizeof(USERSINDEX);
    if (index.size() < at + sizeof(USERSINDEX)) index.resize(at + sizeof(USERSINDEX), 0);
    std::fill_n(index.begin() + static_cast<std::ptrdiff_t>(at), sizeof(USERSINDEX), 0);
    std::memcpy(&index[at], name.data(), std::min(name.size(), sizeof(USERSINDEX::Name)));
    std::memcpy(&index[at + 61], &number, 4);
    test::WriteFileBytes(Path(file), index);
  }
  std::int32_t Home(const std::string& name) { return HomeSlot(name); }
  std::string Found(const std::string& name) { return Admin({"user", "find", "MAIN", name}).output; }
};

TEST_F(CheckCommandsTest, ASoundDataSetSaysSoInOneLineAndHasNothingToRepair) {
  const test::ProgramResult check = Admin({"check", "MAIN"});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.output, "no findings: the data files of C:\\MAIN are sound\n");
  EXPECT_EQ(Admin({"--json", "check", "MAIN"}).output, "{\"findings\":[]}\n");
  const Bytes index = test::ReadFileBytes(Path("USERS.IDX"));
  const test::ProgramResult repair = Admin({"repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 0);
  EXPECT_EQ(repair.output, "nothing to mend: the data files of C:\\MAIN are sound\n");
  EXPECT_EQ(test::ReadFileBytes(Path("USERS.IDX")), index);
}

TEST_F(CheckCommandsTest, WrongWordsAreUsageErrors) {
  // Both commands take exactly one directory, so none and two are refused alike.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"check"},
                                                {"check", "MAIN", "MORE"},
                                                {"repair"},
                                                {"repair", "MAIN", "MORE"}}) {
    SCOPED_TRACE(words.size());
    EXPECT_EQ(Admin(words).exit_code, 2);
  }
  EXPECT_EQ(Admin({"check", "NODE1"}).exit_code, 1) << "no SYSDAT1.DAT there";
}

// Each kind of damage, planted alone: the line that check prints for it,
// whether repair can mend it, and where it cannot, the remedy that its line
// names, done as a sysop would (the backup is the tree before the plant),
// leaving check clean.
// A name whose home is the last slot, so that its run goes on at slot 1.
const std::string& NameOfTheLastSlot() {
  // Tries W0, W1, W2 and so on until one hashes to slot kIndexSlots. The static keeps the result,
  // so the search runs once.
  static const std::string name = [] {
    for (int i = 0;; ++i)
      if (HomeSlot("W" + std::to_string(i)) == kIndexSlots) return "W" + std::to_string(i);
  }();
  return name;
}

// Writes `bytes` at `offset` of a file, which grows as needed.
void Patch(const std::string& path, std::size_t offset, const Bytes& bytes) {
  Bytes file = test::ReadFileBytes(path);
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  test::WriteFileBytes(path, file);
}

Bytes Word16(std::int16_t value) {
  return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF)};
}

TEST_F(CheckCommandsTest, EveryKindOfDamageIsReportedAndOnlyTheProvenIsMended) {
  const std::int32_t ann = Home("ANN"), bob = Home("BOB"), carol = Home("CAROL");
  using T = CheckCommandsTest;
  // The files as they were before each plant: the sysop's backup.
  std::map<std::string, Bytes> start;
  // A file the backup did not hold is removed.
  const auto restore = [&](const std::string& path) {
    if (start.count(path) == 0)
      std::filesystem::remove(path);
    else
      test::WriteFileBytes(path, start.at(path));
  };
  const auto run = [&](const std::vector<std::string>& words) {
    const test::ProgramResult result = Admin(words);
    EXPECT_EQ(result.exit_code, 0) << result.output;
  };
  struct Case {
    const char* title;
    std::function<void(T& t)> plant;
    const char* finding;  // the whole line, with %-marks for slots
    bool mended;
    std::function<void(T& t)> remedy;  // what the finding's remedy says, done where repair cannot mend
  } cases[] = {
      {"an entry cut off from its home slot", [&](T& t) { t.PutSlot(carol + 1, "CAROL", 2); },
       "C:\\MAIN\\MWORK\\USERS.IDX slot %c1: \"CAROL\" (user 2) is cut off from its home slot %c by the "
       "empty "
       "slot %c",
       true, nullptr},
      {"an entry cut off across the end of a short table",
       [&](T& t) { t.PutSlot(1, NameOfTheLastSlot(), 2); },
       "C:\\MAIN\\MWORK\\USERS.IDX slot 1: \"%w\" (user 2) is cut off from its home slot 65521 by the end of "
       "the "
       "file after slot %p",
       true, nullptr},
      {"a doubled entry, another case", [&](T& t) { t.PutSlot(ann + 1, "ann", 1); },
       "C:\\MAIN\\MWORK\\USERS.IDX slot %a1: \"ann\" (user 1) is a later copy of the entry in slot %a", true,
       nullptr},
      {"one name with two numbers", [&](T& t) { t.PutSlot(ann + 1, "ANN", 2); },
       "C:\\MAIN\\MWORK\\USERS.IDX slot %a1: \"ANN\" (user 2) has the name of the entry in slot %a, user 1: "
       "no "
       "search finds it",
       false,
       [&](T&) {
         run({"user", "rename", "MAIN", "ANN", "ANNE"});
       }},
      {"an alias that is another user's name", [&](T& t) { t.PutSlotIn("ALIAS.IDX", bob, "BOB", 1); },
       "C:\\MAIN\\MWORK\\ALIAS.IDX slot %b: \"BOB\" (user 1) is the name of user 2 in USERS.IDX slot %b: no "
       "search reaches the alias",
       false,
       [&](T&) {
         run({"user", "rename", "MAIN", "BOB", "ROBERT"});
       }},
      {"user number 0", [&](T& t) { t.PutSlot(carol, "CAROL", 0); },
       "C:\\MAIN\\MWORK\\USERS.IDX slot %c: \"CAROL\" (user 0) carries user number 0", false,
       [&](T& t) { restore(t.Path("USERS.IDX")); }},
      {"a user without a record", [&](T& t) { t.PutSlot(carol, "CAROL", 3); },
       "C:\\MAIN\\MWORK\\USERS.IDX slot %c: \"CAROL\" (user 3) names a user without a USERS.DAT record",
       false, [&](T& t) { restore(t.Path("USERS.IDX")); }},
      {"a name without a terminator", [&](T& t) { t.PutSlot(7, std::string(61, 'X'), 1); },
       "C:\\MAIN\\MWORK\\USERS.IDX slot 7: the name "
       "\"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\" has no terminator",
       false, [&](T& t) { restore(t.Path("USERS.IDX")); }},
      {"an index cut short: a user no name leads to",
       [&](T& t) {
         std::filesystem::resize_file(t.Path("USERS.IDX"), (std::max(ann, bob) - 1) * 65u);
         // The users' records hold what a node wrote: a record of zeros no entry carries is free.
         Patch(t.Path("USERS.DAT"), 0, Bytes(2048, 1));
       },
       "C:\\MAIN\\MWORK\\USERS.DAT record %l: no name in USERS.IDX or ALIAS.IDX leads to user %l", false,
       [&](T&) {
         run({"user", "name", "MAIN", ann > bob ? "1" : "2", ann > bob ? "ANN" : "BOB"});
       }},
      {"a user written by hand and never named",
       [&](T& t) { Patch(t.Path("USERS.DAT"), 2048, Bytes(1024, 1)); },
       "C:\\MAIN\\MWORK\\USERS.DAT record 3: no name in USERS.IDX or ALIAS.IDX leads to user 3", false,
       [&](T&) {
         run({"user", "clear", "MAIN", "3"});
       }},
      {"an index longer than its table",
       [&](T& t) { std::filesystem::resize_file(t.Path("USERS.IDX"), 65522u * 65u); },
       "C:\\MAIN\\MWORK\\USERS.IDX: its length 4258930 runs past the 65521 slots of its table (4258865 "
       "bytes)",
       false, [&](T& t) { std::filesystem::resize_file(t.Path("USERS.IDX"), 65521u * 65u); }},
      {"a record file cut short", [&](T& t) { test::WriteFileBytes(t.Path("NETWORK.DAT"), Bytes(20, 0)); },
       "C:\\MAIN\\MWORK\\NETWORK.DAT: its length 20 is not a whole number of 256-byte records", false,
       [&](T& t) { restore(t.Path("NETWORK.DAT")); }},
      {"USERS.SPM shorter than users x conferences",
       [&](T& t) {
         test::WriteFileBytes(t.Path("MCONF.DAT"), Bytes(1024, 0));
         test::WriteFileBytes(t.Path("USERS.SPF"), Bytes(2, 0));
         test::WriteFileBytes(t.Path("USERS.SPM"), Bytes(13, 0));
       },
       "C:\\MAIN\\MWORK\\USERS.SPM: it holds 1 13-byte record, fewer than the 2 of 2 users x 1 conference",
       false, [&](T& t) { test::WriteFileBytes(t.Path("USERS.SPM"), Bytes(26, 0)); }},
      {"USERS.SPF shorter than users x conferences",
       [&](T& t) {
         test::WriteFileBytes(t.Path("MCONF.DAT"), Bytes(1024, 0));
         test::WriteFileBytes(t.Path("USERS.SPF"), Bytes(1, 0));
         test::WriteFileBytes(t.Path("USERS.SPM"), Bytes(26, 0));
       },
       "C:\\MAIN\\MWORK\\USERS.SPF: it holds 1 1-byte record, fewer than the 2 of 2 users x 1 conference",
       false, [&](T& t) { test::WriteFileBytes(t.Path("USERS.SPF"), Bytes(2, 0)); }},
      {"a text of SYSDAT1.DAT without terminator",
       [&](T& t) { Patch(t.Main("SYSDAT1.DAT"), 81, Bytes(41, 'N')); },
       "C:\\MAIN\\SYSDAT1.DAT record 1: BbsName has no terminator within its 41 bytes", false,
       [&](T& t) { restore(t.Main("SYSDAT1.DAT")); }},
      {"a SystemDate of another form",
       [&](T& t) {
         Patch(t.Main("SYSDAT1.DAT"), 1418, {'1', '9', '9', '0', 0});
       },
       "C:\\MAIN\\SYSDAT1.DAT record 1: SystemDate \"1990\" is not of the form 01/01/90", false,
       [&](T& t) { restore(t.Main("SYSDAT1.DAT")); }},
      {"undefined system flags", [&](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1461 + 3, {0x08}); },
       "C:\\MAIN\\SYSDAT1.DAT record 1: SystemFlags has undefined flags set: 27", false,
       [&](T& t) { restore(t.Main("SYSDAT1.DAT")); }},
      {"bytes in the reserved area", [&](T& t) { Patch(t.Main("SYSDAT1.DAT"), 3000, {0x41}); },
       "C:\\MAIN\\SYSDAT1.DAT record 1: the reserved area holds 1 non-zero byte, the first at offset 3000",
       false, [&](T& t) { restore(t.Main("SYSDAT1.DAT")); }},
      {"a NodeCount that no init leaves", [&](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1427, Word16(25330)); },
       "C:\\MAIN\\SYSDAT1.DAT record 1: NodeCount 25330 counts more nodes than WHOSON.DAT has records (1): "
       "init "
       "would make node 25331 and grow WHOSON.DAT to that many records",
       false, [&](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1427, Word16(1)); }},
      {"a node directory numbered past NodeCount",
       [&](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1427, Word16(0)); },
       "C:\\MAIN\\SYSDAT1.DAT record 1: the node directory C:\\NODE1 has the node number 1, above NodeCount "
       "0: "
       "init would give the number again",
       false, [&](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1427, Word16(1)); }},
      {"a ring index out of range", [&](T& t) { Patch(t.Path("WHOSON.DAT"), 1091, Word16(1024)); },
       "C:\\MAIN\\MWORK\\WHOSON.DAT record 1: RingGet 1024 lies outside 0..1023", false,
       [&](T& t) { Patch(t.Path("WHOSON.DAT"), 1089, Bytes(4, 0)); }},
      {"headers out of order",
       [&](T& t) {
         test::WriteFileBytes(t.Path("MCONF.DAT"), Bytes(1024, 0));
         test::WriteFileBytes(t.Path("USERS.SPM"), Bytes(26, 0));
         test::WriteFileBytes(t.Path("USERS.SPF"), Bytes(2, 0));
         Bytes headers(3 * 1024, 0);
         headers[303] = 10;
         headers[1024 + 303] = 30;
         headers[2048 + 303] = 20;
         test::WriteFileBytes(t.Path("M0001.HDR"), headers);
       },
       "C:\\MAIN\\MWORK\\M0001.HDR record 3: MessageNumber 20 comes after 30", false,
       [&](T& t) {
         Bytes headers = test::ReadFileBytes(t.Path("M0001.HDR"));
         headers[1024 + 303] = 20;
         headers[2048 + 303] = 30;
         test::WriteFileBytes(t.Path("M0001.HDR"), headers);
       }},
      {"a header file past what the searches reach",
       [&](T& t) {
         test::WriteFileBytes(t.Path("M0000.HDR"), {});
         std::filesystem::resize_file(t.Path("M0000.HDR"), 32768u * 1024u);
       },
       "C:\\MAIN\\MWORK\\M0000.HDR: it holds 32768 headers; the searches reach only the first 32767", false,
       [&](T& t) { std::filesystem::resize_file(t.Path("M0000.HDR"), 32767u * 1024u); }},
  };
  const std::int32_t present = std::max(ann, bob);
  const auto expand = [&](std::string text) {
    for (const auto& [mark, value] : {std::pair{"%c1", carol + 1}, std::pair{"%a1", ann + 1},
                                      std::pair{"%c", carol}, std::pair{"%a", ann}, std::pair{"%b", bob},
                                      std::pair{"%p", present}, std::pair{"%l", ann > bob ? 1 : 2}})
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, std::strlen(mark), std::to_string(value));
    for (std::size_t at; (at = text.find("%w")) != std::string::npos;)
      text.replace(at, 2, NameOfTheLastSlot());
    return text;
  };
  const auto files = [&] {
    std::map<std::string, Bytes> contents;
    for (const std::string& dir : {Path(""), Main("")})
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file())
          contents[entry.path().string()] = test::ReadFileBytes(entry.path().string());
    return contents;
  };
  start = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const auto& [path, bytes] : files())
      if (start.count(path) == 0) std::filesystem::remove(path);
    for (const auto& [path, bytes] : start) test::WriteFileBytes(path, bytes);
    c.plant(*this);
    const std::string finding = expand(c.finding);
    const test::ProgramResult check = Admin({"check", "MAIN"});
    EXPECT_EQ(check.exit_code, 1);
    // The finding, then on a line of its own what the sysop can do.
    EXPECT_THAT(check.output, StartsWith(finding + "\n  remedy: "));
    EXPECT_EQ(std::count(check.output.begin(), check.output.end(), '\n'), 2) << check.output;
    EXPECT_THAT(check.output, HasSubstr(c.mended ? "remedy: tavrin-admin repair mends it\n" : "remedy: "));
    const test::ProgramResult json = Admin({"--json", "check", "MAIN"});
    test::Json value = test::Json::parse(json.output, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "not JSON:\n" << json.output;
    ASSERT_EQ(value.at("findings").size(), 1u) << value;
    EXPECT_THAT(finding, HasSubstr(test::JsonBytes(value.at("findings").at(0).at("finding"))));

    const test::ProgramResult repair = Admin({"repair", "MAIN"});
    EXPECT_EQ(repair.exit_code, c.mended ? 0 : 1) << repair.output;
    if (!c.mended) {
      // The line says what is left and what the sysop can do.
      EXPECT_THAT(repair.output, HasSubstr("tavrin-admin: not mended: " + finding + "; "));
      EXPECT_THAT(repair.output, HasSubstr("tavrin-admin: 1 finding left that repair cannot mend\n"));
    }
    EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, c.mended ? 0 : 1);
    if (std::string(c.title).find("an index cut short") == std::string::npos) {
      EXPECT_EQ(Found("ANN"), "1\n");
      EXPECT_EQ(Found("BOB"), "2\n");
    }
    if (c.mended && std::string(c.title).find("cut off") != std::string::npos) {
      EXPECT_EQ(Found(std::string(c.finding).find("%w") != std::string::npos ? NameOfTheLastSlot() : "CAROL"),
                "2\n");
    }
    if (!c.mended) {
      // The remedy it names, done, mends it.
      ASSERT_TRUE(c.remedy) << "no remedy tried";
      c.remedy(*this);
      const test::ProgramResult after = Admin({"check", "MAIN"});
      EXPECT_EQ(after.exit_code, 0) << after.output;
    }
  }
}

// A directory `mwork` beside MWORK: C:\MAIN\MWORK is MWORK, as a node opens
// it, for check, repair and top alike, whether the twin is empty or holds
// other files of the same names. Listing the directories beside and in the
// main directory in search of nodes once took the twin's spelling for
// C:\MAIN\MWORK for the rest of the run.
TEST_F(CheckCommandsTest, ACaseTwinOfMworkIsPassedByAsANodePassesIt) {
  if (test::host::IsWindows()) GTEST_SKIP() << "the host matches names without case: no twin can be made";
  const auto totals = [&] {
    const test::ProgramResult top = Admin({"--json", "top", "--once", "MAIN"});
    EXPECT_EQ(top.exit_code, 0) << top.output;
    const test::Json value = test::Json::parse(top.output, nullptr, false);
    return value.is_discarded() ? test::Json() : value.at("totals");
  };
  const test::Json alone = totals();
  ASSERT_EQ(alone.at("users"), 2);
  const struct {
    const char* title;
    std::function<void(const std::filesystem::path& twin)> fill;
  } twins[] = {
      {"empty", [](const std::filesystem::path&) {}},
      {"with files of its own",
       [](const std::filesystem::path& twin) {
         test::WriteFileBytes((twin / "USERS.DAT").string(), Bytes(5 * 1024, 1));
         test::WriteFileBytes((twin / "USERS.IDX").string(), Bytes(65, 'Z'));
         test::WriteFileBytes((twin / "MCONF.DAT").string(), Bytes(7 * 1024, 0));
       }},
  };
  for (const auto& twin : twins) {
    SCOPED_TRACE(twin.title);
    const std::filesystem::path path = root_ / "MAIN/mwork";
    std::filesystem::create_directory(path);
    twin.fill(path);
    const test::ProgramResult check = Admin({"check", "MAIN"});
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_EQ(check.output, "no findings: the data files of C:\\MAIN are sound\n");
    const test::ProgramResult repair = Admin({"repair", "MAIN"});
    EXPECT_EQ(repair.exit_code, 0) << repair.output;
    EXPECT_EQ(repair.output, "nothing to mend: the data files of C:\\MAIN are sound\n");
    EXPECT_EQ(totals(), alone);
    EXPECT_EQ(Found("BOB"), "2\n");
    std::filesystem::remove_all(path);
  }
}

// Each finding at the edge where it begins: the value just inside says
// nothing, the one just past says it. Header files are read 63 headers at a
// time, so a disorder at the first header of a later batch is one too.
TEST_F(CheckCommandsTest, EachFindingBeginsJustPastItsBound) {
  using T = CheckCommandsTest;
  const auto headers = [](T& t, const std::vector<std::int32_t>& numbers) {
    test::WriteFileBytes(t.Path("MCONF.DAT"), Bytes(1024, 0));
    test::WriteFileBytes(t.Path("USERS.SPM"), Bytes(26, 0));
    test::WriteFileBytes(t.Path("USERS.SPF"), Bytes(2, 0));
    Bytes file(numbers.size() * 1024, 0);
    for (std::size_t i = 0; i < numbers.size(); ++i) std::memcpy(&file[i * 1024 + 303], &numbers[i], 4);
    test::WriteFileBytes(t.Path("M0001.HDR"), file);
  };
  // Headers 1, 2, ... `count`, with `low` in place of header `at`.
  const auto disorder = [](std::int32_t count, std::int32_t at, std::int32_t low) {
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = 1; n <= count; ++n) numbers.push_back(n == at ? low : 10 * n);
    return numbers;
  };
  const std::string sound = "no findings: the data files of C:\\MAIN are sound\n";
  struct Case {
    const char* title;
    std::function<void(T& t)> plant;
    std::string output;
  } cases[] = {
      // init made one node: WHOSON.DAT holds one record.
      {"NodeCount one past WHOSON.DAT, as an init stopped halfway leaves",
       [](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1427, Word16(2)); }, sound},
      {"NodeCount two past WHOSON.DAT", [](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1427, Word16(3)); },
       "C:\\MAIN\\SYSDAT1.DAT record 1: NodeCount 3 counts more nodes than WHOSON.DAT has records (1): init "
       "would make node 4 and grow WHOSON.DAT to that many records\n"},
      {"NodeCount below 0", [](T& t) { Patch(t.Main("SYSDAT1.DAT"), 1427, Word16(-1)); },
       "C:\\MAIN\\SYSDAT1.DAT record 1: NodeCount -1 is below 0\n"
       "C:\\MAIN\\SYSDAT1.DAT record 1: the node directory C:\\NODE1 has the node number 1, above NodeCount "
       "-1: init would give the number again\n"},
      {"127 headers in order", [&](T& t) { headers(t, disorder(127, 0, 0)); }, sound},
      {"a disorder at the second header", [&](T& t) { headers(t, disorder(127, 2, 5)); },
       "C:\\MAIN\\MWORK\\M0001.HDR record 2: MessageNumber 5 comes after 10\n"},
      {"a disorder at the last header of the first batch", [&](T& t) { headers(t, disorder(127, 63, 5)); },
       "C:\\MAIN\\MWORK\\M0001.HDR record 63: MessageNumber 5 comes after 620\n"},
      {"a disorder at the first header of the second batch", [&](T& t) { headers(t, disorder(127, 64, 5)); },
       "C:\\MAIN\\MWORK\\M0001.HDR record 64: MessageNumber 5 comes after 630\n"},
      {"a disorder at the first header of the third batch", [&](T& t) { headers(t, disorder(127, 127, 5)); },
       "C:\\MAIN\\MWORK\\M0001.HDR record 127: MessageNumber 5 comes after 1260\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    c.plant(*this);
    const test::ProgramResult check = Admin({"check", "MAIN"});
    // The findings' lines, without the remedy line that follows each.
    std::string findings;
    for (std::size_t at = 0, end; (end = check.output.find('\n', at)) != std::string::npos; at = end + 1)
      if (check.output.compare(at, 10, "  remedy: ") != 0) findings += check.output.substr(at, end - at + 1);
    EXPECT_EQ(findings, c.output);
    EXPECT_EQ(check.exit_code, c.output == sound ? 0 : 1);
    Patch(Main("SYSDAT1.DAT"), 1427, Word16(1));
    headers(*this, {});
  }
}

// A check that says when it first waits for a lock and goes on when told;
// then sends its findings, one a line, and "end".
const test::ChildRole kWaitingCheck("waiting-check", [](test::Channel& channel, const test::ChildArgs&) {
  const test::PauseCounter pauses([&channel](int) {
    channel.Send("waiting");
    channel.Expect("go");
  });
  std::strcpy(MainDirectory, "C:\\MAIN");
  OpenDataSet();
  for (const sysop::check::Finding& finding : sysop::check::CheckDataSet())
    channel.Send(sysop::check::Describe(finding));
  channel.Send("end");
  return 0;
});

// An add holds the user change lock from the new user's record to its last
// name. A check that counted the users without that lock found the record
// and no name: "no name leads to user 3". Here the add stands between the
// two; the check waits for the lock, and once the name is there finds nothing.
TEST_F(CheckCommandsTest, ACheckWaitsForAnAddBetweenItsRecordAndItsName) {
  test::LockHolder adder("C:\\MAIN\\MWORK\\USERS.DAT", kUserChangeLockOffset, kReservedLockLength);
  Patch(Path("USERS.DAT"), 2048, Bytes(1024, 0));
  test::ChildProcess checker(kWaitingCheck);
  EXPECT_EQ(checker.channel().Receive(), "waiting") << "the check did not wait for the user change lock";
  PutSlot(Home("CAROL"), "CAROL", 3);
  adder.Release();
  checker.channel().Send("go");
  EXPECT_EQ(checker.channel().Receive(), "end");
  EXPECT_EQ(checker.Wait(), 0);
}

// Beside a process that holds the user change lock, tavrin-admin's add waits
// at most its own bound, shorter than a node's minute (a lock of a whole
// operation is tried as a record is, three times), and says so on standard
// error that is no terminal: the wait with the bound, and the giving up.
TEST_F(CheckCommandsTest, ASysopCommandWaitsItsStatedBoundAndSaysSoOnAnyOutput) {
  const test::ScopedEnv drives("DOS_DRIVES", root_.DrivesValue());
  test::LockHolder holder("C:\\MAIN\\MWORK\\USERS.DAT", kUserChangeLockOffset, kReservedLockLength);
  int status = 0;
  std::string said;
  std::int64_t waited = 0;
  {
    const test::PauseCounter no_real_time;
    test::StderrCapture standard_error(test::StderrCapture::As::kFile);
    status = admin::RunCommand({"user", "add", Main(""), "CAROL"});
    said = standard_error.Take();
    waited = no_real_time.elapsed();
  }
  EXPECT_EQ(status, admin::kDataError);
  EXPECT_EQ(waited, 3 * admin::kSysopWaitMilliseconds);
  EXPECT_THAT(said, HasSubstr("waiting for C:\\MAIN\\MWORK\\USERS.DAT"));
  EXPECT_THAT(said, HasSubstr(" (tavrin-admin gives up after 5 s, 15 s for a record)\n"));
  EXPECT_THAT(said, HasSubstr("gave up after 15 s waiting for C:\\MAIN\\MWORK\\USERS.DAT"));
  holder.Release();
  EXPECT_EQ(Found("CAROL"), "tavrin-admin: \"CAROL\" is not a known user name or alias\n") << "nothing added";
}

// A name of the form W<n> whose home is `slot`.
std::string NameWithHome(std::int32_t slot) {
  for (int i = 0;; ++i)
    if (HomeSlot("W" + std::to_string(i)) == slot) return "W" + std::to_string(i);
}

TEST_F(CheckCommandsTest, RepairPrintsEveryWriteItMakesMovesIncluded) {
  // Home slot of CAROL empty, CAROL behind it; two more copies of DAN, one in
  // another case and one cut off, and behind the first one an entry of DAN's
  // home slot, which its removal would cut off.
  const std::int32_t carol = Home("CAROL");
  PutSlot(carol + 1, "CAROL", 2);
  const std::int32_t dan = Home("DAN");
  const std::string other = NameWithHome(dan);
  PutSlot(dan, "DAN", 1);
  PutSlot(dan + 1, "Dan", 1);
  PutSlot(dan + 2, other, 2);
  PutSlot(dan + 4, "DAN", 1);
  const test::ProgramResult repair = Admin({"repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  const auto at = [](std::int32_t slot) {
    return "C:\\MAIN\\MWORK\\USERS.IDX slot " + std::to_string(slot) + ": ";
  };
  const std::string d = std::to_string(dan), c = std::to_string(carol);
  const std::string expected =
      at(dan + 1) + "removed \"Dan\" (user 1), a later copy of the entry in slot " + d + "\n" + at(dan + 1) +
      "\"" + other + "\" (user 2) moved here from slot " + std::to_string(dan + 2) +
      ", so that a search from its home slot " + d + " still finds it\n" + at(dan + 4) +
      "removed \"DAN\" (user 1), a later copy of the entry in slot " + d + "\n" + at(carol) +
      "stored \"CAROL\" (user 2) again, cut off in slot " + std::to_string(carol + 1) +
      " from its home slot " + c + " by the empty slot " + c + "\n" + at(carol + 1) +
      "removed \"CAROL\" (user 2), now stored in slot " + c + "\n";
  EXPECT_EQ(repair.output, expected);
  EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
  EXPECT_EQ(Found("CAROL"), "2\n");
  EXPECT_EQ(Found("dan"), "1\n");
  EXPECT_EQ(Found(other), "2\n");
  const Bytes index = test::ReadFileBytes(Path("USERS.IDX"));
  for (const std::int32_t emptied : {dan + 2, dan + 4, carol + 1})
    EXPECT_EQ(index.at(static_cast<std::size_t>(emptied - 1) * sizeof(USERSINDEX)), 0) << emptied;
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
  const test::Json& changes = value.at("changes");
  ASSERT_EQ(changes.size(), 2u) << repair.output;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes.at(i).at("change"), i == 0 ? "stored" : "removed");
    EXPECT_EQ(changes.at(i).at("file"), "C:\\MAIN\\MWORK\\USERS.IDX");
    EXPECT_EQ(changes.at(i).at("slot"), i == 0 ? carol : carol + 1);
    EXPECT_EQ(changes.at(i).at("name"), "CAROL");
    EXPECT_EQ(changes.at(i).at("user"), 2);
  }
  EXPECT_THAT(changes.at(0).at("text").get<std::string>(),
              HasSubstr("stored \"CAROL\" (user 2) again, cut off"));
  ASSERT_EQ(value.at("left").size(), 1u) << repair.output;
  EXPECT_EQ(value.at("left").at(0).at("file"), "C:\\MAIN\\MWORK\\USERS.DAT");
  EXPECT_EQ(value.at("left").at(0).at("record"), 0);
  EXPECT_THAT(repair.output, HasSubstr("tavrin-admin: 1 finding left that repair cannot mend\n"));
  EXPECT_THAT(value.at("left").at(0).at("remedy").get<std::string>(), HasSubstr("restore the file"));
  EXPECT_EQ(value.at("refused"), test::Json::array());
  EXPECT_EQ(Found("CAROL"), "2\n");
}

// The measured fault: on a fully random USERS.IDX a repair still ran after
// 600 s, and a node's search waited over 100 s. Such an index is refused
// untouched, with a line saying why.
TEST_F(CheckCommandsTest, AFullyRandomIndexIsRefusedUntouched) {
  Bytes random(static_cast<std::size_t>(kIndexSlots) * sizeof(USERSINDEX));
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : random)
    byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  test::WriteFileBytes(Path("USERS.IDX"), random);
  const test::ProgramResult repair = Admin({"repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 1);
  EXPECT_THAT(repair.output, HasSubstr("tavrin-admin: not mended: C:\\MAIN\\MWORK\\USERS.IDX: "));
  EXPECT_THAT(repair.output,
              HasSubstr("occupied slots hold no entry of a user (no terminator, user 0, or a user "
                        "without a record): it looks overwritten; nothing was changed: restore it "
                        "from a backup"));
  EXPECT_EQ(test::ReadFileBytes(Path("USERS.IDX")), random);
  EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 1);
}

// Names of the form <prefix><n> whose home slot is `home`.
std::vector<std::string> NamesOfHome(const std::string& prefix, std::int32_t home, std::size_t count) {
  std::vector<std::string> names;
  for (int i = 0; names.size() < count; ++i)
    if (HomeSlot(prefix + std::to_string(i)) == home) names.push_back(prefix + std::to_string(i));
  return names;
}

// A run that goes on from the last slot to slot 1, a later copy removed in
// it: each entry behind the copy that the emptied slot would cut off is moved
// back over it, across the wrap too, and every other entry stays. After the
// repair every name is found with its number and check finds nothing. (A
// stopped repair of such a run: tests/reliability/admin_fault_test.cpp.)
TEST_F(CheckCommandsTest, RepairClosesUpARunAcrossTheWrapFromTheLastSlotToSlotOne) {
  struct Planted {
    std::int32_t slot;
    std::int32_t home;
    std::uint32_t user;
  };
  struct Case {
    const char* title;
    std::int32_t copy;  // the slot of the later copy of the entry before it
    std::vector<Planted> behind;
  } cases[] = {
      {"the copy in the last slot, an entry of slot 1 at home behind it",
       kIndexSlots,
       {{1, 1, 1}, {2, kIndexSlots, 2}, {3, kIndexSlots - 1, 1}, {4, 3, 2}}},
      {"the copy in the last slot, entries of the last slots and of slot 1 behind it",
       kIndexSlots,
       {{1, kIndexSlots, 2}, {2, 1, 1}, {3, 2, 2}, {4, 4, 1}}},
      {"the copy two before the wrap",
       kIndexSlots - 1,
       {{kIndexSlots, kIndexSlots, 1}, {1, kIndexSlots - 1, 2}, {2, kIndexSlots - 2, 1}, {3, 1, 2}}},
  };
  for (const std::int32_t taken : {Home("ANN"), Home("BOB")})
    ASSERT_TRUE(taken > 8 && taken < kIndexSlots - 8) << "a planted slot would hide ANN or BOB";
  const Bytes start = test::ReadFileBytes(Path("USERS.IDX"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::WriteFileBytes(Path("USERS.IDX"), start);
    std::map<std::string, std::uint32_t> names;
    const std::string first = NamesOfHome("X", c.copy - 1, 1).at(0);
    PutSlot(c.copy - 1, first, 1);
    std::string copy = first;
    for (char& letter : copy) letter = platform::AsciiLower(letter);
    PutSlot(c.copy, copy, 1);
    names[first] = 1;
    for (const Planted& entry : c.behind) {
      const std::string name = NamesOfHome("Y" + std::to_string(entry.slot) + "x", entry.home, 1).at(0);
      PutSlot(entry.slot, name, entry.user);
      names[name] = entry.user;
    }
    const test::ProgramResult found_before = Admin({"check", "MAIN"});
    EXPECT_THAT(found_before.output,
                HasSubstr("is a later copy of the entry in slot " + std::to_string(c.copy - 1)));
    const test::ProgramResult repair = Admin({"repair", "MAIN"});
    EXPECT_EQ(repair.exit_code, 0) << repair.output;
    // Moves that keep every entry found cut none off: nothing is stored again.
    EXPECT_THAT(repair.output, Not(HasSubstr(": stored "))) << repair.output;
    const test::ProgramResult check = Admin({"check", "MAIN"});
    EXPECT_EQ(check.exit_code, 0) << repair.output << check.output;
    for (const auto& [name, user] : names) EXPECT_EQ(Found(name), std::to_string(user) + "\n") << name;
  }
}

// One run of the index that every process below works in: its home slot,
// the names the renamer renames back and forth (user 1), and those the adder
// adds and then renames back and forth (user 2).
constexpr std::int32_t kRunHome = 30000;
constexpr std::size_t kRenamed = 6, kAdded = 20;
constexpr int kRepairRounds = 100;

struct RunNames {
  std::vector<std::string> renamed = NamesOfHome("R", kRunHome, kRenamed);
  std::vector<std::string> renamed_to = NamesOfHome("S", kRunHome, kRenamed);
  std::vector<std::string> added = NamesOfHome("T", kRunHome, kAdded);
  std::vector<std::string> added_to = NamesOfHome("U", kRunHome, kAdded);
};
const RunNames& TheRun() {
  static const RunNames names;
  return names;
}

// Renames each name to its other name and back, round after round, until
// the file `stop` exists: each round ends with the first names.
void RenameUntil(const std::vector<std::string>& names, const std::vector<std::string>& to,
                 const std::string& stop) {
  while (!std::filesystem::exists(stop))
    for (std::size_t k = 0; k < names.size(); ++k) {
      UsersIndexFile.RenameName(names[k].c_str(), to[k].c_str());
      UsersIndexFile.RenameName(to[k].c_str(), names[k].c_str());
      // A node's changes come apart; without a pause a loop of them would
      // have the lock nearly always, and the others would wait out their bound.
      platform::Pause(1);
    }
}

// args: the drive's host directory and what to do. Works on C:\MAIN through
// the data set, each change under its index-wide lock, after "go".
const test::ChildRole kRunWorker("run-worker", [](test::Channel& channel, const test::ChildArgs& args) {
  // The three wait for each other's lock all the time, as nodes wait: the
  // kernel's blocking lock, which ends as the holder lets go. Each change is
  // followed by a millisecond's pause, so that no loop keeps the lock.
  std::strcpy(MainDirectory, "C:\\MAIN");
  OpenDataSet();
  const RunNames& names = TheRun();
  const std::string stop = args.at(0) + "/STOP";
  if (args.at(1) == "setup") {
    for (const std::string& name : names.renamed) UsersIndexFile.AddName(name.c_str(), 1);
    return 0;
  }
  if (channel.Receive() != "go") return 2;
  if (args.at(1) == "rename") {
    RenameUntil(names.renamed, names.renamed_to, stop);
  } else if (args.at(1) == "add") {
    for (const std::string& name : names.added) UsersIndexFile.AddName(name.c_str(), 2);
    RenameUntil(names.added, names.added_to, stop);
  } else {
    // What a change that died between two writes leaves, then its repair.
    for (int round = 0; round < kRepairRounds; ++round) {
      {
        const IndexLock lock(UsersIndexFile);
        std::int32_t s = kRunHome + round % 5, gap = s;
        UsersIndexFile.ReadSlot(s);
        const USERSINDEX entry = UsersIndexFile.Record;
        do {
          gap = NextSlot(gap);
          UsersIndexFile.ReadSlot(gap);
        } while (!IsEmptySlot(UsersIndexFile.Record));
        if (!IsEmptySlot(entry)) {
          UsersIndexFile.Record = entry;
          UsersIndexFile.Write(gap);
        }
      }
      sysop::check::RepairIndexes([](const sysop::check::Change&) {});
      // A whole index read per round: the test bounds each round, not all of them.
      channel.Send("round");
    }
  }
  channel.Send("done");
  return 0;
});

// The measured fault: a repair without the index-wide lock lost both names
// beside a rename, and check was clean after. Here a renamer, an adder and a
// repairer of copies left behind all work in one run of slots at once, until
// the repairer has made its rounds: every name stays found, and check finds
// nothing after.
TEST_F(CheckCommandsTest, ARepairBesideARenamerAndAnAdderLosesNoName) {
  ASSERT_EQ(test::RunChild(kRunWorker, {root_.path(), "setup"}).exit_code, 0);
  test::ChildProcess renamer(kRunWorker, {root_.path(), "rename"}), adder(kRunWorker, {root_.path(), "add"}),
      repairer(kRunWorker, {root_.path(), "repair"});
  for (test::ChildProcess* child : {&renamer, &adder, &repairer}) child->channel().Send("go");
  for (int round = 0; round < kRepairRounds; ++round) repairer.channel().Expect("round");
  repairer.channel().Expect("done");
  test::WriteFileBytes(root_ / "STOP", {});
  for (test::ChildProcess* child : {&renamer, &adder, &repairer}) {
    if (child != &repairer) child->channel().Expect("done");
    EXPECT_EQ(child->Wait(), 0);
  }
  const RunNames& names = TheRun();
  for (const std::string& name : names.renamed) EXPECT_EQ(Found(name), "1\n") << name;
  for (const std::string& name : names.added) EXPECT_EQ(Found(name), "2\n") << name;
  for (const auto* gone : {&names.renamed_to, &names.added_to})
    for (const std::string& name : *gone)
      EXPECT_EQ(Admin({"user", "find", "MAIN", name}).exit_code, 1) << name << " renamed back";
  const test::ProgramResult check = Admin({"check", "MAIN"});
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

// The measured fault: check counted USERS.DAT before it waited for the
// index-wide lock, so that a user add finishing meanwhile was reported as a
// name of a user without a record (6 of 6 runs). Here the check waits for
// that lock while a user is added, record and name, as an add does once it
// has the lock: the check finds nothing.
TEST_F(CheckCommandsTest, AUserAddedWhileCheckWaitsIsNoFinding) {
  test::LockHolder adder("C:\\MAIN\\MWORK\\USERS.IDX", kIndexSlots * 65u, 1);
  test::ChildProcess checker(kWaitingCheck);
  checker.channel().Expect("waiting");
  Patch(Path("USERS.DAT"), 2048, Bytes(1024, 0));
  PutSlot(Home("CAROL"), "CAROL", 3);
  adder.Release();
  checker.channel().Send("go");
  EXPECT_EQ(checker.channel().Receive(), "end");
  EXPECT_EQ(checker.Wait(), 0);
}

}  // namespace
