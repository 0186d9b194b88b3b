// Standard error taken over for the lifetime of the object, as a plain file
// or as a terminal (a pseudo-terminal whose other side the test reads), so
// that a test can see what the program tells the person at the console.
#pragma once

#include <string>

namespace test {

class StderrCapture {
 public:
  enum class As { kFile, kTerminal };
  explicit StderrCapture(As as);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since the last call, without carriage returns.
  std::string Take();

 private:
  int saved_ = -1;
  int reader_ = -1;  // the file, or the terminal's master side
};

}  // namespace test
