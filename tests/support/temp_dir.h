// A temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` joined to the directory with '/'.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Where the helpers here report an I/O failure. The test programs' main makes
// it a failure of the running test; in a program without GoogleTest (bench,
// fuzz) the default writes it to standard error and ends the program.
using FailureReporter = void (*)(const std::string& what);
extern FailureReporter ReportFailure;

// Small host-file helpers for tests; each reports an I/O error. A file that
// WriteFileBytes creates is closed to others, as the programs make theirs.
void MakeDirectory(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
bool HostFileExists(const std::string& path);

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  explicit ScopedEnv(const std::string& name);  // unsets it instead
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// A temporary directory mounted as drive C: (DOS_DRIVES) for the lifetime of
// the object, so that tests name its files with short DOS paths (C:\DATA.DAT).
class ScratchDrive {
 public:
  ScratchDrive() : drives_("DOS_DRIVES", DrivesValue()) {}

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& relative) const { return dir_ / relative; }
  // The DOS_DRIVES value, and the environment entry for a child program.
  std::string DrivesValue() const { return "C=" + dir_.path(); }
  std::string DrivesEntry() const { return "DOS_DRIVES=" + DrivesValue(); }

 private:
  TempDir dir_;
  ScopedEnv drives_;
};

// Changes the process's current directory for the lifetime of the object.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& path);
  ~ScopedCurrentDirectory();
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::string old_path_;
};

}  // namespace test
