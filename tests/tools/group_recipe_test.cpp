// The README's two ways of setting up a tree for a group of users, each
// tried as written by two users of one group with umask 077.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin_fixture.h"
#include "support/child.h"
#include "support/host.h"
#include "support/temp_dir.h"

namespace {

constexpr unsigned kGroup = 64010, kFirst = 64011, kSecond = 64012;
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// tavrin-admin with `words` as user `uid` of the group, with umask 077, at
// the root of drive C: on `root`.
test::ProgramResult As(unsigned uid, const std::string& root, const std::vector<std::string>& words) {
  std::vector<std::string> args = {kSetpriv,
                                   "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(kGroup),
                                   "--clear-groups",
                                   "/bin/sh",
                                   "-c",
                                   "umask 077; exec \"$0\" \"$@\"",
                                   test::ProgramPath(TAVRIN_ADMIN_BINARY)};
  args.insert(args.end(), words.begin(), words.end());
  return test::RunProgram(args, root, {"DOS_DRIVES=C=" + root});
}

// Each way: the directory made for the group and init run by a member, or
// init run by root and the group given to the tree after. Then each user
// adds a user, counts mail and passes ring text to the other, and check
// finds the tree sound.
TEST(GroupRecipe, TwoUsersOfOneGroupRunABoardSetUpEitherWay) {
  if (!test::host::CanBecomeUsers() || access(kSetpriv, X_OK) != 0)
    GTEST_SKIP() << "needs a superuser and setpriv to run processes as other users";
  for (const bool init_as_root : {false, true}) {
    SCOPED_TRACE(init_as_root ? "init as root, then chgrp -R and chmod -R g+rwX"
                              : "mkdir, chgrp, chmod 2770");
    test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the users may pass through
    const std::string root = dir / "bbs";
    const std::vector<std::string> init = {"init", "MAIN", "NODE1", "NODE2"};
    if (init_as_root) {
      ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
      ASSERT_EQ(test::RunAdmin(root, init).exit_code, 0);
      const test::ProgramResult shared = test::RunProgram(
          {"/bin/sh", "-c", "chgrp -R " + std::to_string(kGroup) + " . && chmod -R g+rwX ."}, root);
      ASSERT_EQ(shared.exit_code, 0) << shared.output;
    } else {
      ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
      ASSERT_EQ(chown(root.c_str(), 0, kGroup), 0);
      ASSERT_EQ(chmod(root.c_str(), 02770), 0);
      const test::ProgramResult made = As(kFirst, root, init);
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    EXPECT_EQ(As(kFirst, root, {"user", "add", "MAIN", "ANN"}).output, "1\n");
    EXPECT_EQ(As(kSecond, root, {"user", "add", "MAIN", "BOB"}).output, "2\n");
    EXPECT_EQ(As(kFirst, root, {"conf", "add", "MAIN"}).exit_code, 0);
    const test::ProgramResult mail = As(kSecond, root, {"user", "mail", "MAIN", "BOB", "ANN", "1"});
    EXPECT_EQ(mail.output, "BOB: user 2, MessagesSent 1\nANN: user 1, conference 1, MessagesWaiting 1\n");
    EXPECT_EQ(As(kFirst, root, {"ring", "put", "MAIN", "2", "for node 2"}).exit_code, 0);
    EXPECT_EQ(As(kSecond, root, {"ring", "get", "MAIN", "2"}).output, "for node 2");
    const test::ProgramResult check = As(kSecond, root, {"check", "MAIN"});
    EXPECT_EQ(check.exit_code, 0) << check.output;
  }
}

}  // namespace
