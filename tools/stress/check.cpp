// The invariants of a stress run, from the workers' logs and the files.
//
// An operation that began and never ended (the last one of a killed worker)
// may have happened or not: every count is then checked to lie between the
// sum of the ended changes and that sum plus the unended ones.

#include <tavrin/bbs.h>
#include <tavrin/record_fields.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stress.h"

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
    // A killed add's number is not known: any number will do (0).
    if (done)
      e.names[begin[2]] = static_cast<unsigned>(std::stoul((*end)[3]));
    else
      e.maybe_names[begin[2]] = 0;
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
    // Only a kill can leave an entry for the repair during the run to store
    // or remove.
    if (words[0] == "C") ++e.repairs;
    if (words[0] == "C" && words.size() > 2 && words[1] != "moved" && !e.kill)
      Problem(e, "the repair during the run changed an entry that no kill left: " + line);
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

// A numeric field of record `n` of a data file (a host path).
std::int64_t FieldOf(const Config& config, const std::string& file, std::int32_t n, const char* name) {
  const sysop::Result<sysop::ShownRecord> shown = sysop::Bbs::ShowRecord(file, n, Options(config));
  if (!shown.ok()) return INT64_MIN;
  for (const sysop::RecordField& field : shown.value().fields)
    if (field.name == name) return field.number;
  return INT64_MIN;
}

void CheckNodes(const Config& config, sysop::Bbs& bbs, Expectations& e) {
  // Each update counts itself in SecurityLevel, modulo kLevels.
  const sysop::Result<sysop::NodeRecord> first = bbs.ReadNode(config.root + "/NODE1");
  bool counted = false;
  for (long k = e.node_updates.done; k <= e.node_updates.done + e.node_updates.maybe; ++k)
    counted = counted || (first.ok() && first.value().security_level == k % kLevels);
  if (!counted)
    Problem(e, "node record counts " +
                   (first.ok() ? std::to_string(first.value().security_level) : "nothing") +
                   " updates, the logs " + std::to_string(e.node_updates.done) + " (+" +
                   std::to_string(e.node_updates.maybe) + ") modulo " + std::to_string(kLevels));
  std::map<int, std::string> numbers;
  for (const auto& entry : fs::directory_iterator(config.root + "/NODES")) {
    const std::string name = entry.path().filename().string();
    // A creation killed before its write leaves no node record.
    const sysop::Result<sysop::NodeRecord> node = bbs.ReadNode(entry.path().string());
    if (!node.ok()) {
      if (e.created.count(name) != 0) Problem(e, "node " + name + " was created and has no node record");
      continue;
    }
    const int number = node.value().number;
    if (!numbers.emplace(number, name).second)
      Problem(e, "nodes " + numbers[number] + " and " + name + " both have number " + std::to_string(number));
    const auto logged = e.created.find(name);
    if (logged != e.created.end() && logged->second != number)
      Problem(e, "node " + name + " changed its number");
  }
  // NODE1, made by the build, and those the workers made.
  const std::int64_t count = FieldOf(config, config.root + "/MAIN/SYSDAT1.DAT", 1, "NodeCount");
  if (!e.node_count.Holds(count - 1))
    Problem(e, "SYSDAT1.DAT counts " + std::to_string(count) + " nodes, NODE1 and the logs' " +
                   std::to_string(e.node_count.done) + " (+" + std::to_string(e.node_count.maybe) + ")");
}

// The user of a name, or 0.
std::uint16_t Found(sysop::Bbs& bbs, const std::string& name) {
  const sysop::Result<std::uint16_t> found = bbs.FindUser(name);
  return found.ok() ? found.value() : 0;
}

// Every name that an ended add or rename left is found with its number, and
// every name renamed away by an ended rename is gone. A killed rename's user
// is found under the old name or the new one; a name of a killed add may be
// there or not, and a killed rename's names with no other number.
void CheckNames(sysop::Bbs& bbs, Expectations& e, const char* when) {
  const std::string at = std::string(" (") + when + ")";
  for (const auto& [name, number] : e.names)
    if (Found(bbs, name) != number) Problem(e, "name " + name + " is lost" + at);
  for (const std::string& name : e.gone)
    if (e.maybe_names.count(name) == 0 && Found(bbs, name) != 0)
      Problem(e, "renamed name " + name + " is still found" + at);
  for (const Expectations::KilledRename& rename : e.killed_renames)
    if (Found(bbs, rename.old_name) != rename.number && Found(bbs, rename.new_name) != rename.number)
      Problem(e, "the user of the killed rename of " + rename.old_name + " to " + rename.new_name +
                     " is lost" + at);
  for (const auto& [name, number] : e.maybe_names) {
    const std::uint16_t found = Found(bbs, name);
    if (found != 0 && number != 0 && found != number)
      Problem(e, "name " + name + " is user " + std::to_string(found) + at);
  }
  for (int user = 1; user <= kUsers; ++user)
    if (Found(bbs, "USER" + std::to_string(user)) != user)
      Problem(e, "USER" + std::to_string(user) + " lost" + at);
}

