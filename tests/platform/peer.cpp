/*
 * Carries out one-line text commands on file streams, either in the test's own process or in a
 * child. Execute parses a command, acts on a PeerState and returns a short answer. Peer::Run calls
 * it directly for a local peer, or sends the command over the channel to the loop in kPeer, which
 * replies once per command. An armed stop uses that same channel in mid-command, so "stopped" and
 * "go" pass before the command's own answer. The clock and the faults are process-wide, so setting
 * them through a local peer changes the test's process too.
 */
#include "peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/fault_injection.h"
#include "support/host.h"

namespace platform {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Status; failed expectations then print a word such as "conflict".
void PrintTo(Status status, std::ostream* out) { *out << test::StatusName(status); }
}  // namespace platform

namespace test {

using platform::Status;

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kFileNotFound:
      return "file-not-found";
    case Status::kPathNotFound:
      return "path-not-found";
    case Status::kConflict:
      return "conflict";
    case Status::kAccessDenied:
      return "access-denied";
    case Status::kFailed:
      return "failed";
  }
  // The switch has no default label, so a compiler can warn when an enumerator lacks a name.
  return "?";
}

// Goes into parameterized test names, where GoogleTest takes only letters, digits and underscores.
std::string WhereName(Where where) { return where == Where::kThisProcess ? "ThisProcess" : "ChildProcess"; }

// Owns the streams it holds: whatever is still open when the peer ends is closed by the
// destructor.
struct PeerState {
  explicit PeerState(const std::string& file) : path(file) {}
  ~PeerState() {
    platform::Close(stream);
    for (platform::Stream* other : others) platform::Close(other);
  }
  std::string path;
  platform::Stream* stream = nullptr;
  std::vector<platform::Stream*> others;  // of "open-also"
  // Must stay below path: members are initialized in declaration order, and this one reads path.
  host::PlainLocker plain{path};
};

namespace {

// The channel of a child peer, for a stop in the middle of an operation.
Channel* g_channel = nullptr;

// A stop armed by "stop-at": says so and waits for "go".
void Stop() {
  // The test reads this where it would otherwise read the command's answer, which follows only
  // after "go".
  g_channel->Send("stopped");
  // Any other message ends the process at once, with no destructors run and 98 as its exit code.
  if (g_channel->Receive() != "go") std::_Exit(98);
}

// A clock a hundred times slower than the host's, so that a decision's
// spin outlasts every stop a test makes in another process.
std::int64_t SlowClock() { return platform::DefaultClock() / 100; }

// A clock that each call at the open checkpoint moves on, as if every lock
// call took that long (a lock file on a distant server).
std::int64_t g_call_clock = 0;
// Stays 0 until "call-clock" sets it; with 50, three checkpoint calls move g_call_clock from 0 to
// 150.
std::int64_t g_call_cost = 0;
std::int64_t CallClock() { return g_call_clock; }
void Tick() { g_call_clock += g_call_cost; }

// Opens and closes `path` for `milliseconds`. While an open stands it locks its
// own byte of the file `marks` and tries the other party's: a byte found
// locked means both stood at once. Says how many opens stood, how many were
// refused, and how often both stood.
std::string Race(const std::string& path, platform::OpenMode mode, platform::Sharing sharing,
                 int milliseconds, int own, int other, const std::string& marks) {
  // Deny-none, because both parties keep the marks file open for the whole race.
  const platform::OpenResult marker =
      platform::Open(marks.c_str(), platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone);
  if (marker.status != Status::kOk) return "marks: " + std::string(StatusName(marker.status));
  int stood = 0, refused = 0, together = 0;
  // Timed by the host's steady clock, so replacing platform::Clock does not change how long the
  // race lasts.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    const platform::OpenResult open = platform::Open(path.c_str(), mode, sharing);
    // A conflict is an expected outcome and is tried again at once; any other failure ends the
    // race and becomes the answer.
    if (open.status == Status::kConflict) {
      ++refused;
      continue;
    }
    if (open.status != Status::kOk) return StatusName(open.status);
    ++stood;
    // The own byte is locked before the other is tried. If both parties tried first, each could
    // find the other's byte free and the overlap would go uncounted.
    if (platform::Lock(marker.stream, own, 1) != Status::kOk) return "own mark";
    if (platform::Lock(marker.stream, other, 1) == Status::kOk) {
      // Held only for the test, as the other party needs this byte for its own mark.
      platform::Unlock(marker.stream, other, 1);
    } else {
      ++together;
    }
    // Unlocked before the close, so a mark never outlasts its open; a late one would count as
    // "together" though only one open stood.
    platform::Unlock(marker.stream, own, 1);
    platform::Close(open.stream);
  }
  platform::Close(marker.stream);
  return "stood " + std::to_string(stood) + " refused " + std::to_string(refused) + " together " +
         std::to_string(together);
}

