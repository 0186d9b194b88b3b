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

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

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

void FloorLookups(benchmark::State& state) {
  const IndexLayout& layout = UserIndex(static_cast<int>(state.range(0)));
  OpenUserIndex(layout);  // our index object has the file open too
  const HostFile raw(layout.host_path);
  USERSINDEX slots[kSlotsPerRead];
  std::size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % layout.hits.size();
    const USERSINDEX* found = nullptr;
    FloorSearch(raw.fd(), layout.hits[i].name, slots, &found);
    if (found == nullptr || found->UserNumber != i + 1) Die("floor: a stored name not found");
    benchmark::DoNotOptimize(slots[0].UserNumber);
  }
}

// A miss: the search of USERS.IDX; a run longer than one read searched again
// under the index-wide lock, taken shared; then the search of the empty
// ALIAS.IDX.
void FloorMisses(benchmark::State& state) {
  const IndexLayout& layout = UserIndex(static_cast<int>(state.range(0)));
  OpenUserIndex(layout);
  const HostFile raw(layout.host_path);
  const HostFile alias(SharedTree().Host("MAIN/MWORK/ALIAS.IDX"));
  USERSINDEX slots[kSlotsPerRead];
  const off_t index_lock = static_cast<off_t>(kIndexSlots) * static_cast<off_t>(sizeof(USERSINDEX));
  std::size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % layout.misses.size();
    const std::string& name = layout.misses[i].name;
    const USERSINDEX* found = nullptr;
    if (FloorSearch(raw.fd(), name, slots, &found) > 1) {
      FloorLock(raw.fd(), F_RDLCK, index_lock, 1);
      FloorSearch(raw.fd(), name, slots, &found);
      FloorLock(raw.fd(), F_UNLCK, index_lock, 1);
    }
    FloorSearch(alias.fd(), name, slots, &found);
    if (found != nullptr) Die("floor: a name not stored found");
    benchmark::DoNotOptimize(slots[0].UserNumber);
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

// CountMessage from one stored name to another, in the 60,000-name index
// with USERS.DAT and USERS.SPM of as many users: both lookups, the sender's
// record and the recipient's counter each held from its read to its write.
constexpr int kMessageNames = 60000;

const IndexLayout& MessageTree() {
  const IndexLayout& layout = UserIndex(kMessageNames);
  MakeUserFiles(kMessageNames, kConferences);
  OpenUserIndex(layout);
  SetLocking(true);
  return layout;
}

void CountMessages(benchmark::State& state) {
  const IndexLayout& layout = MessageTree();
  std::size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % layout.hits.size();
    const std::size_t to = (i + kStride) % layout.hits.size();
    CountMessage(layout.hits[i].name.c_str(), layout.hits[to].name.c_str(), kConference);
  }
}

// The same work raw: the two searches as FloorSearch makes them, and each
// record changed under one lock from its read to its write, cleaned as ours
// cleans it.
template <typename Record, typename Change>
void FloorHeldChange(int fd, off_t offset, Change change) {
  Record record;
  FloorLock(fd, F_WRLCK, offset, sizeof record);
  FloorRead(fd, &record, sizeof record, offset);
  change(record);
  FloorWrite(fd, &record, sizeof record, offset);
  FloorLock(fd, F_UNLCK, offset, sizeof record);
}

void FloorCountMessages(benchmark::State& state) {
  const IndexLayout& layout = MessageTree();
  const HostFile index(layout.host_path);
  const HostFile users(SharedTree().Host("MAIN/MWORK/USERS.DAT"));
  const HostFile spm(SharedTree().Host("MAIN/MWORK/USERS.SPM"));
  USERSINDEX slots[kSlotsPerRead];
  std::size_t i = 0;
  for (auto _ : state) {
    i = (i + kStride) % layout.hits.size();
    const std::size_t to = (i + kStride) % layout.hits.size();
    const USERSINDEX* found = nullptr;
    FloorSearch(index.fd(), layout.hits[i].name, slots, &found);
    const auto sender = static_cast<std::uint16_t>(found->UserNumber);
    FloorHeldChange<USERSDATA>(
        users.fd(), static_cast<off_t>(sender - 1) * static_cast<off_t>(sizeof(USERSDATA)), [](USERSDATA& r) {
          r.MessagesSent = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.MessagesSent) + 1u);
          CleanUserRecord(r);
        });
    FloorSearch(index.fd(), layout.hits[to].name, slots, &found);
    const auto recipient = static_cast<std::uint16_t>(found->UserNumber);
    FloorHeldChange<USERSSUPMESSAGES>(spm.fd(),
                                      static_cast<off_t>((recipient - 1) * kConferences + kConference - 1) *
                                          static_cast<off_t>(sizeof(USERSSUPMESSAGES)),
                                      [](USERSSUPMESSAGES& r) {
                                        r.MessagesWaiting = static_cast<std::int16_t>(r.MessagesWaiting + 1);
                                        CleanUserConfRecord(r);
                                      });
  }
}

void IndexSizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(30000)->Arg(60000); }
void UserCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(Lookups, hit, true)->Name("FindUser/hit")->Apply(IndexSizes);
BENCHMARK_CAPTURE(Lookups, miss, false)->Name("FindUser/miss")->Apply(IndexSizes);
BENCHMARK(FloorLookups)->Name("floor:FindUser/hit")->Apply(IndexSizes);
BENCHMARK(FloorMisses)->Name("floor:FindUser/miss")->Apply(IndexSizes);
BENCHMARK(CountMessages)->Name("CountMessage/60000");
BENCHMARK(FloorCountMessages)->Name("floor:CountMessage/60000");
BENCHMARK(AdjustAll)->Name("AdjustWaitingAll")->Apply(UserCounts);
BENCHMARK(FloorAdjustAll)->Name("floor:AdjustWaitingAll")->Apply(UserCounts);

}  // namespace
}  // namespace bench
