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
// call ends the process, prints, or registers an exit handler. One process-wide
// set-up is made once, at the first wait on a held lock: a handler that does
// nothing for SIGRTMIN, the signal that ends a timed lock wait (a program that
// uses SIGRTMIN itself must not wait through this library).
//
// Waits: a call that meets another process's lock or sharing mode waits for
// it as a node does, at most about a minute for an open and about three
// minutes for a record (kBusy after that), or BbsOptions::wait_milliseconds
// for an open and three times that for a record, noting the wait
// (NoteKind::kWaiting) once it has lasted about two seconds. A missing data file is kNotFound, one
// this user may not open kPermission, one cut short or too small kDamaged, a
// read or write the host fails kIo.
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
#include "live_view.h"
#include "locks.h"
#include "options.h"
#include "record_fields.h"
#include "result.h"
#include "values.h"

namespace sysop {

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

  // Record `record` (1 or more) of the data file `file` (a host path), field
  // by field, read under the record's lock as a node reads it (a wait for a
  // node that holds it, kBusy past its bound); the file is opened for reading
  // alone with deny-none sharing. kInvalid for a file whose layout is not
  // known (FindRecordLayout), kNotFound for a path on no DOS drive, a missing
  // file ("no PATH") or a record past its end ("PATH holds 2 records, so no
  // record 3"), kPermission for a file this user may not open, kIo for a
  // read the host fails. Reads alone.
  static Result<ShownRecord> ShowRecord(const std::string& file, std::int32_t record,
                                        const BbsOptions& options = {});

  // The locks and claims on the file `file` (a host path), from the host's
  // lock table (or the file system's, FileLocks::asked). kNotFound for a path
  // on no DOS drive or a missing file, kIo where the host shows no locks.
  // Opens nothing: reads alone.
  static Result<FileLocks> ListLocks(const std::string& file, const BbsOptions& options = {});

  Bbs(Bbs&&) noexcept = default;
  Bbs& operator=(Bbs&&) noexcept = default;
  Bbs(const Bbs&) = delete;
  Bbs& operator=(const Bbs&) = delete;
  ~Bbs() = default;

  // The main directory in DOS form ("C:\MAIN").
  const std::string& main_directory() const { return main_dos_; }

  // Adds a user named `name` (1 to 60 characters, no control bytes), with
  // `alias` in ALIAS.IDX when given: the next number after the highest that
  // USERS.DAT or an index holds. Under the user change lock of USERS.DAT it
  // writes the user's zero USERS.SPM and USERS.SPF records, then the USERS.DAT
  // record, and only then the name and alias, so that a death at any step
  // leaves a free record, which the next add takes (the same add run again
  // finishes so, or adds the alias alone after a stop between the two). kInvalid
  // for a name that cannot be stored, kExists for a name or alias already a
  // user's, kDamaged for a USERS.DAT cut inside a record, kFull when no user
  // number or index slot is left (an alias that found no slot is the value's
  // alias_error).
  Result<AddedUser> AddUser(const std::string& name, const std::optional<std::string>& alias = std::nullopt);
  // For a user of USERS.DAT that no name leads to, under the user change
  // lock: NameUser stores the name and the alias, when given, for a user that
  // no entry of USERS.IDX carries (check's "no name ... leads to user N" and
  // "only the alias ... leads to user N"), or adds the alias alone when
  // `name` is already its name, finishing a stopped one; ClearUser writes the
  // USERS.SPM, USERS.SPF and then USERS.DAT records of a user that no entry
  // of either index carries as zero, a free record that no finding names and
  // the next AddUser takes.
  // kNotFound for a user without a record, kExists when an entry carries the
  // user or a name is another user's, kInvalid for a name that cannot be
  // stored, kFull for an index without an empty slot.
  Result<AddedUser> NameUser(std::uint16_t user, const std::string& name,
                             const std::optional<std::string>& alias = std::nullopt);
  Result<std::uint16_t> ClearUser(std::uint16_t user);
  // The user number of a name or alias, ASCII letters matched without case:
  // USERS.IDX, then ALIAS.IDX, every slot read under its lock, and a search
  // that misses repeated under the index's index-wide lock, so that no change
  // half done hides a name. kNotFound for a name no user has. Reads alone.
  Result<std::uint16_t> FindUser(const std::string& name);
  // Gives the user named `old_name` in USERS.IDX the name `new_name`, under
  // the user change lock of USERS.DAT (no add or rename comes between the
  // test and the change): the user's number. Another spelling of the same
  // name is a change of case; run again after a stop, it finishes the rename
  // (with the old name gone and the new one there, it removes what the stop
  // left and gives the number). kNotFound for an old name not in USERS.IDX,
  // kExists for a new name that is another user's, kInvalid for one that
  // cannot be stored.
  Result<std::uint16_t> RenameUser(const std::string& old_name, const std::string& new_name);
  // Counts a message from `from_name` to `to_name` in the conference (the
  // sender's MessagesSent and the recipient's MessagesWaiting in USERS.SPM),
  // or changes the user's MessagesWaiting there by `delta`: each counter is
  // read and written under its record's lock and read back after. kNotFound,
  // with nothing counted, for an unknown name or a conference without
  // USERS.SPM records; a half whose user has no record holds kDamaged.
  Result<MailCount> CountMail(const std::string& from_name, const std::string& to_name,
                              std::int16_t conference);
  Result<MailCounter> AdjustWaiting(const std::string& name, std::int16_t conference, std::int16_t delta);

