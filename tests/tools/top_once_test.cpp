// tavrin-admin top --once on either build: the nodes it is given or finds,
// and missing files shown as missing, never created.

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "top_fixture.h"

namespace {

using test::Json;
using test::Tree;
using TopOnceTest = test::TopFixture;

TEST_F(TopOnceTest, NodesGivenOrFoundAndMissingFilesAreShownNotCreated) {
  const Json given = OnceJson({"MAIN", "NODE2"});
  ASSERT_EQ(given.at("nodes").size(), 1u);
  EXPECT_EQ(given.at("nodes").at(0).at("directory"), "C:\\NODE2");
  // Without a terminal, one frame of text: the columns fit 80.
  const test::ProgramResult text = Admin({"top", "MAIN"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.output,
              ::testing::HasSubstr("\n   2 C:\\NODE2                     0 5               17  -\n"));
  EXPECT_THAT(text.output, ::testing::HasSubstr("\nusers 1  nodes 2  conferences 0\n"));

  // A directory whose SYSDAT2.DAT names another board is not one of its nodes.
  test::MakeDirectory(root_ / "OTHER");
  EXPECT_EQ(Admin({"init", "OTHER/MAIN", "OTHER"}).exit_code, 0);
  EXPECT_EQ(OnceJson({"MAIN"}).at("nodes").size(), 2u);

  std::filesystem::remove(root_ / "MAIN/MWORK/WHOSON.DAT");
  std::filesystem::remove(root_ / "NODE2/NODE.DAT");
  std::filesystem::remove(root_ / "MAIN/MWORK/USERS.DAT");
  const auto before = Tree(root_.path());
  const Json frame = OnceJson({"MAIN", "NODE1", "NODE2", "NODE3"});
  ASSERT_EQ(frame.at("nodes").size(), 3u);
  EXPECT_EQ(frame.at("nodes").at(0).at("ring").at("state"), "missing");
  EXPECT_EQ(frame.at("nodes").at(1).at("node").at("state"), "missing");
  EXPECT_EQ(frame.at("nodes").at(2).at("node").at("state"), "missing");
  EXPECT_EQ(frame.at("totals").at("users"), nullptr);
  EXPECT_EQ(Tree(root_.path()), before);

  const test::ProgramResult no_main = Admin({"top", "NODE1"});
  EXPECT_EQ(no_main.exit_code, 1);
  EXPECT_THAT(no_main.output, ::testing::HasSubstr("no C:\\NODE1\\SYSDAT1.DAT"));
  EXPECT_EQ(Admin({"top"}).exit_code, 2);
  EXPECT_EQ(Tree(root_.path()), before);
}

}  // namespace
