/*
 * Passes a command-line program's stream and terminal needs on to the platform layer, so that the
 * program needs only the public header.
 */
#include "sysop/program.h"

#include "platform/ascii.h"
#include "platform/platform.h"

namespace sysop {

bool StartProgram() {
  // The streams come first: when they cannot be filled, the handling of write limits is left
  // untouched.
  if (!platform::OpenMissingStandardStreams()) return false;
  platform::ReportWriteLimitsAsErrors();
  return true;
}

bool StandardOutputOpen() { return platform::StandardOutputOpen(); }

bool ErrorOutputIsTerminal() { return platform::ErrorOutputIsTerminal(); }

bool InteractiveTerminal() { return platform::InteractiveTerminal(); }

void WriteSysopLine(const std::string& line) { platform::WriteSysopLine(line); }

std::string WithoutControlBytes(std::string_view text, bool lines) {
  return platform::WithoutControlBytes(text, lines);
}

}  // namespace sysop