  // The node rings of WHOSON.DAT, each change made while the node's who's-on
  // record is locked from its read to its write. RingPut appends `text` as
  // one unbroken run (the bytes put); RingPeek gives the unread bytes without
  // taking them (reads alone); RingGet copies them, hands them to `deliver`
  // (once, also with none) and takes them only when it gives true. kNotFound
  // for a missing WHOSON.DAT or a node without a record, kFull for a text
  // that does not fit, kInvalid for a NUL, kNotDelivered (all bytes left in
  // the ring) when `deliver` says no, kBusy when another taker came between.
  Result<std::size_t> RingPut(std::int16_t node, const std::string& text);
  Result<std::string> RingPeek(std::int16_t node);
  Result<std::string> RingGet(std::int16_t node, const std::function<bool(const std::string& text)>& deliver);

  // The record of M####.HDR of the conference (0 to 32767) that holds the
  // first message numbered `number` or later, with `key` when given, each
  // header read under its lock. kNotFound for a missing header file or no
  // such message. Reads alone.
  Result<std::int16_t> FindMessage(std::int16_t conference, std::int32_t number,
                                   std::optional<std::int32_t> key);

  // The conferences of MCONF.DAT with their header files
  // (sysop::ListConferences); sysop::AddConference, refused (kBusy) while a
  // node or another program has MCONF.DAT or a user file open.
  Result<std::vector<Conference>> ListConferences();
  Result<AddedConference> AddConference();

  // sysop::AddMessageHeader: the record the header went to. kNotFound for a
  // conference MCONF.DAT does not hold, kExists for a number not above the
  // last header's, kFull past 32767 headers.
  Result<std::int32_t> AddMessageHeader(std::int16_t conference, std::int32_t number, std::int32_t key);

  // Record 1 of NODE.DAT in the node directory (a host path), read under its
  // lock. kNotFound when the directory or NODE.DAT is missing or holds no
  // record. Reads alone.
  Result<NodeRecord> ReadNode(const std::string& node_directory);

  // Changes record 1 of NODE.DAT in the node directory (a host path) as the
  // node security command does: its lock is held from the read to the write,
  // so that no other change comes between. `change` gets the fields the
  // system interprets and may change them (a date longer than NodeDate's 8
  // characters is cut). The record as written; kNotFound as ReadNode.
  Result<NodeRecord> ChangeNode(const std::string& node_directory,
                                const std::function<void(NodeRecord& record)>& change);

  // A live view of the BBS (live_view.h) over the node directories given
  // (host paths), or with none, those beside or inside the main directory
  // whose SYSDAT2.DAT names it, found now. kNotFound when the main directory
  // has no SYSDAT1.DAT or a node directory lies on no DOS drive. Reads
  // alone, as every frame does.
  Result<LiveView> Watch(const std::vector<std::string>& node_directories = {});

  // Every finding in the main directory's files (check::Kind names them), in
  // file order: an empty list for a sound tree. Each count and read is taken
  // under the lock its changes take (the index-wide locks, the user change
  // lock of USERS.DAT, the growth lock of WHOSON.DAT), so that no change half
  // done passes for damage. Missing files are no findings. Reads alone.
  Result<std::vector<check::Finding>> Check();
  // Mends what it can prove in USERS.IDX and ALIAS.IDX (cut-off entries
  // stored again where a search finds them, doubled entries removed, never an
  // entry without a copy that stays), each index under its index-wide lock
  // for at most 4096 writes at a time, with a pause of 8 ms between, so that
  // nodes get it. Each write goes to `report` as it is made, each index left
  // alone (mostly not entries at all) to `refused`; then the findings left.
  Result<std::vector<check::Finding>> Repair(
      const std::function<void(const check::Change& change)>& report,
      const std::function<void(const std::string& refusal)>& refused = {});

 private:
  Bbs(std::string main_host, std::string main_dos, BbsOptions options);

  std::string main_host_;
  std::string main_dos_;
  BbsOptions options_;
};

}  // namespace sysop
