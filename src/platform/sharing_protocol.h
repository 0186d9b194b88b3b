// The sharing claims of opens, as every host keeps them: the layout of a
// directory's lock file and the decision of one open. Each host gives the
// decision its byte-range locks on the lock file (sharing_claims_posix.cpp,
// sharing_claims_windows.cpp); the protocol and the argument that it decides
// every race are in sharing_protocol.cpp. Internal to src/platform/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform::internal::sharing {

// The lock file of a directory: never written, only its bytes locked.
inline constexpr char kLockFileName[] = "SHARING.LCK";

// The line of an open refused because `lock_file` cannot keep claims, in the
// same words on every host: "cannot keep sharing modes in LOCK_FILE: WHY",
// WHY naming the host's error and one of the causes below.
std::string CannotKeepSharingModes(const std::string& lock_file, const std::string& why);
inline constexpr char kNoByteRangeLocks[] = "the file system holding the BBS has no byte-range locks";
inline constexpr char kDirectoriesMustBeWritable[] =
    "every user of the BBS must be able to write its directories";

// The line of an open refused because this process holds claims in a lock
// file that no longer has its name: opens that found the file at the name
// since then do not meet those claims.
std::string LockFileGone(const std::string& lock_file);

// Each file of the directory has a slot of eight bytes in the lock file.
inline constexpr std::int64_t kSlotBytes = 8;
// Bytes of a slot, each locked shared by the opens that claim it:
inline constexpr std::int64_t kWriterDeciding = 0;     // Gw: a writer still deciding
inline constexpr std::int64_t kWriter = 1;             // Ws: an open with write access
inline constexpr std::int64_t kDenyWrite = 2;          // Ds: a deny-write open
inline constexpr std::int64_t kDenyWriteDeciding = 3;  // Gd: a deny-write open still deciding
// Locked exclusive, one looker at a time, by a host whose looks are locks of
// their own (Windows): one gate for looks at the writers' bytes, one for
// looks at the deniers' bytes.
inline constexpr std::int64_t kWritersLookGate = 4;
inline constexpr std::int64_t kDeniersLookGate = 5;

// The offset of the slot of the file named `name` (its last name, without
// the directory): eight times a 56-bit hash of the name upper-cased, the same
// for every build, host and mount that reaches the directory.
std::int64_t SlotOfName(std::string_view name);

// What a lock on the lock file from `offset`, `length` bytes long (-1: to
// the end), claims, for a sysop: "USERS.DAT's slot, byte 1 (an open with
// write access)", naming the file among `names` (the directory's) whose
// slot it lies in, or the slot's number where none has it. Empty for a lock
// that does not lie within one slot.
std::string ClaimText(std::uint64_t offset, std::int64_t length, const std::vector<std::string>& names);

// What a look at some of a slot's bytes found held by other opens.
struct Seen {
  bool failed = false;           // the look itself failed
  bool held = false;             // anything at all
  bool writer_deciding = false;  // a writer that is still deciding
  bool denier_deciding = false;  // a deny-write open that is still deciding
  bool looking = false;          // another host's look, which ends in a few calls
};

// How long an open waits for others to decide, in milliseconds of Clock
// (not in tries, whose cost varies a thousandfold between a local disk and
// a network share): only a stopped process outlasts it.
inline constexpr std::int64_t kDecisionMilliseconds = 200;

// A clock that stands still for this many tries in a row is a test's own,
// moved only by its pauses, which a decision never makes: the decision then
// ends after them.
inline constexpr int kStillClockTries = 2000;

// The time left to one open's decision, from its start.
class DecisionTime {
 public:
  DecisionTime() : seen_(Clock()), end_(seen_ + kDecisionMilliseconds) {}
  // Whether any is left; asked once a try.
  bool Left() {
    const std::int64_t now = Clock();
    if (now != seen_) {
      seen_ = now;
      still_ = 0;
    } else if (++still_ >= kStillClockTries) {
      return false;
    }
    return now < end_;
  }

 private:
  std::int64_t seen_;
  std::int64_t end_;
  int still_ = 0;
};

// The pause between two tries of a decision, about 100 microseconds.
void Nap();

// One open's locks on the lock file, as the host takes them.
class ClaimBytes {
 public:
  // Shared locks on `length` bytes from `first` of the slot, all or none,
  // failing at once: kConflict when a lock is in the way (only a look's can
  // be, since claims are shared).
  virtual Status Claim(std::int64_t first, std::int64_t length) = 0;
  // After a refused Claim: whether what holds those bytes exclusive is an
  // open that stands (a Windows deny-write open with write access) rather
  // than a look, where the host can tell.
  virtual bool StandingInTheWay(std::int64_t first, std::int64_t length) = 0;
  // Gives up bytes this open claimed. Cannot fail.
  virtual void Withdraw(std::int64_t first, std::int64_t length) = 0;
  // What other opens hold on `length` bytes from `first` of the slot.
  virtual Seen Look(std::int64_t first, std::int64_t length) = 0;

 protected:
  ~ClaimBytes() = default;
};

// The decision of one open with write access or not, deny-write or not (at
// least one of them): kOk with its standing claim held; kConflict when a
// conflicting open stands, or one that is deciding outlasts a short spin;
// kFailed or kAccessDenied as the host's locks report. On any outcome but
// kOk the open holds nothing.
Status Decide(ClaimBytes& bytes, bool writes, bool denies_writes);

}  // namespace platform::internal::sharing
