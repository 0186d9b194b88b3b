#include "sysop/conferences.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "dataset/data_set.h"
#include "sysop/tree.h"
#include "sysop/wording.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

namespace {

#pragma pack(push, 1)
// The one record of CONFADD.JNL.
struct CONFCHANGE {
  std::int16_t Conferences;  // the number after the add; 0 when none stands
  std::uint16_t Users;       // the users laid out for it
};
#pragma pack(pop)
static_assert(sizeof(CONFCHANGE) == 4);
static_assert(offsetof(CONFCHANGE, Conferences) == 0);
static_assert(offsetof(CONFCHANGE, Users) == 2);

constexpr std::int64_t kConferenceBytes = sizeof(MCONFDATA);
constexpr std::int64_t kSpmBytes = sizeof(USERSSUPMESSAGES);
constexpr std::int64_t kSpfBytes = sizeof(USERSSUPFILES);
// Bytes per read and write of a copy.
constexpr std::int64_t kCopyBatch = 65520;

std::string MainPath(const char* name) {
  char path[kPathSize];
  return MakePath(path, MainDirectory, name);
}

std::string Holders(const std::string& path) {
  std::vector<platform::LockInfo> locks;
  std::vector<platform::ClaimInfo> claims;
  bool asked = false;
  std::string text;
  if (platform::ListLocks(path.c_str(), &locks, &claims, &asked) == platform::Status::kOk)
    for (const platform::ClaimInfo& claim : claims) {
      if (claim.holder.pid <= 0) continue;
      text += (text.empty() ? " in process " : ", ") + std::to_string(claim.holder.pid);
      if (!claim.holder.command.empty()) text += " (" + claim.holder.command + ")";
    }
  return text;
}

// A file of the add, held open with deny-write sharing from its first step to
// its last, so that no other open with write access meets the add: a node
// that starts meanwhile waits at its first open, MCONF.DAT.
class Held {
 public:
  Held() = default;
  ~Held() { platform::Close(stream_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  Result<Done> Open(const char* name, platform::OpenMode mode) {
    path_ = MainPath(name);
    const platform::OpenResult opened = platform::Open(path_.c_str(), mode, platform::Sharing::kDenyWrite);
    stream_ = opened.stream;
    if (opened.status == platform::Status::kOk) return Done{};
    if (opened.status == platform::Status::kConflict)
      return Busy(path_ + " is open" + Holders(path_) +
                  ": no conference is added while a node runs (each counts the conferences once, at its "
                  "start); stop the nodes and try again");
    return IoFailure("cannot open " + path_);
  }

  const std::string& path() const { return path_; }

  // Whole records of `size` bytes, or -1.
  std::int64_t Records(std::int64_t size) const {
    const std::int64_t length = platform::Length(stream_);
    return length < 0 ? -1 : length / size;
  }

  // `bytes` at `offset`; what lies past the end reads as zeros.
  Result<Done> ReadAt(std::int64_t offset, void* buffer, std::int64_t bytes) {
    std::fill_n(static_cast<char*>(buffer), bytes, '\0');
    if (platform::Seek(stream_, offset, platform::Origin::kStart) != platform::Status::kOk)
      return IoFailure("cannot read " + path_);
    platform::Read(stream_, buffer, static_cast<std::size_t>(bytes));
    if (platform::Error(stream_)) return IoFailure("cannot read " + path_);
    return Done{};
  }

  Result<Done> WriteAt(std::int64_t offset, const void* buffer, std::int64_t bytes) {
    if (platform::Seek(stream_, offset, platform::Origin::kStart) != platform::Status::kOk ||
        platform::Write(stream_, buffer, static_cast<std::size_t>(bytes)) != static_cast<std::size_t>(bytes))
      return IoFailure("cannot write " + path_);
    return Done{};
  }

  Result<Done> Flush() {
    if (platform::Flush(stream_) != 0) return IoFailure("cannot write " + path_);
    return Done{};
  }

 private:
  platform::Stream* stream_ = nullptr;
  std::string path_;
};

// The files of one add, opened in the order a node opens them.
struct AddFiles {
  Held conferences, spm, spf, journal, new_spm, new_spf;

  Result<Done> Open() {
    const std::pair<Held*, const char*> files[] = {
        {&conferences, "MWORK\\MCONF.DAT"}, {&spm, "MWORK\\USERS.SPM"},     {&spf, "MWORK\\USERS.SPF"},
        {&journal, kConferenceJournal},     {&new_spm, "MWORK\\USERS.SPN"}, {&new_spf, "MWORK\\USERS.SFN"},
    };
    for (const auto& [held, name] : files) {
      const Result<Done> opened = held->Open(name, platform::OpenMode::kReadWriteOrCreate);
      if (!opened.ok()) return opened;
    }
    return Done{};
  }
};

Result<Done> Flushed(std::initializer_list<Held*> files) {
  for (Held* file : files) {
    const Result<Done> flushed = file->Flush();
    if (!flushed.ok()) return flushed;
  }
  return Done{};
}

// The journal's change, or none (Conferences 0).
Result<CONFCHANGE> ReadJournal(Held& journal) {
  CONFCHANGE change{};
  const Result<Done> read = journal.ReadAt(0, &change, sizeof change);
  if (!read.ok()) return read.error();
  return change;
}

Result<Done> Copy(Held& from, Held& to, std::int64_t bytes) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min(bytes, kCopyBatch)));
  for (std::int64_t at = 0; at < bytes; at += kCopyBatch) {
    const std::int64_t part = std::min(kCopyBatch, bytes - at);
    const Result<Done> read = from.ReadAt(at, buffer.data(), part);
    if (!read.ok()) return read;
    const Result<Done> written = to.WriteAt(at, buffer.data(), part);
    if (!written.ok()) return written;
  }
  return Done{};
}

