// A sweep of injected platform failures over one operation, in the way of a
// fault-injecting file layer: the operation runs once without faults to count
// the calls at each checkpoint, then once more for every call N at every
// checkpoint, with call N (and, in the persistent form, every call after it)
// failing with each chosen error. Each run is a forked child inside the BBS
// tree (POSIX only: the child runs the parent's operation as it stands), so
// that a fatal error ends only the child, with the default handler's exit
// code and message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "support/bbs_tree.h"

namespace test {

using Bytes = std::vector<std::uint8_t>;
// Every file of a tree by its path relative to the tree's root.
using Snapshot = std::map<std::string, Bytes>;

Snapshot TakeSnapshot(const std::string& root);

// Pauses a run may make before it counts as a hang: one record transfer's
// rounds of lock retries and one open's retries. A child that goes past ten
// times as many ends itself with kHangExit.
inline constexpr int kPauseBound = 3 * 60 + 60;
inline constexpr int kHangExit = 99;

inline constexpr int kPointCount = static_cast<int>(platform::FaultPoint::kCount);

struct RunOutcome {
  int exit_code = -1;  // the child's, or 128 + signal
  std::string output;  // its standard output
  int pauses = 0;
  std::uint32_t injected = 0;                      // failures injected at the armed point
  std::int32_t result = 0;                         // what the operation reported, when it returned
  std::array<std::uint32_t, kPointCount> calls{};  // calls passing each checkpoint
};

// Runs `operation` in a child whose current directory is the node directory
// of `bbs`, with `fault` armed at `point` (none when `point` is kCount).
// stdout of the child is captured; the operation's return value is `result`.
RunOutcome RunWithFault(const BbsTree& bbs, const std::function<std::int32_t()>& operation,
                        platform::FaultPoint point, const platform::Fault& fault);

struct FaultVariant {
  const char* name;
  platform::FaultPoint point;
  platform::Fault fault;  // skip is set by the sweep
};

// The errors of the issue at each checkpoint, each once (a transient
// failure) and for ever.
std::vector<FaultVariant> StandardVariants();

// A death (platform::Fault::die) before a call at each checkpoint: the child
// then ends with platform::kDeathExit, as a kill at that instant would, and
// reports nothing but its exit code.
std::vector<FaultVariant> DeathVariants();

// The variants at one checkpoint only.
std::vector<FaultVariant> VariantsAt(const std::vector<FaultVariant>& variants, platform::FaultPoint point);

// Runs the operation for every variant (the standard ones unless given) and
// every call the baseline made at the variant's point, giving each outcome to
// `check` with a description of the run. Returns the number of runs in which
// a failure was injected or the child died.
int Sweep(const std::function<void()>& prepare, const BbsTree& bbs,
          const std::function<std::int32_t()>& operation,
          const std::function<void(const std::string& run, const RunOutcome& outcome)>& check,
          const std::vector<FaultVariant>& variants = StandardVariants());

}  // namespace test
