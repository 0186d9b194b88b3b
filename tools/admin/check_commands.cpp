// check MAINDIR and repair MAINDIR: the soundness of the main directory's
// data files, and the mending of the user name indexes, while nodes run.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "check/data_check.h"

namespace {

int RunCheck(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::UsageError("check needs MAINDIR");
  if (!admin::StartDataSet(words[0])) return admin::kDataError;
  const std::vector<check::Finding> findings = check::CheckDataSet();
  if (admin::JsonOutput) {
    std::printf("{\"findings\": [");
    for (std::size_t i = 0; i < findings.size(); ++i)
      std::printf("%s\n  {\"file\": %s, \"record\": %d, \"finding\": %s}", i == 0 ? "" : ",",
                  admin::JsonQuote(findings[i].file).c_str(), static_cast<int>(findings[i].record),
                  admin::JsonQuote(findings[i].text).c_str());
    std::printf("%s]}\n", findings.empty() ? "" : "\n");
  } else {
    for (const check::Finding& finding : findings) std::printf("%s\n", check::Describe(finding).c_str());
  }
  return findings.empty() ? admin::kOk : admin::kDataError;
}

int RunRepair(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::UsageError("repair needs MAINDIR");
  if (!admin::StartDataSet(words[0])) return admin::kDataError;
  check::RepairIndexes([](const std::string& change) { std::printf("%s\n", change.c_str()); });
  const std::vector<check::Finding> left = check::CheckDataSet();
  for (const check::Finding& finding : left)
    std::fprintf(stderr, "tavrin-admin: not mended: %s\n", check::Describe(finding).c_str());
  if (left.empty()) return admin::kOk;
  return admin::DataError(std::to_string(left.size()) +
                          " findings left that repair cannot prove how to mend");
}

const admin::Registration kCheck{admin::Command{
    "check", "check MAINDIR", "reports damage in the data files, one finding a line", RunCheck}};
const admin::Registration kRepair{admin::Command{
    "repair", "repair MAINDIR", "mends the user name indexes and prints each change", RunRepair}};

}  // namespace
