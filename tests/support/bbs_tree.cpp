/*
 * Fills a test tree with the directories and fixed-size records it starts from, the same bytes in
 * every run.
 */
#include "support/bbs_tree.h"

#include <cstring>

namespace test {

BbsTree::BbsTree() {
  MakeDirectory(MainHost("MWORK"));
  MakeDirectory(NodeHost("NWORK"));
  WriteFileBytes(MainHost("SYSDAT1.DAT"), PatternRecord(1));
  WriteSysdat2("C:\\MAIN");
  WriteFileBytes(NodeHost("NODE.DAT"), PatternRecord(2));
}

void BbsTree::WriteSysdat2(const std::string& main_path) {
  std::vector<std::uint8_t> record(256, 0);
  // At most 81 bytes are copied and the rest of the record stays zero; C:\MAIN takes 7.
  std::memcpy(record.data(), main_path.data(), main_path.size() < 81 ? main_path.size() : 81);
  WriteFileBytes(NodeHost("SYSDAT2.DAT"), record);
}

std::vector<std::uint8_t> BbsTree::PatternRecord(std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat quickly.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace test
