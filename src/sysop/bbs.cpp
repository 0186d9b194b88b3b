#include "sysop/bbs.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "dataset/data_set.h"
#include "sysop/nodes.h"
#include "sysop/ring.h"
#include "sysop/tree.h"

namespace sysop {

namespace {

// Taken for the whole of each call: the data layer keeps one operation's
// state in globals.
std::mutex& CallLock() {
  static std::mutex lock;
  return lock;
}

// The call under way (one at a time, under CallLock): its handle's notes and
// the last line said, which the Error of a fatal that follows carries.
struct CallState {
  const std::function<void(const std::string& line)>* notes = nullptr;
  std::string last_line;
};
CallState g_call;

void ForwardLine(const std::string& line) {
  g_call.last_line = line;
  if (g_call.notes != nullptr && *g_call.notes) (*g_call.notes)(line);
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
  std::string message = text;
  const ErrorKind kind = KindOfFatal(format, message);
  if (!g_call.last_line.empty()) message += " (" + g_call.last_line + ")";
  throw Fatal{Error{kind, std::move(message)}};
}

// The globals of one operation, as a program starts them.
void ClearDataLayer() {
  CloseAllStreams();
  MainDirectory[0] = NodeDirectory[0] = '\0';
  ShareInstalled = 0;
  HoldLock = 0;
  ConferenceCount = FileAreaCount = 0;
}

// One call: installed by its constructor, put back by its destructor.
class CallScope {
 public:
  explicit CallScope(const BbsOptions& options)
      : lock_(CallLock()), fatal_(FatalError), lines_(platform::SysopLines) {
    FatalError = ThrowFatal;
    platform::SysopLines = ForwardLine;
    g_call = {&options.notes, {}};
    platform::UseDriveMapping(options.drives);
    ClearDataLayer();
  }
  ~CallScope() {
    ClearDataLayer();
    platform::UseDriveMapping(std::nullopt);
    g_call = {};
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

// The main directory's DOS form, checked to hold SYSDAT1.DAT.
Result<std::string> FindMain(const std::string& main_directory) {
  const Result<Done> found = UseMainDirectory(main_directory, "SYSDAT1.DAT", "; init creates it");
  if (!found.ok()) return found.error();
  return std::string(MainDirectory);
}

}  // namespace

Bbs::Bbs(std::string main_host, std::string main_dos, BbsOptions options)
    : main_host_(std::move(main_host)), main_dos_(std::move(main_dos)), options_(std::move(options)) {}

template <typename T>
Result<T> Bbs::Call(const std::function<Result<T>()>& body) {
  const CallScope scope(options_);
  try {
    return body();
  } catch (const Fatal& fatal) {
    return fatal.error;
  }
}

Result<Bbs> Bbs::Open(const std::string& main_directory, BbsOptions options) {
  Result<std::string> found = IoFailure("");
  {
    const CallScope scope(options);
    try {
      found = FindMain(main_directory);
    } catch (const Fatal& fatal) {
      found = fatal.error;
    }
  }
  if (!found.ok()) return found.error();
  return Bbs(main_directory, found.value(), std::move(options));
}

Result<Bbs> Bbs::Init(const std::string& main_directory, const std::vector<std::string>& node_directories,
                      BbsOptions options, const std::function<void(const InitChange& change)>& report) {
  std::optional<Error> failed;
  {
    const CallScope scope(options);
    try {
      const Result<BbsPaths> paths = ResolveBbsPaths(main_directory, node_directories);
      if (!paths.ok()) return paths.error();
      const auto problem = [&failed](const Error& error) {
        if (!failed) failed = error;
      };
      CompleteBbs(
          paths.value(),
          [&report](const InitChange& change) {
            if (report) report(change);
          },
          problem);
    } catch (const Fatal& fatal) {
      failed = fatal.error;
    }
  }
  if (failed) return *failed;
  return Open(main_directory, std::move(options));
}

Result<AddedUser> Bbs::AddUser(const std::string& name, const std::optional<std::string>& alias) {
  return Call<AddedUser>([&] { return sysop::AddUser(main_host_, name, alias); });
}

Result<std::uint16_t> Bbs::FindUser(const std::string& name) {
  return Call<std::uint16_t>([&] { return FindUserNamed(main_host_, name); });
}

Result<std::uint16_t> Bbs::RenameUser(const std::string& old_name, const std::string& new_name) {
  return Call<std::uint16_t>([&] { return sysop::RenameUser(main_host_, old_name, new_name); });
}

Result<MailCount> Bbs::CountMail(const std::string& from_name, const std::string& to_name,
                                 std::int16_t conference) {
  return Call<MailCount>([&] { return sysop::CountMail(main_host_, from_name, to_name, conference); });
}

Result<MailCounter> Bbs::AdjustWaiting(const std::string& name, std::int16_t conference, std::int16_t delta) {
  return Call<MailCounter>([&] { return AdjustWaitingCount(main_host_, name, conference, delta); });
}

Result<std::size_t> Bbs::RingPut(std::int16_t node, const std::string& text) {
  return Call<std::size_t>([&] { return sysop::RingPut(main_host_, node, text); });
}

Result<std::string> Bbs::RingPeek(std::int16_t node) {
  return Call<std::string>([&] { return sysop::RingPeek(main_host_, node); });
}

Result<std::string> Bbs::RingGet(std::int16_t node,
                                 const std::function<bool(const std::string& text)>& deliver) {
  return Call<std::string>([&] { return sysop::RingGet(main_host_, node, deliver); });
}

Result<std::int16_t> Bbs::FindMessage(std::int16_t conference, std::int32_t number,
                                      std::optional<std::int32_t> key) {
  return Call<std::int16_t>([&] { return sysop::FindMessage(main_host_, conference, number, key); });
}

Result<NODEDATA> Bbs::ReadNode(const std::string& node_directory) {
  return Call<NODEDATA>([&] { return ReadNodeRecord(node_directory); });
}

Result<std::vector<check::Finding>> Bbs::Check() {
  return Call<std::vector<check::Finding>>([&]() -> Result<std::vector<check::Finding>> {
    const Result<Done> started = StartDataSet(main_host_);
    if (!started.ok()) return started.error();
    return check::CheckDataSet();
  });
}

Result<std::vector<check::Finding>> Bbs::Repair(
    const std::function<void(const check::Change& change)>& report,
    const std::function<void(const std::string& refusal)>& refused) {
  return Call<std::vector<check::Finding>>([&]() -> Result<std::vector<check::Finding>> {
    const Result<Done> started = StartDataSet(main_host_);
    if (!started.ok()) return started.error();
    check::RepairIndexes(report, refused);
    return check::CheckDataSet();
  });
}

}  // namespace sysop
