/*
 * Runs tavrin-admin's commands and gives them their common ways to report, print and fail.
 * RunCommand looks the first word up in the table, runs the entry and then flushes standard
 * output, so a lost write overrides the command's own exit code; CloseOutput repeats that check
 * around the final close. Errors of the library pass through Failed, which picks the message form
 * and exit code from their kind. ResultList and the Json helpers build answers, with JsonOutput
 * deciding between lines printed at once and one object written at the end.
 */
#include "admin/admin.h"

#include <tavrin/program.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "admin/commands.h"
#include "common/number.h"

namespace admin {

bool JsonOutput = false;
bool OnceOutput = false;
bool OutputGiven = true;

namespace {

// Shared by FlushOutput and CloseOutput. A failed write keeps the stream's error flag set, so
// RunCommand's flush and the one in CloseOutput would otherwise both print the message.
bool g_write_error_reported = false;

void ReportWriteError(int error) {
  if (g_write_error_reported) return;
  g_write_error_reported = true;
  Report(std::string("write error: ") + std::strerror(error));
}

}  // namespace

void Report(const std::string& message) {
  const std::string text = "tavrin-admin: " + sysop::WithoutControlBytes(message, /*lines=*/true) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string HelpEntry(const Command& command) {
  constexpr std::size_t kIndent = 2, kColumn = 31, kWidth = 79;
  const std::string usage(command.usage);
  std::string text = std::string(kIndent, ' ') + usage;
  // The extra 1 keeps a space between usage and summary. A usage of 28 characters makes 30 with
  // the indent and is padded by one space; one of 29 makes 31 and sends the summary to the next
  // line.
  if (text.size() + 1 > kColumn)
    text += "\n" + std::string(kColumn, ' ');
  else
    text += std::string(kColumn - text.size(), ' ');
  std::size_t column = kColumn;
  const std::string summary(command.summary);
  for (std::size_t at = 0; at < summary.size();) {
    // For the last word find returns npos, which min brings back to the size; `at` then lands one
    // past the size and ends the loop.
    const std::size_t end = std::min(summary.find(' ', at), summary.size());
    const std::string word = summary.substr(at, end - at);
    // A line that holds no word yet takes the next one whatever its length, so an overlong word
    // cannot cause endless breaks. At column 70 a word of 8 still fits (70 + 1 + 8 = 79), one of 9
    // wraps.
    if (column > kColumn && column + 1 + word.size() > kWidth) {
      text += "\n" + std::string(kColumn, ' ');
      column = kColumn;
    } else if (column > kColumn) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
    at = end + 1;
  }
  return text + "\n";
}

int UsageError(const std::string& message) {
  std::string text = message + "\nusage:";
  for (const Command& command : Commands()) text += std::string("\n  tavrin-admin [--json] ") + command.usage;
  Report(text + "\n  tavrin-admin --help");
  return kUsageError;
}

int CountError(const std::string& takes, std::size_t got) {
  return UsageError(
      takes + "; got " +
      (got == 0 ? std::string("none") : tools::Counted(static_cast<std::int64_t>(got), "argument")));
}

int SubcommandError(const std::string& takes, const std::vector<std::string>& words) {
  return UsageError(takes + "; got " + (words.empty() ? std::string("nothing") : words[0]));
}

int DataError(const std::string& message) {
  Report(message);
  return kDataError;
}

int RunCommand(const std::vector<std::string>& words) {
  if (words.empty()) return UsageError("no command given");
  for (const Command& command : Commands()) {
    if (words[0] != command.name) continue;
    // The command sees its own arguments from index 0; when its name stands alone, the range is
    // empty and so is the vector.
    const int code = command.run(std::vector<std::string>(words.begin() + 1, words.end()));
    return FlushOutput() ? code : kDataError;
  }
  return UsageError("unknown command " + words[0]);
}

bool FlushOutput() {
  // An earlier failure leaves the error flag but not always its errno.
  const int error = std::fflush(stdout) != 0 ? errno : std::ferror(stdout) != 0 ? EIO : 0;
  if (error == 0) return true;
  ReportWriteError(error);
  return false;
}

int CloseOutput(int code) {
  if (!FlushOutput()) return kDataError;
  // Some file systems, NFS among them, report a failed write only at the close. Nothing may print
  // to standard output after this.
  if (std::fclose(stdout) == 0) return code;
  ReportWriteError(errno);
  return kDataError;
}

int Failed(const sysop::Error& error) {
  switch (error.kind) {
    case sysop::ErrorKind::kInvalid:
      return UsageError(error.message);
    case sysop::ErrorKind::kNotDelivered:
      return kDataError;  // FlushOutput has said why
    default:
      return DataError(error.message);
  }
}

sysop::BbsOptions BbsNotes() {
  sysop::BbsOptions options;
  // kSysopWaitText spells this bound out (5000 ms is its 5 s, three tries its 15 s), so the two
  // have to change together.
  options.wait_milliseconds = kSysopWaitMilliseconds;
  // Said on any output: a script's log shows what held the command up.
  options.notes = [](sysop::NoteKind kind, const std::string& line) {
    sysop::WriteSysopLine(kind == sysop::NoteKind::kWaiting ? line + kSysopWaitText : line);
  };
  return options;
}

std::optional<sysop::Bbs> OpenBbs(const std::string& main_directory) {
  sysop::Result<sysop::Bbs> bbs = sysop::Bbs::Open(main_directory, BbsNotes());
  if (!bbs.ok()) {
    Failed(bbs.error());
    return std::nullopt;
  }
  return std::move(bbs.value());
}

// Maps each byte to the code point of the same value, so that any bytes give valid UTF-8 and a
// reader can get them back. Byte 0x82 becomes 0xC2 0x82, which is U+0082; ASCII stays as it is.
Json JsonText(const std::string& bytes) {
  std::string utf8;
  for (const char c : bytes) {
    // Where char is signed, 0x82 would be negative, pass the test below and be copied raw.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

Json JsonNumberOrNull(std::int64_t value, bool known) { return known ? Json(value) : Json(nullptr); }

Json JsonHolder(const sysop::Holder& holder) {
  // Without a usable pid the whole holder is null; a pid whose command is empty keeps the object
  // and has null for the command alone.
  if (holder.pid <= 0) return nullptr;
  return {{"pid", holder.pid},
          {"command", holder.command.empty() ? Json(nullptr) : JsonText(holder.command)}};
}

Json JsonLock(const sysop::LockInfo& lock, std::size_t record_size) {
  // Stays null when the caller gives a record size of 0; otherwise it becomes the pair [first,
  // last], with null as last when that is negative.
  Json records;
  if (record_size > 0) {
    const sysop::CoveredRecords covered = sysop::RecordsCovered(lock, record_size);
    records = {covered.first, JsonNumberOrNull(covered.last, covered.last >= 0)};
  }
  return {{"offset", lock.offset},
          {"length", JsonNumberOrNull(lock.length, lock.length >= 0)},
          {"records", std::move(records)},
          {"type", lock.write ? "write" : "read"},
          {"kind", lock.per_open ? "ofd" : "posix"},
          {"holder", JsonHolder(lock.holder)}};
}

Json JsonClaim(const sysop::ClaimInfo& claim) {
  return {{"claim", claim.deny_write ? "deny-write" : "write"}, {"holder", JsonHolder(claim.holder)}};
}

void WriteJson(const Json& answer, std::FILE* out) {
  const std::string text = answer.dump(-1, ' ', true) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
}

// The list exists from the start, so an answer without items still shows it as [].
ResultList::ResultList(const char* name) : name_(name) { answer_[name_] = Json::array(); }

void ResultList::Add(const std::string& line, Json element) {
  if (JsonOutput)
    answer_[name_].push_back(std::move(element));
  else
    std::printf("%s\n", line.c_str());
  // Counted in both modes, because callers choose their exit code or closing line by size().
  ++size_;
}

void ResultList::End(const Json& members) {
  if (!JsonOutput) return;
  // A member with the list's own name would replace the list.
  for (const auto& [key, value] : members.items()) answer_[key] = value;
  WriteJson(answer_);
}

}  // namespace admin
