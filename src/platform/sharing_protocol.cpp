// How an open decides whether it may stand beside the other opens of its
// file, on every host.
//
// Where
// -----
// Every directory that holds a file opened with a sharing mode has a lock
// file, SHARING.LCK, beside its files. Each file of the directory has two
// slots of eight bytes there: its write slot, at eight times a 56-bit hash
// of its name upper-cased, and its read slot, 2^59 above it, so every build,
// host and mount that reaches the directory reaches the same slots (device
// and inode numbers differ between two mounts of one network file system).
// Two names of one directory share slots with a chance of about 2^-56 per
// pair; that could only make their opens refuse each other. The lock file
// itself is found among the directory's names as a data file is, without
// regard to case, so that every host uses the one file whoever made it.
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
// Two opens conflict when one has an access, reading or writing, that the
// other denies (the DOS table: deny-read denies reading, deny-write writing,
// deny-all both). Each slot keeps one access and its denial, the same way:
// the write slot writers and deny-write (and deny-all) opens, the read slot
// readers and deny-read (and deny-all) opens. An open has a part in each
// slot whose access it has or denies; in the protocol below "accessor" and
// "denier" are its roles in one slot, and a deny-write read, say, is a
// denier in the write slot and an accessor in the read slot.
//
// Bytes of a slot, and who locks them (claims are shared locks):
//   0 Ga  an accessor that is still deciding   (write slot: Gw)
//   1 As  an accessor                           (Ws)
//   2 Ds  a denier                              (Ds)
//   3 Gd  a denier that is still deciding       (Gd)
// A deciding open holds its standing byte and its deciding byte in each of
// its parts, and gives the deciding bytes up once it stands, so a look
// tells a standing open from one still deciding. Bytes 6 and 7 are unused.
//
// Processes of the layout before the read slot (which knew deny-none and
// deny-write only) keep the write slot exactly as this one does, so between
// them and this layout every open that writes or denies writing meets every
// other as before. They hold nothing in the read slot: a deny-read or
// deny-all open of this layout does not see their readers, and they do not
// see its denial of reading (a deny-all open still keeps their writers out).
//
// Looks
// -----
// A POSIX host asks the kernel which lock is in the way (F_OFD_GETLK), which
// changes nothing. Windows has no such question: it looks by locking the
// bytes exclusive, failing at once, and unlocking them. So that a look never
// mistakes another for a claim, Windows looks at one kind's bytes of a slot
// one at a time, each behind that kind's gate byte (4 for the accessors'
// bytes, 5 for the deniers'), and in this order: it locks the deciding byte
// (refused: an open of that kind is deciding) and then, holding it, the
// standing byte (refused: one stands, since no open can be deciding while
// the look holds the deciding byte; granted: none is there at that moment).
// A claim never takes an exclusive lock, so an exclusive lock that a POSIX
// look meets is a Windows look, which ends in a few calls: the open keeps
// its claim and looks again. A claim that meets a look's lock waits it out
// the same way. Windows gives up bytes one lock at a time, the standing byte
// before the deciding one, and claims the deciding byte first, so that
// another's look in between sees an open still deciding, never one that
// stands.
// A look made of locks cannot see past the looker's own claim, so a Windows
// open that is both accessor and denier in a slot (deny-write with write
// access, deny-read with read access), which must look at the very bytes it
// claims, claims nothing there before it looks: it locks that slot's four
// bytes exclusive at once (deciding bytes first, and before its other
// part), which is granted only where no claim is held, and keeps the
// standing bytes so. Refused, it withdraws all and looks at the four,
// holding nothing: a deciding open makes it try again, a standing one
// refuses it. A look holds a kind's deciding byte whenever it holds its
// standing byte, so an exclusive lock on standing bytes alone is such an
// open standing: a POSIX open whose claim meets one is refused at once.
// Windows cannot tell a lock's kind, so its opens wait such a lock out as a
// look and are told "conflict" after the spin. No open that does not
// conflict with it ever meets those bytes.
//
// The protocol
// ------------
// An open claims the bytes of all its parts first, and then looks, in each
// part, at the other kind's bytes: an accessor at the deniers', a denier at
// the accessors', a part with both roles at both (POSIX; on Windows its
// exclusive claim was its look).
//   nothing there in any part  -> stands (gives up its deciding bytes);
//   an open that stands        -> refused;
//   as an accessor, a denier deciding
//                              -> withdraws all it claimed, waits until no
//                                 denier of its accesses is deciding, and
//                                 starts again;
//   else, as a denier, an accessor deciding (or a Windows look anywhere)
//                              -> keeps its claim and looks again.
// For today's opens of the write slot alone this is what it always was: a
// writer withdraws before a deciding deny-write open, which waits for a
// deciding writer, and a deny-write writer does both.
// Why every race is decided, and exactly:
// - Safety. Say two conflicting opens A and B both stand: one, A say, has an
//   access that B denies, so both have a part in that slot. A's last look
//   (a2) at the deniers' bytes saw no claim of B, so B's claim there (b1),
//   held from then on, came after a2. B's last look (b2) at the accessors'
//   bytes saw no claim of A, so A's claim there (a1), held from then on,
//   came after b2. Each open claims all its parts before it looks, so
//   b2 > b1 > a2 > a1 > b2, which cannot be. The same holds for looks made
//   of locks, which see the bytes as they are at the moment the standing
//   byte's lock is granted, and for an exclusive claim of a whole slot,
//   which is a claim and a look at one moment.
// - Exactness. A refusal is only ever given for a standing claim, which an
//   open takes only once it has decided to stand: no open is refused for
//   another that is still deciding, or that will be refused itself, or that
//   is looking. Opens that do not conflict never look at each other's bytes.
// - Progress. An open waits holding its claim only when, at that look, no
//   denier of any access it has held a claim in that slot. So no open
//   waits for one that waits for it: if A waits for B's deciding access,
//   A denies it and holds its denier bytes there, and B's every look since
//   meets them and does not wait. An accessor that meets a deciding denier
//   holds nothing while it waits, so the denier's next look decides it.
//   Only a process stopped in the middle of deciding holds others up: the
//   opens that conflict with the claim it has made (a Windows process
//   stopped in the middle of a look, a few calls, holds up the opens of its
//   own kind on that file too), and, by way of a denier that waits for a
//   stopped accessor holding its own deciding claim, the accessors that
//   come after that denier; after a spin of 200 ms of the clock of waits
//   (however long each try takes) they are told "conflict" and the caller
//   waits and tries again. Nothing exclusive is held across a wait. Two
//   opens that each have an access the other denies both withdraw; each
//   waits a short random time before its next attempt, so one of them soon
//   finds the other standing.
// The model of this protocol, checked with Spin, is sharing_protocol.pml.

