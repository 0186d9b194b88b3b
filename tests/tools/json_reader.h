// A strict reader of one JSON text, for checking what tavrin-admin prints:
// objects, arrays, strings (with every escape, \u00XX kept as the byte XX),
// integers, true, false and null. Anything else is a parse error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  std::int64_t number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member `name`; fails the parse check of the caller when missing.
  const JsonValue& operator[](const std::string& name) const { return members.at(name); }
  const JsonValue& operator[](std::size_t i) const { return items.at(i); }
};

// Parses `text` (one value, white space around it allowed). False with
// `error` set when it is not valid JSON of the kinds above.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error);

}  // namespace test
