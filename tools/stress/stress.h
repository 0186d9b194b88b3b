// tavrin-stress: worker processes running the concurrent operations of the
// data layer on one BBS, each logging what it did, and a check of every
// invariant from the logs at the end.
//
// Log lines, one per event, each flushed to the kernel at once so that a
// worker killed with SIGKILL leaves its log complete up to its last event:
//   B <op> <args...>   an operation begins
//   E <op> <result>    it ended
//   X <what>           a worker saw a wrong result on the spot
//   D <name> <slot>    the repairer damaged the index: a copy of <name>
//   C <action> <name> <text>  the repairer changed the index
//   F <message>        a fatal data error ended the worker
#pragma once

#include <cstdint>
#include <string>

namespace stress {

struct Config {
  int workers = 8;  // at least 3: the ring taker, the header writer, others
  int seconds = 30;
  bool kill = false;  // kill random workers with SIGKILL and start new ones
  std::uint32_t seed = 1;
  int pause_ms = 0;  // when not 0, every pause of a wait is at most this long; 0: the system's own
  std::string root;  // the host directory mounted as drive C:
};

// The BBS on drive C: (host paths under config.root).
inline constexpr int kUsers = 8;
// The numbers of added names: kFirstAddedUser and the kAddedUsers after it,
// each with a USERS.DAT record (never written) so that the index is sound.
inline constexpr int kFirstAddedUser = 1000;
inline constexpr int kAddedUsers = 60000;
inline constexpr int kConferences = 4;
inline constexpr std::int16_t kRingNode = 1;
inline constexpr std::int16_t kHeaderConference = 1;
inline constexpr int kMaxHeaders = 4000;
inline constexpr int kMaxNodesPerWorker = 100;
// So that the index stays far from full (a few hundred workers in a long kill
// run): a full table makes every search that misses walk all of it.
inline constexpr int kMaxNamesPerWorker = 150;

// Besides the K workers, one repairer damages the index and runs `repair`
// over and over while they work: in a run without kills it must mend its own
// damage and change no other entry but to move it.
enum class Role { kRingTaker, kHeaderWriter, kMixed, kRepairer };

// Writes the BBS: system, node and user files, the user names USER1..USER8
// in the index, an empty header file, the who's-on file.
void BuildBbs(const Config& config);

// Runs one worker until `deadline_ms` (a steady-clock time in milliseconds)
// or, for the taker and the writer, until the stop file appears. Returns the
// process's exit code.
int RunWorker(const Config& config, int id, Role role, std::int64_t deadline_ms);

std::string LogPath(const Config& config, int id);
std::string StopPath(const Config& config);
std::string RingPath(const Config& config);  // the bytes the taker received

struct Figures {
  long operations = 0;
  long in_flight = 0;  // operations begun by killed workers and never ended
  int kills = 0;
  long repairs_during = 0;  // changes made by the repairer while the workers ran
  long repairs = 0;         // changes made by the repair at the end
};

// Checks every invariant from the logs of workers 0..`last_id` and the files,
// then repairs the data set and checks it again; prints each violation. True
// when there is none.
bool CheckInvariants(const Config& config, int last_id, Figures* figures);

std::int64_t NowMs();

}  // namespace stress
