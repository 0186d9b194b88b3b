// ring put|get MAINDIR NODE ...: the node message rings of WHOSON.DAT;
// msg add MAINDIR CONFERENCE NUMBER KEY and msg find MAINDIR CONFERENCE NUMBER
// [KEY]: the headers of a conference and their search.
#include <tavrin/bbs.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "common/number.h"

namespace {

int RunPut(sysop::Bbs& bbs, std::int16_t node, const std::string& text) {
  const sysop::Result<std::size_t> put = bbs.RingPut(node, text);
  if (!put.ok()) return admin::Failed(put.error());
  if (admin::JsonOutput) admin::WriteJson({{"node", node}, {"put", put.value()}});
  return admin::kOk;
}

// The bytes go out as they are, since a ring carries any byte value (with
// --json as the string "text" of {"node": N, "text": ...}), and leave the
// ring only once they have gone out: with no standard output given, or one
// that fails, they all stay there, which a line says.
int RunGet(sysop::Bbs& bbs, std::int16_t node) {
  const std::string kept = "nothing was taken from the ring of node " + std::to_string(node);
  const auto deliver = [node, &kept](const std::string& text) {
    if (!admin::OutputGiven) {
      admin::Report("standard output is not open: " + kept);
      return false;
    }
    if (admin::JsonOutput) admin::WriteJson({{"node", node}, {"text", admin::JsonText(text)}});
    if (text.empty()) return true;
    if (!admin::JsonOutput) std::fwrite(text.data(), 1, text.size(), stdout);
    if (admin::FlushOutput()) return true;
    admin::Report(kept);
    return false;
  };
  const sysop::Result<std::string> got = bbs.RingGet(node, deliver);
  return got.ok() ? admin::kOk : admin::Failed(got.error());
}

}  // namespace

int admin::RunRing(const std::vector<std::string>& words) {
  const bool put = !words.empty() && words[0] == "put";
  const bool get = !words.empty() && words[0] == "get";
  if (!put && !get) return admin::SubcommandError("ring takes put or get", words);
  if (put && words.size() != 4)
    return admin::CountError("ring put takes MAINDIR NODE TEXT", words.size() - 1);
  if (get && words.size() != 3) return admin::CountError("ring get takes MAINDIR NODE", words.size() - 1);
  long long number;
  if (!tools::ParseNumber(words[2], INT16_MIN, INT16_MAX, &number))
    return admin::UsageError("not a node number: " + words[2]);
  const auto node = static_cast<std::int16_t>(number);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  if (!bbs) return admin::kDataError;
  return put ? RunPut(*bbs, node, words[3]) : RunGet(*bbs, node);
}

namespace {

// The words after MAINDIR: a conference, a message number and, when
// given, a key. False after a usage error.
struct HeaderWords {
  std::int16_t conference;
  std::int32_t number;
  std::optional<std::int32_t> key;
};

bool ParseHeaderWords(const std::vector<std::string>& words, HeaderWords* out, int* exit_code) {
  long long conference, number, key = 0;
  const bool keyed = words.size() == 4;
  if (!tools::ParseNumber(words[1], 0, INT16_MAX, &conference)) {
    *exit_code = admin::UsageError("not a conference number: " + words[1]);
  } else if (!tools::ParseNumber(words[2], INT32_MIN, INT32_MAX, &number)) {
    *exit_code = admin::UsageError("not a message number: " + words[2]);
  } else if (keyed && !tools::ParseNumber(words[3], INT32_MIN, INT32_MAX, &key)) {
    *exit_code = admin::UsageError("not a key: " + words[3]);
  } else {
    *out = {static_cast<std::int16_t>(conference), static_cast<std::int32_t>(number),
            keyed ? std::optional<std::int32_t>(static_cast<std::int32_t>(key)) : std::nullopt};
    return true;
  }
  return false;
}

// A header record's number: a line, or {"record": N}.
int PrintRecord(std::int32_t record) {
  if (admin::JsonOutput)
    admin::WriteJson({{"record", record}});
  else
    std::printf("%d\n", static_cast<int>(record));
  return admin::kOk;
}

int RunFind(const std::vector<std::string>& words) {
  HeaderWords h{};
  int exit_code = admin::kOk;
  if (!ParseHeaderWords(words, &h, &exit_code)) return exit_code;
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[0]);
  if (!bbs) return admin::kDataError;
  const sysop::Result<std::int16_t> found = bbs->FindMessage(h.conference, h.number, h.key);
  return found.ok() ? PrintRecord(found.value()) : admin::Failed(found.error());
}

int RunAdd(const std::vector<std::string>& words) {
  HeaderWords h{};
  int exit_code = admin::kOk;
  if (!ParseHeaderWords(words, &h, &exit_code)) return exit_code;
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[0]);
  if (!bbs) return admin::kDataError;
  const sysop::Result<std::int32_t> added = bbs->AddMessageHeader(h.conference, h.number, *h.key);
  return added.ok() ? PrintRecord(added.value()) : admin::Failed(added.error());
}

}  // namespace

int admin::RunMsg(const std::vector<std::string>& words) {
  const bool add = !words.empty() && words[0] == "add";
  const bool find = !words.empty() && words[0] == "find";
  if (!add && !find) return admin::SubcommandError("msg takes add or find", words);
  if (add && words.size() != 5)
    return admin::CountError("msg add takes MAINDIR CONFERENCE NUMBER KEY", words.size() - 1);
  if (find && (words.size() < 4 || words.size() > 5))
    return admin::CountError("msg find takes MAINDIR CONFERENCE NUMBER [KEY]", words.size() - 1);
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  return add ? RunAdd(rest) : RunFind(rest);
}
