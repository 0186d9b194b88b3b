// How an open decides whether it may stand beside the other opens of its
// file, on every host.
//
// Where
// -----
// Every directory that holds a file opened with write access or deny-write
// has a lock file, SHARING.LCK, beside its files. Each file of the directory
// has a slot of eight bytes there, at eight times a 56-bit hash of its name
// upper-cased, so every build, host and mount that reaches the directory
// reaches the same slot (device and inode numbers differ between two mounts
// of one network file system). Two names of one directory share a slot with
// a chance of about 2^-56 per pair; that could only make their opens refuse
// each other. The lock file itself is found among the directory's names as
// a data file is, without regard to case, so that every host uses the one
// file whoever made it.
//
// A lock file that loses its name (deleted, renamed, replaced by another)
// while claims are held in it splits them from those of opens that find the
// file at the name since. A holder that is not calling cannot be reached,
// and a later open cannot see claims in a file without a name, so that is
// not prevented; it is found and said: before each claim a process checks
// that every lock file it holds claims in is still the file at its name,
// and refuses the open with a line otherwise (its earlier opens no longer
// meet later ones, so every program must be restarted); and once an open has
// decided, it checks that the file it decided in still is, and decides again
// in the new one otherwise, so that no open stands or is refused by claims
// in a file that had already lost its name.
//
// Bytes of a slot, and who locks them (claims are shared locks):
//   0 Gw  an open with write access that is still deciding
//   1 Ws  an open with write access
//   2 Ds  a deny-write open
//   3 Gd  a deny-write open that is still deciding
// A deciding open holds its standing byte and its deciding byte, and gives
// the deciding byte up once it stands, so a look tells a standing open from
// one still deciding.
//
// Looks
// -----
// A POSIX host asks the kernel which lock is in the way (F_OFD_GETLK), which
// changes nothing. Windows has no such question: it looks by locking the
// bytes exclusive, failing at once, and unlocking them. So that a look never
// mistakes another for a claim, Windows looks at one kind's bytes one at a
// time, each behind that kind's gate byte (4 for the writers' bytes, 5 for
// the deniers'), and in this order: it locks the deciding byte (refused: an
// open of that kind is deciding) and then, holding it, the standing byte
// (refused: one stands, since no open can be deciding while the look holds
// the deciding byte; granted: none is there at that moment). A claim never
// takes an exclusive lock, so an exclusive lock that a POSIX look meets is
// a Windows look, which ends in a few calls: the open keeps its claim and
// looks again. A claim that meets a look's lock waits it out the same way.
// Windows gives up bytes one lock at a time, the standing byte before the
// deciding one, and claims the deciding byte first, so that another's look
// in between sees an open still deciding, never one that stands.
// A look made of locks cannot see past the looker's own claim, so a Windows
// deny-write open with write access, which must look at the very bytes it
// claims, claims nothing before it looks: it locks all four bytes exclusive
// at once (deciding bytes first), which is granted only where no claim is
// held, and keeps Ws and Ds so. Refused, it looks at all four, holding
// nothing: a deciding open makes it try again, a standing one refuses it.
// A look holds a kind's deciding byte whenever it holds its standing byte,
// so an exclusive lock on standing bytes alone is such an open standing: a
// POSIX open whose claim meets one is refused at once. Windows cannot tell
// a lock's kind, so its opens wait such a lock out as a look and are told
// "conflict" after the spin. No open that does not conflict with it ever
// meets those bytes.
//
// The protocol
// ------------
// Two opens conflict when one has write access and the other denies writes.
// Each open claims its bytes first and looks at the other kind's second.
//   A writer (deny none): claims Gw+Ws, then looks at Ds+Gd.
//     nothing there          -> stands (gives up Gw);
//     a standing denier      -> refused;
//     a denier deciding      -> withdraws all it claimed, waits until no Gd
//                               is held, and starts again.
//   A denier (deny-write read): claims Ds+Gd, then looks at Gw+Ws.
//     nothing there          -> stands (gives up Gd);
//     a standing writer      -> refused;
//     a writer deciding      -> keeps its claim and looks again.
//   A deny-write open with write access claims all four and looks at all
//   four: it waits for a deciding writer, as a denier does, and withdraws
//   before a deciding denier, as a writer does.
// Why every race is decided, and exactly:
// - Safety. Say a writer W and a denier D both stand. W's last look (w2)
//   saw no claim of D, so D's claim (d1), held from then on, came after w2.
//   D's last look (d2) saw no claim of W, so W's claim (w1), held from then
//   on, came after d2. Then d2 > d1 > w2 > w1 > d2, which cannot be. The
//   same holds for each pair with a deny-write writer in it, and for looks
//   made of locks: such a look sees the bytes as they are at the moment its
//   standing byte's lock is granted.
// - Exactness. A refusal is only ever given for a standing claim, which an
//   open takes only once it has decided to stand: no open is refused for
//   another that is still deciding, or that will be refused itself, or that
//   is looking. Opens that do not conflict never look at each other's bytes.
// - Progress. A writer that meets a deciding denier holds nothing while it
//   waits, so the denier's next look decides it. A denier waits only for
//   writers that are deciding, each of which decides in one call or
//   withdraws before it, and for looks, which hold nothing while they wait.
//   Only a process stopped in the middle of deciding holds others up: the
//   opens that conflict with the claim it has made (a Windows process
//   stopped in the middle of a look, a few calls, holds up the opens of its
//   own kind on that file too), and, by way of a deny-write open that waits
//   for a stopped writer holding its own deciding claim, the writers that
//   come after that open; after a spin of 200 ms of the clock of waits
//   (however long each try takes) they are told "conflict" and the caller
//   waits and tries again. Nothing exclusive is held
//   across a wait. Two deny-write writers that meet both withdraw; each
//   waits a short random time before its next attempt, so one of them soon
//   finds the other standing.

