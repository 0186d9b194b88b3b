// Processes at once on one tree: 1, 2, 8 and 32 of them, each looking up
// names in an index of 60,000 (30 % of them names that are not stored) and
// raising the waiting count of the name it found, for a few seconds. Beside
// them, in the same run, a raw model of the same work on the same files: the
// same hash, reads under the same exclusive locks and name compares as ours,
// the index-wide lock taken shared for a miss searched again, each counter
// changed under one lock from its read to its write, every wait the
// kernel's blocking lock.
//
// Printed per count of processes, ours then the model, each the median of
// its runs: operations per second per process and in all, the slowest single
// operation (and the slowest of every run), and the waits taken (a lock or
// an open not had at the first attempt); then the median of the ratios of
// throughput in all, ours over the model's, one per pair of runs.
//
//   tavrin-bench-contention [SECONDS [RUNS]]   (default 2 s per run, 5 runs of each side per count,
//                                               interleaved; the medians are printed, and the
//                                               median of the pairs' ratios of throughput)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "dataset/reserved_locks.h"
#include "floors.h"
#include "record_files.h"
#include "user_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {
namespace {

constexpr int kNames = 60000;
constexpr std::int16_t kConferences = 10;
constexpr std::int16_t kConference = 4;
// The counters the processes raise: a few popular users, so that changes
// meet each other on the same records.
constexpr std::size_t kHotUsers = 16;
constexpr int kMissPercent = 30;

using Clock = std::chrono::steady_clock;

struct Result {
  long operations = 0;
  long waits = 0;
  long long slowest_us = 0;
};

// ---- Ours, with every wait counted -------------------------------------------------------------

long g_waits = 0;

platform::Status CountedLockWait(platform::Stream* stream, std::uint32_t offset, std::uint32_t length,
                                 platform::LockKind kind, std::uint32_t milliseconds) {
  ++g_waits;
  return platform::DefaultLockWait(stream, offset, length, kind, milliseconds);
}

void CountedPause(std::uint32_t milliseconds) {
  ++g_waits;
  platform::DefaultPause(milliseconds);
}

class Ours {
 public:
  explicit Ours(const IndexLayout& layout) : layout_(layout) {
    OpenUserIndex(layout);
    UsersFile.Open();
    UsersSpmFile.Open();
    ConferenceCount = kConferences;
    SetLocking(true);
    platform::LockWait = CountedLockWait;
    platform::Pause = CountedPause;
  }
  void Lookup(const std::string& name) { FindUser(name.c_str()); }
  void Raise(const std::string& name) { AdjustWaiting(name.c_str(), kConference, 1); }
  long waits() const { return g_waits; }

 private:
  const IndexLayout& layout_;
};

// ---- The raw model ------------------------------------------------------------------------------

class Model {
 public:
  Model(const IndexLayout& layout, const std::string& spm)
      : layout_(layout),
        index_(Open(layout.host_path)),
        alias_(Open(SharedTree().Host("MAIN/MWORK/ALIAS.IDX"))),
        spm_(Open(spm)) {}
  ~Model() {
    for (const int fd : {index_, alias_, spm_}) close(fd);
  }

  // A lookup: the reads of the name's run in USERS.IDX; a miss that took more
  // than one read searches again under the shared index-wide lock, then
  // looks in the empty ALIAS.IDX.
  void Lookup(const bench::Lookup& lookup, bool stored) {
    const int reads = Search(index_, lookup);
    if (stored) return;
    if (reads > 1) {
      Wait(index_, F_RDLCK, kIndexLockOffset, 1);
      Search(index_, lookup);
      Unlock(index_, kIndexLockOffset, 1);
    }
    Search(alias_, lookup);
  }

  // A counter raised: the lookup, then the record held from its read to its write.
  void Raise(const bench::Lookup& lookup, std::int32_t user) {
    Lookup(lookup, true);
    USERSSUPMESSAGES record;
    const off_t offset =
        static_cast<off_t>((user - 1) * kConferences + kConference - 1) * static_cast<off_t>(sizeof record);
    Wait(spm_, F_WRLCK, offset, sizeof record);
    FloorRead(spm_, &record, sizeof record, offset);
    record.MessagesWaiting = static_cast<std::int16_t>(record.MessagesWaiting + 1);
    FloorWrite(spm_, &record, sizeof record, offset);
    Unlock(spm_, offset, sizeof record);
  }
  long waits() const { return waits_; }

