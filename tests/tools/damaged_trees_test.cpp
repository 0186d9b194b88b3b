// Trees damaged at the edges of what the system can count and address, and
// node directories that tavrin fails in: each with what check reports, what
// repair leaves, and the remedy check names tried where a test can try it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "dataset/user_index.h"
#include "support/host.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// A BBS made by init with node NODE1 and two users, ANN (1) and BOB (2).
class DamagedTreesTest : public test::AdminFixture {
 public:
  DamagedTreesTest() { Make(); }
  // Public, so that the plant and remedy lambdas of the case table, which get the fixture as an
  // argument, can run commands too.
  test::ProgramResult Run(const std::vector<std::string>& words) { return Admin(words); }
  // Throws away any earlier tree first, because init passes over or refuses files already there
  // and would carry one case's damage into the next. ANN is added before BOB, which fixes their
  // numbers as 1 and 2.
  void Make() {
    for (const char* directory : {"MAIN", "NODE1"}) std::filesystem::remove_all(root_ / directory);
    EXPECT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0);
    EXPECT_EQ(Admin({"user", "add", "MAIN", "ANN"}).exit_code, 0);
    EXPECT_EQ(Admin({"user", "add", "MAIN", "BOB"}).exit_code, 0);
  }
  std::string Work(const std::string& name) { return root_ / ("MAIN/MWORK/" + name); }
  std::string Node(const std::string& name) { return root_ / ("NODE1/" + name); }
  // Growing a file this way fills it with zeros, and where the file system keeps sparse files a
  // length of 3 GiB takes up hardly any disk. A failure throws and so fails the test.
  static void Resize(const std::string& path, std::uintmax_t bytes) {
    std::filesystem::resize_file(path, bytes);
  }
  // Writes slot `slot` of an index: `name`, then `number` at byte 61.
  void PutSlot(const std::string& file, std::int32_t slot, const std::string& name, std::uint32_t number) {
    Bytes index = test::ReadFileBytes(Work(file));
    // Slots count from 1, so slot 1 is at byte 0 and, with entries of 65 bytes, slot 3 is at byte
    // 130.
    const std::size_t at = static_cast<std::size_t>(slot - 1) * sizeof(USERSINDEX);
    // An index shorter than the slot's end is extended with zeros, which read as empty slots. A
    // longer one keeps its length and its other entries.
    if (index.size() < at + sizeof(USERSINDEX)) index.resize(at + sizeof(USERSINDEX), 0);
    // The whole entry is cleared before the copy, so that no tail of a longer old name stays
    // behind a shorter new one.
    std::fill_n(index.begin() + static_cast<std::ptrdiff_t>(at), sizeof(USERSINDEX), 0);
    std::memcpy(&index[at], name.data(), std::min(name.size(), sizeof(USERSINDEX::Name)));
    // Byte 61 of an entry is not aligned for a 32-bit number, hence memcpy. The bytes go in host
    // order: on a little-endian host 65535 is stored as FF FF 00 00.
    std::memcpy(&index[at + 61], &number, 4);
    test::WriteFileBytes(Work(file), index);
  }
  // Replaces the whole file with one 256-byte record that has the text at byte 0 and zeros after
  // it. An empty text therefore gives a record of zeros, and 256 characters give one without a
  // single zero byte, which is how the case of the missing terminator is made.
  void PutMainPath(const std::string& text) {
    Bytes record(256, 0);
    std::memcpy(record.data(), text.data(), std::min<std::size_t>(text.size(), 256));
    test::WriteFileBytes(Node("SYSDAT2.DAT"), record);
  }
};

