// FindUser in 65521-slot indexes of 1,000, 30,000 and 60,000 names, names
// that are stored and names that are not, the stored ones beside the floor of
// the same slot reads; AdjustWaitingAll over 1,000, 8,000 and 64,000 users
// with 10 conferences beside a raw loop over the same records.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench_tree.h"
#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "floors.h"
#include "record_files.h"
#include "user_files.h"

namespace bench {
namespace {

constexpr std::int16_t kConferences = 10;
constexpr std::int16_t kConference = 4;

// A stride prime to every count visits every name, in an order unrelated to
// the slots.
constexpr std::size_t kStride = 7919;

void Lookups(benchmark::State& state, bool stored) {
  const IndexLayout& layout = UserIndex(static_cast<int>(state.range(0)));
  const std::vector<Lookup>& lookups = stored ? layout.hits : layout.misses;
  OpenUserIndex(layout);
  SetLocking(true);
  std::int64_t probes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % lookups.size();
    // Stored names have user numbers 1 on, in the order stored.
    const std::uint16_t expected = stored ? static_cast<std::uint16_t>(i + 1) : kUserNotFound;
    if (FindUser(lookups[i].name.c_str()) != expected) Die("FindUser: wrong user number");
    probes += lookups[i].probes;
  }
  const ProbeFigures figures = Probes(lookups);
  state.counters["probes"] = static_cast<double>(probes) / static_cast<double>(state.iterations());
  state.counters["p99"] = figures.p99;
  state.counters["max"] = figures.max;
}

// The slots that the lookups of stored names read, read the same way on the
// same file in the same order (so just as cold in the caches): for each
// lookup the locked reads of kSlotsPerRead slots from its home slot on that
// reach its own slot, each cut at slot 65521 as the search cuts it.
void FloorLookups(benchmark::State& state) {
  const IndexLayout& layout = UserIndex(static_cast<int>(state.range(0)));
  OpenUserIndex(layout);  // our index object has the file open too
  const HostFile raw(layout.host_path);
  USERSINDEX slots[kSlotsPerRead];
  std::size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % layout.hits.size();
    std::int32_t s = layout.hits[i].home;
    for (int left = layout.hits[i].probes; left > 0;) {
      const std::int32_t count = std::min<std::int32_t>(kSlotsPerRead, kIndexSlots - s + 1);
      FloorLockedRead(raw.fd(), slots, static_cast<std::size_t>(count) * sizeof(USERSINDEX),
                      static_cast<off_t>(s - 1) * static_cast<off_t>(sizeof(USERSINDEX)));
      left -= count;
      s = s + count > kIndexSlots ? 1 : s + count;
    }
    benchmark::DoNotOptimize(slots);
  }
}

// The reads that the lookups of names not stored make, the same way on the
// same files: the run of USERS.IDX from the home slot to the empty slot that
// ends it; a run longer than one read searched again under the index-wide
// lock, taken shared; then the one read of the empty ALIAS.IDX.
void FloorMisses(benchmark::State& state) {
  const IndexLayout& layout = UserIndex(static_cast<int>(state.range(0)));
  OpenUserIndex(layout);
  const HostFile raw(layout.host_path);
  const HostFile alias(SharedTree().Host("MAIN/MWORK/ALIAS.IDX"));
  USERSINDEX slots[kSlotsPerRead];
  const auto search = [&slots](int fd, std::int32_t s, int probes) {
    int reads = 0;
    for (int left = probes; left > 0; ++reads) {
      const std::int32_t count = std::min<std::int32_t>(kSlotsPerRead, kIndexSlots - s + 1);
      FloorLockedRead(fd, slots, static_cast<std::size_t>(count) * sizeof(USERSINDEX),
                      static_cast<off_t>(s - 1) * static_cast<off_t>(sizeof(USERSINDEX)));
      left -= count;
      s = s + count > kIndexSlots ? 1 : s + count;
    }
    return reads;
  };
  const off_t index_lock = static_cast<off_t>(kIndexSlots) * static_cast<off_t>(sizeof(USERSINDEX));
  std::size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % layout.misses.size();
    const Lookup& miss = layout.misses[i];
    if (search(raw.fd(), miss.home, miss.probes) > 1) {
      FloorLock(raw.fd(), F_RDLCK, index_lock, 1);
      search(raw.fd(), miss.home, miss.probes);
      FloorLock(raw.fd(), F_UNLCK, index_lock, 1);
    }
    search(alias.fd(), miss.home, 1);
    benchmark::DoNotOptimize(slots);
  }
}

void AdjustAll(benchmark::State& state) {
  const auto users = static_cast<std::int32_t>(state.range(0));
  // The openers' names are fixed: each size writes its own USERS.DAT and USERS.SPM.
  MakeUserFiles(users, kConferences);
  SetLocking(true);
  std::int16_t delta = 1;
  for (auto _ : state) {
    AdjustWaitingAll(kConference, delta);
    delta = static_cast<std::int16_t>(-delta);
  }
  state.counters["users"] = users;
}

// The same records changed the plainest way the locking rule allows: lock,
// pread, pwrite, unlock, user after user.
void FloorAdjustAll(benchmark::State& state) {
  const auto users = static_cast<std::int32_t>(state.range(0));
  const HostFile raw(MakeUserFiles(users, kConferences));  // our objects have the files open too
  USERSSUPMESSAGES record;
  std::int16_t delta = 1;
  for (auto _ : state) {
    for (std::int32_t u = 1; u <= users; ++u) {
      const off_t offset =
          static_cast<off_t>((u - 1) * kConferences + kConference - 1) * static_cast<off_t>(sizeof record);
      FloorLock(raw.fd(), F_WRLCK, offset, sizeof record);
      FloorRead(raw.fd(), &record, sizeof record, offset);
      record.MessagesWaiting = static_cast<std::int16_t>(record.MessagesWaiting + delta);
      FloorWrite(raw.fd(), &record, sizeof record, offset);
      FloorLock(raw.fd(), F_UNLCK, offset, sizeof record);
    }
    delta = static_cast<std::int16_t>(-delta);
  }
  state.counters["users"] = users;
}

void IndexSizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(30000)->Arg(60000); }
void UserCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(Lookups, hit, true)->Name("FindUser/hit")->Apply(IndexSizes);
BENCHMARK_CAPTURE(Lookups, miss, false)->Name("FindUser/miss")->Apply(IndexSizes);
BENCHMARK(FloorLookups)->Name("floor:FindUser/hit")->Apply(IndexSizes);
BENCHMARK(FloorMisses)->Name("floor:FindUser/miss")->Apply(IndexSizes);
BENCHMARK(AdjustAll)->Name("AdjustWaitingAll")->Apply(UserCounts);
BENCHMARK(FloorAdjustAll)->Name("floor:AdjustWaitingAll")->Apply(UserCounts);

}  // namespace
}  // namespace bench
