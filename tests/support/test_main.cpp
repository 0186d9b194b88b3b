// The main of every test program: the tests, or the role of a child process
// that a test started (support/child.h).
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  test::ReportFailure = [](const std::string& what) { ADD_FAILURE() << what; };
  const int child_exit = test::PlayChildRoleIfAsked(argc, argv);
  if (child_exit >= 0) return child_exit;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
