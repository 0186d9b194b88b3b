// One call of the library's handle: the process-wide lock, the caller's
// drives and notes, the data layer's fatal errors turned into an Error, and
// every file closed and the data layer's globals cleared before and after.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "fileio/shared_file.h"
#include "platform/platform.h"
#include "sysop/options.h"
#include "sysop/result.h"

namespace sysop {

// kRead: an operation that only reads, whose files are opened for reading
// alone (ReadOnlyOpens), so that it creates, extends and claims nothing.
enum class Access : std::uint8_t { kRead, kWrite };

// A fatal data error on its way to the call's boundary.
struct Fatal {
  Error error;
};

// One call: installed by its constructor, put back by its destructor.
class CallScope {
 public:
  CallScope(const BbsOptions& options, Access access);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  tavrin::FatalErrorHandler fatal_;
  platform::LineHandler lines_;
  platform::PauseFunction pause_;
};

// Runs `body` as one call.
template <typename T>
Result<T> RunCall(const BbsOptions& options, Access access, const std::function<Result<T>()>& body) {
  const CallScope scope(options, access);
  try {
    return body();
  } catch (const Fatal& fatal) {
    return fatal.error;
  }
}

}  // namespace sysop
