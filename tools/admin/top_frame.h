// The model of `tavrin-admin top`: one frame of the board as it stands, built
// by reads that change nothing and wait for nothing, and its text and JSON
// forms. The full-screen view draws the same frame.
//
// Every record is read with one locked transfer whose lock is taken once: a
// record that another process holds is not waited for but shown with its
// holder and the contents this view read last. Files are opened for reading
// with deny-none sharing and closed again within the frame, so nothing is
// open or locked between frames, and a missing file is reported, never
// created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "admin/json_answer.h"
#include "platform/platform.h"

namespace admin::top {

// How the last read of a record went.
enum class ReadState : std::uint8_t {
  kRead,     // read now
  kHeld,     // held by another process: the contents are those read last, if any
  kMissing,  // the file or the record is not there
  kFailed,   // the file could not be opened or read
  kUnknown,  // not read: which record to read is not known (a node's number)
};

const char* StateName(ReadState state);

// One record as the view knows it.
struct RecordView {
  ReadState state = ReadState::kMissing;
  platform::Holder holder;  // who held it (kHeld)
  bool known = false;       // `bytes` holds contents, now or from an earlier read
  std::vector<std::uint8_t> bytes;
};

struct LockRow {
  platform::LockInfo lock;
  admin::CoveredRecords records;
  std::int64_t seconds = 0;  // since the view first saw this lock
};

// A file with locks or sharing claims on it.
struct FileRow {
  std::string file;  // DOS path
  std::size_t record_size = 0;
  std::vector<LockRow> locks;
  std::vector<platform::ClaimInfo> claims;
};

struct NodeRow {
  std::string directory;  // DOS path
  RecordView node;        // NODE.DAT record 1
  // From `node` when known: the fields of NODE.DAT the system interprets.
  std::int16_t number = 0;
  std::int16_t security_level = 0;
  std::string date;
  std::vector<int> flags;  // the numbers of the set flags
  RecordView ring;         // its WHOSON.DAT record (by number)
  std::uint16_t unread = 0;
  std::string ring_text;  // the unread bytes, in the order a take gives them
  // Distinct processes with locks or claims on the node's files or its ring.
  std::vector<platform::Holder> processes;
};

struct Totals {
  std::int64_t users = -1;  // whole records of MWORK\USERS.DAT; -1 unknown
  std::int64_t nodes = 0;
  std::int64_t conferences = -1;  // whole records of MWORK\MCONF.DAT
};

struct Frame {
  std::string main_directory;  // DOS path
  std::string bbs_name;        // SYSDAT1.DAT, when read
  bool locks_shown = true;     // false where the host shows no lock table
  std::vector<NodeRow> nodes;
  std::vector<FileRow> files;
  Totals totals;
  // A line for each node directory whose SYSDAT2.DAT names the main
  // directory where the drive mapping in use puts another
  // (sysop::NodesNamingTheMainElsewhere).
  std::vector<std::string> drive_mapping;
};

// The state kept from frame to frame: the last contents of each record read
// and when each lock was first seen.
class Viewer {
 public:
  // `main_directory` and `node_directories` are DOS paths; with no node
  // directories, those beside or inside the main directory whose SYSDAT2.DAT
  // names it are found, once.
  Viewer(std::string main_directory, std::vector<std::string> node_directories);

  // One frame; `now` is a count of seconds, from any start.
  Frame Build(std::int64_t now);

  const std::vector<std::string>& node_directories() const { return node_directories_; }

 private:
  RecordView ReadRecord(const std::string& path, std::size_t size, std::int32_t n);
  void FindNodes();
  void AddFile(Frame& frame, const std::string& path, std::size_t record_size, std::int64_t now,
               std::map<std::string, std::int64_t>& seen);

  std::string main_;
  std::vector<std::string> node_directories_;
  std::vector<std::string> drive_mapping_;                 // found with the nodes, once
  std::map<std::string, std::vector<std::uint8_t>> last_;  // "PATH#N" -> contents
  std::map<std::string, std::int64_t> first_seen_;         // lock key -> time
};

// What the marks of a node line's numbers mean, as one line.
extern const char* const kMarks;

// "4711 tavrin", "4711", or "?" when the host cannot tell.
std::string HolderText(const platform::Holder& holder);

// The frame's sections as lines of text, unbounded in width.
std::string HeaderLine(const Frame& frame);
std::string NodeHeading();
std::string NodeLine(const NodeRow& node);
std::vector<std::string> FileLines(const Frame& frame);
std::string TotalsLine(const Frame& frame, const std::string& check);

// The whole frame as text, for --once.
std::string FrameText(const Frame& frame);
// Whether a node line shows a mark of kMarks, which the legend then follows.
bool HasMarks(const Frame& frame);
// The whole frame as one JSON object.
Json FrameJson(const Frame& frame);

// The ring text for a terminal: printable bytes as they are, line ends kept,
// others as \xNN.
std::string PrintableRingText(const std::string& bytes);

}  // namespace admin::top