std::string Execute(PeerState& state, const std::string& command) {
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  if (verb == "open-also") {
    std::string path, mode_text;
    int sharing = 0;
    in >> path >> mode_text >> std::hex >> sharing;
    platform::OpenMode mode;
    if (!platform::ParseOpenMode(mode_text.c_str(), &mode)) return "bad-mode";
    const platform::OpenResult result =
        platform::Open(path.c_str(), mode, static_cast<platform::Sharing>(sharing));
    // Kept apart from state.stream: "close" does not touch these, only ~PeerState does.
    if (result.stream != nullptr) state.others.push_back(result.stream);
    return StatusName(result.status);
  }
  if (verb == "open") {
    std::string mode_text;
    // Read in base 16, so "40" becomes 0x40, that is 64, before the cast.
    int sharing = 0;
    in >> mode_text >> std::hex >> sharing;
    platform::OpenMode mode;
    if (!platform::ParseOpenMode(mode_text.c_str(), &mode)) return "bad-mode";
    platform::OpenResult result =
        platform::Open(state.path.c_str(), mode, static_cast<platform::Sharing>(sharing));
    // The single stream that the lock, write and close commands act on; null until an open
    // succeeds in giving one.
    state.stream = result.stream;
    return StatusName(result.status);
  }
  // 64 bits wide for "host-lock", which passes them on whole. The platform calls get them cut to
  // 32 bits, so 4294967296 would arrive as 0.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  if (verb == "lock" || verb == "unlock" || verb == "lock-shared") {
    in >> offset >> length;
    const auto call = verb == "lock"     ? platform::Lock
                      : verb == "unlock" ? platform::Unlock
                                         : platform::LockShared;
    return StatusName(
        call(state.stream, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)));
  }
  if (verb == "wait-lock") {
    std::uint32_t milliseconds = 0;
    in >> offset >> length >> milliseconds;
    return StatusName(platform::DefaultLockWait(state.stream, static_cast<std::uint32_t>(offset),
                                                static_cast<std::uint32_t>(length),
                                                platform::LockKind::kExclusive, milliseconds));
  }
  if (verb == "write") {
    std::string text;
    in >> offset >> text;
    // The write runs only if the seek succeeded, and a short write counts as failed. The text is a
    // single word, as >> stops at white space.
    const bool ok = platform::Seek(state.stream, static_cast<std::int64_t>(offset),
                                   platform::Origin::kStart) == Status::kOk &&
                    platform::Write(state.stream, text.data(), text.size()) == text.size();
    return ok ? "ok" : "failed";
  }
  if (verb == "close") {
    platform::Close(state.stream);
    // ~PeerState closes this pointer again, so it must not keep naming a closed stream.
    state.stream = nullptr;
    return "ok";
  }
  if (verb == "race") {
    // Only the sharing code is hexadecimal; without the switch back to std::dec, an OWN of 10
    // would be read as 16.
    int milliseconds = 0, own = 0, other = 0, sharing = 0;
    std::string mode_text, marks;
    in >> milliseconds >> mode_text >> std::hex >> sharing >> std::dec >> own >> other >> marks;
    platform::OpenMode mode;
    if (!platform::ParseOpenMode(mode_text.c_str(), &mode)) return "bad-mode";
    return Race(state.path, mode, static_cast<platform::Sharing>(sharing), milliseconds, own, other, marks);
  }
  if (verb == "stop-at") {
    std::string point;
    platform::Fault fault;
    in >> point >> fault.skip >> fault.times;
    fault.stop = Stop;
    // Every word other than "give-up" arms the open checkpoint.
    platform::InjectFault(point == "give-up" ? platform::FaultPoint::kGiveUp : platform::FaultPoint::kOpen,
                          fault);
    return "ok";
  }
  if (verb == "slow-clock") {
    // Lasts as long as the process: no command puts DefaultClock back.
    platform::Clock = SlowClock;
    return "ok";
  }
  if (verb == "call-clock") {
    in >> g_call_cost;
    platform::Clock = CallClock;
    platform::Fault fault;
    // The largest count, so that the tick does not run out during a test.
    fault.times = UINT32_MAX;
    fault.stop = Tick;
    platform::InjectFault(platform::FaultPoint::kOpen, fault);
    return "ok";
  }
  if (verb == "count") {
    platform::ClearFaults();
    return "ok";
  }
  if (verb == "calls") {
    return std::to_string(platform::CheckpointCalls(platform::FaultPoint::kOpen)) + " " +
           std::to_string(platform::CheckpointCalls(platform::FaultPoint::kGiveUp));
  }
  if (verb == "host-lock") {
    in >> offset >> length;
    return state.plain.Lock(offset, length) ? "ok" : "conflict";
  }
  return "bad-command";
}

