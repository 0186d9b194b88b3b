/*
 * Implements the file helpers and the scoped objects that change the temporary directory,
 * environment or current directory and undo it on destruction. Failures go through the replaceable
 * ReportFailure pointer. A replacement may return, so code after a report still runs.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/host.h"

namespace test {

namespace {

void ExitOnFailure(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::exit(2);
}

}  // namespace

FailureReporter ReportFailure = ExitOnFailure;

TempDir::TempDir() : path_(host::MakeTempDirectory()) {
  if (path_.empty()) ReportFailure("no temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The empty path of a failed creation is skipped, and the error code keeps the destructor from
  // throwing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void MakeDirectory(const std::string& path) {
  std::error_code error;
  // Missing parents are made too, and an existing directory is no error.
  std::filesystem::create_directories(path, error);
  if (error) ReportFailure(path + ": " + error.message());
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code error;
  // Asked before the stream opens, since opening creates the file; an existing file keeps its
  // permissions.
  const bool created = !std::filesystem::exists(path, error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return ReportFailure(path + ": cannot be created");
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ReportFailure(path + ": cannot be written");
  // Closed to others, as the programs make their files, whatever the umask.
  if (created)
    std::filesystem::permissions(path, std::filesystem::perms::others_all,
                                 std::filesystem::perm_options::remove, error);
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // If the reporter returns, the unopened stream yields an empty vector.
  if (!in) ReportFailure(path + ": cannot be read");
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HostFileExists(const std::string& path) {
  std::error_code error;
  // A failed query gives false.
  return std::filesystem::exists(path, error);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    had_value_ = true;
    // Copied before the change, which may invalidate the pointer from getenv.
    old_value_ = old;
  }
  host::SetEnv(name, value);
}

ScopedEnv::ScopedEnv(const std::string& name) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    had_value_ = true;
    old_value_ = old;
  }
  host::UnsetEnv(name);
}

ScopedEnv::~ScopedEnv() {
  // had_value_ tells a variable that was unset from one that was empty. Nested objects on one name
  // must end in reverse order to restore the first value.
  if (had_value_)
    host::SetEnv(name_, old_value_);
  else
    host::UnsetEnv(name_);
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& path) {
  std::error_code error;
  // Must be read before the change below, as the destructor returns to it.
  old_path_ = std::filesystem::current_path(error).string();
  std::filesystem::current_path(path, error);
  if (error) ReportFailure(path + ": " + error.message());
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
  std::error_code error;
  std::filesystem::current_path(old_path_, error);
}

}  // namespace test
