// check MAINDIR and repair MAINDIR: the soundness of the main directory's
// data files, and the mending of the user name indexes, while nodes run.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "common/number.h"
#include "dataset/data_set.h"
#include "sysop/check.h"

namespace {

std::string FindingJson(const sysop::check::Finding& finding) {
  return "{\"file\": " + admin::JsonQuote(finding.file) + ", \"record\": " + std::to_string(finding.record) +
         ", \"finding\": " + admin::JsonQuote(finding.text) +
         (finding.remedy.empty() ? "" : ", \"remedy\": " + admin::JsonQuote(finding.remedy)) + "}";
}

std::string ChangeJson(const sysop::check::Change& change) {
  const char* action = change.action == sysop::check::Change::Action::kStored  ? "stored"
                       : change.action == sysop::check::Change::Action::kMoved ? "moved"
                                                                               : "removed";
  return "{\"change\": \"" + std::string(action) + "\", \"file\": " + admin::JsonQuote(change.file) +
         ", \"slot\": " + std::to_string(change.slot) +
         (change.from == 0 ? "" : ", \"from\": " + std::to_string(change.from)) +
         ", \"name\": " + admin::JsonQuote(change.name) + ", \"user\": " + std::to_string(change.user) +
         ", \"text\": " + admin::JsonQuote(change.text) + "}";
}

}  // namespace

int admin::RunCheck(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("check takes one MAINDIR", words.size());
  if (!admin::StartDataSet(words[0])) return admin::kDataError;
  admin::ResultList findings("findings");
  for (const sysop::check::Finding& finding : sysop::check::CheckDataSet())
    findings.Add(sysop::check::Describe(finding), FindingJson(finding));
  findings.End();
  if (findings.size() != 0) return admin::kDataError;
  if (!admin::JsonOutput) std::printf("no findings: the data files of %s are sound\n", MainDirectory);
  return admin::kOk;
}

// With --json the findings left are the list "left" beside "changes", and
// the indexes repair refused to touch the list "refused".
int admin::RunRepair(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("repair takes one MAINDIR", words.size());
  if (!admin::StartDataSet(words[0])) return admin::kDataError;
  admin::ResultList changes("changes");
  std::vector<std::string> refusals;
  sysop::check::RepairIndexes(
      [&](const sysop::check::Change& change) { changes.Add(change.text, ChangeJson(change)); },
      [&](const std::string& refusal) {
        std::fprintf(stderr, "tavrin-admin: not mended: %s\n", refusal.c_str());
        refusals.push_back(refusal);
      });
  const std::vector<sysop::check::Finding> left = sysop::check::CheckDataSet();
  std::string left_json;
  for (const sysop::check::Finding& finding : left) {
    std::fprintf(stderr, "tavrin-admin: not mended: %s%s%s\n", sysop::check::Describe(finding).c_str(),
                 finding.remedy.empty() ? "" : "; ", finding.remedy.c_str());
    left_json += (left_json.empty() ? "\n  " : ",\n  ") + FindingJson(finding);
  }
  std::string refused_json;
  for (const std::string& refusal : refusals)
    refused_json += (refused_json.empty() ? "" : ", ") + admin::JsonQuote(refusal);
  changes.End(", \"left\": [" + left_json + (left.empty() ? "]" : "\n]") + ", \"refused\": [" + refused_json +
              "]");
  if (left.empty()) return admin::kOk;
  return admin::DataError(tools::Counted(static_cast<std::int64_t>(left.size()), "finding") +
                          " left that repair cannot mend");
}
