// How a program opens a BBS (sysop::Bbs::Open): its drives, and where the
// lines the data layer has for the sysop go.
//
// A public header: it includes only the standard library, so that it
// compiles installed as <tavrin/options.h>.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sysop {

// What a note to the program is about.
enum class NoteKind : std::uint8_t {
  kWaiting,  // a wait for another process that has lasted more than about two seconds
  kTrouble,  // why a file cannot be used, a wait given up, a file system without working locks
};

// How a handle reaches its tree and what it tells its program.
struct BbsOptions {
  // The DOS drives, in the form of DOS_DRIVES ("C=/srv/bbs;D=/other");
  // without it, the environment's DOS_DRIVES, and without that, drive C: is
  // the host's root directory.
  std::optional<std::string> drives;
  // Gets each line the data layer has for the sysop, as it comes, one line
  // without its end. Without it the lines are dropped; the Error a trouble
  // leads to says what failed, and its kind what kind of failure it was.
  std::function<void(NoteKind kind, const std::string& line)> notes;
  // The longest pause, in milliseconds, between two tries of a wait for a
  // lock or an open that may pass; without it, the pauses of a node (which
  // grow up to a few seconds). The bounds of the waits stay as they are.
  std::optional<std::uint32_t> longest_pause_ms = std::nullopt;
  // The bound of each wait for another process, in milliseconds; without it
  // a node's, 60 s (a record is tried three times, each with its wait). A
  // program that a person waits on at a terminal sets a shorter one.
  std::optional<std::uint32_t> wait_milliseconds = std::nullopt;
};

}  // namespace sysop
