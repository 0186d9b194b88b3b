// tavrin-admin check and repair on a 65521-slot USERS.IDX of 60,000 names
// beside an empty ALIAS.IDX, with every user named: the whole check, and
// the repair of 50 faults planted afresh before each run (25 later copies of
// stored entries, 25 entries cut off from their home slot by an empty slot).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_tree.h"
#include "dataset/data_set.h"
#include "dataset/reserved_locks.h"
#include "floors.h"
#include "record_files.h"
#include "sysop/check.h"
#include "user_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {
namespace {

constexpr int kNames = 60000;
constexpr int kFaults = 50;

// The layout's index of `names`, with the user files its numbers need, opened.
const IndexLayout& CheckedTree(int names = kNames) {
  const IndexLayout& layout = UserIndex(names);
  MakeUserFiles(names, 0);
  UsersSpfFile.Open();
  OpenUserIndex(layout);
  SetLocking(true);
  return layout;
}

void Check(benchmark::State& state) {
  CheckedTree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto findings = sysop::check::CheckDataSet();
    if (!findings.empty())
      Die("check: findings in a sound tree, the first: " + sysop::check::Describe(findings.front()));
  }
  state.counters["indexes"] = 2;
}

// Probe steps from slot `from` forward to slot `to`.
std::int32_t FloorDistance(std::int32_t from, std::int32_t to) {
  return (to - from + kIndexSlots) % kIndexSlots;
}

// What the check of one sound table must find out, written raw: for every
// entry its user number in range, its terminator, its home slot, that no
// empty slot lies between its home and itself, and that no entry of the same
// home slot nearer it has the same name; which users its entries lead to.
// Returns the faults.
int FloorAnalyse(const std::vector<USERSINDEX>& t, std::int32_t users, std::vector<char>& leads) {
  int faults = 0;
  const auto at = [&t](std::int32_t s) -> const USERSINDEX& { return t[static_cast<std::size_t>(s - 1)]; };
  std::vector<std::int32_t> empty_before(kIndexSlots + 1, 0);
  std::int32_t first_empty = 1;
  while (first_empty <= kIndexSlots && at(first_empty).Name[0] != '\0') ++first_empty;
  if (first_empty <= kIndexSlots) {
    std::int32_t last = first_empty;
    for (std::int32_t step = 1, s = NextSlot(first_empty); step <= kIndexSlots; ++step, s = NextSlot(s)) {
      empty_before[static_cast<std::size_t>(s)] = last;
      if (at(s).Name[0] == '\0') last = s;
    }
  }
  std::vector<std::int32_t> home(kIndexSlots + 1, 0);
  std::vector<std::int32_t> start(kIndexSlots + 2, 0);
  for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
    const USERSINDEX& slot = at(s);
    if (slot.Name[0] == '\0') continue;
    const auto number = static_cast<std::uint16_t>(slot.UserNumber);
    faults += number == 0 || number > users;
    const void* end = std::memchr(slot.Name, '\0', sizeof slot.Name);
    if (end == nullptr) {
      ++faults;
      continue;
    }
    const std::int32_t h =
        FloorHomeSlot({slot.Name, static_cast<std::size_t>(static_cast<const char*>(end) - slot.Name)});
    home[static_cast<std::size_t>(s)] = h;
    ++start[static_cast<std::size_t>(h) + 1];
    const std::int32_t empty = empty_before[static_cast<std::size_t>(s)];
    if (empty != 0 && FloorDistance(empty, s) <= FloorDistance(h, s))
      ++faults;
    else
      leads[number] = 1;
  }
  for (std::size_t h = 1; h < start.size(); ++h) start[h] += start[h - 1];
  std::vector<std::int32_t> by_home(static_cast<std::size_t>(start.back()));
  std::vector<std::int32_t> fill(start.begin(), start.end() - 1);
  for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
    const std::int32_t h = home[static_cast<std::size_t>(s)];
    if (h != 0) by_home[static_cast<std::size_t>(fill[static_cast<std::size_t>(h)]++)] = s;
  }
  for (std::int32_t h = 1; h <= kIndexSlots; ++h) {
    const auto begin = by_home.begin() + start[static_cast<std::size_t>(h)];
    const auto end = by_home.begin() + start[static_cast<std::size_t>(h) + 1];
    if (end - begin < 2) continue;
    std::sort(begin, end,
              [h](std::int32_t x, std::int32_t y) { return FloorDistance(h, x) < FloorDistance(h, y); });
    for (auto later = begin + 1; later != end; ++later)
      for (auto earlier = begin; earlier != later; ++earlier)
        if (FloorNameIs(at(*earlier).Name, {at(*later).Name, std::strlen(at(*later).Name)})) {
          ++faults;
          break;
        }
  }
  return faults;
}