 private:
  static int Open(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Die(path);
    return fd;
  }
  // The lock, waited for by the kernel when the first attempt meets another's.
  void Wait(int fd, short type, off_t offset, std::size_t size) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = static_cast<off_t>(size);
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
    ++waits_;
    if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) Die("model lock");
  }
  static void Unlock(int fd, off_t offset, std::size_t size) { FloorLock(fd, F_UNLCK, offset, size); }
  // The search of FloorSearch, each read's lock waited for as ours waits.
  int Search(int fd, const bench::Lookup& lookup) {
    int reads = 0;
    std::int32_t s = FloorHomeSlot(lookup.name);
    for (;;) {
      const std::int32_t count = std::min<std::int32_t>(kSlotsPerRead, kIndexSlots - s + 1);
      const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(USERSINDEX);
      const off_t offset = static_cast<off_t>(s - 1) * static_cast<off_t>(sizeof(USERSINDEX));
      Wait(fd, F_WRLCK, offset, bytes);
      FloorRead(fd, slots_, bytes, offset);
      Unlock(fd, offset, bytes);
      ++reads;
      for (std::int32_t k = 0; k < count; ++k)
        if (slots_[k].Name[0] == '\0' || FloorNameIs(slots_[k].Name, lookup.name)) return reads;
      s = s + count > kIndexSlots ? 1 : s + count;
    }
  }

  const IndexLayout& layout_;
  int index_;
  int alias_;
  int spm_;
  long waits_ = 0;
  USERSINDEX slots_[kSlotsPerRead];
};

// ---- One process's run ------------------------------------------------------------------------

// Looks up a name chosen at random (a miss 30 % of the time) and, for a hit,
// raises a popular user's counter, each a timed operation, until `end`.
template <typename Side, typename LookupCall, typename RaiseCall>
Result Run(const IndexLayout& layout, unsigned seed, Clock::time_point end, Side& side, LookupCall lookup,
           RaiseCall raise) {
  Result result;
  std::uint32_t state = seed * 2654435761u + 1;
  const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  const auto timed = [&result](auto call) {
    const Clock::time_point start = Clock::now();
    call();
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    result.slowest_us = std::max(result.slowest_us, us);
    ++result.operations;
  };
  while (Clock::now() < end) {
    const bool miss = next() % 100 < kMissPercent;
    const std::vector<bench::Lookup>& names = miss ? layout.misses : layout.hits;
    const std::size_t i = (next() >> 8) % names.size();
    timed([&] { lookup(names[i], !miss); });
    if (miss) continue;
    const std::size_t hot = (next() >> 8) % kHotUsers;
    timed([&] { raise(layout.hits[hot], static_cast<std::int32_t>(hot + 1)); });
  }
  result.waits = side.waits();
  return result;
}

