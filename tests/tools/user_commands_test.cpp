/*
 * Runs the admin program's user commands against a scratch board and checks exit codes, printed
 * text and the bytes left in the user files. The fixture sets up a new board for each test, so the
 * steps inside a test build on one another while the tests do not. Commands go through Admin;
 * results are read back raw with File or decoded with ShowJson, and some tests overwrite the files
 * between commands to stand for damage. The last test starts child processes that add users at the
 * same moment, to show that numbers and index entries survive the overlap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "support/child.h"
#include "support/host.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Takes the first operand by value, so the caller's bytes stay as they were. The tests use it to
// build the expected image of a file from a kept part and a zeroed part.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A BBS made by init on a scratch drive C:, with three conferences.
class UserCommandsTest : public test::AdminFixture {
 protected:
  // EXPECT rather than ASSERT, because googletest's ASSERT macros return from the function and
  // cannot be used in a constructor.
  UserCommandsTest() {
    const test::ProgramResult init = Admin({"init", "MAIN", "NODE1"});
    EXPECT_EQ(init.exit_code, 0) << init.output;
    // Three zeroed 1024-byte records make conferences 1 to 3 exist. The USERS.SPM sizes below
    // follow from this: 3 records of 13 bytes for each user.
    test::WriteFileBytes(root_ / "MAIN/MWORK/MCONF.DAT", Bytes(3 * 1024, 0));
  }
  // Reads the file anew at each call, so a stored result is a snapshot to compare with a later
  // call.
  Bytes File(const std::string& name) { return test::ReadFileBytes(root_ / ("MAIN/MWORK/" + name)); }
};

TEST_F(UserCommandsTest, AddFindMailWaitingAndRenameWorkTogether) {
  EXPECT_EQ(Admin({"user", "add", "MAIN", "John Smith", "JS"}).output, "1\n");
  EXPECT_EQ(Admin({"user", "add", "MAIN", "Mary"}).output, "2\n");
  // New records are all zeros: the name is kept in the index files, not in USERS.DAT.
  EXPECT_EQ(File("USERS.DAT"), Bytes(2 * 1024, 0));
  EXPECT_EQ(File("USERS.SPM"), Bytes(2 * 3 * 13, 0));
  // A lookup ignores case and accepts an alias as well as a name.
  EXPECT_EQ(Admin({"user", "find", "MAIN", "js"}).output, "1\n");
  EXPECT_EQ(Admin({"user", "find", "MAIN", "MARY"}).output, "2\n");

  // Sender first, then receiver, then conference. Mary, user 2, has her sent count raised in
  // USERS.DAT; JS, user 1, has a waiting count raised in USERS.SPM.
  const test::ProgramResult mail = Admin({"user", "mail", "MAIN", "mary", "js", "2"});
  EXPECT_EQ(mail.exit_code, 0) << mail.output;
  EXPECT_EQ(ShowJson("MAIN/MWORK/USERS.DAT", "2")["MessagesSent"], 1);
  // Records run by user, then conference: (user - 1) * 3 + conference, here 0 * 3 + 2 = 2.
  test::Json waiting = ShowJson("MAIN/MWORK/USERS.SPM", "2");  // user 1, conference 2
  EXPECT_EQ(waiting["MessagesWaiting"], 1);
  EXPECT_EQ(waiting["SpmArea0"]["nonzero"], 0);

  // One message is waiting and -5 is added; the count stops at 0 instead of going to -4.
  EXPECT_EQ(Admin({"user", "waiting", "MAIN", "John Smith", "2", "-5"}).exit_code, 0);
  EXPECT_EQ(ShowJson("MAIN/MWORK/USERS.SPM", "2")["MessagesWaiting"], 0);
  // Going up there is no such stop: 30000 + 30000 = 60000, which a signed 16-bit field holds as
  // 60000 - 65536 = -5536.
  EXPECT_EQ(Admin({"user", "waiting", "MAIN", "JS", "3", "30000"}).exit_code, 0);
  EXPECT_EQ(Admin({"user", "waiting", "MAIN", "JS", "3", "30000"}).exit_code, 0);
  EXPECT_EQ(ShowJson("MAIN/MWORK/USERS.SPM", "3")["MessagesWaiting"], -5536);

  // Renaming keeps the user number, and the old name must stop leading to it.
  EXPECT_EQ(Admin({"user", "rename", "MAIN", "mary", "Mary Jones"}).output, "2\n");
  EXPECT_EQ(Admin({"user", "find", "MAIN", "mary jones"}).output, "2\n");
  EXPECT_EQ(Admin({"user", "find", "MAIN", "Mary"}).exit_code, 1);
  // The new name matches the user's own entry when case is ignored, which must not count as a name
  // already taken.
  EXPECT_EQ(Admin({"user", "rename", "MAIN", "john smith", "JOHN SMITH"}).exit_code, 0) << "a change of case";
}

TEST_F(UserCommandsTest, RefusalsChangeNothing) {
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Mary", "M"}).exit_code, 0);
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Bob"}).exit_code, 0);
  // Taken after both adds, so that the comparison at the end covers just the refused commands.
  const Bytes users = File("USERS.DAT"), spm = File("USERS.SPM"), names = File("USERS.IDX"),
              aliases = File("ALIAS.IDX");
  // Exit code 2 is for words that are wrong by themselves, such as a 61-character name or "two" as
  // a conference. Exit code 1 is for well-formed words the board cannot satisfy, such as
  // conference 4 of 3, or "bob" when Bob exists.
  struct Case {
    std::vector<std::string> words;
    int exit_code;
  } cases[] = {
      {{"user", "add", "MAIN", "MARY"}, 1},
      {{"user", "add", "MAIN", "Ann", "m"}, 1},
      {{"user", "add", "MAIN", std::string(61, 'X')}, 2},
      {{"user", "add", "MAIN", ""}, 2},
      {{"user", "add", "MAIN"}, 2},
      {{"user", "find", "MAIN", "Ann"}, 1},
      {{"user", "rename", "MAIN", "Ann", "Bea"}, 1},
      {{"user", "rename", "MAIN", "Mary", "bob"}, 1},
      {{"user", "rename", "MAIN", "Mary", std::string(61, 'X')}, 2},
      {{"user", "mail", "MAIN", "Mary", "Mary", "4"}, 1},
      {{"user", "mail", "MAIN", "Mary", "Mary", "0"}, 1},
      {{"user", "mail", "MAIN", "Mary", "Mary", "two"}, 2},
      {{"user", "mail", "MAIN", "Mary", "Ann", "1"}, 1},  // to nobody: the sender is not counted either
      {{"user", "mail", "MAIN", "Ann", "Mary", "1"}, 1},
      {{"user", "add", "MAIN", "Ann\nSmith"}, 2},
      {{"user", "add", "MAIN", "Ann", "A\tS"}, 2},
      {{"user", "add", "MAIN", "Ann\x7F"}, 2},
      {{"user", "add", "MAIN", "\x1B[2J"}, 2},
      {{"user", "rename", "MAIN", "Mary", "Mary\r"}, 2},
      {{"user", "waiting", "MAIN", "Ann", "1", "1"}, 1},
      {{"user", "waiting", "MAIN", "Mary", "1", "40000"}, 2},
      {{"user", "delete", "MAIN", "Mary"}, 2},
      {{"user", "find", "NODE1", "Mary"}, 1},     // no SYSDAT1.DAT there
      {{"user", "name", "MAIN", "1", "Ann"}, 1},  // a name leads to user 1
      {{"user", "name", "MAIN", "3", "Ann"}, 1},  // no record
      {{"user", "clear", "MAIN", "2"}, 1},
      {{"user", "clear", "MAIN", "3"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words.back());
    const test::ProgramResult result = Admin(c.words);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(result.output, HasSubstr("tavrin-admin: "));
  }
  // Compared once after the whole table, so a write by any case shows here, though not which case
  // made it.
  EXPECT_EQ(File("USERS.DAT"), users);
  EXPECT_EQ(File("USERS.SPM"), spm);
  EXPECT_EQ(File("USERS.IDX"), names);
  EXPECT_EQ(File("ALIAS.IDX"), aliases);
  // The find on NODE1 must not create the file it failed to open.
  EXPECT_FALSE(test::HostFileExists(root_ / "NODE1/SYSDAT1.DAT"));
}

// Users 3 and 4 hold data and no name leads to them: check names both and
// the commands that mend them; one is given a name and an alias, the other
// cleared, which leaves a free record that the next add takes.
TEST_F(UserCommandsTest, AUserNoNameLeadsToIsNamedOrClearedSayingWhat) {
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Mary"}).output, "1\n");
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Bob"}).output, "2\n");
  Bytes users = File("USERS.DAT"), spm = File("USERS.SPM");
  // The filler must not be zero: an all-zero record counts as free, and check would then report
  // nothing for users 3 and 4.
  users.resize(4 * 1024, 7);
  spm.resize(4 * 3 * 13, 7);
  test::WriteFileBytes(root_ / "MAIN/MWORK/USERS.DAT", users);
  test::WriteFileBytes(root_ / "MAIN/MWORK/USERS.SPM", spm);
  // Three bytes for each user, one per conference.
  test::WriteFileBytes(root_ / "MAIN/MWORK/USERS.SPF", Bytes(4 * 3, 7));
  const test::ProgramResult check = Admin({"--json", "check", "MAIN"});
  EXPECT_EQ(check.exit_code, 1);
  const test::Json findings = test::Json::parse(check.output, nullptr, false).at("findings");
  ASSERT_EQ(findings.size(), 2u) << check.output;
  for (int user : {3, 4}) {
    SCOPED_TRACE(user);
    // Findings come in order of user number: user 3 at index 0, user 4 at index 1.
    const test::Json& finding = findings.at(static_cast<std::size_t>(user - 3));
    EXPECT_EQ(finding.at("finding"),
              "no name in USERS.IDX or ALIAS.IDX leads to user " + std::to_string(user));
    EXPECT_THAT(finding.at("remedy").get<std::string>(),
                HasSubstr("tavrin-admin user name MAINDIR USER NAME"));
    EXPECT_THAT(finding.at("remedy").get<std::string>(), HasSubstr("tavrin-admin user clear MAINDIR USER"));
  }

  EXPECT_EQ(Admin({"user", "name", "MAIN", "3", "Carol", "Caz"}).output,
            "user 3: named \"Carol\", alias \"Caz\"\n");
  EXPECT_EQ(Admin({"user", "find", "MAIN", "carol"}).output, "3\n");
  EXPECT_EQ(Admin({"user", "find", "MAIN", "caz"}).output, "3\n");
  EXPECT_EQ(File("USERS.DAT"), users) << "naming writes no record";
  const test::ProgramResult cleared = Admin({"--json", "user", "clear", "MAIN", "4"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.output;
  EXPECT_EQ(cleared.output,
            "{\"user\":4,\"done\":\"records cleared in USERS.SPM, USERS.SPF and USERS.DAT; the next user add "
            "takes them\"}\n");
  // Just the fourth record is zeroed; the first 3072 bytes, user 3's filler among them, must be as
  // before.
  EXPECT_EQ(File("USERS.DAT"), Bytes(users.begin(), users.begin() + 3 * 1024) + Bytes(1024, 0));
  EXPECT_EQ(File("USERS.SPM"), Bytes(spm.begin(), spm.begin() + 3 * 3 * 13) + Bytes(3 * 13, 0));
  EXPECT_EQ(File("USERS.SPF"), Bytes(3 * 3, 7) + Bytes(3, 0));
  EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0) << "a free record is no finding";

  // User 3 is now Carol. Clearing a record that a name still leads to is refused, and the message
  // says which index holds the name.
  const test::ProgramResult named = Admin({"user", "clear", "MAIN", "3"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_THAT(named.output, HasSubstr("an entry of C:\\MAIN\\MWORK\\USERS.IDX carries user 3"));
  // Dan takes the cleared record 4; with no free record left, Eve gets a new one, 5.
  EXPECT_EQ(Admin({"user", "add", "MAIN", "Dan"}).output, "4\n");
  EXPECT_EQ(Admin({"user", "add", "MAIN", "Eve"}).output, "5\n");
  EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
}

// Run by a user who may not enter the main directory: its files are there,
// and the message says what keeps the user from them.
TEST_F(UserCommandsTest, AMainDirectoryThisUserCannotEnterIsNotCalledMissing) {
  if (test::host::IsWindows()) GTEST_SKIP() << "POSIX permissions";
  std::vector<std::string> args;
  if (!test::host::UnprivilegedPrefix(&args)) GTEST_SKIP() << "cannot run without privileges here";
  // The expected message has user nobody and owner root in it, which holds just when the superuser
  // starts the test and drops privileges through the prefix.
  if (args.empty()) GTEST_SKIP() << "the user is named by the superuser's run alone";
  namespace fs = std::filesystem;
  // The scratch root is opened to everyone so that the user is stopped at MAIN, whose mode becomes
  // rwx------, and not one level higher.
  fs::permissions(root_.path(), fs::perms::all);
  fs::permissions(root_ / "MAIN", fs::perms::owner_all);
  for (const char* command : {"add", "find"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> run = args;
    for (const std::string& word : {test::ProgramPath(TAVRIN_ADMIN_BINARY), std::string("user"),
                                    std::string(command), root_ / "MAIN", std::string("Joe")})
      run.push_back(word);
    // The drive mapping is passed by hand because the command is started here with the privilege
    // prefix in front; it makes the message speak of C:\MAIN.
    const test::ProgramResult result = test::RunProgram(run, root_.path(), {"DOS_DRIVES=C=" + root_.path()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output,
              "tavrin-admin: cannot open C:\\MAIN\\SYSDAT1.DAT: permission denied: user nobody "
              "cannot enter " +
                  root_ / "MAIN (rwx------, owner root, group root)\n");
  }
  fs::permissions(root_ / "MAIN", fs::perms::all);
}

// The refused name is echoed with its newline written as \x0A, so the message stays on one line.
TEST_F(UserCommandsTest, ControlBytesInANameAreRefusedByName) {
  const test::ProgramResult added = Admin({"user", "add", "MAIN", "Ann\nSmith"});
  EXPECT_EQ(added.exit_code, 2);
  EXPECT_THAT(added.output,
              HasSubstr("a name cannot hold control bytes (0x00 to 0x1F, 0x7F): \"Ann\\x0ASmith\""));
  EXPECT_THAT(Admin({"user", "add", "MAIN", std::string(61, 'X')}).output, HasSubstr("1 to 60 characters"));
  // Bytes from 128 up are the code page's letters.
  EXPECT_EQ(Admin({"user", "add", "MAIN", "Andr\x82"}).exit_code, 0);
}

TEST_F(UserCommandsTest, MailWhoseCounterHasNoRecordIsNotReportedAsCounted) {
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Mary"}).exit_code, 0);
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Bob"}).exit_code, 0);
  // Bob's USERS.SPM records lost, as a cut-short file leaves them.
  Bytes spm = File("USERS.SPM");
  // Leaves 39 bytes, Mary's three records; Bob's would have been records 4 to 6.
  spm.resize(3 * 13);
  test::WriteFileBytes(root_ / "MAIN/MWORK/USERS.SPM", spm);
  const test::ProgramResult mail = Admin({"user", "mail", "MAIN", "Mary", "Bob", "1"});
  // The sender's count has already gone up and is reported, yet the exit code is 1 because the
  // receiver's was not.
  EXPECT_EQ(mail.exit_code, 1);
  EXPECT_THAT(mail.output, HasSubstr("Mary: user 1, MessagesSent 1\n"));
  EXPECT_THAT(
      mail.output,
      HasSubstr("\"Bob\": user 2 has no record for conference 1 in C:\\MAIN\\MWORK\\USERS.SPM; not counted"));
  EXPECT_EQ(Admin({"user", "waiting", "MAIN", "Bob", "1", "1"}).exit_code, 1);
}

TEST_F(UserCommandsTest, EveryUserCommandAnswersInJson) {
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Mary", "M"}).exit_code, 0);
  // The cases run in order on one board: the mail needs the user added first, and M still works as
  // an alias after the rename. Names come back as typed, so "bob" and not "Bob", and byte 0x82
  // appears as U+0082, which is C2 82 in UTF-8.
  struct Case {
    std::vector<std::string> words;
    test::Json expected;
  } cases[] = {
      {{"user", "add", "MAIN", "Bob\x82"}, {{"user", 2}}},
      {{"user", "find", "MAIN", "m"}, {{"user", 1}}},
      {{"user", "rename", "MAIN", "Mary", "Mary Jones"}, {{"user", 1}}},
      {{"user", "mail", "MAIN", "M", "bob\x82", "2"},
       {{"from", {{"name", "M"}, {"user", 1}, {"MessagesSent", 1}}},
        {"to", {{"name", "bob\xC2\x82"}, {"user", 2}, {"conference", 2}, {"MessagesWaiting", 1}}}}},
      {{"user", "waiting", "MAIN", "Mary Jones", "3", "7"},
       {{"name", "Mary Jones"}, {"user", 1}, {"conference", 3}, {"MessagesWaiting", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    std::vector<std::string> words = {"--json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const test::ProgramResult result = Admin(words);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // With exceptions off, output that is not JSON parses to a discarded value, which fails this
    // comparison and prints the output.
    EXPECT_EQ(test::Json::parse(result.output, nullptr, false), c.expected) << result.output;
  }
}

// The measured fault: with USERS.DAT cut 7 bytes short, add gave out user 2,
// held by a user and its alias. A USERS.DAT that is not whole is refused,
// and the number is the next after the highest of USERS.DAT, USERS.IDX and
// ALIAS.IDX, whichever holds it.
TEST_F(UserCommandsTest, AddGivesNoNumberTwiceWhateverTheDamage) {
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Ann", "Annie"}).output, "1\n");
  ASSERT_EQ(Admin({"user", "add", "MAIN", "Bob", "Bobby"}).output, "2\n");
  const std::string users = root_ / "MAIN/MWORK/USERS.DAT";
  Bytes cut = File("USERS.DAT");
  // 2 * 1024 - 7 = 2041 bytes, the size the message must give.
  cut.resize(cut.size() - 7);
  test::WriteFileBytes(users, cut);
  const test::ProgramResult refused = Admin({"user", "add", "MAIN", "Carol"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.output, HasSubstr("C:\\MAIN\\MWORK\\USERS.DAT holds 2041 bytes, which end inside a "
                                        "1024-byte record"));
  EXPECT_EQ(File("USERS.DAT"), cut);
  // The refusal has to come before the name is entered, or Carol would lead to a number without a
  // record.
  EXPECT_EQ(Admin({"user", "find", "MAIN", "Carol"}).exit_code, 1);

  // A name that leads past the end of USERS.DAT: a new record there would
  // leave blank records between, which the name would then lead to.
  cut.resize(2 * 1024);
  test::WriteFileBytes(users, cut);
  // One index at a time holds the high number, so each must be enough on its own to stop the add.
  for (const char* index_name : {"USERS.IDX", "ALIAS.IDX"}) {
    SCOPED_TRACE(index_name);
    const std::string path = root_ / ("MAIN/MWORK/" + std::string(index_name));
    const Bytes kept = File(index_name);
    const Bytes records = File("USERS.DAT");
    // 2 in the first round and 3 in the second, since each round ends up adding one user.
    const std::string held = std::to_string(records.size() / 1024);
    Bytes index = kept;
    // An index entry is 65 bytes with the user number at offsets 61 and 62, low byte first: 7, 0
    // is user 7.
    Bytes entry(65, 0);
    entry[0] = 'Z';
    entry[61] = 7;
    index.insert(index.end(), entry.begin(), entry.end());  // the slot after the last one held
    test::WriteFileBytes(path, index);
    const test::ProgramResult past = Admin({"user", "add", "MAIN", "Dave"});
    EXPECT_EQ(past.exit_code, 1);
    EXPECT_EQ(past.output,
              "tavrin-admin: the indexes name user 7, past the " + held +
                  " records of C:\\MAIN\\MWORK\\USERS.DAT: no user is added until it is restored "
                  "(see tavrin-admin check)\n");
    EXPECT_EQ(File("USERS.DAT"), records);
    // 65535, what a search gives for a name not found, leads nowhere and is no number to pass.
    entry[61] = entry[62] = 0xFF;
    // Overwrites the planted entry, the last 65 bytes of the image, in place.
    std::copy(entry.begin(), entry.end(), index.end() - 65);
    test::WriteFileBytes(path, index);
    EXPECT_EQ(Admin({"user", "add", "MAIN", std::string("New ") + index_name}).output,
              std::to_string(records.size() / 1024 + 1) + "\n");
    // Read again rather than restored from the earlier copy, which would drop the name the add has
    // just entered. Only the planted 65 bytes are blanked.
    Bytes now = File(index_name);
    std::fill(now.begin() + static_cast<std::ptrdiff_t>(kept.size()),
              now.begin() + static_cast<std::ptrdiff_t>(kept.size()) + 65, 0);
    test::WriteFileBytes(path, now);
  }
  EXPECT_EQ(Admin({"user", "find", "MAIN", "Annie"}).output, "1\n");
  EXPECT_EQ(Admin({"user", "find", "MAIN", "Bobby"}).output, "2\n");
  EXPECT_EQ(File("USERS.DAT").size(), 4 * 1024u);
}

// Shared by the child and the parent: the parent waits for exactly this many numbers from each
// child.
constexpr int kAddsEach = 3;

// Distinct for each pair, as in "User 3-1", so parent and child can work out the same name without
// sending it.
std::string NameOf(int p, int n) { return "User " + std::to_string(p) + "-" + std::to_string(n); }

// args: the drive's host directory and the process's number p. Adds the
// users NameOf(p, n) and sends each one's number.
const test::ChildRole kUserAdder("user-adder", [](test::Channel& channel, const test::ChildArgs& args) {
  const int p = std::stoi(args.at(1));
  // Holds the child until the parent has started the others, so that the adds overlap.
  if (channel.Receive() != "go") return 2;
  for (int n = 0; n < kAddsEach; ++n) {
    const test::ProgramResult added = test::RunAdmin(args.at(0), {"user", "add", "MAIN", NameOf(p, n)});
    if (added.exit_code != 0) return 1;
    // Sends the number without its newline; the parent puts one back when it compares with the
    // output of find.
    channel.Send(added.output.substr(0, added.output.find('\n')));
  }
  return 0;
});

TEST_F(UserCommandsTest, UsersAddedAtOnceGetDistinctNumbersAndAreAllFound) {
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(
        std::make_unique<test::ChildProcess>(kUserAdder, test::ChildArgs{root_.path(), std::to_string(p)}));
  // A separate loop, so that no child begins before the last one has been created.
  for (auto& child : children) child->channel().Send("go");
  std::vector<std::vector<std::string>> numbers(kProcesses);
  std::set<std::string> distinct;
  for (int p = 0; p < kProcesses; ++p) {
    // A child sends in the order it adds, so numbers[p][n] belongs to NameOf(p, n).
    for (int n = 0; n < kAddsEach; ++n) numbers[p].push_back(children[p]->channel().Receive());
    EXPECT_EQ(children[p]->Wait(), 0);
    distinct.insert(numbers[p].begin(), numbers[p].end());
  }
  // The set drops repeats: one number given out twice would leave fewer than 8 * 3 = 24.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kProcesses * kAddsEach));
  // 24 records exactly: two adds sharing a record would make the file shorter, a skipped number
  // longer.
  EXPECT_EQ(File("USERS.DAT").size(), kProcesses * kAddsEach * 1024u);
  EXPECT_EQ(File("USERS.SPM").size(), kProcesses * kAddsEach * 3 * 13u);
  // Distinct numbers are not enough: an index entry overwritten by another process would leave a
  // name that is not found or leads elsewhere.
  for (int p = 0; p < kProcesses; ++p)
    for (int n = 0; n < kAddsEach; ++n)
      EXPECT_EQ(Admin({"user", "find", "MAIN", NameOf(p, n)}).output, numbers[p][n] + "\n") << NameOf(p, n);
}

}  // namespace
