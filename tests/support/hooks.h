// Replaceable hooks for in-process tests, the fuzz targets and the stress
// workers: a fatal-error handler that records the message, and a pause that
// counts instead of sleeping. Header-only and free of GoogleTest, so that
// programs that are not tests can use it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fileio/shared_file.h"
#include "platform/platform.h"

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

// While alive, every pause is counted and runs `on_pause` (if any) instead of sleeping.
class PauseCounter {
 public:
  explicit PauseCounter(std::function<void(int)> on_pause = {}) : saved_(platform::Pause) {
    count() = 0;
    action() = std::move(on_pause);
    platform::Pause = Count;
  }
  ~PauseCounter() {
    platform::Pause = saved_;
    action() = nullptr;
  }
  int pauses() const { return count(); }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  static std::function<void(int)>& action() {
    static std::function<void(int)> f;
    return f;
  }
  static void Count() {
    ++count();
    if (action()) action()(count());
  }
  platform::PauseFunction saved_;
};

}  // namespace test
