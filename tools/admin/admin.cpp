#include "admin/admin.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "admin/commands.h"
#include "common/number.h"
#include "common/text_quote.h"
#include "dataset/data_set.h"
#include "dataset/flag_bits.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "sysop/tree.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace admin {

bool JsonOutput = false;
bool OnceOutput = false;
bool OutputGiven = true;

namespace {

bool g_write_error_reported = false;

void ReportWriteError(int error) {
  if (g_write_error_reported) return;
  g_write_error_reported = true;
  Report(std::string("write error: ") + std::strerror(error));
}

// How many non-zero bytes of a reserved area are listed one by one.
constexpr std::size_t kListedNonZero = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string NumberList(const std::vector<int>& numbers, const char* separator) {
  std::string list;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) list += separator;
    list += std::to_string(numbers[i]);
  }
  return list;
}

}  // namespace

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool NameMatches(const char* pattern, const std::string& name) {
  std::size_t at = 0;
  for (const char* p = pattern; *p != '\0';) {
    if (*p == '#') {
      std::size_t run = 0;
      for (; *p == '#'; ++p) ++run;
      std::size_t digits = 0;
      while (at < name.size() && IsDigit(name[at])) ++at, ++digits;
      if (digits < run) return false;
      continue;
    }
    if (at >= name.size() || platform::AsciiUpper(*p) != platform::AsciiUpper(name[at])) return false;
    ++p;
    ++at;
  }
  return at == name.size();
}

const RecordPrinter* FindPrinter(const std::string& path) {
  const std::string name = LastComponent(path);
  for (const RecordPrinter& printer : Printers())
    if (NameMatches(printer.file_name, name)) return &printer;
  return nullptr;
}

