#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // ctest runs every case in its own process, so a death test forks a process
  // with no other test's threads alive; the fast style (fork without
  // re-executing the binary) is safe here and far cheaper under ASan.
  GTEST_FLAG_SET(death_test_style, "fast");
  return RUN_ALL_TESTS();
}
