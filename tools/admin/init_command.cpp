// init MAINDIR NODEDIR...: sets up a BBS (sysop::Bbs::Init), creating or
// completing only what is missing, and lists each change.
#include <tavrin/bbs.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"

// Gives Bbs::Init two callbacks: one turns each change into an entry of a result list, with a text
// line and a JSON object, the other passes an error to admin::Failed and drops the exit code it
// returns. An Init that fails as a whole returns before the list is ended; a damaged outcome still
// ends the list but exits with kDataError.
int admin::RunInit(const std::vector<std::string>& words) {
  if (words.size() < 2) return admin::CountError("init takes MAINDIR and at least one NODEDIR", words.size());
  admin::ResultList changes("changes");
  const auto report = [&changes](const sysop::InitChange& c) {
    admin::Json json = {{"change", admin::JsonText(c.change)}, {"path", admin::JsonText(c.path)}};
    // A node or record of 0 is left out of the object, so a reader must take both members as
    // optional.
    if (c.node != 0) json["node"] = c.node;
    if (c.record != 0) json["record"] = c.record;
    changes.Add(c.line, std::move(json));
  };
  const auto problem = [](const sysop::Error& e) { admin::Failed(e); };
  const sysop::Result<sysop::InitOutcome> done = sysop::Bbs::Init(
      words[0], std::vector<std::string>(words.begin() + 1, words.end()), admin::BbsNotes(), report, problem);
  if (!done.ok()) return admin::Failed(done.error());
  const sysop::InitOutcome& outcome = done.value();
  // Both flags must be clear: a run that wrote nothing but met damage must not read as if all were
  // well.
  if (!outcome.written && !outcome.damaged && !admin::JsonOutput)
    std::printf("nothing created: every data file exists\n");
  changes.End();
  return outcome.damaged ? admin::kDataError : admin::kOk;
}