void Report(const std::string& message) {
  const std::string text = "tavrin-admin: " + platform::WithoutControlBytes(message, /*lines=*/true) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string HelpEntry(const Command& command) {
  constexpr std::size_t kIndent = 2, kColumn = 31, kWidth = 79;
  const std::string usage(command.usage);
  std::string text = std::string(kIndent, ' ') + usage;
  if (text.size() + 1 > kColumn)
    text += "\n" + std::string(kColumn, ' ');
  else
    text += std::string(kColumn - text.size(), ' ');
  std::size_t column = kColumn;
  const std::string summary(command.summary);
  for (std::size_t at = 0; at < summary.size();) {
    const std::size_t end = std::min(summary.find(' ', at), summary.size());
    const std::string word = summary.substr(at, end - at);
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

std::size_t RecordSizeOf(const std::string& path) {
  if (const RecordPrinter* printer = FindPrinter(path)) return printer->record_size;
  constexpr RecordPrinter kUnprinted[] = {
      {"USERS.IDX", sizeof(USERSINDEX), nullptr},    {"ALIAS.IDX", sizeof(USERSINDEX), nullptr},
      {"USERS.SPF", sizeof(USERSSUPFILES), nullptr}, {"MCONF.DAT", sizeof(MCONFDATA), nullptr},
      {"NETWORK.DAT", sizeof(NETWORKDATA), nullptr}, {"FAREA.DAT", sizeof(FAREADATA), nullptr},
      {"DOORS.TMP", sizeof(DOORSTMPDATA), nullptr},
  };
  const std::string name = LastComponent(path);
  for (const RecordPrinter& file : kUnprinted)
    if (NameMatches(file.file_name, name)) return file.record_size;
  return 0;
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

namespace {

bool Reported(const sysop::Result<sysop::Done>& result) {
  if (!result.ok()) Failed(result.error());
  return result.ok();
}

}  // namespace

bool DataFileExists(const char* directory, const char* name, const std::string& hint) {
  return Reported(sysop::DataFileExists(directory, name, hint));
}

bool UseMainDirectory(const std::string& main_directory, const char* name, const std::string& hint) {
  return Reported(sysop::UseMainDirectory(main_directory, name, hint));
}

sysop::BbsOptions BbsNotes() {
  sysop::BbsOptions options;
  options.notes = [](sysop::NoteKind kind, const std::string& line) {
    if (kind == sysop::NoteKind::kTrouble || platform::ErrorOutputIsTerminal())
      platform::WriteSysopLine(line);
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

bool ToDosPath(char* dos_path, const std::string& host_path) {
  return Reported(sysop::ToDosPath(dos_path, host_path));
}

Json JsonText(const std::string& bytes) {
  std::string utf8;
  for (const char c : bytes) {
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

Json JsonHolder(const platform::Holder& holder) {
  if (holder.pid <= 0) return nullptr;
  return {{"pid", holder.pid},
          {"command", holder.command.empty() ? Json(nullptr) : JsonText(holder.command)}};
}

CoveredRecords RecordsCovered(const platform::LockInfo& lock, std::size_t record_size) {
  const auto size = static_cast<std::int64_t>(record_size);
  const auto first = static_cast<std::int64_t>(lock.offset / record_size) + 1;
  if (lock.length < 0) return {first, -1};
  return {first, (static_cast<std::int64_t>(lock.offset) + lock.length - 1) / size + 1};
}

Json JsonLock(const platform::LockInfo& lock, std::size_t record_size) {
  Json records;
  if (record_size > 0) {
    const CoveredRecords covered = RecordsCovered(lock, record_size);
    records = {covered.first, JsonNumberOrNull(covered.last, covered.last >= 0)};
  }
  return {{"offset", lock.offset},
          {"length", JsonNumberOrNull(lock.length, lock.length >= 0)},
          {"records", std::move(records)},
          {"type", lock.write ? "write" : "read"},
          {"kind", lock.per_open ? "ofd" : "posix"},
          {"holder", JsonHolder(lock.holder)}};
}

Json JsonClaim(const platform::ClaimInfo& claim) {
  return {{"claim", claim.deny_write ? "deny-write" : "write"}, {"holder", JsonHolder(claim.holder)}};
}

void WriteJson(const Json& answer, std::FILE* out) {
  const std::string text = answer.dump(-1, ' ', true) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
}

ResultList::ResultList(const char* name) : name_(name) { answer_[name_] = Json::array(); }

void ResultList::Add(const std::string& line, Json element) {
  if (JsonOutput)
    answer_[name_].push_back(std::move(element));
  else
    std::printf("%s\n", line.c_str());
  ++size_;
}

void ResultList::End(const Json& members) {
  if (!JsonOutput) return;
  for (const auto& [key, value] : members.items()) answer_[key] = value;
  WriteJson(answer_);
}

FieldWriter::FieldWriter(std::FILE* out, bool json) : out_(out), json_(json) {}

void FieldWriter::Begin(const std::string& file, std::int32_t record) {
  if (json_) {
    answer_ = Json::object();
    answer_["file"] = JsonText(file);
    answer_["record"] = record;
    open_.assign(1, &answer_);
  } else {
    std::fprintf(out_, "%s record %d\n", file.c_str(), static_cast<int>(record));
    index_.push_back(-1);
  }
  depth_ = 1;
}

void FieldWriter::End() {
  if (json_) WriteJson(answer_, out_);
  open_.clear();
  index_.clear();
  depth_ = 0;
}

Json& FieldWriter::Put(const char* name, Json value) {
  Json& level = *open_.back();
  if (level.is_array()) {
    level.push_back(std::move(value));
    return level.back();
  }
  return level[name] = std::move(value);
}

void FieldWriter::Line(const char* name, const std::string& value) {
  std::fprintf(out_, "%*s", 2 * depth_, "");
  if (index_.back() >= 0)
    std::fprintf(out_, "[%d]", ++index_.back());
  else
    std::fputs(name, out_);
  std::fprintf(out_, "%s%s\n", value.empty() ? ":" : ": ", value.c_str());
}

void FieldWriter::Number(const char* name, std::int64_t value) {
  if (json_)
    Put(name, value);
  else
    Line(name, std::to_string(value));
}

void FieldWriter::Text(const char* name, const char* field, std::size_t width) {
  const std::string text(field, strnlen(field, width));
  if (json_)
    Put(name, JsonText(text));
  else
    Line(name, tools::TextQuote(text));
}

void FieldWriter::Flags(const char* name, const std::uint8_t* bitmap, std::size_t bytes, int defined) {
  std::vector<int> set;
  std::vector<int> undefined;
  for (int k = 0; k < static_cast<int>(8 * bytes); ++k)
    if (FlagIsSet(bitmap, k)) (k < defined ? set : undefined).push_back(k);
  if (json_) {
    if (undefined.empty())
      Put(name, set);
    else
      Put(name, Json{{"set", set}, {"undefined", undefined}});
    return;
  }
  std::string value = set.empty() ? "none" : NumberList(set, " ");
  if (!undefined.empty()) value += " (undefined flags set: " + NumberList(undefined, " ") + ")";
  Line(name, value);
}

void FieldWriter::Reserved(const char* name, const std::uint8_t* bytes, std::size_t count,
                           std::size_t record_offset) {
  std::size_t nonzero = 0;
  std::string listed;
  Json first = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] == 0) continue;
    if (nonzero++ >= kListedNonZero) continue;
    if (json_) {
      first.push_back(Json{{"offset", record_offset + i}, {"value", bytes[i]}});
    } else {
      char entry[48];
      std::snprintf(entry, sizeof entry, " %zu=0x%02X", record_offset + i, bytes[i]);
      listed += entry;
    }
  }
  if (json_) {
    Put(name, Json{{"nonzero", nonzero}, {"first", std::move(first)}});
    return;
  }
  if (nonzero == 0) {
    Line(name, "all zero");
    return;
  }
  const std::string more = nonzero > kListedNonZero ? " ..." : "";
  Line(name, tools::Counted(static_cast<std::int64_t>(nonzero), "non-zero byte") + " at" + listed + more);
}

void FieldWriter::BeginObject(const char* name) {
  if (json_) {
    open_.push_back(&Put(name, Json::object()));
    return;
  }
  Line(name, "");
  index_.push_back(-1);
  ++depth_;
}

void FieldWriter::EndObject() { Close(); }

void FieldWriter::BeginList(const char* name) {
  if (json_) {
    open_.push_back(&Put(name, Json::array()));
    return;
  }
  Line(name, "");
  index_.push_back(0);
  ++depth_;
}

void FieldWriter::EndList() { Close(); }

void FieldWriter::Close() {
  if (json_) {
    open_.pop_back();
    return;
  }
  index_.pop_back();
  --depth_;
}

}  // namespace admin
