// A small BBS written byte by byte for tests, on a scratch drive C: mounted
// while the tree lives: C:\MAIN with MWORK\ and a SYSDAT1.DAT of
// one record, and C:\NODE1 with NWORK\, SYSDAT2.DAT naming C:\MAIN and a
// NODE.DAT of one record. Files are made from the layouts by hand, not by the
// code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test {

class BbsTree {
 public:
  BbsTree();

  std::string MainHost(const std::string& name = "") const { return Join(root_ / "MAIN", name); }
  std::string NodeHost(const std::string& name = "") const { return Join(root_ / "NODE1", name); }
  const std::string& root() const { return root_.path(); }
  // The DOS_DRIVES entry that mounts the tree as drive C: in a child program.
  std::string DrivesEntry() const { return root_.DrivesEntry(); }

  // SYSDAT2.DAT of 256 bytes whose MainPath is `main_path`.
  void WriteSysdat2(const std::string& main_path);
  // A 4096-byte record with every byte set from a seeded pattern.
  static std::vector<std::uint8_t> PatternRecord(std::uint32_t seed, std::size_t size = 4096);

 private:
  static std::string Join(const std::string& dir, const std::string& name) {
    return name.empty() ? dir : dir + "/" + name;
  }
  ScratchDrive root_;
};

}  // namespace test
