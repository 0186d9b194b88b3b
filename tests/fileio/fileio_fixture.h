// A scratch drive C:, and hooks reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fileio/shared_file.h"
#include "support/hooks.h"
#include "support/temp_dir.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace test {

class DriveFixture : public ::testing::Test {
 protected:
  DriveFixture() {
    ShareInstalled = 1;
    HoldLock = 0;
  }
  ~DriveFixture() override {
    ShareInstalled = 0;
    HoldLock = 0;
  }
  // The host path of C:\name.
  std::string Host(const std::string& name) const { return dir_ / name; }

  ScratchDrive dir_;
};

}  // namespace test
