/*
 * Turns a finished Frame into text lines or a JSON object, without reading any file itself.
 * FrameText puts the header, node, file and totals lines together from the functions above it,
 * while FrameJson builds the same data as nested objects. Both depend on two separate facts about
 * a node or ring record: its state at the latest read, and whether any values are known. Values
 * can be known while the record is held, so the text marks them and the JSON gives both facts.
 */
#include "admin/top_frame.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "common/text_quote.h"

namespace admin::top {

using sysop::FileRow;
using sysop::Frame;
using sysop::LockRow;
using sysop::NodeRow;
using sysop::ReadState;
using sysop::RecordState;

// Explains the marks that Shown writes; the two must be changed together.
const char* const kMarks =
    "  * as read before: the record is held now; ? not read yet (held); - missing; ! unreadable";

namespace {

// Width of the directory column of a node line.
constexpr std::size_t kDirectoryWidth = 24;

// The record's state members, first in its object.
Json JsonRecordState(const RecordState& record) {
  // The holder is looked at only for a held record. Null can also come from JsonHolder, so a null
  // holder alone does not mean that the record is free.
  return {{"state", sysop::StateName(record.state)},
          {"holder", record.state == ReadState::kHeld ? JsonHolder(record.holder) : Json(nullptr)},
          {"known", record.known}};
}

// A number of the node line, marked when it comes from an earlier read.
std::string Shown(const RecordState& record, const std::string& value) {
  // Without a known value only a mark is shown, "?" being the one for states other than missing
  // and failed. A known 5 shows as "5" after a fresh read and as "5*" in any other state.
  if (!record.known)
    return record.state == ReadState::kMissing ? "-" : record.state == ReadState::kFailed ? "!" : "?";
  return record.state == ReadState::kRead ? value : value + "*";
}

// No flags give an empty text; the caller writes "none" itself.
std::string FlagList(const std::vector<int>& flags, const char* separator) {
  std::string list;
  for (const int flag : flags) list += (list.empty() ? "" : separator) + std::to_string(flag);
  return list;
}

// The last record is inclusive, and a negative one means no end: 3 and -1 give "records 3 to end",
// 3 and 3 give "record 3".
std::string RecordsText(const sysop::CoveredRecords& records) {
  if (records.last < 0) return "records " + std::to_string(records.first) + " to end";
  if (records.first == records.last) return "record " + std::to_string(records.first);
  return "records " + std::to_string(records.first) + " to " + std::to_string(records.last);
}

}  // namespace

// Gives the short form for table cells: process 412 running "door" shows as "412 door", as "412"
// without a command, and a pid of 0 or less as "?".
std::string HolderText(const sysop::Holder& holder) {
  if (holder.pid <= 0) return "?";
  return holder.command.empty() ? std::to_string(holder.pid)
                                : std::to_string(holder.pid) + " " + holder.command;
}

std::string HeaderLine(const Frame& frame) {
  std::string line = "tavrin top  " + frame.main_directory;
  if (!frame.bbs_name.empty()) line += "  " + tools::TextQuote(frame.bbs_name);
  // Says why lock lines may be absent, so that an empty list is not taken to mean that nothing is
  // locked.
  if (!frame.locks_shown) line += "  (this host shows no lock table)";
  return line;
}

std::string NodeHeading() {
  char line[128];
  // The widths must match those in NodeLine, or the headings no longer stand over their columns.
  std::snprintf(line, sizeof line, "%4s %-*s %5s %-12s %5s  %s", "NODE", static_cast<int>(kDirectoryWidth),
                "DIRECTORY", "LEVEL", "FLAGS", "RING", "PROCESSES");
  return line;
}

std::string NodeLine(const NodeRow& node) {
  std::string directory = node.directory;
  // Keeps the end of a long path, which tells node directories apart better than the start. A path
  // of 30 characters loses its first 9 and becomes "..." with the last 21, exactly 24 wide.
  if (directory.size() > kDirectoryWidth)
    directory = "..." + directory.substr(directory.size() - (kDirectoryWidth - 3));
  // Blank when the node record was never read, which is not the same as "none", a record read with
  // no flag set.
  std::string flags = node.node.known ? (node.flags.empty() ? "none" : FlagList(node.flags, " ")) : "";
  // The column holds 12 characters: "1 2 3 4 5 6 7" has 13 and becomes "1 2 3 4 5 6+", the plus
  // telling that more was cut off.
  if (flags.size() > 12) flags = flags.substr(0, 11) + "+";
  std::string processes;
  for (const sysop::Holder& holder : node.processes)
    processes += (processes.empty() ? "" : ", ") + HolderText(holder);
  if (processes.empty()) processes = "-";
  char line[256];
  std::snprintf(line, sizeof line, "%4s %-*s %5s %-12s %5s  ",
                Shown(node.node, std::to_string(node.number)).c_str(), static_cast<int>(kDirectoryWidth),
                directory.c_str(), Shown(node.node, std::to_string(node.security_level)).c_str(),
                flags.c_str(), Shown(node.ring, std::to_string(node.unread)).c_str());
  // The process list has no length limit, so it is joined here and not formatted into the fixed
  // buffer.
  return line + processes;
}

std::vector<std::string> FileLines(const Frame& frame) {
  std::vector<std::string> lines;
  for (const FileRow& file : frame.files) {
    lines.push_back(file.file + " (records of " + std::to_string(file.record_size) + " bytes)");
    for (const LockRow& lock : file.locks) {
      char line[256];
      // A reserved text, when there is one, stands in for the record range. Columns grow for
      // longer values, and snprintf cuts the line at 255 characters, so a very long command could
      // push out the seconds.
      std::snprintf(line, sizeof line, "  %-20s %-5s %-32s %lds",
                    (lock.reserved.empty() ? RecordsText(lock.records) : lock.reserved).c_str(),
                    lock.lock.write ? "write" : "read", HolderText(lock.lock.holder).c_str(),
                    static_cast<long>(lock.seconds));
      lines.push_back(line);
    }
    for (const sysop::ClaimInfo& claim : file.claims)
      lines.push_back(std::string("  sharing: ") + (claim.deny_write ? "deny-write open " : "write open ") +
                      HolderText(claim.holder));
  }
  return lines;
}

// Lists write locks only, and leaves out those of the process numbered `except`. A holder that is
// not shown still gets a line, with "?" in place of its process.
std::vector<std::string> HeldByOthers(const Frame& frame, std::int64_t except) {
  std::vector<std::string> lines;
  for (const FileRow& file : frame.files)
    for (const LockRow& lock : file.locks) {
      if (!lock.lock.write || lock.lock.holder.pid == except) continue;
      lines.push_back(file.file + " " + (lock.reserved.empty() ? RecordsText(lock.records) : lock.reserved) +
                      ", " + HolderText(lock.lock.holder));
    }
  return lines;
}

std::string NoNodesLine(const Frame& frame) {
  const std::int64_t counted = frame.totals.counted_nodes;
  // A count of 0 or an unknown, negative one adds nothing; 1 is worded "1 node" and 4 "4 nodes".
  return "  no node directory beside or in " + frame.main_directory + " names it" +
         (counted > 0 ? ", although SYSDAT1.DAT counts " + std::to_string(counted) +
                            (counted == 1 ? " node" : " nodes")
                      : "");
}

std::string TotalsLine(const Frame& frame, const std::string& check) {
  // A negative total means not known and shows as "?".
  const auto count = [](std::int64_t n) { return n < 0 ? std::string("?") : std::to_string(n); };
  const std::int64_t counted = frame.totals.counted_nodes;
  std::string line =
      "users " + count(frame.totals.users) + "  nodes " + count(frame.totals.nodes) +
      (counted >= 0 && counted != frame.totals.nodes ? " of " + count(counted) + " counted" : "") +
      "  conferences " + count(frame.totals.conferences);
  if (!check.empty()) line += "  check: " + check;
  return line;
}

// One node or ring record in any state but kRead is enough, since Shown then writes a mark
// somewhere in the table.
bool HasMarks(const Frame& frame) {
  return std::any_of(frame.nodes.begin(), frame.nodes.end(), [](const NodeRow& node) {
    return node.node.state != ReadState::kRead || node.ring.state != ReadState::kRead;
  });
}

// The legend follows the table only when a mark is in it. The result ends with a newline, so the
// caller prints it as it is.
std::string FrameText(const Frame& frame) {
  std::string text = HeaderLine(frame) + "\n" + NodeHeading() + "\n";
  for (const NodeRow& node : frame.nodes) text += NodeLine(node) + "\n";
  if (frame.nodes.empty()) text += NoNodesLine(frame) + "\n";
  if (HasMarks(frame)) text += std::string(kMarks) + "\n";
  for (const std::string& line : frame.drive_mapping) text += line + "\n";
  const std::vector<std::string> files = FileLines(frame);
  text += files.empty() ? "files in use: none\n" : "files in use:\n";
  for (const std::string& line : files) text += line + "\n";
  return text + TotalsLine(frame, "") + "\n";
}

Json FrameJson(const Frame& frame) {
  Json answer = {{"main", JsonText(frame.main_directory)},
                 {"bbs_name", JsonText(frame.bbs_name)},
                 {"locks_shown", frame.locks_shown},
                 {"nodes", Json::array()},
                 {"files", Json::array()}};
  for (const NodeRow& row : frame.nodes) {
    Json node = JsonRecordState(row.node);
    // Values that were never read are left out instead of being written as zeros. When the state
    // is not a fresh read, the members present come from an earlier one.
    if (row.node.known) {
      node["NodeNumber"] = row.number;
      node["SecurityLevel"] = row.security_level;
      node["NodeDate"] = JsonText(row.date);
      node["NodeFlags"] = row.flags;
    }
    Json ring = JsonRecordState(row.ring);
    if (row.ring.known) {
      ring["unread"] = row.unread;
      ring["text"] = JsonText(row.ring_text);
    }
    Json processes = Json::array();
    for (const sysop::Holder& process : row.processes) processes.push_back(JsonHolder(process));
    answer["nodes"].push_back(Json{{"directory", JsonText(row.directory)},
                                   {"node", std::move(node)},
                                   {"ring", std::move(ring)},
                                   {"processes", std::move(processes)}});
  }
  for (const FileRow& row : frame.files) {
    Json locks = Json::array();
    for (const LockRow& lock : row.locks) {
      // JsonLock needs the record size of the file to turn bytes into record numbers; the seconds
      // belong to the frame's row and are added afterwards.
      Json shown = JsonLock(lock.lock, row.record_size);
      shown["seconds"] = lock.seconds;
      locks.push_back(std::move(shown));
    }
    Json sharing = Json::array();
    for (const sysop::ClaimInfo& claim : row.claims) sharing.push_back(JsonClaim(claim));
    answer["files"].push_back(Json{{"file", JsonText(row.file)},
                                   {"record_size", row.record_size},
                                   {"locks", std::move(locks)},
                                   {"sharing", std::move(sharing)}});
  }
  // The same rule as in TotalsLine: a negative count is unknown, here null instead of "?".
  const auto count = [](std::int64_t n) { return JsonNumberOrNull(n, n >= 0); };
  answer["totals"] = {{"users", count(frame.totals.users)},
                      {"nodes", count(frame.totals.nodes)},
                      {"conferences", count(frame.totals.conferences)},
                      {"counted_nodes", count(frame.totals.counted_nodes)}};
  // Json keeps the order of insertion, so the totals and this list come after the nodes and files.
  Json drive_mapping = Json::array();
  for (const std::string& line : frame.drive_mapping) drive_mapping.push_back(JsonText(line));
  answer["drive_mapping"] = std::move(drive_mapping);
  return answer;
}

// Makes ring bytes fit for display: printable ASCII and line feeds pass, and other bytes become a
// hexadecimal escape. A carriage return is dropped only right before a line feed, so "A\r\nB\r"
// gives A, a line break, then B\x0D.
std::string PrintableRingText(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as FFFFFFE9; the cast
    // keeps it at two digits.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      text += bytes[i];
    } else {
      // Room for the backslash, the x, two digits and the closing null.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    }
  }
  return text;
}

}  // namespace admin::top
