// A scratch BBS for the tests of `tavrin-admin top`, and the whole tree as
// bytes, to show that the view changed none of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "admin_fixture.h"

namespace test {

inline constexpr const char* kRingText = "hello from node 1";  // 17 bytes

// Every file and directory under `root` with its bytes.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[name + "/"] = "";
    } else {
      const std::vector<std::uint8_t> bytes = ReadFileBytes(entry.path().string());
      tree[name] = std::string(bytes.begin(), bytes.end());
    }
  }
  return tree;
}

// A BBS of two nodes made by init, with ring text put for node 2 by another
// process and the data set's files all there (a check has run once).
class TopFixture : public AdminFixture {
 protected:
  TopFixture() {
    EXPECT_EQ(Admin({"init", "MAIN", "NODE1", "NODE2"}).exit_code, 0);
    EXPECT_EQ(Admin({"user", "add", "MAIN", "Ada Sysop"}).exit_code, 0);
    EXPECT_EQ(Admin({"ring", "put", "MAIN", "2", kRingText}).exit_code, 0);
    EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
  }

  Json OnceJson(const std::vector<std::string>& words) {
    std::vector<std::string> all = {"--json", "--once", "top"};
    all.insert(all.end(), words.begin(), words.end());
    const ProgramResult shown = Admin(all);
    EXPECT_EQ(shown.exit_code, 0) << shown.output;
    Json value = Json::parse(shown.output, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << shown.output;
    return value;
  }
};

}  // namespace test
