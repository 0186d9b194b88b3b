// The two data directories of the BBS: the main directory, shared by every
// node, and this node's own directory. Each is a NUL-terminated path of at
// most 80 characters, empty at program start and set by the program before
// any data file is opened.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

namespace tavrin {

extern char MainDirectory[kPathSize];
extern char NodeDirectory[kPathSize];

// Joins `dir` and the relative `name` and opens the result as `file`.
template <typename Record>
std::int16_t OpenInDirectory(DATAFILE<Record>& file, const char* dir, const char* name) {
  char path[kPathSize];
  if (!JoinPath(path, dir, name)) return UnableToOpen(path);
  return file.Open(path);
}

// The two steps that every default configuration file's creation shares.
//
// True when `name` exists in `dir`, whatever it holds: a default file is
// created only where there is no file at all.
inline bool ExistsInDirectory(const char* dir, const char* name) {
  char path[kPathSize];
  return FileExists(MakePath(path, dir, name)) != 0;
}

// Opens `file` at its standard path (creating it), cleans Record with
// `clean`, writes it as record 1 and closes the file.
template <typename File, typename Clean>
void WriteFirstRecord(File& file, Clean clean) {
  file.Open();
  clean(file.Record);
  file.Write(1);
  file.Close();
}

}  // namespace tavrin
