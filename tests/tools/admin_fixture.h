// A scratch drive C: for running the built tavrin-admin on, mounted in the
// test too.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

// Failure messages show a value as its JSON text, not element by element.
namespace nlohmann {
inline void PrintTo(const json& value, std::ostream* out) { *out << value.dump(); }
}  // namespace nlohmann

namespace test {

using Json = nlohmann::json;

// A JSON string of tavrin-admin's as the bytes it stands for: the program
// writes every byte above 127 as \u00XX, which the parser gives as that code
// point in UTF-8. A code point above U+00FF, or a value that is no string,
// fails the test.
inline std::string JsonBytes(const Json& text) {
  std::string bytes;
  if (!text.is_string()) {
    ADD_FAILURE() << "not a string: " << text;
    return bytes;
  }
  const std::string& utf8 = text.get_ref<const std::string&>();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      bytes += utf8[i];
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size()) {
      bytes += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      ADD_FAILURE() << "a code point above U+00FF in " << text;
      return bytes;
    }
  }
  return bytes;
}

// tavrin-admin with `words`, run at the root of drive C: on host directory `root`.
inline ProgramResult RunAdmin(const std::string& root, const std::vector<std::string>& words) {
  std::vector<std::string> args = {TAVRIN_ADMIN_BINARY};
  args.insert(args.end(), words.begin(), words.end());
  return RunProgram(args, root, {"DOS_DRIVES=C=" + root});
}

class AdminFixture : public ::testing::Test {
 protected:
  // tavrin-admin with `words`, run at the drive's root.
  ProgramResult Admin(const std::vector<std::string>& words) { return RunAdmin(root_.path(), words); }
  // `show --json` of one record, parsed.
  Json ShowJson(const std::string& file, const std::string& record = "1") {
    const ProgramResult shown = Admin({"--json", "show", file, record});
    EXPECT_EQ(shown.exit_code, 0) << shown.output;
    Json value = Json::parse(shown.output, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << shown.output;
    return value;
  }

  ScratchDrive root_;
};

}  // namespace test
