/*
 * Forks a child for each run, arms at most one fault in it and reads back one line of counters
 * over a pipe, while its standard output goes through a scratch file. Sweep takes the call counts
 * of a faultless run as the bounds of its loops and restores the files before each faulted run.
 * The report is kept in the global g_report, filled before the operation starts, because an exit
 * handler may send it from inside the operation.
 */
#include "fault_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/child.h"
#include "support/hooks.h"
#include "support/temp_dir.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace test {
namespace {

namespace fs = std::filesystem;
using platform::Fault;
using platform::FaultPoint;

constexpr std::uint32_t kForEver = UINT32_MAX;

// What the child reports once, on its way out: a normal return or an exit
// through the fatal-error handler.
struct ChildReport {
  Channel* channel = nullptr;
  FaultPoint point = FaultPoint::kCount;
  PauseCounter* pauses = nullptr;
  std::int32_t result = 0;
  bool sent = false;
};
ChildReport g_report;

// Called directly after a normal return, because RunForked then leaves with _exit, which runs no
// atexit handlers; called through atexit when the operation itself exits.
void SendReport() {
  if (g_report.sent || g_report.channel == nullptr) return;
  g_report.sent = true;
  std::fflush(stdout);
  std::ostringstream line;
  // The read lambda in RunWithFault extracts in this same order: injected failures, pauses,
  // result, then one count per checkpoint in enum order.
  line << (g_report.point == FaultPoint::kCount ? 0 : platform::InjectedFailures(g_report.point)) << ' '
       << g_report.pauses->pauses() << ' ' << g_report.result;
  for (int p = 0; p < kPointCount; ++p) line << ' ' << platform::CheckpointCalls(static_cast<FaultPoint>(p));
  g_report.channel->Send(line.str());
}

void HangGuard(int pauses) {
  // The bound is 10 * (3 * 60 + 60) = 2400, so a count of 2401 ends the child. _exit skips
  // SendReport, and the parent sees kHangExit with zero counters.
  if (pauses <= 10 * kPauseBound) return;
  std::fflush(stdout);
  _exit(kHangExit);
}

// Runs `body` in a forked child, which sees the operation and the tree as the
// parent has them, and returns its exit code (or 128 + signal). The child
// reports over `channel` before it ends; the parent's end is read by `read`.
int RunForked(const std::function<int(Channel&)>& body, const std::function<void(Channel&)>& read) {
  int to_parent[2];
  if (pipe2(to_parent, O_CLOEXEC) != 0) return -1;
  // Text still buffered here would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    Channel channel(-1, to_parent[1]);
    const int code = body(channel);
    std::fflush(nullptr);
    // The child runs on a copy of the parent's stack and must not return into it; _exit also skips
    // exit handlers inherited from the parent.
    _exit(code);
  }
  // While the parent held this write end, it could not see the pipe end when a child dies without
  // reporting.
  close(to_parent[1]);
  Channel channel(to_parent[0], -1);
  read(channel);
  channel.CloseEnds();
  return pid < 0 ? -1 : WaitForForked(pid, "the forked run");
}

void Restore(const std::string& root, const Snapshot& snapshot) {
  // Collected first and removed afterwards, so that the directory walk does not change under its
  // iterator.
  std::vector<fs::path> extra;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && snapshot.count(fs::relative(entry.path(), root).string()) == 0)
      extra.push_back(entry.path());
  for (const fs::path& path : extra) fs::remove(path);
  for (const auto& [name, bytes] : snapshot) WriteFileBytes(root + "/" + name, bytes);
}

}  // namespace

Snapshot TakeSnapshot(const std::string& root) {
  Snapshot snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      snapshot[fs::relative(entry.path(), root).string()] = ReadFileBytes(entry.path().string());
  return snapshot;
}

