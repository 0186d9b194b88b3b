// The BBS of a stress run and the operations of its workers, each one call of
// the library's handle.

#include <tavrin/bbs.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress.h"

namespace stress {
namespace {

namespace fs = std::filesystem;

std::FILE* g_log = nullptr;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushing on every line matters twice: a killed process loses its stdio buffer, and even a normal
// worker ends through _exit in the parent's Spawn, which does not flush stdio.
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(g_log, format, args);
  va_end(args);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

// The value of a call that must succeed; its error ends the worker, logged,
// as a fatal data error ends a node.
template <typename T>
T Must(const sysop::Result<T>& result) {
  if (!result.ok()) {
    Log("F %s", result.error().message.c_str());
    std::exit(1);
  }
  return result.value();
}

class Worker {
 public:
  Worker(const Config& config, int id)
      : config_(config),
        id_(id),
        random_(config.seed * 7919u + static_cast<unsigned>(id)),
        bbs_(OpenBbs(config)) {}

  // Takes the ring's bytes as they come until the stop file stands and the
  // ring is empty.
  void RingTaker() {
    std::FILE* ring = std::fopen(RingPath(config_).c_str(), "wb");
    if (ring == nullptr) std::exit(2);
    for (;;) {
      const std::string taken = Must(bbs_.RingGet(kRingNode, [ring](const std::string& text) {
        return text.empty() ||
               (std::fwrite(text.data(), 1, text.size(), ring) == text.size() && std::fflush(ring) == 0);
      }));
      if (!taken.empty()) continue;
      if (fs::exists(StopPath(config_)) && Must(bbs_.RingPeek(kRingNode)).empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Header n is numbered 2n with the key n % 7.
  void HeaderWriter() {
    for (std::int32_t n = 1; n <= kMaxHeaders && !fs::exists(StopPath(config_)); ++n) {
      Log("B append %d", n);
      const std::int32_t record = Must(bbs_.AddMessageHeader(kHeaderConference, 2 * n, n % 7));
      Log("E append %d", n);
      if (record != n) Log("X append %d went to record %d", n, record);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void Mixed(std::int64_t deadline_ms) {
    while (NowMs() < deadline_ms) {
      switch (Pick(10)) {
        case 0:
          NodeUpdate();
          break;
        case 1:
          NodeCreate();
          break;
        case 2:
          AddName();
          break;
        case 3:
          RenameName();
          break;
        case 4:
          FindName();
          break;
        case 5:
          Count();
          break;
        case 6:
          Adjust();
          break;
        case 7:
        case 8:
          Put();
          break;
        default:
          Search();
          break;
      }
    }
  }

  // Repairs the indexes while the others change them, logging each change.
  // The pause between two rounds leaves the others the index most of the
  // time.
  void Repairer(std::int64_t deadline_ms) {
    while (NowMs() < deadline_ms) {
      Log("B repair");
      int changes = 0;
      Must(bbs_.Repair([&](const sysop::check::Change& change) {
        const char* action = change.action == sysop::check::Change::Action::kRemoved ? "removed"
                             : change.action == sysop::check::Change::Action::kMoved ? "moved"
                                                                                     : "stored";
        Log("C %s %s %s", action, change.name.c_str(), change.text.c_str());
        ++changes;
      }));
      Log("E repair %d", changes);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

 private:
  // Gives 0 to n - 1; n must be above zero, so callers check for empty lists first.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  // The node security command's change of record 1, which counts itself in
  // SecurityLevel: the lock is held from the read to the write, so that no
  // update is lost.
  void NodeUpdate() {
    Log("B node");
    const sysop::NodeRecord node =
        Must(bbs_.ChangeNode(config_.root + "/NODE1", [](sysop::NodeRecord& record) {
          record.security_level = static_cast<std::int16_t>((record.security_level + 1) % kLevels);
        }));
    Log("E node %d", node.security_level);
  }

  // At most kMaxNodesPerWorker each, so that node numbers (16-bit) stay
  // distinct; each made as init makes a node.
  void NodeCreate() {
    if (nodes_created_ == kMaxNodesPerWorker) return;
    ++nodes_created_;
    const std::string name = "W" + std::to_string(id_) + "C" + std::to_string(sequence_++);
    fs::create_directory(config_.root + "/NODES/" + name);
    Log("B create %s", name.c_str());
    std::int16_t number = 0;
    const sysop::InitOutcome made = Must(sysop::Bbs::Init(
        config_.root + "/MAIN", {config_.root + "/NODES/" + name}, Options(config_),
        [&number](const sysop::InitChange& change) {
          if (change.node != 0) number = change.node;
        },
        [](const sysop::Error& problem) { Log("X create: %s", problem.message.c_str()); }));
    Log("E create %s %d", name.c_str(), made.written ? number : 0);
  }

  // A worker's names differ in four letters of their own, as people's names
  // do: names that differ only in a counter hash to neighbouring slots and
  // fill runs of thousands, which every index change walks under its lock.
  std::string NewName(char kind) {
    // Id and sequence number make the name unique across the run, for example W3N5-QKZB; the
    // letters only spread the hashes.
    std::string name = "W" + std::to_string(id_) + kind + std::to_string(sequence_++) + "-";
    for (int i = 0; i < 4; ++i) name += static_cast<char>('A' + Pick(26));
    return name;
  }

  void AddName() {
    if (names_added_ == kMaxNamesPerWorker) return;
    ++names_added_;
    const std::string name = NewName('N');
    Log("B add %s", name.c_str());
    const std::uint16_t number = Must(bbs_.AddUser(name)).user;
    Log("E add %s %u", name.c_str(), static_cast<unsigned>(number));
    names_.push_back({name, number});
  }

  void RenameName() {
    if (names_.empty()) return;
    NameEntry& entry = names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
    const std::string new_name = NewName('R');
    Log("B rename %s %s", entry.name.c_str(), new_name.c_str());
    const sysop::Result<std::uint16_t> renamed_user = bbs_.RenameUser(entry.name, new_name);
    if (!renamed_user.ok())
      Log("X rename of %s: %s", entry.name.c_str(), renamed_user.error().message.c_str());
    // 0 when the new name is not found right after: a lost rename.
    const bool renamed = renamed_user.ok() && Found(new_name) == entry.number;
    Log("E rename %s %s %d", entry.name.c_str(), new_name.c_str(), renamed ? 1 : 0);
    if (renamed) entry.name = new_name;
  }

  void FindName() {
    if (names_.empty()) return;
    const NameEntry& entry = names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
    Log("B find %s", entry.name.c_str());
    const std::uint16_t found = Found(entry.name);
    // A wrong answer shows at the end, where every name is looked up again.
    Log("E find %s %u", entry.name.c_str(), static_cast<unsigned>(found));
  }

  // The user of a name, or 0.
  std::uint16_t Found(const std::string& name) {
    const sysop::Result<std::uint16_t> found = bbs_.FindUser(name);
    if (found.ok()) return found.value();
    if (found.error().kind != sysop::ErrorKind::kNotFound) Must(found);
    return 0;
  }

  void Count() {
    const int from = 1 + Pick(kUsers), to = 1 + Pick(kUsers), conference = 1 + Pick(kConferences);
    Log("B count %d %d %d", from, to, conference);
    const sysop::MailCount counted =
        Must(bbs_.CountMail(UserName(from), UserName(to), static_cast<std::int16_t>(conference)));
    Must(counted.from);
    Must(counted.to);
    Log("E count %d %d %d", from, to, conference);
  }

  void Adjust() {
    const int user = 1 + Pick(kUsers), conference = 1 + Pick(kConferences), delta = Pick(4);
    Log("B adjust %d %d %d", user, conference, delta);
    Must(bbs_.AdjustWaiting(UserName(user), static_cast<std::int16_t>(conference),
                            static_cast<std::int16_t>(delta)));
    Log("E adjust %d %d %d", user, conference, delta);
  }

  // A text the ring has no room for is refused whole (0).
  void Put() {
    const std::string text = "[" + std::to_string(id_) + "." + std::to_string(sequence_++) + "]";
    Log("B put %s", text.c_str());
    const sysop::Result<std::size_t> put = bbs_.RingPut(kRingNode, text);
    if (!put.ok() && put.error().kind != sysop::ErrorKind::kFull) Must(put);
    Log("E put %s %d", text.c_str(), put.ok() ? 1 : 0);
  }

  // Headers 1..count were appended before the search began: header r is
  // the first numbered 2r - 1 or later, and the first numbered 2r with its
  // key.
  void Search() {
    const std::int32_t count = HeaderCount();
    if (count == 0) return;
    const std::int32_t r = 1 + static_cast<std::int32_t>(random_() % static_cast<unsigned>(count));
    Log("B search %d", r);
    const std::int16_t at_or_after = Must(bbs_.FindMessage(kHeaderConference, 2 * r - 1, std::nullopt));
    const std::int16_t keyed = Must(bbs_.FindMessage(kHeaderConference, 2 * r, r % 7));
    Log("E search %d", r);
    if (at_or_after != r || keyed != r) Log("X search %d gave %d and %d", r, at_or_after, keyed);
  }

  std::int32_t HeaderCount() {
    for (const sysop::Conference& conference : Must(bbs_.ListConferences()))
      if (conference.number == kHeaderConference) return std::max(conference.headers, 0);
    return 0;
  }

  static std::string UserName(int user) { return "USER" + std::to_string(user); }

  struct NameEntry {
    std::string name;
    std::uint16_t number;
  };

  const Config& config_;
  int id_;
  std::mt19937 random_;
  sysop::Bbs bbs_;
  int sequence_ = 0;
  int nodes_created_ = 0;
  int names_added_ = 0;
  std::vector<NameEntry> names_;
};

}  // namespace

std::int64_t NowMs() {
  // The parent computes the deadline and the forked workers compare it with their own readings,
  // which works because the steady clock is common to the machine's processes and ignores changes
  // of the system time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LogPath(const Config& config, int id) {
  return config.root + "/LOGS/W" + std::to_string(id) + ".log";
}
std::string StopPath(const Config& config) { return config.root + "/LOGS/stop"; }
std::string RingPath(const Config& config) { return config.root + "/LOGS/ring.bin"; }

sysop::BbsOptions Options(const Config& config) {
  sysop::BbsOptions options;
  if (config.pause_ms != 0) options.longest_pause_ms = static_cast<std::uint32_t>(config.pause_ms);
  return options;
}

sysop::Bbs OpenBbs(const Config& config) {
  sysop::Result<sysop::Bbs> bbs = sysop::Bbs::Open(config.root + "/MAIN", Options(config));
  if (!bbs.ok()) {
    std::fprintf(stderr, "tavrin-stress: %s\n", bbs.error().message.c_str());
    std::exit(2);
  }
  return std::move(bbs.value());
}

// Fails the run, before it starts, with the error of a step of the build.
template <typename T>
T Built(const sysop::Result<T>& result) {
  if (!result.ok()) {
    std::fprintf(stderr, "tavrin-stress: cannot build the BBS: %s\n", result.error().message.c_str());
    std::exit(2);
  }
  return result.value();
}

void BuildBbs(const Config& config) {
  const std::string& root = config.root;
  for (const char* dir : {"MAIN", "NODE1", "NODES", "LOGS"}) fs::create_directories(root + "/" + dir);
  Built(sysop::Bbs::Init(
      root + "/MAIN", {root + "/NODE1"}, Options(config), [](const sysop::InitChange&) {},
      [](const sysop::Error& problem) { Built(sysop::Result<sysop::Done>(problem)); }));
  sysop::Bbs bbs = OpenBbs(config);
  for (int conference = 1; conference <= kConferences; ++conference) Built(bbs.AddConference());
  for (int user = 1; user <= kUsers; ++user)
    if (Built(bbs.AddUser("USER" + std::to_string(user))).user != user) {
      std::fprintf(stderr, "tavrin-stress: USER%d is not user %d\n", user, user);
      std::exit(2);
    }
}

int RunWorker(const Config& config, int id, Role role, std::int64_t deadline_ms) {
  g_log = std::fopen(LogPath(config, id).c_str(), "w");
  if (g_log == nullptr) return 2;
  Worker worker(config, id);
  switch (role) {
    case Role::kRingTaker:
      worker.RingTaker();
      break;
    case Role::kHeaderWriter:
      worker.HeaderWriter();
      break;
    case Role::kMixed:
      worker.Mixed(deadline_ms);
      break;
    case Role::kRepairer:
      worker.Repairer(deadline_ms);
      break;
  }
  return 0;
}

}  // namespace stress
