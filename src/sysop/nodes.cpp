/*
 * Reads and changes a node's own record, and looks through the directories around a main directory
 * for nodes that place it elsewhere. The record functions share the data layer's NodeDirectory:
 * ReadNodeRecord sets it, and ChangeNodeRecord relies on that by calling it first. The search
 * works on two forms of each path, the DOS form for comparing names and the host form for telling
 * whether two names reach the same directory.
 */
#include "sysop/nodes.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dataset/data_set.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "sysop/tree.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

Result<NODEDATA> ReadNodeRecord(const std::string& node_directory) {
  const Result<Done> converted = ToDosPath(NodeDirectory, node_directory);
  if (!converted.ok()) return converted.error();
  // Comes before the open, so that a wrong directory ends in an error and no NODE.DAT is made
  // there.
  const Result<Done> found = DataFileExists(NodeDirectory, "NODE.DAT", "; init creates it");
  if (!found.ok()) return found.error();
  DetectShare(NodeDirectory);
  NODE_DAT node;
  node.Open();
  const bool read = node.ReadIfPresent(1);
  node.Close();
  if (!read) return NotFound(std::string(node.FileName) + " holds no record");
  return node.Record;
}

Result<NODEDATA> ChangeNodeRecord(const std::string& node_directory,
                                  const std::function<void(NODEDATA& record)>& change) {
  // The record read here is dropped; the call serves to set NodeDirectory and to make sure that
  // record 1 exists. The copy that gets changed is read again below, under the lock that the write
  // needs.
  const Result<NODEDATA> present = ReadNodeRecord(node_directory);
  if (!present.ok()) return present.error();
  NODE_DAT node;
  node.Open();
  // Must be set before the read, which then keeps the record's lock; without it another process
  // could write between the read and the write, and its change would be lost.
  HoldLock = 1;
  node.Read(1);
  change(node.Record);
  CleanNodeRecord(node.Record);
  node.Write(1);
  node.Close();
  return node.Record;
}

namespace {

// A DOS path upper-cased, without a trailing backslash.
std::string Folded(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  for (char& c : path) c = platform::AsciiUpper(c);
  return path;
}

// C:\BBS\MAIN and C:MAIN both give MAIN. With neither separator present, npos + 1 wraps to 0 and
// the whole string comes back.
std::string LastName(const std::string& folded) { return folded.substr(folded.find_last_of("\\:") + 1); }

// The main path of a node directory's SYSDAT2.DAT, or empty.
std::string NamedMain(const std::string& sysdat2) {
  const platform::OpenResult file =
      platform::Open(sysdat2.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
  if (file.status != platform::Status::kOk) return {};
  // Zeroed first, so a file shorter than the field gives the text it has, or an empty string;
  // strnlen below bounds a field filled to its last byte.
  char main_path[sizeof(SYSDAT2DATA::MainPath)] = {};
  platform::Read(file.stream, main_path, sizeof main_path);
  platform::Close(file.stream);
  return std::string(main_path, strnlen(main_path, sizeof main_path));
}

// The main directory's host path, without a trailing separator; empty when
// it lies on no drive.
std::filesystem::path MainHost(const std::string& main_dos) {
  std::string host;
  if (platform::HostPath(main_dos.c_str(), &host) != platform::Status::kOk) return {};
  std::filesystem::path main(host);
  // /srv/main/ has no filename part, and its parent_path is /srv/main; without this step the
  // parent taken later would be the main directory itself.
  return main.has_filename() ? main : main.parent_path();
}

}  // namespace

std::vector<std::string> DirectoriesBesideAndIn(const std::string& main_dos) {
  std::vector<std::string> found;
  namespace fs = std::filesystem;
  const fs::path main = MainHost(main_dos);
  if (main.empty()) return found;
  for (const fs::path& parent : {main.parent_path(), main}) {
    // Two error codes, because a failed type check on one entry should skip that entry alone,
    // while an error in `error` ends the listing of this parent.
    std::error_code error, kind;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      std::string dos;
      if (it->is_directory(kind) && it->path() != main &&
          platform::DosPathReaching(it->path().string(), &dos) == platform::Status::kOk)
        found.push_back(dos);
    }
  }
  return found;
}

std::vector<MainNamedElsewhere> NodesNamingTheMainElsewhere(const std::string& main_dos) {
  std::vector<MainNamedElsewhere> found;
  namespace fs = std::filesystem;
  const fs::path main = MainHost(main_dos);
  const std::string wanted = Folded(main_dos);
  for (const std::string& dos : DirectoriesBesideAndIn(main_dos)) {
    const std::string sysdat2 = dos + "\\SYSDAT2.DAT";
    const std::string named = NamedMain(sysdat2);
    const std::string folded = Folded(named);
    // A different last name means a node of some other main directory, and an equal full path
    // means agreement; neither is reported.
    if (named.empty() || folded == wanted || LastName(folded) != LastName(wanted)) continue;
    std::string named_host;
    const bool on_drive = platform::HostPath(named.c_str(), &named_host) == platform::Status::kOk;
    // Different DOS spellings may still lead to one host directory, which is no conflict.
    if (on_drive && fs::path(named_host) == main) continue;
    const std::string where = on_drive ? "makes " + named_host : "makes a path that does not exist";
    found.push_back({sysdat2, "names the main directory " + named + ", which the drive mapping in use (" +
                                  platform::DriveMappingInUse() + ") " + where + ", not " + main.string() +
                                  " (" + main_dos + "): the tree was made under another mapping"});
  }
  // A directory listing comes in no fixed order, so the sort keeps the answer the same from run to
  // run.
  std::sort(found.begin(), found.end(),
            [](const MainNamedElsewhere& a, const MainNamedElsewhere& b) { return a.sysdat2 < b.sysdat2; });
  return found;
}

}  // namespace sysop
