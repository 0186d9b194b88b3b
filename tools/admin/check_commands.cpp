// check MAINDIR and repair MAINDIR: the soundness of the main directory's
// data files, and the mending of the user name indexes, while nodes run.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "check/data_check.h"
#include "common/number.h"

namespace {

std::string FindingJson(const check::Finding& finding) {
  return "{\"file\": " + admin::JsonQuote(finding.file) + ", \"record\": " + std::to_string(finding.record) +
         ", \"finding\": " + admin::JsonQuote(finding.text) + "}";
}

}  // namespace

int admin::RunCheck(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("check takes one MAINDIR", words.size());
  if (!admin::StartDataSet(words[0])) return admin::kDataError;
  admin::ResultList findings("findings");
  for (const check::Finding& finding : check::CheckDataSet())
    findings.Add(check::Describe(finding), FindingJson(finding));
  findings.End();
  return findings.size() == 0 ? admin::kOk : admin::kDataError;
}

// With --json the findings left are the list "left" beside "changes".
int admin::RunRepair(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("repair takes one MAINDIR", words.size());
  if (!admin::StartDataSet(words[0])) return admin::kDataError;
  admin::ResultList changes("changes");
  check::RepairIndexes([&](const std::string& change) { changes.Add(change, admin::JsonQuote(change)); });
  const std::vector<check::Finding> left = check::CheckDataSet();
  std::string left_json;
  for (const check::Finding& finding : left) {
    std::fprintf(stderr, "tavrin-admin: not mended: %s\n", check::Describe(finding).c_str());
    left_json += (left_json.empty() ? "\n  " : ",\n  ") + FindingJson(finding);
  }
  changes.End(", \"left\": [" + left_json + (left.empty() ? "]" : "\n]"));
  if (left.empty()) return admin::kOk;
  return admin::DataError(tools::Counted(static_cast<std::int64_t>(left.size()), "finding") +
                          " left that repair cannot prove how to mend");
}
