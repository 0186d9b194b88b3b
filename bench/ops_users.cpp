// FindUser, a miss behind a run of entries, and AdjustWaitingAll for the
// system-call count.
#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "ops.h"
#include "record_files.h"
#include "user_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {
namespace {

// Names sampled across the whole table (a stride prime to the count), as the
// benchmark visits them, not the first ones stored, which mostly sit in their
// home slots.
void SampledLookups(const std::vector<Lookup>& lookups, long count) {
  std::size_t i = 0;
  for (long n = 0; n < count; ++n) {
    i = (i + 7919) % lookups.size();
    FindUser(lookups[i].name.c_str());
  }
}

void Hits(long count) {
  const IndexLayout& layout = UserIndex(30000);
  OpenUserIndex(layout);
  SetLocking(true);
  SampledLookups(layout.hits, count);
}

void Misses(long count) {
  const IndexLayout& layout = UserIndex(30000);
  OpenUserIndex(layout);
  SetLocking(true);
  SampledLookups(layout.misses, count);
}

void MissBehindRun(long count) {
  std::string dos_path;
  const Lookup missing = RunIndex(40, &dos_path);
  UsersIndexFile.DATAFILE::Open(dos_path.c_str());
  SetLocking(true);
  for (long n = 0; n < count; ++n) UsersIndexFile.FindName(missing.name.c_str());
}

void AdjustAll(long count) {
  MakeUserFiles(100, 10);
  SetLocking(true);
  for (long i = 0; i < count; ++i) AdjustWaitingAll(4, i % 2 == 0 ? 1 : -1);
}

const OperationRegistration kOperations[] = {
    OperationRegistration(
        {"FindUser/hit", Hits, "lookup of a stored name, 30000 names, sampled across the table"}),
    OperationRegistration({"FindUser/miss", Misses, "lookup of a name not stored, 30000 names"}),
    OperationRegistration(
        {"FindName/miss_behind_40", MissBehindRun, "USERS.IDX search for a name behind 40 entries"}),
    OperationRegistration({"AdjustWaitingAll/100", AdjustAll, "call over 100 users"}),
};

}  // namespace
}  // namespace bench
