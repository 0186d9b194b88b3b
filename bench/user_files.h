// The user files of the index and counter figures, written byte by byte and
// opened through the data set's global objects with MainDirectory C:\MAIN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_tree.h"

namespace bench {

// A USERS.IDX of 65521 slots holding `names` seeded names, user numbers 1 on,
// each in the first free slot from its home slot; an empty ALIAS.IDX of the
// same size. Both index objects are opened. Returns the names and, in
// `probes`, the slots a lookup of each reads (home slot to its own, inclusive).
std::vector<std::string> MakeUserIndex(const BenchTree& tree, int names, std::vector<int>* probes);

// USERS.DAT of `users` records (sparse: only its length counts) and USERS.SPM
// of users x conferences records; ConferenceCount set, both files opened.
void MakeUserFiles(const BenchTree& tree, std::int32_t users, std::int16_t conferences);

}  // namespace bench
