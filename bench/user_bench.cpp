// FindUser in a 65521-slot index of 30,000 names, beside the floor of its
// probes (one locked 65-byte read each, measured in record_bench.cpp), and
// AdjustWaitingAll over 1,000, 8,000 and 64,000 users with 10 conferences.
#include <benchmark/benchmark.h>

#include "bench_tree.h"
#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "record_files.h"
#include "user_files.h"

namespace bench {
namespace {

constexpr int kNames = 30000;
constexpr std::int16_t kConferences = 10;

struct IndexFiles {
  IndexFiles() : names(MakeUserIndex(SharedTree(), kNames, &probes)) {}
  std::vector<int> probes;
  std::vector<std::string> names;
};

void Lookups(benchmark::State& state) {
  static IndexFiles files;
  SetLocking(true);
  std::int64_t probes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // A stride prime to the count visits every name, in an order unrelated to the slots.
    i = (i + 7919) % files.names.size();
    benchmark::DoNotOptimize(FindUser(files.names[i].c_str()));
    probes += files.probes[i];
  }
  state.counters["probes"] = static_cast<double>(probes) / static_cast<double>(state.iterations());
}

void AdjustAll(benchmark::State& state) {
  const auto users = static_cast<std::int32_t>(state.range(0));
  // The openers' names are fixed: each size writes its own USERS.DAT and USERS.SPM.
  MakeUserFiles(SharedTree(), users, kConferences);
  SetLocking(true);
  std::int16_t delta = 1;
  for (auto _ : state) {
    AdjustWaitingAll(4, delta);
    delta = static_cast<std::int16_t>(-delta);
  }
  UsersFile.Close();
  UsersSpmFile.Close();
  state.counters["users"] = users;
}

BENCHMARK(Lookups)->Name("FindUser/30000_of_65521");
BENCHMARK(AdjustAll)->Name("AdjustWaitingAll")->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
