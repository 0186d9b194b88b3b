#include "platform/fault_injection.h"

#include <cstdint>
#include <cstdlib>

#include "platform/checkpoint.h"

namespace platform {

namespace internal {
bool g_armed[kFaultPointCount];
}  // namespace internal

namespace {

constexpr std::uint32_t kForEver = UINT32_MAX;

struct Slot {
  Fault fault;                 // what is left of the armed fault
  std::uint32_t failures = 0;  // injected since ClearFaults
  std::uint32_t calls = 0;     // passed since ClearFaults
};

Slot g_slots[internal::kFaultPointCount];

// Set by ClearFaults: every point then stays armed, so that its calls are counted.
bool g_counting = false;

// A fault with nothing to inject, or no failures left, leaves the point disarmed.
bool HasEffect(FaultPoint point, const Fault& fault) {
  const bool short_write = fault.short_write && point == FaultPoint::kWrite;
  return fault.times > 0 && (fault.error != 0 || short_write || fault.die || fault.stop != nullptr);
}

}  // namespace

void InjectFault(FaultPoint point, const Fault& fault) {
  const int index = static_cast<int>(point);
  g_slots[index].fault = fault;
  internal::g_armed[index] = g_counting || HasEffect(point, fault);
}

void ClearFaults() {
  for (int index = 0; index < internal::kFaultPointCount; ++index) {
    g_slots[index] = Slot();
    internal::g_armed[index] = true;
  }
  g_counting = true;
}

std::uint32_t InjectedFailures(FaultPoint point) { return g_slots[static_cast<int>(point)].failures; }

std::uint32_t CheckpointCalls(FaultPoint point) { return g_slots[static_cast<int>(point)].calls; }

namespace internal {

CheckpointResult FireArmed(FaultPoint point) {
  const int index = static_cast<int>(point);
  Fault& fault = g_slots[index].fault;
  ++g_slots[index].calls;
  if (!HasEffect(point, fault)) return {};
  if (fault.skip > 0) {
    --fault.skip;
    return {};
  }
  if (fault.times != kForEver) --fault.times;
  if (fault.times == 0) g_armed[index] = g_counting;
  if (fault.stop != nullptr) {
    fault.stop();
    return {};
  }
  ++g_slots[index].failures;
  if (fault.die) std::_Exit(kDeathExit);
  if (fault.short_write && point == FaultPoint::kWrite) return {0, true};
  return {fault.error, false};
}

}  // namespace internal
}  // namespace platform
