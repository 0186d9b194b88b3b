#include "user_files.h"

#include <cstdio>
#include <cstring>

#include "dataset/data_set.h"

namespace bench {
namespace {

void WriteBytes(const std::string& host_path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* out = std::fopen(host_path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0)
    Die(host_path);
}

void UseMainDirectory() { std::snprintf(MainDirectory, sizeof MainDirectory, "%s", "C:\\MAIN"); }

}  // namespace

std::vector<std::string> MakeUserIndex(const BenchTree& tree, int names, std::vector<int>* probes) {
  std::vector<USERSINDEX> slots(kIndexSlots);
  std::vector<std::string> stored;
  std::uint32_t state = 99;
  for (int i = 0; i < names; ++i) {
    state = state * 1664525u + 1013904223u;
    char name[kIndexNameLength + 1];
    std::snprintf(name, sizeof name, "User %05d %08X", i, state);
    std::int32_t s = HashName(name);  // 0..65520 for these names: the home slot less one
    int probe = 1;
    while (slots[s].Name[0] != '\0') {
      s = (s + 1) % kIndexSlots;
      ++probe;
    }
    std::memcpy(slots[s].Name, name, std::strlen(name) + 1);
    slots[s].UserNumber = static_cast<std::uint32_t>(i + 1);
    stored.push_back(name);
    probes->push_back(probe);
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(slots.data());
  WriteBytes(tree.Host("MAIN/MWORK/USERS.IDX"), std::vector<std::uint8_t>(first, first + slots.size() * sizeof(USERSINDEX)));
  WriteSparseFile(tree.Host("MAIN/MWORK/ALIAS.IDX"), slots.size() * sizeof(USERSINDEX));
  UseMainDirectory();
  UsersIndexFile.Open(kUserNameIndex);
  AliasIndexFile.Open(kAliasIndex);
  return stored;
}

void MakeUserFiles(const BenchTree& tree, std::int32_t users, std::int16_t conferences) {
  WriteSparseFile(tree.Host("MAIN/MWORK/USERS.DAT"), static_cast<std::uint64_t>(users) * sizeof(USERSDATA));
  WritePatternFile(tree.Host("MAIN/MWORK/USERS.SPM"),
                   static_cast<std::uint64_t>(users) * conferences * sizeof(USERSSUPMESSAGES), 3);
  UseMainDirectory();
  ConferenceCount = conferences;
  UsersFile.Open();
  UsersSpmFile.Open();
}

}  // namespace bench