#include "platform/sharing_protocol.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace platform::internal::sharing {

namespace {

constexpr std::chrono::microseconds kNap{100};

// A short random time, so that two deny-write writers that withdrew before
// each other do not meet again.
void RandomNap() {
  static std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
          0x9e3779b97f4a7c15ULL |
      1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  std::this_thread::sleep_for(kNap / 2 + std::chrono::microseconds(state % kNap.count()));
}

// Claims the bytes, waiting out another host's look in the way.
Status ClaimPastLooks(ClaimBytes& bytes, std::int64_t first, std::int64_t length, DecisionTime& time) {
  for (;;) {
    const Status status = bytes.Claim(first, length);
    if (status != Status::kConflict || bytes.StandingInTheWay(first, length) || !time.Left()) return status;
    Nap();
  }
}

// Waits until no deny-write open is deciding.
Status AwaitDeniers(ClaimBytes& bytes, DecisionTime& time) {
  for (;;) {
    const Seen seen = bytes.Look(kDenyWriteDeciding, 1);
    if (seen.failed) return Status::kFailed;
    if (!seen.denier_deciding && !seen.looking) return Status::kOk;
    if (!time.Left()) return Status::kConflict;
    RandomNap();
  }
}

// What a lock on the byte of a slot at `byte` stands for.
const char* ByteMeaning(std::int64_t byte) {
  switch (byte) {
    case kWriterDeciding:
      return "an open with write access, deciding";
    case kWriter:
      return "an open with write access";
    case kDenyWrite:
      return "a deny-write open";
    case kDenyWriteDeciding:
      return "a deny-write open, deciding";
    case kWritersLookGate:
      return "a look at the writers";
    case kDeniersLookGate:
      return "a look at the deny-write opens";
    default:
      return "unused";
  }
}

}  // namespace

void Nap() { std::this_thread::sleep_for(kNap); }

std::string CannotKeepSharingModes(const std::string& lock_file, const std::string& why) {
  return "cannot keep sharing modes in " + lock_file + ": " + why;
}

std::string LockFileGone(const std::string& lock_file) {
  return "the sharing lock file " + lock_file +
         " was deleted, renamed or replaced while this program held claims in it;"
         " every program using the BBS must be restarted";
}

std::int64_t SlotOfName(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a of the name upper-cased
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::int64_t>(hash >> 8) * kSlotBytes;
}

std::string ClaimText(std::uint64_t offset, std::int64_t length, const std::vector<std::string>& names) {
  constexpr std::uint64_t kSlot = kSlotBytes;
  const std::uint64_t slot = offset - offset % kSlot;
  const std::uint64_t first = offset - slot;
  if (length <= 0 || first + static_cast<std::uint64_t>(length) > kSlot) return "";
  const std::uint64_t last = first + static_cast<std::uint64_t>(length) - 1;
  std::string text;
  for (const std::string& name : names)
    if (static_cast<std::uint64_t>(SlotOfName(name)) == slot) text = name + "'s slot";
  if (text.empty()) {
    char number[24];
    std::snprintf(number, sizeof number, "%llX", static_cast<unsigned long long>(slot / kSlot));
    text = std::string("slot 0x") + number + " (no file of the directory has it)";
  }
  text += first == last ? ", byte " + std::to_string(first)
                        : ", bytes " + std::to_string(first) + " to " + std::to_string(last);
  for (std::uint64_t byte = first; byte <= last; ++byte)
    text += (byte == first ? " (" : "; ") + std::string(ByteMeaning(static_cast<std::int64_t>(byte)));
  return text + ")";
}

Status Decide(ClaimBytes& bytes, bool writes, bool denies) {
  const std::int64_t first = writes ? kWriterDeciding : kDenyWrite;
  const std::int64_t length = (denies ? kDenyWriteDeciding + 1 : kWriter + 1) - first;
  // What it looks at: the other kind's two bytes, or all four.
  const std::int64_t look_first = denies ? kWriterDeciding : kDenyWrite;
  const std::int64_t look_length = (writes ? kDenyWriteDeciding + 1 : kWriter + 1) - look_first;
  DecisionTime time;
  for (;;) {
    Status status = ClaimPastLooks(bytes, first, length, time);
    if (status != Status::kOk) return status;
    Seen seen = bytes.Look(look_first, look_length);
    // It keeps its claim and looks again past another host's look, and, as
    // a denier, past a writer that is deciding.
    while (!seen.failed &&
           (seen.looking || (denies && seen.writer_deciding && !(writes && seen.denier_deciding))) &&
           time.Left()) {
      Nap();
      seen = bytes.Look(look_first, look_length);
    }
    if (!seen.failed && !seen.held) {
      if (writes) bytes.Withdraw(kWriterDeciding, 1);
      if (denies) bytes.Withdraw(kDenyWriteDeciding, 1);
      return Status::kOk;
    }
    bytes.Withdraw(first, length);
    if (seen.failed) return Status::kFailed;
    // A writer withdraws before a denier that is deciding, and starts again.
    if (!writes || !seen.denier_deciding || seen.looking) return Status::kConflict;
    status = AwaitDeniers(bytes, time);
    if (status != Status::kOk) return status;
  }
}

}  // namespace platform::internal::sharing
