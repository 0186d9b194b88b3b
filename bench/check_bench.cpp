// tavrin-admin check and repair on a 65521-slot USERS.IDX of 60,000 names
// beside an empty ALIAS.IDX, with every user named: the whole check, and
// the repair of 50 faults planted afresh before each run (25 later copies of
// stored entries, 25 entries cut off from their home slot by an empty slot).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "dataset/data_set.h"
#include "floors.h"
#include "record_files.h"
#include "sysop/check.h"
#include "user_files.h"

namespace bench {
namespace {

constexpr int kNames = 60000;
constexpr int kFaults = 50;

// The layout's index, with the user files its numbers need, opened.
const IndexLayout& CheckedTree() {
  const IndexLayout& layout = UserIndex(kNames);
  MakeUserFiles(kNames, 0);
  UsersSpfFile.Open();
  OpenUserIndex(layout);
  SetLocking(true);
  return layout;
}

void Check(benchmark::State& state) {
  CheckedTree();
  for (auto _ : state)
    if (!sysop::check::CheckDataSet().empty()) Die("check: findings in a sound tree");
  state.counters["indexes"] = 2;
}

std::vector<USERSINDEX> ReadAll(int fd) {
  std::vector<USERSINDEX> t(kIndexSlots);
  FloorRead(fd, t.data(), t.size() * sizeof(USERSINDEX), 0);
  return t;
}

// 25 copies of stored entries in the first empty slot behind their run, and
// 25 names of their own stored one past an empty home slot whose next slot
// is empty too.
std::vector<USERSINDEX> Damaged(const std::vector<USERSINDEX>& sound) {
  std::vector<USERSINDEX> t = sound;
  const auto at = [&](std::int32_t s) -> USERSINDEX& { return t[static_cast<std::size_t>(s - 1)]; };
  int planted = 0;
  for (std::int32_t s = 1; s <= kIndexSlots && planted < kFaults / 2; s += 997) {
    if (IsEmptySlot(at(s))) continue;
    std::int32_t gap = s;
    while (!IsEmptySlot(at(gap))) gap = NextSlot(gap);
    at(gap) = at(s);
    ++planted;
  }
  for (int i = 0; planted < kFaults; ++i) {
    const std::string name = "Cut off " + std::to_string(i);
    const std::int32_t home = HomeSlot(name);
    if (!IsEmptySlot(at(home)) || !IsEmptySlot(at(NextSlot(home))) ||
        !IsEmptySlot(at(NextSlot(NextSlot(home)))))
      continue;
    USERSINDEX& entry = at(NextSlot(home));
    std::snprintf(entry.Name, sizeof entry.Name, "%s", name.c_str());
    entry.UserNumber = 1;
    ++planted;
  }
  return t;
}

void Repair(benchmark::State& state) {
  const IndexLayout& layout = CheckedTree();
  const HostFile raw(layout.host_path);
  const std::vector<USERSINDEX> sound = ReadAll(raw.fd());
  const std::vector<USERSINDEX> damaged = Damaged(sound);
  long changes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FloorWrite(raw.fd(), damaged.data(), damaged.size() * sizeof(USERSINDEX), 0);
    state.ResumeTiming();
    long made = 0;
    sysop::check::RepairIndexes([&](const sysop::check::Change&) { ++made; });
    if (made < kFaults) Die("repair: fewer changes than faults");
    changes = made;
  }
  FloorWrite(raw.fd(), sound.data(), sound.size() * sizeof(USERSINDEX), 0);
  state.counters["faults"] = kFaults;
  state.counters["changes"] = static_cast<double>(changes);
}

BENCHMARK(Check)->Name("check/60000")->Unit(benchmark::kMillisecond);
BENCHMARK(Repair)->Name("repair/50")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
