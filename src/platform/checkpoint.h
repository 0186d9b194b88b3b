// The checkpoints of fault_injection.h as the platform layer's own system-call
// wrappers see them. Internal to src/platform/. They exist only in the build of
// the layer that the tests link (TAVRIN_FAULT_INJECTION); in the shipped build
// each one is a constant "go ahead" that the compiler removes.
#pragma once

#include "platform/fault_injection.h"

namespace platform::internal {

constexpr int kFaultPointCount = static_cast<int>(FaultPoint::kCount);

// What one call at a checkpoint must do: go ahead (error 0, no short write),
// fail with `error`, or write only half of its bytes and succeed.
struct CheckpointResult {
  int error = 0;
  bool short_write = false;
};

#ifdef TAVRIN_FAULT_INJECTION
extern bool g_armed[kFaultPointCount];

// The slow path of PassCheckpoint, for an armed point.
CheckpointResult FireArmed(FaultPoint point);

inline CheckpointResult PassCheckpoint(FaultPoint point) {
  if (!g_armed[static_cast<int>(point)]) return {};
  return FireArmed(point);
}
#else
// The programs a sysop runs have no faults to inject: every call goes ahead.
constexpr CheckpointResult PassCheckpoint(FaultPoint) { return {}; }
#endif

}  // namespace platform::internal
