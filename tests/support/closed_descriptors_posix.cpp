/*
 * Holds a directory tree in memory and compares what runs of the same command make of it. TreeOf
 * takes the picture and PutBack restores it, so each run starts from the same files and not from
 * what an earlier one left. The run with the descriptors open gives the expected tree and exit
 * code; the others go through a shell that closes one descriptor first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>

#include "support/child.h"
#include "support/closed_descriptors.h"
#include "support/temp_dir.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// Every file and directory under a root, by its path relative to the root;
// a directory's bytes are empty.
struct Tree {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<std::string> directories;
};

Tree TreeOf(const std::string& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory())
      tree.directories.push_back(name);
    else
      tree.files[name] = ReadFileBytes(entry.path().string());
  }
  // The iterator's order is unspecified; sorting lets two lists be compared directly.
  std::sort(tree.directories.begin(), tree.directories.end());
  return tree;
}

void PutBack(const std::string& root, const Tree& tree) {
  // The root itself stays and just its contents go. Directories are then made before the files
  // that need them.
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  for (const std::string& directory : tree.directories) fs::create_directories(fs::path(root) / directory);
  for (const auto& [name, bytes] : tree.files) WriteFileBytes((fs::path(root) / name).string(), bytes);
}

// The program's own name, the first word, is left out.
std::string Words(const std::vector<std::string>& command) {
  std::string text;
  for (std::size_t i = 1; i < command.size(); ++i) text += (i > 1 ? " " : "") + command[i];
  return text;
}

}  // namespace

void ExpectNothingPrintedReachesAFile(const std::string& root, const std::string& directory,
                                      const std::vector<std::string>& environment,
                                      const std::vector<std::vector<std::string>>& commands) {
  const Tree start = TreeOf(root);
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(Words(command));
    PutBack(root, start);
    const ProgramResult open = RunProgram(command, directory, environment);
    const Tree expected = TreeOf(root);
    for (const char* closing : {"<&-", ">&-", "2>&-"}) {
      SCOPED_TRACE(closing);
      PutBack(root, start);
      // The shell closes the descriptor and becomes the program.
      std::vector<std::string> args = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing,
                                       ProgramPath(command[0])};
      // The shell takes the first word after its script as $0, here the program's path, and these
      // as "$@", so arguments with spaces arrive whole.
      args.insert(args.end(), command.begin() + 1, command.end());
      const ProgramResult closed = RunProgram(args, directory, environment);
      EXPECT_EQ(closed.exit_code, open.exit_code) << open.output;
      const Tree left = TreeOf(root);
      EXPECT_EQ(left.directories, expected.directories);
      for (const auto& [name, bytes] : expected.files) {
        const auto found = left.files.find(name);
        if (found == left.files.end())
          ADD_FAILURE() << name << " is missing";
        else
          EXPECT_TRUE(found->second == bytes)
              << name << " differs from what the run with all three open left";
      }
      // The loop above finds missing and changed files; this one finds files that only the run
      // with a closed descriptor made.
      for (const auto& [name, bytes] : left.files)
        EXPECT_EQ(expected.files.count(name), 1u) << name << " was made";
    }
  }
  PutBack(root, start);
}

}  // namespace test
