// conf add|list MAINDIR: the message conferences of MCONF.DAT, and the layout
// of USERS.SPM that follows their number.
#include <tavrin/bbs.h>
#include <tavrin/wording.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"

namespace {

int RunAdd(sysop::Bbs& bbs) {
  const sysop::Result<sysop::AddedConference> added = bbs.AddConference();
  if (!added.ok()) return admin::Failed(added.error());
  const sysop::AddedConference& a = added.value();
  if (admin::JsonOutput) {
    admin::WriteJson({{"conference", a.conference}, {"users", a.users}, {"finished", a.finished}});
    return admin::kOk;
  }
  // The conference's number also serves as the count of conferences: number 3 is printed as "3
  // conferences". `finished` changes only the opening words here, and is a member of its own in
  // the JSON.
  std::printf("%s conference %d; USERS.SPM and USERS.SPF laid out for %s of %s\n",
              a.finished ? "finished the add of" : "added", a.conference,
              sysop::Counted(a.conference, "conference").c_str(), sysop::Counted(a.users, "user").c_str());
  return admin::kOk;
}

int RunList(sysop::Bbs& bbs) {
  const sysop::Result<std::vector<sysop::Conference>> listed = bbs.ListConferences();
  if (!listed.ok()) return admin::Failed(listed.error());
  admin::ResultList list("conferences");
  for (const sysop::Conference& c : listed.value()) {
    // A negative count stands for a missing header file, which is different from 0, a file without
    // headers. The JSON form keeps them apart as null and 0.
    const std::string headers = c.headers < 0 ? "no header file" : sysop::Counted(c.headers, "header");
    list.Add("conference " + std::to_string(c.number) + ": " + c.header_file + ", " + headers,
             {{"conference", c.number},
              {"header_file", admin::JsonText(c.header_file)},
              {"headers", c.headers < 0 ? admin::Json(nullptr) : admin::Json(c.headers)}});
  }
  list.End();
  // Only text needs this line, as the JSON answer already shows an empty list.
  if (list.size() == 0 && !admin::JsonOutput)
    std::printf("no conferences: MWORK\\MCONF.DAT holds no record\n");
  return admin::kOk;
}

}  // namespace

int admin::RunConf(const std::vector<std::string>& words) {
  // The test for empty comes first because words[0] does not exist without it; with no words both
  // flags are false and SubcommandError answers "got nothing".
  const bool add = !words.empty() && words[0] == "add";
  const bool list = !words.empty() && words[0] == "list";
  if (!add && !list) return admin::SubcommandError("conf takes add or list", words);
  // Two words are the subcommand and MAINDIR. The count leaves the subcommand out, so "conf add"
  // alone reports none and "conf add A B" reports 2 arguments. The BBS is opened only after this
  // check.
  if (words.size() != 2)
    return admin::CountError(std::string("conf ") + words[0] + " takes one MAINDIR", words.size() - 1);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  if (!bbs) return admin::kDataError;
  return add ? RunAdd(*bbs) : RunList(*bbs);
}
