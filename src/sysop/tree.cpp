/*
 * Turns a host path into the DOS path held in MainDirectory and proves that a data file is there
 * before an operation relies on it. StartDataSet goes through UseMainDirectory, which converts the
 * path and then looks for the file; the first error ends the chain and is handed up unchanged.
 * MainDirectory is shared state and keeps the new directory even when the file check fails.
 */
#include "sysop/tree.h"

#include <cstdio>

#include "dataset/data_set.h"
#include "platform/platform.h"
#include "sysop/conferences.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

// The caller's buffer is written only after both checks pass, so an error leaves its old content.
Result<Done> ToDosPath(char* dos_path_out, const std::string& host_path) {
  std::string dos_path;
  if (platform::DosPath(host_path, &dos_path) != platform::Status::kOk) {
    const std::string why = platform::WhyOnNoDrive(host_path);
    return NotFound(why.empty() ? host_path + ": not on any DOS drive (see DOS_DRIVES)" : why);
  }
  // A length equal to kPathSize is refused too, as the terminator needs the last byte; snprintf
  // below therefore never cuts the path.
  if (dos_path.size() >= static_cast<std::size_t>(kPathSize))
    return NotFound(host_path + ": its DOS form " + dos_path + " is longer than 80 characters");
  std::snprintf(dos_path_out, kPathSize, "%s", dos_path.c_str());
  return Done{};
}

Result<Done> DataFileExists(const char* directory, const char* name, const std::string& hint) {
  char path[kPathSize];
  if (FileExists(MakePath(path, directory, name)) != 0) return Done{};
  // A file that this user cannot reach is not missing.
  const platform::PathTrouble trouble = platform::ExaminePath(path, platform::OpenMode::kRead);
  if (trouble.status == platform::Status::kAccessDenied)
    return PermissionDenied(std::string("cannot open ") + path +
                            (trouble.reason.empty() ? "" : ": " + trouble.reason));
  // A known reason takes the place of `hint`, since advice about a missing file would mislead when
  // its drive or directory is what is absent.
  if (trouble.status == platform::Status::kPathNotFound && !trouble.reason.empty())
    return NotFound(std::string("no ") + path + ": " + trouble.reason);
  return NotFound(std::string("no ") + path + hint);
}

Result<Done> UseMainDirectory(const std::string& main_directory, const char* name, const std::string& hint) {
  const Result<Done> converted = ToDosPath(MainDirectory, main_directory);
  if (!converted.ok()) return converted;
  return DataFileExists(MainDirectory, name, hint);
}

Result<Done> StartDataSet(const std::string& main_directory) {
  const Result<Done> found = UseMainDirectory(main_directory, "SYSDAT1.DAT", "; init creates it");
  if (!found.ok()) return found;
  // Comes before StartDataSetFiles, so a refusal leaves the data set unstarted.
  const Result<Done> whole = NoConferenceAddStands();
  if (!whole.ok()) return whole;
  StartDataSetFiles();
  return Done{};
}

}  // namespace sysop