// Lays a user file of `size`-byte records out for one conference more: each
// user's `conferences` records, then a zero one.
Result<Done> LayOut(Held& from, Held& to, std::int64_t size, std::int32_t users, std::int32_t conferences) {
  std::vector<char> user(static_cast<std::size_t>(size * (conferences + 1)));
  for (std::int64_t u = 0; u < users; ++u) {
    const Result<Done> read = from.ReadAt(u * conferences * size, user.data(), conferences * size);
    if (!read.ok()) return read;
    std::fill(user.end() - size, user.end(), '\0');
    const Result<Done> written =
        to.WriteAt(u * (conferences + 1) * size, user.data(), static_cast<std::int64_t>(user.size()));
    if (!written.ok()) return written;
  }
  return Done{};
}

// From the journal on, only forward: MCONF.DAT gets its records, the user
// files their new layouts, and then the journal is cleared. Run again after a
// stop, it does the same.
Result<Done> Finish(AddFiles& f, const CONFCHANGE& change) {
  const MCONFDATA empty{};
  for (std::int64_t r = f.conferences.Records(kConferenceBytes); r >= 0 && r < change.Conferences; ++r) {
    const Result<Done> added = f.conferences.WriteAt(r * kConferenceBytes, &empty, kConferenceBytes);
    if (!added.ok()) return added;
  }
  const std::int64_t records = std::int64_t{change.Users} * change.Conferences;
  if (f.new_spm.Records(kSpmBytes) < records || f.new_spf.Records(kSpfBytes) < records)
    return Damaged(f.journal.path() +
                   " names a conference add whose new layouts are cut short: restore "
                   "MWORK from a backup");
  Result<Done> step = Copy(f.new_spm, f.spm, records * kSpmBytes);
  if (step.ok()) step = Copy(f.new_spf, f.spf, records * kSpfBytes);
  if (step.ok()) step = Flushed({&f.conferences, &f.spm, &f.spf});
  if (!step.ok()) return step;
  const CONFCHANGE none{};
  const Result<Done> cleared = f.journal.WriteAt(0, &none, sizeof none);
  if (!cleared.ok()) return cleared;
  return f.journal.Flush();
}

