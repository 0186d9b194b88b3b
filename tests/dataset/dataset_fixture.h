// A BBS tree mounted as drive C:, with MainDirectory and NodeDirectory set to
// C:\MAIN and C:\NODE1, and every global record file closed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "dataset/data_set.h"
#include "support/bbs_tree.h"
#include "support/hooks.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace test {

// The data directories of the tree; also for a child process of a test,
// which inherits the drive and sets its own directories.
inline void EnterDataDirectories() {
  std::strcpy(MainDirectory, "C:\\MAIN");
  std::strcpy(NodeDirectory, "C:\\NODE1");
}

class DataSetFixture : public ::testing::Test {
 protected:
  DataSetFixture() {
    EnterDataDirectories();
    HoldLock = 0;
  }
  ~DataSetFixture() override {
    CloseAllStreams();
    MainDirectory[0] = NodeDirectory[0] = '\0';
    ShareInstalled = 0;
    HoldLock = 0;
  }

  BbsTree bbs_;
};

}  // namespace test
