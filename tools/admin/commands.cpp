/*
 * Holds the one table that ties a command's name to its usage, its summary and the function that
 * runs it. RunCommand searches it through Commands(), and UsageError walks it to print the usage
 * lines. A compile-time check keeps the entries in name order.
 */
#include "admin/commands.h"

#include <algorithm>
#include <string_view>

namespace admin {
namespace {

// Being constexpr lets the static_assert below read the entries. Summaries may have any length,
// since HelpEntry wraps them; neighbouring literals join into one string, so each piece needs its
// own space at the seam.
constexpr Command kCommands[] = {
    {"check", "check MAINDIR", "reports damage in the data files, one finding a line", RunCheck},
    {"conf", "conf add|list MAINDIR", "adds a message conference, or lists them with their headers", RunConf},
    {"init", "init MAINDIR NODEDIR...", "sets up a BBS: the directories and default files that are missing",
     RunInit},
    {"locks", "locks FILE", "lists the byte-range locks on a data file and who holds them", RunLocks},
    {"msg", "msg add|find MAINDIR CONF NUMBER [KEY]",
     "appends a header numbered NUMBER with KEY, or finds the first numbered NUMBER or later", RunMsg},
    {"repair", "repair MAINDIR", "mends the user name indexes and prints each change", RunRepair},
    {"ring", "ring put|get MAINDIR NODE [TEXT]",
     "puts a text into a node's ring, or drains it to standard output", RunRing},
    {"show", "show FILE [RECORD]", "prints one record (default 1) of a data file", RunShow},
    {"top", "top MAINDIR [NODEDIR...]",
     "a live view of the nodes, who holds what, and the rings (--once: one frame)", RunTop},
    {"user", "user add|find|rename|name|clear|mail|waiting MAINDIR ...",
     "users: add NAME [ALIAS], find NAME, rename OLD NEW, name USER NAME [ALIAS] and clear USER (a user no "
     "name leads to), mail FROM TO CONF, waiting NAME CONF DELTA",
     RunUser},
};

// --help and the usage lines list them in the order of the table.
static_assert(std::is_sorted(std::begin(kCommands), std::end(kCommands),
                             [](const Command& a, const Command& b) {
                               // Comparing the const char* members directly would compare
                               // addresses; string_view compares the text.
                               return std::string_view(a.name) < std::string_view(b.name);
                             }));
}  // namespace

// The span points into the static array, so it stays valid for the whole run and nothing is
// copied.
std::span<const Command> Commands() { return kCommands; }

}  // namespace admin
