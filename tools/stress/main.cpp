// tavrin-stress: K worker processes run a random mix of the concurrent
// operations of the data layer on one fresh BBS for a bounded time, then
// every invariant is checked from their logs. With --kill, random workers are
// killed with SIGKILL mid-operation (and replaced): the others must finish,
// and nothing but the killed workers' own last operations may be missing. The
// run ends with a repair of the data set, after which check finds nothing.
//
// Process control (fork, kill, wait) is this program's own business; every
// data file is reached through the library's calls (<tavrin/bbs.h>).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "common/number.h"
#include "stress.h"

namespace {

using stress::Config;
using stress::Role;

constexpr int kUsageError = 2;
// Beyond the run's own time: how long the workers may take to end.
constexpr std::int64_t kGraceMs = 120 * 1000;

int Usage(const char* message) {
  std::fprintf(
      stderr,
      "tavrin-stress: %s\n"
      "usage: tavrin-stress [--workers K] [--seconds S] [--kill] [--seed N] [--pause-ms M] [--dir DIR]\n"
      "                     [--second-root DIR2]\n"
      "  K >= 3 worker processes (default 8) for S seconds (default 30) on a fresh BBS in DIR\n"
      "  (default: a new temporary directory); M ms between lock attempts (default 10).\n"
      "  DIR2: the same directory as DIR seen through another mount; every other\n"
      "  worker uses it as its drive C:.\n",
      message);
  return kUsageError;
}

// Stores the word in `value` when it is a number within [min, max].
template <typename Number>
bool ParseValue(const char* word, long long min, long long max, Number* value) {
  long long number;
  if (!tools::ParseNumber(word, min, max, &number)) return false;
  *value = static_cast<Number>(number);
  return true;
}

bool ParseArguments(int argc, char** argv, Config* config) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    bool parsed = true;
    if (arg == "--kill") {
      config->kill = true;
    } else if (arg == "--workers" && has_value) {
      parsed = ParseValue(argv[++i], 3, 1000, &config->workers);
    } else if (arg == "--seconds" && has_value) {
      parsed = ParseValue(argv[++i], 1, 24 * 3600, &config->seconds);
    } else if (arg == "--seed" && has_value) {
      parsed = ParseValue(argv[++i], 0, UINT32_MAX, &config->seed);
    } else if (arg == "--pause-ms" && has_value) {
      parsed = ParseValue(argv[++i], 0, 60 * 1000, &config->pause_ms);
    } else if (arg == "--dir" && has_value) {
      config->root = argv[++i];
    } else if (arg == "--second-root" && has_value) {
      config->second_root = argv[++i];
    } else {
      parsed = false;
    }
    if (!parsed) return false;
  }
  return true;
}

class Run {
 public:
  explicit Run(const Config& config) : config_(config), random_(config.seed) {}

  bool Execute() {
    const std::int64_t deadline = stress::NowMs() + config_.seconds * 1000;
    Spawn(Role::kRingTaker, deadline);
    Spawn(Role::kHeaderWriter, deadline);
    for (int i = 2; i < config_.workers; ++i) Spawn(Role::kMixed, deadline);
    Spawn(Role::kRepairer, deadline);
    if (config_.kill) KillUntil(deadline);
    bool finished = WaitMixed(deadline + kGraceMs);
    std::FILE* stop = std::fopen(stress::StopPath(config_).c_str(), "w");
    if (stop != nullptr) std::fclose(stop);
    finished = WaitAll(deadline + kGraceMs) && finished;

    stress::Figures figures;
    figures.kills = kills_;
    const bool sound = stress::CheckInvariants(config_, next_id_ - 1, &figures);
    std::printf(
        "stress: %d workers (%d started), %d s%s: %ld operations, %d killed, %ld unended, "
        "index entries mended %ld during the run and %ld at the end, %s\n",
        config_.workers, next_id_, config_.seconds, config_.kill ? ", kill mode" : "", figures.operations,
        figures.kills, figures.in_flight, figures.repairs_during, figures.repairs,
        sound && finished ? "every invariant holds" : "FAILED");
    return sound && finished;
  }

 private:
  void Spawn(Role role, std::int64_t deadline) {
    const int id = next_id_++;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      Config config = config_;
      if (!config.second_root.empty() && id % 2 == 1) {
        config.root = config.second_root;
        setenv("DOS_DRIVES", ("C=" + config.root).c_str(), 1);
      }
      _exit(stress::RunWorker(config, id, role, deadline));
    }
    if (pid < 0) {
      std::perror("tavrin-stress: fork");
      std::exit(1);
    }
    children_[pid] = {id, role};
  }

  // Kills a random mixed worker every 50 to 300 ms and starts another.
  void KillUntil(std::int64_t deadline) {
    while (stress::NowMs() + 300 < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random_() % 250));
      std::vector<pid_t> mixed;
      for (const auto& [pid, child] : children_)
        if (child.role == Role::kMixed) mixed.push_back(pid);
      if (mixed.empty()) continue;
      const pid_t victim = mixed[random_() % mixed.size()];
      kill(victim, SIGKILL);
      int status;
      waitpid(victim, &status, 0);
      children_.erase(victim);
      ++kills_;
      Spawn(Role::kMixed, deadline);
    }
  }

  // Reaps children of `which` (all when null) until `limit`; false when one
  // failed or had to be killed.
  bool Reap(std::int64_t limit, bool mixed_only) {
    bool sound = true;
    for (;;) {
      bool waiting = false;
      for (auto it = children_.begin(); it != children_.end();) {
        if (mixed_only && it->second.role != Role::kMixed) {
          ++it;
          continue;
        }
        int status;
        const pid_t done = waitpid(it->first, &status, WNOHANG);
        if (done == 0) {
          waiting = true;
          ++it;
          continue;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::printf("stress: worker %d ended with status %d\n", it->second.id, status);
          sound = false;
        }
        it = children_.erase(it);
      }
      if (!waiting) return sound;
      if (stress::NowMs() > limit) {
        for (const auto& [pid, child] : children_) {
          std::printf("stress: worker %d did not finish in time\n", child.id);
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
        children_.clear();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool WaitMixed(std::int64_t limit) { return Reap(limit, true); }
  bool WaitAll(std::int64_t limit) { return Reap(limit, false); }

  struct Child {
    int id;
    Role role;
  };
  const Config& config_;
  std::mt19937 random_;
  std::map<pid_t, Child> children_;
  int next_id_ = 0;
  int kills_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!ParseArguments(argc, argv, &config)) return Usage("wrong arguments");
  bool own_root = false;
  if (config.root.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-stress-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return Usage("cannot make a temporary directory");
    config.root = pattern;
    own_root = true;
  } else if (!std::filesystem::is_empty(config.root)) {
    return Usage("the directory is not empty");
  }
  setenv("DOS_DRIVES", ("C=" + config.root).c_str(), 1);
  stress::BuildBbs(config);
  const bool sound = Run(config).Execute();
  if (own_root && sound) std::filesystem::remove_all(config.root);
  if (!sound) std::printf("stress: the BBS and the logs are kept in %s\n", config.root.c_str());
  return sound ? 0 : 1;
}
