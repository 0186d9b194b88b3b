// What a command-line program over the library needs of its host: its
// standard streams made safe once at its start, whether it talks to a
// terminal, and its lines for the sysop.
//
// A public header: it includes only the standard library and its siblings,
// by their own names, so that it compiles installed as <tavrin/program.h>.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace sysop {

// Call once, first thing in main, before any file is opened: opens the null
// device on each standard stream that is not open, so that no file opened
// later takes its place and gets what the program prints, and makes a write
// past the process's file size limit or to a pipe that nobody reads a failed
// write instead of a signal. False when the null device cannot be opened;
// nothing is then safe to open.
TAVRIN_API bool StartProgram();

// True when standard output is open now. Asked before StartProgram, it
// tells whether the program was given an output at all, since the null
// device stands in for a missing one after.
TAVRIN_API bool StandardOutputOpen();

// True when standard error is a terminal (where notes about waits are shown).
TAVRIN_API bool ErrorOutputIsTerminal();
// True when standard input and standard output are both a terminal (where a
// full-screen view can run).
TAVRIN_API bool InteractiveTerminal();

// Writes the line and a line end to standard error, after what stands on
// standard output (which the line often explains).
TAVRIN_API void WriteSysopLine(const std::string& line);

// `text` with each control byte (0x00 to 0x1F, 0x7F) written as \xNN, so
// that a byte from a damaged data file cannot steer the terminal that shows
// it; the line ends of a text of several lines stay when `lines` says so.
TAVRIN_API std::string WithoutControlBytes(std::string_view text, bool lines = false);

}  // namespace sysop
