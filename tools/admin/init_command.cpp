// init MAINDIR NODEDIR...: sets up a BBS, creating only what is missing.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "admin/admin.h"
#include "dataset/data_set.h"

namespace {

// Creates the directory and its work subdirectory where they are missing.
bool MakeDirectories(const std::string& directory, const char* work) {
  const std::filesystem::path base(directory);
  for (const std::filesystem::path& path : {base, base / work}) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) continue;
    if (!std::filesystem::create_directory(path, error)) {
      admin::DataError("cannot create the directory " + path.string() + ": " + error.message());
      return false;
    }
    std::printf("created directory %s\n", path.string().c_str());
  }
  return true;
}

bool Exists(const char* directory, const char* name) {
  char path[kPathSize];
  return FileExists(MakePath(path, directory, name)) != 0;
}

bool CreateSystemRecord() {
  if (Exists(MainDirectory, "SYSDAT1.DAT")) return false;
  SysDat1File.CreateDefault();
  std::printf("created %s\n", SysDat1File.FileName);
  return true;
}

// Unlike the default, which names the node directory itself, this SYSDAT2.DAT
// names the BBS's main directory.
bool CreateMainPathRecord() {
  if (Exists(NodeDirectory, "SYSDAT2.DAT")) return false;
  std::memset(&SysDat2File.Record, 0, sizeof SysDat2File.Record);
  std::snprintf(SysDat2File.Record.MainPath, sizeof SysDat2File.Record.MainPath, "%s", MainDirectory);
  SysDat2File.Open();
  SysDat2File.Write(1);
  SysDat2File.Close();
  std::printf("created %s\n", SysDat2File.FileName);
  return true;
}

// A zero who's-on record for the node (and for any lower number still
// missing), so that the rings of a new node work at once.
void CreateWhosOnRecord(std::int16_t node_number) {
  WhosOnFile.Open();
  std::memset(&WhosOnFile.Record, 0, sizeof WhosOnFile.Record);
  for (std::int32_t n = WhosOnFile.Count() + 1; n <= node_number; ++n) {
    WhosOnFile.Write(n);
    std::printf("created %s record %d\n", WhosOnFile.FileName, static_cast<int>(n));
  }
  WhosOnFile.Close();
}

bool CreateNodeRecord() {
  if (Exists(NodeDirectory, "NODE.DAT")) return false;
  NodeFile.CreateDefault();
  std::printf("created %s (node %d)\n", NodeFile.FileName, NodeFile.Record.NodeNumber);
  CreateWhosOnRecord(NodeFile.Record.NodeNumber);
  return true;
}

int RunInit(const std::vector<std::string>& words) {
  if (words.size() < 2)
    return admin::UsageError("init needs a main directory and at least one node directory");
  // Every path is checked before anything is created.
  std::vector<std::array<char, kPathSize>> dos_paths(words.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!admin::ToDosPath(dos_paths[i].data(), words[i])) return admin::kDataError;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!MakeDirectories(words[i], i == 0 ? "MWORK" : "NWORK")) return admin::kDataError;

  std::memcpy(MainDirectory, dos_paths[0].data(), kPathSize);
  DetectShare();
  bool created = CreateSystemRecord();
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::memcpy(NodeDirectory, dos_paths[i].data(), kPathSize);
    created |= CreateMainPathRecord();
    created |= CreateNodeRecord();
  }
  if (!created) std::printf("nothing created: every data file exists\n");
  return admin::kOk;
}

const admin::Registration kInit{
    admin::Command{"init", "init MAINDIR NODEDIR...",
                   "sets up a BBS: the directories and default files that are missing", RunInit}};

}  // namespace