// Runs `processes` children of one side at once for `seconds` and gathers
// what each measured.
std::vector<Result> RunProcesses(int processes, double seconds, bool model, const IndexLayout& layout,
                                 const std::string& spm) {
  int results[2];
  int go[2];
  if (pipe(results) != 0 || pipe(go) != 0) Die("pipe");
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      close(results[0]);
      close(go[1]);
      Result result;
      char start;
      if (model) {
        Model side(layout, spm);
        if (read(go[0], &start, 1) != 1) _exit(2);
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
        result = Run(
            layout, static_cast<unsigned>(p), end, side,
            [&](const bench::Lookup& l, bool stored) { side.Lookup(l, stored); },
            [&](const bench::Lookup& l, std::int32_t user) { side.Raise(l, user); });
      } else {
        Ours side(layout);
        if (read(go[0], &start, 1) != 1) _exit(2);
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
        result = Run(
            layout, static_cast<unsigned>(p), end, side,
            [&](const bench::Lookup& l, bool) { side.Lookup(l.name); },
            [&](const bench::Lookup& l, std::int32_t) { side.Raise(l.name); });
      }
      if (write(results[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(2);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(results[1]);
  close(go[0]);
  // Every child has set up before any starts: the go byte comes after all
  // of them are forked, and each reads it only once its files are open.
  const std::string bytes(static_cast<std::size_t>(processes), 'g');
  if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die("go");
  close(go[1]);
  std::vector<Result> gathered;
  Result one;
  while (read(results[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) gathered.push_back(one);
  close(results[0]);
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a worker failed");
  }
  if (static_cast<int>(gathered.size()) != processes) Die("a worker sent no result");
  return gathered;
}

// What one run of one side gave, over all its processes.
struct Totals {
  double per_process = 0;  // operations per second
  double least = 0;        // of the slowest process
  double all = 0;
  double slowest_ms = 0;
  long waits = 0;
};

Totals Gather(double seconds, const std::vector<Result>& results) {
  Totals totals;
  long total = 0;
  long long slowest = 0;
  long least = results.front().operations;
  for (const Result& r : results) {
    total += r.operations;
    totals.waits += r.waits;
    slowest = std::max(slowest, r.slowest_us);
    least = std::min(least, r.operations);
  }
  const double processes = static_cast<double>(results.size());
  totals.per_process = static_cast<double>(total) / processes / seconds;
  totals.least = static_cast<double>(least) / seconds;
  totals.all = static_cast<double>(total) / seconds;
  totals.slowest_ms = static_cast<double>(slowest) / 1000.0;
  return totals;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Field>
double MedianOf(const std::vector<Totals>& runs, Field field) {
  std::vector<double> values;
  for (const Totals& run : runs) values.push_back(static_cast<double>(run.*field));
  return Median(values);
}

void Print(const char* side, int processes, const std::vector<Totals>& runs) {
  double worst = 0;
  for (const Totals& run : runs) worst = std::max(worst, run.slowest_ms);
  std::printf("%-6s %5d %12.0f %12.0f %12.0f %11.2f %11.2f %9.0f\n", side, processes,
              MedianOf(runs, &Totals::per_process), MedianOf(runs, &Totals::least),
              MedianOf(runs, &Totals::all), MedianOf(runs, &Totals::slowest_ms), worst,
              MedianOf(runs, &Totals::waits));
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const IndexLayout& layout = UserIndex(kNames, 20000);
  const std::string spm = MakeUserFiles(kNames, kConferences);
  OpenUserIndex(layout);
  // The children open the files themselves: nothing open crosses the fork.
  platform::CloseAll();
  std::printf(
      "%d names, %d %% misses, counters of %zu users; %.1f s per run, %d runs of each side interleaved, "
      "medians\n",
      kNames, kMissPercent, kHotUsers, seconds, repetitions);
  std::printf("%-6s %5s %12s %12s %12s %11s %11s %9s\n", "side", "procs", "ops/s/proc", "least/proc",
              "ops/s all", "slowest ms", "worst ms", "waits");
  for (const int processes : {1, 2, 8, 32}) {
    std::vector<Totals> ours;
    std::vector<Totals> model;
    std::vector<double> ratios;
    // Pairs in alternating order, so that a change of the machine's load
    // falls on both sides alike; each pair gives one ratio.
    for (int r = 0; r < repetitions; ++r) {
      const bool ours_first = r % 2 == 0;
      Totals first = Gather(seconds, RunProcesses(processes, seconds, !ours_first, layout, spm));
      Totals second = Gather(seconds, RunProcesses(processes, seconds, ours_first, layout, spm));
      ours.push_back(ours_first ? first : second);
      model.push_back(ours_first ? second : first);
      ratios.push_back(ours.back().all / model.back().all);
    }
    Print("ours", processes, ours);
    Print("model", processes, model);
    std::printf("%-6s %5d %12s %12s %12.2f   (pairs %.2f to %.2f)\n", "ratio", processes, "", "",
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  return 0;
}
