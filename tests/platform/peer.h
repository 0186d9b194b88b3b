// The other party of a two-party test of sharing and locks: a stream of its
// own on one file, in this process or in a child process, driven one command
// at a time so that every step is sequenced by its answer.
//
// Commands and their answers:
//   open MODE SHARING    SHARING in hexadecimal (20, 40)   -> a StatusName
//   lock OFFSET LENGTH   / unlock OFFSET LENGTH             -> a StatusName
//   lock-shared OFFSET LENGTH                               -> a StatusName
//   wait-lock OFFSET LENGTH MS   the lock, waiting up to MS -> a StatusName
//   write OFFSET TEXT    seek to OFFSET and write TEXT      -> ok / failed
//   close                                                   -> ok
//   open-also PATH MODE SHARING  another file, kept open until the peer ends
//   race MS MODE SHARING OWN OTHER MARKS   opens and closes the file for
//                        MS milliseconds, marking each open that stands with a
//                        lock of byte OWN of the file MARKS and trying byte
//                        OTHER      -> stood N refused N together N
//   host-lock OFFSET LENGTH   the host's plain lock call through a handle of
//                        its own, as another program takes it    -> ok / conflict
//   stop-at POINT SKIP TIMES  arms the checkpoint POINT ("open", or "give-up"
//                        for a claim's byte given up) to stop the peer
//                        TIMES times after SKIP calls pass: each stop
//                        answers "stopped" and waits for "go"     -> ok
//   slow-clock           the clock of waits runs a hundred times slower, so
//                        that a decision's spin outlasts the test's stops
//   call-clock MS        the clock of waits moves on MS ms at each call at
//                        the open checkpoint, and at nothing else
//   count / calls        counts checkpoint calls from now on / says how many
//                        passed: "OPEN GIVE-UP"
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "platform/platform.h"
#include "support/child.h"

namespace platform {
void PrintTo(Status status, std::ostream* out);
}  // namespace platform

namespace test {

const char* StatusName(platform::Status status);

enum class Where { kThisProcess, kChildProcess };
std::string WhereName(Where where);

struct PeerState;

class Peer {
 public:
  // `unprivileged`: a child peer that runs as "nobody" when the tests run as
  // root, so that file permissions apply to it.
  Peer(Where where, const std::string& path, bool unprivileged = false);
  // A child peer that runs as user `uid` of primary group `gid` (and of
  // group `also` too, when given), with umask `mask` (see host::BecomeUser).
  Peer(const std::string& path, unsigned uid, unsigned gid, unsigned mask, unsigned also = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Run(const std::string& command);
  // A child peer's command in two halves, so that the test acts while it
  // runs (a command that waits for this process, say): sent now, its answer
  // read later.
  void Start(const std::string& command);
  std::string Finish();
  // Ends a child peer at once and reaps it.
  void Kill();

 private:
  std::unique_ptr<PeerState> local_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace test
