// check MAINDIR and repair MAINDIR: the soundness of the main directory's
// data files, and the mending of the user name indexes, while nodes run.
#include <tavrin/bbs.h>
#include <tavrin/findings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "common/number.h"

namespace {

admin::Json FindingJson(const sysop::check::Finding& finding) {
  admin::Json json = {{"file", admin::JsonText(finding.file)},
                      {"record", finding.record},
                      {"finding", admin::JsonText(finding.text)}};
  // Left out when empty, which RunCheck words as damage that repair mends; readers of the JSON
  // have to treat the member as optional.
  if (!finding.remedy.empty()) json["remedy"] = admin::JsonText(finding.remedy);
  return json;
}

admin::Json ChangeJson(const sysop::check::Change& change) {
  // Any action other than kStored and kMoved comes out as "removed", so a new enumerator needs its
  // own branch here.
  const char* action = change.action == sysop::check::Change::Action::kStored  ? "stored"
                       : change.action == sysop::check::Change::Action::kMoved ? "moved"
                                                                               : "removed";
  admin::Json json = {{"change", action}, {"file", admin::JsonText(change.file)}, {"slot", change.slot}};
  // Present only when nonzero; a reader cannot count on it in every change.
  if (change.from != 0) json["from"] = change.from;
  json["name"] = admin::JsonText(change.name);
  json["user"] = change.user;
  json["text"] = admin::JsonText(change.text);
  return json;
}

}  // namespace

int admin::RunCheck(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("check takes one MAINDIR", words.size());
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[0]);
  if (!bbs) return admin::kDataError;
  const sysop::Result<std::vector<sysop::check::Finding>> found = bbs->Check();
  if (!found.ok()) return admin::Failed(found.error());
  admin::ResultList findings("findings");
  // As text, each finding's line is followed by what the sysop can do.
  for (const sysop::check::Finding& finding : found.value())
    findings.Add(sysop::check::Describe(finding) + "\n  remedy: " +
                     (finding.remedy.empty() ? "tavrin-admin repair mends it" : finding.remedy),
                 FindingJson(finding));
  findings.End();
  // Findings give the same exit code as a failed check, without a message on standard error, since
  // the list itself has been printed.
  if (findings.size() != 0) return admin::kDataError;
  // With --json, End has already written the whole answer, and a sentence after it would break the
  // output for a parser.
  if (!admin::JsonOutput)
    std::printf("no findings: the data files of %s are sound\n", bbs->main_directory().c_str());
  return admin::kOk;
}

// With --json the findings left are the list "left" beside "changes", and
// the indexes repair refused to touch the list "refused".
int admin::RunRepair(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("repair takes one MAINDIR", words.size());
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[0]);
  if (!bbs) return admin::kDataError;
  admin::ResultList changes("changes");
  // Gathered during Repair because the JSON answer needs them after it. Both callbacks hold
  // references to this vector or to `changes`, so the two must be declared before the call.
  std::vector<std::string> refusals;
  const sysop::Result<std::vector<sysop::check::Finding>> repaired =
      bbs->Repair([&](const sysop::check::Change& change) { changes.Add(change.text, ChangeJson(change)); },
                  [&](const std::string& refusal) {
                    admin::Report("not mended: " + refusal);
                    refusals.push_back(refusal);
                  });
  // In text mode the changes reported before the failure have already been printed by Add; the
  // JSON answer is written only when Repair succeeds.
  if (!repaired.ok()) return admin::Failed(repaired.error());
  const std::vector<sysop::check::Finding>& left = repaired.value();
  admin::Json left_json = admin::Json::array();
  for (const sysop::check::Finding& finding : left) {
    // Goes to standard error in both modes, which leaves standard output to the changes or to the
    // JSON object.
    admin::Report("not mended: " + sysop::check::Describe(finding) +
                  (finding.remedy.empty() ? "" : "; " + finding.remedy));
    left_json.push_back(FindingJson(finding));
  }
  admin::Json refused_json = admin::Json::array();
  for (const std::string& refusal : refusals) refused_json.push_back(admin::JsonText(refusal));
  // Both lists are passed even when empty, so a reader finds "left" and "refused" in every answer
  // that is written.
  changes.End({{"left", std::move(left_json)}, {"refused", std::move(refused_json)}});
  // A refusal alone is enough to hold this line back, as an index that repair would not touch
  // cannot be called sound.
  if (!admin::JsonOutput && changes.size() == 0 && left.empty() && refusals.empty())
    std::printf("nothing to mend: the data files of %s are sound\n", bbs->main_directory().c_str());
  // The exit code follows `left` alone; refusals have been reported above but do not change it.
  // With two findings left the message reads "2 findings left that repair cannot mend".
  if (left.empty()) return admin::kOk;
  return admin::DataError(tools::Counted(static_cast<std::int64_t>(left.size()), "finding") +
                          " left that repair cannot mend");
}
