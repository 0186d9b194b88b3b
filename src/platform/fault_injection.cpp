#include "platform/fault_injection.h"

#include <cstdint>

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
};

Slot g_slots[internal::kFaultPointCount];

// A fault with nothing to inject, or no failures left, leaves the point disarmed.
bool HasEffect(FaultPoint point, const Fault& fault) {
  const bool short_write = fault.short_write && point == FaultPoint::kWrite;
  return fault.times > 0 && (fault.error != 0 || short_write);
}

}  // namespace

void InjectFault(FaultPoint point, const Fault& fault) {
  const int index = static_cast<int>(point);
  g_slots[index].fault = fault;
  internal::g_armed[index] = HasEffect(point, fault);
}

void ClearFaults() {
  for (int index = 0; index < internal::kFaultPointCount; ++index) {
    g_slots[index] = Slot();
    internal::g_armed[index] = false;
  }
}

std::uint32_t InjectedFailures(FaultPoint point) { return g_slots[static_cast<int>(point)].failures; }

namespace internal {

CheckpointResult FireArmed(FaultPoint point) {
  const int index = static_cast<int>(point);
  Fault& fault = g_slots[index].fault;
  if (fault.skip > 0) {
    --fault.skip;
    return {};
  }
  if (fault.times != kForEver) --fault.times;
  if (fault.times == 0) g_armed[index] = false;
  ++g_slots[index].failures;
  if (fault.short_write && point == FaultPoint::kWrite) return {0, true};
  return {fault.error, false};
}

}  // namespace internal
}  // namespace platform
