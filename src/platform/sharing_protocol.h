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

// Each file of the directory has two slots of eight bytes in the lock file:
// its write slot, at eight times a 56-bit hash of its name, and its read
// slot, 2^59 above it. Each slot keeps one pair of a kind of access and its
// denial (writes and deny-write, reads and deny-read) in the same bytes.
inline constexpr std::int64_t kSlotBytes = 8;
inline constexpr std::int64_t kWriteSlot = 0;
inline constexpr std::int64_t kReadSlot = std::int64_t{1} << 59;
// Bytes of a slot, each locked shared by the opens that claim it:
inline constexpr std::int64_t kAccessDeciding = 0;  // an open with that access still deciding
inline constexpr std::int64_t kAccess = 1;          // an open with that access
inline constexpr std::int64_t kDenial = 2;          // an open that denies it
inline constexpr std::int64_t kDenialDeciding = 3;  // an open that denies it still deciding
// Locked exclusive, one looker at a time, by a host whose looks are locks of
// their own (Windows): one gate for looks at the accessors' bytes, one for
// looks at the deniers'.
inline constexpr std::int64_t kAccessLookGate = 4;
inline constexpr std::int64_t kDenialLookGate = 5;
// The write slot's bytes, by the names the hosts' lock tables know them by.
inline constexpr std::int64_t kWriterDeciding = kWriteSlot + kAccessDeciding;     // Gw
inline constexpr std::int64_t kWriter = kWriteSlot + kAccess;                     // Ws
inline constexpr std::int64_t kDenyWrite = kWriteSlot + kDenial;                  // Ds
inline constexpr std::int64_t kDenyWriteDeciding = kWriteSlot + kDenialDeciding;  // Gd
// The read slot's.
inline constexpr std::int64_t kReader = kReadSlot + kAccess;    // Rs
inline constexpr std::int64_t kDenyRead = kReadSlot + kDenial;  // Es

// The offset of the write slot of the file named `name` (its last name,
// without the directory): eight times a 56-bit hash of the name upper-cased,
// the same for every build, host and mount that reaches the directory.
std::int64_t SlotOfName(std::string_view name);

// What a lock on the lock file from `offset`, `length` bytes long (-1: to
// the end), claims, for a sysop: "USERS.DAT's slot, byte 1 (an open with
// write access)", naming the file among `names` (the directory's) whose
// slot it lies in (its write slot or its read slot), or the slot's number
// where none has it. Empty for a lock that does not lie within one slot.
std::string ClaimText(std::uint64_t offset, std::int64_t length, const std::vector<std::string>& names);

// What one open does and keeps others from doing.
struct Roles {
  bool reads = false;
  bool writes = false;
  bool denies_reads = false;
  bool denies_writes = false;
  // Whether it claims anything at all.
  bool Claims() const { return reads || writes || denies_reads || denies_writes; }
  // Whether it keeps others from anything.
  bool Denies() const { return denies_reads || denies_writes; }
};

// The roles of an open with `mode` and `sharing`.
Roles RolesOf(OpenMode mode, Sharing sharing);

// What a look at some of one slot's bytes found held by other opens.
struct Seen {
  bool failed = false;           // the look itself failed
  bool held = false;             // anything at all
  bool access_deciding = false;  // an open with that access that is still deciding
  bool denial_deciding = false;  // an open that denies it that is still deciding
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

// One open's locks on the lock file, as the host takes them. Offsets are
// from the write slot of the open's file; every call stays within one slot.
class ClaimBytes {
 public:
  // Shared locks on `length` bytes from `first`, all or none, failing at
  // once: kConflict when a lock is in the way (only a look's can be, since
  // claims are shared, or a lone open's below).
  virtual Status Claim(std::int64_t first, std::int64_t length) = 0;
  // After a refused Claim: whether what holds those bytes exclusive is an
  // open that stands (a Windows open that both has and denies one access)
  // rather than a look, where the host can tell.
  virtual bool StandingInTheWay(std::int64_t first, std::int64_t length) = 0;
  // Gives up bytes this open claimed. Cannot fail.
  virtual void Withdraw(std::int64_t first, std::int64_t length) = 0;
  // What other opens hold on `length` bytes from `first`.
  virtual Seen Look(std::int64_t first, std::int64_t length) = 0;
  // Whether a look sees past this open's own claims (a POSIX host's
  // question to the kernel). Where it does not (Windows), an open that must
  // look at bytes it claims takes the four bytes of that slot exclusive at
  // once instead, through ClaimAlone.
  virtual bool LooksPastOwnClaims() const = 0;
  // Exclusive locks on the four bytes of the slot at `slot`, all or none,
  // failing at once; granted only where nobody holds any.
  virtual Status ClaimAlone(std::int64_t slot) = 0;

 protected:
  ~ClaimBytes() = default;
};

// The decision of one open that claims anything: kOk with its standing
// claim held; kConflict when a conflicting open stands, or one that is
// deciding outlasts a short spin; kFailed or kAccessDenied as the host's
// locks report. On any outcome but kOk the open holds nothing.
Status Decide(ClaimBytes& bytes, const Roles& roles);

}  // namespace platform::internal::sharing
