// Replaceable hooks for in-process tests and the fuzz targets: a fatal-error
// handler that records the message, and a clock whose pauses count instead
// of sleeping. Header-only and free of GoogleTest, so that programs that are
// not tests can use it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fileio/shared_file.h"
#include "platform/platform.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace test {

// While alive, FatalError records each formatted message (at most 1023
// characters, as the default handler shows it), then runs `on_fatal` (if any)
// with it, which may end the process, and returns 0.
class FatalCapture {
 public:
  explicit FatalCapture(std::function<void(const std::string&)> on_fatal = {}) : saved_(FatalError) {
    messages().clear();
    action() = std::move(on_fatal);
    FatalError = Record;
  }
  ~FatalCapture() {
    FatalError = saved_;
    action() = nullptr;
  }
  FatalCapture(const FatalCapture&) = delete;
  FatalCapture& operator=(const FatalCapture&) = delete;
  static std::vector<std::string>& messages() {
    static std::vector<std::string> list;
    return list;
  }

 private:
  static std::function<void(const std::string&)>& action() {
    static std::function<void(const std::string&)> f;
    return f;
  }
  static std::int16_t Record(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    messages().push_back(text);
    if (action()) action()(messages().back());
    return 0;
  }
  FatalErrorHandler saved_;
};

// While alive, waits take no real time: the clock is this object's own, and
// each pause, and each stretch of a lock wait, is counted, moves the clock on
// by its length, and runs `on_pause` (if any) with the count. A lock wait
// then tries the lock once, so a release made by `on_pause` ends it.
class PauseCounter {
 public:
  explicit PauseCounter(std::function<void(int)> on_pause = {})
      : saved_pause_(platform::Pause),
        saved_clock_(platform::Clock),
        saved_wait_(platform::LockWait),
        saved_open_wait_(platform::OpenWait) {
    count() = 0;
    now() = 0;
    action() = std::move(on_pause);
    platform::Pause = Count;
    platform::Clock = Now;
    platform::LockWait = Wait;
    platform::OpenWait = NoOpenWait;
  }
  ~PauseCounter() {
    platform::Pause = saved_pause_;
    platform::Clock = saved_clock_;
    platform::LockWait = saved_wait_;
    platform::OpenWait = saved_open_wait_;
    action() = nullptr;
  }
  PauseCounter(const PauseCounter&) = delete;
  PauseCounter& operator=(const PauseCounter&) = delete;
  int pauses() const { return count(); }
  // Milliseconds the clock has moved on.
  std::int64_t elapsed() const { return now(); }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  static std::int64_t& now() {
    static std::int64_t t = 0;
    return t;
  }
  static std::function<void(int)>& action() {
    static std::function<void(int)> f;
    return f;
  }
  static std::int64_t Now() { return now(); }
  static void Count(std::uint32_t milliseconds) {
    ++count();
    now() += milliseconds;
    if (action()) action()(count());
  }
  static platform::Status Wait(platform::Stream* stream, std::uint32_t offset, std::uint32_t length,
                               platform::LockKind kind, std::uint32_t milliseconds) {
    Count(milliseconds);
    return platform::DefaultLockWait(stream, offset, length, kind, 0);
  }
  // Open waits are counted pauses: the host's wait is never asked.
  static platform::Status NoOpenWait(const char*, platform::OpenMode, platform::Sharing, std::uint32_t) {
    return platform::Status::kFailed;
  }
  platform::PauseFunction saved_pause_;
  platform::ClockFunction saved_clock_;
  platform::LockWaitFunction saved_wait_;
  platform::OpenWaitFunction saved_open_wait_;
};

}  // namespace test
