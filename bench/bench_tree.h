// A scratch BBS directory for the benchmarks: a temporary host directory
// mounted as drive C: through DOS_DRIVES, with C:\MAIN\MWORK in it, removed
// with everything in it at the end.
#pragma once

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace bench {

class BenchTree {
 public:
  BenchTree();

  // The host path of `name` under the tree's root ("MAIN/MWORK/USERS.IDX").
  std::string Host(const std::string& name) const { return drive_ / name; }

 private:
  test::ScratchDrive drive_;  // the tests' scratch drive C:
};

// The one tree of a benchmark process: DOS_DRIVES names a single drive C:,
// so every figure's files live side by side in it.
BenchTree& SharedTree();

// Writes `bytes` bytes of a seeded pattern to a new host file; exits the
// program with a message when the file cannot be written.
void WritePatternFile(const std::string& host_path, std::uint64_t bytes, std::uint32_t seed);

// Makes a host file of `bytes` bytes that reads as zeros, without writing them.
void WriteSparseFile(const std::string& host_path, std::uint64_t bytes);

// A host descriptor opened for reading and writing, closed at the end.
class HostFile {
 public:
  explicit HostFile(const std::string& host_path);
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `format` with its one %ld filled in: "U%ld.IDX" and 30000 give U30000.IDX.
std::string Numbered(const char* format, long n);

// Ends the program with `message` and the errno text.
[[noreturn]] void Die(const std::string& message);

}  // namespace bench
