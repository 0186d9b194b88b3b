// The user files of the index and counter figures, written byte by byte and
// opened through the data set's global objects with MainDirectory C:\MAIN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_tree.h"

namespace bench {

// A name to look up, where its search starts and how many slots of USERS.IDX
// it reads: home slot to its own slot for a stored name, home slot to the
// empty slot that ends the run for a name that is not stored.
struct Lookup {
  std::string name;
  std::int32_t home;  // 1..65521
  int probes;
};

// An index file of 65521 slots and what a lookup of each name meets in it.
struct IndexLayout {
  std::string dos_path;  // C:\MAIN\MWORK\U<names>.IDX
  std::string host_path;
  std::vector<Lookup> hits;    // every stored name, user numbers 1 on
  std::vector<Lookup> misses;  // names of the same form that are not stored
};

// Stores `names` seeded names ("User 00017 3A9F01C2"), each in the first free
// slot from its home slot as AddName would, in a file of its own in
// SharedTree(); `misses` further names of the same form are left out. Made
// once per process and size.
const IndexLayout& UserIndex(int names, int misses = 1000);

// Opens UsersIndexFile on the layout's file and AliasIndexFile on an empty
// ALIAS.IDX of 65521 slots.
void OpenUserIndex(const IndexLayout& layout);

// An index file C:\MAIN\MWORK\RUN<entries>.IDX whose only entries fill
// the `entries` slots from the returned name's home slot on; the name itself
// is not stored. Its DOS path goes to `dos_path`.
Lookup RunIndex(int entries, std::string* dos_path);

// The mean, the 99th percentile and the largest of the lookups' probes.
struct ProbeFigures {
  double mean;
  int p99;
  int max;
};
ProbeFigures Probes(const std::vector<Lookup>& lookups);

// USERS.DAT of `users` records (sparse: only its length counts) and USERS.SPM
// of users x conferences records; ConferenceCount set, both files opened.
// Both live in SharedTree(); returns the host path of USERS.SPM.
std::string MakeUserFiles(std::int32_t users, std::int16_t conferences);

}  // namespace bench
