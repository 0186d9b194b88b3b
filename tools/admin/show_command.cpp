// show FILE [RECORD]: one record of a data file, field by field.
#include <tavrin/bbs.h>
#include <tavrin/record_fields.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "common/number.h"
#include "common/text_quote.h"

namespace {

// How many non-zero bytes of a reserved area are listed one by one.
constexpr std::size_t kListedNonZero = 16;

// A record number: 1 to the largest signed 32-bit value.
bool ParseRecordNumber(const std::string& text, std::int32_t* n) {
  long long value;
  if (!tools::ParseNumber(text, 1, INT32_MAX, &value)) return false;
  *n = static_cast<std::int32_t>(value);
  return true;
}

std::string NumberList(const std::vector<int>& numbers) {
  std::string list;
  for (std::size_t i = 0; i < numbers.size(); ++i) list += (i > 0 ? " " : "") + std::to_string(numbers[i]);
  return list;
}

// A field's value in the text form: a number, a quoted text, the set flags
// ("none"), the non-zero bytes of a reserved area ("all zero"); empty for an
// object or a list, whose members follow on lines of their own.
std::string TextValue(const sysop::RecordField& field) {
  switch (field.type) {
    case sysop::RecordField::Type::kNumber:
      return std::to_string(field.number);
    case sysop::RecordField::Type::kText:
      return tools::TextQuote(field.text);
    case sysop::RecordField::Type::kFlags: {
      std::string value = field.set.empty() ? "none" : NumberList(field.set);
      if (!field.undefined.empty()) value += " (undefined flags set: " + NumberList(field.undefined) + ")";
      return value;
    }
    case sysop::RecordField::Type::kReserved: {
      if (field.nonzero.empty()) return "all zero";
      std::string listed;
      for (std::size_t i = 0; i < field.nonzero.size() && i < kListedNonZero; ++i) {
        char entry[48];
        std::snprintf(entry, sizeof entry, " %zu=0x%02X", field.nonzero[i].offset, field.nonzero[i].value);
        listed += entry;
      }
      return tools::Counted(static_cast<std::int64_t>(field.nonzero.size()), "non-zero byte") + " at" +
             listed + (field.nonzero.size() > kListedNonZero ? " ..." : "");
    }
    case sysop::RecordField::Type::kObject:
    case sysop::RecordField::Type::kList:
      break;
  }
  return "";
}

// One line a field, indented by its depth; the elements of a list are
// numbered from 1 instead of named.
void PrintText(const std::vector<sysop::RecordField>& fields, int depth, bool list) {
  int element = 0;
  for (const sysop::RecordField& field : fields) {
    const std::string label = list ? "[" + std::to_string(++element) + "]" : field.name;
    const std::string value = TextValue(field);
    std::printf("%*s%s%s%s\n", 2 * depth, "", label.c_str(), value.empty() ? ":" : ": ", value.c_str());
    if (field.type == sysop::RecordField::Type::kObject || field.type == sysop::RecordField::Type::kList)
      PrintText(field.members, depth + 1, field.type == sysop::RecordField::Type::kList);
  }
}

admin::Json FieldJson(const sysop::RecordField& field) {
  switch (field.type) {
    case sysop::RecordField::Type::kNumber:
      return field.number;
    case sysop::RecordField::Type::kText:
      return admin::JsonText(field.text);
    case sysop::RecordField::Type::kFlags:
      if (field.undefined.empty()) return field.set;
      return {{"set", field.set}, {"undefined", field.undefined}};
    case sysop::RecordField::Type::kReserved: {
      admin::Json first = admin::Json::array();
      for (std::size_t i = 0; i < field.nonzero.size() && i < kListedNonZero; ++i)
        first.push_back({{"offset", field.nonzero[i].offset}, {"value", field.nonzero[i].value}});
      return {{"nonzero", field.nonzero.size()}, {"first", std::move(first)}};
    }
    case sysop::RecordField::Type::kObject: {
      admin::Json object = admin::Json::object();
      for (const sysop::RecordField& member : field.members) object[member.name] = FieldJson(member);
      return object;
    }
    case sysop::RecordField::Type::kList: {
      admin::Json list = admin::Json::array();
      for (const sysop::RecordField& member : field.members) list.push_back(FieldJson(member));
      return list;
    }
  }
  return nullptr;
}

}  // namespace

int admin::RunShow(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > 2) return admin::CountError("show takes FILE [RECORD]", words.size());
  std::int32_t n = 1;
  if (words.size() == 2 && !ParseRecordNumber(words[1], &n))
    return admin::UsageError("not a record number: " + words[1]);
  const sysop::Result<sysop::ShownRecord> shown = sysop::Bbs::ShowRecord(words[0], n, admin::BbsNotes());
  if (!shown.ok()) return admin::Failed(shown.error());
  const sysop::ShownRecord& record = shown.value();
  if (admin::JsonOutput) {
    admin::Json answer = {{"file", admin::JsonText(record.file)}, {"record", record.record}};
    for (const sysop::RecordField& field : record.fields) answer[field.name] = FieldJson(field);
    admin::WriteJson(answer);
  } else {
    std::printf("%s record %d\n", record.file.c_str(), static_cast<int>(record.record));
    PrintText(record.fields, 1, false);
  }
  return admin::kOk;
}
