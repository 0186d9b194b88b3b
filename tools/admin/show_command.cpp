// show FILE [RECORD]: one record of a data file, field by field.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "common/number.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

// A record number: 1 to the largest signed 32-bit value.
bool ParseRecordNumber(const std::string& text, std::int32_t* n) {
  long long value;
  if (!tools::ParseNumber(text, 1, INT32_MAX, &value)) return false;
  *n = static_cast<std::int32_t>(value);
  return true;
}

std::string KnownFiles() {
  std::string names;
  for (const admin::RecordPrinter& printer : admin::Printers()) names += std::string(" ") + printer.file_name;
  return names;
}

// Reads record n under the record's lock, as the nodes do. False after a
// DataError message.
bool ReadRecord(const char* path, std::size_t size, std::int32_t n, std::vector<std::uint8_t>* record) {
  platform::Stream* stream = SharedOpen(path, "rb", static_cast<std::uint8_t>(platform::Sharing::kDenyNone));
  if (stream == nullptr) {
    const platform::PathTrouble trouble = platform::ExaminePath(path, platform::OpenMode::kRead);
    const bool missing = trouble.status == platform::Status::kFileNotFound ||
                         trouble.status == platform::Status::kPathNotFound;
    admin::DataError((missing ? "no " : "cannot open ") + std::string(path) +
                     (trouble.reason.empty() ? "" : ": " + trouble.reason));
    return false;
  }
  const std::int64_t records = FileLength(stream) / static_cast<std::int64_t>(size);
  bool read = false;
  if (n > records) {
    admin::DataError(std::string(path) + " holds " + tools::Counted(records, "record") + ", so no record " +
                     std::to_string(n));
  } else if (platform::Seek(stream, (static_cast<std::int64_t>(n) - 1) * static_cast<std::int64_t>(size),
                            platform::Origin::kStart) != platform::Status::kOk ||
             LockedRead(record->data(), static_cast<std::uint16_t>(size), 1, stream) != 1) {
    admin::DataError(std::string("cannot read record ") + std::to_string(n) + " of " + path);
  } else {
    read = true;
  }
  platform::Close(stream);
  return read;
}

}  // namespace

int admin::RunShow(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > 2) return admin::CountError("show takes FILE [RECORD]", words.size());
  std::int32_t n = 1;
  if (words.size() == 2 && !ParseRecordNumber(words[1], &n))
    return admin::UsageError("not a record number: " + words[1]);
  const admin::RecordPrinter* printer = admin::FindPrinter(words[0]);
  if (printer == nullptr)
    return admin::UsageError("no record layout known for " + words[0] + "; known:" + KnownFiles());
  char path[kPathSize];
  if (!admin::ToDosPath(path, words[0])) return admin::kDataError;
  DetectShare(path);
  std::vector<std::uint8_t> record(printer->record_size);
  if (!ReadRecord(path, printer->record_size, n, &record)) return admin::kDataError;
  admin::FieldWriter out(stdout, admin::JsonOutput);
  out.Begin(path, n);
  printer->print(record.data(), out);
  out.End();
  return admin::kOk;
}
