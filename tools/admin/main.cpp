// tavrin-admin [--json] COMMAND ARGUMENTS...: see admin.h for the commands.
#include <tavrin/program.h>
#include <tavrin/record_fields.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"

namespace {

// Sorts the arguments into options and command words, then hands the words to admin::RunCommand.
// The options set the globals JsonOutput and OnceOutput, which the commands read, so the whole
// line is parsed before a command runs. Help, version and the command itself end through
// admin::CloseOutput with their exit code. PrintHelp takes its commands and record files from
// Commands() and RecordLayouts(), so new entries there show up in the help without a change here.
void PrintHelp() {
  std::printf(
      "tavrin-admin: sets up and inspects the data files of a Tavrin BBS\n\n"
      "usage: tavrin-admin [--json] [--once] COMMAND ARGUMENTS...\n\n");
  for (const admin::Command& command : admin::Commands())
    std::fputs(admin::HelpEntry(command).c_str(), stdout);
  std::printf(
      "\noptions:\n"
      "  --json      print the answer as one JSON object (see tavrin-admin(1))\n"
      "  --once      top: print one frame and exit\n"
      "  -h, --help  print this text\n"
      "  --version   print the version\n\n"
      "Paths are host paths; they are given to the BBS in DOS form through the\n"
      "drives of DOS_DRIVES (\"C=/host/dir;D=/other\"; without it C: is /), and\n"
      "every path in an answer is in DOS form.\n"
      "Sharing modes are kept in SHARING.LCK in each directory of the BBS, which\n"
      "every user of the BBS must be able to write.\n\n"
      "record files known to show:\n ");
  for (const sysop::RecordLayout& layout : sysop::RecordLayouts()) std::printf(" %s", layout.file_name);
  std::printf("\n\nexit codes: 0 success, 1 data error, 2 usage error\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Asked first, so that the answer tells how the program was started and not what StartProgram
  // left behind.
  admin::OutputGiven = sysop::StandardOutputOpen();
  // Before any file is opened, so that nothing printed can land in a data file.
  if (!sysop::StartProgram()) return admin::kDataError;
  std::vector<std::string> words;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Help and version act as soon as they are met: the words after them are not looked at, but an
    // unknown option before them ends the run first.
    if (!options_done && (word == "-h" || word == "--help")) {
      PrintHelp();
      return admin::CloseOutput(admin::kOk);
    } else if (!options_done && word == "--version") {
      std::printf("tavrin-admin (Tavrin) %s\n", TAVRIN_VERSION);
      return admin::CloseOutput(admin::kOk);
    } else if (options_done || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      // Options may stand before, between or after these words. A word that does not begin with
      // two dashes is taken as it is, so a negative number such as -5 reaches the command.
      words.push_back(word);
    } else if (word == "--") {
      // From here on each word belongs to the command, even one spelled like an option, such as a
      // text for "ring put".
      options_done = true;
    } else if (word == "--json") {
      admin::JsonOutput = true;
    } else if (word == "--once") {
      admin::OnceOutput = true;
    } else {
      return admin::UsageError("unknown option " + word);
    }
  }
  return admin::CloseOutput(admin::RunCommand(words));
}
