// init MAINDIR NODEDIR...: sets up a BBS (sysop/init.h), creating or
// completing only what is missing, and lists each change.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "sysop/init.h"

int admin::RunInit(const std::vector<std::string>& words) {
  if (words.size() < 2) return admin::CountError("init takes MAINDIR and at least one NODEDIR", words.size());
  const sysop::Result<sysop::BbsPaths> paths =
      sysop::ResolveBbsPaths(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
  if (!paths.ok()) return admin::Failed(paths.error());
  admin::ResultList changes("changes");
  const auto report = [&changes](const sysop::InitChange& c) {
    admin::Json json = {{"change", admin::JsonText(c.change)}, {"path", admin::JsonText(c.path)}};
    if (c.node != 0) json["node"] = c.node;
    if (c.record != 0) json["record"] = c.record;
    changes.Add(c.line, std::move(json));
  };
  const auto problem = [](const sysop::Error& e) { admin::Failed(e); };
  const sysop::InitOutcome outcome = sysop::CompleteBbs(paths.value(), report, problem);
  if (!outcome.written && !outcome.damaged && !admin::JsonOutput)
    std::printf("nothing created: every data file exists\n");
  changes.End();
  return outcome.damaged ? admin::kDataError : admin::kOk;
}
