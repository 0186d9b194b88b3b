// The one writer of tavrin-admin's --json answers: each is one JSON object,
// written whole on one line when the command has it.
#pragma once

#include <tavrin/locks.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace admin {

// Members keep the order they were added in.
using Json = nlohmann::ordered_json;

// A text of the data files as a JSON string: the bytes of a record need not
// be UTF-8, so each byte stands for the character of the same number (a byte
// above 127 becomes U+0080..U+00FF), which the writer escapes as \u00XX.
Json JsonText(const std::string& bytes);

// A number, or null when it is not known.
Json JsonNumberOrNull(std::int64_t value, bool known);

// The process that holds a lock, a sharing claim or a record, as every answer
// names it: {"pid": N, "command": ...}, the command null when the host does
// not tell it; null when the host does not show the process to this user.
Json JsonHolder(const sysop::Holder& holder);

// A byte-range lock as every answer shows it: {"offset", "length" (null: to
// the end), "records" ([first, last], last null to the end; null without a
// record size), "type" ("read", "write"), "kind" ("ofd", "posix"), "holder"}.
Json JsonLock(const sysop::LockInfo& lock, std::size_t record_size);

// A sharing claim: {"claim" ("write", "deny-write"), "holder"}.
Json JsonClaim(const sysop::ClaimInfo& claim);

// Writes the answer and a newline to `out`: compact, ASCII only.
void WriteJson(const Json& answer, std::FILE* out = stdout);

}  // namespace admin