// The same work as the check of the users and both indexes, raw, on the
// same files: the user-change lock, each index read under its index-wide
// lock in the same 65 locked reads of 1,008 slots, the length of each file,
// each table analysed, every alias looked up among the names, and every
// user checked to be led to.
void FloorCheck(benchmark::State& state) {
  const IndexLayout& layout = CheckedTree(static_cast<int>(state.range(0)));
  const HostFile users(SharedTree().Host("MAIN/MWORK/USERS.DAT"));
  const HostFile names(layout.host_path);
  const HostFile aliases(SharedTree().Host("MAIN/MWORK/ALIAS.IDX"));
  const HostFile spm(SharedTree().Host("MAIN/MWORK/USERS.SPM"));
  const HostFile spf(SharedTree().Host("MAIN/MWORK/USERS.SPF"));
  constexpr std::int32_t kBatch = 1008;
  const auto length = [](int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) Die("floor fstat");
    return info.st_size;
  };
  const auto read_table = [&](int fd) {
    std::vector<USERSINDEX> t(kIndexSlots);
    length(fd);
    FloorLock(fd, F_WRLCK, kIndexLockOffset, kReservedLockLength);
    for (std::int32_t s = 1; s <= kIndexSlots; s += kBatch) {
      const std::int32_t count = std::min<std::int32_t>(kBatch, kIndexSlots - s + 1);
      FloorLockedRead(fd, &t[static_cast<std::size_t>(s - 1)],
                      static_cast<std::size_t>(count) * sizeof(USERSINDEX),
                      static_cast<off_t>(s - 1) * static_cast<off_t>(sizeof(USERSINDEX)));
    }
    FloorLock(fd, F_UNLCK, kIndexLockOffset, kReservedLockLength);
    return t;
  };
  for (auto _ : state) {
    FloorLock(users.fd(), F_WRLCK, kUserChangeLockOffset, kReservedLockLength);
    const std::vector<USERSINDEX> name_table = read_table(names.fd());
    const std::vector<USERSINDEX> alias_table = read_table(aliases.fd());
    const auto count = static_cast<std::int32_t>(length(users.fd()) / static_cast<off_t>(sizeof(USERSDATA)));
    std::vector<char> leads(kUserNotFound + 1, 0);
    int faults = FloorAnalyse(name_table, count, leads) + FloorAnalyse(alias_table, count, leads);
    for (const USERSINDEX& alias : alias_table) {
      if (alias.Name[0] == '\0') continue;
      const std::string_view name(alias.Name, strnlen(alias.Name, sizeof alias.Name));
      for (std::int32_t s = FloorHomeSlot(name);; s = NextSlot(s)) {
        const USERSINDEX& slot = name_table[static_cast<std::size_t>(s - 1)];
        if (slot.Name[0] == '\0') break;
        if (FloorNameIs(slot.Name, name)) {
          faults += slot.UserNumber != alias.UserNumber;
          break;
        }
      }
    }
    for (std::int32_t u = 1; u <= count; ++u) faults += leads[static_cast<std::size_t>(u)] == 0;
    length(spm.fd());
    length(spf.fd());
    FloorLock(users.fd(), F_UNLCK, kUserChangeLockOffset, kReservedLockLength);
    if (faults != 0) Die("floor check: faults in a sound tree");
  }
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

BENCHMARK(Check)->Name("check")->Arg(1000)->Arg(kNames)->Unit(benchmark::kMillisecond);
BENCHMARK(FloorCheck)->Name("floor:check")->Arg(1000)->Arg(kNames)->Unit(benchmark::kMillisecond);
BENCHMARK(Repair)->Name("repair/50")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
