// Test-only failures of the platform layer's system calls.
//
// Every system call the layer makes for a stream passes one checkpoint per
// kind of operation. A test arms a checkpoint to fail some later call with a
// chosen errno, to cut a write short, or to end the process there; the layer then reports that failure
// exactly as it would report the real one. Disarmed (the normal state), a
// checkpoint costs one load and one compare.
#pragma once

#include <cstdint>

namespace platform {

enum class FaultPoint : std::uint8_t {
  kOpen,   // opening a file (the open itself and the sharing check)
  kRead,   // a read of file data
  kWrite,  // a write of file data
  kSeek,   // a seek or a length query
  kFlush,  // a flush
  kLock,   // a byte-range lock or unlock
  kDate,   // getting or setting a file's date and time
  // Giving up a byte of a sharing claim, where the host gives them up one by
  // one: nothing can fail there, so only a stop or a death applies.
  kGiveUp,
  kCount
};

struct Fault {
  int error = 0;             // errno to report, e.g. EIO, ENOSPC, EMFILE, EACCES
  std::uint32_t skip = 0;    // calls that pass before the first failure
  std::uint32_t times = 1;   // failures in a row; UINT32_MAX for "for ever"
  bool short_write = false;  // kWrite only: write half the bytes, then report success
  // End the process at once, before the call, with exit code kDeathExit, as a
  // kill at that instant would: nothing after it runs, no exit handler, no
  // buffer flushed.
  bool die = false;
  // Call this before the call, which then goes ahead: a process paused
  // there for as long as `stop` keeps it (to sequence another process
  // against the middle of an operation).
  void (*stop)() = nullptr;
};

inline constexpr int kDeathExit = 86;

// Arms `point` with `fault`, replacing whatever was armed there.
void InjectFault(FaultPoint point, const Fault& fault);

// Removes every armed fault and sets the counts to zero.
void ClearFaults();

// How many calls at `point` have failed through injection since ClearFaults.
std::uint32_t InjectedFailures(FaultPoint point);

// How many calls have passed `point` since ClearFaults, failed or not. Only a
// test that has called ClearFaults counts: from then on every checkpoint takes
// the slow path.
std::uint32_t CheckpointCalls(FaultPoint point);

}  // namespace platform
