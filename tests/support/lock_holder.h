// Another node holding a byte range of one file locked: a child process with
// a deny-none read open of its own, which keeps the lock until told to
// release it or until the holder is destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "support/child.h"

namespace test {

class LockHolder {
 public:
  LockHolder(const std::string& dos_path, std::uint32_t offset, std::uint32_t length);

  // Returns once the range is unlocked.
  void Release();

  // Whether the other node can open the file for writing ("r+b", deny none) now.
  bool CanOpenForWriting();

 private:
  ChildProcess child_;
};

}  // namespace test