RunOutcome RunWithFault(const BbsTree& bbs, const std::function<std::int32_t()>& operation, FaultPoint point,
                        const Fault& fault) {
  TempDir capture;
  const std::string stdout_path = capture / "stdout";
  RunOutcome outcome;
  const auto body = [&](Channel& channel) -> int {
    if (std::freopen(stdout_path.c_str(), "w", stdout) == nullptr) return 120;
    if (chdir(bbs.NodeHost().c_str()) != 0) return 121;
    PauseCounter pauses(HangGuard);
    // The pointers lead into stack frames that stay in place when the operation calls exit, since
    // exit does not unwind the stack.
    g_report = ChildReport{&channel, point, &pauses};
    std::atexit(SendReport);
    platform::ClearFaults();
    if (point != FaultPoint::kCount) platform::InjectFault(point, fault);
    // An operation that exits never reaches the assignment, so its report carries result 0.
    g_report.result = operation();
    SendReport();
    return 0;
  };
  const auto read = [&](Channel& channel) {
    std::istringstream report(channel.Receive());
    report >> outcome.injected >> outcome.pauses >> outcome.result;
    for (std::uint32_t& calls : outcome.calls) report >> calls;
  };
  outcome.exit_code = RunForked(body, read);
  const Bytes text = ReadFileBytes(stdout_path);
  outcome.output.assign(text.begin(), text.end());
  return outcome;
}

std::vector<FaultVariant> StandardVariants() {
  std::vector<FaultVariant> variants;
  // Each call adds two variants of one name, the second with times set to kForEver, so the twelve
  // calls below give 24.
  const auto add = [&variants](const char* name, FaultPoint point, Fault fault) {
    variants.push_back({name, point, fault});
    fault.times = kForEver;
    variants.push_back({name, point, fault});
  };
  add("open EMFILE", FaultPoint::kOpen, {EMFILE});
  add("open EACCES", FaultPoint::kOpen, {EACCES});
  add("open EIO", FaultPoint::kOpen, {EIO});
  add("read EIO", FaultPoint::kRead, {EIO});
  add("write ENOSPC", FaultPoint::kWrite, {ENOSPC});
  add("write EIO", FaultPoint::kWrite, {EIO});
  add("short write", FaultPoint::kWrite, {0, 0, 1, true});
  add("seek EIO", FaultPoint::kSeek, {EIO});
  add("flush EIO", FaultPoint::kFlush, {EIO});
  add("lock not granted", FaultPoint::kLock, {EAGAIN});
  add("lock EIO", FaultPoint::kLock, {EIO});
  add("date EIO", FaultPoint::kDate, {EIO});
  return variants;
}

std::vector<FaultVariant> DeathVariants() {
  Fault death;
  death.die = true;
  return {{"death at open", FaultPoint::kOpen, death},   {"death at read", FaultPoint::kRead, death},
          {"death at write", FaultPoint::kWrite, death}, {"death at seek", FaultPoint::kSeek, death},
          {"death at flush", FaultPoint::kFlush, death}, {"death at lock", FaultPoint::kLock, death},
          {"death at date", FaultPoint::kDate, death}};
}

std::vector<FaultVariant> VariantsAt(const std::vector<FaultVariant>& variants, FaultPoint point) {
  std::vector<FaultVariant> at;
  for (const FaultVariant& variant : variants)
    if (variant.point == point) at.push_back(variant);
  return at;
}

int Sweep(const std::function<void()>& prepare, const BbsTree& bbs,
          const std::function<std::int32_t()>& operation,
          const std::function<void(const std::string& run, const RunOutcome& outcome)>& check,
          const std::vector<FaultVariant>& variants) {
  prepare();
  const Snapshot start = TakeSnapshot(bbs.root());
  const RunOutcome baseline = RunWithFault(bbs, operation, FaultPoint::kCount, {});
  check("no fault", baseline);
  int injected_runs = 0;
  for (const FaultVariant& variant : variants) {
    // A checkpoint the baseline never reached has count 0 and gets no runs. With 3 calls, skip
    // takes 0, 1 and 2, labelled as calls 1, 2 and 3 of 3.
    const std::uint32_t calls = baseline.calls[static_cast<int>(variant.point)];
    for (std::uint32_t skip = 0; skip < calls; ++skip) {
      // The previous run or its check may have changed files, and the call numbers hold only from
      // the state the baseline started in.
      Restore(bbs.root(), start);
      Fault fault = variant.fault;
      fault.skip = skip;
      const RunOutcome outcome = RunWithFault(bbs, operation, variant.point, fault);
      std::ostringstream run;
      run << variant.name
          << (fault.die                 ? ""
              : fault.times == kForEver ? " for ever"
                                        : " once")
          << " at call " << skip + 1 << " of " << calls;
      // A dead child sends no report, so injected stays 0 and only the exit code shows the death.
      if (outcome.injected > 0 || outcome.exit_code == platform::kDeathExit) ++injected_runs;
      check(run.str(), outcome);
    }
  }
  Restore(bbs.root(), start);
  return injected_runs;
}

}  // namespace test
