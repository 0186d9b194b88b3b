// The BBS of a stress run and the operations of its workers.

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "stress.h"
#include "sysop/check.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace stress {
namespace {

namespace fs = std::filesystem;

std::FILE* g_log = nullptr;
std::uint32_t g_pause_ms = 0;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(g_log, format, args);
  va_end(args);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

// A fatal data error ends the worker, as the default handler would, with the
// message in the log.
// The data layer's fatal errors, logged before the worker dies as a node
// would (at most 1023 characters, as the default handler shows them).
std::int16_t LogFatal(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Log("F %s", text);
  std::exit(1);
}

// A pause cut to --pause-ms: the waits for failures that may pass end sooner.
void ShortPause(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(milliseconds, g_pause_ms)));
}

void WriteHostFile(const std::string& path, std::size_t size, const void* first = nullptr,
                   std::size_t first_size = 0) {
  std::vector<std::uint8_t> bytes(size, 0);
  if (first != nullptr) std::memcpy(bytes.data(), first, first_size);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const bool written =
      file != nullptr && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  if (!written || std::fclose(file) != 0) {
    std::fprintf(stderr, "tavrin-stress: cannot write %s\n", path.c_str());
    std::exit(2);
  }
  // Closed to others, as the programs make their files, so that check finds the tree sound.
  std::error_code error;
  fs::permissions(path, fs::perms::others_all, fs::perm_options::remove, error);
}

void UseMainAndNode() {
  std::strcpy(MainDirectory, "C:\\MAIN");
  std::strcpy(NodeDirectory, "C:\\NODE1");
}

class Worker {
 public:
  Worker(const Config& config, int id)
      : config_(config), id_(id), random_(config.seed * 7919u + static_cast<unsigned>(id)) {}

