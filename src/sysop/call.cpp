#include "sysop/call.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "dataset/data_set.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

namespace {

// Taken for the whole of each call: the data layer keeps one operation's
// state in globals.
std::mutex& CallLock() {
  static std::mutex lock;
  return lock;
}

// The longest pause of the call under way (BbsOptions::longest_pause_ms).
std::uint32_t g_longest_pause_ms = 0;
platform::PauseFunction g_pause = nullptr;  // the pause it cuts short

void ShortPause(std::uint32_t milliseconds) { g_pause(std::min(milliseconds, g_longest_pause_ms)); }

// The notes of the call under way (one at a time, under CallLock).
const std::function<void(NoteKind kind, const std::string& line)>* g_notes = nullptr;

void ForwardLine(platform::LineKind kind, const std::string& line) {
  if (g_notes == nullptr || !*g_notes) return;
  (*g_notes)(kind == platform::LineKind::kWaiting ? NoteKind::kWaiting : NoteKind::kTrouble, line);
}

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

}  // namespace

CallScope::CallScope(const BbsOptions& options, Access access)
    : lock_(CallLock()), fatal_(FatalError), lines_(platform::SysopLines), pause_(platform::Pause) {
  FatalError = ThrowFatal;
  if (options.longest_pause_ms) {
    g_longest_pause_ms = *options.longest_pause_ms;
    g_pause = pause_;
    platform::Pause = ShortPause;
  }
  platform::SysopLines = ForwardLine;
  g_notes = &options.notes;
  platform::UseDriveMapping(options.drives);
  ClearDataLayer();
  ReadOnlyOpens = access == Access::kRead ? 1 : 0;
  WaitMilliseconds = options.wait_milliseconds.value_or(kWaitMilliseconds);
}

CallScope::~CallScope() {
  WaitMilliseconds = kWaitMilliseconds;
  ClearDataLayer();
  platform::UseDriveMapping(std::nullopt);
  g_notes = nullptr;
  platform::SysopLines = lines_;
  platform::Pause = pause_;
  FatalError = fatal_;
}

}  // namespace sysop
