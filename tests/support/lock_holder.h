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
  // `shared`: a shared lock, as a search holds the index-wide lock.
  LockHolder(const std::string& dos_path, std::uint32_t offset, std::uint32_t length, bool shared = false);

  // Returns once the range is unlocked.
  void Release();

  // Whether the other node can open the file for writing ("r+b", deny none) now.
  bool CanOpenForWriting();

 private:
  ChildProcess child_;
};

}  // namespace test
