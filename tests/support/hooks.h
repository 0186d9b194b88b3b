// Replaceable hooks for in-process tests: a fatal-error handler that records
// the message and returns, and a pause that counts instead of sleeping.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fileio/shared_file.h"
#include "platform/platform.h"

namespace test {

// While alive, FatalError records each formatted message and returns 0.
class FatalCapture {
 public:
  FatalCapture() : saved_(FatalError) {
    messages().clear();
    FatalError = Record;
  }
  ~FatalCapture() { FatalError = saved_; }
  static std::vector<std::string>& messages() {
    static std::vector<std::string> list;
    return list;
  }

 private:
  static std::int16_t Record(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    messages().push_back(text);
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
