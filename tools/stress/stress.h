// tavrin-stress: worker processes running the concurrent operations of the
// library on one BBS, each through its own handle, each logging what it did,
// and a check of every invariant from the logs at the end.
//
// Log lines, one per event, each flushed to the kernel at once so that a
// worker killed with SIGKILL leaves its log complete up to its last event:
//   B <op> <args...>   an operation begins
//   E <op> <result>    it ended
//   X <what>           a worker saw a wrong result on the spot
//   C <action> <name> <text>  the repairer changed the index
//   F <message>        a call that must succeed failed, which ended the worker
#pragma once

#include <tavrin/bbs.h>

#include <cstdint>
#include <string>

namespace stress {

struct Config {
  int workers = 8;  // at least 3: the ring taker, the header writer, others
  int seconds = 30;
  bool kill = false;  // kill random workers with SIGKILL and start new ones
  std::uint32_t seed = 1;
  int pause_ms = 0;         // when not 0, every pause of a wait is at most this long; 0: the library's own
  std::string root;         // the host directory mounted as drive C:
  std::string second_root;  // the same directory through another mount, or ""
};

// The BBS on drive C: (host paths under config.root).
inline constexpr int kUsers = 8;
inline constexpr int kConferences = 4;
// Each node update adds 1 to node 1's SecurityLevel, modulo this.
inline constexpr int kLevels = 30000;
inline constexpr std::int16_t kRingNode = 1;
inline constexpr std::int16_t kHeaderConference = 1;
inline constexpr int kMaxHeaders = 4000;
inline constexpr int kMaxNodesPerWorker = 100;
// So that the index stays far from full (a few hundred workers in a long kill
// run): a full table makes every search that misses walk all of it.
inline constexpr int kMaxNamesPerWorker = 150;

// Besides the K workers, one repairer runs `repair` over and over while they
// work: in a run without kills it must change no entry but to move it.
enum class Role { kRingTaker, kHeaderWriter, kMixed, kRepairer };

// Makes the BBS as a sysop does: init of MAIN and NODE1, kConferences
// conferences, the users USER1..USER8.
void BuildBbs(const Config& config);

// How this process's calls reach the BBS: its DOS_DRIVES, and --pause-ms.
sysop::BbsOptions Options(const Config& config);
// A handle of the BBS; an error ends the process (status 2).
sysop::Bbs OpenBbs(const Config& config);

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