// Findings of the BBS as the run leaves it, which are not damage: records
// of users whose add was killed before their name was stored, and nodes
// whose make was killed before their who's-on record was.
bool AsBuilt(const sysop::check::Finding& finding) {
  return finding.kind == sysop::check::Kind::kUnnamedUser || finding.kind == sysop::check::Kind::kNodeCount;
}

std::vector<sysop::check::Finding> Checked(sysop::Bbs& bbs, Expectations& e) {
  const sysop::Result<std::vector<sysop::check::Finding>> found = bbs.Check();
  if (!found.ok()) Problem(e, "check: " + found.error().message);
  return found.ok() ? found.value() : std::vector<sysop::check::Finding>{};
}

// What check finds before the repair: nothing, but for the later copies of an
// entry that a killed rename leaves; after the repair, nothing at all. The
// names are checked again after it.
void CheckAndRepair(const Config& config, sysop::Bbs& bbs, Expectations& e, long* repairs) {
  for (const sysop::check::Finding& finding : Checked(bbs, e))
    if (!AsBuilt(finding) && !(config.kill && finding.kind == sysop::check::Kind::kDoubled))
      Problem(e, "check: " + sysop::check::Describe(finding));
  const sysop::Result<std::vector<sysop::check::Finding>> repaired =
      bbs.Repair([&](const sysop::check::Change&) { ++*repairs; });
  if (!repaired.ok()) Problem(e, "repair: " + repaired.error().message);
  for (const sysop::check::Finding& finding : Checked(bbs, e))
    if (!AsBuilt(finding)) Problem(e, "check after repair: " + sysop::check::Describe(finding));
  CheckNames(bbs, e, "after repair");
}

void CheckCounters(const Config& config, Expectations& e) {
  const std::string work = config.root + "/MAIN/MWORK/";
  for (int user = 1; user <= kUsers; ++user) {
    const std::int64_t sent = FieldOf(config, work + "USERS.DAT", user, "MessagesSent");
    if (!e.sent[user].Holds(sent))
      Problem(e, "user " + std::to_string(user) + " sent " + std::to_string(sent) + ", the logs " +
                     std::to_string(e.sent[user].done));
    for (int conference = 1; conference <= kConferences; ++conference) {
      // USERS.SPM holds a record per user and conference, user by user.
      const std::int64_t waiting =
          FieldOf(config, work + "USERS.SPM", (user - 1) * kConferences + conference, "MessagesWaiting");
      const Range& range = e.waiting[{user, conference}];
      // Past 32767 the count wraps below 0, where a lowering stops at 0: the
      // logs, unordered between workers, no longer tell the value.
      if (range.done + range.maybe > INT16_MAX) continue;
      if (!range.Holds(waiting))
        Problem(e, "user " + std::to_string(user) + " conference " + std::to_string(conference) +
                       " waiting " + std::to_string(waiting) + ", the logs " + std::to_string(range.done) +
                       " (+" + std::to_string(range.maybe) + ")");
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

// Header n is numbered 2n.
void CheckHeaders(const Config& config, sysop::Bbs& bbs, Expectations& e) {
  const sysop::Result<std::vector<sysop::Conference>> conferences = bbs.ListConferences();
  std::int32_t count = 0;
  if (conferences.ok())
    for (const sysop::Conference& conference : conferences.value())
      if (conference.number == kHeaderConference) count = std::max(conference.headers, 0);
  for (std::int32_t n = 1; n <= count; ++n) {
    const std::int64_t number = FieldOf(config, config.root + "/MAIN/MWORK/M0001.HDR", n, "MessageNumber");
    if (number != 2 * n) {
      Problem(e, "header " + std::to_string(n) + " is numbered " + std::to_string(number));
      break;
    }
  }
}

}  // namespace

bool CheckInvariants(const Config& config, int last_id, Figures* figures) {
  Expectations e;
  e.kill = config.kill;
  for (int id = 0; id <= last_id; ++id) ReadLog(e, LogPath(config, id), id);
  sysop::Bbs bbs = OpenBbs(config);
  CheckNodes(config, bbs, e);
  CheckNames(bbs, e, "as left");
  CheckCounters(config, e);
  CheckRing(config, e);
  CheckHeaders(config, bbs, e);
  CheckAndRepair(config, bbs, e, &figures->repairs);
  figures->operations = e.operations;
  figures->in_flight = e.in_flight;
  figures->repairs_during = e.repairs;
  if (e.problems.size() > 40) std::printf("stress: ... %zu problems in all\n", e.problems.size());
  return e.problems.empty();
}

}  // namespace stress