#include "platform/sharing_protocol.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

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

// An open's part in one slot: the access of that slot it has, the access it
// denies, and whether it claims the four bytes exclusive (ClaimAlone).
struct Part {
  std::int64_t slot = kWriteSlot;
  bool accesses = false;
  bool denies = false;
  bool alone = false;

  std::int64_t ClaimFirst() const { return slot + (accesses ? kAccessDeciding : kDenial); }
  std::int64_t ClaimLength() const {
    return (denies ? kDenialDeciding + 1 : kAccess + 1) - (accesses ? kAccessDeciding : kDenial);
  }
};

// The parts of an open, those claimed alone first. Returns how many.
int PartsOf(const Roles& roles, bool looks_past_own_claims, Part parts[2]) {
  int count = 0;
  for (const Part part : {Part{kWriteSlot, roles.writes, roles.denies_writes},
                          Part{kReadSlot, roles.reads, roles.denies_reads}}) {
    if (!part.accesses && !part.denies) continue;
    parts[count] = part;
    parts[count].alone = part.accesses && part.denies && !looks_past_own_claims;
    ++count;
  }
  if (count == 2 && parts[1].alone && !parts[0].alone) std::swap(parts[0], parts[1]);
  return count;
}

void WithdrawParts(ClaimBytes& bytes, const Part* parts, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (parts[i].alone) {
      bytes.Withdraw(parts[i].slot + kAccessDeciding, kDenialDeciding + 1);
    } else {
      bytes.Withdraw(parts[i].ClaimFirst(), parts[i].ClaimLength());
    }
  }
}

// Gives up the deciding bytes once the open stands.
void Stand(ClaimBytes& bytes, const Part* parts, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (parts[i].accesses) bytes.Withdraw(parts[i].slot + kAccessDeciding, 1);
    if (parts[i].denies) bytes.Withdraw(parts[i].slot + kDenialDeciding, 1);
  }
}

// A look that found an open that stands.
bool Standing(const Seen& seen) {
  return seen.held && !seen.looking && !seen.access_deciding && !seen.denial_deciding;
}

// What the looks of one try found, all parts together.
enum class Found { kNothing, kFailed, kStanding, kDenierDeciding, kWait };

// Looks at the other kind's bytes of every part claimed shared: the
// deniers' where it has the access (kDenierDeciding: one is deciding), the
// accessors' where it denies (kWait: one is deciding, or a look is there).
Found LookOnce(ClaimBytes& bytes, const Part* parts, int count) {
  bool denier_deciding = false;
  bool wait = false;
  for (int i = 0; i < count; ++i) {
    if (parts[i].alone) continue;
    for (const bool at_deniers : {true, false}) {
      if (at_deniers ? !parts[i].accesses : !parts[i].denies) continue;
      const Seen seen = bytes.Look(parts[i].slot + (at_deniers ? kDenial : kAccessDeciding), 2);
      if (seen.failed) return Found::kFailed;
      if (Standing(seen)) return Found::kStanding;
      wait = wait || seen.looking || (!at_deniers && seen.access_deciding);
      denier_deciding = denier_deciding || (at_deniers && seen.denial_deciding && !seen.looking);
    }
  }
  if (denier_deciding) return Found::kDenierDeciding;
  return wait ? Found::kWait : Found::kNothing;
}