// The users to lay out: every record of USERS.DAT, and every user whose
// records USERS.SPM or USERS.SPF begin (an add stopped before its USERS.DAT
// record leaves those), so that no record is dropped.
std::int64_t UsersToLayOut(AddFiles& f, std::int64_t conferences) {
  const std::string users_path = MainPath("MWORK\\USERS.DAT");
  const platform::OpenResult users =
      platform::Open(users_path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
  std::int64_t count = 0;
  if (users.status == platform::Status::kOk)
    count = std::max<std::int64_t>(platform::Length(users.stream), 0);
  platform::Close(users.stream);
  count /= static_cast<std::int64_t>(sizeof(USERSDATA));
  if (conferences == 0) return count;
  for (const auto& [file, size] : {std::pair{&f.spm, kSpmBytes}, std::pair{&f.spf, kSpfBytes}})
    count = std::max(count, (std::max<std::int64_t>(file->Records(size), 0) + conferences - 1) / conferences);
  return count;
}

// Empties what a finished add leaves: the journal and the new layouts. A file
// that another add holds now is left to it.
void Tidy() {
  for (const char* name : {kConferenceJournal, "MWORK\\USERS.SPN", "MWORK\\USERS.SFN"})
    platform::Close(platform::Open(MainPath(name).c_str(), platform::OpenMode::kCreateReadWrite,
                                   platform::Sharing::kDenyNone)
                        .stream);
}

Result<AddedConference> AddOrFinish() {
  AddFiles f;
  const Result<Done> opened = f.Open();
  if (!opened.ok()) return opened.error();
  const Result<CONFCHANGE> journal = ReadJournal(f.journal);
  if (!journal.ok()) return journal.error();
  if (journal.value().Conferences > 0) {
    const Result<Done> finished = Finish(f, journal.value());
    if (!finished.ok()) return finished.error();
    return AddedConference{journal.value().Conferences, journal.value().Users, true};
  }
  const std::int64_t conferences = f.conferences.Records(kConferenceBytes);
  if (conferences < 0) return IoFailure("cannot read the length of " + f.conferences.path());
  if (conferences >= INT16_MAX)
    return NoRoom(f.conferences.path() + " already holds the last conference number, 32767");
  const std::int64_t users = UsersToLayOut(f, conferences);
  if (users > kLastUserNumber) return Damaged("more users than user numbers: see tavrin-admin check");
  if (users * (conferences + 1) * kSpmBytes > INT32_MAX)
    return NoRoom(f.spm.path() + " would grow past 2 GiB, past what a record number reaches");
  const auto old_count = static_cast<std::int32_t>(conferences);
  const auto user_count = static_cast<std::int32_t>(users);
  // The new layouts whole before the journal names them.
  Result<Done> step = LayOut(f.spm, f.new_spm, kSpmBytes, user_count, old_count);
  if (step.ok()) step = LayOut(f.spf, f.new_spf, kSpfBytes, user_count, old_count);
  if (step.ok()) step = Flushed({&f.new_spm, &f.new_spf});
  const CONFCHANGE change{static_cast<std::int16_t>(old_count + 1), static_cast<std::uint16_t>(user_count)};
  if (step.ok()) step = f.journal.WriteAt(0, &change, sizeof change);
  if (step.ok()) step = Finish(f, change);
  if (!step.ok()) return step.error();
  return AddedConference{change.Conferences, change.Users, false};
}

}  // namespace

Result<std::vector<Conference>> ListConferences(const std::string& main_directory) {
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  std::vector<Conference> list;
  for (std::int16_t number = 1; number >= 1 && number <= ConferenceCount; ++number) {
    char name[kPathSize];
    HeaderFileName(name, number);
    const std::string path = MainPath(name);
    std::int32_t headers = -1;
    const platform::OpenResult file =
        platform::Open(path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
    if (file.status == platform::Status::kOk)
      headers = static_cast<std::int32_t>(platform::Length(file.stream) /
                                          static_cast<std::int64_t>(sizeof(MHDRDATA)));
    platform::Close(file.stream);
    list.push_back({number, path, headers});
  }
  return list;
}

Result<AddedConference> AddConference(const std::string& main_directory) {
  const Result<Done> found = UseMainDirectory(main_directory, "SYSDAT1.DAT", "; init creates it");
  if (!found.ok()) return found.error();
  const Result<AddedConference> added = AddOrFinish();
  if (added.ok()) Tidy();
  return added;
}

Result<Done> NoConferenceAddStands() {
  const std::string path = MainPath(kConferenceJournal);
  const platform::OpenResult file =
      platform::Open(path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
  CONFCHANGE change{};
  if (file.status == platform::Status::kOk) platform::Read(file.stream, &change, sizeof change);
  platform::Close(file.stream);
  if (change.Conferences <= 0) return Done{};
  return Damaged(path +
                 " says that a conference add stopped before it was finished; no node may run "
                 "until tavrin-admin conf add finishes it");
}

}  // namespace sysop
