// The invariants of a stress run, from the workers' logs and the files.
//
// An operation that began and never ended (the last one of a killed worker)
// may have happened or not: every count is then checked to lie between the
// sum of the ended changes and that sum plus the unended ones.

#include "sysop/check.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "stress.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace stress {
namespace {

namespace fs = std::filesystem;

struct Range {
  long done = 0;
  long maybe = 0;  // unended changes
  bool Holds(long value) const { return value >= done && value <= done + maybe; }
};

struct Expectations {
  Range node_updates;
  Range node_count;                    // NodeCount of SYSDAT1.DAT
  std::map<std::string, int> created;  // node directory -> its logged number
  std::set<std::string> maybe_created;
  std::map<std::string, unsigned> names;        // name -> user number, ended adds and renames
  std::map<std::string, unsigned> maybe_names;  // of unended adds and renames
  std::set<std::string> gone;                   // old names of ended renames
  struct KilledRename {
    std::string old_name, new_name;
    unsigned number;
  };
  std::vector<KilledRename> killed_renames;      // found under either name
  std::map<int, Range> sent;                     // user -> MessagesSent
  std::map<std::pair<int, int>, Range> waiting;  // (user, conference) -> MessagesWaiting
  std::set<std::string> stored_texts, maybe_texts, refused_texts;
  bool kill = false;
  long operations = 0, in_flight = 0, repairs = 0;
  std::set<std::string> damaged;  // names the repairer copied
  long damages = 0, removals = 0;
  std::vector<std::string> problems;
};

void Problem(Expectations& e, const std::string& text) {
  if (e.problems.size() < 40) std::printf("stress: %s\n", text.c_str());
  e.problems.push_back(text);
}

// One ended (done) or unended operation, from its B line and its E line.
void Apply(Expectations& e, const std::vector<std::string>& begin, const std::vector<std::string>* end) {
  const std::string& op = begin[1];
  const bool done = end != nullptr;
  const auto add = [done](Range& range, long by) { (done ? range.done : range.maybe) += by; };
  if (op == "node") {
    add(e.node_updates, 1);
  } else if (op == "create") {
    if (done) {
      e.created[(*end)[2]] = std::stoi((*end)[3]);
    } else {
      e.maybe_created.insert(begin[2]);
    }
    add(e.node_count, 1);
  } else if (op == "add") {
    const unsigned number = static_cast<unsigned>(std::stoul(begin[3]));
    if (!done) {
      e.maybe_names[begin[2]] = number;
    } else if ((*end)[3] != "0") {
      e.names[begin[2]] = number;
    }
  } else if (op == "rename") {
    const auto old_entry = e.names.find(begin[2]);
    if (old_entry == e.names.end()) return;
    const unsigned number = old_entry->second;
    if (done && (*end)[4] == "0") {
      Problem(e, "rename of " + begin[2] + " to " + begin[3] + ": the new name is not found right after");
    } else if (done) {
      e.names.erase(old_entry);
      e.gone.insert(begin[2]);
      e.names[begin[3]] = number;
    } else {
      e.killed_renames.push_back({begin[2], begin[3], number});
      e.maybe_names[begin[2]] = number;
      e.maybe_names[begin[3]] = number;
      e.names.erase(old_entry);
    }
  } else if (op == "count") {
    add(e.sent[std::stoi(begin[2])], 1);
    add(e.waiting[{std::stoi(begin[3]), std::stoi(begin[4])}], 1);
  } else if (op == "adjust") {
    add(e.waiting[{std::stoi(begin[2]), std::stoi(begin[3])}], std::stol(begin[4]));
  } else if (op == "put") {
    if (!done) {
      e.maybe_texts.insert(begin[2]);
    } else if ((*end)[3] == "1") {
      e.stored_texts.insert(begin[2]);
    } else {
      e.refused_texts.insert(begin[2]);
    }
  }
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

void ReadLog(Expectations& e, const std::string& path, int id) {
  std::ifstream log(path);
  std::vector<std::string> open;  // the B line waiting for its E
  for (std::string line; std::getline(log, line);) {
    // A worker killed in the middle of writing a line (the kernel stops a
    // write between two pages of the file) leaves it cut short, without its
    // newline: its event is taken as not logged, as if the kill came before.
    if (log.eof()) break;
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (words[0] == "X" || words[0] == "F") Problem(e, "worker " + std::to_string(id) + ": " + line);
    // Besides the repairer's own damage, only a kill can leave an entry to remove.
    if (words[0] == "D") e.damaged.insert(words[1]), ++e.damages;
    if (words[0] == "C") ++e.repairs;
    if (words[0] == "C" && words.size() > 2 && words[1] == "removed") ++e.removals;
    if (words[0] == "C" && words.size() > 2 && words[1] != "moved" && !e.kill &&
        e.damaged.count(words[2]) == 0)
      Problem(e, "the repair during the run changed an entry that was not damaged: " + line);
    if (words[0] == "B") open = words;
    if (words[0] == "E" && !open.empty()) {
      Apply(e, open, &words);
      ++e.operations;
      open.clear();
    }
  }
  if (!open.empty()) {
    Apply(e, open, nullptr);
    ++e.in_flight;
  }
}

void CheckNodes(const Config& config, Expectations& e) {
  NodeFile.Open();
  NodeFile.Read(1);
  NodeFile.Close();
  if (!e.node_updates.Holds(NodeFile.Record.NodeLong175))
    Problem(e, "node record counts " + std::to_string(NodeFile.Record.NodeLong175) + " updates, the logs " +
                   std::to_string(e.node_updates.done) + " (+" + std::to_string(e.node_updates.maybe) + ")");
  std::map<int, std::string> numbers;
  for (const auto& entry : fs::directory_iterator(config.root + "/NODES")) {
    const std::string name = entry.path().filename().string();
    // A creation killed before its write leaves no NODE.DAT, or an empty one.
    std::error_code error;
    const auto size = fs::file_size(entry.path() / "NODE.DAT", error);
    if (error || size < sizeof(NODEDATA)) {
      if (e.created.count(name) != 0) Problem(e, "node " + name + " was created and has no node record");
      continue;
    }
    std::snprintf(NodeDirectory, sizeof NodeDirectory, "C:\\NODES\\%s", name.c_str());
    NODE_DAT node;
    node.Open();
    node.Read(1);
    node.Close();
    const int number = node.Record.NodeNumber;
    if (!numbers.emplace(number, name).second)
      Problem(e, "nodes " + numbers[number] + " and " + name + " both have number " + std::to_string(number));
    const auto logged = e.created.find(name);
    if (logged != e.created.end() && logged->second != number)
      Problem(e, "node " + name + " changed its number");
  }
  std::strcpy(NodeDirectory, "C:\\NODE1");
  SysDat1File.Open();
  SysDat1File.Read(1);
  SysDat1File.Close();
  if (!e.node_count.Holds(SysDat1File.Record.NodeCount))
    Problem(e, "SYSDAT1.DAT counts " + std::to_string(SysDat1File.Record.NodeCount) + " nodes, the logs " +
                   std::to_string(e.node_count.done) + " (+" + std::to_string(e.node_count.maybe) + ")");
}

// Every name that an ended add or rename left is found with its number, and
// every name renamed away by an ended rename is gone. A killed rename's user
// is found under the old name or the new one; a name of a killed add may be
// there or not, but with no other number.
void CheckNames(Expectations& e, const char* when) {
  const std::string at = std::string(" (") + when + ")";
  for (const auto& [name, number] : e.names)
    if (FindUser(name.c_str()) != number) Problem(e, "name " + name + " is lost" + at);
  for (const std::string& name : e.gone)
    if (e.maybe_names.count(name) == 0 && FindUser(name.c_str()) != kUserNotFound)
      Problem(e, "renamed name " + name + " is still found" + at);
  for (const Expectations::KilledRename& rename : e.killed_renames)
    if (FindUser(rename.old_name.c_str()) != rename.number &&
        FindUser(rename.new_name.c_str()) != rename.number)
      Problem(e, "the user of the killed rename of " + rename.old_name + " to " + rename.new_name +
                     " is lost" + at);
  for (const auto& [name, number] : e.maybe_names) {
    const std::uint16_t found = FindUser(name.c_str());
    if (found != kUserNotFound && found != number)
      Problem(e, "name " + name + " is user " + std::to_string(found) + at);
  }
  for (int user = 1; user <= kUsers; ++user)
    if (FindUser(("USER" + std::to_string(user)).c_str()) != user)
      Problem(e, "USER" + std::to_string(user) + " lost" + at);
}

// Findings of the BBS as BuildBbs makes it, which are not damage: records
// of users whose names are added only as the run goes, and nodes created
// without who's-on records (the workers make nodes as a node does, not as
// init does).
bool AsBuilt(const sysop::check::Finding& finding) {
  return finding.kind == sysop::check::Kind::kUnnamedUser || finding.kind == sysop::check::Kind::kNodeCount;
}

// What check finds before the repair: nothing, but for the later copies of an
// entry that a killed rename leaves; after the repair, nothing at all. The
// names are checked again after it.
void CheckAndRepair(const Config& config, Expectations& e, long* repairs) {
  for (const sysop::check::Finding& finding : sysop::check::CheckDataSet())
    if (!AsBuilt(finding) && !(config.kill && finding.kind == sysop::check::Kind::kDoubled))
      Problem(e, "check: " + sysop::check::Describe(finding));
  sysop::check::RepairIndexes([&](const sysop::check::Change&) { ++*repairs; });
  for (const sysop::check::Finding& finding : sysop::check::CheckDataSet())
    if (!AsBuilt(finding)) Problem(e, "check after repair: " + sysop::check::Describe(finding));
  CheckNames(e, "after repair");
}

void CheckCounters(Expectations& e) {
  for (int user = 1; user <= kUsers; ++user) {
    UsersFile.Read(user);
    if (!e.sent[user].Holds(UsersFile.Record.MessagesSent))
      Problem(e, "user " + std::to_string(user) + " sent " + std::to_string(UsersFile.Record.MessagesSent) +
                     ", the logs " + std::to_string(e.sent[user].done));
    for (int conference = 1; conference <= kConferences; ++conference) {
      UsersSpmFile.Read(
          SpmRecordNumber(static_cast<std::uint16_t>(user), static_cast<std::int16_t>(conference)));
      const Range& range = e.waiting[{user, conference}];
      // Past 32767 the count wraps below 0, where a lowering stops at 0: the
      // logs, unordered between workers, no longer tell the value.
      if (range.done + range.maybe > INT16_MAX) continue;
      if (!range.Holds(UsersSpmFile.Record.MessagesWaiting))
        Problem(e, "user " + std::to_string(user) + " conference " + std::to_string(conference) +
                       " waiting " + std::to_string(UsersSpmFile.Record.MessagesWaiting) + ", the logs " +
                       std::to_string(range.done) + " (+" + std::to_string(range.maybe) + ")");
    }
  }
}

// The bytes the taker received: texts of the form [worker.sequence], each
// unbroken, each stored one exactly once, none that was refused.
void CheckRing(const Config& config, Expectations& e) {
  std::ifstream in(RingPath(config), std::ios::binary);
  const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < received.size()) {
    const std::size_t close = received.find(']', at);
    const std::string text =
        received.substr(at, close == std::string::npos ? std::string::npos : close - at + 1);
    if (received[at] != '[' || close == std::string::npos || text.find('[', 1) != std::string::npos) {
      Problem(e, "a broken ring text at byte " + std::to_string(at) + ": " + text.substr(0, 40));
      return;
    }
    if (!seen.insert(text).second) Problem(e, "ring text " + text + " arrived twice");
    if (e.stored_texts.count(text) == 0 && e.maybe_texts.count(text) == 0)
      Problem(e, "ring text " + text + " was never stored");
    at = close + 1;
  }
  for (const std::string& text : e.stored_texts)
    if (seen.count(text) == 0) Problem(e, "ring text " + text + " never arrived");
}

void CheckHeaders(Expectations& e) {
  MNNNN_HDR headers;
  headers.Open(kHeaderConference);
  const std::int32_t count = headers.Count();
  for (std::int32_t n = 1; n <= count; ++n) {
    headers.Read(n);
    if (headers.Record.MessageNumber != 2 * n) {
      Problem(e,
              "header " + std::to_string(n) + " is numbered " + std::to_string(headers.Record.MessageNumber));
      break;
    }
  }
  headers.Close();
}

}  // namespace

bool CheckInvariants(const Config& config, int last_id, Figures* figures) {
  Expectations e;
  e.kill = config.kill;
  for (int id = 0; id <= last_id; ++id) ReadLog(e, LogPath(config, id), id);
  std::strcpy(MainDirectory, "C:\\MAIN");
  std::strcpy(NodeDirectory, "C:\\NODE1");
  OpenDataSet();
  CheckNodes(config, e);
  CheckNames(e, "as left");
  CheckCounters(e);
  CheckRing(config, e);
  CheckHeaders(e);
  // The repairer mends its own damage right after it: none of it is renamed away.
  if (!config.kill && e.removals < e.damages)
    Problem(e, "the repairer damaged the index " + std::to_string(e.damages) + " times and removed " +
                   std::to_string(e.removals) + " copies");
  CheckAndRepair(config, e, &figures->repairs);
  CloseAllStreams();
  figures->operations = e.operations;
  figures->in_flight = e.in_flight;
  figures->repairs_during = e.repairs;
  if (e.problems.size() > 40) std::printf("stress: ... %zu problems in all\n", e.problems.size());
  return e.problems.empty();
}

}  // namespace stress