  void RingTaker() {
    WhosOnFile.Open();
    for (;;) {
      const std::int16_t c = WhosOnFile.RingGetByte(kRingNode);
      if (c >= 0) {
        const char byte = static_cast<char>(c);
        std::fwrite(&byte, 1, 1, ring_);
        std::fflush(ring_);
        continue;
      }
      if (fs::exists(StopPath(config_)) && WhosOnFile.RingHasData(kRingNode) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void HeaderWriter() {
    MNNNN_HDR headers;
    headers.Open(kHeaderConference);
    while (!fs::exists(StopPath(config_)) && headers.Count() < kMaxHeaders) {
      const std::int32_t n = headers.Count() + 1;
      Log("B append %d", n);
      headers.Record = MHDRDATA{};
      headers.Record.MessageNumber = 2 * n;
      headers.Record.HdrLong315 = n % 7;
      headers.Write(n);
      Log("E append %d", n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void Mixed(std::int64_t deadline_ms) {
    headers_.Open(kHeaderConference);
    WhosOnFile.Open();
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

  // Damages the index while the others change them, as a change that died
  // between two writes leaves it, and repairs it, logging each change. The
  // pause between two rounds leaves the others the index most of the time.
  void Repairer(std::int64_t deadline_ms) {
    while (NowMs() < deadline_ms) {
      Damage();
      Log("B repair");
      int changes = 0;
      sysop::check::RepairIndexes([&](const sysop::check::Change& change) {
        const char* action = change.action == sysop::check::Change::Action::kRemoved ? "removed"
                             : change.action == sysop::check::Change::Action::kMoved ? "moved"
                                                                                     : "stored";
        Log("C %s %s %s", action, change.name.c_str(), change.text.c_str());
        ++changes;
      });
      Log("E repair %d", changes);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // Under the index-wide lock, a second copy of one of USER1..USER8 in the
  // first empty slot behind its entry: what a rename or a removal that died
  // between writing an entry over a gap and clearing its old slot leaves.
  void Damage() {
    const std::string name = UserName(1 + Pick(kUsers));
    const IndexLock lock(UsersIndexFile);
    if (!lock.held()) return;
    std::int32_t s = HomeSlot(name);
    for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = NextSlot(s)) {
      UsersIndexFile.ReadSlot(s);
      if (IsEmptySlot(UsersIndexFile.Record) || NamesMatch(StoredName(UsersIndexFile.Record), name)) break;
    }
    if (IsEmptySlot(UsersIndexFile.Record)) return;
    const USERSINDEX entry = UsersIndexFile.Record;
    std::int32_t gap = s;
    do {
      gap = NextSlot(gap);
      UsersIndexFile.ReadSlot(gap);
    } while (!IsEmptySlot(UsersIndexFile.Record) && gap != s);
    if (gap == s) return;
    UsersIndexFile.Record = entry;
    UsersIndexFile.Write(gap);
    Log("D %s %d", name.c_str(), gap);
  }

  void OpenRingLog() { ring_ = std::fopen(RingPath(config_).c_str(), "wb"); }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  // The node security command's update of record 1, which also counts
  // itself in NodeLong175: the lock is held from the read to the write.
  void NodeUpdate() {
    const std::int16_t level = static_cast<std::int16_t>(Pick(30000));
    Log("B node %d", level);
    NodeFile.Open();
    NodeFile.Verify(1);
    HoldLock = 1;
    NodeFile.Read(1);
    NodeFile.Record.SecurityLevel = level;
    NodeFile.Record.NodeLong175 += 1;
    CleanNodeRecord(NodeFile.Record);
    NodeFile.Write(1);
    NodeFile.Close();
    Log("E node %d", level);
  }

  // At most kMaxNodesPerWorker each, so that node numbers (16-bit) stay distinct.
  void NodeCreate() {
    if (nodes_created_ == kMaxNodesPerWorker) return;
    ++nodes_created_;
    const std::string name = "W" + std::to_string(id_) + "C" + std::to_string(sequence_++);
    fs::create_directory(config_.root + "/NODES/" + name);
    Log("B create %s", name.c_str());
    std::snprintf(NodeDirectory, sizeof NodeDirectory, "C:\\NODES\\%s", name.c_str());
    NODE_DAT node;
    node.CreateDefault();
    node.Open();
    node.Verify(1);
    node.Read(1);
    node.Close();
    UseMainAndNode();
    Log("E create %s %d", name.c_str(), node.Record.NodeNumber);
  }

  // A worker's names differ in four letters of their own, as people's names
  // do: names that differ only in a counter hash to neighbouring slots and
  // fill runs of thousands, which every index change walks under its lock.
  std::string NewName(char kind) {
    std::string name = "W" + std::to_string(id_) + kind + std::to_string(sequence_++) + "-";
    for (int i = 0; i < 4; ++i) name += static_cast<char>('A' + Pick(26));
    return name;
  }

  void AddName() {
    if (names_added_ == kMaxNamesPerWorker) return;
    ++names_added_;
    const std::string name = NewName('N');
    const std::uint16_t number =
        static_cast<std::uint16_t>(kFirstAddedUser + (id_ * 1000 + sequence_) % kAddedUsers);
    Log("B add %s %u", name.c_str(), static_cast<unsigned>(number));
    const std::int32_t slot = UsersIndexFile.AddName(name.c_str(), number);
    Log("E add %s %d", name.c_str(), slot);
    if (slot != 0) names_.push_back({name, number});
  }

  void RenameName() {
    if (names_.empty()) return;
    NameEntry& entry = names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
    const std::string new_name = NewName('R');
    Log("B rename %s %s", entry.name.c_str(), new_name.c_str());
    UsersIndexFile.RenameName(entry.name.c_str(), new_name.c_str());
    // 0 when the new name is not found right after: a lost rename.
    const bool renamed = FindUser(new_name.c_str()) == entry.number;
    Log("E rename %s %s %d", entry.name.c_str(), new_name.c_str(), renamed ? 1 : 0);
    if (renamed) entry.name = new_name;
  }

  void FindName() {
    if (names_.empty()) return;
    const NameEntry& entry = names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
    Log("B find %s", entry.name.c_str());
    const std::uint16_t found = FindUser(entry.name.c_str());
    // A wrong answer shows at the end, where every name is looked up again.
    Log("E find %s %u", entry.name.c_str(), static_cast<unsigned>(found));
  }

  void Count() {
    const int from = 1 + Pick(kUsers), to = 1 + Pick(kUsers), conference = 1 + Pick(kConferences);
    Log("B count %d %d %d", from, to, conference);
    CountMessage(UserName(from).c_str(), UserName(to).c_str(), static_cast<std::int16_t>(conference));
    Log("E count %d %d %d", from, to, conference);
  }

  void Adjust() {
    const int user = 1 + Pick(kUsers), conference = 1 + Pick(kConferences), delta = Pick(4);
    Log("B adjust %d %d %d", user, conference, delta);
    AdjustWaiting(UserName(user).c_str(), static_cast<std::int16_t>(conference),
                  static_cast<std::int16_t>(delta));
    Log("E adjust %d %d %d", user, conference, delta);
  }

  void Put() {
    const std::string text = "[" + std::to_string(id_) + "." + std::to_string(sequence_++) + "]";
    Log("B put %s", text.c_str());
    const std::int16_t stored = WhosOnFile.RingPutString(kRingNode, text.c_str());
    Log("E put %s %d", text.c_str(), stored);
  }

  // Headers 1..count were appended before the search began: each is found,
  // and no odd number ever is.
  void Search() {
    const std::int32_t count = headers_.Count();
    if (count == 0) return;
    const std::int32_t r = 1 + static_cast<std::int32_t>(random_() % static_cast<unsigned>(count));
    Log("B search %d", r);
    const std::int16_t exact = headers_.FindMessage(2 * r);
    const std::int16_t at_or_after = headers_.FindMessageAtOrAfter(2 * r - 1);
    const std::int16_t odd = headers_.FindMessage(2 * r + 1);
    Log("E search %d", r);
    if (exact != r || at_or_after != r || odd != -1)
      Log("X search %d gave %d, %d and %d", r, exact, at_or_after, odd);
  }

  static std::string UserName(int user) { return "USER" + std::to_string(user); }

  struct NameEntry {
    std::string name;
    std::uint16_t number;
  };

  const Config& config_;
  int id_;
  std::mt19937 random_;
  int sequence_ = 0;
  int nodes_created_ = 0;
  int names_added_ = 0;
  std::vector<NameEntry> names_;
  MNNNN_HDR headers_;
  std::FILE* ring_ = nullptr;
};

}  // namespace

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LogPath(const Config& config, int id) {
  return config.root + "/LOGS/W" + std::to_string(id) + ".log";
}
std::string StopPath(const Config& config) { return config.root + "/LOGS/stop"; }
std::string RingPath(const Config& config) { return config.root + "/LOGS/ring.bin"; }

void BuildBbs(const Config& config) {
  const std::string& root = config.root;
  for (const char* dir : {"MAIN/MWORK", "NODE1/NWORK", "NODES", "LOGS"})
    fs::create_directories(root + "/" + dir);
  WriteHostFile(root + "/MAIN/SYSDAT1.DAT", 4096);
  const char main_path[] = "C:\\MAIN";
  WriteHostFile(root + "/NODE1/SYSDAT2.DAT", 256, main_path, sizeof main_path);
  WriteHostFile(root + "/NODE1/NODE.DAT", 4096);
  WriteHostFile(root + "/MAIN/MWORK/MCONF.DAT", kConferences * 1024);
  WriteHostFile(root + "/MAIN/MWORK/USERS.DAT", kUsers * 1024);
  // Records for the numbers that added names carry, as holes of the file.
  fs::resize_file(root + "/MAIN/MWORK/USERS.DAT", (kFirstAddedUser + kAddedUsers) * sizeof(USERSDATA));
  WriteHostFile(root + "/MAIN/MWORK/USERS.SPM", kUsers * kConferences * 13);
  // Their counters too, as holes: check measures these files against the users.
  fs::resize_file(root + "/MAIN/MWORK/USERS.SPM", (kFirstAddedUser + kAddedUsers) * kConferences * 13);
  WriteHostFile(root + "/MAIN/MWORK/USERS.SPF", 0);
  fs::resize_file(root + "/MAIN/MWORK/USERS.SPF", (kFirstAddedUser + kAddedUsers) * kConferences);
  WriteHostFile(root + "/MAIN/MWORK/WHOSON.DAT", 2 * 4096);
  WriteHostFile(root + "/MAIN/MWORK/M0001.HDR", 0);

  UseMainAndNode();
  UsersIndexFile.Open(kUserNameIndex);
  for (int user = 1; user <= kUsers; ++user)
    UsersIndexFile.AddName(("USER" + std::to_string(user)).c_str(), static_cast<std::uint16_t>(user));
  UsersIndexFile.Close();
}

int RunWorker(const Config& config, int id, Role role, std::int64_t deadline_ms) {
  g_log = std::fopen(LogPath(config, id).c_str(), "w");
  if (g_log == nullptr) return 2;
  g_pause_ms = static_cast<std::uint32_t>(config.pause_ms);
  if (g_pause_ms != 0) platform::Pause = ShortPause;
  FatalError = LogFatal;
  UseMainAndNode();
  OpenDataSet();
  Worker worker(config, id);
  switch (role) {
    case Role::kRingTaker:
      worker.OpenRingLog();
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
