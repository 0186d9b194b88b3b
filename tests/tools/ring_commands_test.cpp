/*
 * Runs the ring and msg commands of tavrin-admin on a fresh two-node tree and checks their output,
 * exit codes and effect on the files. One command's result reaches the next only through
 * WHOSON.DAT, so the order of calls within a test matters: a get empties what the puts before it
 * stored. ShowJson and raw file reads look at the same data from the side. Exit code 1 stands for
 * a request that was understood but refused or found nothing, 2 for words the command does not
 * accept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A BBS of two nodes made by init on a scratch drive C:.
class RingCommandsTest : public test::AdminFixture {
 protected:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  RingCommandsTest() {
    const test::ProgramResult init = Admin({"init", "MAIN", "NODE1", "NODE2"});
    EXPECT_EQ(init.exit_code, 0) << init.output;
  }
};

TEST_F(RingCommandsTest, PutTextsComeBackFromGetAsTheyWerePut) {
  const std::string bytes = std::string("hello ") + "\x01\xFF" + " world";
  ASSERT_EQ(Admin({"ring", "put", "MAIN", "2", "hello "}).exit_code, 0);
  ASSERT_EQ(Admin({"ring", "put", "MAIN", "2", "\x01\xFF world"}).exit_code, 0);

  test::Json record = ShowJson("MAIN/MWORK/WHOSON.DAT", "2");
  // The second put appends to the first: 6 + 8 = 14 bytes. RingGet stays 0 because show only
  // looks, so the get below still finds everything.
  EXPECT_EQ(record["UnreadCount"], 14);
  EXPECT_EQ(record["Unread"], "68 65 6C 6C 6F 20 01 FF 20 77 6F 72 6C 64");
  EXPECT_EQ(record["RingPut"], 14);
  EXPECT_EQ(record["RingGet"], 0);
  EXPECT_EQ(record["Reserved"]["nonzero"], 0);

  const test::ProgramResult got = Admin({"ring", "get", "MAIN", "2"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.output, bytes);
  EXPECT_EQ(Admin({"ring", "get", "MAIN", "2"}).output, "") << "drained";
  EXPECT_EQ(Admin({"ring", "get", "MAIN", "1"}).output, "") << "node 1 has a ring of its own";
}

TEST_F(RingCommandsTest, RefusedPutsAndMissingRecordsChangeNothing) {
  const Bytes before = test::ReadFileBytes(root_ / "MAIN/MWORK/WHOSON.DAT");
  // With two nodes, 3, 0 and -1 are numbers without a record and give 1, whereas 40000 is turned
  // down like the word "one" and gives 2.
  struct Case {
    std::vector<std::string> words;
    int exit_code;
  } cases[] = {
      {{"ring", "put", "MAIN", "3", "x"}, 1},     {{"ring", "get", "MAIN", "0"}, 1},
      {{"ring", "put", "MAIN", "-1", "x"}, 1},    {{"ring", "put", "MAIN", "1", std::string(1024, 'x')}, 1},
      {{"ring", "put", "MAIN", "1"}, 2},          {{"ring", "get", "MAIN", "one"}, 2},
      {{"ring", "put", "MAIN", "40000", "x"}, 2}, {{"ring", "take", "MAIN", "1"}, 2},
  };
  for (const Case& c : cases) {
    // Each case needs at least four words, since words[3] is read here.
    SCOPED_TRACE(c.words[1] + " " + c.words[3]);
    EXPECT_EQ(Admin(c.words).exit_code, c.exit_code);
  }
  EXPECT_EQ(test::ReadFileBytes(root_ / "MAIN/MWORK/WHOSON.DAT"), before);
  // Equal put and get positions mean an empty ring, so 1024 bytes of space hold at most 1023 of
  // text.
  EXPECT_EQ(Admin({"ring", "put", "MAIN", "1", std::string(1023, 'x')}).exit_code, 0) << "exactly full";
  const test::ProgramResult full = Admin({"ring", "put", "MAIN", "1", "y"});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.output, "tavrin-admin: the ring of node 1 has no room for 1 byte; nothing was put\n");
  EXPECT_EQ(Admin({"ring", "get", "MAIN", "1"}).output, std::string(1023, 'x'));
}

TEST_F(RingCommandsTest, MsgFindPrintsTheRecordOfTheSearch) {
  Bytes file(3 * 1024, 0);
  const std::int32_t numbers[] = {10, 20, 30}, keys[] = {7, 8, 7};
  for (int i = 0; i < 3; ++i) {
    // The buffer starts as zeros, so setting the lowest byte is enough for these small values;
    // ShowJson at the end reads them back as 20 and 8.
    file[i * 1024 + 303] = static_cast<std::uint8_t>(numbers[i]);
    file[i * 1024 + 315] = static_cast<std::uint8_t>(keys[i]);
  }
  test::WriteFileBytes(root_ / "MAIN/MWORK/M0007.HDR", file);
  // The answer is the 1-based record of the first number not below the one asked for: 15 finds 20
  // in record 2. A further word must match the key as well, so 15 with key 7 passes over record 2
  // (key 8) and gives 3, and 25 with key 8 finds nothing.
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"msg", "find", "MAIN", "7", "15"}, 0, "2\n"},   {{"msg", "find", "MAIN", "7", "-5"}, 0, "1\n"},
      {{"msg", "find", "MAIN", "7", "31"}, 1, ""},      {{"msg", "find", "MAIN", "7", "15", "7"}, 0, "3\n"},
      {{"msg", "find", "MAIN", "7", "25", "8"}, 1, ""}, {{"msg", "find", "MAIN", "8", "1"}, 1, ""},
      {{"msg", "find", "MAIN", "7", "x"}, 2, ""},       {{"msg", "look", "MAIN", "7", "1"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    SCOPED_TRACE(line);
    const test::ProgramResult found = Admin(c.words);
    EXPECT_EQ(found.exit_code, c.exit_code) << found.output;
    // Output is compared only on success; the empty strings of the failing cases are not checked.
    if (c.exit_code == 0) {
      EXPECT_EQ(found.output, c.output);
    }
  }
  EXPECT_FALSE(test::HostFileExists(root_ / "MAIN/MWORK/M0008.HDR")) << "a search creates no header file";

  test::Json header = ShowJson("MAIN/MWORK/M0007.HDR", "2");
  EXPECT_EQ(header["MessageNumber"], 20);
  EXPECT_EQ(header["HdrLong315"], 8);
  EXPECT_EQ(header["HdrArea319"]["nonzero"], 0);
}

}  // namespace
