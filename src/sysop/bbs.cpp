#include "sysop/bbs.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "dataset/data_set.h"
#include "sysop/check.h"
#include "sysop/conferences.h"
#include "sysop/init.h"
#include "sysop/messages.h"
#include "sysop/nodes.h"
#include "sysop/ring.h"
#include "sysop/tree.h"
#include "sysop/users.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

namespace {

// Taken for the whole of each call: the data layer keeps one operation's
// state in globals.
std::mutex& CallLock() {
  static std::mutex lock;
  return lock;
}

// The notes of the call under way (one at a time, under CallLock).
const std::function<void(NoteKind kind, const std::string& line)>* g_notes = nullptr;

void ForwardLine(platform::LineKind kind, const std::string& line) {
  if (g_notes == nullptr || !*g_notes) return;
  (*g_notes)(kind == platform::LineKind::kWaiting ? NoteKind::kWaiting : NoteKind::kTrouble, line);
}

// A fatal data error on its way to the call's boundary.
struct Fatal {
  Error error;
};

// The path after a fatal message's "...: " prefix.
std::string PathOf(std::string_view message) {
  const std::size_t colon = message.find(": ");
  return std::string(colon == std::string_view::npos ? std::string_view() : message.substr(colon + 2));
}

// The kind of a fatal "Unable to open: %s" or "Possibly Corrupted Data File:
// %s", from what the data layer saw before it and what stands now.
ErrorKind KindOfFatal(const char* format, const std::string& message) {
  switch (LastFailureCause()) {
    case FailureCause::kGaveUp:
      return ErrorKind::kBusy;
    case FailureCause::kShortWrite:
      return ErrorKind::kIo;
    case FailureCause::kUnknown:
      break;
  }
  if (std::string_view(format).rfind("Unable to open", 0) != 0) return ErrorKind::kDamaged;
  const std::string path = PathOf(message);
  switch (platform::ExaminePath(path.c_str(), platform::OpenMode::kReadWriteOrCreate).status) {
    case platform::Status::kAccessDenied:
      return ErrorKind::kPermission;
    case platform::Status::kFileNotFound:
    case platform::Status::kPathNotFound:
      return ErrorKind::kNotFound;
    default:
      return ErrorKind::kIo;
  }
}

[[noreturn]] std::int16_t ThrowFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::int16_t ThrowFatal(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw Fatal{Error{KindOfFatal(format, text), text}};
}

// The globals of one operation, as a program starts them.
void ClearDataLayer() {
  CloseAllStreams();
  MainDirectory[0] = NodeDirectory[0] = '\0';
  ShareInstalled = 0;
  HoldLock = 0;
  ReadOnlyOpens = 0;
  ConferenceCount = FileAreaCount = 0;
}

// One call: installed by its constructor, put back by its destructor.
class CallScope {
 public:
  CallScope(const BbsOptions& options, bool read_only)
      : lock_(CallLock()), fatal_(FatalError), lines_(platform::SysopLines) {
    FatalError = ThrowFatal;
    platform::SysopLines = ForwardLine;
    g_notes = &options.notes;
    platform::UseDriveMapping(options.drives);
    ClearDataLayer();
    ReadOnlyOpens = read_only ? 1 : 0;
  }
  ~CallScope() {
    ClearDataLayer();
    platform::UseDriveMapping(std::nullopt);
    g_notes = nullptr;
    platform::SysopLines = lines_;
    FatalError = fatal_;
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  FatalErrorHandler fatal_;
  platform::LineHandler lines_;
};

// The main directory's DOS form.
Result<std::string> FindMain(const std::string& main_directory) {
  char dos_path[kPathSize];
  const Result<Done> converted = ToDosPath(dos_path, main_directory);
  if (!converted.ok()) return converted.error();
  return std::string(dos_path);
}

}  // namespace

Bbs::Bbs(std::string main_host, std::string main_dos, BbsOptions options)
    : main_host_(std::move(main_host)), main_dos_(std::move(main_dos)), options_(std::move(options)) {}

template <typename T>
Result<T> Bbs::Call(Access access, const std::function<Result<T>()>& body) {
  const CallScope scope(options_, access == Access::kRead);
  try {
    return body();
  } catch (const Fatal& fatal) {
    return fatal.error;
  }
}

Result<Bbs> Bbs::Open(const std::string& main_directory, BbsOptions options) {
  Result<std::string> found = IoFailure("");
  {
    const CallScope scope(options, true);
    try {
      found = FindMain(main_directory);
    } catch (const Fatal& fatal) {
      found = fatal.error;
    }
  }
  if (!found.ok()) return found.error();
  return Bbs(main_directory, found.value(), std::move(options));
}

Result<InitOutcome> Bbs::Init(const std::string& main_directory,
                              const std::vector<std::string>& node_directories, const BbsOptions& options,
                              const std::function<void(const InitChange& change)>& report,
                              const std::function<void(const Error& problem)>& problem) {
  const CallScope scope(options, false);
  try {
    const Result<BbsPaths> paths = ResolveBbsPaths(main_directory, node_directories);
    if (!paths.ok()) return paths.error();
    return CompleteBbs(paths.value(), report, problem);
  } catch (const Fatal& fatal) {
    return fatal.error;
  }
}

Result<AddedUser> Bbs::AddUser(const std::string& name, const std::optional<std::string>& alias) {
  return Call<AddedUser>(Access::kWrite, [&] { return sysop::AddUser(main_host_, name, alias); });
}

Result<AddedUser> Bbs::NameUser(std::uint16_t user, const std::string& name,
                                const std::optional<std::string>& alias) {
  return Call<AddedUser>(Access::kWrite, [&] { return sysop::NameUser(main_host_, user, name, alias); });
}

Result<std::uint16_t> Bbs::ClearUser(std::uint16_t user) {
  return Call<std::uint16_t>(Access::kWrite, [&] { return sysop::ClearUser(main_host_, user); });
}

Result<std::uint16_t> Bbs::FindUser(const std::string& name) {
  return Call<std::uint16_t>(Access::kRead, [&] { return FindUserNamed(main_host_, name); });
}

Result<std::uint16_t> Bbs::RenameUser(const std::string& old_name, const std::string& new_name) {
  return Call<std::uint16_t>(Access::kWrite,
                             [&] { return sysop::RenameUser(main_host_, old_name, new_name); });
}

Result<MailCount> Bbs::CountMail(const std::string& from_name, const std::string& to_name,
                                 std::int16_t conference) {
  return Call<MailCount>(Access::kWrite,
                         [&] { return sysop::CountMail(main_host_, from_name, to_name, conference); });
}

Result<MailCounter> Bbs::AdjustWaiting(const std::string& name, std::int16_t conference, std::int16_t delta) {
  return Call<MailCounter>(Access::kWrite,
                           [&] { return AdjustWaitingCount(main_host_, name, conference, delta); });
}

Result<std::size_t> Bbs::RingPut(std::int16_t node, const std::string& text) {
  return Call<std::size_t>(Access::kWrite, [&] { return sysop::RingPut(main_host_, node, text); });
}

Result<std::string> Bbs::RingPeek(std::int16_t node) {
  return Call<std::string>(Access::kRead, [&] { return sysop::RingPeek(main_host_, node); });
}

Result<std::string> Bbs::RingGet(std::int16_t node,
                                 const std::function<bool(const std::string& text)>& deliver) {
  return Call<std::string>(Access::kWrite, [&] { return sysop::RingGet(main_host_, node, deliver); });
}

Result<std::int16_t> Bbs::FindMessage(std::int16_t conference, std::int32_t number,
                                      std::optional<std::int32_t> key) {
  return Call<std::int16_t>(Access::kRead,
                            [&] { return sysop::FindMessage(main_host_, conference, number, key); });
}

Result<std::vector<Conference>> Bbs::ListConferences() {
  return Call<std::vector<Conference>>(Access::kRead, [&] { return sysop::ListConferences(main_host_); });
}

Result<AddedConference> Bbs::AddConference() {
  return Call<AddedConference>(Access::kWrite, [&] { return sysop::AddConference(main_host_); });
}

Result<std::int32_t> Bbs::AddMessageHeader(std::int16_t conference, std::int32_t number, std::int32_t key) {
  return Call<std::int32_t>(Access::kWrite,
                            [&] { return sysop::AddMessageHeader(main_host_, conference, number, key); });
}

Result<NodeRecord> Bbs::ReadNode(const std::string& node_directory) {
  return Call<NodeRecord>(Access::kRead, [&]() -> Result<NodeRecord> {
    const Result<NODEDATA> read = ReadNodeRecord(node_directory);
    if (!read.ok()) return read.error();
    const NODEDATA& node = read.value();
    return NodeRecord{node.NodeNumber, node.SecurityLevel,
                      std::string(node.NodeDate, strnlen(node.NodeDate, sizeof node.NodeDate))};
  });
}

Result<std::vector<check::Finding>> Bbs::Check() {
  return Call<std::vector<check::Finding>>(Access::kRead, [&]() -> Result<std::vector<check::Finding>> {
    const Result<Done> started = StartDataSet(main_host_);
    if (!started.ok()) return started.error();
    return check::CheckDataSet();
  });
}

Result<std::vector<check::Finding>> Bbs::Repair(
    const std::function<void(const check::Change& change)>& report,
    const std::function<void(const std::string& refusal)>& refused) {
  return Call<std::vector<check::Finding>>(Access::kWrite, [&]() -> Result<std::vector<check::Finding>> {
    const Result<Done> started = StartDataSet(main_host_);
    if (!started.ok()) return started.error();
    check::RepairIndexes(report, refused);
    return check::CheckDataSet();
  });
}

}  // namespace sysop
