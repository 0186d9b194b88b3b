// A scratch drive C: for running the built tavrin-admin on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace test {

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
  JsonValue ShowJson(const std::string& file, const std::string& record = "1") {
    const ProgramResult shown = Admin({"--json", "show", file, record});
    EXPECT_EQ(shown.exit_code, 0) << shown.output;
    JsonValue value;
    std::string error;
    EXPECT_TRUE(ParseJson(shown.output, &value, &error)) << error << "\n" << shown.output;
    return value;
  }

  TempDir root_;
};

}  // namespace test
