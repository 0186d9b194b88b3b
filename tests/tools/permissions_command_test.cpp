// What init and check make of a tree that users outside its group could
// reach: init closes what it creates and says why, check names what others
// may open or write and the command that closes it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "admin_fixture.h"

namespace {

using ::testing::HasSubstr;

class PermissionsCommandTest : public test::AdminFixture {
 protected:
  // Every entry of the tree under `relative` that others may reach, one a line.
  std::string OpenToOthers(const std::string& relative) {
    std::string open;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / relative)) {
      struct stat info;
      if (stat(entry.path().c_str(), &info) == 0 && (info.st_mode & 0007) != 0)
        open += entry.path().string() + "\n";
    }
    return open;
  }
};

// The measured fault: in a world-writable root, init's directories were
// drwxrwsrwx and its files 0666.
TEST_F(PermissionsCommandTest, InitInAnOpenDirectoryClosesWhatItMakesAndSaysWhy) {
  const struct {
    mode_t root;
    const char* said;
  } kCases[] = {
      {01777, "closed to others although they may write "},
      {0777, "closed to others although they may write "},
      {0755, "closed to others although they may read "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.root));
    std::filesystem::remove_all(root_ / "MAIN");
    std::filesystem::remove_all(root_ / "NODE1");
    ASSERT_EQ(chmod(root_.path().c_str(), c.root), 0);
    const test::ProgramResult init = Admin({"init", "MAIN", "NODE1"});
    ASSERT_EQ(init.exit_code, 0) << init.output;
    EXPECT_THAT(init.output, HasSubstr("created directory C:\\MAIN, " + std::string(c.said) + root_.path()));
    EXPECT_THAT(init.output, HasSubstr("created directory C:\\MAIN\\MWORK\n"));
    EXPECT_EQ(Admin({"user", "add", "MAIN", "ANN"}).exit_code, 0);
    EXPECT_EQ(OpenToOthers("MAIN") + OpenToOthers("NODE1"), "");
    EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
  }
  ASSERT_EQ(chmod(root_.path().c_str(), 0700), 0);
}

// The measured fault: after chmod o+rX a stranger's read lock held a node up
// for seconds, and nothing said so. Check names the entry (a lock file
// first), and the command it names closes the tree.
TEST_F(PermissionsCommandTest, CheckNamesWhatOthersMayReachAndTheCommandThatClosesIt) {
  ASSERT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0);
  ASSERT_EQ(Admin({"user", "add", "MAIN", "ANN"}).exit_code, 0);
  const std::string main = root_ / "MAIN";
  const std::string closing = "chmod -R o-rwx " + main + " closes the tree";
  const struct {
    const char* name;
    const char* change;
    const char* said;
  } kCases[] = {
      {"MAIN/MWORK/USERS.DAT", "o+r",
       "may read C:\\MAIN\\MWORK\\USERS.DAT: a stranger's lock could hold up every node"},
      {"MAIN/MWORK/USERS.DAT", "o+w", "may write C:\\MAIN\\MWORK\\USERS.DAT: a stranger could lock, replace"},
      {"MAIN/MWORK", "o+w", "may write C:\\MAIN\\MWORK: a stranger could lock, replace"},
      {"MAIN", "o+rX", ""},  // a directory others may only read or search exposes nothing itself
      {"MAIN", "-R o+rX", "may read C:\\MAIN\\SHARING.LCK and "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.change);
    ASSERT_EQ(std::system(("chmod " + std::string(c.change) + " " + (root_ / c.name)).c_str()), 0);
    const test::ProgramResult check = Admin({"check", "MAIN"});
    if (*c.said == '\0') {
      EXPECT_EQ(check.exit_code, 0) << check.output;
    } else {
      EXPECT_NE(check.exit_code, 0);
      EXPECT_THAT(check.output, HasSubstr("C:\\MAIN: users outside its group " + std::string(c.said)));
      EXPECT_THAT(check.output, HasSubstr(closing));
    }
    ASSERT_EQ(std::system(("chmod -R o-rwx " + main).c_str()), 0);
    EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
  }
}

}  // namespace
