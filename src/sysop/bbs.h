// A handle to one BBS, for a program that works on its data files: a door, a
// web page, a bot that passes messages to the nodes.
//
//   sysop::Result<sysop::Bbs> bbs = sysop::Bbs::Open("/srv/bbs/MAIN", {.drives = "C=/srv/bbs"});
//   if (bbs.ok()) bbs.value().RingPut(1, "Hello, node 1\r\n");
//
// Each call opens the files it needs, takes the locks and sharing modes its
// operation takes (named on each member), and gives every one of them up
// before it returns, so that between calls a handle holds no file, lock or
// claim, and a handle's destruction has nothing left to give up. Every
// failure comes back as an Error of a kind the program can act on, also what
// the data layer treats as fatal in the `tavrin` command (a file that cannot
// be opened, a record that cannot be transferred, a wait that gave up): no
// call ends the process, prints, or registers an exit or signal handler.
//
// Threads: every member of every handle may be called from any thread at any
// time. The calls of one process run one at a time (one process-wide lock,
// taken for the whole call), since the data layer keeps the state of one
// operation in globals; a call waits for the one before it to return. Two
// handles, on one tree or two, share nothing but that lock. While a call
// runs it sets the data layer's FatalError, platform::SysopLines and the
// drive mapping (platform::UseDriveMapping), and puts them back when it
// returns; a program that uses the data layer's globals itself must not do so
// while a call runs, and must not hold the data set open across one.
//
// A public header: it includes only the standard library and its siblings,
// by their own names, so that it compiles installed as <tavrin/bbs.h>.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "findings.h"
#include "result.h"
#include "values.h"

namespace sysop {

// What a note to the program is about.
enum class NoteKind : std::uint8_t {
  kWaiting,  // a wait for another process that has lasted more than about two seconds
  kTrouble,  // why a file cannot be used, a wait given up, a file system without working locks
};

// How a handle reaches its tree and what it tells its program.
struct BbsOptions {
  // The DOS drives, in the form of DOS_DRIVES ("C=/srv/bbs;D=/other");
  // without it, the environment's DOS_DRIVES, and without that, drive C: is
  // the host's root directory.
  std::optional<std::string> drives;
  // Gets each line the data layer has for the sysop, as it comes, one line
  // without its end. Without it the lines are dropped; the Error a trouble
  // leads to says what failed, and its kind what kind of failure it was.
  std::function<void(NoteKind kind, const std::string& line)> notes;
};

class TAVRIN_API Bbs {
 public:
  // The BBS whose main directory is `main_directory` (a host path): an
  // error (kNotFound) when it lies on no DOS drive or its DOS form is longer
  // than 80 characters. Nothing is opened: each call finds the files it
  // needs, and says which is missing (kNotFound: "no C:\MAIN\SYSDAT1.DAT;
  // init creates it").
  static Result<Bbs> Open(const std::string& main_directory, BbsOptions options = {});

  // Sets up a BBS as `tavrin-admin init` does: the missing directories (each
  // with its MWORK or NWORK), SYSDAT1.DAT, and for each node directory its
  // SYSDAT2.DAT, NODE.DAT (numbered by the count of SYSDAT1.DAT) and who's-on
  // record; only what is missing or empty is written, each under its lock of
  // reserved_locks.h, so that two inits at once make each file once. Each
  // change goes to `report` and each file left as it was (kDamaged; kIo for a
  // directory that cannot be made) to `problem`, as they happen; an unmade
  // directory or a damaged SYSDAT1.DAT ends it there. What it did, or an
  // error for a path on no DOS drive (kNotFound) or a fatal one of the data
  // layer, after which nothing more was done.
  static Result<InitOutcome> Init(const std::string& main_directory,
                                  const std::vector<std::string>& node_directories, const BbsOptions& options,
                                  const std::function<void(const InitChange& change)>& report,
                                  const std::function<void(const Error& problem)>& problem);

  Bbs(Bbs&&) noexcept = default;
  Bbs& operator=(Bbs&&) noexcept = default;
  Bbs(const Bbs&) = delete;
  Bbs& operator=(const Bbs&) = delete;
  ~Bbs() = default;

  // The main directory in DOS form ("C:\MAIN").
  const std::string& main_directory() const { return main_dos_; }

  // sysop::AddUser: the user's records, then the name and alias in the
  // indexes, under the user change lock of USERS.DAT. kInvalid, kExists,
  // kDamaged (USERS.DAT cut inside a record), kFull (no number or slot left).
  Result<AddedUser> AddUser(const std::string& name, const std::optional<std::string>& alias = std::nullopt);
  // The user number of a name or alias (USERS.IDX, then ALIAS.IDX), each
  // slot read under its lock; kNotFound for a name no user has.
  Result<std::uint16_t> FindUser(const std::string& name);
  // sysop::RenameUser, under the user change lock: kNotFound, kExists,
  // kInvalid.
  Result<std::uint16_t> RenameUser(const std::string& old_name, const std::string& new_name);
  // sysop::CountMail and sysop::AdjustWaitingCount: each counter changed
  // under its record's lock and read back. kNotFound for an unknown name or
  // a conference without USERS.SPM records.
  Result<MailCount> CountMail(const std::string& from_name, const std::string& to_name,
                              std::int16_t conference);
  Result<MailCounter> AdjustWaiting(const std::string& name, std::int16_t conference, std::int16_t delta);

  // The node rings of WHOSON.DAT (sysop::RingPut, RingPeek, RingGet), each
  // change made while the node's who's-on record is locked from its read to
  // its write. kNotFound for a node without a record, kFull for a text that
  // does not fit, kInvalid for a NUL, kNotDelivered when `deliver` says no,
  // kBusy when another taker came between.
  Result<std::size_t> RingPut(std::int16_t node, const std::string& text);
  Result<std::string> RingPeek(std::int16_t node);
  Result<std::string> RingGet(std::int16_t node, const std::function<bool(const std::string& text)>& deliver);

  // sysop::FindMessage: the header record of the first message numbered
  // `number` or later (with `key` when given); kNotFound when there is none.
  Result<std::int16_t> FindMessage(std::int16_t conference, std::int32_t number,
                                   std::optional<std::int32_t> key);

  // Record 1 of NODE.DAT in the node directory (a host path), read under
  // its lock; kNotFound when it is missing or empty.
  Result<NodeRecord> ReadNode(const std::string& node_directory);

  // Every finding of check::CheckDataSet, read under the locks its changes
  // take; an empty list for a sound tree.
  Result<std::vector<check::Finding>> Check();
  // check::RepairIndexes, each change to `report` as it is made and each
  // index left alone to `refused`; then the findings left.
  Result<std::vector<check::Finding>> Repair(
      const std::function<void(const check::Change& change)>& report,
      const std::function<void(const std::string& refusal)>& refused = {});

 private:
  Bbs(std::string main_host, std::string main_dos, BbsOptions options);

  // Runs `body` as one call: the process-wide lock, this handle's drives and
  // notes, the data layer's fatal errors turned into an Error, and every
  // file closed and the globals cleared before and after.
  // kRead: an operation that only reads, whose files are opened for reading
  // alone (ReadOnlyOpens), so that it creates, extends and claims nothing.
  enum class Access : std::uint8_t { kRead, kWrite };
  template <typename T>
  Result<T> Call(Access access, const std::function<Result<T>()>& body);

  std::string main_host_;
  std::string main_dos_;
  BbsOptions options_;
};

}  // namespace sysop
