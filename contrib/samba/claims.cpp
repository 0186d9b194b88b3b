// The C face of the platform layer's claims, for the Samba module: the very
// code a Tavrin open runs, linked in, so that an SMB open and a Tavrin open
// of one mode take the same bytes by the same decision.
#include "claims.h"

#include <new>

#include "platform/posix_internal.h"

struct tavrin_claim {
  platform::internal::Claim claim;
};

extern "C" tavrin_claim_status tavrin_claim_take(const char* host_path, int reads, int writes,
                                                 int denies_reads, int denies_writes, tavrin_claim** claim) {
  *claim = nullptr;
  platform::internal::sharing::Roles roles;
  roles.reads = reads != 0;
  roles.writes = writes != 0;
  roles.denies_reads = denies_reads != 0;
  roles.denies_writes = denies_writes != 0;
  if (!roles.reads && !roles.writes) return TAVRIN_CLAIM_OK;
  auto* held = new (std::nothrow) tavrin_claim;
  if (held == nullptr) return TAVRIN_CLAIM_FAILED;
  const platform::Status status = platform::internal::TakeClaim(host_path, roles, &held->claim);
  if (status == platform::Status::kOk && held->claim.holder != nullptr) {
    *claim = held;
    return TAVRIN_CLAIM_OK;
  }
  delete held;  // refused, or an open that claims nothing
  switch (status) {
    case platform::Status::kOk:
      return TAVRIN_CLAIM_OK;
    case platform::Status::kConflict:
      return TAVRIN_CLAIM_CONFLICT;
    case platform::Status::kAccessDenied:
      return TAVRIN_CLAIM_ACCESS_DENIED;
    default:
      return TAVRIN_CLAIM_FAILED;
  }
}

extern "C" void tavrin_claim_release(tavrin_claim* claim) {
  if (claim == nullptr) return;
  platform::internal::ReleaseClaim(&claim->claim);
  delete claim;
}
