// The two data directories of the BBS: the main directory, shared by every
// node, and this node's own directory. Each is a NUL-terminated path of at
// most 80 characters, empty at program start and set by the program before
// any data file is opened.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

extern char MainDirectory[kPathSize];
extern char NodeDirectory[kPathSize];

// Joins `dir` and the relative `name` and opens the result as `file`.
template <typename Record>
std::int16_t OpenInDirectory(DATAFILE<Record>& file, const char* dir, const char* name) {
  char path[kPathSize];
  if (!JoinPath(path, dir, name)) return UnableToOpen(path);
  return file.Open(path);
}
