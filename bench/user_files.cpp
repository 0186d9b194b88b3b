/*
 * Builds the index and user record files of the lookup and counter benchmarks and points the data
 * layer's global file objects at them. UserIndex lays out an index in memory, writes it and
 * remembers the layout, which OpenUserIndex then needs to open the file. RunIndex leaves the
 * opening to its caller, while MakeUserFiles writes and opens its files in one call. The opened
 * objects, MainDirectory and ConferenceCount are shared by the whole process, so the latest call
 * decides what the data layer works on.
 */
#include "user_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "dataset/data_set.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {
namespace {

void WriteBytes(const std::string& host_path, const void* bytes, std::size_t size) {
  std::FILE* out = std::fopen(host_path.c_str(), "wb");
  // fclose is checked too, since a write error may show only when the buffered bytes are flushed.
  if (out == nullptr || std::fwrite(bytes, 1, size, out) != size || std::fclose(out) != 0) Die(host_path);
}

void UseMainDirectory() { std::snprintf(MainDirectory, sizeof MainDirectory, "%s", "C:\\MAIN"); }

// Slots run from 1 to kIndexSlots, so the last one wraps to 1, not 0.
std::int32_t NextSlot(std::int32_t s) { return s == kIndexSlots ? 1 : s + 1; }

IndexLayout Make(int names, int misses) {
  IndexLayout layout;
  const std::string file_name = Numbered("U%ld.IDX", names);
  layout.dos_path = "C:\\MAIN\\MWORK\\" + file_name;
  layout.host_path = SharedTree().Host("MAIN/MWORK/" + file_name);

  std::vector<USERSINDEX> slots(kIndexSlots);  // slots[s - 1] is slot s
  const auto occupied = [&slots](std::int32_t s) { return slots[s - 1].Name[0] != '\0'; };
  // Seeded names of one form, which HashName clusters as it clusters any
  // names that differ only near their end.
  std::uint32_t state = 99;
  // Stored names and misses come from one numbered sequence, so no miss can equal a stored name.
  // The misses' probes are counted only after the loop, when the table is complete.
  for (int i = 0; i < names + misses; ++i) {
    state = state * 1664525u + 1013904223u;
    char name[kIndexNameLength + 1];
    std::snprintf(name, sizeof name, "User %05d %08X", i, state);
    Lookup lookup{name, HashName(name) + 1, 1};  // 0..65520 for these names: the home slot less one
    if (i >= names) {
      layout.misses.push_back(lookup);
      continue;
    }
    std::int32_t s = lookup.home;
    // Linear probing: with home slot 10 and slots 10 and 11 taken, the name lands in 12 with 3
    // probes. The table must keep a free slot, or the count for the misses below never ends.
    for (; occupied(s); s = NextSlot(s)) ++lookup.probes;
    std::memcpy(slots[s - 1].Name, name, std::strlen(name) + 1);
    // User numbers follow the order of hits, so hits[i] has number i + 1; the benchmarks check
    // lookups against that.
    slots[s - 1].UserNumber = static_cast<std::uint32_t>(i + 1);
    layout.hits.push_back(lookup);
  }
  // A miss reads its home slot's run and the empty slot that ends it.
  for (Lookup& miss : layout.misses)
    for (std::int32_t s = miss.home; occupied(s); s = NextSlot(s)) ++miss.probes;
  WriteBytes(layout.host_path, slots.data(), slots.size() * sizeof(USERSINDEX));
  return layout;
}

}  // namespace

const IndexLayout& UserIndex(int names, int misses) {
  // Map nodes do not move, so a returned reference stays valid when other sizes are added.
  static std::map<std::pair<int, int>, IndexLayout> layouts;
  auto found = layouts.find({names, misses});
  if (found == layouts.end())
    found = layouts.emplace(std::make_pair(names, misses), Make(names, misses)).first;
  return found->second;
}

void OpenUserIndex(const IndexLayout& layout) {
  const std::string alias = SharedTree().Host("MAIN/MWORK/ALIAS.IDX");
  // The static's initialiser writes the file on the first call only.
  static const bool alias_made = (WriteSparseFile(alias, kIndexSlots * sizeof(USERSINDEX)), true);
  (void)alias_made;
  UseMainDirectory();
  UsersIndexFile.DATAFILE::Open(layout.dos_path.c_str());  // the file of this size, not MWORK\USERS.IDX
  AliasIndexFile.Open(kAliasIndex);
}

Lookup RunIndex(int entries, std::string* dos_path) {
  const std::string file_name = Numbered("RUN%ld.IDX", entries);
  *dos_path = "C:\\MAIN\\MWORK\\" + file_name;
  // With 40 entries the search takes 41 probes: the run and the empty slot that ends it.
  Lookup missing{"NOBODY AT ALL", HashName("NOBODY AT ALL") + 1, entries + 1};
  std::vector<USERSINDEX> slots(kIndexSlots);
  std::int32_t s = missing.home;
  for (int i = 0; i < entries; ++i, s = NextSlot(s)) {
    // Entries are placed by position, not by their own hash, so only the search for the missing
    // name is meaningful.
    std::snprintf(slots[s - 1].Name, sizeof slots[s - 1].Name, "Entry %d", i);
    slots[s - 1].UserNumber = static_cast<std::uint32_t>(i + 1);
  }
  WriteBytes(SharedTree().Host("MAIN/MWORK/" + file_name), slots.data(), slots.size() * sizeof(USERSINDEX));
  return missing;
}

ProbeFigures Probes(const std::vector<Lookup>& lookups) {
  std::vector<int> probes;
  for (const Lookup& lookup : lookups) probes.push_back(lookup.probes);
  std::sort(probes.begin(), probes.end());
  double sum = 0;
  for (const int p : probes) sum += p;
  // For 1000 values this is index 989, the 990th in order. The list must not be empty.
  const std::size_t p99 = (probes.size() * 99 + 99) / 100 - 1;  // the smallest value at or above 99 %
  return {sum / static_cast<double>(probes.size()), probes[std::min(p99, probes.size() - 1)], probes.back()};
}

std::string MakeUserFiles(std::int32_t users, std::int16_t conferences) {
  const BenchTree& tree = SharedTree();
  const std::string spm = tree.Host("MAIN/MWORK/USERS.SPM");
  WriteSparseFile(tree.Host("MAIN/MWORK/USERS.DAT"), static_cast<std::uint64_t>(users) * sizeof(USERSDATA));
  // One record per user and conference: 100 users with 10 conferences make 1000. The cast comes
  // first so that the product is computed in 64 bits.
  WritePatternFile(spm, static_cast<std::uint64_t>(users) * conferences * sizeof(USERSSUPMESSAGES), 3);
  UseMainDirectory();
  ConferenceCount = conferences;
  UsersFile.Open();
  UsersSpmFile.Open();
  return spm;
}

}  // namespace bench