constexpr char kUnprivileged[] = "unprivileged";

// args: the file's path, then kUnprivileged or nothing.
const ChildRole kPeer("peer", [](Channel& channel, const ChildArgs& args) {
  // Exits with 99 rather than going on with rights that would make permission tests meaningless.
  if (args.size() > 1 && args[1] == kUnprivileged && !host::GiveUpPrivileges()) return 99;
  unsigned uid = 0, gid = 0, also = 0, mask = 0;
  // "unprivileged" fails to match the literal "as", so it falls through here. The mask is octal on
  // both sides: 022 is sent as "22" and read back as 18.
  if (args.size() > 1 && std::sscanf(args[1].c_str(), "as %u %u %u %o", &uid, &gid, &also, &mask) == 4 &&
      !host::BecomeUser(uid, gid, also, mask))
    return 99;
  PeerState state(args.at(0));
  // Set before the first command, since "stop-at" can arm Stop, which uses it.
  g_channel = &channel;
  for (;;) {
    const std::string command = channel.Receive();
    // An empty command is the normal end: returning destroys state, which closes its streams.
    if (command.empty()) return 0;
    channel.Send(Execute(state, command));
  }
});

}  // namespace

Peer::Peer(const std::string& path, unsigned uid, unsigned gid, unsigned mask, unsigned also) {
  char as[64];
  // The extra group repeats gid when not given, so the reader always finds four numbers: 1000,
  // 100, mask 022 gives "as 1000 100 100 22".
  std::snprintf(as, sizeof as, "as %u %u %u %o", uid, gid, also == 0 ? gid : also, mask);
  child_ = std::make_unique<ChildProcess>(kPeer, ChildArgs{path, as});
}

// `unprivileged` has no effect on a local peer, which runs with the test's own rights.
Peer::Peer(Where where, const std::string& path, bool unprivileged) {
  if (where == Where::kThisProcess) {
    local_ = std::make_unique<PeerState>(path);
  } else {
    ChildArgs args = {path};
    if (unprivileged) args.push_back(kUnprivileged);
    child_ = std::make_unique<ChildProcess>(kPeer, args);
  }
}

// Defined here because unique_ptr needs the complete PeerState, which the header only declares.
Peer::~Peer() = default;

// Each constructor sets exactly one of local_ and child_. For a child this blocks until something
// is sent back.
std::string Peer::Run(const std::string& command) {
  if (local_) return Execute(*local_, command);
  child_->channel().Send(command);
  return child_->channel().Receive();
}

// Each Start needs its Finish before the next command, or later answers would be read one command
// late.
void Peer::Start(const std::string& command) {
  EXPECT_TRUE(child_) << "only a child peer runs a command in halves";
  if (child_) child_->channel().Send(command);
}

std::string Peer::Finish() { return child_ ? child_->channel().Receive() : std::string(); }

void Peer::Kill() {
  ASSERT_TRUE(child_) << "only a child peer can be killed";
  child_->Kill();
  // Waiting reaps the child and checks that the kill ended it, not an exit of its own.
  EXPECT_EQ(child_->Wait(), kKilledExit);
}

}  // namespace test
