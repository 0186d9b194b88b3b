// DOS paths as text, the same on every host: the entries of DOS_DRIVES, the
// components of a path applied as DOS applies them, and a place on a drive
// written in DOS form. What makes a host directory valid, its normal form and
// how names are looked up are each host's own. Internal to src/platform/.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::internal {

inline constexpr int kDriveCount = 26;

// A place on a drive: the drive (0 for A:) and the names below its root.
struct Location {
  int drive = 0;
  std::vector<std::string> names;
};

bool IsAsciiLetter(char c);
bool IsSeparator(char c);  // '\\' or '/'

// Applies the components of `rest` to `names`, as DOS does: "." stays, ".."
// climbs but never above the root, repeated separators count once.
void ApplyComponents(const char* rest, std::vector<std::string>* names);

// The names of a relative path split at `separator`, empty ones left out.
std::vector<std::string> SplitNames(const std::string& relative, char separator);

// "X:\NAME\NAME".
std::string DosText(const Location& location);

// One LETTER=HOSTDIR entry: the drive (0 for A:) and HOSTDIR as written.
struct DriveEntry {
  int drive = 0;
  std::string directory;
};

// The entries of a DOS_DRIVES value, in order, split at ';', each without the
// white space around it (a value typed with a blank after ';' or read from a
// file with its line end still names its drives). Entries that do not begin
// with a letter and '=' are left out.
std::vector<DriveEntry> DriveEntries(const std::string& value);

// The entries of a DOS_DRIVES value that name no drive, each as written
// without the white space around it: those that DriveEntries leaves out,
// and those whose HOSTDIR `valid` refuses. Empty ones (";;", a final ';')
// are not among them.
std::vector<std::string> RefusedDriveEntries(const std::string& value, bool (*valid)(const std::string&));

// What DOS_DRIVES gives, in words for a sysop, from the drives it names
// (`named`, each as "C: (/srv/bbs)") and the entries that name none
// (`refused`, as written): "DOS_DRIVES names C: (/srv/bbs)", "DOS_DRIVES
// names no drive; its entry "x" is not FORM", "DOS_DRIVES is empty", and
// when no drive is named, the form of an entry with `example`.
std::string DrivesText(const std::vector<std::string>& named, const std::vector<std::string>& refused,
                       const char* form, const char* example);

// Why the DOS path names no drive that exists, given what DOS_DRIVES gives
// (DrivesText): the current directory lies on none, for a path without a
// drive, or its drive is not there.
std::string NoDriveReason(const char* dos_path, const std::string& drives_text);

// The drive of a DOS path and its names below the drive's root, as given:
// kFileNotFound for an empty path, kPathNotFound when its drive does not
// exist or, for a path without a drive, the current directory lies on none.
// `current` finds the current directory's place; it is asked only for a path
// that is relative or names no drive. `exists` tells whether a drive exists.
Status SplitDosPath(const char* dos_path, const std::function<Status(Location*)>& current,
                    const std::function<bool(int drive)>& exists, int* drive,
                    std::vector<std::string>* names);

// Copies `text` and its terminator into `buffer`; kFailed when it does not
// fit in `size` bytes.
Status CopyText(const std::string& text, char* buffer, std::size_t size);

// The drive mapping in force: UseDriveMapping's, else the environment's
// DOS_DRIVES; null when neither is set.
const char* DriveMappingText();

}  // namespace platform::internal