// Waits, holding nothing, until no denier of an access the open has is
// deciding.
Status AwaitDeniers(ClaimBytes& bytes, const Part* parts, int count, DecisionTime& time) {
  for (;;) {
    bool deciding = false;
    for (int i = 0; i < count && !deciding; ++i) {
      if (!parts[i].accesses) continue;
      const Seen seen = bytes.Look(parts[i].slot + kDenialDeciding, 1);
      if (seen.failed) return Status::kFailed;
      deciding = seen.denial_deciding || seen.looking;
    }
    if (!deciding) return Status::kOk;
    if (!time.Left()) return Status::kConflict;
    RandomNap();
  }
}

// What a lock on the byte `byte` of a write slot, or of a read slot
// (`read_slot`), stands for.
const char* ByteMeaning(std::int64_t byte, bool read_slot) {
  switch (byte) {
    case kAccessDeciding:
      return read_slot ? "an open with read access, deciding" : "an open with write access, deciding";
    case kAccess:
      return read_slot ? "an open with read access" : "an open with write access";
    case kDenial:
      return read_slot ? "a deny-read open" : "a deny-write open";
    case kDenialDeciding:
      return read_slot ? "a deny-read open, deciding" : "a deny-write open, deciding";
    case kAccessLookGate:
      return read_slot ? "a look at the readers" : "a look at the writers";
    case kDenialLookGate:
      return read_slot ? "a look at the deny-read opens" : "a look at the deny-write opens";
    default:
      return "unused";
  }
}

// Claims every part, before any look: kConflict with `*refused` the part
// claimed alone that others' bytes refused.
Status ClaimParts(ClaimBytes& bytes, const Part* parts, int count, DecisionTime& time, int* refused) {
  for (int i = 0; i < count; ++i) {
    const Status status = parts[i].alone
                              ? bytes.ClaimAlone(parts[i].slot)
                              : ClaimPastLooks(bytes, parts[i].ClaimFirst(), parts[i].ClaimLength(), time);
    if (status == Status::kOk) continue;
    WithdrawParts(bytes, parts, i);
    *refused = parts[i].alone ? i : -1;
    return status;
  }
  return Status::kOk;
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
  const bool read_slot = offset >= static_cast<std::uint64_t>(kReadSlot);
  if (read_slot) offset -= static_cast<std::uint64_t>(kReadSlot);
  const std::uint64_t slot = offset - offset % kSlot;
  const std::uint64_t first = offset - slot;
  if (length <= 0 || first + static_cast<std::uint64_t>(length) > kSlot) return "";
  const std::uint64_t last = first + static_cast<std::uint64_t>(length) - 1;
  std::string text;
  for (const std::string& name : names)
    if (static_cast<std::uint64_t>(SlotOfName(name)) == slot)
      text = name + (read_slot ? "'s read slot" : "'s slot");
  if (text.empty()) {
    char number[24];
    std::snprintf(number, sizeof number, "%llX", static_cast<unsigned long long>(slot / kSlot));
    text = std::string("slot 0x") + number + " (no file of the directory has it)";
  }
  text += first == last ? ", byte " + std::to_string(first)
                        : ", bytes " + std::to_string(first) + " to " + std::to_string(last);
  for (std::uint64_t byte = first; byte <= last; ++byte)
    text +=
        (byte == first ? " (" : "; ") + std::string(ByteMeaning(static_cast<std::int64_t>(byte), read_slot));
  return text + ")";
}

Roles RolesOf(OpenMode mode, Sharing sharing) {
  Roles roles;
  roles.reads = mode != OpenMode::kCreateWrite;
  roles.writes = mode != OpenMode::kRead;
  roles.denies_reads = DeniesReads(sharing);
  roles.denies_writes = DeniesWrites(sharing);
  return roles;
}

Status Decide(ClaimBytes& bytes, const Roles& roles) {
  Part parts[2];
  const int count = PartsOf(roles, bytes.LooksPastOwnClaims(), parts);
  DecisionTime time;
  for (;;) {
    int refused = -1;
    Status status = ClaimParts(bytes, parts, count, time, &refused);
    if (status == Status::kConflict && refused >= 0) {
      // What holds the slot, seen holding nothing: a deciding open or a look
      // makes it try again, a standing one refuses it.
      const Seen seen = bytes.Look(parts[refused].slot + kAccessDeciding, kDenialDeciding + 1);
      if (seen.failed) return Status::kFailed;
      if (Standing(seen) || !time.Left()) return Status::kConflict;
      Nap();
      continue;
    }
    if (status != Status::kOk) return status;
    // It keeps its claim and looks again past another host's look, and, as
    // a denier, past an open of the access it denies that is deciding.
    Found found = LookOnce(bytes, parts, count);
    while (found == Found::kWait && time.Left()) {
      Nap();
      found = LookOnce(bytes, parts, count);
    }
    if (found == Found::kNothing) {
      Stand(bytes, parts, count);
      return Status::kOk;
    }
    WithdrawParts(bytes, parts, count);
    if (found == Found::kFailed) return Status::kFailed;
    if (found != Found::kDenierDeciding) return Status::kConflict;
    // It withdrew before a denier that is deciding, and starts again.
    status = AwaitDeniers(bytes, parts, count, time);
    if (status != Status::kOk) return status;
  }
}

}  // namespace platform::internal::sharing