// Each case goes through the same steps on a new tree: plant the damage, run check and compare its
// lines, run repair, apply the remedy if there is one, and run check again, which must then exit
// with 0.
TEST_F(DamagedTreesTest, EachDamageIsReportedWithoutFalseFindingsAndItsRemedyMendsIt) {
  using T = DamagedTreesTest;
  // 3221225472, a length past what a signed 32-bit offset can hold. The 3 is widened before the
  // shift, since 3 << 30 overflows a 32-bit int. At 1024 bytes a record, the same length gives the
  // 3145728 user records expected below.
  const std::string three_gib = std::to_string(std::uint64_t{3} << 30);
  struct Case {
    const char* title;
    std::function<void(T&)> plant;
    std::vector<std::string> lines;   // each found in check's output
    std::vector<std::string> absent;  // none of these
    std::function<void(T&)> remedy;   // what the finding's remedy says, done; then check is clean
  } cases[] = {
      {"a USERS.IDX of 3 GiB",
       [](T& t) { Resize(t.Work("USERS.IDX"), std::uint64_t{3} << 30); },
       {"C:\\MAIN\\MWORK\\USERS.IDX: its length " + three_gib + " runs past the 65521 slots of its table"},
       {"sound"},
       [](T& t) { Resize(t.Work("USERS.IDX"), 4258865); }},
      {"a USERS.DAT of 3 GiB",
       [](T& t) { Resize(t.Work("USERS.DAT"), std::uint64_t{3} << 30); },
       {"C:\\MAIN\\MWORK\\USERS.DAT: its length " + three_gib + " runs past the 2147483648 bytes",
        "C:\\MAIN\\MWORK\\USERS.DAT: it holds 3145728 user records; the system counts at most 65534"},
       {"cannot be read", "without a USERS.DAT record"},
       [](T& t) { Resize(t.Work("USERS.DAT"), 2 * 1024); }},
      {"an MCONF.DAT of 40000 conferences",
       [](T& t) { Resize(t.Work("MCONF.DAT"), 40000 * 1024); },
       {"C:\\MAIN\\MWORK\\MCONF.DAT: it holds 40000 conferences; the system counts at most 32767 (as a "
        "16-bit count it reads -25536)"},
       {},
       [](T& t) { Resize(t.Work("MCONF.DAT"), 0); }},
      {"a USERS.SPM laid out for more conferences",
       [](T& t) {
         // One conference record of 1024 bytes and 13 * 6 = 78 bytes of USERS.SPM, where 2 users
         // and 1 conference call for 26. The remedy cuts the file to those 26 bytes.
         test::WriteFileBytes(t.Work("MCONF.DAT"), Bytes(1024, 0));
         test::WriteFileBytes(t.Work("USERS.SPF"), Bytes(2, 0));
         test::WriteFileBytes(t.Work("USERS.SPM"), Bytes(13 * 6, 0));
       },
       {"C:\\MAIN\\MWORK\\USERS.SPM: it holds 6 13-byte records, more than the 2 of 2 users x 1 conference "
        "and "
        "one add stopped halfway"},
       {},
       [](T& t) { test::WriteFileBytes(t.Work("USERS.SPM"), Bytes(13 * 2, 0)); }},
      {"a name of user 65535 in ALIAS.IDX",
       [](T& t) { t.PutSlot("ALIAS.IDX", HomeSlot("STRAY"), "STRAY", 65535); },
       {"C:\\MAIN\\MWORK\\ALIAS.IDX slot " + std::to_string(HomeSlot("STRAY")) +
        ": \"STRAY\" (user 65535) carries 65535, the number a search gives for a name it does not find"},
       {},
       nullptr},
      {"a name with control bytes",
       [](T& t) { t.PutSlot("USERS.IDX", HomeSlot("CA\x1BROL"), "CA\x1BROL", 2); },
       {"\"CA\\x1BROL\" (user 2) holds control bytes"},
       {"\x1B"},
       [](T& t) {
         // The old name is passed with its raw ESC byte, as it is stored, and not in the escaped
         // spelling that check prints.
         EXPECT_EQ(t.Run({"user", "rename", "MAIN", "CA\x1BROL", "CAROL"}).exit_code, 0);
       }},
      {"SYSDAT2.DAT cut to nothing",
       [](T& t) { test::WriteFileBytes(t.Node("SYSDAT2.DAT"), {}); },
       {"C:\\NODE1\\SYSDAT2.DAT: its length 0 holds no whole 256-byte record"},
       {},
       [](T& t) {
         // Init writes a SYSDAT2.DAT of length 0 anew, so nothing has to be removed first. One
         // holding part of a record it would refuse and leave as it is.
         EXPECT_EQ(t.Run({"init", "MAIN", "NODE1"}).exit_code, 0);
       }},
      {"SYSDAT2.DAT zeroed",
       [](T& t) { t.PutMainPath(""); },
       {"C:\\NODE1\\SYSDAT2.DAT record 1: MainPath \"\" names no BBS main directory"},
       {},
       [](T& t) { t.PutMainPath("C:\\MAIN"); }},
      {"a MainPath without a terminator",
       [](T& t) { t.PutMainPath(std::string(256, 'M')); },
       {"C:\\NODE1\\SYSDAT2.DAT record 1: MainPath has no terminator within its 81 bytes"},
       {},
       nullptr},
      {"a MainPath with control bytes",
       [](T& t) { t.PutMainPath("C:\\MA\x07IN\x1B[2J"); },
       {"C:\\NODE1\\SYSDAT2.DAT record 1: MainPath \"C:\\MA\\x07IN\\x1B[2J\" holds control bytes"},
       {"\x07", "\x1B"},
       nullptr},
      {"a MainPath on drive Z:",
       [](T& t) { t.PutMainPath("Z:\\MAIN"); },
       {"C:\\NODE1\\SYSDAT2.DAT record 1: MainPath \"Z:\\MAIN\" names no BBS main directory"},
       {},
       nullptr},
      {"a MainPath that names a file",
       [](T& t) { t.PutMainPath("C:\\MAIN\\SYSDAT1.DAT"); },
       {"MainPath \"C:\\MAIN\\SYSDAT1.DAT\" names no BBS main directory"},
       {},
       nullptr},
      {"NODE.DAT cut short",
       [](T& t) { Resize(t.Node("NODE.DAT"), 100); },
       {"C:\\NODE1\\NODE.DAT: its length 100 holds no whole 4096-byte record"},
       {},
       [](T& t) {
         // The file is emptied first because init writes only empty or absent files and refuses
         // one of 100 bytes, which is no whole record.
         Resize(t.Node("NODE.DAT"), 0);
         EXPECT_EQ(t.Run({"init", "MAIN", "NODE1"}).exit_code, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Needed for every case: those without a remedy leave their damage in place, and repair may
    // have changed the tree as well.
    Make();
    c.plant(*this);
    const test::ProgramResult check = Admin({"check", "MAIN"});
    EXPECT_EQ(check.exit_code, 1);
    for (const std::string& line : c.lines) EXPECT_THAT(check.output, HasSubstr(line));
    // Guards against follow-on findings, such as a USERS.DAT that is too long also being reported
    // as unreadable, and against raw control bytes in the output.
    for (const std::string& text : c.absent) EXPECT_THAT(check.output, Not(HasSubstr(text)));
    // Repair runs before the remedy, so the remedy has to work on the tree as repair leaves it.
    const test::ProgramResult repair = Admin({"repair", "MAIN"});
    EXPECT_EQ(repair.exit_code, 1) << "none of these is repair's to mend";
    // The run shows each tree with the first line of each answer.
    const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    // An answer without a newline is printed whole, since find then gives npos and substr takes
    // everything.
    std::printf("%s\n  check:  %s\n  repair: %s\n", c.title, first_line(check.output).c_str(),
                first_line(repair.output).c_str());
    // A case given nullptr has an empty function here, and ends once check and repair have been
    // compared.
    if (!c.remedy) continue;
    c.remedy(*this);
    const test::ProgramResult after = Admin({"check", "MAIN"});
    EXPECT_EQ(after.exit_code, 0) << after.output;
  }
}

// Slots of USERS.IDX zeroed where 200 users' names stood, each user still
// reached by its alias: check names each user with its alias, repair leaves
// them (it guesses no names), and user name gives each its name again.
TEST_F(DamagedTreesTest, ZeroedNamesOfUsersTheirAliasesReachAreReportedAndNamedAgain) {
  // Numbers 1 and 2 belong to ANN and BOB, so the planted users start at 3; 3 to 202 makes 200 of
  // them.
  constexpr int kFirst = 3, kLast = 202;
  Bytes names = test::ReadFileBytes(Work("USERS.IDX")), aliases = test::ReadFileBytes(Work("ALIAS.IDX"));
  // 65521 slots of 65 bytes are 4258865 bytes. At full length every home slot and every step of
  // the probe below lies inside the buffer.
  names.resize(4258865, 0);
  aliases.resize(4258865, 0);
  // Stores an entry where an add would, and gives its slot.
  const auto store = [](Bytes& index, const std::string& name, int user) {
    // Starts at the name's home slot and steps on until an entry begins with a zero byte, going
    // from the last slot back to slot 1. The loop ends because a few hundred entries leave most of
    // the table empty.
    std::int32_t s = HomeSlot(name);
    while (index[static_cast<std::size_t>(s - 1) * 65] != 0) s = s == kIndexSlots ? 1 : s + 1;
    const std::size_t at = static_cast<std::size_t>(s - 1) * 65;
    std::memcpy(&index[at], name.data(), name.size());
    // The number is stored low byte first, so user 202 becomes CA 00. The two bytes above stay
    // zero, as the slot was empty.
    index[at + 61] = static_cast<std::uint8_t>(user & 0xFF);
    index[at + 62] = static_cast<std::uint8_t>(user >> 8);
    return s;
  };
  std::vector<std::int32_t> zeroed;
  for (int u = kFirst; u <= kLast; ++u) {
    zeroed.push_back(store(names, "USER" + std::to_string(u), u));
    store(aliases, "AKA" + std::to_string(u), u);
  }
  // Zeroed only after all the names are stored. Clearing each one at once would free its slot for
  // a later name, and the slots would not be those that 200 adds in a row fill.
  for (const std::int32_t s : zeroed)
    std::fill_n(names.begin() + static_cast<std::ptrdiff_t>(s - 1) * 65, 65, 0);
  test::WriteFileBytes(Work("USERS.IDX"), names);
  test::WriteFileBytes(Work("ALIAS.IDX"), aliases);
  // Grows the file to 202 records of 1024 bytes, so that each alias leads to a record that exists;
  // those of users 3 to 202 are zeros.
  Resize(Work("USERS.DAT"), kLast * 1024);

  // Counts the findings by a phrase that each holds once. Stepping at by one after a match keeps
  // find from returning the same place again.
  const auto alias_only = [](const std::string& output) {
    int count = 0;
    for (std::size_t at = 0; (at = output.find("in ALIAS.IDX slot", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const test::ProgramResult check = Run({"check", "MAIN"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(alias_only(check.output), kLast - kFirst + 1) << check.output;
  // AKA3 is the first alias stored here, so it is expected in its home slot and the slot number
  // can be worked out. A later alias may have been moved on by a collision.
  EXPECT_THAT(
      check.output,
      HasSubstr("C:\\MAIN\\MWORK\\USERS.DAT record 3: only the alias \"AKA3\" (user 3) in "
                "ALIAS.IDX slot " +
                std::to_string(HomeSlot("AKA3")) + " leads to user 3: no entry of USERS.IDX names it"));
  EXPECT_THAT(check.output, HasSubstr("tavrin-admin user name MAINDIR USER NAME"));
  // That finding is for users whom neither index reaches, and here every user still has an alias.
  EXPECT_THAT(check.output, Not(HasSubstr("no name in USERS.IDX or ALIAS.IDX leads to")));
  const test::ProgramResult repair = Run({"repair", "MAIN"});
  EXPECT_EQ(repair.exit_code, 1);
  EXPECT_THAT(repair.output, HasSubstr("200 findings left that repair cannot mend"));
  // Compares the whole file, length included, with the bytes planted before check and repair ran.
  EXPECT_EQ(test::ReadFileBytes(Work("USERS.IDX")), names) << "repair guesses no names";

  for (int u = kFirst; u <= kLast; ++u) {
    const test::ProgramResult named =
        Run({"user", "name", "MAIN", std::to_string(u), "USER" + std::to_string(u)});
    ASSERT_EQ(named.exit_code, 0) << named.output;
  }
  const test::ProgramResult after = Run({"check", "MAIN"});
  EXPECT_EQ(after.exit_code, 0) << after.output;
  // The lower-case spelling must find USER100 as well, and the next line shows that naming a user
  // leaves the alias working.
  EXPECT_EQ(Run({"user", "find", "MAIN", "user100"}).output, "100\n");
  EXPECT_EQ(Run({"user", "find", "MAIN", "aka100"}).output, "100\n");
}

// SYSDAT1.DAT a symbolic link to nothing: "init creates it" was the remedy,
// and init failed with "Unable to open" alone (a create never goes through a
// link, and init makes no SYSDAT1.DAT for a tree with nodes). Check, repair,
// the user commands and init name the link and its target; the file
// restored there, the tree is sound.
TEST_F(DamagedTreesTest, ALinkToNothingIsNamedWithWhatMendsIt) {
  if (test::host::IsWindows()) GTEST_SKIP() << "symbolic links of POSIX hosts";
  const std::string link = root_ / "MAIN/SYSDAT1.DAT", target = root_ / "GONE/SYSDAT1.DAT";
  // Read while the file is still a regular one, since these bytes are put at the link's target
  // later.
  const Bytes backup = test::ReadFileBytes(link);
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
  const std::string why = link + " is a symbolic link to " + target +
                          ", which does not exist: restore the file there, or in the link's place";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"check", "MAIN"}, {"repair", "MAIN"}, {"user", "find", "MAIN", "ANN"}}) {
    SCOPED_TRACE(words[0]);
    const test::ProgramResult run = Run(words);
    EXPECT_EQ(run.exit_code, 1);
    // The whole output is compared, so each command must stop at this one line and add no findings
    // of its own.
    EXPECT_EQ(run.output, "tavrin-admin: no C:\\MAIN\\SYSDAT1.DAT: " + why + "\n");
  }
  const test::ProgramResult init = Run({"init", "MAIN", "NODE1"});
  EXPECT_EQ(init.exit_code, 1);
  EXPECT_THAT(init.output, HasSubstr("cannot open C:\\MAIN\\SYSDAT1.DAT: " + why + "\n"));
  // Only the target is restored and the link stays, so the check that follows must read
  // SYSDAT1.DAT through it.
  std::filesystem::create_directory(root_ / "GONE");
  test::WriteFileBytes(target, backup);
  const test::ProgramResult after = Run({"check", "MAIN"});
  EXPECT_EQ(after.exit_code, 0) << after.output;
  EXPECT_EQ(Run({"user", "find", "MAIN", "ANN"}).output, "1\n");
}

// tavrin printed the raw bytes of a damaged MainPath, ESC and BEL included:
// every line it and tavrin-admin print shows them escaped.
TEST_F(DamagedTreesTest, ControlBytesFromADataFileArePrintedEscaped) {
  PutMainPath("C:\\MA\x07IN\x1B[2J");
  // tavrin is started in the node directory, where the damaged SYSDAT2.DAT lies, with the drives
  // entry in its environment to map the DOS paths.
  const test::ProgramResult node =
      test::RunProgram({TAVRIN_BINARY, "50"}, root_ / "NODE1", {root_.DrivesEntry()});
  EXPECT_EQ(node.exit_code, 1);
  EXPECT_THAT(node.output, HasSubstr("C:\\MA\\x07IN\\x1B[2J"));
  for (const test::ProgramResult& run : {node, Run({"check", "MAIN"}), Run({"repair", "MAIN"})}) {
    // The escaped text found above does not rule out a raw copy elsewhere in the output, so all of
    // it is searched for both bytes.
    EXPECT_EQ(run.output.find('\x07'), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\x1B'), std::string::npos) << run.output;
  }
}

// A refused add leaves nothing behind: with USERS.IDX full it writes no
// record, and says which file refused.
TEST_F(DamagedTreesTest, AnAddRefusedForAFullIndexWritesNothing) {
  Bytes index(4258865, 0);
  // Fills every slot with a name of its own, F1 to F65521, and the number of ANN. The names do not
  // stand at their home slots; an add only has to meet no empty slot wherever it starts.
  for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
    const std::string name = "F" + std::to_string(s);
    std::memcpy(&index[static_cast<std::size_t>(s - 1) * 65], name.data(), name.size());
    index[static_cast<std::size_t>(s - 1) * 65 + 61] = 1;
  }
  test::WriteFileBytes(Work("USERS.IDX"), index);
  // Taken before the add, so that the comparison at the end would show a record appended ahead of
  // the refusal.
  const Bytes users = test::ReadFileBytes(Work("USERS.DAT"));
  const test::ProgramResult check = Admin({"check", "MAIN"});
  EXPECT_THAT(check.output,
              HasSubstr("C:\\MAIN\\MWORK\\USERS.IDX: every one of its 65521 slots holds an entry"));
  const test::ProgramResult add = Admin({"user", "add", "MAIN", "CAROL"});
  EXPECT_EQ(add.exit_code, 1);
  EXPECT_EQ(
      add.output,
      "tavrin-admin: C:\\MAIN\\MWORK\\USERS.IDX has no empty slot: no user is added until it is restored "
      "(see tavrin-admin check)\n");
  EXPECT_EQ(test::ReadFileBytes(Work("USERS.DAT")), users);
}

}  // namespace
